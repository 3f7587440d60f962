// The menus' styles and fonts (see menu_style.h).
#include "ui/menu/menu_style.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/data/rt_resource.h"
#include "ui/i18n/i18n.h"
#include "ui/i18n/i18n_fonts.h"
#include "ui/toolkit/plastic.h"

// Sets up the ImGui style and the fonts that the menus draw with. style_init writes unscaled sizes
// and a dark palette, and style_parchment then lays the plastic theme's colours over it.
// menu_style_begin and menu_style_end bracket the two around one saved copy of the style, so a
// second begin before the end would overwrite that copy. load_fonts tries font files through
// add_font, which reads them by way of g_io and caches their bytes, and notes the paths it took in
// g_loaded.
ImGuiStyle g_style_saved;
// The atlas owns the fonts behind these pointers. Two of them may be equal: the big font falls
// back to g_font, and the menu pair falls back to the standard pair.
ImFont *g_font = nullptr, *g_font_big = nullptr, *g_menu_font = nullptr, *g_menu_font_big = nullptr;

namespace {

// An empty file counts as a failure, like one that can't be opened. After a read error `out` may
// hold part of the file, so only the result tells whether it can be used.
bool read_file(const char *path, std::vector<uint8_t> &out) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error; ferror tells the two apart.
  const bool ok = !ferror(f) && !out.empty();
  fclose(f);
  return ok;
}

// load_fonts and add_font call both pointers without a null check, so a replacement has to fill in
// both.
menu_font_io g_io{read_file, rt_resource};
menu_font_files g_loaded;

// Font bytes stay alive for the atlas, which only borrows them; a file is
// read once per path (and again after the reader changes).
std::map<std::string, std::vector<uint8_t>> &font_cache(void) {
  // A map's entries stay where they are when others are added, so the byte pointers handed to the
  // atlas outlive later insertions.
  static std::map<std::string, std::vector<uint8_t>> cache;
  return cache;
}

// Returns null when the file can't be read or ImGui refuses it, which lets load_fonts move on to
// its next choice.
ImFont *add_font(ImFontAtlas *atlas, const std::string &path, float size, float merge_scale) {
  auto &cache = font_cache();
  auto it = cache.find(path);
  // A failed read is not remembered, so the path is tried again on the next call. A file that was
  // read but refused as a font stays cached.
  if (it == cache.end()) {
    std::vector<uint8_t> bytes;
    if (!g_io.read(path.c_str(), bytes)) return nullptr;
    // The bytes move into the map before the atlas sees them: it must point at the cached vector,
    // not at the local one that dies here.
    it = cache.emplace(path, std::move(bytes)).first;
  }
  ImFontConfig cfg;
  // Otherwise the atlas would free memory that belongs to the cached vector.
  cfg.FontDataOwnedByAtlas = false;
  cfg.OversampleH = 2;
  snprintf(cfg.Name, sizeof cfg.Name, "%s", path.c_str());
  // A file that is not a font is refused by ImGui; it must not stop the run.
  ImGuiIO &io = ImGui::GetIO();
  const bool assert_on = io.ConfigErrorRecoveryEnableAssert, log_on = io.ConfigErrorRecoveryEnableDebugLog;
  io.ConfigErrorRecoveryEnableAssert = false;
  io.ConfigErrorRecoveryEnableDebugLog = false;
  ImFont *font = atlas->AddFontFromMemoryTTF(it->second.data(), int(it->second.size()), size, &cfg,
                                             i18n_glyph_ranges());
  // Both flags go back before the null check, so the early return can't leave error reporting
  // switched off for the rest of the UI.
  io.ConfigErrorRecoveryEnableAssert = assert_on;
  io.ConfigErrorRecoveryEnableDebugLog = log_on;
  if (!font) return nullptr;
  i18n_merge_fonts(atlas, size, merge_scale);
  return font;
}

void set(ImGuiStyle &s, ImGuiCol c, float r, float g, float b, float a) { s.Colors[c] = ImVec4(r, g, b, a); }
ImVec4 alpha(ImVec4 c, float a) { return ImVec4(c.x, c.y, c.z, a); }
// Scales the three channels and sets alpha to 1 whatever the source had: 0.8 times 0.95 gives
// 0.76, solid.
ImVec4 times(ImVec4 c, float r, float g, float b) { return ImVec4(c.x * r, c.y * g, c.z * b, 1.0f); }
ImVec4 opaque(ImVec4 c) { return ImVec4(c.x, c.y, c.z, 1.0f); }

}  // namespace

void menu_fonts_set_io(const menu_font_io *io) {
  g_io = io ? *io : menu_font_io{read_file, rt_resource};
  // A new reader must be asked for every file again. This frees bytes that an atlas filled earlier
  // still borrows, so load_fonts has to run before that atlas reads its font data again.
  font_cache().clear();
}

