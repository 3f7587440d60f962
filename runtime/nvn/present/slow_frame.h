// Slow-frame reports. When a frame of the game takes longer than a limit
// (CORVHOST_SLOW_FRAME_MS, 50 ms by default; 0 or less: off), one log line
// says what happened during it: builds, translations, texture uploads and
// hashes, heap imports, submissions, GPU waits, CPU time of the render and
// game threads, and how long the game thread waited for the queue, for
// vsync and pacing, and for the present. The figures are differences of
// process-wide counters (slow_count.h and the back end's) between two
// presents.
//
// Frames while the game loads (not in play, or within 2 s of a level change)
// are not logged, nor more than 20 lines a minute; a line a minute after the
// first unlogged frame says how many went unlogged and why.
//
// Game thread only (the presenting one); the state is its own.
#pragma once

#include <cstdint>

// Run by the frame pacer at each present: `now_ns` the present's time,
// `game_cpu_ns` the game thread's CPU time so far.
void slow_frame_present(uint64_t now_ns, uint64_t game_cpu_ns);

// For tests: forgets everything, the limit is read again.
void slow_frame_reset_for_test(void);
