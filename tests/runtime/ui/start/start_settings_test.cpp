// The start screen's settings page and its neighbours without a window: the
// addresses "Show in file manager" and the update badge open, the data-pick
// switch's value, the font import as the file dialog's callback feeds it
// from another thread while the page takes the picks, and the cloud notice's
// size estimate, where a slow estimate for an older folder never replaces a
// newer one. Runs under ThreadSanitizer (label start_extras).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SDL3/SDL.h>

#include "setup/font_import.h"
#include "support/test_tmp.h"
#include "ui/start/launcher_cloud.h"
#include "ui/start/launcher_datafolder.h"
#include "ui/start/launcher_settings.h"
#include "ui/start/launcher_state.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LauncherSettings, ShowInFileManagerOpensTheGameFolderAsAnEscapedFileAddress) {
  const struct {
    const char *root, *data_root, *url;
  } cases[] = {
      {"extracted", "D:\\Games\\data folder", "file:///D:/Games/data%20folder/extracted"},
      {"extracted", "/home/p/.local/share/vell", "file:///home/p/.local/share/vell/extracted"},
      {"extracted", "/data/100% #1", "file:///data/100%25%20%231/extracted"},
      {"/games/my copy", "/unused", "file:///games/my%20copy"},    // absolute: the data root is not put in front
      {"C:\\Games\\x", "/unused", "file:///C:/Games/x"},             // a drive letter is absolute too
      {"\\\\server\\share", "/unused", "file://///server/share"},  // a leading backslash: absolute
      {"", "/root/data", "file:///root/data/"},                      // no folder: the data root itself
      {"a%2Fb", "/d", "file:///d/a%252Fb"},                          // an escape in a name stays a name
  };
  for (const auto &c : cases) EXPECT_EQ(launcher_folder_url(c.root, c.data_root), c.url) << c.root << " in " << c.data_root;
}

TEST(LauncherSettings, TheUpdateLinkNamesExactlyTheTagsPage) {
  const std::string base = launcher_release_url("");
  ASSERT_NE(base.find("/brackenfold/pompom-vellmark-vodivurozo/releases/tag/"), std::string::npos) << base;
  EXPECT_EQ(base.substr(base.size() - 5), "/tag/");
  const struct {
    const char *tag, *tail;
  } cases[] = {
      {"v1.0.0", "v1.0.0"},
      {"beta_3.1", "beta_3.1"},
      {"experimental-20260131", "experimental-20260131"},
      // A tag from the network can't leave the release's page or add a query.
      {"../../evil?x=1#y", "..%2F..%2Fevil%3Fx%3D1%23y"},
      {"a b", "a%20b"},
  };
  for (const auto &c : cases) EXPECT_EQ(launcher_release_url(c.tag), base + c.tail) << c.tag;
}

TEST(LauncherSettings, TheDataPickSwitchSplitsOffOnlyItsOwnSuffix) {
  const struct {
    const char *value, *folder;
    bool move, fresh;
  } cases[] = {
      {"/data/new", "/data/new", false, false},
      {"/data/new:move", "/data/new", true, false},
      {"/data/new:fresh", "/data/new", false, true},
      {"D:\\Games\\new:fresh", "D:\\Games\\new", false, true},  // the drive letter's ':' stays
      {"D:\\Games\\new", "D:\\Games\\new", false, false},
      {"/data/a:move:fresh", "/data/a:move", false, true},      // only the last ':' counts
      {"/data/new:Move", "/data/new:Move", false, false},        // exact and case-sensitive
      {"/data/new:moved", "/data/new:moved", false, false},
      {":move", "", true, false},                                // an empty pick opens nothing
      {"", "", false, false},
  };
  for (const auto &c : cases) {
    std::string folder;
    bool move = true, fresh = true;
    launcher_data_pick_parse(c.value, &folder, &move, &fresh);
    EXPECT_EQ(folder, c.folder) << c.value;
    EXPECT_EQ(move, c.move) << c.value;
    EXPECT_EQ(fresh, c.fresh) << c.value;
  }
}

