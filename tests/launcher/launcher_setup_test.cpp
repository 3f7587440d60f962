// The setup pipeline against the fake runtime: what the status record shows
// through a good setup, every failure reason, a cancel in every phase of
// both layouts (no process of the tree survives), and the start checks.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "gate_fixture.h"
#include "gate_lines.h"
#include "gate_setup.h"
#include "gate_status.h"
#include "gate_steps.h"
#include "gate_tools.h"

using namespace gatetest;

namespace {

struct Seen {
  std::string phase;
  nlohmann::json progress, detail;
};

class SetupTest : public GateTest {
 protected:
  nlohmann::json status() { return nlohmann::json::parse(status_json(build_status(*app))); }

  // Polls the status record until it shows the phase, progress and detail.
  bool shows(const std::string &phase, nlohmann::json progress, nlohmann::json detail) {
    nlohmann::json last;
    bool ok = wait_for([&] {
      last = status();
      return last["phase"] == phase && last["progress"] == progress && last["detail"] == detail;
    });
    if (!ok) ADD_FAILURE() << "last status: " << last.dump();
    return ok;
  }
};

TEST_F(SetupTest, GoodSetupShowsEachPhaseLineThenIdle) {
  packaged_app();
  spit(root + "/game/exefs/main", "");
  choose_game(root + "/game");
  script("status", "out none\n");
  script("setup",
         "touch started\nwait go0\n"
         "out phase looking 0.000\ntouch p1\nwait go1\n"
         "out phase copying 0.125 12 of  40   files\ntouch p2\nwait go2\n"
         "out phase reading 0.150\ntouch p3\nwait go3\n"
         "out phase compiling 0.575 (main.c, 2 min)\ntouch p4\nwait go4\n"
         "out phase finishing 1.000\nout done\nexit 0\n");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  ASSERT_TRUE(reached("started"));
  // Before the first line: the first phase, no progress; nothing counts as built.
  auto s = status();
  EXPECT_EQ(s["phase"], "files");
  EXPECT_TRUE(s["progress"].is_null());
  EXPECT_EQ(s["built"], false);
  EXPECT_EQ(runs("status").size(), 0u) << "no --status run while a setup runs";
  // A second start while one runs starts nothing.
  EXPECT_EQ(start_setup(app, false), std::nullopt);
  go("go0");
  ASSERT_TRUE(reached("p1"));
  EXPECT_TRUE(shows("files", 0.0, nullptr));
  go("go1");
  ASSERT_TRUE(reached("p2"));
  EXPECT_TRUE(shows("files", 0.125, "12 of 40 files"));
  go("go2");
  ASSERT_TRUE(reached("p3"));
  EXPECT_TRUE(shows("translate", 0.15, nullptr));
  go("go3");
  ASSERT_TRUE(reached("p4"));
  EXPECT_TRUE(shows("compile", 0.575, "(main.c, 2 min)"));
  go("go4");
  ASSERT_TRUE(setup_finished());
  s = status();
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["progress"], 1.0);
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(status_json(build_status(*app)).find("\"progress\":1.0,"), status_json(build_status(*app)).find("\"progress\":"));

