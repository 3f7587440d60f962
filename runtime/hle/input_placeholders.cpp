// Stand-ins for what the input layer asks of the overlay menu, which is
// built later. Each is weak; the menu's own definition replaces it when it
// is linked. None of this is the system's behaviour.
#include "hle/hle_hid_npad.h"

// Whether the menu holds the input. Stand-in: it never does.
__attribute__((weak)) bool menu_input_captured(void) { return false; }
