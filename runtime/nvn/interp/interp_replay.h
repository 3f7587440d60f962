// Frame replay and the object-free lock. An in-between is drawn by executing
// the current game frame's recorded lists once more, from the execution
// state the frame started with, while the recording hooks hand the executor
// blended uniform data. The game may destroy memory pools, samplers and
// programs that those lists refer to: every such free takes the lock a
// replay holds, and a free since the frame was opened refuses the replay.
#pragma once

#include <cstdint>

#include "nvn/queue/interp_time.h"
#include "nvn/vulkan/submit/vk_frame_state.h"

// Replays the current record once (render thread).
void renderer_interp_replay(void);
void interp_replay_begin(void);
void interp_replay_end(void);
// The replay's salt (interp_replay_salt), added to the back end's frame
// numbers while a replay runs, is the back end's frame state.

// Around freeing an object's host record on a game thread: kind 0 memory
// pool (`bytes` its size), 1 sampler, 2 program. Waits for a running replay.
void interp_free_begin(int kind, uint64_t bytes);
void interp_free_end(void);
// The free generation (only grows) and the kinds freed since the current
// frame was opened (bit 0 pool, 1 sampler, 2 program).
uint64_t interp_free_generation(void);
void interp_free_kinds_clear(void);

// Around all in-betweens of one game frame: true with the lock held; false
// (lock released) when an object was freed since the frame was opened.
bool interp_replay_lock(void);
void interp_replay_unlock(void);


struct interp_replay_stats {
  uint64_t frees[3], pool_bytes, refused[3], replays;
  double cpu_ms_sum, cpu_ms_max;
};
// Taken and cleared by the summary log.
interp_replay_stats interp_replay_stats_take(void);
// Smoothed replay CPU ms (-1 until measured).
double interp_img_cpu_ms(void);
// For tests: forget every counter and average.
void interp_replay_reset_for_test(void);
