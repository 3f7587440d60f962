// The game window and the host main thread's window loop.
//
// ui_window_init opens the one SDL window of the process ("Vellmark Zazere",
// 1280 x 720 unless CORVHOST_WINDOW or the remembered size says otherwise),
// makes its Vulkan surface and, around it, the Vulkan instance and device
// and the swapchain. ui_run makes sure they exist, raises `ui_ready` (the
// game's first NVN device initialisation waits for it) and hands SDL's
// events to the input layer and the menu until a reboot is requested. A quit
// event (the window's close button, or SIGTERM or SIGINT, which SDL turns
// into one) shuts the back end down and ends the process with code 0.
//
// Main thread only, except ui_window, ui_window_focused and ui_in_background.
#pragma once

#include <atomic>
#include <cstdint>

union SDL_Event;
struct SDL_Window;

extern std::atomic<uint8_t> ui_ready;

void ui_window_init(void);
SDL_Window *ui_window(void);
bool ui_window_focused(void);
int ui_in_background(void);
// Returns the reboot kind once a reboot is requested.
int ui_run(void);

// Called by ui_window_init right after the Vulkan instance exists and before
// the device is made (null in the runtime); tests attach their validation
// messenger here.
extern void (*g_ui_after_instance)(void);

// The overlay menu's part in the window, which it sets when it is linked:
// its event filter (true: the menu took the event, the game does not see
// it), its window requests (fullscreen, size) applied by the loop on the
// main thread, the window size it remembered (changing the 1280 x 720 of
// ui_window_size when it has one) and the new window it is to remember.
// Without them every event goes to the game and no size is remembered.
extern bool (*g_ui_event_hook)(const SDL_Event *event);
extern void (*g_ui_window_requests_hook)(SDL_Window *window);
extern void (*g_ui_window_size_hook)(int *width, int *height);
extern void (*g_ui_window_made_hook)(SDL_Window *window);

// With CORVHOST_FRAME_LOG set, logs a key event as the window's loop takes
// it, with the frames shown so far: "[frame] key Return down after 812". A
// process typing into the window from outside sends its next key after the
// frames that handle this one, so no two presses share a frame by chance.
void ui_window_note_key(const SDL_Event *event);

// The window size ui_window_init asks for: 1280 x 720, the remembered size
// (when it is at least 320 x 180, which rt_window_size checks), and
// CORVHOST_WINDOW in the form "%dx%d" over both.
void ui_window_size(const char *env, int *width, int *height);
// Whether SDL is told not to activate the window when it is shown: scripted
// runs must not steal focus. `no_user_input` is CORVHOST_NO_USER_INPUT (null
// when unset); `scripted` says whether any of CORVHOST_INPUT,
// CORVHOST_DOORJUMP_TEST, CORVHOST_PLACE, CORVHOST_HOST_INPUT and
// CORVHOST_BIND_TEST is set.
bool ui_window_quiet(const char *no_user_input, bool scripted);
