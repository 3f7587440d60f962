// Fallback fonts for the scripts the standard font lacks (see i18n_fonts.h).
#include "ui/i18n/i18n_fonts.h"

#include <cstdio>
#include <map>
#include <string>

#include "core/data/rt_resource.h"
#include "ui/i18n/i18n.h"

// Adds fallback fonts to an ImGui atlas, at most one for each of five script lists, merged into
// the font that was added last. i18n_merge_fonts measures that font, takes the lists in the order
// i18n_font_lists gives for the language, and uses the first file of each list that can be read.
// The file bytes live in g_font_files and the ranges in the translation code, since the atlas only
// borrows both. i18n_fonts_stale tells the caller when an atlas has to be built again. The ranges
// are passed by casting their pointer, hence this size check.
static_assert(sizeof(ImWchar) == sizeof(uint16_t), "glyph ranges are 16-bit pairs");

// The font metrics below are read with ImGui's own TrueType reader, a
// private copy in this file.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#pragma clang diagnostic ignored "-Wimplicit-fallthrough"
#pragma clang diagnostic ignored "-Wsign-compare"
#pragma clang diagnostic ignored "-Wunused-parameter"
#pragma clang diagnostic ignored "-Wmissing-field-initializers"
#pragma clang diagnostic ignored "-Wcast-qual"
#pragma clang diagnostic ignored "-Wold-style-cast"
#pragma clang diagnostic ignored "-Wcomma"
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include "imstb_truetype.h"
#pragma clang diagnostic pop

namespace {

// The height of character `c` over the baseline, as a share of the size
// ImGui gives the font (its ascent minus its descent); 0 when the font has
// no such glyph or cannot be read.
float glyph_top(const void *data, int font_no, int c) {
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  // A .ttc file holds several fonts, and this finds where font `font_no` starts; it is negative
  // when the file has no such font.
  const int offset = stbtt_GetFontOffsetForIndex(bytes, font_no);
  stbtt_fontinfo info;
  if (offset < 0 || !stbtt_InitFont(&info, bytes, offset) || stbtt_FindGlyphIndex(&info, c) == 0) return 0;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // y1 is the top of the glyph's box in font units, with the baseline at 0. A glyph that does not
  // rise above it counts as not measured.
  if (!stbtt_GetCodepointBox(&info, c, &x0, &y0, &x1, &y1) || y1 <= 0) return 0;
  // The scale for a height of 1 is 1 / (ascent - descent). With an ascent of 800, a descent of
  // -200 and an H 700 units tall, the result is 0.7.
  return float(y1) * stbtt_ScaleForPixelHeight(&info, 1.0f);
}

// The weight class (OS/2 usWeightClass, 100 to 900) of font `font_no` in
// the file; 400 when it cannot be read.
int font_weight(const void *data, int font_no) {
  // The reader's helpers take a non-const pointer but only read through it.
  unsigned char *bytes = static_cast<unsigned char *>(const_cast<void *>(data));
  const int offset = stbtt_GetFontOffsetForIndex(bytes, font_no);
  if (offset < 0) return 400;
  const stbtt_uint32 os2 = stbtt__find_table(bytes, stbtt_uint32(offset), "OS/2");
  if (!os2) return 400;
  // usWeightClass lies 4 bytes into the OS/2 table, after the version and the average width, and
  // is stored big-endian.
  const int w = ttUSHORT(bytes + os2 + 4);
  // A value outside 100 to 1000, such as 5, is treated as a regular weight.
  return w >= 100 && w <= 1000 ? w : 400;
}

// `n` is the face inside the collection: the lists pass 0 for Japanese, 1 for Korean, 2 for
// Simplified and 3 for Traditional Chinese. Both directories are tried for the Medium weight
// before the Regular one.
#define NOTO_CJK(n)                                                                                      \
  {"/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc", n},                                          \
      {"/usr/share/fonts/noto-cjk/NotoSansCJK-Medium.ttc", n},                                           \
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", n}, {                                   \
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc", n                                               \
  }
#define WQY_MICROHEI \
  {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0}, { "/usr/share/fonts/wenquanyi/wqy-microhei/wqy-microhei.ttc", 0 }

// A list is tried from the top and ends at the null path, so the order is the preference. The
// number is the face within the file. A path starting with "@" names a resource that entry_path
// looks up, here the last resort when no system font is found.
const i18n_font_entry k_cyrillic[] = {{"/System/Library/Fonts/Avenir Next.ttc", 2},
                                      {"C:/Windows/Fonts/seguisb.ttf", 0},
                                      {"C:/Windows/Fonts/segoeui.ttf", 0},
                                      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
                                      {"/usr/share/fonts/TTF/DejaVuSans.ttf", 0},
                                      {"/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf", 0},
                                      {"@DejaVuSans.ttf", 0},
                                      {nullptr, 0}};
