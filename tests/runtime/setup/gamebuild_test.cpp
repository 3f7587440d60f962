// The game-code build in this process, with real child processes: a test
// generator and a recording compiler (which runs the real clang unless told
// otherwise), and the shipped game-library sources beside this program, as
// they are beside vellrun. Also the child table and the export check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "gamebuild_fixture.h"
#include "platform/plat_proc.h"
#include "core/data/rt_paths.h"
#include "setup/build_cache.h"
#include "setup/gamebuild.h"
#include "setup/gamebuild_exports.h"
#include "setup/gamebuild_procs.h"
#include "setup/gamebuild_tools.h"
#include "support/child_run.h"
#include "support/own_process.h"

using namespace setup_test;

namespace {

// ---- the build ----

TEST_F(GamebuildRun, BuildsAndInstallsTheLibrary) {
  setenv("FAKEGEN_CHUNKS", "main=3,sdk=2,subsdk0=1", 1);
  build_run r = build(4);
  ASSERT_TRUE(r.ok) << r.message;
  expect_monotonic(r);
  EXPECT_EQ(r.reports.front(), (std::pair<double, std::string>{0.0, "Checking completed build files..."}));
  EXPECT_EQ(r.reports.back(), (std::pair<double, std::string>{1.0, "Finishing..."}));
  EXPECT_EQ(get(g_root + "/extracted/corvgame.dll.id"), "638eb40b82156190-3C51E0A9B7724D16\n");
  // Every unit compiled once, the entry first in the list of objects, and the
  // library is a real one exporting the tables with the game's identity.
  std::vector<std::string> c = compiles(r.record);
  EXPECT_EQ(std::set<std::string>(c.begin(), c.end()),
            (std::set<std::string>{"gamelib_entry", "main_000", "main_001", "main_002", "main_table", "sdk_000",
                                   "sdk_001", "sdk_table", "subsdk0_000", "subsdk0_table"}));
  EXPECT_EQ(c.size(), 10u);
  std::string out;
  testsupport::child_result nm =
      testsupport::run_child("/usr/bin/nm", {"-D", "--defined-only", g_root + "/extracted/corvgame.dll"}, {}, "/",
                             g_root);
  EXPECT_NE(nm.out.find(" T corvgame_tables\n"), std::string::npos) << nm.out;
  EXPECT_EQ(nm.out.find("f_"), std::string::npos) << "translated functions stay hidden";
  EXPECT_FALSE(build_cache_resumable(game.c_str()));

  // The next build regenerates (the records went with the installation) and
  // reuses every object but the entry's.
  build_run again = build(4);
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_EQ(count_kind(again.record, "gen-start"), 3);
  EXPECT_EQ(compiles(again.record), (std::vector<std::string>{"gamelib_entry"}));
}

TEST_F(GamebuildRun, LargestSourceFirst) {
  setenv("FAKEGEN_CHUNKS", "main=6,sdk=4,subsdk0=3", 1);
  setenv("REC_FIRST_WAITS_GEN", "1", 1);
  setenv("REC_LINK_STATUS", "1", 1);  // a failed link keeps the sources for the sizes below
  build_run r = build(1);
  EXPECT_STREQ(r.message, "the game code didn't link");
  // Once the generators are done every unit is known: from the second start on
  // each compile takes the largest source left.
  std::vector<std::string> c = compiles(r.record);
  ASSERT_EQ(c.size(), 17u);
  std::map<std::string, uint64_t> size;
  for (const std::string &u : c)
    size[u] = u == "gamelib_entry" ? fs::file_size(VELL_GAMELIB_SRC "/gamelib_entry.c")
                                   : fs::file_size(cache() + "/" + u.substr(0, u.find('_')) + "/" + u + ".c");
  for (size_t i = 2; i < c.size(); i++)
    EXPECT_GE(size[c[i - 1]], size[c[i]]) << c[i - 1] << " before " << c[i];
  EXPECT_EQ(most_at_once(r.record), 1);
}

TEST_F(GamebuildRun, HonoursTheJobCap) {
  setenv("REC_FAKE", "1", 1);
  setenv("FAKEGEN_CHUNKS", "main=30,sdk=30,subsdk0=10", 1);
  const struct {
    int jobs, cap;
  } cases[] = {{3, 3}, {0, 1}, {-5, 1}, {100, 64}};
  for (const auto &c : cases) {
    // Each of the first `cap` compiles waits until `cap` have started, so the
    // cap is reached; the record shows that it is never passed.
    setenv("REC_WAIT_STARTS", std::to_string(c.cap).c_str(), 1);
    build_run r = build(c.jobs);
    EXPECT_FALSE(r.ok);  // fake objects do not link
    EXPECT_STREQ(r.message, "the game code didn't link") << c.jobs;
    EXPECT_EQ(most_at_once(r.record), c.cap) << c.jobs << " jobs";
    EXPECT_EQ(count_kind(r.record, "cc-timeout"), 0) << c.jobs << " jobs";
    EXPECT_EQ(compiles(r.record).size(), 74u) << c.jobs << " jobs";
    fs::remove_all(cache());
  }
}

TEST_F(GamebuildRun, LinkInterruptedIsACancelButNotResumable) {
  setenv("REC_LINK_STATUS", "130", 1);
  build_run r = build(4);
  EXPECT_FALSE(r.ok);
  EXPECT_STREQ(r.message, "Compilation cancelled. Completed files are kept for Resume.");
  // The callback did not ask for the cancel: the build counts as failed.
  EXPECT_FALSE(build_cache_resumable(game.c_str()));
}

TEST_F(GamebuildRun, FailuresNameTheirStep) {
  const struct {
    const char *what;
    const char *var, *value;
    const char *message;
  } cases[] = {
      {"a generator fails", "FAKEGEN_FAIL", "sdk=3", "the game code couldn't be prepared"},
      {"a compile fails", "REC_FAIL", "main_001", "the game code didn't compile"},
  };
  for (const auto &c : cases) {
    SetUp();
    setenv("FAKEGEN_CHUNKS", "main=3,sdk=2,subsdk0=1", 1);
    setenv(c.var, c.value, 1);
    build_run r = build(4);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_STREQ(r.message, c.message) << c.what;
    EXPECT_EQ(gamebuild::recorded(), 0) << c.what << ": children left in the table";
    EXPECT_FALSE(build_cache_resumable(game.c_str())) << c.what;
    EXPECT_FALSE(present(g_root + "/extracted/corvgame.dll")) << c.what;
  }
}

// A source that vanished after its generation was recorded, before its turn:
// one job, the first held until the generators are done, and main_002 (one
// of the smallest sources, so taken late) deleted once main's record is saved.
TEST_F(GamebuildRun, VanishedSourceEndsTheBuild) {
  setenv("FAKEGEN_CHUNKS", "main=3,sdk=2,subsdk0=1", 1);
  setenv("REC_FIRST_WAITS_GEN", "1", 1);
  bool deleted = false;
  g_on_progress = [&] {
    if (!deleted && present(cache() + "/main.generation")) deleted = fs::remove(cache() + "/main/main_002.c");
  };
  build_run r = build(1);
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(r.ok);
  EXPECT_STREQ(r.message, "A generated source file is missing or unreadable.");
  for (const std::string &u : compiles(r.record)) EXPECT_NE(u, "main_002");
}

TEST_F(GamebuildRun, RefusesBeforeItStarts) {
  char message[256];
  gamebuild_progress p = {nullptr, 1, nullptr, 0};
  // A short exefs/main: refused before any tool is looked for, even in mode 1.
  put(g_root + "/extracted/exefs/main", "NSO0 short");
  setenv("CORVHOST_CC", "", 1);
  setenv("PATH", "/nonexistent", 1);
  for (int mode : {0, 1}) {
    p.mode = mode;
    EXPECT_FALSE(gamebuild_run("extracted", &p, message, sizeof message));
    EXPECT_STREQ(message, "the game files' exefs/main is missing or unreadable");
  }
  make_game(g_root + "/extracted");
  p.mode = 0;
  EXPECT_FALSE(gamebuild_run("extracted", &p, message, sizeof message));
  EXPECT_STREQ(message, "the game code builder is missing from this copy of CORV Zazere");
  setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_TRUE(gamebuild_available());  // the system's clang, on PATH
  // Mode 1 with every tool there, and no cache folder made.
  setenv("CORVHOST_CC", CC_RECORDER, 1);
  p.mode = 1;
  EXPECT_FALSE(gamebuild_run("extracted", &p, message, sizeof message));
  EXPECT_STREQ(message, "the iOS export isn't in this build of CORV Zazere");
  EXPECT_FALSE(present(cache()));
}

// Object paths are escaped in the linker's response file; a path that cannot
// be written there is refused.
TEST_F(GamebuildRun, ResponseFileEscapesPaths) {
  const std::string odd = "odd \"quoted\" back\\slash";
  make_game(g_root + "/" + odd + "/game");
  game = odd + "/game";
  build_run r = build(4);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(get(g_root + "/" + odd + "/game/corvgame.dll.id"), "638eb40b82156190-3C51E0A9B7724D16\n");

  const std::string broken = "line\nbreak";
  make_game(g_root + "/" + broken + "/game");
  game = broken + "/game";
  build_run refused = build(4);
  EXPECT_FALSE(refused.ok);
  EXPECT_STREQ(refused.message, "the game code didn't link");
  EXPECT_EQ(count_kind(refused.record, "cc-start") - int(compiles(refused.record).size()), 0) << "no link started";
}

// ---- the child table ----

TEST(GamebuildChildren, TableStopsAndClosesForGood) {
  // end_all closes the table for the rest of the process, so the case runs
  // in a process of its own: the children later cases start need it open.
  testsupport::in_own_process([] {
    // The children it starts die of the SIGINT the case sends: a test program
    // started in the background by a shell has SIGINT ignored, and the
    // children would inherit that.
    signal(SIGINT, SIG_DFL);
    // The child made a data root of its own and leaves by _exit, past the
    // environment's clean-up: it removes the root itself.
    struct own_root {
      ~own_root() {
        std::error_code ec;
        fs::remove_all(g_root, ec);
      }
    } gone;
    gamebuild::arg_list sleep_args;
    for (const char *a : {"/bin/sleep", "60"}) gamebuild::add(&sleep_args, a);
    plat_proc *a = gamebuild::spawn(&sleep_args, nullptr);
    plat_proc *b = gamebuild::spawn(&sleep_args, nullptr);
    plat_proc *c = gamebuild::spawn(&sleep_args, nullptr);
    ASSERT_TRUE(a && b && c);
    const int pid_c = plat_proc_pid(c);
    EXPECT_EQ(gamebuild::recorded(), 3);
    gamebuild::stop(a);  // removed first, then killed
    EXPECT_EQ(gamebuild::recorded(), 2);
    gamebuild::stop(a);  // no longer recorded: nothing
    EXPECT_EQ(gamebuild::recorded(), 2);
    EXPECT_EQ(gamebuild::poll(b), gamebuild::STILL_RUNNING);
    // A death by a signal is 128 + the signal, and the ended child leaves the table.
    kill(plat_proc_pid(b), SIGINT);
    int status = gamebuild::STILL_RUNNING;
    EXPECT_TRUE(eventually([&] { return (status = gamebuild::poll(b)) != gamebuild::STILL_RUNNING; }));
    EXPECT_EQ(status, 128 + SIGINT);
    EXPECT_EQ(gamebuild::recorded(), 1);
    // end_all kills what is recorded and closes the table: later starts fail
    // without starting anything, and polls never touch a handle again.
    gamebuild::end_all();
    EXPECT_EQ(gamebuild::recorded(), 0);
    EXPECT_NE(kill(pid_c, 0), 0);
    const std::string marker = g_root + "/started-after-end";
    gamebuild::arg_list touch;
    for (const char *t : {"/usr/bin/touch", marker.c_str()}) gamebuild::add(&touch, t);
    EXPECT_EQ(gamebuild::spawn(&touch, nullptr), nullptr);
    EXPECT_EQ(gamebuild::poll(c), gamebuild::TABLE_CLOSED);
    usleep(100000);
    EXPECT_FALSE(present(marker));
    gamebuild::args_free(&sleep_args);
    gamebuild::args_free(&touch);
  });
}

TEST(GamebuildChildren, StopEndsTheWholeTree) {
  // timeout(1) runs sleep as its own child: stopping timeout must end both.
  gamebuild::arg_list args;
  for (const char *a : {"/usr/bin/timeout", "120", "/bin/sleep", "120"}) gamebuild::add(&args, a);
  plat_proc *p = gamebuild::spawn(&args, nullptr);
  ASSERT_NE(p, nullptr);
  const int pid = plat_proc_pid(p);
  int grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return bool(f >> grandchild);
  }));
  gamebuild::stop(p);
  EXPECT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    return s.empty() || s.find(") Z ") != std::string::npos;
  }));
  gamebuild::args_free(&args);
}

