// The bundled test game played end to end by the real vellrun: each case is
// a child process in a fresh data root. The test game (tests/gamelib) acts
// as the game's translated code: it opens services through the service
// manager, reads its RomFS, saves, reads the time, runs threads on an
// arbitrated mutex and a condition key, looks up NVN functions, reboots once
// and ends through ExitProcess; or it crashes in a game function. The
// runtime opens its window on a private X server and the game presents
// frames through its NVN window. The game
// checks what it can see itself and stops with svcBreak on any failure; the
// test checks the runtime's lines and exit code, the files on disk, and the
// game's reports against the real files and clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fx_main.h"
#include "support/child_run.h"
#include "support/test_tmp.h"
#include "support/xvfb.h"

namespace {

using testsupport::count;
using testsupport::slurp;

std::string hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%" PRIx64, v);
  return b;
}

// The lines must appear in this order (each after the previous one).
void expect_in_order(const std::string &err, const std::vector<std::string> &lines) {
  size_t at = 0;
  for (const std::string &l : lines) {
    size_t found = err.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << l << "\n" << err;
    at = found + l.size();
  }
}

uint32_t fnv1a(const std::string &bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

// The main thread's priority and stack size, read from main.npdm itself.
bool npdm_thread(const std::string &path, int *prio, uint32_t *stack) {
  const std::string f = slurp(path);
  if (f.size() < 0x80 || f.compare(0, 4, "META") != 0) return false;
  *prio = static_cast<unsigned char>(f[0x0E]);
  memcpy(stack, f.data() + 0x1C, 4);
  return true;
}

std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class TestGame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(xvfb_start(err)) << err;
  }
  void SetUp() override {
    std::string tmpl = test_tmp_template("boot-e2e-");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }
  // The data root's `extracted` names the test game's folder.
  void link_extracted() { ASSERT_EQ(symlink(VELL_TESTGAME_GAME_DIR, (root_ + "/extracted").c_str()), 0); }

  testsupport::child_result run(const std::vector<std::string> &args, std::vector<std::string> env) {
    env.push_back("CORVHOST_DATA_ROOT=" + root_);
    env.push_back("CORVHOST_NO_LAUNCHER=1");
    env.push_back("DISPLAY=" + xvfb_display());
    if (const char *icd = getenv("VK_ICD_FILENAMES")) env.push_back(std::string("VK_ICD_FILENAMES=") + icd);
    std::vector<std::string> a = {"--play"};
    a.insert(a.end(), args.begin(), args.end());
    return testsupport::run_child(VELLRUN, a, env, root_, root_);
  }
  std::string root_;
};