menu_font_files menu_fonts_loaded(void) { return g_loaded; }

void style_init(void) {
  ImGuiStyle &s = ImGui::GetStyle();
  // Comes first because it fills in the whole colour table; the calls below replace single
  // entries.
  ImGui::StyleColorsDark(&s);
  s.WindowPadding = ImVec2(28, 24);
  s.WindowRounding = 14;
  s.WindowBorderSize = 0;
  s.ChildRounding = 10;
  s.FramePadding = ImVec2(14, 8);
  s.FrameRounding = 8;
  s.ItemSpacing = ImVec2(14, 12);
  s.ScrollbarSize = 18;
  s.GrabRounding = 8;
  s.TabRounding = 8;
  set(s, ImGuiCol_Text, 0.96f, 0.94f, 0.88f, 1);
  set(s, ImGuiCol_TextDisabled, 0.62f, 0.64f, 0.58f, 1);
  for (ImGuiCol c : {ImGuiCol_WindowBg, ImGuiCol_TitleBg, ImGuiCol_TitleBgActive}) set(s, c, 0.06f, 0.09f, 0.08f, 0.94f);
  set(s, ImGuiCol_ChildBg, 0.09f, 0.13f, 0.11f, 0.85f);
  set(s, ImGuiCol_PopupBg, 0.07f, 0.10f, 0.09f, 0.98f);
  set(s, ImGuiCol_FrameBg, 0.13f, 0.19f, 0.16f, 1);
  set(s, ImGuiCol_FrameBgHovered, 0.15f, 0.36f, 0.25f, 1);
  set(s, ImGuiCol_FrameBgActive, 0.19f, 0.45f, 0.31f, 1);
  set(s, ImGuiCol_CheckMark, 0.93f, 0.76f, 0.33f, 1);
  set(s, ImGuiCol_SliderGrab, 0.62f, 0.49f, 0.20f, 1);
  set(s, ImGuiCol_SliderGrabActive, 0.93f, 0.76f, 0.33f, 1);
  set(s, ImGuiCol_NavCursor, 0.93f, 0.76f, 0.33f, 1);
  set(s, ImGuiCol_Button, 0.14f, 0.22f, 0.18f, 1);
  set(s, ImGuiCol_ButtonHovered, 0.15f, 0.36f, 0.25f, 1);
  set(s, ImGuiCol_ButtonActive, 0.21f, 0.50f, 0.34f, 1);
  set(s, ImGuiCol_Header, 0.15f, 0.36f, 0.25f, 1);
  set(s, ImGuiCol_HeaderHovered, 0.19f, 0.45f, 0.31f, 1);
  set(s, ImGuiCol_HeaderActive, 0.21f, 0.50f, 0.34f, 1);
  set(s, ImGuiCol_Separator, 0.30f, 0.36f, 0.30f, 1);
  set(s, ImGuiCol_Tab, 0.12f, 0.18f, 0.15f, 1);
  set(s, ImGuiCol_TabHovered, 0.15f, 0.36f, 0.25f, 1);
  set(s, ImGuiCol_TabSelected, 0.21f, 0.44f, 0.31f, 1);
  set(s, ImGuiCol_TabSelectedOverline, 0.93f, 0.76f, 0.33f, 1);
}