// The dialog's callback runs on its own thread and only queues the picks;
// the page imports them on its thread, outside the lock, while more arrive.
TEST(LauncherSettings, FontsPickedOnTheDialogsThreadAreImportedByThePage) {
  test_tmp_dir dir("launcher-fonts-");
  ASSERT_FALSE(dir.path.empty());
  char was[4096];
  ASSERT_TRUE(getcwd(was, sizeof was));
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  const std::string src = dir.path + "/dump";
  fs::create_directories(src);
  const std::string font = slurp(VELL_TEST_FONT);
  ASSERT_GT(font.size(), 1000u);
  // Copies of DejaVu under the console's names (any case), and one stray file.
  const std::vector<std::string> names = {"Nintendo_UDSG-R_STD_003.TTF", "nintendo_ext_003.ttf",
                                          "nintendo_udsg-r_ko_003.ttf", "font.ttf"};
  for (const std::string &n : names) std::ofstream(src + "/" + n, std::ios::binary) << font;

  const std::vector<std::string> before = {font_row_value(FONT_ROWS[0]), font_row_value(FONT_ROWS[1]),
                                           font_row_value(FONT_ROWS[2])};
  EXPECT_EQ(before, (std::vector<std::string>{"Substitute", "Substitute", "Substitute"}));

  std::thread dialog([&] {
    for (const std::string &n : names) {
      const std::string p = src + "/" + n;
      const char *files[] = {p.c_str(), nullptr};
      picked_fonts(nullptr, files, 0);
    }
    const char *none[] = {nullptr}, *empty[] = {"", nullptr};
    picked_fonts(nullptr, none, 0);   // a cancel: nothing queued, no message
    picked_fonts(nullptr, empty, 0);  // zenity's cancel: one empty path, the same
  });
  // The page draws frames meanwhile.
  for (int frame = 0; frame < 2000; frame++) {
    launcher_font_take();
    std::lock_guard<std::mutex> hold(g_lock);
    if (frame > 100 && g_font_picks.empty()) break;
  }
  dialog.join();
  launcher_font_take();

  EXPECT_EQ(slurp("fonts/nintendo_udsg-r_std_003.ttf"), font) << "stored under its lower-case name, unchanged";
  EXPECT_EQ(slurp("fonts/nintendo_ext_003.ttf"), font);
  EXPECT_FALSE(fs::exists("fonts/font.ttf"));
  const std::vector<std::string> after = {font_row_value(FONT_ROWS[0]), font_row_value(FONT_ROWS[1]),
                                          font_row_value(FONT_ROWS[2])};
  EXPECT_EQ(after, (std::vector<std::string>{"Imported", "Imported", "Imported"}));

  // One dialog with all of them: one message that counts each kind.
  std::vector<std::string> paths;
  for (const std::string &n : names) paths.push_back(src + "/" + n);
  const char *all[] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), paths[3].c_str(), nullptr};
  picked_fonts(nullptr, all, 0);
  launcher_font_take();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(g_font_msg, "Font files imported: 3. Not recognized: 1. They load the next time you start the game.");
  }

  // Two picks in one dialog, the same file twice: copied twice, counted 2.
  const std::string p = src + "/" + names[1];
  const char *twice[] = {p.c_str(), p.c_str(), nullptr};
  picked_fonts(nullptr, twice, 0);
  launcher_font_take();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(g_font_msg, "Font files imported: 2. They load the next time you start the game.");
  }

  // A dialog that failed: what to install follows the page's sentence (SDL's
  // own reason goes to the log).
  std::thread failing([] {
    SDL_SetError("no file chooser");  // what SDL leaves on the dialog's thread
    picked_fonts(nullptr, nullptr, 0);
  });
  failing.join();
  launcher_font_take();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(g_font_msg, "Couldn't open a file window. Install zenity (sudo apt install zenity) to choose files in a "
                          "window, then try again.");
    EXPECT_TRUE(g_font_err.empty());
  }

  font_remove_all();
  EXPECT_FALSE(font_any_imported());
  ASSERT_EQ(chdir(was), 0);
}

// The notice's estimate: a chosen source folder measured (its code and game
// RomFS plus 0.4 GB), 6.7 GB for the copied files or a folder without a game.
TEST(LauncherCloud, TheSizeEstimateTellsTheFolderKindsApart) {
  test_tmp_dir dir("launcher-cloud-");
  ASSERT_FALSE(dir.path.empty());
  const fs::path game = fs::path(dir.path) / "copy" / "game";
  fs::create_directories(game / "exefs");
  for (const char *d : {"msg", "gfx"}) fs::create_directories(game / "romfs" / d);
  std::ofstream(game / "exefs" / "main", std::ios::binary) << std::string(30'000'000, 'x');
  std::ofstream(game / "exefs" / "main.npdm", std::ios::binary) << "npdm";
  std::ofstream(game / "romfs" / "gfx" / "big.bin", std::ios::binary) << std::string(70'000'000, 'y');
  // Beside the game: not counted.
  std::ofstream(fs::path(dir.path) / "copy" / "other.bin", std::ios::binary) << std::string(50'000'000, 'z');

  EXPECT_NEAR(onedrive_estimate((fs::path(dir.path) / "copy").string()), 0.1 + 0.4, 0.001);
  EXPECT_EQ(onedrive_estimate("\x01"), 6.7);
  fs::remove_all(game / "romfs" / "msg");  // no game RomFS any more
  EXPECT_EQ(onedrive_estimate((fs::path(dir.path) / "copy").string()), 6.7);
  EXPECT_EQ(onedrive_estimate(dir.path + "/not-there"), 6.7);
}

}  // namespace
