// Setting the game up from the start screen, as a player or a script does it:
// vellrun under the private Xvfb on lavapipe with validation on, the test
// game's folder as the player's extracted files and its own generator for
// the build. A whole setup (headless and drawn), the failures a player must
// understand with the game set up before still playing, runs cut short that
// must not leave a copy a later setup trusts, the guarded delete, and the
// automation switches in one table.
#include <algorithm>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "start_screen_fixture.h"
#include "support/test_mount.h"
#include "support/tree_listing.h"

namespace {

using namespace start_screen;
namespace fs = std::filesystem;

bool has(const std::string &log, const std::string &text) { return log.find(text) != std::string::npos; }

std::set<std::string> entries_of(const std::string &folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

std::string tail(const std::string &log) { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); }

void put(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

class StartSetup : public StartScreen {
 protected:
  std::string extracted() const { return root_ + "/extracted"; }
  // The environment with `key=value` in place of what env() has for key.
  std::vector<std::string> env_with(std::vector<std::string> more, const std::string &key, const std::string &value) {
    std::vector<std::string> e = env(more);
    std::erase_if(e, [&](const std::string &v) { return v.rfind(key + "=", 0) == 0; });
    e.push_back(key + "=" + value);
    return e;
  }
  child_result run_in(const std::string &data_root, std::vector<std::string> more) {
    return run_child(VELLRUN, {}, env_with(more, "CORVHOST_DATA_ROOT", data_root), root_, root_, 120);
  }
  // The headless setup from `source`; its outcome line is in the log.
  child_result extract(const std::string &source, std::vector<std::string> more = {}) {
    more.push_back("CORVHOST_LAUNCHER_EXTRACT=" + source);
    return run(more);
  }
  // A real copy of the test game set up in the data folder (in place of the
  // fixture's link to the built test game).
  void set_up_copy() {
    unset_up();
    const child_result r = extract(VELL_TESTGAME_GAME_DIR);
    ASSERT_EQ(r.code, 0) << tail(r.err);
    ASSERT_TRUE(has(r.err, "[launcher] setup: Game files ready. -> READY")) << tail(r.err);
  }
  // The player's folder: the test game's exefs and romfs under `dir`.
  std::string player_copy(const std::string &name) {
    const std::string dir = root_ + "/" + name;
    fs::create_directories(dir);
    for (const char *part : {"exefs", "romfs"})
      fs::copy(std::string(VELL_TESTGAME_GAME_DIR) + "/" + part, dir + "/" + part, fs::copy_options::recursive);
    return dir;
  }
  // Starts vellrun in the background with its log in `log`.
  pid_t start(std::vector<std::string> more, const std::string &log) {
    std::vector<std::string> e = env(more);
    e.push_back("PATH=/usr/bin:/bin");
    return start_screen_spawn(e, root_, log);
  }
  // The game set up here plays: the start screen says so and PLAY boots it.
  void expect_plays(const char *why) {
    const child_result r = run({"CORVHOST_LAUNCHER_AUTOPLAY=1"});
    EXPECT_EQ(r.code, 0) << why << tail(r.err);
    EXPECT_TRUE(has(r.err, "[launcher] start screen: game files ready")) << why << tail(r.err);
    EXPECT_TRUE(has(r.err, "[guest] testgame")) << why << tail(r.err);
  }
};

// ---- a whole setup ----

TEST_F(StartSetup, AHeadlessSetupCopiesBuildsChecksAndPreparesThenPlayBootsIt) {
  unset_up();
  const child_result r = extract(VELL_TESTGAME_GAME_DIR, {"CORVHOST_SHADER_LIST=" VELL_TESTGAME_GAME_DIR
                                                          "/shader_variants.txt"});
  ASSERT_EQ(r.code, 0) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[launcher] start screen: game files No game files yet")) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[launcher] game files: version 1.0.0")) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[gamebuild] generator")) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[shader] prepared 1")) << "the shaders were prepared after the build\n" << tail(r.err);
  EXPECT_TRUE(has(r.err, "[launcher] setup: Game files ready. -> READY")) << tail(r.err);
  // The copy is whole and the marker of a copy in progress is gone.
  EXPECT_EQ(slurp(extracted() + "/exefs/main"), slurp(VELL_TESTGAME_GAME_DIR "/exefs/main"));
  EXPECT_FALSE(fs::exists(extracted() + "/.extract"));
  EXPECT_EQ(slurp(extracted() + "/corvgame.dll.id"), std::string(VELL_TESTGAME_ID) + "\n");
  expect_plays("after the headless setup");
}

