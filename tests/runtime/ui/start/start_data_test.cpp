// The start screen's data folder as a player meets it: vellrun under a
// private Xvfb on lavapipe, its data root the default one in a home folder
// of the test's own (so moves are finished or undone at start). The data
// dialog uses the data already in a picked folder, moves the current data
// there, or starts fresh there, and the runtime restarts itself on the new
// folder; a move killed with SIGKILL is finished or rolled back by the next
// start with nothing lost. The cloud-sync notice shows for a data folder
// inside a configured sync folder, and "Keep it here" is saved. A data root
// set by the environment can't be changed from the settings page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"

namespace fs = std::filesystem;

namespace {

using testsupport::child_result;
using testsupport::run_child;
using testsupport::slurp;

void put(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every regular file below `dir` with its size and a hash of its bytes.
std::map<std::string, std::string> tree_of(const std::string &dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel.rfind("cache/", 0) == 0) continue;  // rebuilt by every start
    const std::string data = slurp(e.path().string());
    out[rel] = std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>()(data));
  }
  return out;
}

float mean_luma(const test_png &p, float x0, float y0, float x1, float y1) {
  double sum = 0;
  int n = 0;
  for (int y = int(y0 * p.h); y < int(y1 * p.h); y++)
    for (int x = int(x0 * p.w); x < int(x1 * p.w); x++, n++) {
      const uint8_t *q = p.at(x, y);
      sum += 0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2];
    }
  return n ? float(sum / n) : 0;
}

// Pixels of the popups' warm brown panel (the screen behind is blue).
int warm(const test_png &p, float x0, float y0, float x1, float y1) {
  int n = 0;
  for (int y = int(y0 * p.h); y < int(y1 * p.h); y++)
    for (int x = int(x0 * p.w); x < int(x1 * p.w); x++) {
      const uint8_t *q = p.at(x, y);
      if (q[0] > q[2] + 20) n++;
    }
  return n;
}

// Pixels of the notices' warning orange (1, 0.72, 0.4) in the rectangle.
int orange(const test_png &p, float x0, float y0, float x1, float y1) {
  int n = 0;
  for (int y = int(y0 * p.h); y < int(y1 * p.h); y++)
    for (int x = int(x0 * p.w); x < int(x1 * p.w); x++) {
      const uint8_t *q = p.at(x, y);
      if (q[0] > 200 && q[1] > 140 && q[1] < 200 && q[2] > 70 && q[2] < 130) n++;
    }
  return n;
}

class StartData : public vellrun_process_test {
 protected:
  StartData() : vellrun_process_test("start-data-") {}
  void SetUp() override {
    vellrun_process_test::SetUp();
    home_ = root_ + "/home";
    user_ = root_ + "/user";
    fs::create_directories(user_);
    // The data root is the home folder, with its own copy of the game files.
    fs::create_directories(home_);
    fs::copy(VELL_TESTGAME_GAME_DIR, home_ + "/extracted", fs::copy_options::recursive);
    put(home_ + "/save/progress.bin", "the player's progress\n");
    put(home_ + "/corvhost.ini", "aspect_asked = 1\nmenu_tip_seen = 1\n");
  }
  // The default data root in the home folder: no CORVHOST_DATA_ROOT, and
  // started from a folder without "extracted" (which would make the
  // working folder a source checkout's data root).
  std::vector<std::string> env(std::vector<std::string> more) const {
    more.insert(more.begin(), {"CORVHOST_NO_UPDATE_CHECK=1", "CORVHOST_DATA_HOME=" + home_, "HOME=" + user_});
    std::vector<std::string> e = vellrun_process_test::env(more);
    const std::string shared_root = "CORVHOST_DATA_ROOT=" + root_;
    std::erase_if(e, [&](const std::string &v) { return v.rfind("CORVHOST_NO_LAUNCHER=", 0) == 0 || v == shared_root; });
    return e;
  }
  child_result run(std::vector<std::string> more, int limit = 180) {
    return run_child(VELLRUN, {}, env(more), user_, root_, limit);
  }
  // A run that saves frame `frame` and exits.
  child_result shot(std::vector<std::string> more, test_png *png, int frame = 20, const std::string &state = "") {
    const std::string path = root_ + "/shot-" + std::to_string(++shots_) + ".png";
    more.push_back("CORVHOST_LAUNCHER_SHOT=" + std::to_string(frame) + state);
    more.push_back("CORVHOST_SHOT_PATH=" + path);
    child_result r = run(more);
    EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    if (png) EXPECT_TRUE(test_png_load(path, *png)) << path;
    return r;
  }
  std::string pointer() const { return slurp(home_ + "/data_root.txt"); }
  std::string home_, user_;
  int shots_ = 0;
};

