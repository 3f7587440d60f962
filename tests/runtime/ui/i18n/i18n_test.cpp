// The translation layer over small fixture tables: the language choice, L,
// every step of composing a line, upper-casing and the glyph ranges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/data/settings.h"
#include "ui/i18n/i18n.h"

namespace {

const i18n_pair k_fixture_de[] = {
    {"Volume", "Lautstärke"},
    {"Mode", "Modus"},
    {"On", "An"},
    {"Off", "Aus"},
    {"typing", "Eingabe"},
    {"Jump", "Springen"},
    {"Attack", "Angriff"},
    {"Xbox", "Xbox"},
    {"Low", "Niedrig"},
    {"High", "Hoch"},
    {"Skipped", ""},
    {"  ->  ", "  =>  "},
    {"Shortcut %s", "Kürzel %s"},
    {"Shortcut %s is %s now.", "Kürzel %s ist jetzt %s."},
    {"Swap %s with %s", "%2$s mit %1$s tauschen"},
    {"Page %s of %s", "Seite %s von %s"},
    {"Mode: %s", "Modus (%s)"},
    {"%s%s", "X%sY%s"},
    {"Up to %d%%", "Bis %d%%"},
    {"Gear %s", "Zahnrad %s %3$s %2$s %"},
    {nullptr, nullptr},
};
const i18n_pair k_fixture_fr[] = {
    {": ", " : "},
    {"Volume", "Volume sonore"},
    {"Mode", "Mode"},
    {nullptr, nullptr},
};
const i18n_pair k_fixture_ja[] = {
    {"Volume", "音量"},
    {"Wide", "ＷＩＤＥ 𠀋"},
    {nullptr, nullptr},
};
const i18n_pair *const k_fixtures[SETTINGS_LANGUAGES] = {nullptr, k_fixture_ja, nullptr, nullptr, k_fixture_fr,
                                                         k_fixture_de, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr};

void use_language(const char *code) {
  if (code)
    setenv("CORVHOST_MENU_LANG", code, 1);
  else
    unsetenv("CORVHOST_MENU_LANG");
  i18n_forget_language_for_test();
}

class I18n : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n_tables_for_test(k_fixtures);
    use_language("de");
  }
  void TearDown() override {
    i18n_tables_for_test(nullptr);
    g_settings.language = 0;
    use_language(nullptr);
  }
};

TEST_F(I18n, LanguageFromEnvironmentElseSetting) {
  struct Case {
    const char *env;
    int setting, want;
  } cases[] = {
      {"ja", 5, 1},        {"zh-Hant", 0, 11}, {"pt-BR", 3, 12}, {nullptr, 5, 5}, {nullptr, 8, 8},
      {"xx", 5, 2},        {"", 5, 2},         {"auto", 5, 2},   {"JA", 0, 2},    {"en-US", 9, 2},
  };
  for (const Case &c : cases) {
    g_settings.language = c.setting;
    use_language(c.env);
    EXPECT_EQ(i18n_lang(), c.want) << (c.env ? c.env : "(unset)") << " / " << c.setting;
    EXPECT_EQ(i18n_english(), c.want == 2);
  }
}

TEST_F(I18n, LanguageFollowsTheSettingWhenItChanges) {
  use_language(nullptr);
  g_settings.language = 5;
  EXPECT_EQ(i18n_lang(), 5);
  g_settings.language = 9;
  EXPECT_EQ(i18n_lang(), 9);
  EXPECT_STREQ(L("Volume"), "Volume");  // Korean has no fixture table
  g_settings.language = 5;
  EXPECT_STREQ(L("Volume"), "Lautstärke");
}

TEST_F(I18n, SingleTexts) {
  EXPECT_STREQ(L("Volume"), "Lautstärke");
  const char *unknown = "Not in the table";
  EXPECT_EQ(L(unknown), unknown);
  const char *empty = "";
  EXPECT_EQ(L(empty), empty);
  EXPECT_EQ(L(nullptr), nullptr);
  // An empty translation means "keep the English text".
  const char *skipped = "Skipped";
  EXPECT_EQ(L(skipped), skipped);
  use_language("en-US");
  const char *volume = "Volume";
  EXPECT_EQ(L(volume), volume);
  EXPECT_EQ(L_line(volume), volume);
}

TEST_F(I18n, ComposedLines) {
  struct Case {
    const char *lang, *line, *want;
  } cases[] = {
      {"de", "Volume", "Lautstärke"},
      // Arrow: split with its own translation; not at the first character.
      {"de", "Low  ->  High  ->  Off", "Niedrig  =>  Hoch  =>  Aus"},
      {"de", "  ->  High", "  ->  High"},
      // The longest pattern wins, whatever the table order.
      {"de", "Shortcut 2 is Jump now.", "Kürzel 2 ist jetzt Springen."},
      {"de", "Shortcut Jump", "Kürzel Springen"},
      // Numbered arguments move; each argument is composed again.
      {"de", "Swap Jump with Attack", "Angriff mit Springen tauschen"},
      {"de", "Page 3 of 12", "Seite 3 von 12"},
      // Missing numbered arguments give nothing; a lone "%" stays.
      {"de", "Gear On", "Zahnrad An   %"},
      // An empty argument does not match: the ": " split takes the line.
      {"de", "Mode: ", "Modus: "},
      {"de", "Mode: On", "Modus (An)"},
      {"de", "Page  of 12", "Page  of 12"},
      // Keys that cannot be split cleanly are no patterns.
      {"de", "qq", "qq"},
      {"de", "Up to 50%", "Up to 50%"},
      // Parentheses: the last " (" counts, not at the first character.
      {"de", "Volume (typing)", "Lautstärke (Eingabe)"},
      {"de", "Mode (On) (Off)", "Modus (An) (Aus)"},
      {"de", " (On)", " (On)"},
      // Trailing numbers stay; a number alone is left as it is.
      {"de", "Volume 80", "Lautstärke 80"},
      {"de", " 80", " 80"},
      {"de", "Jump 2 3", "Springen 2 3"},
      // Patterns come before the separators.
      {"de", "Mode: On, Off", "Modus (An, Aus)"},
      // Separators: ": " before ", " before " / "; each piece composed.
      {"de", "Volume: On, Off", "Lautstärke: An, Aus"},
      {"de", "On, Off / Xbox", "An, Aus / Xbox"},
      {"de", "On / Off", "An / Aus"},
      {"de", "Unknown words", "Unknown words"},
      // A separator's own translation joins the pieces.
      {"fr", "Mode: Volume", "Mode : Volume sonore"},
  };
  for (const Case &c : cases) {
    use_language(c.lang);
    EXPECT_STREQ(L_line(c.line), c.want) << c.line;
  }
}

