// The fallback fonts without a GPU: the order of the script lists per
// language, which file of each list is merged, the sizes the merged fonts get,
// the note of which language an atlas was built for, and, with the fonts this
// machine has (Debian's fonts-dejavu-core and fonts-noto-cjk), that the menu
// fonts draw every character of the Japanese, Korean, Chinese and Russian
// tables from a real glyph.
#include <gtest/gtest.h>

#include <cmath>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/settings.h"
#include "ui/i18n/i18n.h"
#include "ui/i18n/i18n_fonts.h"
#include "ui/menu/menu_style.h"
#include "support/own_process.h"

namespace {

std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  const std::string t = s.str();
  return std::vector<uint8_t>(t.begin(), t.end());
}

struct Context {
  ImGuiContext *ctx;
  Context() {
    ctx = ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1000, 700);
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  }
  ~Context() { ImGui::DestroyContext(ctx); }
};

void use_language(const char *code) {
  setenv("CORVHOST_MENU_LANG", code, 1);
  i18n_forget_language_for_test();
}

// The fake file system: every present file holds a real font collection, so
// each font number the lists use can be loaded.
const char *const kNotoFile = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
std::vector<uint8_t> g_collection;
std::set<std::string> g_present, g_empty;
std::map<std::string, std::string> g_shipped;  // installed name -> checkout path asked for
bool g_ship = false;

bool fake_read(const char *path, std::vector<uint8_t> &out) {
  if (g_empty.count(path)) {
    out.clear();
    return true;
  }
  if (!g_present.count(path)) return false;
  out = g_collection;
  return true;
}
bool fake_resource(const char *name, const char *checkout, char *out, size_t size) {
  g_shipped[name] = checkout;
  if (!g_ship) return false;
  snprintf(out, size, "/ship/%s", name);
  g_present.insert(out);
  return true;
}

const char *kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char *kDejaVuArch = "/usr/share/fonts/TTF/DejaVuSans.ttf";
const char *kNotoMedium = "/usr/share/fonts/noto-cjk/NotoSansCJK-Medium.ttc";
const char *kNanum = "/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf";
const char *kWqy = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const char *kMalgun = "C:/Windows/Fonts/malgun.ttf";

using Merged = std::vector<std::pair<std::string, int>>;

TEST(I18nFonts, EachScriptListGivesItsFirstReadableFontInTheLanguagesOrder) {
  g_collection = slurp(kNotoFile);
  ASSERT_FALSE(g_collection.empty()) << kNotoFile << " (fonts-noto-cjk)";
  const std::set<std::string> linux_set = {kNotoFile, kDejaVu, kNanum};
  const std::string noto = kNotoFile;
  struct Case {
    const char *name, *lang;
    std::set<std::string> present, empty;
    bool ship;
    Merged want;
  } cases[] = {
      {"Japanese first", "ja", linux_set, {}, false,
       {{noto, 0}, {kDejaVu, 0}, {noto, 2}, {noto, 3}, {kNanum, 0}}},
      {"Korean first", "ko", linux_set, {}, false,
       {{kNanum, 0}, {kDejaVu, 0}, {noto, 0}, {noto, 2}, {noto, 3}}},
      {"Simplified Chinese first", "zh-Hans", linux_set, {}, false,
       {{noto, 2}, {kDejaVu, 0}, {noto, 0}, {noto, 3}, {kNanum, 0}}},
      {"Traditional Chinese first", "zh-Hant", linux_set, {}, false,
       {{noto, 3}, {kDejaVu, 0}, {noto, 0}, {noto, 2}, {kNanum, 0}}},
      {"other languages: Cyrillic first", "de", linux_set, {}, false,
       {{kDejaVu, 0}, {noto, 0}, {noto, 2}, {noto, 3}, {kNanum, 0}}},
      {"English too", "en-US", linux_set, {}, false,
       {{kDejaVu, 0}, {noto, 0}, {noto, 2}, {noto, 3}, {kNanum, 0}}},
      {"Medium before Regular; Korean takes Noto without Nanum", "ru", {kNotoFile, kNotoMedium, kDejaVu}, {}, false,
       {{kDejaVu, 0}, {kNotoMedium, 0}, {kNotoMedium, 2}, {kNotoMedium, 3}, {kNotoMedium, 1}}},
      {"an empty file is passed over", "ja", {kDejaVuArch, kWqy, kMalgun}, {kDejaVu}, false,
       {{kDejaVuArch, 0}, {kWqy, 0}, {kWqy, 0}, {kMalgun, 0}}},
      {"only the shipped fonts", "ja", {}, {}, true, {{"/ship/BIZUDPGothic-Regular.ttf", 0}, {"/ship/DejaVuSans.ttf", 0}}},
      {"nothing at all", "ko", {}, {}, false, {}},
  };
  const i18n_font_io io{fake_read, fake_resource};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    g_present = c.present;
    g_empty = c.empty;
    g_ship = c.ship;
    i18n_fonts_set_io(&io);  // also forgets the files read for the last case
    use_language(c.lang);
    ImFontAtlas *atlas = ImGui::GetIO().Fonts;
    ASSERT_NE(atlas->AddFontDefault(), nullptr);
    i18n_merge_fonts(atlas, 34, 1.0f);
    EXPECT_EQ(i18n_fonts_merged(), c.want);
  }
  EXPECT_EQ(g_shipped["DejaVuSans.ttf"], "third_party/fonts/DejaVu/DejaVuSans.ttf");
  EXPECT_EQ(g_shipped["BIZUDPGothic-Regular.ttf"], "third_party/fonts/BIZUDPGothic/BIZUDPGothic-Regular.ttf");
  i18n_fonts_set_io(nullptr);
  unsetenv("CORVHOST_MENU_LANG");
}

