// The shared-font search and loading into guest memory, on Debian's system
// fonts and console fonts made by the test in a temporary data root, seen
// through the game's nn::pl queries and the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "cpu.h"
#include "fonts_fixture.h"
#include "runtime/hle/services/heaps_capture.h"
#include "hle/font/hle_font.h"
#include "core/loader/hle_heap.h"
#include "core/loader/hle_registry.h"
#include "core/data/settings.h"
#include "support/test_tmp.h"

// Neighbours this test does not link.
uint64_t loader_find_symbol(const char *) { return 0; }

namespace {

// The registry is searched by mangled name, so these strings must match the registered ones
// exactly; the FontNames test checks what they demangle to.
const char kGetAddress[] = "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE";
const char kGetSize[] = "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE";
const char kGetState[] = "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE";

// What a reboot does to the fonts: the slots and the HLE heap start again.
void reboot_fonts() {
  // The slots hold addresses inside the HLE heap, so neither is reset without the other: a kept
  // slot would point into memory that is handed out again.
  pl_reset();
  hle_heap_reset();
}

// Calls a registered function as the guest would: the argument goes in x0 and the result comes
// back in x0. If the name is unknown, the expectation fails and the type itself is returned,
// without a call through null.
uint64_t pl_call(const char *name, uint64_t type) {
  guest_fn fn = hle_lookup_impl(name);
  EXPECT_NE(fn, nullptr) << name;
  guest_context ctx = {};
  ctx.x[0] = type;
  if (fn) fn(&ctx);
  return ctx.x[0];
}

// Copies the bytes out, so they can be compared as a vector. The whole range from addr must be
// mapped guest memory.
std::vector<uint8_t> guest_bytes(uint64_t addr, uint64_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(guest_ptr(addr));
  return std::vector<uint8_t>(p, p + size);
}

// Looks the code up from index 1 on. An unknown code changes nothing, which the assertion then
// reports; it ends only this helper, not the calling test.
void set_language(const char *code) {
  for (int i = 1; i < SETTINGS_LANGUAGES; i++)
    if (strcmp(g_language_codes[i], code) == 0) g_settings.language = i;
  ASSERT_STREQ(settings_language(), code);
}

// Runs each test with a fresh temporary directory as the working directory, so relative names such
// as "good.bfttf" and "fonts/..." resolve there and leave nothing behind.
class Fonts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = test_tmp_template("fonts_root_");
    // mkdtemp writes the final name into the template itself, so the string is copied to root_
    // only afterwards.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root_ = tmpl;
    ASSERT_EQ(mkdir((root_ + "/fonts").c_str(), 0755), 0);
    ASSERT_TRUE(getcwd(old_cwd_, sizeof old_cwd_));
    ASSERT_EQ(chdir(root_.c_str()), 0);
    // A value inherited from the caller's shell would replace the fonts that the tests expect.
    unsetenv("CORVHOST_FONT");
    set_language("en-US");
    reboot_fonts();
  }
  void TearDown() override {
    pl_reset();
    // Leaves the temporary directory before deleting it; later tests would otherwise start in a
    // directory that no longer exists.
    ASSERT_EQ(chdir(old_cwd_), 0);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  char old_cwd_[4096];
};