TEST_F(StartSetup, TheSetupSwitchDrawsItsProgressThenTheMenuSaysReady) {
  // The overlay over the setup panel while it works.
  for (const char *frame : {"2", "6"}) {
    unset_up();
    const std::string path = root_ + "/progress-" + frame + ".png";
    const child_result r = run({std::string("CORVHOST_LAUNCHER_SETUP=") + VELL_TESTGAME_GAME_DIR,
                                std::string("CORVHOST_LAUNCHER_SHOT=") + frame, "CORVHOST_SHOT_PATH=" + path});
    ASSERT_EQ(r.code, 0) << tail(r.err);
    EXPECT_EQ(validation_messages(r.err), "");
    test_png p;
    ASSERT_TRUE(test_png_load(path, p)) << path;
    // The panel behind is dimmed by the overlay; its progress panel sits in the middle.
    EXPECT_LT(mean_luma(p, 0.15f, 0.8f, 0.3f, 0.9f), 40) << frame;
    EXPECT_GT(mean_luma(p, 0.4f, 0.45f, 0.6f, 0.55f), mean_luma(p, 0.15f, 0.8f, 0.3f, 0.9f) + 20) << frame;
  }
  // Left to run, the job ends on the main menu with the files ready.
  unset_up();
  const std::string path = root_ + "/done.png";
  child_result r = run({std::string("CORVHOST_LAUNCHER_SETUP=") + VELL_TESTGAME_GAME_DIR, "CORVHOST_LAUNCHER_SHOT=400",
                        "CORVHOST_SHOT_PATH=" + path});
  ASSERT_EQ(r.code, 0) << tail(r.err);
  test_png done;
  ASSERT_TRUE(test_png_load(path, done));
  const rgb ready_green = {115, 242, 140};
  EXPECT_GT(count_near(done, ready_green, 30, 0.05f, 0.75f, 0.5f, 0.9f), 100) << "the footer reads Game files ready.";
  // And PLAY at a time waits for the job, then boots the game it set up.
  unset_up();
  r = run({std::string("CORVHOST_LAUNCHER_SETUP=") + VELL_TESTGAME_GAME_DIR, "CORVHOST_LAUNCHER_PLAY_AT=0"});
  EXPECT_EQ(r.code, 0) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[guest] testgame")) << tail(r.err);
}

// ---- failures ----

TEST_F(StartSetup, FailuresSayWhatWentWrongAndKeepTheGameSetUpBefore) {
  set_up_copy();
  const std::string main_before = slurp(extracted() + "/exefs/main");
  const std::string empty = root_ + "/empty", packages = root_ + "/packages";
  fs::create_directories(empty);
  fs::create_directories(packages);
  put(packages + "/game.nsp", "not extracted");
  const std::string cut = player_copy("cut");
  const std::string sdk = slurp(cut + "/exefs/sdk");
  put(cut + "/exefs/sdk", sdk.substr(0, sdk.size() / 2));
  ASSERT_EQ(symlink(extracted().c_str(), (root_ + "/via").c_str()), 0);
  const std::string other = player_copy("other");
  std::string m = slurp(other + "/exefs/main");
  m[0x40] = char(m[0x40] ^ 0x5a);  // another build ID
  put(other + "/exefs/main", m);
  // A program cut short before its header: damaged, not another version.
  const std::string stub = player_copy("stub");
  put(stub + "/exefs/main", m.substr(0, 16));
  const struct {
    std::string source, outcome, hint;
  } cases[] = {
      {empty, "No game files found in that folder", ""},
      {packages, "Those are game packages, not game files", ""},
      {cut, "Your game files are damaged", cut + "/exefs/sdk is cut short or damaged."},
      {stub, "Your game files are damaged", stub + "/exefs/main is cut short or damaged."},
      {other, "Wrong version of the game", "CORV Zazere needs version 1.0.0, 1.0.1 or 1.1.0 of the game. These game files have build ID"},
      {extracted(), "No game files found in that folder", ""},  // the game folder itself
      {root_ + "/via", "No game files found in that folder", ""},  // a link to it
  };
  for (const auto &c : cases) {
    const child_result r = extract(c.source);
    EXPECT_EQ(r.code, 0) << c.source;
    EXPECT_TRUE(has(r.err, "[launcher] setup: " + c.outcome + " -> READY")) << c.source << "\n" << tail(r.err);
    if (!c.hint.empty()) EXPECT_TRUE(has(r.err, "[launcher] setup: " + c.hint)) << c.source << "\n" << tail(r.err);
    EXPECT_EQ(slurp(extracted() + "/exefs/main"), main_before) << c.source;
  }
  expect_plays("after the failed setups");
}

// The game folder is a link into the player's own files: the setup copies
// over nothing it does not own, and says so, naming the folder, instead of
// asking for free space.
TEST_F(StartSetup, AGameFolderThatIsALinkIsRefusedAndNamedNotBlamedOnSpace) {
  const std::string mine = player_copy("mine");
  const std::string before = slurp(std::string(VELL_TESTGAME_GAME_DIR) + "/exefs/main");
  const child_result r = extract(mine);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.err, "[launcher] setup: Setup didn't finish -> ")) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[launcher] setup: " + extracted() + " is a link or on another drive")) << tail(r.err);
  EXPECT_FALSE(has(r.err, "GB free")) << tail(r.err);
  EXPECT_EQ(slurp(std::string(VELL_TESTGAME_GAME_DIR) + "/exefs/main"), before) << "the link's target is untouched";
}

