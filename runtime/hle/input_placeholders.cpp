// Stand-ins for what the input layer asks of the overlay menu, which is
// built later, and of the window loop where it is not linked. Each is weak; the menu's own definition replaces it when it
// is linked. None of this is the system's behaviour.
#include "hle/hle_hid_npad.h"

// Whether the game's window has the keyboard focus. Stand-in: there is no
// window, so it has none.
__attribute__((weak)) bool ui_window_focused(void) { return false; }
