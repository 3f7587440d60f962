// The GPU timer: how long the GPU works on the game's frames, for dynamic
// resolution, the frame pacer and the performance overlay. Every submission
// slot has three timestamp queries (submission start, submission end, start
// of the window part); when a slot is reused its timestamps are folded into
// four cumulative counters, counting overlapping work only once.
//
// The timer is on exactly when its query pool exists: the queue family has
// timestamp bits, timestamps work on all queues, the period is above 0 and
// CORVHOST_VK_GPU_TIMER is unset or not 0 (decided by the executor's start).
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

// Creates the 72-query pool; false when it cannot. Destroys it again.
bool vk_gpu_timer_create(void);
void vk_gpu_timer_destroy(void);
bool vk_gpu_timer_on(void);
// The timer's query pool (null when off): slot i's queries are 3i (start),
// 3i + 1 (end) and 3i + 2 (window start).
VkQueryPool vk_gpu_timer_pool(void);

// GPU time of game submissions, or -1 when the timer is off.
int64_t vk_gpu_total_ns(void);
// Game plus window GPU time, or -1 (the frame pacer).
int64_t pace_gpu_ns(void);
// Copies {game, window, span, frames}; false (nothing copied) when off.
bool vk_gpu_split_ns(uint64_t out[4]);
// In a timed slot: writes the window-start timestamp once (window frame
// begin).
void vk_gpu_timer_window_start(void);
// The last frame's GPU span in console ticks (0 before one was measured).
extern std::atomic<uint64_t> g_last_gpu_frame_ticks;

// The submission ring's hooks: reset the slot's queries and write its start
// (main buffer begun), write its end (before the buffer ends), hand the
// timed submission `seq` to the timer's reader thread once submitted (it
// reads the timestamps when the GPU has finished them), and fold its
// timestamps when the slot is reused (the reader's, or read then when the
// reader has not got to them).
void vk_gpu_timer_begin(VkCommandBuffer cb, int slot);
void vk_gpu_timer_end(VkCommandBuffer cb, int slot);
void vk_gpu_timer_submitted(int slot, uint64_t seq, bool win_start);
void vk_gpu_timer_fold_slot(int slot, uint64_t seq, bool window_frame, bool win_start, bool between);

// The folding itself, on ticks already masked to the valid bits. `period`
// is ns per tick.
struct gpu_fold_state {
  uint64_t last_end;   // latest end seen
  uint64_t span_from;  // start of the current frame's span, 0 when none
};
struct gpu_fold_input {
  uint64_t start, end, win_start;
  bool has_win_start;  // the window-start timestamp was written
  bool window_frame;   // the submission waited on a swapchain acquire
  bool between;        // interpolation replay or in-between present
};
struct gpu_fold_result {
  uint64_t total_ns, win_ns, span_ns, frames;
  double replay_ms, compose_ms;  // in-between work, for frame interpolation
};
void gpu_fold(gpu_fold_state &state, const gpu_fold_input &in, double period, gpu_fold_result &out);

// Console ticks (614.4 MHz) of a host time in ns: ns * 384 / 625.
inline uint64_t vk_ns_to_ticks(uint64_t ns) {
  return (uint64_t)((unsigned __int128)ns * 384u / 625u);
}

// Profiling amounts (CORVHOST_VK_PROF), taken and cleared: GPU ns of game
// and window work.
void vk_gpu_timer_prof_take(uint64_t *game_ns, uint64_t *window_ns);