// Another disk or a bind mount inside the game files set up before, or in
// their build cache: the setup changes nothing there and names that mount,
// instead of blaming the free space.
TEST_F(StartSetup, AMountInTheGameFilesOrTheirBuildCacheIsNamedNotBlamedOnSpace) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root (CI runs as root)";
  set_up_copy();
  const std::string main_before = slurp(extracted() + "/exefs/main");
  const std::string player = root_ + "/player";
  fs::create_directories(player);
  put(player + "/mine.bin", "the player's");
  const std::string source = player_copy("source");
  const struct {
    const char *what;
    std::string at, source, outcome, hint;
  } cases[] = {
      {"inside the old game data", extracted() + "/romfs/gfx/mnt", source, "Setup didn't finish",
       " is a mount point (another disk or a bind mount), so the setup won't copy over it."},
      {"in the build cache", extracted() + "/.gamebuild/bigcache", "", "The game code didn't build",
       " is a mount point (another disk or a bind mount), so the build won't write or remove anything in it."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.at);
    ASSERT_EQ(mount(player.c_str(), c.at.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    test_unmount unmount_at_end{c.at};
    const child_result r = extract(c.source);
    EXPECT_EQ(r.code, 0) << tail(r.err);
    EXPECT_TRUE(has(r.err, "[launcher] setup: " + c.outcome + " -> ")) << tail(r.err);
    EXPECT_TRUE(has(r.err, "[launcher] setup: " + c.at + c.hint)) << tail(r.err);
    EXPECT_FALSE(has(r.err, "GB free")) << tail(r.err);
    EXPECT_EQ(slurp(player + "/mine.bin"), "the player's");
    EXPECT_EQ(entries_of(player), std::set<std::string>{"mine.bin"});
    EXPECT_EQ(slurp(extracted() + "/exefs/main"), main_before);
  }
  fs::remove(extracted() + "/romfs/gfx/mnt");
  fs::remove(extracted() + "/.gamebuild/bigcache");
  expect_plays("after the refused setups");
}

// Old files an earlier swap set aside that are not the game keep every
// setup out: the start screen names their folder instead of blaming the
// disk, and leaves them and the game set up before as they are.
TEST_F(StartSetup, FilesAnEarlierSwapSetAsideAreNamedAndKept) {
  set_up_copy();
  const std::string main_before = slurp(extracted() + "/exefs/main");
  const std::string old = extracted() + "/.staging/old";
  fs::create_directories(old);
  put(old + "/exefs", "not a set-up game");
  const child_result r = extract(player_copy("source"));
  EXPECT_EQ(r.code, 0) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[launcher] setup: Setup didn't finish -> ")) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[launcher] setup: " + old + " holds files an earlier setup set aside.")) << tail(r.err);
  EXPECT_FALSE(has(r.err, "GB free")) << tail(r.err);
  EXPECT_EQ(slurp(old + "/exefs"), "not a set-up game");
  EXPECT_EQ(slurp(extracted() + "/exefs/main"), main_before);
  fs::remove_all(extracted() + "/.staging");
  expect_plays("after the refused setup");
}

TEST_F(StartSetup, AFullDiskEndsInSetupDidntFinishAndKeepsTheGameSetUpBefore) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string data = root_ + "/data";
  fs::create_directories(data);
  if (mount("tmpfs", data.c_str(), "tmpfs", 0, "size=6m") != 0) GTEST_SKIP() << "tmpfs: " << strerror(errno);
  test_unmount unmount_at_end{data};
  child_result r = run_in(data, {std::string("CORVHOST_LAUNCHER_EXTRACT=") + VELL_TESTGAME_GAME_DIR});
  ASSERT_TRUE(has(r.err, "-> READY")) << tail(r.err);
  // A source larger than the disk: 8 MB more at its RomFS top.
  const std::string big = player_copy("big");
  put(big + "/romfs/zz_padding.bin", std::string(8 << 20, 'x'));
  r = run_in(data, {"CORVHOST_LAUNCHER_EXTRACT=" + big});
  EXPECT_TRUE(has(r.err, "[launcher] setup: Setup didn't finish -> READY")) << tail(r.err);
  // Refused by the free-space check across the two file systems, before
  // anything was removed, not by a copy that ran out of room.
  EXPECT_TRUE(has(r.err, " bytes to copy, ")) << tail(r.err);
  EXPECT_TRUE(has(r.err, ": the game files set up stay")) << tail(r.err);
  EXPECT_FALSE(has(r.err, "Copying the game files")) << tail(r.err);
  r = run_in(data, {"CORVHOST_LAUNCHER_AUTOPLAY=1"});
  EXPECT_TRUE(has(r.err, "[guest] testgame")) << "the game set up before still plays\n" << tail(r.err);
}

// A game folder that is a link into the player's own files is never
// emptied through it nor copied into: the setup ends with its failure text.
TEST_F(StartSetup, AGameFolderThatIsALinkIsNeitherEmptiedNorCopiedInto) {
  const std::string player = player_copy("linked");
  auto listing = [](const std::string &dir) {
    std::string out;
    std::vector<std::string> rows;
    for (const auto &e : fs::recursive_directory_iterator(dir))
      rows.push_back(e.path().string() + " " + (e.is_regular_file() ? std::to_string(e.file_size()) : "dir"));
    std::sort(rows.begin(), rows.end());
    for (const auto &r : rows) out += r + "\n";
    return out;
  };
  const std::string before = listing(player);
  fs::remove_all(extracted());
  ASSERT_EQ(symlink(player.c_str(), extracted().c_str()), 0);
  const std::string source = player_copy("source");
  put(source + "/romfs/added.bin", "what a copy would add");
  const child_result r = extract(source);
  EXPECT_EQ(r.code, 0) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[launcher] setup: Setup didn't finish -> ")) << tail(r.err);
  EXPECT_TRUE(has(r.err, "is a link (symlink / junction): its game files are not ours to delete")) << tail(r.err);
  EXPECT_FALSE(has(r.err, "Copying the game files")) << tail(r.err);
  EXPECT_TRUE(fs::is_symlink(extracted()));
  EXPECT_EQ(listing(player), before) << "the player's folder changed";
}

// ---- runs cut short ----

