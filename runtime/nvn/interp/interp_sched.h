// In-between scheduling and the GPU budget: at every new game frame the
// render thread's present ends the frame's recording, decides how many
// in-betweens the display rate, the game's frame interval and the GPU time
// left allow, and shows them one by one (blend, replay, draw into a window
// frame) before the real frame. The display sees: previous frame, the
// in-betweens, current frame.
#pragma once

#include <cstdint>

#include "nvn/vulkan/submit/vk_frame_state.h"

struct texture_host;
struct vk_texture;

// The in-between step of a new game frame `frame` (0-based). Returns the
// number of in-betweens shown.
int interp_present_betweens(texture_host *texture, vk_texture *image, uint64_t frame);

// How many of `wanted` in-betweens fit the GPU and CPU time left in a game
// frame of `interval_ms`.
int interp_gpu_allowed(int wanted, double interval_ms);
// GPU ms of a finished replay submission and of an in-between's window frame
// (any thread that retires submissions).
void interp_replay_gpu(double ms);
void interp_compose_gpu(double ms);
// The accounting's averages (-1 until measured), its reset, and the pacer's
// GPU frame time it samples. The in-between mark of the window frames
// (interp_presenting_between) is the back end's frame state.
void interp_img_averages(double *replay_ms, double *compose_ms, double *game_ms);
void interp_img_reset(void);
extern double (*interp_game_gpu_ms)(void);
// A resolution, upscaler, anti-aliasing or frame-rate setting changed.
void interp_budget_reset(void);
bool interp_budget_reset_take(void);
void interp_note_no_gpu(void);
void interp_note_images(int made);
void interp_log_stats(void);

// A window capture path for the next presented image while the sequence
// capture (CORVHOST_INTERP_SHOTS, a folder) runs, else null.
const char *interp_shot_path(void);

// The budget's clock, the pacer's GPU frame time and 30 fps mode, and the
// render thread's CPU time (a null clock: the monotonic one); the present
// path names the real ones, tests their own.
struct interp_budget_inputs {
  uint64_t (*now)(void);
  double (*gpu_frame_ms)(void);
  bool (*slow)(void);
  uint64_t (*render_cpu)(void);
};
void interp_budget_use(const interp_budget_inputs *in);
void interp_budget_reset_for_test(void);
void interp_sched_reset_for_test(void);
// In-betweens wanted per game frame at a display rate: round(rate / 60)
// images a game frame at most 4, none below 100 Hz.
int interp_mids_for_rate(double rate);
