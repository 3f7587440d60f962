// The setup command line as the launcher runs it: the real vellrun in a
// scratch data root, on synthetic game folders. Every verdict's transcript
// and exit code; builds with the test generator and the recording compiler
// (real clang), a build killed with Ctrl-C and resumed, two processes on one
// game folder, and the test game set up with the project's own generator and
// then played.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "setup/romfs_layout.h"
#include "support/child_run.h"
#include "support/test_mount.h"
#include "support/tree_listing.h"
#include "support/xvfb.h"

using namespace setup_test;

namespace {

// Every file below `dir` with its bytes' digest, in path order.
std::string tree_text(const std::string &dir) {
  std::vector<std::string> rows;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      rows.push_back(e.path().string() + " " + std::to_string(std::hash<std::string>()(get(e.path().string()))));
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto &r : rows) out += r + "\n";
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A limit for a hang only: the waits here follow real compiles, which a
// loaded machine makes minutes long.
bool eventually(const std::function<bool()> &ok, int seconds = 600) {
  for (int i = 0; i < seconds * 100; i++) {
    if (ok()) return true;
    usleep(10000);
  }
  return ok();
}

// A scratch folder holding the data root ("root") and the player's folders.
class SetupCli : public ::testing::Test {
 public:
  scratch s{"setupcli"};
  std::string root = s / "root";
  void SetUp() override { fs::create_directories(root); }

