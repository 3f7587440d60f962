// Guarded removal of game files, run by the probe after the runtime's own
// data-root choice, against game folders full of links to the player's
// files and folders, links named like game files, pipes, and data roots and
// game folders given through links: nothing outside the game folder is ever
// touched. And the sizes of trees, against find(1).
#include "setup/rt_remove.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "datafolder_test_util.h"
#include "romfs_test_util.h"

namespace {

using namespace datafolder_test;

class Remove : public probe_test {
 protected:
  Remove() : probe_test("datafolder-remove") {}
  void SetUp() override {
    probe_test::SetUp();
    player_ = s_ / "player";
  }

  // The player's own folder, which setting up linked into the game folder.
  void lay_out_player() {
    make_dirs(player_ + "/exefs");
    make_dirs(player_ + "/deep/er");
    put(player_ + "/exefs/main", "the player's main");
    put(player_ + "/sdk", "the player's sdk");
    put(player_ + "/romfs.bin", bytes(4000, 9));
    put(player_ + "/deep/er/x", "x");
  }

  // A game folder with every kind of entry removal meets.
  void lay_out() {
    for (const std::string &d : {home_, player_}) romfs_test::fs::remove_all(d);
    lay_out_player();
    const std::string g = home_ + "/extracted";
    make_dirs(g + "/exefs");
    make_dirs(g + "/romfs/a/b");
    make_dirs(g + "/.gamebuild/obj");
    make_dirs(home_ + "/save");
    put(home_ + "/save/slot", "save");
    put(home_ + "/corvhost.ini", "# settings\n");
    put(g + "/exefs/main", "copied main");
    link((player_ + "/sdk").c_str(), (g + "/exefs/sdk").c_str());  // a hard link to the player's file
    mkfifo((g + "/exefs/pipe").c_str(), 0644);
    symlink(player_.c_str(), (g + "/exefs/player").c_str());
    symlink((player_ + "/exefs/main").c_str(), (g + "/romfs/a/main_link").c_str());
    put(g + "/romfs/a/b/c.bin", bytes(1000, 1));
    symlink((player_ + "/romfs.bin").c_str(), (g + "/romfs.bin").c_str());  // a link named like a game file
    put(g + "/corvgame.dll", "library");
    put(g + "/corvgame.dll.id", "id\n");
    put(g + "/.gamebuild/obj/a.o", "object");
    mkfifo((g + "/extract.log").c_str(), 0644);  // a pipe named like a game file: removed, never opened
    symlink((s_ / "nowhere").c_str(), (g + "/xci_secure").c_str());  // dangling
    put(g + "/notes.txt", "not a game file");
  }

  // Runs the probe in a private mount namespace of its own, in which `source`
  // is first bind-mounted on `target` (a path inside the game folder); the
  // mount goes with the namespace when the probe ends. Code 97: no mount.
  probe_result run_bound(const std::string &source, const std::string &target, std::vector<std::string> args) const {
    std::vector<std::string> a = {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                  "mount --bind \"$1\" \"$2\" || exit 97; shift 2; exec \"$@\"", "sh", source,
                                  target, DATAFOLDER_PROBE};
    a.insert(a.end(), args.begin(), args.end());
    testsupport::child_result c =
        testsupport::run_child("/usr/bin/unshare", a, {"CORVHOST_DATA_HOME=" + home_}, work_, io_);
    probe_result r;
    r.code = c.code;
    r.err = c.err;
    std::istringstream in(c.out);
    for (std::string line; std::getline(in, line);)
      if (size_t eq = line.find('='); eq != std::string::npos) r.kv[line.substr(0, eq)] = line.substr(eq + 1);
    return r;
  }

  static int refusals(const std::string &err) { return testsupport::count(err, "refusing to delete"); }

