// The mouse cursor hides while the player uses the keyboard or a pad and
// comes back with the mouse: a button, the wheel, or more than 6 pixels of
// movement since it was hidden. It never consumes an event.
#pragma once

#include <SDL3/SDL.h>

void input_cursor_event(const SDL_Event *event);
bool input_cursor_hidden(void);
// For tests: shown, nothing accumulated.
void input_cursor_reset_for_test(void);