TEST_F(Fonts, OneFileByNameAndContent) {
  const std::vector<uint8_t> mono = read_bytes(kDejaVuMono);
  std::vector<uint8_t> truncated = read_bytes(kDejaVu);
  // Keeps the start of a real font but cuts off most of its data, so it still loads unchecked
  // while the glyph check finds nothing.
  truncated.resize(5000);
  std::vector<uint8_t> not_ttc = {'t', 't', 'c', 'f', 0, 1, 0, 0};
  // The filler also covers the directory offset at byte 12, which then reads 0xEEEEEEEE, far
  // beyond the 64 bytes.
  not_ttc.resize(64, 0xEE);
  write_bytes("good.bfttf", bfttf_scramble(mono, false));
  write_bytes("upper.BFTTF", bfttf_scramble(mono, true));
  write_bytes("bad.bfttf", std::vector<uint8_t>(4096, 0x5A));
  write_bytes("bad.ttc", not_ttc);
  write_bytes("cut.ttf", truncated);
  struct {
    std::string path;
    // check asks for the glyph test: the same cut.ttf is refused with it and loaded without it. ok
    // is the expected return value.
    bool check, ok;
    std::string line;  // expected log line, after "[pl] "
    size_t size;
  } cases[] = {
      {"good.bfttf", true, true, "system font good.bfttf (343140 bytes)", mono.size()},
      {"upper.BFTTF", true, true, "system font upper.BFTTF (343140 bytes)", mono.size()},
      {"bad.bfttf", false, false, "bad.bfttf: not a valid .bfttf", 0},
      {"bad.ttc", false, false, "bad.ttc: bad font collection", 0},
      {"cut.ttf", true, false, "cut.ttf: no glyph for a space or \"\u25A1\" (U+25A1) - skipped", 0},
      {"cut.ttf", false, true, "system font cut.ttf (5000 bytes)", 5000},
      {kDejaVuLight, true, false, std::string(kDejaVuLight) + ": no glyph for a space or \"\u25A1\" (U+25A1) - skipped",
       0},
      {kDejaVu, true, true, std::string("system font ") + kDejaVu + " (759720 bytes)", 759720},
      {"missing.ttf", true, false, "", 0},
  };
  int slot = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path + (c.check ? " (checked)" : ""));
    // Starting empty makes the address 0 expected after a failure meaningful; a font left from the
    // previous case would hide a fault.
    reboot_fonts();
    stderr_capture cap;
    bool ok = font_load_file(slot, c.path.c_str(), c.check);
    std::string log = cap.stop();
    EXPECT_EQ(ok, c.ok);
    if (c.line.empty())
      EXPECT_EQ(log, "");
    else
      EXPECT_EQ(log, "[pl] " + c.line + "\n");
    if (ok) {
      EXPECT_EQ(font_slot_size(slot), c.size);
      EXPECT_GE(font_slot_addr(slot), GUEST_HLE_HEAP_BASE);
      EXPECT_LT(font_slot_addr(slot), GUEST_HLE_HEAP_END);
    } else {
      EXPECT_EQ(font_slot_addr(slot), 0u);
    }
    // Moves to another slot for each case, so that loading is not tried on one slot only.
    slot = (slot + 1) % PL_FONT_TYPES;
  }
  // The scrambled console font lands in guest memory as the plain font.
  pl_reset();
  ASSERT_TRUE(font_load_file(3, "upper.BFTTF", true));
  EXPECT_EQ(guest_bytes(font_slot_addr(3), font_slot_size(3)), mono);
}

TEST_F(Fonts, ImportedConsoleFontServesTheStandardTypeAndStandsInForMissingTypes) {
  const std::vector<uint8_t> mono = read_bytes(kDejaVuMono);
  // The only imported font, so each other type must find a system font or fall back to this one.
  write_bytes("fonts/nintendo_udsg-r_std_003.bfttf", bfttf_scramble(mono, false));
  stderr_capture cap;
  // The first query of any kind does the loading, so asking for the state alone already gives 1.
  // The capture has to start before it.
  EXPECT_EQ(pl_call(kGetState, 0), 1u);
  const uint64_t standard = pl_call(kGetAddress, 0);
  EXPECT_EQ(pl_call(kGetSize, 0), mono.size());
  EXPECT_EQ(guest_bytes(standard, mono.size()), mono);
  // Numbers without a font of their own, even 0xFFFFFFFF, answer with Standard's address instead
  // of 0.
  for (uint64_t type : {2u, 5u, 9u, 0xFFFFFFFFu}) EXPECT_EQ(pl_call(kGetAddress, type), standard) << type;
  EXPECT_EQ(pl_call(kGetSize, 9), mono.size());
  // Type 1 takes this system font where it is installed. The game then sees the face cut out of
  // the collection, so size and bytes are compared with the cut and not with the file.
  if (file_exists(kZenhei)) {
    const uint64_t chinese = pl_call(kGetAddress, 1);
    EXPECT_NE(chinese, standard);
    std::vector<uint8_t> cut;
    const std::vector<uint8_t> ttc = read_bytes(kZenhei);
    ASSERT_TRUE(font_cut_collection(ttc.data(), ttc.size(), &cut));
    EXPECT_EQ(pl_call(kGetSize, 1), cut.size());
    EXPECT_EQ(guest_bytes(chinese, cut.size()), cut);
  }
  const std::string log = cap.stop();
  // Exactly one line, although the type was queried several times: later queries reuse the filled
  // slot.
  EXPECT_EQ(count_of(log, "[pl] system font fonts/nintendo_udsg-r_std_003.bfttf (343140 bytes)\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[pl] ChineseSimpleExt: Standard's font\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[pl] NintendoExt: Standard's font\n"), 1) << log;
  EXPECT_EQ(count_of(log, kDejaVu), 0) << "the system font is not needed: " << log;

  // A reboot empties the slots; the next query loads again.
  reboot_fonts();
  stderr_capture again;
  EXPECT_NE(pl_call(kGetAddress, 0), 0u);
  EXPECT_EQ(count_of(again.stop(), "[pl] system font fonts/nintendo_udsg-r_std_003.bfttf"), 1);
}

