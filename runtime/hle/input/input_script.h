// Scripted and test input: four scripts in environment variables, read by
// the per-frame step after every present.
//   CORVHOST_INPUT       the game's own buttons and sticks per frame,
//                        optionally anchored to a file the game opens;
//   CORVHOST_HOST_INPUT  host input: held test keys and pad inputs,
//                        synthetic SDL events, typing, mouse, window resize,
//                        move and screenshot requests;
//   CORVHOST_BIND_TEST   a scripted run of the binding capture;
//   CORVHOST_VPAD        a virtual SDL gamepad following the script.
// While a script runs, real keyboard, mouse and controller events are
// dropped, so a stray touch cannot change the outcome; events the scripts
// push carry INPUT_TEST_MARKER and pass.
#pragma once

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdint>

// The per-frame step: on the presenting game thread after every present,
// with the number of frames presented so far.
void input_frame(uint64_t frame);
// Pins every anchor not pinned yet whose name occurs in `text` (a file the
// game opens, a movie's path) to the latest presented frame.
void input_event(const char *text);
// Whether the window loop must drop this event (asked before anything else).
bool input_user_blocked(const SDL_Event *event);
// For the game library: the scripted buttons and left stick.
extern "C" void input_script_state(uint64_t *buttons, int32_t *lx, int32_t *ly);

// The scripted game state, read by the pad record.
struct input_script_pad {
  std::atomic<uint64_t> buttons{0};
  std::atomic<int32_t> lx{0}, ly{0}, rx{0}, ry{0};
};
extern input_script_pad g_script;

// Window requests for the menu's window handling and the present path:
// width << 16 | height; bit 63 | (x + 0x8000) << 16 | (y + 0x8000); and a
// screenshot path ("build/<name>.png", empty: none).
extern std::atomic<uint32_t> g_window_resize_request;
extern std::atomic<uint64_t> g_window_move_request;
extern char g_window_shot_request[256];

// For tests: the host, binding and virtual-pad scripts are read again on the
// next frame, the virtual pad is detached, anchors are forgotten.
void input_script_reset_for_test(void);