bool has(const std::string &log, const std::string &line) { return log.find(line) != std::string::npos; }

TEST_F(StartData, UseItRestartsOnTheDataAlreadyInThePickedFolder) {
  const std::string other = root_ + "/other";
  put(other + "/corvhost.ini", "aspect_asked = 1\nmenu_tip_seen = 1\n");
  put(other + "/save/progress.bin", "another progress\n");
  const auto home_before = tree_of(home_), other_before = tree_of(other);
  child_result r = shot({"CORVHOST_LAUNCHER_DATA_PICK=" + other + ":fresh"}, nullptr);
  EXPECT_TRUE(has(r.err, "[launcher] data folder: switching to " + other)) << r.err;
  EXPECT_TRUE(has(r.err, "[paths] restarting")) << r.err;
  // The restarted runtime opens on the picked folder, opens no dialog again
  // and finds no game files there.
  EXPECT_TRUE(has(r.err, "[paths] data: " + other)) << r.err;
  EXPECT_TRUE(has(r.err, "[launcher] start screen: game files No game files yet")) << r.err;
  EXPECT_EQ(r.err.find("data folder picked", r.err.find("[paths] restarting")), std::string::npos);
  EXPECT_EQ(pointer(), other + "\n");
  // Nothing was copied either way: both folders hold what they held.
  auto home_after = tree_of(home_);
  home_after.erase("data_root.txt");
  home_after.erase("corvhost.ini");  // the settings are saved before the switch
  auto home_want = home_before;
  home_want.erase("corvhost.ini");
  EXPECT_EQ(home_after, home_want);
  EXPECT_EQ(tree_of(other)["save/progress.bin"], other_before.at("save/progress.bin"));
}

TEST_F(StartData, StartFreshLeavesTheOldDataAndMoveTakesAllOfIt) {
  const auto before = tree_of(home_);
  const std::string fresh = root_ + "/fresh";
  fs::create_directories(fresh);
  child_result r = shot({"CORVHOST_LAUNCHER_DATA_PICK=" + fresh + ":fresh"}, nullptr);
  EXPECT_TRUE(has(r.err, "[paths] data: " + fresh)) << r.err;
  EXPECT_TRUE(has(r.err, "game files No game files yet")) << r.err;
  EXPECT_EQ(tree_of(home_)["save/progress.bin"], before.at("save/progress.bin"));
  EXPECT_TRUE(fs::exists(home_ + "/extracted/exefs/main"));

  // Back to the home folder's data, then move it all to a new folder.
  fs::remove(home_ + "/data_root.txt");
  const std::string moved = root_ + "/moved";
  fs::create_directories(moved);
  const auto whole = tree_of(home_);
  child_result m = shot({"CORVHOST_LAUNCHER_DATA_PICK=" + moved + ":move", "CORVHOST_MOVE_NO_LINKS=1"}, nullptr);
  EXPECT_TRUE(has(m.err, "[launcher] data folder: moving to " + moved)) << m.err;
  EXPECT_TRUE(has(m.err, "[launcher] data folder: moved, restarting")) << m.err;
  EXPECT_TRUE(has(m.err, "[paths] data: " + moved)) << m.err;
  // The restarted runtime has the game files ready in the new folder.
  EXPECT_TRUE(has(m.err.substr(m.err.find("[paths] restarting")), "game files ready")) << m.err;
  auto there = tree_of(moved);
  auto want = whole;
  want.erase("corvhost.ini");
  there.erase("corvhost.ini");
  EXPECT_EQ(there, want);
  auto left = tree_of(home_);
  left.erase("data_root.txt");
  EXPECT_TRUE(left.empty()) << left.begin()->first;
  EXPECT_EQ(pointer(), moved + "\n");
}