  auto setup_runs = runs("setup");
  ASSERT_EQ(setup_runs.size(), 1u);
  EXPECT_EQ(record_lines(setup_runs[0], "arg"),
            (std::vector<std::string>{work + "/vellrun", "--setup", root + "/game"}));
  EXPECT_EQ(record_lines(setup_runs[0], "cwd"), std::vector<std::string>{work});
  auto env = record_lines(setup_runs[0], "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "CORVHOST_DATA_ROOT=" + work), env.end());
  EXPECT_TRUE(record_lines(setup_runs[0], "open_fd").empty()) << "no launcher descriptor leaks into a step";
  std::string log = slurp(work + "/setup.log");
  EXPECT_EQ(log.rfind("== \"" + work + "/vellrun\" \"--setup\" \"" + root + "/game\"\n", 0), 0u) << log;
}

TEST_F(SetupTest, EveryFailureEndsWithItsText) {
  struct Case {
    const char *script;
    std::string error;
  } cases[] = {
      {"out failed copy\nexit 1\n", verdict_message("copy")},
      {"out failed tools\nexit 1\n", verdict_message("tools")},
      {"out failed update\nexit 1\n", verdict_message("update")},
      {"out failed package\nexit 1\n", verdict_message("package")},
      {"out failed version\nexit 1\n", verdict_message("version")},
      {"out failed not_found\nexit 1\n", verdict_message("not_found")},
      {"out failed bad_image\nexit 1\n", verdict_message("bad_image")},
      {"out failed busy\nexit 1\n", verdict_message("busy")},
      {"out failed build\nexit 1\n", verdict_message("build")},
      {"out failed\nexit 1\n", verdict_message("")},
      // A later failed line replaces an earlier one; done forgets it.
      {"out failed copy\nout failed version\nexit 1\n", verdict_message("version")},
      {"out failed tools\nout done\nexit 1\n", "A build step failed. Open the setup log for the details."},
      {"exit 2\n", "A build step failed. Open the setup log for the details."},
      // A line that is not UTF-8 does not end the reading.
      {"outhex 70686173652080ff\nout failed copy\nexit 1\n", verdict_message("copy")},
      {"out phase copying 0.5\nsignal 11\n", "A build step failed. Open the setup log for the details."},
  };
  packaged_app();
  choose_game(root + "/game");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    script("setup", c.script);
    ASSERT_EQ(start_setup(app, false), std::nullopt);
    ASSERT_TRUE(setup_finished());
    auto s = app->setup.lock();
    EXPECT_EQ(s->phase, Phase::failed);
    EXPECT_EQ(s->error, c.error);
    EXPECT_FALSE(s->child);
  }
  // Exit code 0 is success whatever lines came.
  script("setup", "out failed copy\nexit 0\n");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->phase, Phase::idle);
  EXPECT_EQ(app->setup.lock()->error, "");
}

TEST_F(SetupTest, AFailureOnANearlyFullDiskSaysTheDiskIsFull) {
  packaged_app();
  choose_game(root + "/game");
  script("setup", "wait go\nout failed copy\nexit 1\n");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  g_free_bytes = 150000000;
  go("go");
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->error, "The disk is full. Free some space and build again.");
}

TEST_F(SetupTest, CodeOnlyRebuildRunsRebuildCode) {
  packaged_app();
  fs::create_directories(work + "/extracted/romfs");
  script("rebuild_code", "out phase reading 0.2\nout done\n");
  // No game folder is needed for a code-only run.
  ASSERT_EQ(start_setup(app, true), std::nullopt);
  ASSERT_TRUE(setup_finished());
  ASSERT_EQ(runs("rebuild_code").size(), 1u);
  EXPECT_EQ(record_lines(runs("rebuild_code")[0], "arg"), (std::vector<std::string>{work + "/vellrun", "--rebuild-code"}));
  // Without extracted/romfs the flag is ignored: a full setup needs a game folder.
  fs::remove_all(work + "/extracted");
  EXPECT_EQ(start_setup(app, true), "Select your game folder first.");
}

// The checks before a run, in their order; the first failing one answers.
TEST_F(SetupTest, StartChecks) {
  packaged_app();
  EXPECT_EQ(start_setup(app, false), "Select your game folder first.");
  choose_game(root + "/game");
  fs::remove(work + "/vellrun");
  fs::remove_all(work + "/corvgen");
  fs::remove_all(work + "/gamelib-src");
  EXPECT_EQ(start_setup(app, false),
            "Missing build tools: the game runtime (vellrun), the game code generator (corvgen), the game code "
            "headers (gamelib-src).");
  // A folder where the tool's file should be counts as missing.
  fs::create_directories(work + "/corvgen/corvgen");
  fs::create_symlink(FAKE_VELLRUN, work + "/vellrun");
  spit(work + "/gamelib-src/cpu.h", "");
  EXPECT_EQ(start_setup(app, false), "Missing build tools: the game code generator (corvgen).");
  fs::remove_all(work + "/corvgen");
  spit(work + "/corvgen/corvgen", "");

  g_free_bytes = 6499999999ull;
  auto refused = start_setup(app, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "There is not enough free disk space on " + mount_point_of(work) +
                          ". The build needs about 6.5 GB and 6.5 GB are free. Free some space, or move this "
                          "folder to a drive with more room.");
  EXPECT_EQ(app->setup.lock()->phase, Phase::idle) << "a refusal changes nothing";
  g_free_bytes = 6500000000ull;
  script("setup", "out done\n");
  EXPECT_EQ(start_setup(app, false), std::nullopt);
  ASSERT_TRUE(setup_finished());

  // work_error refuses after the game folder check.
  auto broken = std::make_shared<App>(work, Layout{LayoutKind::Packaged, ""}, std::string("no good"));
  broken->space_query = fake_space;
  EXPECT_EQ(start_setup(broken, false), "no good");
}

