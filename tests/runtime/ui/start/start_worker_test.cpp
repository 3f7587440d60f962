// The setup worker's pieces the screen leans on, without a GPU: the compile
// jobs for a machine, the failure texts, the refusal log written once per
// folder, the folder dialog's answer, and the RomFS walk that runs once per
// change of the game files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_tmp.h"
#include "ui/start/launcher_setup.h"
#include "ui/start/launcher_state.h"

namespace fs = std::filesystem;

namespace {

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(LauncherSetup, CompileJobsFollowCoresAndMemory) {
  const struct {
    int cores, ram_mib, jobs;
  } cases[] = {
      {16, 8192, 6},   // one per GiB beyond the first two
      {16, 3072, 1},   // never fewer than one
      {4, 65536, 4},   // one per core
      {8, 4096, 2},
      {1, 2048, 1},
  };
  for (const auto &c : cases) EXPECT_EQ(setup_build_jobs(c.cores, c.ram_mib), c.jobs) << c.cores << " " << c.ram_mib;
}

TEST(LauncherSetup, FailuresPublishTheirTitleAndHintAndUnknownKindsNothing) {
  const struct {
    int kind, count;
    const char *detail, *title, *hint;
  } cases[] = {
      {1, -1, nullptr, "No game files found in that folder",
       "Choose the folder that has the game's exefs and romfs folders in it."},
      {2, -1, nullptr, "Those are game packages, not game files",
       "CORV Zazere needs the extracted exefs and romfs folders, not .xci, .nsp or .nca files."},
      {3, -1, nullptr, "Setup didn't finish", "Make sure there's about 12 GB free and try again."},
      {5, 7, nullptr, "Your game files are incomplete",
       "The romfs folder only has 7 of the game's 0 files, usually from a copy or unzip that stopped partway. Copy them "
       "again and choose the folder again."},
      {6, -1, "Linking failed.", "The game code didn't build",
       "Linking failed. Make sure there's about 2 GB free and try again. If it keeps happening, report it on GitHub."},
  };
  for (const auto &c : cases) {
    launcher_publish("before", false, "");
    set_failure(c.kind, c.count, c.detail);
    const launcher_job j = launcher_job_copy();
    EXPECT_EQ(j.title, c.title) << c.kind;
    EXPECT_EQ(j.hint, c.hint) << c.kind;
    EXPECT_TRUE(j.failed) << c.kind;
  }
  for (int kind : {0, 7, -1}) {
    launcher_publish("before", false, "");
    set_failure(kind, -1, nullptr);
    const launcher_job j = launcher_job_copy();
    EXPECT_EQ(j.title, "before") << kind;
    EXPECT_FALSE(j.failed) << kind;
  }
}

TEST(LauncherSetup, ARefusedMainIsLoggedOncePerFolderAndNamedInTheHint) {
  test_tmp_dir tmp("launcher-setup-");
  const std::string none = tmp.path + "/none", other = tmp.path + "/other";
  fs::create_directories(none);
  fs::create_directories(other);
  std::string m(0x100, '\0');
  memcpy(&m[0], "NSO0", 4);
  for (int i = 0; i < 20; i++) m[0x40 + i] = char(0xa0 + i);
  std::ofstream(other + "/main", std::ios::binary) << m;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) EXPECT_EQ(refused_main(none), "");
  const std::string hint = version_hint(other);
  EXPECT_EQ(refused_main(other), "A0A1A2A3A4A5A6A7");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "[launcher] game files: no exefs/main, or it can't be read"), 1) << log;
  EXPECT_EQ(count(log, "an unsupported version (main build ID A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3"), 1) << log;
  EXPECT_EQ(hint, "CORV Zazere needs version 1.0.0, 1.0.1 or 1.1.0 of the game. These game files have build ID "
                  "A0A1A2A3A4A5A6A7.");
  EXPECT_EQ(version_hint(none), "CORV Zazere needs version 1.0.0, 1.0.1 or 1.1.0 of the game.");
}