TEST_F(Fonts, GameLanguagePicksTheStandardSystemFont) {
  struct {
    const char *language, *font;
  } cases[] = {
      {"en-US", kDejaVu},
      {"ko", kNanum},
      {"zh-Hant", kUming},
      {"zh-Hans", kZenhei},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.language);
    // A font that is not installed skips its language only; the others are still tested.
    if (!file_exists(c.font)) continue;
    set_language(c.language);
    // Filled slots would keep the previous language's font, so they are emptied after the language
    // changes and before the query.
    reboot_fonts();
    stderr_capture cap;
    pl_call(kGetAddress, 0);
    const std::vector<std::string> loaded = lines_with(cap.stop(), "[pl] system font ");
    ASSERT_FALSE(loaded.empty());
    // Only the first loaded font is compared, since one query fills the other slots too and they
    // log their own fonts. The " (" after the path makes sure that the whole file name matches.
    EXPECT_EQ(loaded[0].find(std::string("[pl] system font ") + c.font + " ("), 0u) << loaded[0];
  }
}

TEST_F(Fonts, ChosenFontFileFillsEverySlotAndABadOneIsDropped) {
  struct {
    const char *value;
    std::vector<std::string> lines;
    // When true, the chosen file must be logged once per font type and no slot may borrow
    // Standard's font; when false, it must not be logged as loaded at all.
    bool every_slot_from_it;
  } cases[] = {
      {"/nonexistent/font.ttf",
       {"[pl] CORVHOST_FONT /nonexistent/font.ttf: can't open, using the normal fonts\n"},
       false},
      {"broken.bfttf",
       {"[pl] broken.bfttf: not a valid .bfttf\n",
        "[pl] CORVHOST_FONT broken.bfttf: not a font the game can use, using the normal fonts\n"},
       false},
      {kDejaVuMono, {}, true},
  };
  write_bytes("broken.bfttf", std::vector<uint8_t>(100, 1));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    // The variable must be set before the query, because that is when the fonts are searched.
    setenv("CORVHOST_FONT", c.value, 1);
    reboot_fonts();
    stderr_capture cap;
    pl_call(kGetAddress, 0);
    const std::string log = cap.stop();
    for (const std::string &line : c.lines) EXPECT_EQ(count_of(log, line), 1) << log;
    const std::string from_it = std::string("[pl] system font ") + c.value + " (";
    EXPECT_EQ(count_of(log, from_it), c.every_slot_from_it ? PL_FONT_TYPES : 0) << log;
    EXPECT_EQ(count_of(log, "[pl] ChineseSimpleExt: Standard's font\n"), c.every_slot_from_it ? 0 : 1) << log;
    EXPECT_NE(font_slot_addr(0), 0u);
  }
  // The environment belongs to the whole process and outlives the fixture.
  unsetenv("CORVHOST_FONT");
}

// Needs no fixture, since it only looks names up and loads no font.
TEST(FontNames, RegisteredUnderTheSdkSignatures) {
  struct {
    const char *mangled, *signature;
  } names[] = {
      {kGetState, "nn::pl::GetSharedFontLoadState(nn::pl::SharedFontType)"},
      {kGetAddress, "nn::pl::GetSharedFontAddress(nn::pl::SharedFontType)"},
      {kGetSize, "nn::pl::GetSharedFontSize(nn::pl::SharedFontType)"},
  };
  for (const auto &n : names) {
    EXPECT_NE(hle_lookup_impl(n.mangled), nullptr) << n.mangled;
    EXPECT_EQ(demangle(n.mangled), n.signature);
  }
}

}  // namespace
