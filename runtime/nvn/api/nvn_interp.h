// What the NVN objects tell frame interpolation: around freeing the host
// record of a memory pool (kind 0, `bytes` its size), a sampler (1) or a
// program (2) on a game thread. A replay of recorded lists may still read
// the object, so the free waits for a running replay and marks the frame.
// Interpolation sets both hooks at start-up (it is part of every runtime); a
// program without it frees at once.
#pragma once

#include <cstdint>

extern void (*g_nvn_free_begin_hook)(int kind, uint64_t bytes);
extern void (*g_nvn_free_end_hook)(void);
