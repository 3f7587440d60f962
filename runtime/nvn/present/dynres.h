// The dynamic-resolution controller. In dynamic mode the share of the
// allocated render targets that the game draws into, the dynamic factor,
// moves in steps of 0.05 between a floor and 1.0 from the measured frame
// times and GPU times, so that the game keeps 60 fps where it can and holds a
// steady 30 (or 20) fps where it cannot. It runs once per present inside
// output_scale on the render thread, before the render scale is computed.
//
// It works with the frame pacer: frames that lowering the factor can fix are
// left to it, it asks the pacer to try 60 again when the floor would fit it,
// and it reads the pacer's hold to time its own probes. It also serves the
// FPS target 30 setting (hold 30 with the best factor that fits) and a paced
// mode (lower only when frames come late), which it enters by itself when
// lowering does not save GPU time.
#pragma once

#include <cstdint>

// One step: the drawable size, the call's clock in seconds and the game and
// window GPU ms of the last measured frame (-1 when unknown). Returns the
// dynamic factor, which it also publishes in g_dyn (output_scale.h).
double dynres_step(double width, double height, double now_s, double game_ms, double window_ms);
// The upscaler or the anti-aliasing changed (the window's own GPU cost may
// differ from now on).
void dynres_window_cost_changed(void);
// The hold frame time in ms (0: no hold).
double dynres_hold_ms(void);
// The window GPU ms measured below 1.0 and at 1.0 (-1 unknown).
void dynres_window_costs(double out[2]);
bool dynres_paced(void);
bool dynres_probing(void);

// Whether the overlay menu is open (the factor holds while it is): the menu
// sets it when it is linked; without it no menu is ever open.
extern bool (*g_dynres_menu_open_hook)(void);

// For tests: back to the start, switches read again.
void dynres_reset_for_test(void);