TEST_F(SetupTest, MountPointNamesTheVolume) {
  // The root file system and /proc are volumes whose mount points are known.
  EXPECT_EQ(mount_point_of("/proc/self"), "/proc");
  std::string m = mount_point_of(work);
  EXPECT_EQ(work.compare(0, m.size(), m), 0) << m;
  struct stat a, b;
  ASSERT_EQ(stat(m.c_str(), &a), 0);
  ASSERT_EQ(stat(work.c_str(), &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
}

// A cancel in every phase of the installed layout: the runtime and both of
// its grandchildren (one in its group, one in a group of its own) end.
// A second launcher on the same folder starts no setup while one runs
// there, and leaves the running setup's log whole.
TEST_F(SetupTest, ASecondLauncherOnTheFolderIsRefusedWhileASetupRuns) {
  packaged_app();
  choose_game(root + "/game");
  script("setup", "out phase looking 0.000\ntouch started\nwait go\nout done\nexit 0\n");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  ASSERT_TRUE(reached("started"));
  const std::string log = slurp(work + "/setup.log");
  ASSERT_FALSE(log.empty());
  auto second = std::make_shared<App>(work, Layout{LayoutKind::Packaged, ""}, std::nullopt);
  second->space_query = fake_space;
  ASSERT_EQ(start_setup(second, false), std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !phase_running(second->setup.lock()->phase); }));
  EXPECT_EQ(second->setup.lock()->phase, Phase::failed);
  EXPECT_EQ(second->setup.lock()->error, verdict_message("busy"));
  EXPECT_EQ(runs("setup").size(), 1u) << "the second launcher started no runtime";
  EXPECT_EQ(slurp(work + "/setup.log"), log);
  go("go");
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->phase, Phase::idle);
  // Once it has ended, the other launcher sets up as usual.
  script("setup", "out done\nexit 0\n");
  ASSERT_EQ(start_setup(second, false), std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !phase_running(second->setup.lock()->phase); }));
  EXPECT_EQ(second->setup.lock()->phase, Phase::idle) << second->setup.lock()->error;
}

TEST_F(SetupTest, CancelInEveryPackagedPhaseEndsTheWholeTree) {
  packaged_app();
  choose_game(root + "/game");
  const char *lines[] = {"", "out phase copying 0.05", "out phase reading 0.2", "out phase compiling 0.6"};
  const Phase phases[] = {Phase::files, Phase::files, Phase::translate, Phase::compile};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    fs::remove(fake + "/ready");
    script("setup", std::string(lines[i]) + "\nchild same\nchild group\ntouch ready\nhang\n");
    ASSERT_EQ(start_setup(app, false), std::nullopt);
    ASSERT_TRUE(reached("ready"));
    ASSERT_TRUE(wait_for([&] { return app->setup.lock()->phase == phases[i]; }));
    ASSERT_GE(recorded_pids().size(), 3u);
    cancel_setup(*app);
    EXPECT_TRUE(tree_gone()) << tree_left();
    ASSERT_TRUE(setup_finished());
    auto s = app->setup.lock();
    EXPECT_EQ(s->phase, Phase::idle);
    EXPECT_EQ(s->error, "");
    EXPECT_TRUE(s->cancelled);
  }
  // The next start clears the cancel.
  script("setup", "out done\n");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  EXPECT_FALSE(app->setup.lock()->cancelled);
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->phase, Phase::idle);
}

// A cancel mid-build leaves game files and a build to resume: the record
// says so once the run has ended, though none of the five files the
// runtime's answer is kept against has changed, and a later run that fails
// takes the offer back.
TEST_F(SetupTest, ASetupCancelledInItsBuildIsOfferedForResuming) {
  packaged_app();
  choose_game(root + "/game");
  script("status", "out build\n");
  auto s = status();
  EXPECT_EQ(s["rebuild"], true);
  EXPECT_EQ(s["resumable"], false) << "code of another version";
  script("setup", "out phase compiling 0.6\ntouch ready\nhang\n");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  ASSERT_TRUE(reached("ready"));
  script("status", "out build\nout resumable\n");
  cancel_setup(*app);
  ASSERT_TRUE(setup_finished());
  s = status();
  EXPECT_EQ(s["phase"], "idle");
  EXPECT_EQ(s["rebuild"], true);
  EXPECT_EQ(s["resumable"], true);

  script("setup", "out phase compiling 0.7\nout failed build\nexit 1\n");
  script("status", "out build\n");
  ASSERT_EQ(start_setup(app, true), std::nullopt);
  ASSERT_TRUE(setup_finished());
  s = status();
  EXPECT_EQ(s["phase"], "failed");
  EXPECT_EQ(s["resumable"], false);
}