TEST_F(I18n, ComposedLineIsCachedAndStable) {
  std::string line = "Volume (typing)";
  const char *first = L_line(line);
  line[0] = 'X';  // the caller's buffer may change; the result must not
  EXPECT_STREQ(first, "Lautstärke (Eingabe)");
  EXPECT_EQ(L_line("Volume (typing)"), first);
}

TEST_F(I18n, CompositionStopsAtDepthSeven) {
  auto repeat = [](const char *piece, int n, const char *tail) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s + tail;
  };
  // Each pattern argument is composed one level deeper. With seven levels the
  // innermost text is reached at depth 7 and is still an exact entry; one
  // more level leaves "Shortcut Volume" as it stands at depth 7.
  EXPECT_EQ(L_line(repeat("Shortcut ", 7, "Volume")), repeat("Kürzel ", 7, "Lautstärke"));
  EXPECT_EQ(L_line(repeat("Shortcut ", 8, "Volume")), repeat("Kürzel ", 7, "Shortcut Volume"));
}

TEST_F(I18n, MissingTextsAreReportedOncePerLanguage) {
  ::testing::internal::CaptureStderr();
  L("Brand new setting");
  L("Brand new setting");
  L_line("Brand new setting");
  L("1080");          // no letter
  L("x2");            // short, with a digit
  L("Größe fehlt");   // not ASCII
  L("Auto");          // short without a digit: reported
  use_language("fr");
  L("Brand new setting");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "[i18n] de: missing \"Brand new setting\"\n"
            "[i18n] de: missing \"Auto\"\n"
            "[i18n] fr: missing \"Brand new setting\"\n");
}

TEST(I18nUpper, Table) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"abc xyz 123", "ABC XYZ 123"},
      {"straße", "STRAßE"},              // sharp s has no single capital
      {"àéîõü ÿ ÷", "ÀÉÎÕÜ Ÿ ÷"},          // U+00FF to U+0178, U+00F7 kept
      {"āčęğąĳ", "ĀČĘĞĄĲ"},               // odd letters of U+0100..U+0137
      {"ĺłňŋőšźżž", "ĹŁŇŊŐŠŹŻŽ"},          // the even and odd runs after it
      {"привет ёж ђ", "ПРИВЕТ ЁЖ Ђ"},      // U+0430.. and U+0450..
      {"日本語 한국어", "日本語 한국어"},    // three-byte text untouched
      {"a😀b", "A😀B"},                   // four bytes copied whole
      {"a\xC3", "A\xC3"},                // lead byte at the end
      {"\xC3" "a", "\xC3" "A"},          // lead byte without its continuation
      {"\xF0\x9F", "\xF0\x9F"},          // four-byte copy stops at the end
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(i18n_upper(c.in), c.want) << c.in;
  EXPECT_EQ(i18n_upper(nullptr), "");
}

bool covers(const uint16_t *r, uint32_t c) {
  for (; *r; r += 2)
    if (c >= r[0] && c <= r[1]) return true;
  return false;
}

TEST_F(I18n, GlyphRanges) {
  struct Case {
    const char *lang;
    uint32_t c;
    bool want;
  } cases[] = {
      {"en-US", 0x20, true},    {"en-US", 0x17F, true},  {"en-US", 0x180, false}, {"en-US", 0x2026, true},
      {"en-US", 0x2713, true},  {"en-US", 0x25B8, true}, {"en-US", 0x1F, false},
      {"en-US", 0x65E5, true},  // 日 of the Japanese language name
      {"en-US", 0xD55C, true},  // 한 of the Korean one
      {"en-US", 0x0420, true},  // Р of the Russian one
      {"en-US", 0x97F3, false}, // 音 only the Japanese table has
      {"ja", 0x97F3, true},     {"ja", 0xFF37, true},    // ＷＩＤＥ
      {"de", 0x97F3, false},
  };
  for (const Case &c : cases) {
    use_language(c.lang);
    EXPECT_EQ(covers(i18n_glyph_ranges(), c.c), c.want) << c.lang << " U+" << std::hex << c.c;
  }
  // Runs are ordered, disjoint and not adjacent (each run is maximal).
  use_language("ja");
  const uint16_t *r = i18n_glyph_ranges();
  uint32_t prev_last = 0;
  for (; *r; r += 2) {
    EXPECT_LE(r[0], r[1]);
    EXPECT_GT(r[0], prev_last + 1);
    prev_last = r[1];
  }
  EXPECT_EQ(i18n_glyph_ranges(), i18n_glyph_ranges());
}

}  // namespace
