// Capture of a new binding: the next key or pad input the player presses
// within 5 seconds is bound to the slot the Controls page (or the start
// screen, or a binding script) asked for. The main thread offers every SDL
// event to bind_capture_event before anyone else.
#pragma once

#include <SDL3/SDL.h>

#include <cstdint>

// Keyboard (device 1) slots 0..23; controller (device 0) slots 0..15, 24 and
// 25. Anything else is ignored.
void bind_capture_begin(int device, int slot);
// Ends a running capture with the outcome "cancelled".
void bind_capture_cancel(void);
// Whether a capture runs; one past its deadline ends here as "timed out".
// Out pointers may be null; with no capture they read -1, -1 and 0.
bool bind_capture_active(int *device, int *slot, int *ms_left);
// True when the capture consumed the event (nobody else gets it then).
bool bind_capture_event(const SDL_Event *event);