// Merged into the font added last, with the language's ranges, each at the
// size that matches its capitals to that font's (so the menu's fixed scale
// does not matter while both fonts can be measured), on the same baseline.
TEST(I18nFonts, MergedFontsTakeTheMatchingSizeAndTheLanguagesRanges) {
  g_collection = slurp(kNotoFile);
  ASSERT_FALSE(g_collection.empty());
  const i18n_font_io io{fake_read, fake_resource};
  g_present = {kNotoFile, kDejaVu};
  g_empty.clear();
  g_ship = false;
  i18n_fonts_set_io(&io);
  use_language("ja");
  std::vector<float> sizes[2];
  for (int k = 0; k < 2; ++k) {
    const float scale = k == 0 ? 1.0f : 0.8f;
    SCOPED_TRACE(scale);
    Context ctx;
    ImFontAtlas *atlas = ImGui::GetIO().Fonts;
    ImFont *base = atlas->AddFontDefault();
    i18n_merge_fonts(atlas, 40, scale);
    ASSERT_EQ(atlas->Sources.Size, 6);  // the base font and one per script
    for (int i = 1; i < atlas->Sources.Size; ++i) {
      const ImFontConfig &src = atlas->Sources[i];
      EXPECT_TRUE(src.MergeMode);
      EXPECT_EQ(src.DstFont, base) << "merged into the font added last";
      EXPECT_TRUE(src.PixelSnapH);
      EXPECT_EQ(src.OversampleH, 1);
      EXPECT_EQ(src.GlyphRanges, reinterpret_cast<const ImWchar *>(i18n_glyph_ranges()));
      EXPECT_GT(src.SizePixels, 0.0f) << src.Name;
      EXPECT_FLOAT_EQ(src.GlyphOffset.y, 0.0f) << src.Name;
      sizes[k].push_back(src.SizePixels);
    }
  }
  EXPECT_EQ(sizes[0], sizes[1]);
  i18n_fonts_set_io(nullptr);
  unsetenv("CORVHOST_MENU_LANG");
}

// Which atlas saw which language is kept for the process: the case runs in a
// process of its own.
TEST(I18nFonts, AnAtlasIsStaleOnceAfterEachLanguageChange) {
  testsupport::in_own_process([] {
    ImFontAtlas a, b;
    struct Step {
      const char *lang;
      ImFontAtlas *atlas;
      bool want;
    } steps[] = {
        {"de", &a, true}, {"de", &a, false}, {"de", &b, true}, {"de", &b, false}, {"ja", &a, true},
        {"ja", &a, false}, {"ja", &b, true}, {"de", &a, true}, {"de", &a, false}, {"ja", &b, false},
    };
    for (const Step &s : steps) {
      use_language(s.lang);
      EXPECT_EQ(i18n_fonts_stale(s.atlas), s.want) << s.lang << (s.atlas == &a ? " a" : " b");
    }
    unsetenv("CORVHOST_MENU_LANG");
  });
}

// Every code point of a language's translations, decoded from UTF-8.
std::set<ImWchar> table_chars(int lang) {
  std::set<ImWchar> out;
  for (const i18n_pair *p = i18n_table(lang); p->en; ++p) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(p->text);
    while (*s) {
      unsigned c = *s++;
      int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      if (more) c &= 0x3Fu >> more;
      for (int i = 0; i < more && *s; ++i) c = c << 6 | (*s++ & 0x3F);
      if (c > ' ' && c <= 0xFFFF) out.insert(ImWchar(c));
    }
  }
  return out;
}