const i18n_font_entry k_japanese[] = {{"/System/Library/Fonts/ヒラギノ丸ゴ ProN W4.ttc", 1},
                                      {"C:/Windows/Fonts/YuGothM.ttc", 0},
                                      {"C:/Windows/Fonts/meiryo.ttc", 0},
                                      NOTO_CJK(0),
                                      {"@BIZUDPGothic-Regular.ttf", 0},
                                      {nullptr, 0}};
// This list, the Traditional Chinese one and the Korean one have no "@" entry. On a system with
// none of their files, nothing is merged for them.
const i18n_font_entry k_simplified[] = {{"/System/Library/Fonts/Hiragino Sans GB.ttc", 0},
                                        {"C:/Windows/Fonts/msyh.ttc", 0},
                                        NOTO_CJK(2),
                                        WQY_MICROHEI,
                                        {nullptr, 0}};
// The second entry is the Simplified list's macOS font, used when the first file cannot be read.
const i18n_font_entry k_traditional[] = {{"/System/Library/Fonts/STHeiti Medium.ttc", 0},
                                         {"/System/Library/Fonts/Hiragino Sans GB.ttc", 0},
                                         {"C:/Windows/Fonts/msjh.ttc", 0},
                                         NOTO_CJK(3),
                                         WQY_MICROHEI,
                                         {nullptr, 0}};
const i18n_font_entry k_korean[] = {{"/System/Library/Fonts/AppleSDGothicNeo.ttc", 4},
                                    {"C:/Windows/Fonts/malgunbd.ttf", 0},
                                    {"C:/Windows/Fonts/malgun.ttf", 0},
                                    {"/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf", 0},
                                    NOTO_CJK(1),
                                    {nullptr, 0}};

// For a font of a heavier weight (the menus' semibold face) each script
// gets a heavier face first, so that a line mixing scripts (a Latin "F1" in
// Japanese, a Cyrillic word beside "FPS") has one weight, and a title is as
// bold in every language. The regular faces follow, as the last resort.
#define NOTO_CJK_BOLD(n)                                                                                 \
  {"/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc", n},                                          \
      {"/usr/share/fonts/noto-cjk/NotoSansCJK-Medium.ttc", n},                                           \
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc", n}, {                                      \
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Bold.ttc", n                                                  \
  }
// The bold DejaVu files come before the regular Segoe UI and DejaVu ones, so a lighter face is
// used only when no heavier one can be read. i18n_merge_fonts recognises this list by its address,
// as it does k_cyrillic.
const i18n_font_entry k_cyrillic_heavy[] = {{"/System/Library/Fonts/Avenir Next.ttc", 2},
                                            {"C:/Windows/Fonts/seguisb.ttf", 0},
                                            {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 0},
                                            {"/usr/share/fonts/TTF/DejaVuSans-Bold.ttf", 0},
                                            {"/usr/share/fonts/dejavu-sans-fonts/DejaVuSans-Bold.ttf", 0},
                                            {"C:/Windows/Fonts/segoeui.ttf", 0},
                                            {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
                                            {"/usr/share/fonts/TTF/DejaVuSans.ttf", 0},
                                            {"/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf", 0},
                                            {"@DejaVuSans.ttf", 0},
                                            {nullptr, 0}};
// The resource at the end is a regular face, so without a system font Japanese is still drawn,
// only lighter than the main font.
const i18n_font_entry k_japanese_heavy[] = {{"/System/Library/Fonts/ヒラギノ丸ゴ ProN W4.ttc", 1},
                                            {"C:/Windows/Fonts/YuGothM.ttc", 0},
                                            {"C:/Windows/Fonts/meiryob.ttc", 0},
                                            NOTO_CJK_BOLD(0),
                                            {"/usr/share/fonts/truetype/bizud-gothic/BIZUDPGothic-Bold.ttf", 0},
                                            {"C:/Windows/Fonts/meiryo.ttc", 0},
                                            NOTO_CJK(0),
                                            {"@BIZUDPGothic-Regular.ttf", 0},
                                            {nullptr, 0}};
const i18n_font_entry k_simplified_heavy[] = {{"/System/Library/Fonts/Hiragino Sans GB.ttc", 0},
                                              {"C:/Windows/Fonts/msyhbd.ttc", 0},
                                              NOTO_CJK_BOLD(2),
                                              {"C:/Windows/Fonts/msyh.ttc", 0},
                                              NOTO_CJK(2),
                                              WQY_MICROHEI,
                                              {nullptr, 0}};
const i18n_font_entry k_traditional_heavy[] = {{"/System/Library/Fonts/STHeiti Medium.ttc", 0},
                                               {"/System/Library/Fonts/Hiragino Sans GB.ttc", 0},
                                               {"C:/Windows/Fonts/msjhbd.ttc", 0},
                                               NOTO_CJK_BOLD(3),
                                               {"C:/Windows/Fonts/msjh.ttc", 0},
                                               NOTO_CJK(3),
                                               WQY_MICROHEI,
                                               {nullptr, 0}};
const i18n_font_entry k_korean_heavy[] = {{"/System/Library/Fonts/AppleSDGothicNeo.ttc", 4},
                                          {"C:/Windows/Fonts/malgunbd.ttf", 0},
                                          {"/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf", 0},
                                          NOTO_CJK_BOLD(1),
                                          {"C:/Windows/Fonts/malgun.ttf", 0},
                                          NOTO_CJK(1),
                                          {nullptr, 0}};
#undef NOTO_CJK_BOLD
#undef NOTO_CJK
#undef WQY_MICROHEI

// A font at least this heavy (semibold and up) takes the heavier faces.
const int kHeavyWeight = 550;

// Reads the whole file in 64 KiB steps. An empty file counts as a failure. After a read error
// `out` can hold the part read so far, so the caller must not use it when the result is false.
bool read_file(const char *path, std::vector<uint8_t> &out) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  out.clear();
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  bool ok = !ferror(f) && !out.empty();
  fclose(f);
  return ok;
}

