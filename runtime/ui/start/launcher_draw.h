// The start screen's look: its three fonts, the title background taken from
// the game's own title movie, the gradient title text, the twinkling star
// and the big main-menu entries with their glow band.
#pragma once

#include <cstdint>
#include <string>

#include "imgui.h"

// Rebuilds the atlas with the title, menu and small fonts (g_font_title,
// g_font_menu, g_font_small); ImGui's own font stands in when no candidate
// loads. The caller rebuilds the font texture afterwards.
void launcher_load_fonts(void);
// The candidate font that would be used now, or empty (for the log and tests).
std::string launcher_font_file(void);
// Decodes the picture at second 6 of g_root's title movie into g_bg (once;
// main thread). Leaves g_bg alone when the movie is missing, damaged or short.
void load_background(void *);
// Decodes that picture into rgba (w x h x 4); false on any failure.
bool title_picture(const std::string &movie, std::string &rgba, int *w, int *h);

void text_fx(ImDrawList *list, ImFont *font, float size, ImVec2 pos, ImU32 top, ImU32 bottom, const char *text,
             float shadow);
void sparkle(ImDrawList *list, ImVec2 centre, float size, float alpha, float angle);
// One main-menu entry at the cursor; true when activated this frame.
bool menu_item(const char *label, bool enabled);
