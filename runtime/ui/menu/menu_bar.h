// The menu bar ("Settings", "Reset", "Quit" and a close button), its Reset
// and Quit confirmation, the save-failure notice, the "Reset to vanilla?"
// confirmation, the start screen's reset corner and a picture of the bar.
// Presenting thread (menu) or main thread (start screen).
#pragma once

#include <imgui.h>

#include <string>

// Draws the bar, then the confirmation and the notice (menu frame, bar page).
void menu_bar_draw(float scale);
// The bar slides in again at its next draw.
void menu_bar_restart_slide(void);
// Selects a bar entry (0 Settings, 1 Reset, 2 Quit, 3 close).
void menu_bar_select(int entry);
int menu_bar_selected(void);
// Selects entry 1 or 2 and asks its confirmation, as activating it does.
void menu_bar_ask(int entry);
// The save-failure notice: shown while the text is not empty; `closes`
// closes the menu with it.
void menu_bar_notice(const std::string &path, bool closes);
bool menu_bar_notice_shown(void);

bool menu_reset_corner(float x, float scale, ImFont *font, ImFont *big);
bool vanilla_popup(float scale, bool in_game);
void menu_bar_picture(float width, float scale);
