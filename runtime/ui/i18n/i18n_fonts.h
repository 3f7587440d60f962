// The fallback fonts merged into the menus' atlases for Cyrillic, Japanese,
// Chinese and Korean, and the note of which language an atlas was built for.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

// Merges one font per script into the font last added to `atlas`, of that
// font's weight where the script has such a face (its OS/2 weight class:
// semibold and heavier fonts get the scripts' heavier faces).
void i18n_merge_fonts(ImFontAtlas *atlas, float size, float scale);
// True when `atlas` was not built for the current language yet; it then
// counts as built for it.
bool i18n_fonts_stale(ImFontAtlas *atlas);

// A fallback font candidate: a path (an "@" names a shipped font) and the
// font number inside the file.
struct i18n_font_entry {
  const char *path;
  int number;
};
// The five script lists in the order tried for a language index: each list
// ends with a null path. `heavy`: the lists for a font of semibold weight or
// more, which try the scripts' heavier faces first.
std::vector<const i18n_font_entry *> i18n_font_lists(int lang, bool heavy = false);

// Where the fallback fonts come from. Tests replace them; null restores the
// real file reader and rt_resource. Forgets the files read, so it may only
// be called while no atlas holds merged fonts.
struct i18n_font_io {
  bool (*read)(const char *path, std::vector<uint8_t> &out);
  bool (*resource)(const char *installed_name, const char *checkout_path, char *out, size_t size);
};
void i18n_fonts_set_io(const i18n_font_io *io);
// The files (path and font number) the last i18n_merge_fonts merged.
std::vector<std::pair<std::string, int>> i18n_fonts_merged(void);