// File reads and resource lookups go through this pair, so i18n_fonts_set_io can replace both.
i18n_font_io g_io{read_file, rt_resource};
// Path and face number of each font ImGui accepted in the latest i18n_merge_fonts call, in merge
// order.
std::vector<std::pair<std::string, int>> g_merged;

// The atlas only borrows font bytes, so a file read once stays for the
// process; an unreadable one is remembered as empty and not tried again.
std::map<std::string, std::vector<uint8_t>> g_font_files;

// The returned reference stays valid while other files are added, because a std::map does not move
// its elements. Only i18n_fonts_set_io empties the cache.
const std::vector<uint8_t> &font_file(const std::string &path) {
  auto &cache = g_font_files;
  auto it = cache.find(path);
  if (it != cache.end()) return it->second;
  std::vector<uint8_t> bytes;
  // Drops whatever a failed read left behind, so that empty bytes mean unusable to the caller.
  if (!g_io.read(path.c_str(), bytes)) bytes.clear();
  return cache.emplace(path, std::move(bytes)).first->second;
}

bool entry_path(const i18n_font_entry &e, std::string &out) {
  if (e.path[0] != '@') {
    out = e.path;
    return true;
  }
  const char *name = e.path + 1;
  // The second path is the font's place in the source tree. Every name but DejaVuSans.ttf gets the
  // BIZUDPGothic path, so a new "@" entry needs its own case here.
  std::string checkout = std::string(name) == "DejaVuSans.ttf" ? "third_party/fonts/DejaVu/DejaVuSans.ttf"
                                                                : "third_party/fonts/BIZUDPGothic/BIZUDPGothic-Regular.ttf";
  char found[1024];
  // False makes the caller go on to the next entry of the list.
  if (!g_io.resource(name, checkout.c_str(), found, sizeof found)) return false;
  out = found;
  return true;
}

}  // namespace

// All five lists are returned for any language; only the order changes. ImGui takes a character
// from the first merged font that has it, and Chinese, Japanese and Korean fonts share many Han
// characters with different shapes. The language's own list therefore leads: index 10 starts with
// Simplified Chinese, so a shared character gets that shape and not the Japanese one.
std::vector<const i18n_font_entry *> i18n_font_lists(int lang, bool heavy) {
  const i18n_font_entry *cy = heavy ? k_cyrillic_heavy : k_cyrillic, *ja = heavy ? k_japanese_heavy : k_japanese,
                        *sc = heavy ? k_simplified_heavy : k_simplified,
                        *tc = heavy ? k_traditional_heavy : k_traditional, *ko = heavy ? k_korean_heavy : k_korean;
  switch (lang) {
    case 1:
      return {ja, cy, sc, tc, ko};
    case 9:
      return {ko, cy, ja, sc, tc};
    case 10:
      return {sc, cy, ja, tc, ko};
    case 11:
      return {tc, cy, ja, sc, ko};
    default:
      return {cy, ja, sc, tc, ko};
  }
}

// Null restores the normal readers. The cache is emptied so that the new reader is asked again,
// which also frees bytes that atlases borrowed: an atlas merged before this call must not be used
// after it.
void i18n_fonts_set_io(const i18n_font_io *io) {
  g_io = io ? *io : i18n_font_io{read_file, rt_resource};
  g_font_files.clear();
}

std::vector<std::pair<std::string, int>> i18n_fonts_merged(void) { return g_merged; }