TEST(GamebuildChildren, ArgumentListsKeepEveryText) {
  gamebuild::arg_list l;
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 100; i++) gamebuild::add(&l, std::to_string(i).c_str());
    ASSERT_EQ(l.count, 100);
    for (int i = 0; i < 100; i++) EXPECT_STREQ(l.texts[i], std::to_string(i).c_str());
    EXPECT_EQ(l.texts[100], nullptr);
    gamebuild::args_free(&l);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.texts, nullptr);
  }
  gamebuild::add_split(&l);
  ASSERT_EQ(l.count, 3);
  EXPECT_STREQ(l.texts[0], "-shared");
  EXPECT_STREQ(l.texts[1], "-fuse-ld=lld");
  EXPECT_STREQ(l.texts[2], "-lm");
  EXPECT_EQ(l.texts[3], nullptr);
  gamebuild::args_free(&l);
}

// The explanation of a failed child, as the log shows it.
TEST(GamebuildChildren, HelperFailedNamesTheLastLine) {
  const struct {
    const char *log;  // null: no log file
    int status;
    std::string line;
  } cases[] = {
      {"first\nthe real error\n\n\r\n", 1, "[gamebuild] x failed: the real error\n"},
      {"", 1, "[gamebuild] x failed: exit status 1\n"},
      {nullptr, 7, "[gamebuild] x failed: exit status 7\n"},
      {"", 512, "[gamebuild] x failed: exit status 0xC0000409 (a security check stopped it)\n"},
      {"boom\n", 512, "[gamebuild] x failed: exit status 0xC0000409 (a security check stopped it): boom\n"},
      {"no line feed at all", 3, "[gamebuild] x failed: no line feed at all\n"},
  };
  for (const auto &c : cases) {
    const std::string log = g_root + "/child.log", err = g_root + "/stderr.txt";
    fs::remove(log);
    if (c.log) put(log, c.log);
    fflush(stderr);
    int saved = dup(2);
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    gamebuild::helper_failed("x", c.status, log.c_str());
    dup2(saved, 2);
    close(fd);
    close(saved);
    EXPECT_EQ(get(err), c.line);
  }
  // A long last line is cut to 299 characters.
  put(g_root + "/child.log", "start\n" + std::string(400, 'y') + "\n");
  fflush(stderr);
  int saved = dup(2);
  int fd = open((g_root + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  gamebuild::helper_failed("x", 1, (g_root + "/child.log").c_str());
  dup2(saved, 2);
  close(fd);
  close(saved);
  EXPECT_EQ(get(g_root + "/stderr.txt"), "[gamebuild] x failed: " + std::string(299, 'y') + "\n");
}

// ---- the export check ----

// The names the ELF reader sees agree with readelf's, on the runtime itself.
TEST(GamebuildExports, AgreesWithReadelf) {
  std::vector<std::string> defined, needed;
  std::string why;
  ASSERT_TRUE(elf_dynamic_names(VELLRUN, &defined, &needed, &why)) << why;
  testsupport::child_result r =
      testsupport::run_child("/usr/bin/readelf", {"--dyn-syms", "-W", VELLRUN}, {}, "/", g_root);
  ASSERT_EQ(r.code, 0);
  std::set<std::string> ref_defined;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || num.back() != ':') continue;
    if (ndx == "UND" || (bind != "GLOBAL" && bind != "WEAK" && bind != "UNIQUE")) continue;
    if (vis != "DEFAULT" && vis != "PROTECTED") continue;
    ref_defined.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(std::set<std::string>(defined.begin(), defined.end()), ref_defined);
  EXPECT_TRUE(std::count(defined.begin(), defined.end(), "rt_dispatch"));
  EXPECT_GT(defined.size(), 100u);
}

TEST(GamebuildExports, EveryUndefinedNameMustBeExported) {
  const std::string dir = g_root + "/exports";
  fs::create_directories(dir);
  put(dir + "/lib.c",
      "#include <string.h>\n"
      "void rt_dispatch(void *);\n"
      "void not_exported(void);\n"
      "void maybe(void) __attribute__((weak));\n"
      "void use(void *p, void *q) { rt_dispatch(p); memcpy(p, q, 8); if (maybe) maybe(); USE_MISSING; }\n");
  for (const char *variant : {"ok", "missing"}) {
    std::string def = std::string("-DUSE_MISSING=") + (strcmp(variant, "ok") == 0 ? "" : "not_exported()");
    testsupport::child_result r = testsupport::run_child(
        "/usr/bin/clang", {"-shared", "-fPIC", "-fuse-ld=lld", def, dir + "/lib.c", "-o", dir + "/" + variant + ".so"},
        {}, "/", g_root);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  char missing[256] = "";
  EXPECT_TRUE(gamebuild_check_exports((dir + "/ok.so").c_str(), VELLRUN, missing, sizeof missing)) << missing;
  EXPECT_FALSE(gamebuild_check_exports((dir + "/missing.so").c_str(), VELLRUN, missing, sizeof missing));
  EXPECT_STREQ(missing, "not_exported");
  put(dir + "/not-elf", "text");
  EXPECT_FALSE(gamebuild_check_exports((dir + "/not-elf").c_str(), VELLRUN, missing, sizeof missing));
  EXPECT_NE(strstr(missing, "is not a 64-bit ELF file"), nullptr) << missing;
}

}  // namespace
