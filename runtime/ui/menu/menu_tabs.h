// The settings tabs (General, Controls, Video, Audio; System first on the
// start screen), the page under them and the Audio page. Shared by the
// overlay menu's settings window and the start screen's settings view.
#pragma once

#include <imgui.h>

enum { TAB_SYSTEM = -1, TAB_VIDEO = 0, TAB_AUDIO = 1, TAB_CONTROLS = 8, TAB_GENERAL = 11 };

void menu_tabs_draw(float scale, ImFont *font, ImFont *big, bool flag, void (*extra)(float scale), int page);
void tabs_body(float scale, void (*extra)(float), int page);
void menu_tabs_focus(bool first_tab);
// Opening the settings window: the first tab on the first opening in this
// process, else the selected one; the page starts fresh.
void menu_tabs_open_settings(void);
// A tab requested from outside, selected at the next draw.
void menu_tabs_request(int tab);
// Selects and shows a tab at once (the test entry's preview).
void menu_tabs_show(int tab);
int menu_tabs_selected(void);
void audio_page(float scale);