TEST_F(StartSetup, ACopyCutShortIsNeverTrustedByALaterSetup) {
  // A byte copy (another file system than the data folder's) that takes a
  // while: 256 MB at the source's RomFS top.
  const std::string shm = "/dev/shm/vell-start-setup-" + std::to_string(getpid());
  struct stat a, b;
  if (stat("/dev/shm", &a) != 0 || stat(root_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system than the data folder";
  struct remove_at_end {
    std::string at;
    ~remove_at_end() {
      std::error_code ec;
      fs::remove_all(at, ec);
    }
  } cleanup{shm};
  fs::create_directories(shm);
  for (const char *part : {"exefs", "romfs"})
    fs::copy(std::string(VELL_TESTGAME_GAME_DIR) + "/" + part, shm + "/" + part, fs::copy_options::recursive);
  {
    // In the last folder copied, so the game's own folders are whole already.
    fs::create_directories(shm + "/romfs/zz");
    std::ofstream f(shm + "/romfs/zz/padding.bin", std::ios::binary);
    const std::string block(1 << 20, 'p');
    for (int i = 0; i < 256; i++) f << block;
  }
  unset_up();
  const std::string log = root_ + "/cut.txt";
  const pid_t pid = start({"CORVHOST_LAUNCHER_EXTRACT=" + shm}, log);
  bool copying = false;
  for (int i = 0; i < 60000 && !copying; i++) {
    copying = fs::exists(extracted() + "/.staging/romfs/zz/padding.bin");
    if (!copying) usleep(1000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(copying) << slurp(log);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ended before the kill\n" << slurp(log);
  // The copy never took the game files' place: the next start neither calls
  // it usable nor builds from it, and a setup without a new folder doesn't
  // take it either.
  EXPECT_FALSE(fs::exists(extracted() + "/exefs"));
  child_result r = run({"CORVHOST_LAUNCHER_SHOT=5"});
  EXPECT_TRUE(has(r.err, "[launcher] start screen: game files No game files yet")) << tail(r.err);
  EXPECT_FALSE(has(r.err, "game code out of date")) << tail(r.err);
  r = extract("");
  EXPECT_TRUE(has(r.err, "-> NOT READY")) << tail(r.err);
  // Set up again from the folder, it is whole, and what the killed copy left
  // is gone.
  r = extract(shm);
  EXPECT_TRUE(has(r.err, "[launcher] setup: Game files ready. -> READY")) << tail(r.err);
  EXPECT_FALSE(fs::exists(extracted() + "/.staging"));
}

// A re-setup from the start screen cut short in its copy, by a full file
// system, by the player closing the window (a copy has no Cancel of its own)
// or by a kill, leaves the game set up before byte for byte and ready. The
// data folder is a small file system of the test's own, so the copy is a
// byte copy of each file.
TEST_F(StartSetup, AReSetupCutShortInItsCopyKeepsTheGameSetUpBefore) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string data = root_ + "/data", game = data + "/extracted";
  // Every file of the game set up, with its bytes.
  auto files_of = [&] {
    std::vector<std::string> rows;
    for (const char *part : {"exefs", "romfs"})
      for (const auto &e : fs::recursive_directory_iterator(game + "/" + part))
        if (e.is_regular_file())
          rows.push_back(e.path().string() + " " + std::to_string(std::hash<std::string>()(slurp(e.path().string()))));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  // The player's new copy: the test game with one file more in the folder
  // copied last. The test holds a lease on it, so the copy's open of it waits
  // until the test has cut the setup short, with the game's own files copied.
  const std::string held = player_copy("held");
  // A file copied before it differs from the one set up, so a copy over the
  // old files would show in their bytes.
  std::string greeting = slurp(held + "/romfs/msg/greeting.txt");
  greeting[0] = char(greeting[0] ^ 0x20);
  put(held + "/romfs/msg/greeting.txt", greeting);
  fs::create_directories(held + "/romfs/zz");
  put(held + "/romfs/zz/held.bin", "copied last");
  // The same with 3000 small files more, for a file system that runs out of
  // room for files (not bytes: the free-space check passes) in the middle,
  // even with the old game files removed.
  const std::string many = player_copy("many");
  fs::create_directories(many + "/romfs/zz");
  for (int i = 0; i < 3000; i++) put(many + "/romfs/zz/f" + std::to_string(i), "x");
  enum how { FULL, CLOSED, KILLED };
  const struct {
    const char *what;
    how cut;
  } cases[] = {{"the file system fills", FULL}, {"the window is closed", CLOSED}, {"the setup is killed", KILLED}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(data);
    ASSERT_EQ(mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
    test_unmount unmount_at_end{data};
    child_result r = run_in(data, {std::string("CORVHOST_LAUNCHER_EXTRACT=") + VELL_TESTGAME_GAME_DIR});
    ASSERT_TRUE(has(r.err, "[launcher] setup: Game files ready. -> READY")) << tail(r.err);
    const std::vector<std::string> before = files_of();
    if (c.cut == FULL) {
      // Room for 20 files more than the game set up holds.
      struct statvfs st;
      ASSERT_EQ(statvfs(data.c_str(), &st), 0);
      const std::string opts = "nr_inodes=" + std::to_string(st.f_files - st.f_ffree + 20);
      ASSERT_EQ(mount("tmpfs", data.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()), 0) << strerror(errno);
      r = run_in(data, {"CORVHOST_LAUNCHER_EXTRACT=" + many});
      EXPECT_TRUE(has(r.err, "[launcher] setup: Setup didn't finish -> READY")) << tail(r.err);
      EXPECT_TRUE(has(r.err, "(No space left on device)")) << "the copy itself failed\n" << tail(r.err);
      EXPECT_TRUE(has(r.err, "[setup] the game files set up before are kept: the game still plays as it did"))
          << tail(r.err);
    } else {
      const std::string log = root_ + "/cut.txt";
      // A lease break is told by a signal, which is not wanted here: the
      // test asks for the lease's state instead.
      struct ignore_sigio {
        void (*was)(int) = signal(SIGIO, SIG_IGN);
        ~ignore_sigio() { signal(SIGIO, was); }
      } quiet;
      const int lease = open((held + "/romfs/zz/held.bin").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(lease, 0);
      ASSERT_EQ(fcntl(lease, F_SETLEASE, F_WRLCK), 0) << strerror(errno);
      // The drawn setup, whose window takes the quit event.
      std::vector<std::string> e = env_with({"CORVHOST_LAUNCHER_SETUP=" + held}, "CORVHOST_DATA_ROOT", data);
      e.push_back("PATH=/usr/bin:/bin");
      const pid_t pid = start_screen_spawn(e, root_, log);
      // The copy opens the last file: the lease is being broken.
      bool copying = false;
      for (int i = 0; i < 60000 && !copying; i++) {
        copying = fcntl(lease, F_GETLEASE) != F_WRLCK;
        if (!copying) usleep(1000);
      }
      kill(pid, c.cut == KILLED ? SIGKILL : SIGTERM);  // SIGTERM arrives as the window's quit event
      int status = 0;
      waitpid(pid, &status, 0);
      close(lease);
      ASSERT_TRUE(copying) << slurp(log);
      if (c.cut == KILLED) ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << slurp(log);
      else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << tail(slurp(log));
      EXPECT_FALSE(has(slurp(log), "Game files ready")) << "the setup ended before it was cut short";
    }
    EXPECT_EQ(files_of(), before) << "the game set up before changed";
    r = run_child(VELLRUN, {"--status"}, env_with({}, "CORVHOST_DATA_ROOT", data), root_, root_, 120);
    EXPECT_EQ(r.out, "ready\n") << tail(r.err);
    r = run_in(data, {"CORVHOST_LAUNCHER_SHOT=5"});
    EXPECT_TRUE(has(r.err, "[launcher] start screen: game files ready")) << tail(r.err);
  }
}

// A re-setup killed in its swap, with both old game folders moved aside: the
// next start puts them back before the start screen looks, so it offers the
// game set up before instead of "No game files yet".
TEST_F(StartSetup, AReSetupKilledInItsSwapIsPutBackBeforeTheStartScreenLooks) {
  set_up_copy();
  const std::string main_before = slurp(extracted() + "/exefs/main");
  const std::string source = player_copy("newer");
  put(source + "/romfs/newer.txt", "only in the new copy");
  // The swap's second rename moves the old romfs aside after the old exefs.
  child_result r = extract(source, {"LD_PRELOAD=" RENAME_KILL_SHIM, "VELL_KILL_RENAME_AT=2",
                                    "VELL_KILL_RENAME_MATCH=/.staging"});
  ASSERT_EQ(r.code, 128 + SIGKILL) << tail(r.err);
  ASSERT_TRUE(has(r.err, "[kill] after rename ")) << tail(r.err);
  ASSERT_FALSE(fs::exists(extracted() + "/exefs")) << "the kill came before the old files moved aside";
  r = run({"CORVHOST_LAUNCHER_SHOT=5"});
  EXPECT_TRUE(has(r.err, "[setup] a setup was interrupted while it swapped the game files")) << tail(r.err);
  EXPECT_TRUE(has(r.err, "[launcher] start screen: game files ready")) << tail(r.err);
  EXPECT_EQ(slurp(extracted() + "/exefs/main"), main_before);
  EXPECT_FALSE(fs::exists(extracted() + "/romfs/newer.txt"));
  EXPECT_FALSE(fs::exists(extracted() + "/.staging"));
  expect_plays("after the interrupted setup was put back");
}

// A re-setup from the start screen whose copy is not the game by the time it
// is checked, though its source passed the checks before the copy (the
// staged code changed meanwhile: a module cut short, another program's
// description): nothing is swapped in, and the game set up before stays
// byte for byte and ready. The test holds a lease on the source's last file,
// so the copy waits there with the code staged; the data folder is a small
// file system of the test's own, so the copy opens every file.
TEST_F(StartSetup, AStagedCopyThatIsNotTheGameIsNeverSwappedIn) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string data = root_ + "/data", game = data + "/extracted", staged = game + "/.staging/exefs";
  const std::string held = player_copy("held");
  fs::create_directories(held + "/romfs/zz");
  put(held + "/romfs/zz/held.bin", "copied last");
  const auto replace = [](const std::string &path, const std::string &bytes) {
    fs::remove(path);  // a new file, never the source's through a link
    put(path, bytes);
  };
  const struct {
    const char *what;
    std::function<void()> change;
  } cases[] = {
      {"its main module cut short",
       [&] {
         const std::string m = slurp(staged + "/main");
         replace(staged + "/main", m.substr(0, m.size() / 2));
       }},
      {"the description of another program",
       [&] {
         std::string d = slurp(staged + "/main.npdm");
         const uint64_t base = 0x0100A7710B3E2000ull, other = 0x0100000000010000ull;
         int found = 0;
         for (size_t at = 0; at + 8 <= d.size(); at++)
           if (memcmp(&d[at], &base, 8) == 0) memcpy(&d[at], &other, 8), found++;
         ASSERT_GT(found, 0) << "no program id in " << staged << "/main.npdm";
         replace(staged + "/main.npdm", d);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(data);
    ASSERT_EQ(mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
    test_unmount unmount_at_end{data};
    child_result r = run_in(data, {std::string("CORVHOST_LAUNCHER_EXTRACT=") + VELL_TESTGAME_GAME_DIR});
    ASSERT_TRUE(has(r.err, "[launcher] setup: Game files ready. -> READY")) << tail(r.err);
    const auto before = testsupport::tree_of(game + "/exefs"), data_before = testsupport::tree_of(game + "/romfs");
    struct ignore_sigio {
      void (*was)(int) = signal(SIGIO, SIG_IGN);
      ~ignore_sigio() { signal(SIGIO, was); }
    } quiet;
    const int lease = open((held + "/romfs/zz/held.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lease, 0);
    ASSERT_EQ(fcntl(lease, F_SETLEASE, F_WRLCK), 0) << strerror(errno);
    const std::string log = root_ + "/staged.txt";
    std::vector<std::string> e = env_with({"CORVHOST_LAUNCHER_EXTRACT=" + held}, "CORVHOST_DATA_ROOT", data);
    e.push_back("PATH=/usr/bin:/bin");
    const pid_t pid = start_screen_spawn(e, root_, log);
    // The copy opens the last file: the code is staged whole.
    bool copying = false;
    for (int i = 0; i < 60000 && !copying; i++) {
      copying = fcntl(lease, F_GETLEASE) != F_WRLCK;
      if (!copying) usleep(1000);
    }
    if (copying) c.change();
    close(lease);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(copying) << slurp(log);
    const std::string l = slurp(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << tail(l);
    EXPECT_TRUE(has(l, "[setup] the copy in extracted/.staging is not the game files found: nothing replaced"))
        << tail(l);
    EXPECT_TRUE(has(l, "[launcher] setup: Setup didn't finish -> READY")) << tail(l);
    EXPECT_TRUE(testsupport::tree_of(game + "/exefs") == before) << "the game's code changed";
    EXPECT_TRUE(testsupport::tree_of(game + "/romfs") == data_before) << "the game's data changed";
    EXPECT_FALSE(fs::exists(game + "/.staging"));
    r = run_child(VELLRUN, {"--status"}, env_with({}, "CORVHOST_DATA_ROOT", data), root_, root_, 120);
    EXPECT_EQ(r.out, "ready\n") << tail(r.err);
  }
}

// A start on the data folder while a setup holds it in the middle of its
// swap (stopped right after it moved the old code aside): neither --status
// nor the start screen settles the swap under it; the staging folder, the
// files aside and the game folder stay as they are, and the setup, let go
// on, finishes with the new files in place.
TEST_F(StartSetup, AStartDuringASwapLeavesItToItsSetup) {
  const struct {
    const char *what;
    std::vector<std::string> args, more;
  } starts[] = {{"--status", {"--status"}, {}}, {"the start screen", {}, {"CORVHOST_LAUNCHER_SHOT=5"}}};
  for (const auto &second : starts) {
    SCOPED_TRACE(second.what);
    set_up_copy();
    const std::string source = player_copy("newer");
    put(source + "/romfs/newer.txt", "only in the new copy");
    const std::string log = root_ + "/held.txt";
    const pid_t pid = start({"CORVHOST_LAUNCHER_EXTRACT=" + source, "LD_PRELOAD=" RENAME_KILL_SHIM,
                             "VELL_STOP_RENAME_AT=1", "VELL_STOP_RENAME_MATCH=/.staging"},
                            log);
    struct reap {
      pid_t pid;
      bool done = false;
      ~reap() {
        if (done) return;
        kill(pid, SIGKILL);
        kill(pid, SIGCONT);
        int st = 0;
        waitpid(pid, &st, 0);
      }
    } reaper{pid};
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status << "\n" << tail(slurp(log));
    ASSERT_TRUE(has(slurp(log), "[stop] after rename ")) << tail(slurp(log));
    ASSERT_TRUE(fs::exists(extracted() + "/.staging/old/exefs")) << "stopped before the old code moved aside";
    const auto held = testsupport::tree_of(extracted());
    const child_result r = run_child(VELLRUN, second.args, env(second.more), root_, root_, 120);
    EXPECT_TRUE(testsupport::tree_of(extracted()) == held) << "the swap changed under its setup\n" << tail(r.err);
    EXPECT_FALSE(has(r.err, "put back")) << tail(r.err);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    reaper.done = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << tail(slurp(log));
    EXPECT_TRUE(has(slurp(log), "[launcher] setup: Game files ready. -> READY")) << tail(slurp(log));
    EXPECT_EQ(slurp(extracted() + "/romfs/newer.txt"), "only in the new copy");
    EXPECT_FALSE(fs::exists(extracted() + "/.staging"));
    fs::remove_all(source);
  }
  expect_plays("after the setup that a second start left alone");
}

TEST_F(StartSetup, ACancelledBuildIsResumedNotTrusted) {
  unset_up();
  // Escape on every fourth frame: the first that meets the build's Cancel
  // stops it; the copy has no Cancel.
  std::string keys;
  for (int f = 2; f < 400; f += 4) keys += (keys.empty() ? "" : ",") + std::to_string(f) + ":esc";
  child_result r = run({std::string("CORVHOST_LAUNCHER_SETUP=") + VELL_TESTGAME_GAME_DIR, "CORVHOST_LAUNCHER_KEYS=" + keys,
                        "CORVHOST_LAUNCHER_SHOT=420"});
  ASSERT_EQ(r.code, 0) << tail(r.err);
  ASSERT_TRUE(has(r.err, "[launcher] game code: Compilation cancelled")) << tail(r.err);
  EXPECT_FALSE(fs::exists(extracted() + "/corvgame.dll")) << "a cancelled build installs nothing";
  // The next start sees complete files without their game code and resumes
  // the build by itself.
  r = run({"CORVHOST_LAUNCHER_PLAY_AT=0"});
  EXPECT_TRUE(has(r.err, "[launcher] game code out of date: updating it") ||
              has(r.err, "[launcher] start screen: game files Game not built yet"))
      << tail(r.err);
  EXPECT_TRUE(has(r.err, "[guest] testgame")) << tail(r.err);
}

TEST_F(StartSetup, ClosingTheWindowDuringASetupEndsWithCodeZero) {
  // The exit must not pull the process's objects from under the worker.
  for (int round = 0; round < 4; round++) {
    unset_up();
    const std::string log = root_ + "/close-" + std::to_string(round) + ".txt";
    const pid_t pid = start({std::string("CORVHOST_LAUNCHER_SETUP=") + VELL_TESTGAME_GAME_DIR}, log);
    bool building = false;
    for (int i = 0; i < 6000 && !building; i++) {
      building = slurp(log).find("[gamebuild] generator started") != std::string::npos;
      if (!building) usleep(2000);
    }
    kill(pid, SIGTERM);  // arrives as the window's quit event
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(building) << slurp(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << tail(slurp(log));
  }
}

// ---- deleting ----

TEST_F(StartSetup, DeletingAsksFirstAndRemovesOnlyInsideTheDataFolder) {
  set_up_copy();
  const std::string outside = root_ + "/players-own";
  fs::create_directories(outside);
  put(outside + "/save.dat", "keep me");
  ASSERT_EQ(symlink(outside.c_str(), (extracted() + "/romfs/linked").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/save.dat").c_str(), (extracted() + "/exefs/linked.dat").c_str()), 0);
  // "Delete game files" asks first: the confirmation is up, nothing is gone.
  shot("40:setup", "10:enter");
  EXPECT_TRUE(fs::exists(extracted() + "/exefs/main"));
  // The confirmation starts on Cancel: a second Enter keeps them.
  child_result kept;
  shot("60:setup", "10:enter,20:enter", &kept);
  EXPECT_TRUE(fs::exists(extracted() + "/exefs/main"));
  EXPECT_EQ(kept.err.find("[launcher] delete game files:"), std::string::npos) << tail(kept.err);
  // Down to "Yes, delete them", which answers once its light has rested there
  // (0.4 s, 24 frames of a script's clock) and removes the game files, never
  // what the links reach.
  child_result r;
  shot("80:setup", "10:enter,20:down,50:enter", &r);
  EXPECT_FALSE(fs::exists(extracted() + "/exefs")) << tail(r.err);
  EXPECT_FALSE(fs::exists(extracted() + "/corvgame.dll"));
  EXPECT_EQ(slurp(outside + "/save.dat"), "keep me");
  EXPECT_TRUE(fs::is_directory(outside));
}

// A folder of the player's bind-mounted into the build cache: "Yes, delete
// them" deletes nothing at all, names the mount, and the player's folder and
// the game files stay byte for byte.
TEST_F(StartSetup, DeletingWithAMountInsideDeletesNothingAndNamesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root (CI runs as root)";
  set_up_copy();
  const std::string outside = root_ + "/players-cache";
  fs::create_directories(outside + "/deep");
  put(outside + "/deep/big.bin", std::string(5000, 'c'));
  const std::string at = extracted() + "/.gamebuild/bigcache";
  fs::create_directories(at);
  ASSERT_EQ(mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  test_unmount unmount_at_end{at};
  auto files_of = [](const std::string &dir) {
    std::vector<std::string> rows;
    for (const auto &e : fs::recursive_directory_iterator(dir))
      rows.push_back(e.path().string() + " " +
                     (e.is_regular_file() ? std::to_string(std::hash<std::string>()(slurp(e.path().string()))) : "-"));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const auto game = files_of(extracted()), players = files_of(outside);
  child_result r;
  shot("80:setup", "10:enter,20:down,50:enter", &r);
  EXPECT_TRUE(has(r.err, "[paths] refusing to delete extracted/.gamebuild: extracted/.gamebuild/bigcache is a mount point"))
      << tail(r.err);
  EXPECT_EQ(files_of(outside), players) << "the player's folder changed";
  EXPECT_EQ(files_of(extracted()), game) << "something of the game files was deleted";
}

// A delete stopped by something of the player's inside the game files (a
// folder mounted there, deep or at the top, or a link) says what is in the
// way and where, in the log and in the menu language (no text left without
// its translation), and leaves it as it was.
TEST_F(StartSetup, ADeleteStoppedByAMountOrALinkNamesWhatIsInTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  const std::string players = root_ + "/players-cache";
  enum kind_of { MOUNT, LINK };
  const struct {
    const char *what;
    const char *in_the_way;  // below extracted
    kind_of kind;
    const char *lang;
  } rows[] = {
      {"a folder mounted deep in romfs", "romfs/cache", MOUNT, "en"},
      {"romfs itself mounted", "romfs", MOUNT, "ru"},
      {"exefs a link", "exefs", LINK, "ja"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    set_up_copy();
    std::error_code ec;
    fs::remove_all(players, ec);
    fs::create_directories(players);
    put(players + "/keep.dat", "the player's own");
    const std::string at = extracted() + "/" + row.in_the_way;
    // The player's folder shows what was there (the game files stay whole
    // and ready) and a file of their own.
    if (fs::exists(at)) fs::copy(at, players, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    struct unmount {
      std::string at;
      ~unmount() {
        if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
      }
    } unmount_at_end{row.kind == MOUNT ? at : ""};
    if (row.kind == MOUNT) {
      fs::create_directories(at);
      ASSERT_EQ(mount(players.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    } else {
      fs::remove_all(at);
      ASSERT_EQ(symlink(players.c_str(), at.c_str()), 0);
    }
    const child_result r =
        run({"CORVHOST_LAUNCHER_SHOT=80:setup", "CORVHOST_SHOT_PATH=" + root_ + "/shot-delete.png",
             "CORVHOST_LAUNCHER_KEYS=10:enter,20:down,50:enter", std::string("CORVHOST_MENU_LANG=") + row.lang,
             "CORVHOST_I18N_MISSING=1"});
    EXPECT_EQ(r.code, 0) << tail(r.err);
    EXPECT_EQ(validation_messages(r.err), "");
    const std::string text =
        row.kind == MOUNT
            ? "Couldn't delete the game files: another disk or folder is mounted on " + at + ". Unmount it first."
            : "Couldn't delete the game files: " + at + " is a link to files elsewhere. Remove the link first.";
    EXPECT_TRUE(has(r.err, "[launcher] job failed: " + text + "\n")) << tail(r.err);
    EXPECT_FALSE(has(r.err, "They aren't in CORV Zazere's data folder")) << tail(r.err);
    EXPECT_FALSE(has(r.err, "missing \"Couldn't delete")) << tail(r.err);
    EXPECT_EQ(slurp(at + "/keep.dat"), "the player's own") << "what was in the way stays";
    EXPECT_EQ(slurp(players + "/keep.dat"), "the player's own");
  }
}

TEST_F(StartSetup, ClearingTheBuildCacheFromThePanelKeepsTheGame) {
  set_up_copy();
  ASSERT_GT(entries_of(extracted() + "/.gamebuild").size(), 2u);
  // Ready files: Delete game files, the data folder's row, then Clear build
  // cache.
  child_result r;
  shot("50:setup", "10:down,20:down,30:enter", &r);
  EXPECT_EQ(entries_of(extracted() + "/.gamebuild"), (std::set<std::string>{".lock", "owner"})) << tail(r.err);
  EXPECT_TRUE(fs::exists(extracted() + "/exefs/main"));
  expect_plays("after clearing the build cache");
}

// ---- the switches ----

TEST_F(StartSetup, EverySetupSwitchDoesWhatItSays) {
  enum start { EMPTY, COPY, LINKED };
  const std::string tg = VELL_TESTGAME_GAME_DIR;
  const std::string list = "CORVHOST_SHADER_LIST=" + tg + "/shader_variants.txt";
  const struct {
    const char *what;
    start from;
    std::vector<std::string> env;
    std::vector<std::string> logged, not_logged;
    std::function<bool(const std::string &)> files;  // the data folder's extracted afterwards
  } rows[] = {
      {"headless setup", EMPTY, {"CORVHOST_LAUNCHER_EXTRACT=" + tg},
       {"[launcher] setup: Game files ready. -> READY"}, {"screenshot"},
       [](const std::string &x) { return fs::exists(x + "/corvgame.dll"); }},
      {"headless setup of nothing", EMPTY, {"CORVHOST_LAUNCHER_EXTRACT=" + tg + "/romfs"},
       {"[launcher] setup: No game files found in that folder -> NOT READY"}, {},
       [](const std::string &x) { return !fs::exists(x + "/exefs"); }},
      {"setup, then PLAY when ready", EMPTY, {"CORVHOST_LAUNCHER_SETUP=" + tg, "CORVHOST_LAUNCHER_PLAY_AT=0"},
       {"[launcher] PLAY", "[guest] testgame"}, {"game code out of date"},
       [](const std::string &x) { return fs::exists(x + "/corvgame.dll"); }},
      {"PLAY after a time", LINKED, {"CORVHOST_LAUNCHER_PLAY_AT=0.5"}, {"[launcher] PLAY", "[guest] testgame"}, {},
       nullptr},
      {"foreground preparation, then autoplay", LINKED,
       {"CORVHOST_LAUNCHER_PREPARE=1", "CORVHOST_LAUNCHER_AUTOPLAY=1", list},
       {"[shader] prepared 1", "[launcher] PLAY", "[guest] testgame"}, {"background shader preparation"}, nullptr},
      {"skip time without a wait", LINKED, {"CORVHOST_LAUNCHER_SKIP_AT=0", "CORVHOST_LAUNCHER_SHOT=30"},
       {"screenshot of frame 30"}, {"skipped"}, nullptr},
      {"delete at entry", COPY, {"CORVHOST_LAUNCHER_DELETE=1", "CORVHOST_LAUNCHER_SHOT=5"},
       {"[launcher] delete 0.0 GB: ok -> No game files yet"}, {"updating it"},
       [](const std::string &x) { return !fs::exists(x + "/exefs"); }},
      {"delete refused outside the data folder", LINKED, {"CORVHOST_LAUNCHER_DELETE=1", "CORVHOST_LAUNCHER_SHOT=5"},
       {"[launcher] delete ", ": refused -> ", "start screen: game files ready"}, {},
       [](const std::string &x) { return fs::exists(x + "/exefs/main"); }},
      {"no delete while a setup runs", EMPTY,
       {"CORVHOST_LAUNCHER_SETUP=" + tg, "CORVHOST_LAUNCHER_DELETE=1", "CORVHOST_LAUNCHER_SHOT=400"},
       {"[launcher] delete: a setup job runs, the game files stay"}, {},
       [](const std::string &x) { return fs::exists(x + "/corvgame.dll"); }},
  };
  for (const auto &row : rows) {
    if (row.from == EMPTY) unset_up();
    if (row.from == COPY) set_up_copy();
    if (row.from == LINKED) {
      std::error_code ec;
      fs::remove_all(extracted(), ec);
      ASSERT_EQ(symlink(VELL_TESTGAME_GAME_DIR, extracted().c_str()), 0);
    }
    const child_result r = run(row.env);
    EXPECT_EQ(r.code, 0) << row.what << "\n" << tail(r.err);
    EXPECT_EQ(validation_messages(r.err), "") << row.what;
    for (const std::string &l : row.logged) EXPECT_TRUE(has(r.err, l)) << row.what << ": " << l << "\n" << tail(r.err);
    for (const std::string &l : row.not_logged) EXPECT_FALSE(has(r.err, l)) << row.what << ": " << l << "\n" << tail(r.err);
    if (row.files) EXPECT_TRUE(row.files(extracted())) << row.what;
  }
}

}  // namespace
