// Stand-ins for what the input layer asks of the overlay menu, which is
// built later, and of the window loop where it is not linked. Each is weak; the menu's own definition replaces it when it
// is linked. None of this is the system's behaviour.
#include "hle/hle_hid_npad.h"

// Whether the menu holds the input. Stand-in: it never does.
__attribute__((weak)) bool menu_input_captured(void) { return false; }

// Whether the menu is open. Stand-in: it never is.
__attribute__((weak)) bool menu_is_open(void) { return false; }

// Whether the game's window has the keyboard focus. Stand-in: there is no
// window, so it has none.
__attribute__((weak)) bool ui_window_focused(void) { return false; }