  std::string player_;
};

TEST_F(Remove, EveryGameFileNameGoesButLinksAndNothingOutsideIsTouched) {
  lay_out();
  const auto player = data_of(player_);
  const std::string g = home_ + "/extracted";
  std::vector<std::string> args = {"remove", "extracted"};
  for (const char *n : GAME_FILE_NAMES) args.push_back(n);
  probe_result r = run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char *n : GAME_FILE_NAMES) {
    const bool link = std::string(n) == "romfs.bin" || std::string(n) == "xci_secure";
    EXPECT_EQ(r.kv[n], link ? "0" : "1") << n;
  }
  EXPECT_EQ(setup_test::entries(g), (std::set<std::string>{"romfs.bin", "xci_secure", "notes.txt"}));
  EXPECT_NE(r.err.find("[paths] refusing to delete extracted/romfs.bin (a link)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[paths] refusing to delete extracted/xci_secure (a link)\n"), std::string::npos);
  EXPECT_EQ(refusals(r.err), 2) << r.err;  // names that were missing log nothing
  EXPECT_EQ(get(player_ + "/sdk"), "the player's sdk");
  struct stat st;
  ASSERT_EQ(lstat((player_ + "/sdk").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // only the data folder's name of it went
  EXPECT_EQ(data_of(player_), player);
  EXPECT_EQ(get(home_ + "/save/slot"), "save");
}

TEST_F(Remove, RefusalsChangeNothing) {
  struct Case {
    const char *name;
    std::string home, folder;
    std::vector<std::string> names;
    std::string log;
    void (*prepare)(const std::string &home, const std::string &player);
  };
  auto nothing = [](const std::string &, const std::string &) {};
  const Case cases[] = {
      {"names the setup doesn't create",
       home_,
       "extracted",
       {"save", "corvhost.ini", "Exefs", "EXEFS", "../save", "exefs/../../save", "romfs/", "notes.txt", ""},
       "[paths] refusing to delete extracted/../save (not app-created game files in the data root)\n",
       nothing},
      {"the game folder is a link to the player's folder",
       home_,
       "extracted",
       {"exefs", "romfs.bin", "sdk"},
       "[paths] extracted is a link (symlink / junction): its game files are not ours to delete\n",
       [](const std::string &h, const std::string &p) {
         romfs_test::fs::remove_all(h + "/extracted");
         symlink(p.c_str(), (h + "/extracted").c_str());
       }},
      {"the game folder given with a trailing slash, a link",
       home_,
       "extracted/",
       {"exefs"},
       "[paths] extracted/ is a link (symlink / junction)",
       [](const std::string &h, const std::string &p) {
         romfs_test::fs::remove_all(h + "/extracted");
         symlink(p.c_str(), (h + "/extracted").c_str());
       }},
      {"another folder with game files",
       home_,
       player_,
       {"exefs", "romfs.bin", "sdk"},
       "[paths] " + player_ + " resolves to " + player_ + ", not the data folder's " + home_ + "/extracted\n",
       nothing},
      {"a folder reached through a link",
       home_,
       s_ / "via/deep",
       {"exefs", "romfs"},
       "[paths] " + s_ / "via/deep" + " resolves to " + player_ + "/deep, not the data folder's " + home_ +
           "/extracted\n",
       [](const std::string &h, const std::string &p) { symlink(p.c_str(), (h + "/../via").c_str()); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lay_out();
    c.prepare(c.home, player_);
    const auto before = data_of(home_), player = data_of(player_);
    std::vector<std::string> args = {"remove", c.folder};
    args.insert(args.end(), c.names.begin(), c.names.end());
    probe_result r = run(args, {}, c.home);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string &n : c.names) EXPECT_EQ(r.kv[n], "0") << n;
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    EXPECT_EQ(refusals(r.err), int(c.names.size())) << r.err;
    EXPECT_EQ(data_of(home_), before);
    EXPECT_EQ(data_of(player_), player);
  }
}

TEST_F(Remove, DataRootGivenThroughALink) {
  lay_out();
  const auto player = data_of(player_);
  ASSERT_EQ(symlink(home_.c_str(), (s_ / "homelink").c_str()), 0);
  probe_result r = run({"remove", "extracted", "exefs", "romfs"}, {}, s_ / "homelink");
  EXPECT_EQ(r.kv["exefs"], "1") << r.err;
  EXPECT_EQ(r.kv["romfs"], "1");
  probe_result abs = run({"remove", s_ / "homelink/extracted", "corvgame.dll", "romfs.bin"}, {}, s_ / "homelink");
  EXPECT_EQ(abs.kv["corvgame.dll"], "1") << abs.err;
  EXPECT_EQ(abs.kv["romfs.bin"], "0");
  EXPECT_FALSE(present(home_ + "/extracted/exefs"));
  EXPECT_FALSE(present(home_ + "/extracted/corvgame.dll"));
  EXPECT_EQ(data_of(player_), player);
}

TEST_F(Remove, AllGameFilesAndThenTheEmptiedFolder) {
  struct Case {
    const char *name;
    void (*prepare)(const std::string &game);
    bool all;
    bool folder_stays;
  };
  const Case cases[] = {
      {"links stay and are reported", [](const std::string &) {}, false, true},
      {"only game files: the folder goes too",
       [](const std::string &g) {
         unlink((g + "/romfs.bin").c_str());
         unlink((g + "/xci_secure").c_str());
         unlink((g + "/notes.txt").c_str());
       },
       true, false},
      {"another file keeps the folder",
       [](const std::string &g) {
         unlink((g + "/romfs.bin").c_str());
         unlink((g + "/xci_secure").c_str());
       },
       true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lay_out();
    const auto player = data_of(player_);
    c.prepare(home_ + "/extracted");
    probe_result r = run({"remove-all", "extracted"});
    EXPECT_EQ(r.kv["all"], c.all ? "1" : "0") << r.err;
    EXPECT_EQ(present(home_ + "/extracted"), c.folder_stays);
    for (const char *n : GAME_FILE_NAMES) {
      struct stat st;
      if (lstat((home_ + "/extracted/" + n).c_str(), &st) == 0) EXPECT_TRUE(S_ISLNK(st.st_mode)) << n;
    }
    EXPECT_EQ(data_of(player_), player);
  }
  lay_out();
  romfs_test::fs::remove_all(home_ + "/extracted");
  symlink(player_.c_str(), (home_ + "/extracted").c_str());
  probe_result r = run({"remove-all", "extracted"});
  EXPECT_EQ(r.kv["all"], "0");
  EXPECT_NE(r.err.find("[paths] refusing to delete game files in extracted (not <data root>/extracted)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(present(player_ + "/exefs/main"));
}

// A bind mount is the Linux form of a junction: whether it is the game
// folder itself, a game-file folder, a folder deep inside one or a single
// file, removal refuses it before anything goes, and the player's files it
// shows stay.
TEST_F(Remove, MountPointsAreJunctions) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  struct Case {
    const char *name;
    std::string target;  // under the game folder; "" is the game folder itself
    std::vector<std::string> args;
    std::string key, want, log;
    std::string source = "";  // under the player's folder; "" is the folder itself
    std::string stays = "";   // under the game folder: still there after the refusal
  };
  const std::string g = home_ + "/extracted";
  const Case cases[] = {
      {"a game-file folder", "/romfs", {"remove", "extracted", "romfs"}, "romfs", "0",
       "[paths] refusing to delete extracted/romfs (a mount point)\n"},
      {"the game folder", "", {"remove-all", "extracted"}, "all", "0",
       "[paths] extracted is a link (symlink / junction): its game files are not ours to delete\n"},
      {"a folder deep inside", "/romfs/a", {"remove", "extracted", "romfs"}, "romfs", "0", ""},
      {"its size", "/romfs", {"size", "extracted/romfs"}, "bytes", "0", ""},
      {"one file deep inside", "/romfs/a/b/c.bin", {"remove", "extracted", "romfs"}, "romfs", "0",
       "[paths] refusing to delete extracted/romfs: extracted/romfs/a/b/c.bin is a mount point",
       "/exefs/main", "/romfs/a/main_link"},
      {"one file named like a game file", "/corvgame.dll", {"remove-all", "extracted"}, "all", "0",
       "[paths] refusing to delete extracted/corvgame.dll: it is a mount point (a bind mount of one file)\n"
       "[paths] refusing to delete the game files in extracted: nothing was deleted\n",
       "/exefs/main", "/exefs/main"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lay_out();
    const auto player = data_of(player_);
    probe_result r = run_bound(player_ + c.source, g + c.target, c.args);
    if (r.code == 97 || r.err.find("unshare failed") != std::string::npos) GTEST_SKIP() << "no mount namespace: " << r.err;
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.kv[c.key], c.want) << r.err;
    if (!c.log.empty()) EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
    if (!c.stays.empty()) EXPECT_TRUE(present(g + c.stays)) << "removed before the refusal";
    EXPECT_EQ(data_of(player_), player);
  }
}

TEST_F(Remove, SizesCountFilesAndNeverFollowLinks) {
  lay_out();
  const std::string g = home_ + "/extracted";
  put(g + "/romfs/a/b/big.bin", bytes(3 << 20, 5));
  // Every file counts by its name, hard links twice; links, pipes and the
  // player's files behind links add nothing.
  EXPECT_EQ(tree_size(g.c_str()), find_bytes(g));
  EXPECT_EQ(rt_tree_size((g + "/").c_str()), find_bytes(g));
  EXPECT_EQ(tree_size((g + "/romfs").c_str()), 1000u + (3u << 20));
  EXPECT_EQ(tree_size((g + "/corvgame.dll").c_str()), 7u);
  EXPECT_EQ(tree_size((g + "/romfs.bin").c_str()), 0u);
  EXPECT_EQ(tree_size((g + "/exefs/player/").c_str()), 0u);
  EXPECT_EQ(tree_size((g + "/extract.log").c_str()), 0u);
  EXPECT_EQ(tree_size((s_ / "missing").c_str()), 0u);
  EXPECT_EQ(tree_size(""), 0u);
  uint64_t names = 0;
  for (const char *n : GAME_FILE_NAMES) names += find_bytes(g + "/" + n);
  EXPECT_EQ(rt_game_files_size(g.c_str()), names);
  EXPECT_LT(rt_game_files_size(g.c_str()), tree_size(g.c_str()));  // notes.txt is no game file
}

}  // namespace