// A checkout drives its own build: its dependency set-up, its CMake build of
// the runtime into the work folder's tree, the runtime's RomFS check, then the
// runtime's code-only build, whose lines move the phase on as in the
// installed layout.
TEST_F(SetupTest, CheckoutRunsFourStepsInOrder) {
  checkout_app();
  spit(work + "/extracted/exefs/main", "");
  for (const char *key : {"scripts_setup", "scripts_build", "build_romfs"})
    script(key, std::string("out ") + key + " says hello\nerr " + key + " complains\n");
  script("rebuild_code", "err rebuild_code says hello\nout phase reading 0.150\ntouch reading\nwait go\n"
                         "out phase compiling 0.500\ntouch compiling\nwait go2\nout done\n");
  // The checkout's folder is checked again before a run: nothing runs.
  auto refused = start_setup(app, false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("This folder has no exefs/sdk. Pick the folder", 0), 0u) << *refused;
  EXPECT_TRUE(runs("scripts_setup").empty());

  fs::remove_all(work + "/extracted");
  ASSERT_EQ(system(("cp -r " + std::string(GOOD_GAME_DIR) + " " + root + "/game").c_str()), 0);
  fs::create_symlink(root + "/game", work + "/extracted");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  ASSERT_TRUE(reached("reading"));
  EXPECT_TRUE(shows("translate", 0.15, nullptr));
  go("go");
  ASSERT_TRUE(reached("compiling"));
  EXPECT_TRUE(shows("compile", 0.5, nullptr)) << "the runtime's own progress, as in the installed layout";
  go("go2");
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->phase, Phase::idle) << app->setup.lock()->error;

  for (const char *key : {"scripts_setup", "scripts_build"}) {
    SCOPED_TRACE(key);
    auto r = runs(key);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(record_lines(r[0], "cwd"), std::vector<std::string>{repo});
    const auto env = record_lines(r[0], "env");
    EXPECT_NE(std::find_if(env.begin(), env.end(), [](const std::string &e) { return e.rfind("VELL_JOBS=", 0) == 0; }),
              env.end());
  }
  EXPECT_EQ(record_lines(runs("scripts_setup")[0], "arg"), std::vector<std::string>{repo + "/scripts/setup"});
  EXPECT_EQ(record_lines(runs("scripts_build")[0], "arg"),
            (std::vector<std::string>{repo + "/scripts/build", "--target", "vellrun", "--target", "corvgen_standin",
                                      "--target", "gamelib_src"}));
  const auto build_env = record_lines(runs("scripts_build")[0], "env");
  EXPECT_NE(std::find(build_env.begin(), build_env.end(), "VELL_BUILD_DIR=" + work + "/build"), build_env.end());
  const std::string runtime = work + "/build/runtime/vellrun";
  EXPECT_EQ(record_lines(runs("build_romfs")[0], "arg"), (std::vector<std::string>{runtime, "extracted", "--build-romfs"}));
  EXPECT_EQ(record_lines(runs("rebuild_code")[0], "arg"), (std::vector<std::string>{runtime, "--rebuild-code"}));
  const auto code_env = record_lines(runs("rebuild_code")[0], "env");
  EXPECT_NE(std::find(code_env.begin(), code_env.end(), "CORVHOST_DATA_ROOT=" + work), code_env.end());
  // setup.log: each step's header and what it wrote, in order.
  std::string log = slurp(work + "/setup.log");
  size_t a = log.find("scripts_setup says hello"), b = log.find("scripts_build complains"),
         c = log.find("build_romfs says hello"), d = log.find("rebuild_code says hello");
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << log;
  EXPECT_NE(log.find("\n== \"" + repo + "/scripts/build\" \"--target\" \"vellrun\""), std::string::npos) << log;
}

TEST_F(SetupTest, CheckoutStepFailureStopsTheSequence) {
  checkout_app();
  ASSERT_EQ(system(("cp -r " + std::string(GOOD_GAME_DIR) + " " + root + "/game").c_str()), 0);
  fs::create_symlink(root + "/game", work + "/extracted");
  script("scripts_build", "exit 1\n");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->phase, Phase::failed);
  EXPECT_EQ(app->setup.lock()->error, "A build step failed. Open the setup log for the details.");
  EXPECT_EQ(runs("scripts_setup").size(), 1u);
  EXPECT_TRUE(runs("build_romfs").empty());
  // The code build's failure is told by its verdict word.
  script("scripts_build", "");
  script("rebuild_code", "out phase compiling 0.4\nout failed build\nexit 1\n");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->error, verdict_message("build"));
}

