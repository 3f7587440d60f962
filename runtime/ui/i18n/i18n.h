// The menu language and the translation of the UI's English texts: single
// texts (L), lines composed of translatable pieces (L_line), upper-casing for
// value labels, and the glyphs and fallback fonts each language needs.
// Used by the menu thread and by the start screen, never at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct i18n_pair {
  const char *en, *text;
};

// Language index 1..12 over g_language_codes (never 0; 2 is English).
int i18n_lang(void);
bool i18n_english(void);
// The translation of `text`, or `text` itself when there is none.
const char *L(const char *text);
// The translated composed line; the line itself in English. The result stays
// valid for the process (the line cache keeps it) or as long as `line` does.
const char *L_line(const char *line);
inline const char *L_line(const std::string &line) { return L_line(line.c_str()); }
std::string i18n_upper(const char *text);
// An English text stored as it is and translated where it is drawn (L or
// L_line): the mark is how the translation tables' check finds it.
constexpr const char *i18n_text(const char *text) { return text; }
// A line made from one of `frames` (English texts, each whole or with one
// "%s") in the current language: a whole text is translated; a frame's
// translation gets the line's part in place of its "%s" as it stands (a
// path, a system error), except that a last " (<text>)" in that part whose
// text is itself one of the frames (the code's own reason) is translated
// too. False, with `out` untouched, when the line fits none of them.
bool L_frame(const char *line, const char *const *frames, size_t count, std::string *out);
// Code-point pairs (first, last), ended by 0, for the current language.
const uint16_t *i18n_glyph_ranges(void);

// The compiled-in table of a language index (null for 0 and English).
const i18n_pair *i18n_table(int lang);
// For tests: forget the cached language, so CORVHOST_MENU_LANG is read again.
void i18n_forget_language_for_test(void);
// For tests: use these tables (13, by language index) instead of the
// compiled-in ones, and forget everything built from tables; null restores.
void i18n_tables_for_test(const i18n_pair *const *tables);