TEST_F(TestGame, TwoBootsThroughServicesSaveAndRebootEndWithExitProcess) {
  int prio = 0;
  uint32_t stack = 0;
  ASSERT_TRUE(npdm_thread(std::string(VELL_TESTGAME_GAME_DIR) + "/exefs/main.npdm", &prio, &stack));
  ASSERT_NE(prio, 44) << "the fixture must not carry the defaults";
  ASSERT_NE(stack, 0x100000u) << "the fixture must not carry the defaults";
  char thread_line[96];
  snprintf(thread_line, sizeof thread_line, "[boot] main thread: prio %d, stack 0x%x\n", prio, stack);

  // The game's RomFS reports, from the files on disk.
  std::vector<std::string> romfs_lines;
  for (const char *f : {"msg/greeting.txt", "gfx/pattern.bin"}) {
    const std::string bytes = slurp(std::string(VELL_TESTGAME_GAME_DIR) + "/romfs/" + f);
    ASSERT_FALSE(bytes.empty()) << f;
    char line[160];
    snprintf(line, sizeof line, "[guest] testgame: romfs %s: %zu bytes, fnv1a %08x\n", f, bytes.size(), fnv1a(bytes));
    romfs_lines.push_back(line);
  }

  struct Case {
    const char *name;
    bool extracted;  // the game folder is the data root's `extracted`
    std::vector<std::string> args, env;
    std::string library;  // as the "[gamelib]" line names it
    bool fresh;           // a new data folder, else the previous case's with its save
  };
  const Case cases[] = {
      {"extracted in the data root, library in the game folder", true, {}, {}, "extracted/corvgame.dll", true},
      // The second run finds the first run's save, and must still play both
      // boots and the reboot itself.
      {"a second run on the same data folder", true, {}, {}, "extracted/corvgame.dll", false},
      {"game folder as argument, library from CORVHOST_GAME_LIB", false, {VELL_TESTGAME_GAME_DIR},
       {"CORVHOST_GAME_LIB=" VELL_TESTGAME_DIR "/corvgame.dll"}, VELL_TESTGAME_DIR "/corvgame.dll", true},
  };
  std::string previous_save;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fresh) {
      TearDown();
      SetUp();
      if (c.extracted) link_extracted();
    }
    const int64_t before = time(nullptr);
    testsupport::child_result o = run(c.args, c.env);
    const int64_t after = time(nullptr);
    ASSERT_FALSE(o.killed) << o.err;
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(count(o.err, "FATAL"), 0) << o.err;
    EXPECT_EQ(count(o.err, "testgame: FAILED"), 0) << o.err;
    EXPECT_EQ(count(o.err, "*** exception"), 0) << o.err;

    // The library is loaded once; everything else happens at each boot.
    EXPECT_EQ(count(o.err, "[gamelib] " + c.library + " (3 modules, "), 1) << o.err;
    const std::vector<std::string> boot = {
        "[game] version 1.0.0 (main build ID 3C51E0A9B7724D16, address table v1_0_0)\n",
        "[loader] loaded main  at 7000000000 ",
        "[loader] loaded sdk   at 7004000000 ",
        "[loader] loaded subsdk0 at 7006000000 ",
        thread_line,
        "[loader] init sdk (DT_INIT 0, 2 init_array entries)\n",
        "[loader] init subsdk0 (DT_INIT 0, 0 init_array entries)\n",
        "[loader] init main (DT_INIT " + hex(FX_MAIN_fx_main_init) + ", 1 init_array entries)\n",
        "[sm] GetService hid:sys: not in the game's service access list (NotAllowed)\n",
        "[guest] testgame: services: fsp-srv and time:u opened, hid:sys refused (1015)\n",
        "[fs] mounted host directory save/save_0\n",
    };
    const std::vector<std::string> play = {
        romfs_lines[0],
        romfs_lines[1],
        "[guest] testgame: 2 threads counted to 2000 under one mutex; woken ",
        "[guest] testgame: nvn: nvnDeviceGetProcAddress at 70800",
        "[guest] testgame: nvn: 2 frames presented\n",
    };
    std::vector<std::string> all = boot;
    all.push_back("[guest] testgame: boot 1 (marker 0 at start)\n");
    all.insert(all.end(), play.begin(), play.end());
    all.insert(all.end(), {"[save] committed save/save_0\n",
                           "[guest] testgame: boot 1: saved 59 bytes to /progress.bin and committed\n",
                           "[guest] testgame: boot 1 done, requesting a reboot\n", "[reboot] requested (boot)\n",
                           "[reboot] game torn down in "});
    all.insert(all.end(), boot.begin(), boot.end());
    // The marker the first boot left in guest memory is gone.
    all.push_back("[guest] testgame: boot 2 (marker 0 at start)\n");
    all.insert(all.end(), play.begin(), play.end());
    all.insert(all.end(), {"[guest] testgame: boot 2: the save from boot 1 is there (59 bytes)\n",
                           "[guest] testgame: boot 2: guest memory was cleared and the save kept; all checks passed\n",
                           "[kernel] ExitProcess\n"});
    expect_in_order(o.err, all);
    for (const std::string &l : boot) EXPECT_EQ(count(o.err, l), 2) << l << "\n" << o.err;
    EXPECT_EQ(count(o.err, "[reboot] requested"), 1) << o.err;

    // The time the game read is the host's.
    const std::regex time_re(R"(\[guest\] testgame: time (\d+)\n)");
    int times = 0;
    for (std::sregex_iterator it(o.err.begin(), o.err.end(), time_re), end; it != end; ++it, ++times) {
      const int64_t t = std::stoll((*it)[1]);
      EXPECT_GE(t, before - 2);
      EXPECT_LE(t, after + 2);
    }
    EXPECT_EQ(times, 2) << o.err;

    EXPECT_EQ(count(o.err, "replacing the progress an earlier run saved"), c.fresh ? 0 : 1) << o.err;
    // The first boot's commit is on disk, with no working copy left over,
    // and it is this run's.
    const std::string save = slurp(root_ + "/save/save_0/progress.bin");
    EXPECT_TRUE(std::regex_match(save, std::regex("testgame progress: boot 1 of run [0-9a-f]{16} finished\n")))
        << save;
    EXPECT_NE(save, previous_save);
    previous_save = save;
    EXPECT_EQ(files_in(root_ + "/save/save_0"), std::vector<std::string>{"progress.bin"});
  }
}

TEST_F(TestGame, CrashInAGameFunctionIsOneExceptionReportNamingIt) {
  link_extracted();
  testsupport::child_result o = run({}, {"TESTGAME_SCENARIO=crash"});
  ASSERT_FALSE(o.killed) << o.err;
  EXPECT_EQ(o.code, 3) << o.err;
  const std::string fn = "f_" + hex(FX_MAIN_fx_main_crash) + "+";
  expect_in_order(o.err, {"[guest] testgame: crash scenario: fx_main_crash writes through a null pointer\n",
                          "\n*** exception c0000005 accessing 0\n", "    host pc ", " (" + fn,
                          "host backtrace (guest functions are f_<addr>):\n", " " + fn,
                          "[crash] The game crashed: exception c0000005 accessing 0\n"});
  EXPECT_EQ(count(o.err, "*** exception"), 1) << o.err;
  EXPECT_EQ(count(o.err, "FATAL"), 0) << o.err;
  EXPECT_EQ(count(o.err, "[kernel] ExitProcess"), 0) << o.err;
}

// The game's own checks can end a run: a failed check is a fatal svcBreak,
// so a clean exit of the boot scenario means that every check passed.
TEST_F(TestGame, AFailedCheckOfTheGameIsAFatalBreak) {
  link_extracted();
  testsupport::child_result o = run({}, {"TESTGAME_SCENARIO=nonesuch"});
  ASSERT_FALSE(o.killed) << o.err;
  EXPECT_EQ(o.code, 3) << o.err;
  expect_in_order(o.err, {"[guest] testgame: FAILED: unknown TESTGAME_SCENARIO nonesuch\n", "FATAL: svcBreak(reason=0, "});
  EXPECT_EQ(count(o.err, "[kernel] ExitProcess"), 0) << o.err;
}

}  // namespace
