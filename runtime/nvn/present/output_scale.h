// Output scale: how large the game's render targets are, which part of them
// the game draws into this frame, and where the game image goes in the
// window. The game renders for a 1920 x 1080 screen; the answer comes from
// the resolution and dynamic-resolution settings, the window's drawable size
// and, in dynamic mode, the dynamic factor that the dynamic-resolution
// controller (dynres.h) moves inside the same call. The side scales of
// ambient-occlusion and shadow-map targets are side_scale.h's.
//
// output_scale, output_scale_note_split and output_scale_log run on the
// render thread once per presented frame; the queries are single words read
// without a lock from the menu and the pacer.
#pragma once

#include <cstdint>

// The side scales and the shadow settings (output_scale_ao, ..._shadow):
// a policy of their own below, which the texture code and the draws ask.
#include "nvn/vulkan/textures/side_scale.h"

struct output_scale_result {
  double render_x, render_y;  // allocation scale times the dynamic factor
  double alloc_x, alloc_y;
  double aspect;                     // aspect correction (1.0)
  double dst_x, dst_y, dst_w, dst_h;  // destination in the window, pixels
};

// Render size in pixels, the dynamic factor (initially 1.0) with its floor
// (initially 0.5), and whether dynamic mode is in use and not pinned.
extern int32_t g_render_w, g_render_h;
extern double g_dyn, g_dyn_floor;
extern uint8_t g_dyn_active;

// One present's answer; returns the render height. `reshape` is 0 from the
// present path; `game_ms` and `window_ms` are the GPU times of the last
// measured frame, -1 when unknown.
double output_scale(double width, double height, int reshape, double now_s, double game_ms, double window_ms,
                    output_scale_result *out);
double output_scale_dynamic_factor(void);
void output_scale_render_size(int *width, int *height);
// 0 dynamic mode not active, 1 holding or at the floor, 2 otherwise.
int output_scale_dynamic_state(void);

// One present's split of GPU and CPU time for the dynamic-resolution log.
struct dyn_split {
  double game_ms, window_ms, span_ms, frames;
  double slot_ms, acquire_ms, present_ms, other_ms;
  uint8_t counts;  // the window time counts for dynamic resolution
};
void output_scale_note_split(const dyn_split &split);
// The running sums of the splits (cleared after 600 presents and after each
// decision).
struct dyn_split_sums {
  dyn_split sum;
  int presents;
};
dyn_split_sums output_scale_split_take(void);

// Logs a change of the render scale or of the drawable size (the first 200
// times) and reports a pacing hitch on every change after the first.
void output_scale_log(uint64_t frame, double width, double height, const output_scale_result &r);


// For tests: every switch read again and every published value and
// remembered setting back to its start.
void output_scale_reset_for_test(void);
