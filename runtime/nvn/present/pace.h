// The frame pacer. The game picks its 60 fps mode or its own 30 fps mode
// from the GPU time it measures for its frames; the pacer decides which one
// the game is to see. After every present it measures what the frame cost
// the game thread, and when too many recent frames do not fit 60 fps in a
// steady way it holds the game's 30 fps mode by making the game's timestamp
// pairs report a heavy GPU frame; once there is clear headroom again it lets
// go. It never sleeps or throttles by itself (its test switches aside).
// Frames that dynamic resolution can still fix by lowering its factor are
// left to it, and dynamic resolution can ask the pacer to try 60 again.
// It also keeps the performance overlay's figures and marks hitches, after
// which frames are left out of the decisions for a while.
//
// pace_frame runs on the game thread that presents; pace_end_counter on the
// render thread; the queries are single words read without a lock.
#pragma once

#include <cstdint>

// Whether the pacer holds 30 fps (pace_is_slow), the frames over budget
// (pace_frames_over) and the timestamp filter for the game's GPU counter
// reports (pace_end_counter) are the back end's frame state, which the
// pacer writes.
#include "nvn/vulkan/submit/vk_frame_state.h"

// The game thread's present step; returns the vsync count.
uint64_t pace_frame(void);
// Frames after a disturbance are left out of the decisions.
void pace_hitch(const char *reason);
// A setting changed ("resolution", "upscaler", "anti-aliasing", "FPS
// target"); taken by the next pace_frame.
void pace_settings_changed(const char *word);
void pace_try_60(void);
int pace_cpu_frames(void);
bool pace_target_30(void);
double pace_gpu_frame_ms(void);

struct pace_hud_info {
  uint64_t presents;
  double fps;
  float periods[120];  // oldest first
  int count;
  double game_cpu_pct, render_cpu_pct, gpu_pct, cost_ms;
  bool holding;
};
void pace_hud(pace_hud_info *out);


// What one present hands the pacer: the clock and the thread counters it
// would read itself. Times in ns; -1 for an unknown GPU total.
struct pace_input {
  uint64_t now;
  uint64_t blocked;     // the game thread's blocked time so far
  uint64_t game_cpu;    // the game thread's CPU time so far
  uint64_t render_cpu;  // the render thread's CPU time so far (0: unknown)
  uint64_t replay;      // frame interpolation's replay time so far
  int64_t gpu;          // game and window GPU time so far, -1 unknown
  bool gameplay;        // the game is in play with its world on screen
  const char *level;    // the level name (outside gameplay: any)
  uint64_t zone;        // the camera zone
  // For the log line of CORVHOST_LOG_PACE: the thread's other counters.
  uint64_t rq_wait, gpu_wait, submit, present, hooks, rq_lock;
};
// The decisions of one present (pace_frame gathers the input and calls it).
void pace_step(const pace_input &in);
// The median of the last 60 frame costs (the mean of the two middle ones).
double pace_median60(const float recent[60]);
// For tests: back to the start, switches read again; the clock of hitches
// and of pace_frame (null: the monotonic clock).
void pace_reset_for_test(void);
void pace_clock_for_test(uint64_t (*now)(void));