TEST(LauncherSetup, TheFolderDialogsAnswerBecomesTheSourceAndClearsItsOwnFailure) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_src.clear();
  }
  picked(nullptr, nullptr, 0);  // the dialog failed
  launcher_job j = launcher_job_copy();
  EXPECT_EQ(j.title, "Couldn't open a folder window");
  EXPECT_TRUE(j.failed);
  // The player reads what to install and that the path can be typed, not
  // SDL's text about its driver hint; the panel now offers the field.
  EXPECT_NE(j.hint.find("sudo apt install zenity"), std::string::npos) << j.hint;
  EXPECT_EQ(j.hint.find("SDL_HINT"), std::string::npos) << j.hint;
  EXPECT_TRUE(g_folder_typing.load());
  const char *none[] = {nullptr};
  picked(nullptr, none, 0);  // cancelled: nothing changes
  EXPECT_EQ(launcher_job_copy().title, "Couldn't open a folder window");
  const char *one[] = {"/games/mine", nullptr};
  picked(nullptr, one, 0);
  j = launcher_job_copy();
  EXPECT_EQ(j.src, "/games/mine");
  // zenity's cancel, one empty path, keeps the folder chosen before.
  const char *empty[] = {"", nullptr};
  picked(nullptr, empty, 0);
  EXPECT_EQ(launcher_job_copy().src, "/games/mine");
  EXPECT_EQ(j.title, "");
  EXPECT_FALSE(j.failed);
  // Another job's failure stays when a folder is chosen.
  set_failure(3, -1, nullptr);
  picked(nullptr, one, 0);
  EXPECT_EQ(launcher_job_copy().title, "Setup didn't finish");
}

// A typed or pasted game files folder: blanks, quotes and a file:// prefix
// around an existing folder are dropped; anything that is not a folder
// becomes a failure that names what was typed, and the source stays.
TEST(LauncherSetup, ATypedFolderBecomesTheSourceOnlyWhenItIsAFolder) {
  test_tmp_dir tmp("launcher-typed-");
  ASSERT_FALSE(tmp.path.empty());
  const std::string dir = tmp.path + "/my games", file = tmp.path + "/main";
  fs::create_directories(dir);
  std::ofstream(file) << "x";
  const struct {
    std::string typed;
    bool ok;
  } cases[] = {
      {dir, true},
      {"  " + dir + "\n", true},
      {"'" + dir + "'", true},
      {"\"" + dir + "\"", true},
      {"file://" + dir, true},
      {file, false},
      {tmp.path + "/none", false},
      {"", false},
  };
  for (const auto &c : cases) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_src = "/earlier";
    }
    launcher_publish("Couldn't open a folder window", true, "");
    EXPECT_EQ(typed_folder(c.typed.c_str()), c.ok) << c.typed;
    const launcher_job j = launcher_job_copy();
    if (c.ok) {
      EXPECT_EQ(j.src, dir) << c.typed;
      EXPECT_EQ(j.title, "") << "the window's failure is cleared";
    } else {
      EXPECT_EQ(j.src, "/earlier") << c.typed;
      EXPECT_EQ(j.title, "There is no folder at that path");
      EXPECT_TRUE(j.failed);
      EXPECT_NE(j.hint.find(c.typed.substr(0, c.typed.find('\n'))), std::string::npos) << j.hint;
    }
  }
}

TEST(LauncherSetup, TheRomfsIsWalkedOncePerChangeAndACopyInProgressIsNotUsable) {
  test_tmp_dir tmp("launcher-setup-");
  const fs::path game = VELL_TESTGAME_GAME_DIR, g = fs::path(tmp.path) / "extracted";
  fs::create_directories(g);
  fs::copy(game / "exefs", g / "exefs", fs::copy_options::recursive);
  fs::copy(game / "romfs", g / "romfs", fs::copy_options::recursive);
  // A module copy left at the RomFS top is not one of its files.
  fs::copy_file(game / "exefs" / "main", g / "romfs" / "main");
  g_root = g.string();
  mark_files_changed();
  testing::internal::CaptureStderr();
  ASSERT_EQ(check_copied_files(), "");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[launcher] romfs: 1 copy of the game code at the root, ignored"), std::string::npos) << log;
  uint64_t bytes = 0;
  const int files = int(count_files(g_root + "/romfs", 0, &bytes)) - 1;
  EXPECT_EQ(g_romfs_count, files);
  // Until the files are marked changed, the answer comes from the count.
  std::ofstream(g / "romfs" / "msg" / "added.txt") << "new";
  EXPECT_EQ(check_copied_files(), "");
  EXPECT_EQ(g_romfs_count, files);
  mark_files_changed();
  EXPECT_EQ(check_copied_files(), "");
  EXPECT_EQ(g_romfs_count, files + 1);
  // A copy that never finished leaves its marker: not usable.
  std::ofstream(g / ".extract") << "";
  EXPECT_EQ(check_copied_files(), "Game files incomplete, 0 of 0 files");
  fs::remove(g / ".extract");
  EXPECT_FALSE(romfs_damaged());  // this release records no expected RomFS
}

}  // namespace
