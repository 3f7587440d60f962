// The Controls page of the settings tabs: rumble and button-icon options,
// and the "Configure inputs" sub-page, where the player rebinds the game's
// buttons and the pad shortcuts that open the menu for each controller or
// the keyboard. The bindings, their capture and their storage are the input
// layer's (hle/input/bind_tables.h, hle/input/bind_capture.h); this page starts and
// cancels captures and reports each outcome. UI thread only (the menu's
// presenting thread, or the start screen's main thread).
#pragma once

#include <cstddef>

void controls_page(float scale);
// Whether this page used the Back press (pad Back or Escape) of the current
// ImGui frame: the window around it then stays where it is.
bool controls_ui_took_back(void);
// The text of menu shortcut 0 or 1 in a family's labels: "(none)" when
// cleared, its button, or "A + B" for a chord.
void menu_label(int shortcut, int family, char *out, size_t size);
// The sub-page's message line ("" when none).
const char *controls_message(void);
