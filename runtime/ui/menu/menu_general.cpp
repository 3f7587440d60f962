// The General page: the menu language and the two window-focus behaviours.
// Unlike the other pages it writes the settings file after every change: the
// language is read by the start screen too, which may come before the menu
// ever closes.
#include <imgui.h>

#include <cstdio>
#include <cstring>

#include "hle/input/input_state.h"
#include "core/data/settings.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/menu_pages.h"
#include "ui/menu/opt_rows.h"

namespace {

const char *endonym_of(const char *code) {
  for (int i = 1; i < SETTINGS_LANGUAGES; i++)
    if (code && strcmp(code, g_language_codes[i]) == 0) return g_language_endonyms[i];
  return "English";
}

}  // namespace

void general_draw(float scale) {
  settings_t &st = g_settings;
  opt_begin("##general", scale);
  opt_section("General");

  const char *menu_lang = settings_menu_language();
  char automatic[64];
  snprintf(automatic, sizeof automatic, L("Auto (%s)"), endonym_of(menu_lang));
  const char *choices[SETTINGS_LANGUAGES];
  choices[0] = automatic;
  for (int i = 1; i < SETTINGS_LANGUAGES; i++) choices[i] = g_language_endonyms[i];
  // A menu language the game has no text for leaves the game in English.
  const bool game_follows = strcmp(menu_lang, "en-US") == 0 || strcmp(settings_language(), "en-US") != 0;
  const char *desc = game_follows
                         ? "The language of the menus and the game's text. The game's text changes after a restart."
                         : "The language of the menus. The game has no text in this language, so it stays English.";
  int language = st.language >= 0 && st.language < SETTINGS_LANGUAGES ? st.language : 0;
  if (opt_choice("Language", &language, choices, SETTINGS_LANGUAGES, 0, desc, true)) {
    st.language = language;
    settings_save();
  }

  bool pause = st.pause_unfocused != 0;
  if (opt_toggle("Pause on focus lost", &pause, false, "The game pauses while its window isn't in front.")) {
    st.pause_unfocused = pause ? 1 : 0;
    settings_save();
  }

  // Marked changed while on, although the setting itself defaults to on.
  bool background = st.background_input != 0;
  if (opt_toggle("Allow background inputs", &background, false,
                 "Controllers keep working while another window is in front. macOS may ask for Input Monitoring "
                 "permission.")) {
    st.background_input = background ? 1 : 0;
    input_apply_background();
    settings_save();
  }
  opt_end();
}

void general_page(float scale) { general_draw(scale); }