TEST(I18nFonts, TheMenuFontsDrawEveryCharacterOfTheTablesWithThisMachinesFonts) {
  for (const char *code : {"ja", "ko", "zh-Hans", "zh-Hant", "ru"}) {
    SCOPED_TRACE(code);
    Context ctx;
    use_language(code);
    load_fonts();
    ASSERT_NE(g_font, nullptr);
    ASSERT_NE(menu_fonts_loaded().standard, "") << "no standard font found";
    int lang = i18n_lang();
    int missing = 0;
    for (ImFont *font : {g_font, g_menu_font}) {
      ImFontBaked *baked = font->GetFontBaked(34);
      for (ImWchar c : table_chars(lang))
        if (!baked->FindGlyphNoFallback(c) && ++missing < 5) ADD_FAILURE() << "no glyph for U+" << std::hex << c;
    }
    EXPECT_EQ(missing, 0);
  }
  unsetenv("CORVHOST_MENU_LANG");
}

// Height in pixels of a glyph's ink as the atlas bakes it.
float ink_height(ImFont *font, float size, ImWchar c) {
  const ImFontGlyph *g = font->GetFontBaked(size)->FindGlyphNoFallback(c);
  return g ? g->Y1 - g->Y0 : 0.0f;
}

// A fallback font beside the font it was merged into, with this machine's
// fonts: a Cyrillic capital as tall as a Latin one (within a pixel or 6 %),
// a CJK ideograph at least as tall as a Latin capital and no more than 45 %
// taller, in the standard and in the menu font.
TEST(I18nFonts, FallbackScriptsMatchTheHeightOfTheLatinBesideThem) {
  for (const char *code : {"ru", "ja", "ko", "zh-Hans"}) {
    SCOPED_TRACE(code);
    Context ctx;
    use_language(code);
    setenv("CORVHOST_MENU_FONT", VELL_MENU_FONT, 1);  // the shipped menu font
    load_fonts();
    unsetenv("CORVHOST_MENU_FONT");
    ASSERT_NE(g_font, nullptr);
    ASSERT_NE(g_menu_font, g_font) << "the menu font did not load";
    const bool cyrillic = std::string(code) == "ru";
    const ImWchar other = cyrillic ? 0x041D : std::string(code) == "ko" ? 0xD55C : 0x65E5;  // Н, 한, 日
    for (ImFont *font : {g_font, g_menu_font}) {
      const float latin = ink_height(font, 34, 'H'), script = ink_height(font, 34, other);
      ASSERT_GT(latin, 0);
      ASSERT_GT(script, 0);
      if (cyrillic) {
        EXPECT_LE(fabsf(script - latin), fmaxf(1.0f, 0.06f * latin)) << (font == g_font ? "standard" : "menu") << ": "
                                                                     << script << " against " << latin;
      } else {
        EXPECT_GE(script, 0.98f * latin) << (font == g_font ? "standard" : "menu") << ": " << script << " against "
                                         << latin;
        EXPECT_LE(script, 1.45f * latin) << (font == g_font ? "standard" : "menu") << ": " << script << " against "
                                         << latin;
      }
    }
  }
  unsetenv("CORVHOST_MENU_LANG");
}

