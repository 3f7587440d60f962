// Font parsing against real references: FreeType's own character lookup and
// face loading on Debian's fonts, cmp(1) for the unscrambled bytes, and a
// tiny font with a known character map for the lookup rules and the
// damaged-file cases (run under AddressSanitizer, which catches any read
// past the end of the exact-size buffers).
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>

#include "fonts_fixture.h"
#include "runtime/hle/services/heaps_capture.h"
#include "support/test_tmp.h"

// Handed to posix_spawnp so that cmp runs with the test's own environment.
extern char **environ;

namespace {

// Ties the FreeType library to a scope. Its destructor also releases faces still open when a
// failed assertion leaves a test early.
struct ft_lib {
  FT_Library lib = nullptr;
  ft_lib() { FT_Init_FreeType(&lib); }
  ~ft_lib() { FT_Done_FreeType(lib); }
};

// Returns cmp's exit status: 0 for equal files, 1 for different ones, above 1 for trouble such as
// an unreadable file. -1 means that cmp could not be started or was killed, so only 0 counts as
// success.
int run_cmp(const std::string &a, const std::string &b) {
  const char *argv[] = {"cmp", a.c_str(), b.c_str(), nullptr};
  pid_t pid;
  // posix_spawnp takes non-const strings but does not change them, so the cast is sound.
  if (posix_spawnp(&pid, "cmp", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Tests every code point below U+3000 and samples the rest, 21249 probes in all, to keep the
// comparison quick. U+1F600 is added because the step of 97 misses it; U+10FFFF is the last code
// point of Unicode.
std::vector<uint32_t> probe_points() {
  std::vector<uint32_t> cps;
  for (uint32_t c = 0; c < 0x3000; c++) cps.push_back(c);
  for (uint32_t c = 0x3000; c < 0x10000; c += 7) cps.push_back(c);
  for (uint32_t c = 0x10000; c < 0x30000; c += 97) cps.push_back(c);
  cps.push_back(0x1F600);
  cps.push_back(0x10FFFF);
  return cps;
}

// The font that font_has reads for a file: collections are cut first.
std::vector<uint8_t> standalone(const std::vector<uint8_t> &file) {
  // The size is checked first so that memcmp never reads past a file shorter than four bytes.
  if (file.size() >= 4 && memcmp(file.data(), "ttcf", 4) == 0) {
    std::vector<uint8_t> cut;
    EXPECT_TRUE(font_cut_collection(file.data(), file.size(), &cut));
    return cut;
  }
  return file;
}

TEST(FontHas, AgreesWithFreeTypeOnSystemFonts) {
  ft_lib ft;
  int tested = 0;
  for (const char *path : {kDejaVu, kDejaVuMono, kDejaVuLight, kNanum, kZenhei, kUming}) {
    if (!file_exists(path)) continue;
    SCOPED_TRACE(path);
    // FreeType reads the whole file and font_has the cut face. FT_New_Memory_Face does not copy
    // its input, so file must stay alive until FT_Done_Face.
    std::vector<uint8_t> file = read_bytes(path), font = standalone(file);
    FT_Face face;
    ASSERT_EQ(FT_New_Memory_Face(ft.lib, file.data(), static_cast<FT_Long>(file.size()), 0, &face), 0);
    int mismatches = 0, with_glyph = 0;
    for (uint32_t cp : probe_points()) {
      bool ours = font_has(font.data(), font.size(), cp);
      // FreeType answers index 0 for a character without a glyph.
      bool theirs = FT_Get_Char_Index(face, cp) != 0;
      with_glyph += theirs;
      // Counts every difference but prints only the first five; the counter moves only when the
      // two answers differ.
      if (ours != theirs && mismatches++ < 5) ADD_FAILURE() << std::hex << "U+" << cp << " ours " << ours;
    }
    EXPECT_EQ(mismatches, 0);
    // Guards against an empty agreement, where both sides find no glyph at all.
    EXPECT_GT(with_glyph, 100);
    FT_Done_Face(face);
    tested++;
  }
  // Single fonts may be missing, but a run that compared nothing must not pass.
  ASSERT_GE(tested, 1) << "no system font found";
}

TEST(FontHas, FollowsTheCharacterMapRules) {
  const std::vector<uint8_t> f = tiny_font();
  // A character counts as present only if its glyph is not 0. U+0041 gives 0x41 - 0x1F = 0x22;
  // U+FFFF has delta 1, and the sum wraps at 16 bits to 0.
  struct {
    uint32_t cp;
    bool has;
    const char *why;
  } cases[] = {
      {0x20, true, "idDelta segment"},
      {0x41, true, "idDelta segment"},
      {0x1F, false, "below the first segment's start: not covered anywhere"},
      {0x7F, false, "between segments: not covered anywhere"},
      {0x25A0, true, "glyph through idRangeOffset"},
      {0x25A1, false, "format 4 covers it with glyph 0 and decides before format 12"},
      {0x25A2, true, "glyph through idRangeOffset"},
      {0xFFFF, false, "closing segment maps to glyph 0"},
      {0x1F600, true, "format-12 group start"},
      {0x1F64F, true, "format-12 group end"},
      {0x1F650, false, "past the group"},
  };
  for (const auto &c : cases) EXPECT_EQ(font_has(f.data(), f.size(), c.cp), c.has) << std::hex << c.cp << " " << c.why;
}

TEST(FontHas, DamagedFontsAnswerNoGlyphWithoutReadingPastTheEnd) {
  tiny_layout l;
  const std::vector<uint8_t> good = tiny_font(&l);
  // Every truncation cuts into the cmap table, which must lie in the file.
  for (size_t n = 0; n < good.size(); n++) {
    // A new vector of exactly n bytes, and not a shorter length passed with the full buffer, lets
    // AddressSanitizer see a read of even one byte too many.
    std::vector<uint8_t> t(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_FALSE(font_has(t.data(), t.size(), 0x41)) << "truncated to " << n;
  }
  struct hostile {
    const char *what;
    // The lambdas capture nothing, so plain function pointers are enough; the field offsets arrive
    // through the layout argument.
    void (*change)(std::vector<uint8_t> &, const tiny_layout &);
    // A character that the undamaged font does have, so that the answer false can only come from
    // the damage.
    uint32_t cp;
  } cases[] = {
      {"table count beyond the file", [](std::vector<uint8_t> &v, const tiny_layout &) { put16(v, 4, 0xFFFF); }, 0x41},
      {"cmap length beyond the file",
       [](std::vector<uint8_t> &v, const tiny_layout &l) { put32(v, l.cmap_len_field, 0xFFFFFFF0); }, 0x41},
      {"cmap offset near 2^32",
       [](std::vector<uint8_t> &v, const tiny_layout &) { put32(v, 20, 0xFFFFFFFC); }, 0x41},
      {"cmap shorter than 4 bytes", [](std::vector<uint8_t> &v, const tiny_layout &l) { put32(v, l.cmap_len_field, 3); },
       0x41},
      {"encoding record count beyond the file",
       [](std::vector<uint8_t> &v, const tiny_layout &l) { put16(v, l.cmap + 2, 0xFFFF); }, 0x41},
      {"subtable offset beyond the file",
       [](std::vector<uint8_t> &v, const tiny_layout &l) { put32(v, l.records + 4, 0xFFFFFFF0); }, 0x41},
      {"format-4 segment count beyond the file",
       [](std::vector<uint8_t> &v, const tiny_layout &l) { put16(v, l.f4 + 6, 0xFFFE); }, 0x41},
      {"idRangeOffset beyond the file",
       [](std::vector<uint8_t> &v, const tiny_layout &l) {
         // Past the 14-byte header lie three arrays of 6 bytes and 2 bytes of padding; the last 2
         // skip entry 0. That is byte 36 of the subtable.
         put16(v, l.f4 + 14 + 6 * 3 + 2 + 2, 0xFFF0);  // idRangeOffset[1]
       },
       0x25A0},
      {"format-12 group count beyond the file",
       [](std::vector<uint8_t> &v, const tiny_layout &l) {
         // With encoding 2 in place of 1, the lookup has to rely on the format-12 subtable, whose
         // damage is what this case tests.
         put16(v, l.records + 2, 2);  // the format-4 record no longer counts
         put32(v, l.f12 + 12, 0xFFFFFFFF);
       },
       0x1F600},
      {"format-12 group count just one too many",
       [](std::vector<uint8_t> &v, const tiny_layout &l) {
         put16(v, l.records + 2, 2);
         // The two real groups end exactly at the end of the file, so a third would need 12 bytes
         // more. The answer must be false although the first group, which is intact, covers
         // U+1F600.
         put32(v, l.f12 + 12, 3);
       },
       0x1F600},
  };
  for (const auto &c : cases) {
    // Each case damages its own copy, so changes do not add up.
    std::vector<uint8_t> v = good;
    c.change(v, l);
    EXPECT_FALSE(font_has(v.data(), v.size(), c.cp)) << c.what;
  }
}

TEST(FontCollection, CutFaceLoadsInFreeTypeWithAlignedTables) {
  ft_lib ft;
  int tested = 0;
  for (const char *path : {kZenhei, kUming}) {
    if (!file_exists(path)) continue;
    SCOPED_TRACE(path);
    const std::vector<uint8_t> file = read_bytes(path);
    std::vector<uint8_t> cut;
    ASSERT_TRUE(font_cut_collection(file.data(), file.size(), &cut));
    FT_Face whole, alone;
    ASSERT_EQ(FT_New_Memory_Face(ft.lib, file.data(), static_cast<FT_Long>(file.size()), 0, &whole), 0);
    ASSERT_EQ(FT_New_Memory_Face(ft.lib, cut.data(), static_cast<FT_Long>(cut.size()), 0, &alone), 0);
    // The collection's other faces must be gone, while the glyph count and the family name must
    // match those of its first face.
    EXPECT_EQ(alone->num_faces, 1);
    EXPECT_EQ(alone->num_glyphs, whole->num_glyphs);
    EXPECT_STREQ(alone->family_name, whole->family_name);
    EXPECT_EQ(FT_Load_Char(alone, 0x4E2D, FT_LOAD_DEFAULT), 0);  // a CJK ideograph
    // Every table starts at a multiple of 4 and holds the collection's bytes.
    const size_t dir = get32(file, 12);
    const uint16_t n = get16(cut, 4);
    ASSERT_EQ(n, get16(file, dir + 4));
    for (uint16_t i = 0; i < n; i++) {
      // Records are 16 bytes long and follow a 12-byte header, with the offset at byte 8 and the
      // length at byte 12. Record 2 starts at 44, so its offset is read at 52.
      const size_t rec = 12 + 16u * i, src = dir + 12 + 16u * i;
      const uint32_t off = get32(cut, rec + 8), len = get32(cut, rec + 12);
      EXPECT_EQ(off % 4, 0u) << "table " << i;
      // The sum is made in 64 bits so that it cannot wrap, and it is an assertion because the
      // memcmp below would read outside cut if it failed.
      ASSERT_LE(uint64_t{off} + len, cut.size());
      // Table offsets in a collection count from the start of the file, not from the face's
      // directory, so dir is not added.
      EXPECT_EQ(memcmp(cut.data() + off, file.data() + get32(file, src + 8), len), 0) << "table " << i;
    }
    FT_Done_Face(alone);
    FT_Done_Face(whole);
    tested++;
  }
  // Shows up as skipped, so that a machine without these fonts is not mistaken for a pass.
  if (!tested) GTEST_SKIP() << "no font collection installed";
}

TEST(FontCollection, DamagedCollectionsAreRefused) {
  // A two-table collection made by hand.
  std::vector<uint8_t> good(16 + 12 + 32 + 8, 0);
  memcpy(good.data(), "ttcf", 4);
  // The directory follows the 16-byte header, its two records start at 28 and 44, and the table
  // data starts at 60.
  put32(good, 12, 16);
  put32(good, 16, 0x00010000);
  put16(good, 20, 2);
  memcpy(good.data() + 28, "cmap", 4), put32(good, 36, 60), put32(good, 40, 5);
  memcpy(good.data() + 44, "head", 4), put32(good, 52, 64), put32(good, 56, 3);
  std::vector<uint8_t> out;
  ASSERT_TRUE(font_cut_collection(good.data(), good.size(), &out));
  // Header and two records, the 5-byte table at 44, the 3-byte one at 52.
  ASSERT_EQ(out.size(), 55u);
  EXPECT_EQ(get32(out, 12 + 8), 44u);
  EXPECT_EQ(get32(out, 28 + 8), 52u);

  struct {
    const char *what;
    void (*change)(std::vector<uint8_t> &);
  } cases[] = {
      {"shorter than 16 bytes", [](std::vector<uint8_t> &v) { v.resize(15); }},
      {"directory beyond the file", [](std::vector<uint8_t> &v) { put32(v, 12, 0xFFFFFFF8); }},
      {"directory header cut", [](std::vector<uint8_t> &v) { put32(v, 12, static_cast<uint32_t>(v.size() - 8)); }},
      {"table count beyond the file", [](std::vector<uint8_t> &v) { put16(v, 20, 0xFFFF); }},
      {"table beyond the file", [](std::vector<uint8_t> &v) { put32(v, 56, 0xFFFFFFF0); }},
      {"table offset near 2^32", [](std::vector<uint8_t> &v) { put32(v, 52, 0xFFFFFFFF); }},
      {"the same bytes named over and over",
       [](std::vector<uint8_t> &v) {
         // Both tables lie inside the file, so bounds checks alone would accept them, but together
         // they would copy 136 bytes out of a file of 68.
         put32(v, 36, 0), put32(v, 40, static_cast<uint32_t>(v.size()));
         put32(v, 52, 0), put32(v, 56, static_cast<uint32_t>(v.size()));
       }},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> v = good;
    c.change(v);
    EXPECT_FALSE(font_cut_collection(v.data(), v.size(), &out)) << c.what;
  }
}

TEST(Bfttf, ScrambledRealFontUnscramblesByteIdenticalInBothByteOrders) {
  // Required here, unlike in the tests above, because this one has no other font to fall back on.
  ASSERT_TRUE(file_exists(kDejaVu));
  std::vector<uint8_t> font = read_bytes(kDejaVu);
  std::vector<uint8_t> odd = font;  // a length that is not a multiple of 4
  // The size becomes 759722, so the last word holds two real bytes and two zeros; only the stored
  // length tells the reader to drop the zeros.
  odd.push_back('x'), odd.push_back('y');
  test_tmp_dir tmp("bfttf_");
  ASSERT_FALSE(tmp.path.empty());
  const std::string &dir = tmp.path;
  int i = 0;
  for (const auto *src : {&font, &odd}) {
    const std::string orig = std::string(dir) + "/orig" + std::to_string(i) + ".ttf";
    write_bytes(orig, *src);
    for (bool be : {false, true}) {
      SCOPED_TRACE(std::string(be ? "big" : "little") + "-endian, " + std::to_string(src->size()) + " bytes");
      const std::vector<uint8_t> scrambled = bfttf_scramble(*src, be);
      // The body starts after the 8 bytes of signature and length. Were it stored unscrambled, a
      // reader that merely copied it would pass the comparison below.
      ASSERT_NE(memcmp(scrambled.data() + 8, src->data(), 64), 0);
      std::vector<uint8_t> back;
      ASSERT_TRUE(font_unscramble_bfttf(scrambled.data(), scrambled.size(), &back));
      // i grows with each byte order, so the four results get names of their own and no comparison
      // reads an older file.
      const std::string out = std::string(dir) + "/back" + std::to_string(i++) + ".ttf";
      write_bytes(out, back);
      EXPECT_EQ(run_cmp(orig, out), 0);
    }
  }
  // The two stored forms of the signature word.
  const std::vector<uint8_t> le = bfttf_scramble(font, false), be = bfttf_scramble(font, true);
  EXPECT_EQ(std::vector<uint8_t>(le.begin(), le.begin() + 4), (std::vector<uint8_t>{0x1E, 0x1A, 0xF8, 0x36}));
  EXPECT_EQ(std::vector<uint8_t>(be.begin(), be.begin() + 4), (std::vector<uint8_t>{0x36, 0xF8, 0x1A, 0x1E}));
  // Ties the two constants together: XORing the stored signature with the key must give this plain
  // word.
  EXPECT_EQ(BFTTF_SIGNATURE ^ BFTTF_KEY, 0x7F9A0218u);
}

TEST(Bfttf, InvalidFilesAreRefused) {
  const std::vector<uint8_t> font = tiny_font();
  const std::vector<uint8_t> good = bfttf_scramble(font, false);
  std::vector<uint8_t> out;
  ASSERT_TRUE(font_unscramble_bfttf(good.data(), good.size(), &out));
  // The tiny font has 134 bytes and its scrambled body 136, so equality also proves that the
  // padding was removed.
  ASSERT_EQ(out, font);
  // Stores a length as the little-endian format does, XORed with the key in bytes 4 to 7, so the
  // case tests the intended number and not a garbled one.
  auto set_len = [](std::vector<uint8_t> &v, uint32_t n) {
    n ^= BFTTF_KEY;
    for (int i = 0; i < 4; i++) v[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  };
  struct {
    const char *what;
    // std::function and not a function pointer, since the length cases capture set_len. One of
    // them stores size - 7, a single byte more than the body holds; another flips a bit in the
    // font's first byte.
    std::function<void(std::vector<uint8_t> &)> change;
  } cases[] = {
      {"11 bytes", [](std::vector<uint8_t> &v) { v.resize(11); }},
      {"another signature", [](std::vector<uint8_t> &v) { v[0] ^= 1; }},
      {"the unscrambled signature", [](std::vector<uint8_t> &v) { put32(v, 0, 0x7F9A0218); }},
      {"length beyond the file", [&](std::vector<uint8_t> &v) { set_len(v, static_cast<uint32_t>(v.size() - 7)); }},
      {"length near 2^32", [&](std::vector<uint8_t> &v) { set_len(v, 0xFFFFFFFF); }},
      {"length 0", [&](std::vector<uint8_t> &v) { set_len(v, 0); }},
      {"body not a font", [](std::vector<uint8_t> &v) { v[8] ^= 0x40; }},
      {"body cut short", [](std::vector<uint8_t> &v) { v.resize(v.size() - 4); }},
  };
  for (const auto &c : cases) {
    // Starts from the file accepted above, so each refusal comes from the one change made.
    std::vector<uint8_t> v = good;
    c.change(v);
    EXPECT_FALSE(font_unscramble_bfttf(v.data(), v.size(), &out)) << c.what;
  }
  // "OTTO" and "true" fonts are accepted as well.
  for (const char *tag : {"OTTO", "true"}) {
    std::vector<uint8_t> f = font;
    // Replaces only the four-byte type tag and leaves the rest as it was, so acceptance depends on
    // the tag alone.
    memcpy(f.data(), tag, 4);
    const std::vector<uint8_t> s = bfttf_scramble(f, true);
    EXPECT_TRUE(font_unscramble_bfttf(s.data(), s.size(), &out)) << tag;
  }
}

}  // namespace