// A move killed at some point while it copies: the next ordinary start
// either completes it or throws the partial copy away, and the data is whole
// in exactly one folder, the one that start runs on.
TEST_F(StartData, AMoveKilledMidwayIsFinishedOrRolledBackAtTheNextStart) {
  // Enough data that the copy takes a while.
  {
    std::ofstream big(home_ + "/save/big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 300; i++) {
      block[0] = char(i);
      big << block;
    }
  }
  const auto whole = tree_of(home_);
  const std::string target = root_ + "/target";
  fs::create_directories(target);
  const std::string errp = root_ + "/killed.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(user_.c_str()) != 0) _exit(99);
    if (!freopen(errp.c_str(), "w", stderr)) _exit(97);
    std::vector<std::string> e = env({"CORVHOST_LAUNCHER_DATA_PICK=" + target + ":move", "CORVHOST_MOVE_NO_LINKS=1",
                                      "PATH=/usr/bin:/bin"});
    std::vector<char *> envp;
    for (auto &s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(VELLRUN), nullptr};
    execve(VELLRUN, argv, envp.data());
    _exit(98);
  }
  // Kill it once the big file is partly copied.
  bool copying = false;
  for (int i = 0; i < 60000 && !copying; i++) {
    std::error_code ec;
    const auto size = fs::file_size(target + "/save/big.bin", ec);
    copying = !ec && size > 0;
    if (!copying) usleep(1000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(copying) << slurp(errp);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the move ended before the kill: " << slurp(errp);

  child_result r = shot({}, nullptr);
  const std::string root = has(r.err, "[paths] data: " + target) ? target : home_;
  ASSERT_TRUE(has(r.err, "[paths] data: " + root)) << r.err;
  const std::string other = root == target ? home_ : target;
  auto got = tree_of(root), want = whole;
  got.erase("corvhost.ini");
  got.erase("data_root.txt");
  want.erase("corvhost.ini");
  EXPECT_EQ(got, want) << "the data is whole in " << root;
  auto rest = tree_of(other);
  rest.erase("data_root.txt");
  rest.erase("corvhost.ini");
  EXPECT_TRUE(rest.empty()) << other << " still holds " << rest.begin()->first;
  for (const std::string &d : {home_, target})
    for (const char *m : {".zuvadaziza_move_to", ".zuvadaziza_move_from", ".zuvadaziza_incomplete"})
      EXPECT_FALSE(fs::exists(d + "/" + m)) << d << "/" << m;
}

// Back (Escape) while the move copies cancels it: the dialog closes by
// itself once the move reports its end, the data stays where it was and the
// runtime goes on without restarting.
TEST_F(StartData, CancellingAMoveKeepsTheDataWhereItWas) {
  {
    std::ofstream big(home_ + "/save/big.bin", std::ios::binary);
    const std::string block(1 << 20, '\x5a');
    for (int i = 0; i < 400; i++) big << block;
  }
  const auto whole = tree_of(home_);
  const std::string target = root_ + "/target";
  fs::create_directories(target);
  child_result r = shot({"CORVHOST_LAUNCHER_DATA_PICK=" + target + ":move", "CORVHOST_MOVE_NO_LINKS=1",
                         "CORVHOST_LAUNCHER_KEYS=4:esc"},
                        nullptr, 200);
  ASSERT_TRUE(has(r.err, "[launcher] data folder: cancelling the move")) << r.err;
  EXPECT_TRUE(has(r.err, "[launcher] data folder: the move was cancelled")) << r.err;
  EXPECT_FALSE(has(r.err, "[paths] restarting"));
  auto got = tree_of(home_);
  got.erase("corvhost.ini");
  auto want = whole;
  want.erase("corvhost.ini");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(tree_of(target).empty());
  EXPECT_FALSE(fs::exists(home_ + "/data_root.txt"));
}

// A folder on a file system too small for the data: Move stays disabled
// (also for the switch that would press it) and the dialog says how much is
// free; nothing is copied. Needs a tmpfs mount: skipped where mounting isn't
// allowed.
TEST_F(StartData, MoveStaysDisabledWhereTheDataDoesNotFit) {
  put(home_ + "/save/big.bin", std::string(4 << 20, 'b'));
  const std::string small = root_ + "/small";
  fs::create_directories(small);
  const std::string mount = "mount -t tmpfs -o size=1m tmpfs '" + small + "' 2>/dev/null";
  if (system(mount.c_str()) != 0) GTEST_SKIP() << "no tmpfs mount here";
  struct unmount {
    std::string at;
    ~unmount() { (void)!system(("umount '" + at + "'").c_str()); }
  } undo{small};
  test_png p;
  child_result r = shot({"CORVHOST_LAUNCHER_DATA_PICK=" + small + ":move"}, &p, 30);
  EXPECT_TRUE(has(r.err, "[launcher] data folder picked: " + small)) << r.err;
  EXPECT_FALSE(has(r.err, "moving to")) << r.err;
  EXPECT_FALSE(has(r.err, "[paths] restarting"));
  // The dialog is up with its error line (the error colour, 0xff8ca4f2).
  int error_px = 0;
  for (int y = int(0.3f * p.h); y < int(0.7f * p.h); y++)
    for (int x = int(0.2f * p.w); x < int(0.8f * p.w); x++) {
      const uint8_t *q = p.at(x, y);
      if (q[0] > 210 && q[1] > 140 && q[1] < 190 && q[2] > 110 && q[2] < 160) error_px++;
    }
  EXPECT_GT(error_px, 100);
  EXPECT_TRUE(fs::is_empty(small));
  EXPECT_TRUE(fs::exists(home_ + "/save/big.bin"));
}

TEST_F(StartData, ThePickedFolderOpensTheDialogWhichWaitsForThePlayer) {
  test_png plain, dialog;
  shot({}, &plain);
  const std::string other = root_ + "/other";
  fs::create_directories(other);
  child_result r = shot({"CORVHOST_LAUNCHER_DATA_PICK=" + other}, &dialog);
  EXPECT_TRUE(has(r.err, "[launcher] data folder picked: " + other)) << r.err;
  EXPECT_FALSE(has(r.err, "[paths] restarting"));
  EXPECT_FALSE(fs::exists(home_ + "/data_root.txt"));
  // The dialog sits in the middle of the screen, over the menu's shade.
  ASSERT_EQ(plain.w, dialog.w);
  EXPECT_GT(warm(dialog, 0.35f, 0.45f, 0.65f, 0.6f), 20000);
  EXPECT_EQ(warm(plain, 0.35f, 0.45f, 0.65f, 0.6f), 0);
  // The notice popup of the screenshot state sits there too.
  test_png notice;
  shot({}, &notice, 20, ":notice");
  EXPECT_GT(warm(notice, 0.35f, 0.45f, 0.65f, 0.55f), 10000);
  // A pick into a file (not a folder) shows the reason and only OK.
  put(root_ + "/a-file", "x");
  child_result bad = shot({"CORVHOST_LAUNCHER_DATA_PICK=" + root_ + "/a-file:move"}, nullptr);
  EXPECT_TRUE(has(bad.err, "[launcher] data folder picked: ")) << bad.err;
  EXPECT_FALSE(has(bad.err, "moving to"));
}

// Esc in the data-folder dialog answers the dialog only: the setup panel it
// was opened over stays (its plastic panel still fills the lower left, where
// the bare menu shows blue).
TEST_F(StartData, EscInTheDataFolderDialogLeavesTheSetupPanelOpen) {
  const std::string other = root_ + "/other";
  fs::create_directories(other);
  test_png stays, dialog;
  child_result r = shot({"CORVHOST_LAUNCHER_DATA_PICK=" + other, "CORVHOST_LAUNCHER_KEYS=15:esc"}, &stays, 40,
                        ":setup");
  EXPECT_TRUE(has(r.err, "[launcher] data folder picked: " + other)) << r.err;
  shot({"CORVHOST_LAUNCHER_DATA_PICK=" + other}, &dialog, 40, ":setup");
  const float corner = float(stays.w) * 0.25f * float(stays.h) * 0.1f;
  EXPECT_GT(float(warm(stays, 0.15f, 0.8f, 0.4f, 0.9f)), 0.9f * corner) << "the panel closed";
  // The dialog itself went away: the middle is no longer what it showed.
  EXPECT_FALSE(stays.px == dialog.px);
}

// "Yes, delete them" on the settings page (opened by the askdelete state)
// removes the copied game files and nothing the player owns: not the saves,
// not what a link planted among the game files points to; game files that
// are themselves a link out of the data folder are refused and stay.
TEST_F(StartData, DeletingFromTheSettingsPageRemovesOnlyTheGameFilesInTheDataFolder) {
  put(root_ + "/outside/mine.txt", "the player's own file\n");
  fs::create_directory_symlink(root_ + "/outside", home_ + "/extracted/romfs/planted");
  // From the tab bar down to Cancel, Down to "Yes, delete them", and Enter
  // once its light has rested there (0.4 s, 24 frames of a script's clock).
  const std::vector<std::string> keys = {"CORVHOST_LAUNCHER_KEYS=5:down,9:down,13:down,45:enter"};
  test_png after;
  child_result r = shot(keys, &after, 70, ":askdelete");
  EXPECT_TRUE(has(r.err, "[launcher] delete game files: ok")) << r.err;
  EXPECT_FALSE(fs::exists(home_ + "/extracted/exefs/main"));
  EXPECT_FALSE(fs::exists(home_ + "/extracted/romfs"));
  EXPECT_EQ(slurp(root_ + "/outside/mine.txt"), "the player's own file\n");
  EXPECT_EQ(slurp(home_ + "/save/progress.bin"), "the player's progress\n");
  // The screen follows: the setup panel with the job's text.
  EXPECT_GT(warm(after, 0.3f, 0.6f, 0.7f, 0.9f), 20000);

  // Game files that are a link out of the data folder (to a copy of the
  // test's own, so a fault can't reach the build's files).
  fs::remove_all(home_ + "/extracted");
  fs::copy(VELL_TESTGAME_GAME_DIR, root_ + "/elsewhere", fs::copy_options::recursive);
  fs::create_directory_symlink(root_ + "/elsewhere", home_ + "/extracted");
  child_result refused = shot(keys, nullptr, 70, ":askdelete");
  EXPECT_TRUE(has(refused.err, "[launcher] delete game files: refused")) << refused.err;
  EXPECT_TRUE(has(refused.err, "[launcher] job failed: Couldn't delete the game files: " + home_ +
                                   "/extracted is a link to files elsewhere. Remove the link first.\n"))
      << refused.err;
  EXPECT_TRUE(fs::exists(root_ + "/elsewhere/exefs/main"));
  EXPECT_TRUE(fs::exists(root_ + "/elsewhere/romfs"));
}

// The data folder inside the OneDrive client's sync folder: the notice
// names the client with the size, until the player keeps the folder there.
TEST_F(StartData, TheCloudNoticeShowsForASyncedDataFolderUntilKeptThere) {
  test_png before, synced, kept, forced;
  shot({}, &before);
  // Without any client, the test switch's non-zero value counts as OneDrive.
  child_result f = shot({"CORVHOST_TEST_ONEDRIVE=1"}, &forced);
  EXPECT_TRUE(has(f.err, "[launcher] the data folder is synced by OneDrive: " + home_)) << f.err;
  EXPECT_GT(orange(forced, 0.5f, 0.05f, 0.97f, 0.3f), orange(before, 0.5f, 0.05f, 0.97f, 0.3f) + 200);
  put(user_ + "/.config/onedrive/config", "sync_dir = \"" + root_ + "\"\n");
  child_result r = shot({}, &synced);
  EXPECT_TRUE(has(r.err, "[launcher] the data folder is synced by OneDrive: " + home_)) << r.err;
  // The notice box: top right, with its warning line in orange.
  EXPECT_GT(orange(synced, 0.5f, 0.05f, 0.97f, 0.3f), orange(before, 0.5f, 0.05f, 0.97f, 0.3f) + 200);

  // The test switch decides in place of the clients' files: 0 not synced.
  test_png off;
  child_result o = shot({"CORVHOST_TEST_ONEDRIVE=0"}, &off);
  EXPECT_FALSE(has(o.err, "is synced by")) << o.err;
  EXPECT_LT(orange(off, 0.5f, 0.05f, 0.97f, 0.3f), orange(before, 0.5f, 0.05f, 0.97f, 0.3f) + 50);

  // Up from PLAY reaches the notice's buttons; the last one keeps the folder.
  child_result k = shot({"CORVHOST_LAUNCHER_KEYS=5:up,9:right,13:enter"}, nullptr, 40);
  EXPECT_TRUE(has(k.err, "[launcher] OneDrive warning: kept here")) << k.err;
  EXPECT_TRUE(has(slurp(home_ + "/corvhost.ini"), "onedrive_kept = 1"));
  child_result again = shot({}, &kept);
  EXPECT_TRUE(has(again.err, "synced by OneDrive (kept there)")) << again.err;
  EXPECT_LT(orange(kept, 0.5f, 0.05f, 0.97f, 0.3f), orange(before, 0.5f, 0.05f, 0.97f, 0.3f) + 50);
}

// With the data root given by the environment, the settings page's "Data
// folder" row is drawn disabled and the notice offers no other folder.
TEST_F(StartData, ADataRootSetByTheEnvironmentDisablesTheDataFolderRow) {
  test_png movable, fixed;
  shot({}, &movable, 20, ":settings");
  shot({"CORVHOST_DATA_ROOT=" + home_}, &fixed, 20, ":settings");
  // The row "DATA FOLDER" under "STORAGE": its label dims.
  const float a = mean_luma(movable, 0.13f, 0.42f, 0.48f, 0.48f), b = mean_luma(fixed, 0.13f, 0.42f, 0.48f, 0.48f);
  EXPECT_LT(b, a - 5) << a << " " << b;
}

}  // namespace
