// The start screen's view of the game folder, from real folders: nothing set
// up, copied but not built, built, and built from other game files; and the
// display forms of status texts and the busy panel's fill.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_tmp.h"
#include "ui/i18n/i18n.h"
#include "ui/start/launcher_busy.h"
#include "ui/start/launcher_setup.h"
#include "ui/start/launcher_state.h"

namespace fs = std::filesystem;

namespace {

// Checks the launcher's status, hint and progress functions directly, without opening a window.
// The folder test builds a fresh temporary game folder per row, points the global g_root at it and
// compares the text check_game_files() returns. The other tests feed fixed strings or numbers to
// shown(), status_hint(), busy_fraction() and busy_shorten(). Several inputs are process-wide
// state, namely g_root, the progress globals and the menu language, so each must be set before the
// call that depends on it.
struct folder_case {
  const char *name;
  bool exefs, romfs, library, library_matches;
  const char *status;
  bool stub_main = false;  // the program cut short before its header
};

// Throws when the source is missing or the target's parent folder does not exist, so a broken test
// game stops the test instead of passing for another status.
void put(const fs::path &from, const fs::path &to) { fs::copy_file(from, to, fs::copy_options::overwrite_existing); }

TEST(LauncherFiles, TheStatusLineTellsEachStateOfTheGameFolderApart) {
  const fs::path game = VELL_TESTGAME_GAME_DIR;
  // Rows that leave out the last value get stub_main = false.
  const folder_case cases[] = {
      {"nothing set up", false, false, false, false, "No game files yet"},
      {"code without its data", true, false, false, false, "Game files incomplete, 0 of 0 files"},
      {"copied, not built", true, true, false, false, "Game not built yet"},
      {"built", true, true, true, true, ""},
      {"built from other game files", true, true, true, false, "Game code out of date"},
      {"a program cut short", true, true, false, false, "Your game files are damaged", true},
  };
  for (const folder_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = test_tmp_make("launcher-files-");
    ASSERT_FALSE(root.empty());
    const fs::path g = fs::path(root) / "extracted";
    fs::create_directories(g);
    if (c.exefs) {
      fs::create_directories(g / "exefs");
      for (const char *m : {"main", "sdk", "subsdk0", "main.npdm"}) put(game / "exefs" / m, g / "exefs" / m);
    }
    // The recursive copy creates g/romfs itself; only its parent has to exist.
    if (c.romfs) fs::copy(game / "romfs", g / "romfs", fs::copy_options::recursive);
    if (c.library) {
      put(game / "corvgame.dll", g / "corvgame.dll");
      // Both built cases use the same library; the id file beside it alone separates an up-to-date
      // build from an outdated one.
      if (c.library_matches) put(game / "corvgame.dll.id", g / "corvgame.dll.id");
      else std::ofstream(g / "corvgame.dll.id") << "another-build-0011223344556677\n";
    }
    // Has to follow the exefs copy, since it truncates the copied main to four bytes.
    if (c.stub_main) std::ofstream(g / "exefs" / "main", std::ios::binary | std::ios::trunc) << "NSO0";
    g_root = g.string();
    // The status text holds no path, yet the hint checked below must name the damaged file, so the
    // hint draws on more than its argument.
    EXPECT_EQ(check_game_files(), c.status);
    // What the start screen says under a damaged copy names the file.
    if (c.stub_main)
      EXPECT_NE(std::string(status_hint(c.status)).find((g / "exefs" / "main").string() + " is cut short"),
                std::string::npos)
          << status_hint(c.status);
    fs::remove_all(root);
  }
}

TEST(LauncherFiles, StatusTextsAndHintsReadAsThePlayerSeesThem) {
  EXPECT_EQ(shown("Game files incomplete, 3 of 1585 files"), "Game files incomplete, 3 of 1585 files");
  EXPECT_EQ(shown("Game files incomplete, 0 of 0 files"), "Game files incomplete, 0 of 0 files");
  EXPECT_EQ(shown("Game files ready."), "Game files ready.");
  const struct {
    const char *status, *hint_start;
  } hints[] = {
      {"Game files incomplete, 0 of 0 files", "Some of the game's files are missing"},
      {"Game not built yet", "Set up the game files to build it."},
      {"Wrong version of the game", "CORV Zazere needs version 1.0.0, 1.0.1 or 1.1.0"},
      {"No game files yet", "Set up the game files to play."},
      {"Game code out of date", "Set up the game files to play."},
  };
  // rfind with position 0 matches only at the start, so the rest of the hint may change freely.
  for (const auto &h : hints) EXPECT_EQ(std::string(status_hint(h.status)).rfind(h.hint_start, 0), 0u) << h.status;
}

// A failed setup's hint that names a path (a mount or a link in the game
// folder or its build cache) reads in the menu language with the path as it
// is; in English it stays as the setup wrote it.
TEST(LauncherFiles, APathHintReadsInTheMenuLanguageWithItsPath) {
  const std::string path = "/home/player/Vellmark Zazere/extracted/romfs/gfx";
  for (const char *frame : kSetupPathHints) {
    std::string en = frame;
    // A frame without %s makes replace throw, because find then returns npos.
    en.replace(en.find("%s"), 2, path);
    // The remembered language is dropped after every change of the variable, so that the next
    // shown() follows the new value.
    unsetenv("CORVHOST_MENU_LANG");
    i18n_forget_language_for_test();
    EXPECT_EQ(shown(en), en);
    setenv("CORVHOST_MENU_LANG", "ja", 1);
    i18n_forget_language_for_test();
    const std::string ja = shown(en);
    EXPECT_NE(ja, en) << "not translated: " << en;
    EXPECT_NE(ja.find(path), std::string::npos) << ja;
    // A leftover English phrase would reveal a half-translated text, which the inequality above
    // lets through.
    EXPECT_EQ(ja.find("so the"), std::string::npos) << ja;
  }
  unsetenv("CORVHOST_MENU_LANG");
  i18n_forget_language_for_test();
}

TEST(LauncherFiles, TheBarFillsTheFirstTenthWhileCopyingAndNeverShowsDoneEarly) {
  // A negative fraction means that stage has no measurement. Copying fills the first 0.1 and
  // building the rest: 1 GB of 2 GB gives 0.5 * 0.1 = 0.05, and a half-done build gives 0.1 + 0.9
  // * 0.5 = 0.55. With the copy skipped, the build has the whole bar, so the same half gives 0.5.
  // A finished build is held at 0.99.
  const struct {
    const char *name;
    float prep, build;
    uint64_t done, total;
    bool skipped, shot, waiting;
    float want;
  } cases[] = {
      {"half of a 2 GB copy", -1, -1, 1000000000, 2000000000, false, false, false, 0.05f},
      {"building half way", -1, 0.5f, 0, 0, false, false, false, 0.55f},
      {"building half way, copy skipped", -1, 0.5f, 0, 0, true, false, false, 0.5f},
      {"build at its end", -1, 1.0f, 0, 0, false, false, false, 0.99f},
      {"nothing measured yet", -1, -1, 0, 0, false, false, false, 0.0f},
      {"preparation", 0.7f, -1, 0, 0, false, false, false, 0.7f},
      {"preparation past its end", 1.5f, -1, 0, 0, false, false, false, 1.0f},
      {"screenshot without numbers", -1, -1, 0, 0, false, true, false, 0.42f},
      {"waiting for PLAY", -1, -1, 0, 0, false, false, true, 0.99f},
  };
  for (const auto &c : cases) {
    // All five globals are written for each row, so nothing carries over from the row before.
    g_prep_frac = c.prep;
    g_build_frac = c.build;
    g_done = c.done;
    g_total = c.total;
    g_copy_skipped = c.skipped;
    EXPECT_NEAR(busy_fraction(c.shot, c.waiting), c.want, 1e-5) << c.name;
  }
  // Back to the unmeasured state for whatever test runs next in this process.
  g_prep_frac = -1;
  g_build_frac = -1;
  g_done = g_total = 0;
  g_copy_skipped = false;
}

TEST(LauncherFiles, ALongStatusKeepsItsPercentageAndLosesItsMiddle) {
  // Width is counted in bytes here, with the limit passed through ctx, so changing room alters the
  // answer without a new callback.
  auto fits = [](const std::string &s, void *ctx) { return s.size() <= *static_cast<size_t *>(ctx); };
  size_t room = 20;
  // 34 bytes, as each accented letter takes two; with 20 allowed, the text must be cut.
  const std::string line = "Copying the game files \xC3\xA9t\xC3\xA9   42%";
  const std::string out = busy_shorten(line, fits, &room);
  EXPECT_LE(out.size(), room);
  EXPECT_EQ(out.substr(out.size() - 6), "   42%");
  EXPECT_NE(out.find("..."), std::string::npos);
  EXPECT_EQ(out.rfind("Copying", 0), 0u);
  // With enough room the line must come back untouched, without dots.
  room = 100;
  EXPECT_EQ(busy_shorten(line, fits, &room), line);
}

}  // namespace
