// The bind watch: with CORVHOST_LOG_BINDS set, which guest-heap ranges the
// executor binds for the GPU to read (vertex and index data bound in place,
// storage buffers of draws and dispatches), and whether the CPU rewrites
// them while they may still be in use. A range bound in one frame whose
// bytes changed by the next is a candidate for a CPU/GPU race; the frame's
// totals say how much of the bound data sits in CPU-writable pools.
//
// Command-list thread only. A component of its own, so that the storage
// snapshots and the direct guest buffers can report to it without linking
// the whole binding code.
#pragma once

#include <cstdint>

enum { BIND_VERTEX = 0, BIND_INDEX = 1, BIND_STORAGE = 2, BIND_COMPUTE = 3 };

// Notes one bind of [address, address + size); nothing unless the switch is
// set (read at start-up). Ranges outside the guest heap or shorter than 8
// bytes are not watched.
extern const bool g_bind_watch;
void bind_note_watched(int kind, uint64_t address, uint64_t size);
inline void bind_note(int kind, uint64_t address, uint64_t size) {
  if (g_bind_watch) bind_note_watched(kind, address, size);
}
