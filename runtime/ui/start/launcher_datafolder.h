// The start screen's data-folder dialog (use the data already in a picked
// folder, move the current data there, or start fresh there, then restart on
// it) and its notice popup.
#pragma once

#include <string>

#include "imgui.h"

// The data-pick test switch: CORVHOST_LAUNCHER_DATA_PICK names a folder,
// optionally followed by ":move" or ":fresh" (the button to press).
void launcher_data_pick_switch(void);
// Splits a data-pick value into the folder and the button to press.
void launcher_data_pick_parse(const char *value, std::string *folder, bool *move, bool *fresh);
// Draws the data-folder dialog and the notice for this frame (main thread,
// after the screen's window).
void launcher_data_popups(ImVec2 display_size);
