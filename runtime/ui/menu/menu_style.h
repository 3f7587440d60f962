// The menus' look: a dark base style for the small overlay windows, the
// "parchment" colours (from the plastic theme) for the menu, its pages and
// popups, the bracket with which the start screen borrows the menu style,
// and the fonts of the menu's ImGui context. UI thread only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

extern ImGuiStyle g_style_saved;
// The standard (34 px) and big (56 px) fonts, which page code may point at
// other fonts while it draws, and the menu fonts (39 px, 72 px).
extern ImFont *g_font, *g_font_big, *g_menu_font, *g_menu_font_big;

void style_init(void);
void style_parchment(ImGuiStyle &style);
void menu_style_begin(float scale);
void menu_style_end(void);
// (Re)builds the current context's font atlas with the four fonts.
void load_fonts(void);

// Where load_fonts looks: `read` fills `out` with a file's bytes (false when
// it cannot be read); `resource` finds a shipped file (rt_resource). Tests
// replace them; null restores the real ones.
struct menu_font_io {
  bool (*read)(const char *path, std::vector<uint8_t> &out);
  bool (*resource)(const char *installed_name, const char *checkout_path, char *out, size_t size);
};
void menu_fonts_set_io(const menu_font_io *io);
// The files the last load_fonts took: the standard fonts' ("" for ImGui's
// built-in font) and the menu fonts' ("" when they are the standard fonts).
struct menu_font_files {
  std::string standard, menu;
};
menu_font_files menu_fonts_loaded(void);