// Changes only colours and the scrollbar rounding, so the sizes must already come from style_init.
void style_parchment(ImGuiStyle &s) {
  const PlasticTheme &t = plastic_theme();
  ImVec4 *c = s.Colors;
  c[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(t.packed[0]);
  c[ImGuiCol_TextDisabled] = ImGui::ColorConvertU32ToFloat4(t.packed[1]);
  // Windows and child areas turn fully transparent so that what is drawn behind them shows; popups
  // keep a solid background.
  c[ImGuiCol_WindowBg] = c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = opaque(t.col[0]);
  c[ImGuiCol_Border] = t.col[3];
  c[ImGuiCol_FrameBg] = opaque(t.col[2]);
  c[ImGuiCol_FrameBgHovered] = times(t.col[2], 1, 0.99f, 0.98f);
  // Hover and press darken a frame by at most 3 percent per channel.
  c[ImGuiCol_FrameBgActive] = times(t.col[2], 0.99f, 0.98f, 0.97f);
  c[ImGuiCol_Button] = t.col[5];
  c[ImGuiCol_ButtonHovered] = t.col[8];
  c[ImGuiCol_ButtonActive] = times(t.col[8], 0.95f, 0.95f, 0.95f);
  c[ImGuiCol_Header] = opaque(t.col[11]);
  c[ImGuiCol_HeaderHovered] = times(t.col[8], 1, 0.98f, 1);
  c[ImGuiCol_HeaderActive] = times(t.col[8], 0.93f, 0.93f, 0.93f);
  for (ImGuiCol k : {ImGuiCol_CheckMark, ImGuiCol_SliderGrabActive, ImGuiCol_ScrollbarGrabHovered,
                     ImGuiCol_ScrollbarGrabActive, ImGuiCol_PlotHistogram, ImGuiCol_PlotHistogramHovered})
    c[k] = t.col[6];
  c[ImGuiCol_SliderGrab] = t.col[14];
  c[ImGuiCol_Separator] = alpha(t.col[14], 0.4f);
  c[ImGuiCol_ScrollbarGrab] = alpha(t.col[14], 0.85f);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0.22f);
  c[ImGuiCol_TextSelectedBg] = alpha(t.col[6], 0.35f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0.10f, 0.06f, 0.02f, 0.40f);
  // ImGui's own tab colours and focus ring are made invisible; draw_tab_bar paints its tabs
  // itself.
  for (ImGuiCol k : {ImGuiCol_Tab, ImGuiCol_TabHovered, ImGuiCol_TabSelected, ImGuiCol_NavCursor})
    c[k] = ImVec4(0, 0, 0, 0);
  // Half of style_init's ScrollbarSize of 18, which gives the grab round ends. ScaleAllSizes later
  // scales both alike.
  s.ScrollbarRounding = 9;
}

void menu_style_begin(float scale) {
  g_style_saved = ImGui::GetStyle();
  style_init();
  style_parchment(ImGui::GetStyle());
  // Scaling multiplies whatever sizes are there, so it runs once, after style_init has put the
  // base values back. At scale 2 the window padding of 28 by 24 becomes 56 by 48; scaling an
  // already scaled style would compound.
  ImGui::GetStyle().ScaleAllSizes(scale);
}

void menu_style_end(void) { ImGui::GetStyle() = g_style_saved; }

void load_fonts(void) {
  ImFontAtlas *atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  // Clear has just destroyed the fonts these pointed to.
  g_font = g_font_big = g_menu_font = g_menu_font_big = nullptr;
  g_loaded = {};
  i18n_fonts_stale(atlas);

  // In order of preference: the first file that loads wins, and the paths of other systems simply
  // fail to open.
  std::vector<std::string> standard = {"/System/Library/Fonts/Avenir Next.ttc",
                                       "/System/Library/Fonts/Helvetica.ttc",
                                       "C:/Windows/Fonts/segoeui.ttf",
                                       "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                       "/usr/share/fonts/TTF/DejaVuSans.ttf",
                                       "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf"};
  char shipped[1024];
  // The shipped copy goes last, so system fonts win over it. push_back copies the path, which
  // frees the buffer for the menu font below.
  if (g_io.resource("DejaVuSans.ttf", "third_party/fonts/DejaVu/DejaVuSans.ttf", shipped, sizeof shipped))
    standard.push_back(shipped);
  for (const std::string &path : standard) {
    g_font = add_font(atlas, path, 34, 1.0f);
    if (!g_font) continue;
    // Takes its bytes from the cache that the 34 px font just filled.
    g_font_big = add_font(atlas, path, 56, 1.0f);
    g_loaded.standard = path;
    break;
  }
  if (!g_font) {
    // ImGui's built-in font is made for 13 px, so the merged fonts get that size too.
    // g_loaded.standard stays empty.
    g_font = atlas->AddFontDefault();
    i18n_merge_fonts(atlas, 13, 1.0f);
  }
  if (!g_font_big) g_font_big = g_font;

  std::string menu;
  const char *env = getenv("CORVHOST_MENU_FONT");
  // A non-empty variable replaces the shipped menu font altogether: if its path is too long or
  // won't load, the menu gets the standard fonts. An empty variable counts as unset.
  if (env && *env) {
    if (strlen(env) <= 1023) menu = env;
  } else if (g_io.resource("Baloo2-SemiBold.ttf", "third_party/fonts/Baloo2/Baloo2-SemiBold.ttf", shipped,
                           sizeof shipped)) {
    menu = shipped;
  }
  if (!menu.empty()) {
    g_menu_font = add_font(atlas, menu, 39, 0.8f);
    g_menu_font_big = g_menu_font ? add_font(atlas, menu, 72, 0.8f) : nullptr;
  }
  // Both sizes or neither: if just one loaded, the menu would mix two typefaces.
  if (!g_menu_font || !g_menu_font_big) {
    g_menu_font = g_font;
    g_menu_font_big = g_font_big;
  } else {
    g_loaded.menu = menu;
  }
}