// Started from the checkout's build tree, the launcher finds what the
// checkout's build needs, and names what is missing.
TEST_F(SetupTest, CheckoutToolsAreWhatItsBuildDrives) {
  checkout_app();
  EXPECT_EQ(missing_tools(*app), std::vector<std::string>{});
  fs::remove(bin + "/ninja");
  const std::string path = getenv("PATH");
  setenv("PATH", bin.c_str(), 1);  // no clang either
  EXPECT_EQ(missing_tools(*app), (std::vector<std::string>{"ninja", "clang"}));
  setenv("PATH", path.c_str(), 1);
}

TEST_F(SetupTest, AStepThatCannotStartNamesItsCommand) {
  packaged_app();
  choose_game(root + "/game");
  fs::remove(work + "/vellrun");
  spit(work + "/vellrun", "not a program");
  fs::permissions(work + "/vellrun", fs::perms::owner_all);
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->phase, Phase::failed);
  EXPECT_EQ(app->setup.lock()->error,
            "\"" + work + "/vellrun\" \"--setup\" \"" + root + "/game\": " + sys_error(ENOEXEC));
}

TEST_F(SetupTest, CancelInEveryCheckoutStep) {
  checkout_app();
  ASSERT_EQ(system(("cp -r " + std::string(GOOD_GAME_DIR) + " " + root + "/game").c_str()), 0);
  fs::create_symlink(root + "/game", work + "/extracted");
  const char *keys[] = {"scripts_setup", "scripts_build", "build_romfs", "rebuild_code"};
  const Phase phases[] = {Phase::runtime, Phase::runtime, Phase::files, Phase::translate};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(keys[i]);
    for (const char *k : keys) script(k, "");
    script(keys[i], "child same\nchild group\ntouch ready\nhang\n");
    fs::remove(fake + "/ready");
    ASSERT_EQ(start_setup(app, false), std::nullopt);
    ASSERT_TRUE(reached("ready"));
    ASSERT_TRUE(wait_for([&] { return app->setup.lock()->phase == phases[i]; }));
    cancel_setup(*app);
    EXPECT_TRUE(tree_gone()) << tree_left();
    ASSERT_TRUE(setup_finished());
    EXPECT_EQ(app->setup.lock()->phase, Phase::idle);
    EXPECT_EQ(app->setup.lock()->error, "");
    // The steps after the cancelled one never ran.
    for (int k = i + 1; k < 4; k++) EXPECT_TRUE(runs(keys[k]).empty()) << keys[k];
  }
}

TEST(CountByExtension, LinksAreNotFollowed) {
  char pattern[] = "/tmp/vellgate-count-XXXXXX";
  std::string base = getenv("TMPDIR") ? std::string(getenv("TMPDIR")) + "/vellgate-count-XXXXXX" : pattern;
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  spit(base + "/t/a.o", "");
  spit(base + "/t/sub/b.o", "");
  spit(base + "/t/sub/x.c", "");
  fs::create_directory_symlink(base + "/t", base + "/t/sub/loop");  // a cycle
  fs::create_symlink(base + "/t/a.o", base + "/t/sub/link.o");       // counted by its name
  EXPECT_EQ(count_by_extension(base + "/t", "o"), 3u);
  EXPECT_EQ(count_by_extension(base + "/t", "c"), 1u);
  EXPECT_EQ(count_by_extension(base + "/missing", "o"), 0u);
  fs::remove_all(base);
}

TEST(WorkRelativeToRepo, Cases) {
  struct Case {
    const char *repo, *work, *want;
  } cases[] = {
      {"/src/proj", "/src/work/zpk", "../work/zpk"},
      {"/src/proj", "/src/proj", ""},
      {"/src/proj", "/src/proj/w", "w"},
      {"/a/b/c", "/x", "../../../x"},
      {"rel/proj", "/abs/work", "/abs/work"},  // first components differ
      {"/src/proj", "work", "work"},
  };
  for (const auto &c : cases) EXPECT_EQ(work_relative_to_repo(c.repo, c.work), c.want) << c.repo << " " << c.work;
}

}  // namespace