// A semibold font (the menu face) takes each script's heavier face, a
// regular one the regular faces; where a script has no heavier face here,
// its regular one. The main font's weight is read from the font itself.
TEST(I18nFonts, ASemiboldFontTakesEachScriptsHeavierFace) {
  g_collection = slurp(kNotoFile);
  ASSERT_FALSE(g_collection.empty());
  const std::vector<uint8_t> semibold = slurp(VELL_MENU_FONT), regular = slurp(kDejaVu);
  ASSERT_FALSE(semibold.empty()) << VELL_MENU_FONT;
  ASSERT_FALSE(regular.empty()) << kDejaVu;
  const std::string noto = kNotoFile, noto_bold = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
                    dejavu_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  const std::set<std::string> both = {noto, noto_bold, kDejaVu, dejavu_bold, kNanum};
  const struct Case {
    const char *name, *lang;
    const std::vector<uint8_t> *main;
    std::set<std::string> present;
    Merged want;
  } cases[] = {
      {"semibold, Japanese", "ja", &semibold, both,
       {{noto_bold, 0}, {dejavu_bold, 0}, {noto_bold, 2}, {noto_bold, 3}, {kNanum, 0}}},
      {"semibold, Russian", "ru", &semibold, both,
       {{dejavu_bold, 0}, {noto_bold, 0}, {noto_bold, 2}, {noto_bold, 3}, {kNanum, 0}}},
      {"regular, Japanese", "ja", &regular, both, {{noto, 0}, {kDejaVu, 0}, {noto, 2}, {noto, 3}, {kNanum, 0}}},
      {"semibold without heavier faces", "ja", &semibold, {noto, kDejaVu},
       {{noto, 0}, {kDejaVu, 0}, {noto, 2}, {noto, 3}, {noto, 1}}},
  };
  const i18n_font_io io{fake_read, fake_resource};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    g_present = c.present;
    g_empty.clear();
    g_ship = false;
    i18n_fonts_set_io(&io);
    use_language(c.lang);
    ImFontAtlas *atlas = ImGui::GetIO().Fonts;
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    ASSERT_NE(atlas->AddFontFromMemoryTTF(const_cast<uint8_t *>(c.main->data()), int(c.main->size()), 34, &cfg),
              nullptr);
    i18n_merge_fonts(atlas, 34, 0.8f);
    EXPECT_EQ(i18n_fonts_merged(), c.want);
  }
  i18n_fonts_set_io(nullptr);
  unsetenv("CORVHOST_MENU_LANG");
}

// The ink of a glyph as the atlas bakes it: its coverage summed over its
// pixels, in pixels fully covered.
float ink(ImFont *font, float size, ImWchar c) {
  ImFontBaked *baked = font->GetFontBaked(size);
  const ImFontGlyph *g = baked->FindGlyphNoFallback(c);
  if (!g || !g->Visible) return 0;
  ImTextureData *tex = ImGui::GetIO().Fonts->TexData;
  const int x0 = int(g->U0 * float(tex->Width) + 0.5f), x1 = int(g->U1 * float(tex->Width) + 0.5f);
  const int y0 = int(g->V0 * float(tex->Height) + 0.5f), y1 = int(g->V1 * float(tex->Height) + 0.5f);
  double sum = 0;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      const unsigned char *p = static_cast<const unsigned char *>(tex->GetPixelsAt(x, y));
      sum += double(tex->Format == ImTextureFormat_Alpha8 ? p[0] : p[3]) / 255.0;
    }
  return float(sum);
}

// One weight in a line of the menu font, with this machine's fonts. The
// Cyrillic Н is drawn like the Latin H: from the bold face it carries some
// 60 % of the rounded semibold H's ink, from the regular face a third. A CJK
// ideograph's strokes are thinner than Latin stems in any one weight; the
// strokes of 二 (two, as long as the glyph is wide) against the Latin I's
// stem are some 0.4 of it from the bold face, a quarter from the regular.
TEST(I18nFonts, TheMenuFontsScriptsCarryTheWeightOfItsLatin) {
  for (const char *code : {"ru", "ja", "zh-Hans"}) {
    SCOPED_TRACE(code);
    Context ctx;
    use_language(code);
    setenv("CORVHOST_MENU_FONT", VELL_MENU_FONT, 1);
    load_fonts();
    unsetenv("CORVHOST_MENU_FONT");
    ASSERT_NE(g_menu_font, g_font) << "the menu font did not load";
    ImGui::NewFrame();  // bakes glyphs on demand into the atlas's pixels
    const float size = 72;
    if (std::string(code) == "ru") {
      const float latin = ink(g_menu_font, size, 'H'), cyrillic = ink(g_menu_font, size, 0x041D);
      ASSERT_GT(latin, 0);
      EXPECT_GT(cyrillic, 0.5f * latin) << cyrillic << " against " << latin;
      EXPECT_LT(cyrillic, 1.2f * latin) << cyrillic << " against " << latin;
    } else {
      const ImFontGlyph *i = g_menu_font->GetFontBaked(size)->FindGlyphNoFallback('I');
      const ImFontGlyph *two = g_menu_font->GetFontBaked(size)->FindGlyphNoFallback(0x4E8C);
      ASSERT_TRUE(i && two);
      // Stroke thickness: ink over the stroke's length.
      const float stem = ink(g_menu_font, size, 'I') / (i->Y1 - i->Y0);
      const float stroke = ink(g_menu_font, size, 0x4E8C) / (2 * (two->X1 - two->X0));
      EXPECT_GT(stroke, 0.34f * stem) << stroke << " against " << stem;
    }
    ImGui::EndFrame();
  }
  unsetenv("CORVHOST_MENU_LANG");
}

}  // namespace