  // vellrun with the data root given, from the scratch folder; `env` comes
  // first, so a PATH in it is the one the runtime sees.
  testsupport::child_result vellrun(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
    env.push_back("CORVHOST_DATA_ROOT=" + root);
    return testsupport::run_child(VELLRUN, args, env, s.path(), s.path(), 600);
  }
  // Starts vellrun with `args` in the background (its own process group when
  // `own_group`), standard output and error to out_name and err_name in the
  // scratch folder, and returns its process id.
  pid_t start_vellrun(const std::vector<std::string> &args, std::vector<std::string> env, const std::string &out_name,
                      const std::string &err_name, bool own_group) {
    pid_t pid = fork();
    if (pid == 0) {
      // Ctrl-C as from a terminal: a test program started in the background
      // by a shell has SIGINT ignored, and the runtime and its compilers
      // would inherit that.
      signal(SIGINT, SIG_DFL);
      if (own_group) setpgid(0, 0);
      if (chdir(s.path().c_str()) != 0) _exit(99);
      if (!freopen((s / out_name).c_str(), "w", stdout) || !freopen((s / err_name).c_str(), "w", stderr)) _exit(97);
      std::vector<std::string> a = {VELLRUN};
      a.insert(a.end(), args.begin(), args.end());
      std::vector<char *> envp, argv;
      for (auto &e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      for (auto &x : a) argv.push_back(x.data());
      argv.push_back(nullptr);
      execve(VELLRUN, argv.data(), envp.data());
      _exit(98);
    }
    if (own_group) setpgid(pid, pid);
    return pid;
  }
  std::vector<std::string> build_tools(const std::string &record) {
    return {"CORVHOST_GEN=" FAKE_CORVGEN, "CORVHOST_CC=" CC_RECORDER, "REC_LOG=" + record,
            "FAKEGEN_RECORD=" + record};
  }
  // The source's game data as an image behind a link, which a copy never
  // goes through: the code is copied, the data are not.
  void uncopyable_data() {
    make_image(s / "src/romfs", s / "image.bin");
    fs::remove_all(s / "src/romfs");
    fs::create_symlink(s / "image.bin", s / "src/romfs.bin");
  }
  // A RomFS image of a game RomFS folder, laid out and read back whole.
  void make_image(const std::string &folder, const std::string &image) {
    romfs_image_layout layout{};
    char err[256];
    ASSERT_TRUE(romfs_layout(folder.c_str(), &layout, err, sizeof err)) << err;
    std::string bytes(layout.image_size, '\0');
    ASSERT_TRUE(romfs_layout_read(&layout, 0, bytes.data(), bytes.size()));
    romfs_layout_free(&layout);
    put(image, bytes);
  }
};

// ---- the verdicts ----

TEST_F(SetupCli, CheckAnswersEveryVerdict) {
  const struct {
    const char *what;
    std::function<void(SetupCli &)> make;
    std::string folder;  // relative to the scratch folder
    std::string out;
    int code;
  } cases[] = {
      {"good", [](SetupCli &t) { make_game(t.s / "src"); }, "src", "ok\n", 0},
      {"good, beside a package file",
       [](SetupCli &t) {
         make_game(t.s / "src/game");
         put(t.s / "src/copy.nsp", "package");
       },
       "src", "ok\n", 0},
      {"no romfs",
       [](SetupCli &t) {
         make_game(t.s / "src");
         fs::remove_all(t.s / "src/romfs");
       },
       "src",
       "failed not_found\nNo game files found: there is no romfs folder (with the folders msg and gfx) or romfs.bin "
       "in " + s / "src" + ".\n",
       1},
      {"main cut to half its size",
       [](SetupCli &t) {
         make_game(t.s / "src");
         fs::resize_file(t.s / "src/exefs/main", fs::file_size(t.s / "src/exefs/main") / 2);
       },
       "src", "failed version\n", 1},
      {"a damaged compressed segment in sdk",
       [](SetupCli &t) {
         make_game(t.s / "src");
         std::string sdk = get(t.s / "src/exefs/sdk");
         sdk[0x0C] = 1;                      // text compressed...
         memcpy(&sdk[0x60], "\x00\x10\0\0", 4);  // ...in 4 KiB of zeros, which decode to nothing
         put(t.s / "src/exefs/sdk", sdk);
       },
       "src", "failed version\n", 1},
      {"no exefs",
       [](SetupCli &t) {
         make_game(t.s / "src");
         fs::remove_all(t.s / "src/exefs");
       },
       "src",
       "failed not_found\nNo game files found: there is no exefs folder (with main and main.npdm) in " + s / "src" +
           ".\n",
       1},
      {"a folder that does not exist", [](SetupCli &) {}, "nowhere",
       "failed not_found\nNo game files found: there is no folder at nowhere.\n", 1},
      {"only a package file", [](SetupCli &t) { put(t.s / "src/sub/game.NSP", "package"); }, "src",
       "failed package\n", 1},
      {"another release", [](SetupCli &t) { make_game(t.s / "src", "AA51E0A9B7724D16F08E2A95C4D7310BE6A2F958"); },
       "src", "failed version\n", 1},
      // The same check as a setup's: an image whose file table is damaged
      // is no game data.
      {"an image with a damaged file table",
       [](SetupCli &t) {
         make_game(t.s / "src");
         t.make_image(t.s / "src/romfs", t.s / "src/romfs.bin");
         fs::remove_all(t.s / "src/romfs");
         std::string img = get(t.s / "src/romfs.bin");
         uint64_t files = 0;
         memcpy(&files, &img[0x38], 8);
         memcpy(&img[files + 28], "\0\0\1\0", 4);  // the first file's name runs past the table
         put(t.s / "src/romfs.bin", img);
       },
       "src", "failed bad_image\n", 1},
      {"another program", [](SetupCli &t) { make_game(t.s / "src", RELEASE_BUILD_ID, 0x0100000000010000ull); },
       "src", "failed version\n", 1},
      {"no main.npdm",
       [](SetupCli &t) {
         make_game(t.s / "src");
         put(t.s / "src/exefs/main.npdm", "META");
       },
       "src", "failed version\n", 1},
      {"the update", [](SetupCli &t) { make_game(t.s / "src", RELEASE_BUILD_ID, UPDATE_PROGRAM_ID); }, "src",
       "failed update\n", 1},
      {"the data root's own game files", [](SetupCli &t) { make_game(t.root + "/extracted"); }, "root/extracted",
       "failed not_found\n", 1},
      {"a folder inside them", [](SetupCli &t) { make_game(t.root + "/extracted"); }, "root/extracted/exefs",
       "failed not_found\nNo game files found: there is no romfs folder (with the folders msg and gfx) or romfs.bin "
       "in " + s / "root/extracted/exefs" + ".\n",
       1},
      // The text of this path does not begin with the data root's: only the
      // resolved path shows where it leads.
      {"a link to them",
       [](SetupCli &t) {
         make_game(t.root + "/extracted");
         fs::create_directory_symlink(t.root + "/extracted", t.s / "link");
       },
       "link", "failed not_found\n", 1},
      {"a folder the data root lies in",
       [](SetupCli &t) {
         make_game(t.s / "src");
         fs::create_directories(t.s / "src/romfs/gfx/data");
         t.root = t.s / "src/romfs/gfx/data";
       },
       "src", "failed not_found\n", 1},
  };
  for (const auto &c : cases) {
    fs::remove_all(s / "src");
    fs::remove_all(s / "link");
    root = s / "root";
    fs::remove_all(root);
    fs::create_directories(root);
    c.make(*this);
    testsupport::child_result r = vellrun({"--check", c.folder});
    EXPECT_EQ(r.out, c.out) << c.what << "\n" << r.err;
    EXPECT_EQ(r.code, c.code) << c.what;
  }
}

// A folder the search finds no game files in: the answer stays the word
// the launcher reads, and a sentence after it and in the log names the
// file or folder that is missing, or the link the search won't go through.
TEST_F(SetupCli, NotFoundNamesWhatIsMissingOrRefused) {
  const std::string src = s / "src";
  const struct {
    const char *what;
    std::function<void()> make;
    std::string folder, why;
  } cases[] = {
      {"no main.npdm", [&] { make_game(src), fs::remove(src + "/exefs/main.npdm"); }, src,
       src + "/exefs/main.npdm is missing"},
      {"no main", [&] { make_game(src), fs::remove(src + "/exefs/main"); }, src, src + "/exefs/main is missing"},
      {"a linked RomFS folder",
       [&] {
         make_game(src);
         fs::rename(src + "/romfs/gfx", src + "/gfx.real");
         fs::create_directory_symlink("../gfx.real", src + "/romfs/gfx");
       },
       src, src + "/romfs/gfx is a link, and the game files are taken from real folders only, never through a link"},
      {"a RomFS folder that is a link",
       [&] {
         make_game(s / "elsewhere");
         make_game(src);
         fs::remove_all(src + "/romfs");
         fs::create_directory_symlink(s / "elsewhere/romfs", src + "/romfs");
       },
       src, src + "/romfs is a link, and the game files are taken from real folders only, never through a link"},
      {"no msg",
       [&] { make_game(src + "/game"), fs::remove_all(src + "/game/romfs/msg"); }, src,
       src + "/game/romfs/msg is missing"},
      {"no romfs",
       [&] { make_game(src), fs::remove_all(src + "/romfs"); }, src,
       "there is no romfs folder (with the folders msg and gfx) or romfs.bin in " + src},
      {"nothing in it, deeper than the search looks",
       [&] { make_game(src + "/1/2/3/4/5"); }, src,
       "there is no exefs folder (with main and main.npdm) in " + src +
           ", and there is no romfs folder (with the folders msg and gfx) or romfs.bin in " + src},
      {"a file", [&] { put(src, "not a folder"); }, src, src + " is a file, not a folder"},
      {"no such folder", [] {}, "/nonexistent", "there is no folder at /nonexistent"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(src);
    fs::remove_all(s / "gfx.real");
    fs::remove_all(s / "elsewhere");
    c.make();
    testsupport::child_result r = vellrun({"--check", c.folder});
    EXPECT_EQ(r.out, "failed not_found\nNo game files found: " + c.why + ".\n") << r.err;
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[setup] no game files found: " + c.why + "\n"), std::string::npos) << r.err;
    // A setup says the same, in its log; its answer is the protocol's alone.
    r = vellrun({"--setup", c.folder});
    EXPECT_EQ(r.out, "phase looking 0.000\nfailed not_found\n") << r.err;
    EXPECT_NE(r.err.find("[setup] no game files found: " + c.why + "\n"), std::string::npos) << r.err;
  }
}

// Code files that are cut short, damaged or missing keep the verdict word
// "version" but are named for what they are, never taken for another release.
TEST_F(SetupCli, DamagedOrMissingCodeFilesAreNamed) {
  const struct {
    const char *what;
    std::function<void(const std::string &)> damage;  // on the exefs folder
    const char *said;
  } cases[] = {
      {"main of 0 bytes", [](const std::string &e) { put(e + "/main", ""); }, "/exefs/main is damaged: "},
      {"main of 4 bytes", [](const std::string &e) { put(e + "/main", "NSO0"); }, "/exefs/main is damaged: "},
      {"main of 64 bytes", [](const std::string &e) { fs::resize_file(e + "/main", 64); }, "/exefs/main is damaged: "},
      {"a damaged main.npdm", [](const std::string &e) { put(e + "/main.npdm", std::string(200, 'x')); },
       "/exefs/main.npdm is damaged (no program description the runtime can read)"},
      {"no sdk", [](const std::string &e) { fs::remove(e + "/sdk"); }, "/exefs/sdk is missing"},
  };
  for (const auto &c : cases) {
    fs::remove_all(s / "src");
    make_game(s / "src");
    c.damage(s / "src/exefs");
    testsupport::child_result r = vellrun({"--check", "src"});
    EXPECT_EQ(r.out, "failed version\n") << c.what;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("not a version this runtime supports"), std::string::npos) << c.what << "\n" << r.err;
  }
}

TEST_F(SetupCli, WrongReleaseNamesTheSupportedOnes) {
  make_game(s / "src", "AA51E0A9B7724D16F08E2A95C4D7310BE6A2F958");
  testsupport::child_result r = vellrun({"--check", "src"});
  EXPECT_EQ(r.out, "failed version\n");
  EXPECT_NE(r.err.find("[setup] " + s.path() + "/src/exefs: program id 0100a7710b3e2000, its main not a version this "
                       "runtime supports\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[setup] CORV Zazere needs version 1.0.0 of the game.\n"), std::string::npos) << r.err;
}

TEST_F(SetupCli, StatusOfTheFilesSetUp) {
  const struct {
    const char *what;
    std::function<void(SetupCli &)> make;
    const char *out;
  } cases[] = {
      {"nothing", [](SetupCli &) {}, "none\n"},
      {"code without data",
       [](SetupCli &t) {
         make_game(t.root + "/extracted");
         fs::remove_all(t.root + "/extracted/romfs");
       },
       "none\n"},
      {"the update", [](SetupCli &t) { make_game(t.root + "/extracted", RELEASE_BUILD_ID, UPDATE_PROGRAM_ID); },
       "none\n"},
      {"set up, not built", [](SetupCli &t) { make_game(t.root + "/extracted"); }, "build\n"},
      {"set up with an image, not built",
       [](SetupCli &t) {
         make_game(t.root + "/extracted");
         t.make_image(t.root + "/extracted/romfs", t.root + "/extracted/romfs.bin");
         fs::remove_all(t.root + "/extracted/romfs");
       },
       "build\n"},
      {"a damaged image",
       [](SetupCli &t) {
         make_game(t.root + "/extracted");
         fs::remove_all(t.root + "/extracted/romfs");
         put(t.root + "/extracted/romfs.bin", "no RomFS at all");
       },
       "none\n"},
      {"built for another release",
       [](SetupCli &t) {
         make_game(t.root + "/extracted");
         put(t.root + "/extracted/corvgame.dll", "library");
         put(t.root + "/extracted/corvgame.dll.id", "638eb40b82156190-0000000000000000\n");
       },
       "build\n"},
      // A library is checked against its file's size: a real one here.
      {"built",
       [](SetupCli &t) {
         make_game(t.root + "/extracted");
         fs::copy_file(std::string(VELL_TESTGAME_GAME_DIR) + "/corvgame.dll", t.root + "/extracted/corvgame.dll");
         put(t.root + "/extracted/corvgame.dll.id", "638eb40b82156190-3C51E0A9B7724D16\n");
       },
       "ready\n"},
      {"built, then its library cut short",
       [](SetupCli &t) {
         make_game(t.root + "/extracted");
         put(t.root + "/extracted/corvgame.dll", "library");
         put(t.root + "/extracted/corvgame.dll.id", "638eb40b82156190-3C51E0A9B7724D16\n");
       },
       "build\n"},
      {"built, then its code cut short",
       [](SetupCli &t) {
         make_game(t.root + "/extracted");
         fs::copy_file(std::string(VELL_TESTGAME_GAME_DIR) + "/corvgame.dll", t.root + "/extracted/corvgame.dll");
         put(t.root + "/extracted/corvgame.dll.id", "638eb40b82156190-3C51E0A9B7724D16\n");
         fs::resize_file(t.root + "/extracted/exefs/sdk", fs::file_size(t.root + "/extracted/exefs/sdk") / 2);
       },
       "none\n"},
  };
  for (const auto &c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    c.make(*this);
    testsupport::child_result r = vellrun({"--status"});
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.code, 0) << c.what;
  }
}

// A setup over a game set up before that cannot finish leaves that game as
// it was: it copies into a folder of its own and swaps only a checked copy,
// and old files it may not replace (a link, a mount point) are named before
// anything changes.
TEST_F(SetupCli, ASetupThatCannotFinishKeepsTheGameSetUpBefore) {
  const struct {
    const char *what;
    std::function<bool(SetupCli &)> make;  // false: cannot run here
    const char *said;                       // in the log
  } cases[] = {
      {"the new game data can't be copied",
       [](SetupCli &t) {
         t.uncopyable_data();
         return true;
       },
       "[setup] could not copy the game data "},
      {"the old game data are a link",
       [](SetupCli &t) {
         fs::rename(t.root + "/extracted/romfs", t.s / "player-romfs");
         fs::create_directory_symlink(t.s / "player-romfs", t.root + "/extracted/romfs");
         return true;
       },
       "[paths] refusing to replace extracted/romfs (a link)\n"},
      {"the old game data are a mount point",
       [](SetupCli &t) {
         if (geteuid() != 0) return false;
         fs::copy(t.root + "/extracted/romfs", t.s / "player-romfs", fs::copy_options::recursive);
         return mount((t.s / "player-romfs").c_str(), (t.root + "/extracted/romfs").c_str(), nullptr, MS_BIND,
                      nullptr) == 0;
       },
       "[paths] refusing to replace extracted/romfs (a mount point)\n"},
      {"a setup killed in its swap, then one that fails",
       [](SetupCli &t) {
         fs::create_directories(t.root + "/extracted/.staging/old");
         fs::rename(t.root + "/extracted/exefs", t.root + "/extracted/.staging/old/exefs");
         t.uncopyable_data();
         return true;
       },
       "[setup] put back extracted/exefs from an interrupted setup\n"},
      {"a setup killed in its swap after the new code moved in, then one that fails",
       [](SetupCli &t) {
         const std::string x = t.root + "/extracted";
         fs::create_directories(x + "/.staging/old");
         fs::rename(x + "/exefs", x + "/.staging/old/exefs");
         fs::rename(x + "/romfs", x + "/.staging/old/romfs");
         fs::copy(x + "/.staging/old/exefs", x + "/exefs", fs::copy_options::recursive);
         std::ofstream(x + "/exefs/moved-in-by-the-killed-swap") << "new";
         t.uncopyable_data();
         return true;
       },
       "[setup] put back extracted/romfs from an interrupted setup\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(s / "src");
    fs::remove_all(s / "player-romfs");
    fs::remove_all(root);
    fs::create_directories(root);
    make_game(root + "/extracted");
    make_game(s / "src");
    const std::string main = get(root + "/extracted/exefs/main");
    const std::string sums = tree_text(root + "/extracted");
    ASSERT_EQ(vellrun({"--status"}).out, "build\n");
    if (!c.make(*this)) {
      ADD_FAILURE() << "needs root for a bind mount (CI runs as root)";
      continue;
    }
    testsupport::child_result r = vellrun({"--setup", "src"});
    EXPECT_NE(r.err.find("[setup] the game files set up before are kept: the game still plays as it did\n"),
              std::string::npos)
        << r.err;
    if (c.what == std::string("the old game data are a mount point")) umount2((root + "/extracted/romfs").c_str(), MNT_DETACH);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(lines_of(r.out).back().find("failed "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(vellrun({"--status"}).out, "build\n") << r.err;
    EXPECT_TRUE(get(root + "/extracted/exefs/main") == main) << "the old code is gone";
    if (c.what != std::string("the old game data are a mount point") && c.what != std::string("the old game data are a link"))
      EXPECT_EQ(tree_text(root + "/extracted"), sums);
    EXPECT_FALSE(fs::exists(root + "/extracted/.staging"));
  }
}

// What a power cut shows and a killed process cannot: the swap's moves reach
// the disk (the game folder is flushed) before the move that makes the swap
// count as done, and that move is flushed before the old files are removed.
// The setup of a real process is traced with strace.
TEST_F(SetupCli, TheSwapIsOnTheDiskBeforeTheOldFilesGo) {
  make_game(root + "/extracted");
  make_game(s / "src");
  put(s / "src/romfs/msg/hello.txt", "the new game");
  const std::string trace = s / "trace.txt";
  const testsupport::child_result r = testsupport::run_child(
      "/usr/bin/strace",
      {"-f", "-y", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2", VELLRUN,
       "--setup", "src"},
      {"CORVHOST_DATA_ROOT=" + root}, s.path(), s.path(), 600);
  ASSERT_EQ(get(root + "/extracted/romfs/msg/hello.txt"), "the new game") << r.out << r.err;
  const std::string game = fs::canonical(root + "/extracted").string();
  struct call {
    bool rename;
    std::string a, b;  // the folder flushed, or the rename's two paths (absolute)
  };
  std::vector<call> calls;
  const std::string data_root = fs::canonical(root).string();
  const auto absolute = [&](const std::string &p) { return p.empty() || p[0] == '/' ? p : data_root + "/" + p; };
  for (const std::string &line : lines_of(get(trace))) {
    size_t p;
    if (line.find(" syncfs(") != std::string::npos || line.find(" sync(") != std::string::npos) {
      calls.push_back({false, "/", ""});
    } else if ((p = line.find("fsync(")) != std::string::npos || (p = line.find("fdatasync(")) != std::string::npos) {
      const size_t lt = line.find('<', p), gt = line.find(">)", p);
      if (lt != std::string::npos && gt != std::string::npos)
        calls.push_back({false, line.substr(lt + 1, gt - lt - 1), ""});
    } else if ((p = line.find("rename(\"")) != std::string::npos) {
      const size_t a0 = p + 8, a1 = line.find('"', a0), b0 = line.find('"', a1 + 1) + 1, b1 = line.find('"', b0);
      calls.push_back({true, absolute(line.substr(a0, a1 - a0)), absolute(line.substr(b0, b1 - b0))});
    }
  }
  const auto flushed = [&](size_t from, size_t to, const std::string &folder) {
    for (size_t k = from; k < to; k++)
      if (!calls[k].rename && (calls[k].a == folder || calls[k].a == "/")) return true;
    return false;
  };
  size_t last_in = 0, done = 0;
  int moved_in = 0;
  for (size_t i = 0; i < calls.size(); i++) {
    if (!calls[i].rename) continue;
    const std::string &from = calls[i].a, &to = calls[i].b;
    for (const char *name : {"/exefs", "/romfs"})
      if (from == game + "/.staging" + name && to == game + name) moved_in++, last_in = i;
    if (from == game + "/.staging/old" && to == game + "/.staging/replaced") done = i;
  }
  ASSERT_EQ(moved_in, 2) << get(trace);
  // Staged files are copies wherever the disk refuses a hard link: the data
  // of the whole staged copy are flushed before the first of the old files
  // moves aside.
  size_t first_aside = calls.size();
  for (size_t i = 0; i < calls.size(); i++)
    if (calls[i].rename && calls[i].b.rfind(game + "/.staging/old/", 0) == 0) {
      first_aside = i;
      break;
    }
  ASSERT_LT(first_aside, calls.size()) << get(trace);
  bool whole_disk = false;
  for (size_t k = 0; k < first_aside; k++) whole_disk = whole_disk || (!calls[k].rename && calls[k].a == "/");
  EXPECT_TRUE(whole_disk) << "the staged copies are not flushed before the old files move aside:\n" << get(trace);
  ASSERT_GT(done, last_in) << "the old files set aside are the last move of the swap:\n" << get(trace);
  EXPECT_TRUE(flushed(last_in + 1, done, game)) << "the game folder is not flushed between the last move into place "
                                                   "and the move that ends the swap:\n"
                                                << get(trace);
  size_t next = calls.size();
  for (size_t k = done + 1; k < calls.size(); k++)
    if (calls[k].rename) {
      next = k;
      break;
    }
  EXPECT_TRUE(flushed(done + 1, next, game + "/.staging"))
      << "the move that ends the swap is not flushed before what follows it:\n"
      << get(trace);
}


// A folder of the player's bind-mounted wherever a setup or a build removes
// things in the game folder: the removal is refused before anything goes and
// names the mount, and the player's folder stays byte for byte. Where the
// refusal stops the setup, the whole game folder stays as it was.
TEST_F(SetupCli, ABindMountWhereTheSetupRemovesIsNamedAndKept) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root (CI runs as root)";
  const struct {
    const char *what;
    std::string at;  // below the game folder
    std::vector<std::string> args;
    const char *last;   // the answer's last line
    std::string said;   // in the log, after the data root's path and "/"
    bool game_kept;     // the game folder stays as it was
    std::string failure = "";  // the failure's sentence, after the data root's path and "/"
  } cases[] = {
      {"in the build cache", ".gamebuild/bigcache", {"--rebuild-code"}, "failed build",
       "extracted/.gamebuild/bigcache is a mount point (another disk or a bind mount): nothing in ", true,
       "[setup] game code: Unsafe build cache entry: @/extracted/.gamebuild/bigcache is a mount point (another disk "
       "or a bind mount).\n"},
      {"in the staging folder", ".staging/kept", {"--setup", "src"}, "failed copy",
       "refusing to delete extracted/.staging: extracted/.staging/kept is a mount point", true},
      {"in an older setup's replaced tree", ".staging/replaced/romfs/gfx/mnt", {"--setup", "src"}, "failed copy",
       "refusing to delete extracted/.staging: extracted/.staging/replaced/romfs/gfx/mnt is a mount point", true},
      {"inside the old game data", "romfs/gfx/mnt", {"--setup", "src"}, "failed copy",
       "refusing to replace extracted/romfs: extracted/romfs/gfx/mnt is a mount point", true},
      {"in an older build's cache in the game folder", ".zigcache/cache", {"--setup", "src"}, "done",
       "extracted/.zigcache/cache is a mount point (another disk or a bind mount)", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(s / "src");
    fs::remove_all(s / "player");
    fs::remove_all(root);
    fs::create_directories(root);
    make_game(root + "/extracted");
    make_game(s / "src");
    put(s / "player/cache.bin", bytes(3000, 7));
    put(s / "player/deep/more.bin", "the player's");
    const std::string at = root + "/extracted/" + c.at;
    fs::create_directories(at);
    ASSERT_EQ(mount((s / "player").c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    test_unmount unmount_at_end{at};
    const std::string player = tree_text(s / "player"), game = tree_text(root + "/extracted");
    testsupport::child_result r = vellrun(c.args, build_tools(s / "record.txt"));
    EXPECT_EQ(lines_of(r.out).back(), c.last) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    if (!c.failure.empty()) {
      std::string failure = c.failure;
      failure.replace(failure.find('@'), 1, fs::weakly_canonical(root).string());
      EXPECT_NE(r.err.find(failure), std::string::npos) << r.err;
    }
    EXPECT_EQ(tree_text(s / "player"), player) << "the player's folder changed";
    if (c.game_kept) EXPECT_EQ(tree_text(root + "/extracted"), game) << "the game folder changed";
  }
}

// A setup killed right after any rename of its swap: the next start of the
// runtime, whether for --status or --play, finishes or undoes the swap before
// it looks at the game files, as the next setup would. The game folder then
// holds the old game or the new one whole, never a mix and never neither,
// and nothing of the staging folder is left.
TEST_F(SetupCli, ASwapKilledAtEachRenameIsSettledByTheNextStart) {
  for (const char *entry : {"--status", "--play"}) {
    std::set<std::string> outcomes;
    int kills = 0;
    for (int k = 1; k < 20; k++) {
      SCOPED_TRACE(std::string(entry) + " after a kill at the swap's rename " + std::to_string(k));
      fs::remove_all(s / "src");
      fs::remove_all(root);
      fs::create_directories(root);
      make_game(root + "/extracted");
      make_game(s / "src");
      // Only the new game has these, one in each folder the swap moves.
      put(s / "src/exefs/new-copy", "new");
      put(s / "src/romfs/new-copy", "new");
      const std::string main = get(root + "/extracted/exefs/main");
      testsupport::child_result r =
          vellrun({"--setup", "src"}, {"LD_PRELOAD=" RENAME_KILL_SHIM, "VELL_KILL_RENAME_AT=" + std::to_string(k),
                                       "VELL_KILL_RENAME_MATCH=/.staging"});
      if (r.code != 128 + SIGKILL) {
        // Past the swap's last rename: the setup ran to its end.
        EXPECT_EQ(r.err.find("[kill]"), std::string::npos) << r.err;
        break;
      }
      ASSERT_NE(r.err.find("[kill] after rename extracted/"), std::string::npos) << r.err;
      kills++;
      const testsupport::child_result e = vellrun({entry}, {"CORVHOST_NO_LAUNCHER=1"});
      EXPECT_EQ(e.err.find("no game files are set up"), std::string::npos) << e.err;
      EXPECT_FALSE(fs::exists(root + "/extracted/.staging")) << e.err;
      const bool code_new = fs::exists(root + "/extracted/exefs/new-copy");
      const bool data_new = fs::exists(root + "/extracted/romfs/new-copy");
      EXPECT_EQ(code_new, data_new) << "a mix of the two games\n" << e.err;
      EXPECT_TRUE(get(root + "/extracted/exefs/main") == main) << "the game's code is gone";
      EXPECT_EQ(vellrun({"--status"}).out, "build\n") << e.err;
      outcomes.insert(code_new ? "new" : "old");
    }
    EXPECT_GE(kills, 4) << entry << ": the swap moves two folders aside and two in";
    EXPECT_EQ(outcomes, (std::set<std::string>{"new", "old"})) << entry;
  }
}

// What a start finds set aside in extracted/.staging/old and may not put
// back: no entry of the game's kind (a small file for the code, a pipe for
// the data, a folder for the image), a link or a mount in the old folder's
// place or inside it, another game's code. Every start leaves it where it is
// with one line naming it, the current game stays (--status still answers
// for it), nothing outside the data folder changes, and a setup is refused
// before it copies, naming the folder, with the old files kept. An empty old
// folder (a swap cut short before its first move) holds nothing to put back:
// it goes with the staging folder, and a setup runs.
TEST_F(SetupCli, WhatIsNotASetUpGameInTheOldFilesFolderIsLeftAndNamed) {
  const std::string x = root + "/extracted", old = x + "/.staging/old";
  const struct {
    const char *what;
    std::function<bool(SetupCli &)> plant;  // false: cannot run here (not root)
    const char *said;                        // the start's line; "" for none
  } cases[] = {
      {"the code a small file",
       [&](SetupCli &) {
         put(old + "/exefs", "small");
         return true;
       },
       "exefs in extracted/.staging/old is not a set-up game: left as it is\n"},
      {"a link in the old folder's place, to a folder of the player's",
       [&](SetupCli &t) {
         fs::create_directories(x + "/.staging");
         return symlink((t.s / "player").c_str(), old.c_str()) == 0;
       },
       "old in extracted/.staging is not a set-up game: left as it is\n"},
      {"the code a link to the player's code",
       [&](SetupCli &t) {
         fs::create_directories(old);
         return symlink((t.s / "player/exefs").c_str(), (old + "/exefs").c_str()) == 0;
       },
       "exefs in extracted/.staging/old is not a set-up game: left as it is\n"},
      {"the data a pipe",
       [&](SetupCli &) {
         fs::create_directories(old);
         return mkfifo((old + "/romfs").c_str(), 0644) == 0;
       },
       "romfs in extracted/.staging/old is not a set-up game: left as it is\n"},
      {"the code of another game",
       [&](SetupCli &t) {
         make_game(t.s / "another", RELEASE_BUILD_ID, 0x0100000000010000ull);
         fs::create_directories(old);
         fs::rename(t.s / "another/exefs", old + "/exefs");
         return true;
       },
       "exefs in extracted/.staging/old is not a set-up game: left as it is\n"},
      {"the image a folder", [&](SetupCli &) { return fs::create_directories(old + "/romfs.bin/msg"); },
       "romfs.bin in extracted/.staging/old is not a set-up game: left as it is\n"},
      {"the old folder a bind mount of the player's",
       [&](SetupCli &t) {
         if (geteuid() != 0) return false;
         fs::create_directories(old);
         return mount((t.s / "player").c_str(), old.c_str(), nullptr, MS_BIND, nullptr) == 0;
       },
       "old in extracted/.staging is not a set-up game: left as it is\n"},
      {"an empty old folder", [&](SetupCli &) { return fs::create_directories(old); }, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *d : {"src", "player", "another"}) fs::remove_all(s / d);
    fs::remove_all(root);
    fs::create_directories(root);
    make_game(x);
    make_game(s / "src");
    put(s / "src/romfs/new-copy", "new");
    make_game(s / "player");
    put(s / "player/exefs/players-own", "mine");
    const std::string main = get(x + "/exefs/main");
    if (!c.plant(*this)) {
      ADD_FAILURE() << "needs root for a bind mount (CI runs as root)";
      continue;
    }
    test_unmount unmount_at_end{old};
    const auto game = testsupport::tree_of(x), player = testsupport::tree_of(s / "player");
    const auto aside = testsupport::tree_of(x + "/.staging");
    const bool kept = *c.said != 0;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--status"}, {"--play"}, {"--status"}}) {
      const testsupport::child_result r = vellrun(args, {"CORVHOST_NO_LAUNCHER=1"});
      if (args[0] == "--status") EXPECT_EQ(r.out, "build\n") << r.err;
      if (kept) {
        EXPECT_NE(r.err.find("[setup] " + std::string(c.said)), std::string::npos) << args[0] << "\n" << r.err;
        EXPECT_EQ(r.err.find("put back"), std::string::npos) << r.err;
        EXPECT_TRUE(testsupport::tree_of(x) == game) << args[0] << ": the game folder changed\n" << r.err;
      } else {
        EXPECT_FALSE(fs::exists(x + "/.staging")) << r.err;
      }
      EXPECT_TRUE(get(x + "/exefs/main") == main) << args[0] << ": the game's code is gone\n" << r.err;
      EXPECT_TRUE(testsupport::tree_of(s / "player") == player) << args[0] << ": the player's folder changed\n"
                                                                << r.err;
    }
    const testsupport::child_result r = vellrun({"--setup", "src"}, build_tools(s / "record.txt"));
    EXPECT_TRUE(testsupport::tree_of(s / "player") == player) << "the player's folder changed\n" << r.err;
    if (!kept) {
      EXPECT_EQ(lines_of(r.out).back(), "done") << r.err;
      EXPECT_EQ(get(x + "/romfs/new-copy"), "new");
      continue;
    }
    EXPECT_EQ(lines_of(r.out).back(), "failed copy") << r.err;
    EXPECT_NE(r.err.find("[setup] could not make extracted/.staging: extracted/.staging/old holds what is not a "
                         "set-up game; move it out of the data folder, then set up again\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Copying"), std::string::npos) << r.err;
    EXPECT_TRUE(testsupport::tree_of(x + "/.staging") == aside) << "the old files were not kept\n" << r.err;
    EXPECT_TRUE(get(x + "/exefs/main") == main) << r.err;
    EXPECT_FALSE(fs::exists(x + "/romfs/new-copy")) << r.err;
  }
}

// A start killed right after any rename of its own recovery (the setup
// before it killed with both old folders aside and both new ones in): the
// next start goes on from there, and the old game ends up whole in its place,
// with nothing of the new one and nothing of the staging folder left.
TEST_F(SetupCli, ARecoveryKilledAtEachRenameIsFinishedByTheNextStart) {
  int kills = 0;
  for (int k = 1; k < 20; k++) {
    SCOPED_TRACE("a start killed at its recovery's rename " + std::to_string(k));
    fs::remove_all(s / "src");
    fs::remove_all(root);
    fs::create_directories(root);
    make_game(root + "/extracted");
    make_game(s / "src");
    put(s / "src/exefs/new-copy", "new");
    put(s / "src/romfs/new-copy", "new");
    const std::string old_game = tree_text(root + "/extracted");
    // The swap's fourth rename moves the new data in, after both old folders
    // went aside and the new code moved in.
    testsupport::child_result r = vellrun({"--setup", "src"}, {"LD_PRELOAD=" RENAME_KILL_SHIM, "VELL_KILL_RENAME_AT=4",
                                                               "VELL_KILL_RENAME_MATCH=/.staging"});
    ASSERT_EQ(r.code, 128 + SIGKILL) << r.err;
    ASSERT_TRUE(fs::exists(root + "/extracted/romfs/new-copy")) << "the kill came before the new data moved in\n"
                                                                 << r.err;
    r = vellrun({"--status"}, {"LD_PRELOAD=" RENAME_KILL_SHIM, "VELL_KILL_RENAME_AT=" + std::to_string(k),
                               "VELL_KILL_RENAME_MATCH=extracted/"});
    if (r.code != 128 + SIGKILL) {
      EXPECT_EQ(r.err.find("[kill]"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "build\n") << r.err;
      break;
    }
    kills++;
    r = vellrun({"--status"});
    EXPECT_EQ(r.out, "build\n") << r.err;
    EXPECT_EQ(tree_text(root + "/extracted"), old_game) << r.err;
    EXPECT_FALSE(fs::exists(root + "/extracted/.staging")) << r.err;
  }
  EXPECT_GE(kills, 4) << "the recovery moves two new folders back and two old ones in";
}

// A disk that fills up while the build writes the game code: the answer
// says that the disk is full and where, whichever step ran out of room, and
// the failed build leaves nothing half written in its cache.
TEST_F(SetupCli, ABuildThatFillsTheDiskSaysSoAndLeavesNoHalfWrittenFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs (CI runs as root)";
  ASSERT_EQ(mount("vell-test", root.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  test_unmount unmount_at_end{root};
  make_game(s / "src");
  std::vector<std::string> env = build_tools(s / "record.txt");
  // Sources of 100 KB each, 30 of them: three times the room there is.
  env.push_back("FAKEGEN_SALT=" + std::string(100000, 's'));
  env.push_back("FAKEGEN_CHUNKS=main=10,sdk=10,subsdk0=10");
  testsupport::child_result r = vellrun({"--setup", "src"}, env);
  EXPECT_EQ(lines_of(r.out).back(), "failed build") << r.err;
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[setup] game code: The disk is full. Free some space and build again ("), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" MB free in " + root + "/extracted/.gamebuild)"), std::string::npos) << r.err;
  // The generator's sources in their module folders as well as the cache's
  // own files at its top.
  int folders = 0;
  for (const auto &e : fs::recursive_directory_iterator(root + "/extracted/.gamebuild")) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) folders++;
    EXPECT_FALSE(name.size() > 4 && name.substr(name.size() - 4) == ".tmp") << e.path() << " is left";
    EXPECT_FALSE(name.size() > 8 && name.substr(name.size() - 8) == ".writing") << e.path() << " is left";
  }
  EXPECT_GT(folders, 0) << "the generator wrote no module folder: the disk filled up before it";
  EXPECT_EQ(vellrun({"--status"}).out, "build\n") << "the copied game files are kept";
}

// The project's own generator on a disk that fills up while it writes the
// sources: the failed build removes the sources it left under their
// temporary names in the module folders, and the game files stay.
TEST_F(SetupCli, AGeneratorThatFillsTheDiskLeavesNoHalfWrittenSources) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs (CI runs as root)";
  ASSERT_EQ(mount("vell-test", root.c_str(), "tmpfs", 0, "size=8m"), 0) << strerror(errno);
  test_unmount unmount_at_end{root};
  testsupport::child_result r = vellrun({"--setup", VELL_TESTGAME_GAME_DIR});
  ASSERT_EQ(lines_of(r.out).back(), "done") << r.err;
  // Built again from nothing with 24 KiB left: less than one module's sources
  // (the smallest of the test game's is 0.1 MB).
  fs::remove_all(root + "/extracted/.gamebuild");
  struct statvfs vfs;
  ASSERT_EQ(statvfs(root.c_str(), &vfs), 0);
  const uint64_t free_bytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
  ASSERT_GT(free_bytes, 24u << 10);
  {
    const int fd = open((root + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'f');
    for (uint64_t left = free_bytes - (24u << 10); left > 0;) {
      const size_t n = size_t(std::min<uint64_t>(left, block.size()));
      ASSERT_EQ(write(fd, block.data(), n), ssize_t(n)) << strerror(errno);
      left -= n;
    }
    close(fd);
  }
  r = vellrun({"--rebuild-code"});
  EXPECT_EQ(lines_of(r.out).back(), "failed build") << r.err;
  EXPECT_NE(r.err.find("[setup] game code: The disk is full."), std::string::npos) << r.err;
  int folders = 0;
  for (const auto &e : fs::recursive_directory_iterator(root + "/extracted/.gamebuild")) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) folders++;
    EXPECT_FALSE(name.size() > 4 && name.substr(name.size() - 4) == ".tmp") << e.path() << " is left";
  }
  EXPECT_GT(folders, 0) << "the generators made no module folder";
  EXPECT_EQ(vellrun({"--status"}).out, "ready\n") << "the game code built before is kept";
}

// One folder holding both the code and the game data: the code's files are
// copied one by one, and one of them that cannot be created (the data
// folder's file system out of files) ends in "failed copy" with the
// protocol's exit codes, the game set up before kept.
TEST_F(SetupCli, ACodeFileThatCannotBeCopiedFailsTheSetup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs (CI runs as root)";
  make_game(s / "src");
  for (const auto &e : fs::directory_iterator(s / "src/exefs")) fs::copy(e.path(), s / "src/romfs" / e.path().filename());
  fs::remove_all(s / "src/exefs");
  ASSERT_EQ(vellrun({"--check", "src/romfs"}).out, "ok\n");
  for (bool prepare : {false, true}) {
    SCOPED_TRACE(prepare ? "--prepare" : "--setup");
    fs::remove_all(root);
    fs::create_directories(root);
    ASSERT_EQ(mount("vell-test", root.c_str(), "tmpfs", 0, "size=64m,nr_inodes=200"), 0) << strerror(errno);
    test_unmount unmount_at_end{root};
    make_game(root + "/extracted");
    const std::string main = get(root + "/extracted/exefs/main");
    // Every file the file system has left taken but three: the staging
    // folder, its exefs folder and "main" get one each, "sdk" none.
    std::vector<std::string> fillers;
    for (int i = 0;; i++) {
      const std::string f = root + "/filler" + std::to_string(i);
      const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) break;
      close(fd);
      fillers.push_back(f);
    }
    ASSERT_GE(fillers.size(), 3u);
    for (int i = 0; i < 3; i++) {
      fs::remove(fillers.back());
      fillers.pop_back();
    }
    testsupport::child_result r = vellrun({prepare ? "--prepare" : "--setup", "src/romfs"});
    EXPECT_EQ(r.code, prepare ? 11 : 1) << r.err;
    if (!prepare) EXPECT_EQ(lines_of(r.out).back(), "failed copy") << r.out;
    EXPECT_NE(r.err.find("/sdk to extracted/.staging/exefs/sdk: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[setup] the game files set up before are kept"), std::string::npos) << r.err;
    for (const std::string &f : fillers) fs::remove(f);
    EXPECT_TRUE(get(root + "/extracted/exefs/main") == main);
    EXPECT_EQ(vellrun({"--status"}).out, "build\n");
  }
}

// Every way --setup ends before a build, and the build tools missing, with
// --prepare's dialect beside it: its lines, no failure line, the verdict as
// exit code.
TEST_F(SetupCli, SetupAndPrepareTranscripts) {
  const std::string copying =
      "phase copying 0.000\n"
      "phase copying 0.149\n"
      "phase copying 0.150\n";
  const struct {
    const char *what;
    std::function<void(SetupCli &)> make;
    std::vector<std::string> env;
    std::string setup_out, prepare_out;
    int prepare_code;
  } cases[] = {
      {"nothing there", [](SetupCli &) {}, {}, "phase looking 0.000\nfailed not_found\n",
       "progress 0.000 Looking for the game files\n", 8},
      {"a package", [](SetupCli &t) { put(t.s / "src/game.xci", "package"); }, {},
       "phase looking 0.000\nfailed package\n", "progress 0.000 Looking for the game files\n", 9},
      {"another release",
       [](SetupCli &t) { make_game(t.s / "src", "AA51E0A9B7724D16F08E2A95C4D7310BE6A2F958"); }, {},
       "phase looking 0.000\nfailed version\n", "progress 0.000 Looking for the game files\n", 10},
      {"the update", [](SetupCli &t) { make_game(t.s / "src", RELEASE_BUILD_ID, UPDATE_PROGRAM_ID); }, {},
       "phase looking 0.000\nfailed update\n", "progress 0.000 Looking for the game files\n", 15},
      {"a bad RomFS image",
       [](SetupCli &t) {
         make_game(t.s / "src");
         fs::remove_all(t.s / "src/romfs");
         put(t.s / "src/romfs.bin", std::string(200, 'x'));
       },
       {}, "phase looking 0.000\nfailed bad_image\n", "progress 0.000 Looking for the game files\n", 14},
      // CI runs as root: a file where the game folder must be is what no
      // write access looks like there. It holds no old game files to
      // remove, so the copy is where it fails.
      {"no write access",
       [](SetupCli &t) {
         make_game(t.s / "src");
         put(t.root + "/extracted", "a file");
       },
       {}, "phase looking 0.000\nphase copying 0.000\nfailed copy\n",
       "progress 0.000 Looking for the game files\nprogress 0.000 Copying the game files\n", 11},
      // Old game files that are a link to the player's own folder are never
      // removed through it, and the setup ends there.
      {"old game files that can't be removed",
       [](SetupCli &t) {
         make_game(t.s / "src");
         fs::create_directories(t.root + "/extracted");
         fs::create_directories(t.s / "player");
         fs::create_directory_symlink(t.s / "player", t.root + "/extracted/romfs");
       },
       {}, "phase looking 0.000\nfailed copy\n", "progress 0.000 Looking for the game files\n", 11},
      // The code is copied, the game data is not: a copy never goes through
      // a link, though the image it names is whole.
      {"game data that can't be copied",
       [](SetupCli &t) {
         make_game(t.s / "src");
         t.make_image(t.s / "src/romfs", t.s / "image.bin");
         fs::remove_all(t.s / "src/romfs");
         fs::create_symlink(t.s / "image.bin", t.s / "src/romfs.bin");
       },
       {}, "phase looking 0.000\nphase copying 0.000\nfailed copy\n",
       "progress 0.000 Looking for the game files\nprogress 0.000 Copying the game files\n", 11},
      {"no compiler", [](SetupCli &t) { make_game(t.s / "src"); }, {"PATH=/nonexistent"},
       "phase looking 0.000\n" + copying + "failed tools\n",
       "progress 0.000 Looking for the game files\n"
       "progress 0.000 Copying the game files\n"
       "progress 0.149 Copying the game files\n"
       "progress 0.150 Copying the game files\n",
       13},
  };
  for (const auto &c : cases) {
    for (bool prepare : {false, true}) {
      fs::remove_all(s / "src");
      fs::remove_all(root);
      fs::create_directories(root);
      c.make(*this);
      testsupport::child_result r = vellrun({prepare ? "--prepare" : "--setup", "src"}, c.env);
      EXPECT_EQ(r.out, prepare ? c.prepare_out : c.setup_out) << c.what << (prepare ? " (prepare)" : "") << "\n"
                                                             << r.err;
      EXPECT_EQ(r.code, prepare ? c.prepare_code : 1) << c.what << (prepare ? " (prepare)" : "");
    }
  }
}

TEST_F(SetupCli, OtherOptions) {
  // --rebuild-code without game files, and with the update's.
  // Each says in a sentence what is missing.
  testsupport::child_result r = vellrun({"--rebuild-code"});
  EXPECT_EQ(r.out, "failed not_found\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[setup] rebuilding the game code from the game files set up already\n"), std::string::npos);
  EXPECT_NE(r.err.find("[setup] no game files set up: there is no extracted/exefs folder; set the game files up "
                       "first\n"),
            std::string::npos)
      << r.err;
  make_game(root + "/extracted", RELEASE_BUILD_ID, UPDATE_PROGRAM_ID);
  r = vellrun({"--rebuild-code"});
  EXPECT_EQ(r.out, "failed not_found\n");
  EXPECT_NE(r.err.find("[setup] no game files set up: extracted/exefs/main.npdm is missing or belongs to another "
                       "program"),
            std::string::npos)
      << r.err;
  make_game(root + "/extracted");
  fs::remove_all(root + "/extracted/romfs");
  fs::remove(root + "/extracted/romfs.bin");
  r = vellrun({"--rebuild-code"});
  EXPECT_EQ(r.out, "failed not_found\n");
  EXPECT_NE(r.err.find("[setup] no game files set up: there is no game RomFS (a romfs folder or a romfs.bin image) "
                       "in extracted"),
            std::string::npos)
      << r.err;
  // --build-romfs: nothing on standard output either way.
  fs::remove_all(root + "/extracted");
  r = vellrun({"--build-romfs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("romfs image: no game RomFS (a romfs folder or a romfs.bin image) in extracted\n"),
            std::string::npos);
  make_game(root + "/extracted");
  r = vellrun({"--build-romfs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
  // The last setup option wins; a folder option without its folder is none.
  r = vellrun({"--setup", "src", "--status"});
  EXPECT_EQ(r.out, "build\n");
  // (The start screen is due, and not allowed: the runtime says so and ends.)
  r = vellrun({"--check"}, {"CORVHOST_NO_LAUNCHER=1", "CORVHOST_FORCE_LAUNCHER=1"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("CORVHOST_NO_LAUNCHER is set: not showing the start screen"), std::string::npos) << r.err;
  // A relative folder that exists is read before the data root becomes the
  // working folder.
  make_game(s / "src");
  r = vellrun({"--check", "src"});
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_NE(r.err.find("[setup] " + s.path() + "/src: exefs "), std::string::npos) << r.err;
}

// With standard error on /dev/null the runtime keeps a log file of its own;
// the answers still reach the caller's standard output.
TEST_F(SetupCli, AnswersWhenStandardErrorIsNull) {
  make_game(root + "/extracted");
  // A copy of its own: the log it keeps is made beside the program.
  const std::string bin = s / "bin", program = bin + "/vellrun";
  fs::create_directories(bin);
  fs::copy_file(VELLRUN, program);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    const std::string data = "CORVHOST_DATA_ROOT=" + root;
    char *envp[] = {const_cast<char *>(data.c_str()), const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("--status"), nullptr};
    execve(program.c_str(), argv, envp);
    _exit(98);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(text, "build\n");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_TRUE(present(bin + "/game.log")) << "the runtime kept no log of its own";
}

// --prepare without CORVHOST_DATA_ROOT makes the program's folder the data root.
TEST_F(SetupCli, PrepareUsesTheProgramsFolder) {
  const std::string bin = s / "bin";
  fs::create_directories(bin);
  fs::copy_file(VELLRUN, bin + "/vellrun");
  testsupport::child_result r = testsupport::run_child(bin + "/vellrun", {"--prepare", "nowhere"}, {}, s.path(), s.path());
  EXPECT_EQ(r.out, "progress 0.000 Looking for the game files\n");
  EXPECT_EQ(r.code, 8);
  EXPECT_NE(r.err.find("[paths] data: " + bin + "\n"), std::string::npos) << r.err;
}

// ---- builds ----

// Two setups of the same files give the same library, byte for byte, even
// when the generators finish in another order (main's table held back until
// a compile runs) and so hand the build its sources in another order.
TEST_F(SetupCli, TwoSetupsOfTheSameFilesLinkTheSameLibrary) {
  make_game(s / "src");
  std::string libs[2];
  for (int i = 0; i < 2; i++) {
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string record = s / ("record" + std::to_string(i) + ".txt");
    std::vector<std::string> env = build_tools(record);
    env.push_back("FAKEGEN_CHUNKS=main=4,sdk=3");
    if (i == 1) env.push_back("FAKEGEN_WAIT_COMPILE=main");
    testsupport::child_result r = vellrun({"--setup", "src"}, env);
    ASSERT_EQ(lines_of(r.out).back(), "done") << r.out << r.err;
    libs[i] = get(root + "/extracted/corvgame.dll");
    ASSERT_FALSE(libs[i].empty());
  }
  EXPECT_TRUE(libs[0] == libs[1]) << "the two libraries differ";
}

TEST_F(SetupCli, SetupBuildsAndReportsInOrder) {
  for (bool image : {false, true}) {
    fs::remove_all(root);
    fs::remove_all(s / "src");
    fs::create_directories(root);
    make_game(s / "src");
    if (image) {
      make_image(s / "src/romfs", s / "src/romfs.bin");
      fs::remove_all(s / "src/romfs");
    }
    testsupport::child_result r = vellrun({"--setup", "src"}, build_tools(s / "record.txt"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> l = lines_of(r.out);
    ASSERT_GE(l.size(), 5u);
    EXPECT_EQ(l[0], "phase looking 0.000");
    EXPECT_EQ(l[1], "phase copying 0.000");
    if (image) EXPECT_EQ(l[2], "phase reading 0.150") << "an image is copied without progress lines";
    EXPECT_EQ(l[l.size() - 2], "phase finishing 1.000");
    EXPECT_EQ(l.back(), "done");
    // Phases move forward and fractions never fall.
    static const char *const order[] = {"looking", "copying", "reading", "compiling", "finishing"};
    int last_phase = 0;
    double last_fraction = 0;
    for (size_t i = 0; i + 1 < l.size(); i++) {
      char word[32];
      double f;
      ASSERT_EQ(sscanf(l[i].c_str(), "phase %31s %lf", word, &f), 2) << l[i];
      int p = int(std::find(std::begin(order), std::end(order), std::string(word)) - std::begin(order));
      EXPECT_GE(p, last_phase) << l[i];
      EXPECT_GE(f, last_fraction) << l[i];
      EXPECT_EQ(l[i], l[i].substr(0, l[i].find('.') + 4)) << "three decimals";
      last_phase = p;
      last_fraction = f;
    }
    r = vellrun({"--status"});
    EXPECT_EQ(r.out, "ready\n");
  }
  // --prepare speaks its own dialect to the end.
  testsupport::child_result r = vellrun({"--prepare", "src"}, build_tools(s / "record2.txt"));
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> l = lines_of(r.out);
  EXPECT_EQ(l.front(), "progress 0.000 Looking for the game files");
  EXPECT_EQ(l.back(), "progress 1 Ready");
  for (size_t i = 0; i + 1 < l.size(); i++) {
    double f;
    char text[64];
    EXPECT_EQ(sscanf(l[i].c_str(), "progress %lf %63s", &f, text), 2) << l[i];
  }
}

TEST_F(SetupCli, FailedCompileIsABuildFailure) {
  make_game(root + "/extracted");
  std::vector<std::string> env = build_tools(s / "record.txt");
  env.push_back("REC_FAIL=main_001");
  env.push_back("FAKEGEN_CHUNKS=main=3");
  testsupport::child_result r = vellrun({"--rebuild-code"}, env);
  EXPECT_EQ(lines_of(r.out).back(), "failed build");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("[gamebuild] compiling extracted/.gamebuild/main/main_001.c failed: fatal error: recorded "
                       "failure of main_001\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[setup] game code: the game code didn't compile\n"), std::string::npos);
  EXPECT_NE(r.err.find("[setup] build\n"), std::string::npos);
  for (const std::string &l : lines_of(r.out)) EXPECT_EQ(l.rfind("phase ", 0) == 0 || l == "failed build", true) << l;
  EXPECT_EQ(vellrun({"--status"}).out, "build\n");
}

// A damaged module is named, and nothing is removed, copied or built for it.
TEST_F(SetupCli, DamagedModuleIsNamedBeforeAnythingChanges) {
  make_game(root + "/extracted");
  put(root + "/extracted/corvgame.dll", "a library that played");
  make_game(s / "src");
  fs::resize_file(s / "src/exefs/subsdk0", 0x200);
  testsupport::child_result r = vellrun({"--setup", "src"}, build_tools(s / "record.txt"));
  EXPECT_EQ(r.out, "phase looking 0.000\nfailed version\n") << r.err;
  EXPECT_NE(r.err.find("src/exefs/subsdk0 is damaged: it is cut short; extract the game files again\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(get(root + "/extracted/corvgame.dll"), "a library that played");
  EXPECT_TRUE(fs::exists(root + "/extracted/romfs/msg/hello.txt"));
  EXPECT_EQ(get(s / "record.txt"), "") << "no generator or compiler ran";
}

// A setup or rebuild whose build fails keeps the game library that played
// before, with its id, until a build installs new ones.
TEST_F(SetupCli, FailedBuildKeepsTheGameThatPlayed) {
  make_game(s / "src");
  ASSERT_EQ(vellrun({"--setup", "src"}, build_tools(s / "record.txt")).code, 0);
  const std::string lib = get(root + "/extracted/corvgame.dll"), id = get(root + "/extracted/corvgame.dll.id");
  ASSERT_FALSE(lib.empty());
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--setup", "src"}, std::vector<std::string>{"--rebuild-code"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> env = build_tools(s / "record-fail.txt");
    env.push_back("REC_FAIL=main_001");
    env.push_back("FAKEGEN_CHUNKS=main=3");
    fs::remove_all(root + "/extracted/.gamebuild");  // build everything again, so the compile is reached
    testsupport::child_result r = vellrun(args, env);
    EXPECT_EQ(lines_of(r.out).back(), "failed build") << r.out << r.err;
    EXPECT_NE(r.err.find("[setup] the game code built before is kept: the game still plays as it did\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(get(root + "/extracted/corvgame.dll"), lib);
    EXPECT_EQ(get(root + "/extracted/corvgame.dll.id"), id);
    EXPECT_EQ(vellrun({"--status"}).out, "ready\n");
  }
}

// Compile jobs start on the first chunk sources while the generator still
// writes: main's generator holds its table back until a chunk is compiling.
TEST_F(SetupCli, CompilingOverlapsGenerating) {
  make_game(root + "/extracted");
  std::vector<std::string> env = build_tools(s / "record.txt");
  env.push_back("FAKEGEN_WAIT_COMPILE=main");
  env.push_back("FAKEGEN_CHUNKS=main=4,sdk=2,subsdk0=1");
  testsupport::child_result r = vellrun({"--rebuild-code"}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<event> rec = parse_record(get(s / "record.txt"));
  EXPECT_EQ(count_kind(rec, "gen-timeout"), 0);
  size_t first_chunk = rec.size(), main_end = rec.size();
  for (size_t i = 0; i < rec.size(); i++) {
    if (rec[i].kind == "cc-start" && rec[i].name != "gamelib_entry" && rec[i].name != "link" && first_chunk == rec.size())
      first_chunk = i;
    if (rec[i].kind == "gen-end" && rec[i].name == "main") main_end = i;
  }
  EXPECT_LT(first_chunk, main_end);
}

// A second build on a game folder whose cache another process holds fails
// with the cache's text; once the holder is killed the folder builds.
TEST_F(SetupCli, SecondProcessIsRefusedWhileTheFirstHoldsTheCache) {
  make_game(root + "/extracted");
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const std::string game = root + "/extracted";
  pid_t holder = fork();
  if (holder == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execl(BUILD_CACHE_PROBE, BUILD_CACHE_PROBE, "hold", game.c_str(), (char *)nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  char line[8] = "";
  ASSERT_EQ(read(from_child[0], line, 7), 7);
  testsupport::child_result r = vellrun({"--rebuild-code"}, build_tools(s / "record.txt"));
  EXPECT_EQ(lines_of(r.out).back(), "failed build");
  EXPECT_NE(r.err.find("[setup] game code: This game folder is already being compiled by another process.\n"),
            std::string::npos)
      << r.err;
  kill(holder, SIGKILL);
  int st;
  waitpid(holder, &st, 0);
  close(to_child[1]);
  close(from_child[0]);
  r = vellrun({"--rebuild-code"}, build_tools(s / "record2.txt"));
  EXPECT_EQ(lines_of(r.out).back(), "done") << r.err;
}

// Ctrl-C in the middle of a build (SIGINT to the process group, as a terminal
// sends it) ends the runtime and its children; the next build compiles only
// what the first did not finish, and the entry, which every build compiles.
TEST_F(SetupCli, InterruptedBuildResumesWhatIsMissing) {
  make_game(root + "/extracted");
  const std::string rec1 = s / "record1.txt", rec2 = s / "record2.txt";
  // Ten units: the entry, main 000-002 and table, sdk 000-001 and table,
  // subsdk0 000 and table. The tenth compile to start holds.
  std::vector<std::string> env = build_tools(rec1);
  env.push_back("FAKEGEN_CHUNKS=main=3,sdk=2,subsdk0=1");
  env.push_back("REC_HOLD_INDEX=10");
  env.push_back("REC_RELEASE=" + s / "never");
  env.push_back("CORVHOST_DATA_ROOT=" + root);
  env.push_back("PATH=/usr/bin:/bin");
  const pid_t pid = start_vellrun({"--rebuild-code"}, env, "out1.txt", "err1.txt", true);
  // Nine compiles ended and their objects taken into the cache (the build
  // does that when it next polls them), the tenth held.
  std::string held;
  ASSERT_TRUE(eventually([&] {
    std::vector<event> r = parse_record(get(rec1));
    if (compiles(r).size() < 10 || count_kind(r, "cc-end") < 9) return false;
    int receipts = 0;
    for (const std::string &e : entries(root + "/extracted/.gamebuild"))
      receipts += e.size() > 8 && e.compare(e.size() - 8, 8, ".receipt") == 0;
    held = compiles(r)[9];
    return receipts == 9;
  })) << get(rec1);
  kill(-pid, SIGINT);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT);
  // The held compile died with the runtime.
  EXPECT_EQ(count_kind(parse_record(get(rec1)), "cc-end"), 9);
  // The stopped build is offered for resuming, which a failed one is not.
  EXPECT_EQ(vellrun({"--status"}).out, "build\nresumable\n");

  std::vector<std::string> env2 = build_tools(rec2);
  env2.push_back("FAKEGEN_CHUNKS=main=3,sdk=2,subsdk0=1");
  testsupport::child_result r = vellrun({"--rebuild-code"}, env2);
  ASSERT_EQ(lines_of(r.out).back(), "done") << r.err;
  std::vector<std::string> again = compiles(parse_record(get(rec2)));
  EXPECT_EQ(std::set<std::string>(again.begin(), again.end()), (std::set<std::string>{held, "gamelib_entry"}));
  EXPECT_NE(r.err.find("compiled " + std::to_string(again.size()) + " objects"), std::string::npos) << r.err;
}

// A runtime killed mid-build takes every process of its build with it: the
// compile it started and what that compile started in turn.
TEST_F(SetupCli, AKilledRuntimeLeavesNoProcessOfItsBuild) {
  make_game(root + "/extracted");
  const std::string rec = s / "record.txt";
  std::vector<std::string> env = build_tools(rec);
  env.push_back("REC_HOLD_INDEX=2");
  env.push_back("REC_GRANDCHILD=1");
  env.push_back("REC_RELEASE=" + s / "never");
  env.push_back("CORVHOST_DATA_ROOT=" + root);
  env.push_back("PATH=/usr/bin:/bin");
  const pid_t pid = start_vellrun({"--rebuild-code"}, env, "out.txt", "err.txt", false);
  // The record's "cc-start NAME PID" and "grandchild NAME PID" lines.
  auto pids = [&](const char *kind) {
    std::vector<pid_t> out;
    for (const std::string &l : lines_of(get(rec))) {
      char k[32];
      int p = 0;
      if (sscanf(l.c_str(), "%31s %*s %d", k, &p) == 2 && strcmp(k, kind) == 0) out.push_back(pid_t(p));
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !pids("grandchild").empty(); })) << get(rec) << get(s / "err.txt");
  std::vector<pid_t> build = pids("grandchild"), compiles = pids("cc-start");
  build.insert(build.end(), compiles.begin(), compiles.end());
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto alive = [](pid_t p) {
    std::string stat = get("/proc/" + std::to_string(p) + "/stat");
    if (stat.empty()) return false;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  for (pid_t p : build) EXPECT_TRUE(eventually([&] { return !alive(p); }, 120)) << "process " << p << " outlived the runtime";
}

// While one setup runs on a data folder, a second one there (a second
// launcher, the command line) is refused before it touches a file; the lock
// goes with the first process, however it ends.
TEST_F(SetupCli, ASecondSetupOnOneDataFolderIsRefused) {
  make_game(s / "src");
  const std::string rec1 = s / "record1.txt";
  std::vector<std::string> env = build_tools(rec1);
  env.push_back("REC_HOLD_INDEX=1");
  env.push_back("REC_RELEASE=" + s / "never");
  env.push_back("CORVHOST_DATA_ROOT=" + root);
  env.push_back("PATH=/usr/bin:/bin");
  const pid_t pid = start_vellrun({"--setup", "src"}, env, "out1.txt", "err1.txt", true);
  ASSERT_TRUE(eventually([&] { return !compiles(parse_record(get(rec1))).empty(); })) << get(s / "err1.txt");
  const std::string copied = get(root + "/extracted/exefs/main");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--setup", "src"}, std::vector<std::string>{"--rebuild-code"}}) {
    testsupport::child_result r = vellrun(args, build_tools(s / "record2.txt"));
    EXPECT_EQ(r.out, "failed busy\n") << args[0] << r.err;
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[setup] another setup is running on this data folder; wait for it to finish, then set up "
                         "again\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(get(root + "/extracted/exefs/main"), copied);
  EXPECT_EQ(get(s / "record2.txt"), "") << "the refused setups ran no tool";
  kill(-pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  testsupport::child_result r = vellrun({"--setup", "src"}, build_tools(s / "record3.txt"));
  EXPECT_EQ(lines_of(r.out).back(), "done") << r.err;
}

// A status query on a data folder it can't write, with a display there to
// open windows on: it answers on its output and ends, as without a display,
// and opens no window that would wait for a click. A folder that can't be
// made (its parent is a file) holds no game; a read-only mount is read.
TEST_F(SetupCli, AStatusQueryOnAnUnwritableDataFolderAnswersWithoutAWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a read-only bind mount (CI runs as root)";
  std::string err;
  ASSERT_TRUE(xvfb_start(err)) << err;
  put(s / "a-file", "not a folder");
  make_game(root + "/extracted");
  ASSERT_EQ(mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  test_unmount unmount_at_end{root};
  ASSERT_EQ(mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
  const struct {
    const char *what;
    std::string data_root, answer;
  } cases[] = {
      {"under a file", s / "a-file/data", "none\n"},
      {"a read-only mount", root, "build\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The bound only ends a hang: the query answers at once.
    const testsupport::child_result r = testsupport::run_child(
        VELLRUN, {"--status"}, {"CORVHOST_DATA_ROOT=" + c.data_root, "DISPLAY=" + xvfb_display()}, s.path(), s.path(),
        120);
    EXPECT_FALSE(r.killed) << "the query waited (on a window?)\n" << r.err;
    EXPECT_EQ(r.out, c.answer) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.data_root), std::string::npos) << "the log names the folder\n" << r.err;
  }
}

// The synthetic test game, set up with the project's own generator and the
// system's clang, found as an installed runtime finds them; then played.
TEST_F(SetupCli, TestGameSetsUpAndPlays) {
  testsupport::child_result r = vellrun({"--setup", VELL_TESTGAME_GAME_DIR});
  ASSERT_EQ(lines_of(r.out).back(), "done") << r.out << r.err;
  EXPECT_NE(r.err.find("[gamebuild] generator " VELL_CORVGEN_STANDIN ", compiler /usr/bin/clang"), std::string::npos)
      << r.err;
  EXPECT_EQ(get(root + "/extracted/corvgame.dll.id"), std::string(VELL_TESTGAME_ID) + "\n");
  EXPECT_EQ(vellrun({"--status"}).out, "ready\n");
  // Playing opens the game window, here on a private X server.
  std::string err;
  ASSERT_TRUE(xvfb_start(err)) << err;
  std::vector<std::string> play_env = {"CORVHOST_NO_LAUNCHER=1", "DISPLAY=" + xvfb_display()};
  if (const char *icd = getenv("VK_ICD_FILENAMES")) play_env.push_back(std::string("VK_ICD_FILENAMES=") + icd);
  r = vellrun({"--play"}, play_env);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("all checks passed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[gamelib] extracted/corvgame.dll"), std::string::npos) << r.err;

  // A setup while the game plays is refused and names the game: the game,
  // held still once its main thread starts, keeps its files and library.
  play_env.push_back("CORVHOST_DATA_ROOT=" + root);
  const pid_t game = start_vellrun({"--play"}, play_env, "play-out.txt", "play-err.txt", true);
  ASSERT_TRUE(eventually([&] { return get(s / "play-err.txt").find("[boot] main thread") != std::string::npos; }))
      << get(s / "play-err.txt");
  kill(-game, SIGSTOP);
  const std::string lib = get(root + "/extracted/corvgame.dll");
  r = vellrun({"--setup", VELL_TESTGAME_GAME_DIR});
  kill(-game, SIGCONT);
  EXPECT_EQ(r.out, "failed busy\n") << r.err;
  EXPECT_NE(r.err.find("[setup] the game is running on this data folder (vellrun, process " + std::to_string(game) +
                       "); quit it, then set up again\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(get(root + "/extracted/corvgame.dll") == lib);
  int st = 0;
  waitpid(game, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << get(s / "play-err.txt");
}

}  // namespace