// Call this right after adding the main font: the last source in the atlas is the one measured
// here, and merge mode attaches the glyphs to the last font. `scale` matters only when a capital
// cannot be measured.
void i18n_merge_fonts(ImFontAtlas *atlas, float size, float scale) {
  g_merged.clear();
  const ImWchar *ranges = reinterpret_cast<const ImWchar *>(i18n_glyph_ranges());
  // Fonts of one size differ a lot in how tall their letters are (a menu
  // face with tall ascenders draws its capitals far smaller than a plain
  // one): each fallback is sized so that its capital H (Cyrillic Н) stands
  // as tall as the H of the font it is merged into. When either cannot be
  // measured, the fixed scale is used.
  const ImFontConfig *main_src = atlas->Sources.Size > 0 ? &atlas->Sources.back() : nullptr;
  // Measured before the loop because adding a font appends to atlas->Sources, which can move the
  // array and leave main_src dangling.
  const float main_cap = main_src && main_src->FontData ? glyph_top(main_src->FontData, main_src->FontNo, 'H') : 0.0f;
  const bool heavy =
      main_src && main_src->FontData && font_weight(main_src->FontData, main_src->FontNo) >= kHeavyWeight;
  for (const i18n_font_entry *list : i18n_font_lists(i18n_lang(), heavy)) {
    // Compares addresses, not contents, so a further Cyrillic list would have to be named here as
    // well.
    const bool cyrillic = list == k_cyrillic || list == k_cyrillic_heavy;
    for (const i18n_font_entry *e = list; e->path; ++e) {
      std::string path;
      if (!entry_path(*e, path)) continue;
      const std::vector<uint8_t> &bytes = font_file(path);
      if (bytes.empty()) continue;
      ImFontConfig cfg;
      cfg.MergeMode = true;
      // The bytes belong to g_font_files; with ownership the atlas would free them itself.
      cfg.FontDataOwnedByAtlas = false;
      cfg.PixelSnapH = true;
      cfg.OversampleH = 1;
      cfg.FontNo = e->number;
      snprintf(cfg.Name, sizeof cfg.Name, "%s", path.c_str());
      float cap = glyph_top(bytes.data(), e->number, cyrillic ? 0x041D : 'H');
      // A font without the Cyrillic capital is measured by its Latin H instead.
      if (cap <= 0 && cyrillic) cap = glyph_top(bytes.data(), e->number, 'H');
      float px = size * scale;
      if (main_cap > 0 && cap > 0) {
        // With size 20, a main H of 0.56 and a fallback H of 0.7, the fallback is loaded at 16,
        // and both capitals stand 11.2 pixels tall.
        px = size * main_cap / cap;  // merged glyphs sit on the main font's baseline
      } else if (cyrillic) {
        // Takes only 40% of the reduction: a scale of 0.9 at size 20 gives 19.2 rather than 18.
        px = size * (1.0f - 0.4f * (1.0f - scale));
      } else {
        // Moves the smaller glyphs down by 35% of the height they lost: 0.7 pixels for a scale of
        // 0.9 at size 20.
        cfg.GlyphOffset.y = (1.0f - scale) * size * 0.35f;
      }
      // A damaged file is refused by ImGui; the script then goes without.
      ImGuiIO &io = ImGui::GetIO();
      // With both flags off, a refused file comes back as a null font instead of stopping at an
      // assert. The caller's values are put back right after the call.
      const bool assert_on = io.ConfigErrorRecoveryEnableAssert, log_on = io.ConfigErrorRecoveryEnableDebugLog;
      io.ConfigErrorRecoveryEnableAssert = false;
      io.ConfigErrorRecoveryEnableDebugLog = false;
      ImFont *merged = atlas->AddFontFromMemoryTTF(const_cast<uint8_t *>(bytes.data()), int(bytes.size()), px,
                                                   &cfg, ranges);
      io.ConfigErrorRecoveryEnableAssert = assert_on;
      io.ConfigErrorRecoveryEnableDebugLog = log_on;
      // Only accepted fonts are recorded, yet the list ends here either way: later entries are
      // tried only when a file cannot be found or read.
      if (merged) g_merged.emplace_back(path, e->number);
      break;
    }
  }
}

// True on the first call for an atlas and once after each language change. The new language is
// recorded at once, so a caller that gets true must rebuild then; the next call already returns
// false.
bool i18n_fonts_stale(ImFontAtlas *atlas) {
  static std::map<ImFontAtlas *, int> built;
  const int lang = i18n_lang();
  // emplace leaves an existing entry alone, so `it->second` is still the language of the previous
  // build.
  auto [it, fresh] = built.emplace(atlas, lang);
  if (fresh) return true;
  if (it->second == lang) return false;
  it->second = lang;
  return true;
}
