// Start-up of the real vellrun: command lines and environments against exit
// codes and standard-error lines, each run as a child process in a fresh data
// root with only the environment the case gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/test_tmp.h"

namespace {

using testsupport::count;
using testsupport::slurp;
using testsupport::spit;
using Outcome = testsupport::child_result;

// A 96-byte module header: "NSO0" and a build ID at 0x40.
std::string module_header(const char *build_id_hex) {
  std::string h(96, '\0');
  memcpy(&h[0], "NSO0", 4);
  for (int i = 0; i < 20; i++) {
    unsigned v = 0;
    sscanf(build_id_hex + 2 * i, "%2x", &v);
    h[0x40 + i] = (char)v;
  }
  return h;
}

const char kReleaseBuildId[] = "3C51E0A9B7724D16F08E2A95C4D7310BE6A2F958";
const char kOtherBuildId[] = "00112233445566778899AABBCCDDEEFF00112233";

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = test_tmp_template("boot-startup-");
    root_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }
  // A game folder whose main carries the given build ID, with a copy of the
  // test game library whose .id holds `id_line`.
  std::string game(const std::string &name, const char *build_id, const std::string &id_line) {
    std::string g = root_ + "/" + name;
    mkdir(g.c_str(), 0755);
    mkdir((g + "/exefs").c_str(), 0755);
    spit(g + "/exefs/main", module_header(build_id));
    spit(g + "/corvgame.dll", slurp(std::string(VELL_TESTGAME_DIR) + "/corvgame.dll"));
    spit(g + "/corvgame.dll.id", id_line + "\n");
    return g;
  }
  Outcome run(const std::vector<std::string> &args, std::vector<std::string> env) {
    env.push_back("CORVHOST_DATA_ROOT=" + root_);
    return testsupport::run_child(VELLRUN, args, env, root_, root_);
  }
  std::string root_;
};

const char kNoStartScreen[] = "[main] CORVHOST_NO_LAUNCHER is set: not showing the start screen - exiting\n";
// Game files that are not there end in what to repair, with the setup
// protocol's "not_found" code, not in a crash report.
const char kNoExefs[] = "[boot] the game can't start: no game files are set up in extracted\n";

TEST_F(Startup, CommandLinesAndSwitches) {
  struct Case {
    const char *name;
    std::vector<std::string> args, env;
    int code;
    const char *line;  // must appear on standard error
  };
  const Case cases[] = {
      {"export is refused", {"--build-ios", "out.ipa"}, {}, 1, "the iOS export isn't in this build of CORV Zazere\n"},
      {"export refused before the start-screen rule", {"--build-ios", "x"}, {"CORVHOST_NO_LAUNCHER=1",
       "CORVHOST_FORCE_LAUNCHER=1"}, 1, "the iOS export isn't in this build of CORV Zazere\n"},
      {"forced start screen forbidden", {}, {"CORVHOST_NO_LAUNCHER=1", "CORVHOST_FORCE_LAUNCHER=1"}, 3,
       kNoStartScreen},
      {"--play skips even a forced start screen", {"--play"},
       {"CORVHOST_NO_LAUNCHER=1", "CORVHOST_FORCE_LAUNCHER=1"}, 8, kNoExefs},
      {"no-launcher skips the start screen", {}, {"CORVHOST_NO_LAUNCHER=1"}, 8, kNoExefs},
      // The start screen is not skipped: it needs the window, and there is no display here.
      {"no-launcher 0 is unset", {}, {"CORVHOST_NO_LAUNCHER=0"}, 1,
       "[window] no display is set (neither DISPLAY nor WAYLAND_DISPLAY): No available video device\n"},
      {"unknown options are ignored", {"--frobnicate", "--play"}, {}, 8, kNoExefs},
  };
  for (const Case &c : cases) {
    Outcome o = run(c.args, c.env);
    EXPECT_EQ(o.code, c.code) << c.name << "\n" << o.err;
    EXPECT_NE(o.err.find(c.line), std::string::npos) << c.name << "\n" << o.err;
    if (c.code == 3 && std::string(c.line) == kNoStartScreen)
      EXPECT_EQ(o.err.find("FATAL"), std::string::npos) << c.name;  // it stops before any boot
  }
}

// Game files of another release and a library built for other files end
// through the fatal path (exit code 3) with the release and library texts.
TEST_F(Startup, ReleaseAndLibraryChecks) {
  game("wrong", kOtherBuildId, "638eb40b82156190-0011223344556677");
  game("stale", kReleaseBuildId, "638eb40b82156190-0000000000000000");
  Outcome wrong = run({"--play", "wrong"}, {"CORVHOST_NO_LAUNCHER=1"});
  EXPECT_EQ(wrong.code, 3);
  EXPECT_NE(wrong.err.find("FATAL: these game files are an unsupported version of the game (main build ID "
                           "0011223344556677): no supported version\n"),
            std::string::npos)
      << wrong.err;

  // Two bare arguments: the last names the game folder, made absolute.
  Outcome stale = run({"--play", "wrong", "stale"}, {"CORVHOST_NO_LAUNCHER=1"});
  EXPECT_EQ(stale.code, 3);
  EXPECT_NE(stale.err.find("[game] version 1.0.0 (main build ID 3C51E0A9B7724D16, address table v1_0_0)\n"),
            std::string::npos)
      << stale.err;
  EXPECT_NE(stale.err.find("FATAL: " + root_ + "/stale/corvgame.dll was built for another version\n"), std::string::npos)
      << stale.err;
}

TEST_F(Startup, InfoLineOncePerProcessTree) {
  Outcome first = run({"--play"}, {"CORVHOST_NO_LAUNCHER=1"});
  EXPECT_EQ(count(first.err, "[info] Vellmark Zazere v0.3.0, "), 1) << first.err;
  Outcome child = run({"--play"}, {"CORVHOST_NO_LAUNCHER=1", "ZUVADAZIZA_INFO_LOGGED=1"});
  EXPECT_EQ(count(child.err, "[info] "), 0) << child.err;
}

TEST_F(Startup, RunsStartedAgainSayWhy) {
  struct Case {
    std::vector<std::string> env;
    const char *line;
  };
  const Case cases[] = {
      {{"CORVHOST_REEXEC=3"}, "[boot] started again (try 3) (CORVHOST_REEXEC set by the caller)\n"},
      {{"CORVHOST_REEXEC=1", "CORVHOST_REEXEC_WHY=forced by CORVHOST_REEXEC_FORCE"},
       "[boot] started again (try 1): forced by CORVHOST_REEXEC_FORCE\n"},
      {{"CORVHOST_REEXEC=2", "CORVHOST_REEXEC_WHY=private memory at 7000000000-7000001000"},
       "[boot] started again (try 2): the guest address range was in use: private memory at "
       "7000000000-7000001000\n"},
      {{"CORVHOST_REEXEC=2", "CORVHOST_REEXEC_WHY="}, "[boot] started again (try 2): the guest address range was in use\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("CORVHOST_NO_LAUNCHER=1");
    Outcome o = run({"--play"}, env);
    EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
  }
}

}  // namespace
