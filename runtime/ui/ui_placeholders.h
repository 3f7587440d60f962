// Stand-ins for the translations and their fonts, which are built later: the
// UI's texts and font loading call these. Each is a weak definition doing the
// least its caller needs (English, the base glyph ranges, no fallback fonts);
// the translations' own definitions replace them when linked.
#pragma once

#include <imgui.h>

// The translation of `text`. Stand-in: the text itself.
const char *L(const char *text);
// The glyph ranges of the menu language. Stand-in: ImGui's Latin ranges.
const ImWchar *i18n_glyph_ranges(void);
// Merges the per-script fallback fonts into the font last added to `atlas`.
// Stand-in: none are merged.
void i18n_merge_fonts(ImFontAtlas *atlas, float size, float scale);
// True when `atlas` was not built for the current language yet; records that
// it now is. Stand-in: true once per atlas.
bool i18n_fonts_stale(ImFontAtlas *atlas);
