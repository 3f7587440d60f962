// What the NVN device, queues, pools, programs and windows call in parts
// built later: the back end's start, present and pool hooks and frame
// interpolation's free bracket.
// nvn_obj_placeholders.cpp holds weak stand-ins doing the least their
// callers need; each neighbour's own definition replaces its stand-in when
// it is linked. None of the stand-ins is the system's behaviour.
#pragma once

#include <cstdint>

struct texture_host;
struct program_host;

// Back end: waits until the window loop has made the device and window.
// Stand-in: there is no window loop to wait for.
void backend_init(void);
// Back end: the game thread's present of one game image; queues it on the
// render queue (or presents at once without a render thread) and runs the
// per-frame steps. Stand-in: queues it, counting frames from 0.
void backend_present(texture_host *texture);
// Back end: game memory in [address, address + size) was written by the CPU.
// Stand-in: nothing is cached, so nothing goes stale.
void backend_pool_written(uint64_t address, uint64_t size);

// Frame interpolation: before an object is freed, waits for a running replay
// of recorded command lists and notes the free (kind 0 a memory pool of
// `bytes`, 1 a sampler, 2 a program). Returns holding the replay lock, which
// interp_free_end releases. Stand-in: the lock alone; no replay ever runs.
void interp_free_begin(int kind, uint64_t bytes);
void interp_free_end(void);
