// The build state and its cache, starting the game, noticing its end in
// the status record, and the page commands through dispatch_command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "gate_build_state.h"
#include "gate_commands.h"
#include "gate_crash.h"
#include "gate_fixture.h"
#include "gate_play.h"
#include "gate_status.h"

using namespace gatetest;

namespace {

class StateTest : public GateTest {
 protected:
  nlohmann::json status() { return nlohmann::json::parse(status_json(build_status(*app))); }

  // Runs one page call and returns (ok, answer) once it was answered.
  std::pair<bool, nlohmann::json> call(const std::string &name, nlohmann::json args = nlohmann::json::object()) {
    auto done = std::make_shared<std::pair<bool, std::string>>();
    auto answered = std::make_shared<std::atomic<int>>(0);
    PageCall c{name, args, [done, answered](bool ok, const std::string &json) {
                 *done = {ok, json};
                 answered->fetch_add(1);
               }};
    std::vector<std::thread> threads;
    TaskRunner tasks = [&](std::function<void()> t) { threads.emplace_back(std::move(t)); };
    EXPECT_TRUE(dispatch_command(app, c, tasks)) << name;
    for (auto &t : threads) t.join();
    EXPECT_EQ(answered->load(), 1) << name << " is answered exactly once";
    return {done->first, nlohmann::json::parse(done->second)};
  }
};

TEST_F(StateTest, BuildStateAsksTheRuntimeOnlyWhenAFileChanged) {
  packaged_app();
  script("status", "out [status] log line\nout   ready  \n");
  EXPECT_EQ(build_state(*app), BuildState::ready);
  EXPECT_EQ(build_state(*app), BuildState::ready);
  EXPECT_EQ(runs("status").size(), 1u);
  EXPECT_EQ(record_lines(runs("status")[0], "arg"), (std::vector<std::string>{work + "/vellrun", "--status"}));
  // A change deep inside the RomFS folder is not seen; a new library is.
  fs::create_directories(work + "/extracted/romfs/msg");
  EXPECT_EQ(build_state(*app), BuildState::ready);
  EXPECT_EQ(runs("status").size(), 2u) << "the romfs folder appeared";
  spit(work + "/extracted/romfs/msg/deep.txt", "x");
  EXPECT_EQ(build_state(*app), BuildState::ready);
  EXPECT_EQ(runs("status").size(), 2u);
  script("status", "out Ready\n");
  spit(work + "/extracted/corvgame.dll", "lib");
  EXPECT_EQ(build_state(*app), BuildState::none) << "upper-case R is no answer";
  EXPECT_EQ(runs("status").size(), 3u);
  // A missing runtime gives none, cached until the runtime is in place.
  script("status", "out build\n");
  fs::remove(work + "/vellrun");
  EXPECT_EQ(build_state(*app), BuildState::none);
  EXPECT_EQ(build_state(*app), BuildState::none);
  fs::create_symlink(FAKE_VELLRUN, work + "/vellrun");
  EXPECT_EQ(build_state(*app), BuildState::build);
  // With a work error the runtime is never started.
  auto broken = std::make_shared<App>(work, Layout{}, std::string("bad folder"));
  size_t before = runs("status").size();
  EXPECT_EQ(build_state(*broken), BuildState::none);
  EXPECT_EQ(runs("status").size(), before);
}

TEST_F(StateTest, PlayStartsOneGameWithItsLogAndNoticesItsEndOnce) {
  packaged_app();
  script("status", "out ready\n");
  script("play", "out to stdout\nerr [boot] to stderr\nout again stdout\nerr FATAL: the end\ntouch playing\nwait quit\nexit 3\n");
  *app->crash.lock() = Crash{"old", "game.log"};
  EXPECT_EQ(play(*app), std::nullopt);
  EXPECT_FALSE(*app->crash.lock()) << "a new game clears the old crash";
  ASSERT_TRUE(reached("playing"));
  EXPECT_EQ(play(*app), std::nullopt) << "a second play while it runs does nothing";
  auto s = status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["built"], true);
  go("quit");
  ASSERT_TRUE(wait_for([&] { return status()["running"] == false; }));
  EXPECT_EQ(runs("play").size(), 1u);
  auto rec = runs("play")[0];
  EXPECT_EQ(record_lines(rec, "arg"), (std::vector<std::string>{work + "/vellrun", "extracted", "--play"}));
  EXPECT_EQ(record_lines(rec, "cwd"), std::vector<std::string>{work});
  auto env = record_lines(rec, "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "CORVHOST_GAME_LIB=" + work + "/extracted/corvgame.dll"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "CORVHOST_DATA_ROOT=" + work), env.end());
  EXPECT_EQ(record_lines(rec, "pid"), record_lines(rec, "sid")) << "the game leads its own session";
  EXPECT_EQ(record_lines(rec, "stdout_is_stderr"), std::vector<std::string>{"1"});
  // Both streams through one file description: every line whole, in order.
  EXPECT_EQ(slurp(work + "/game.log"), "to stdout\n[boot] to stderr\nagain stdout\nFATAL: the end\n");
  // The crash was decided when the status record saw the end, and only once.
  {
    auto crash = app->crash.lock();
    ASSERT_TRUE(*crash);
    EXPECT_EQ((*crash)->reason, "FATAL: the end");
    EXPECT_TRUE(is_crash_log_name((*crash)->log));
  }
  EXPECT_FALSE(*app->game.lock());
}

// The game the launcher started goes back to the runtime's own start screen
// ("Return to Launcher" in its menu) and plays again from there: the record
// says "running" all along, and "start_screen" while it waits there, from the
// runtime's lines in game.log.
TEST_F(StateTest, TheRecordSaysWhenTheGameIsBackAtItsStartScreen) {
  packaged_app();
  script("status", "out ready\n");
  script("play", "err [boot] the game runs\ntouch playing\nwait back\n"
                 "err [menu] quit: back to the start screen\nerr [launcher] start screen: game files ready\n"
                 "err [launcher] PLAY: waiting for the shader preparation\ntouch at_screen\nwait again\n"
                 "err [launcher] PLAY\nerr [boot] the game runs\ntouch replaying\nwait quit\nexit 0\n");
  ASSERT_EQ(play(*app), std::nullopt);
  ASSERT_TRUE(reached("playing"));
  auto s = status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["start_screen"], false);
  go("back");
  ASSERT_TRUE(reached("at_screen"));
  s = status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["start_screen"], true) << slurp(work + "/game.log");
  go("again");
  ASSERT_TRUE(reached("replaying"));
  EXPECT_EQ(status()["start_screen"], false);
  go("quit");
  ASSERT_TRUE(wait_for([&] { return status()["running"] == false; }));
  EXPECT_EQ(status()["start_screen"], false);
}

// Where the runtime's start-screen lines sit in game.log: the newest of its
// entry line and its PLAY decides, however much the game or the screen logs
// after it; a line only counts whole and at a line's start.
TEST_F(StateTest, TheStartScreenIsTheNewestOfItsLinesInTheLog) {
  const std::string entered = "[launcher] start screen: game files ready\n", left = "[launcher] PLAY\n";
  const std::string lots(300000, 'x');
  const struct {
    const char *what;
    std::string log;
    bool at;
  } cases[] = {
      {"no lines: the game plays", "[boot] x\n", false},
      {"an empty log", "", false},
      {"entered at the log's first byte", entered, true},
      {"entered, then PLAY", "a\n" + entered + left, false},
      {"PLAY, then entered", "a\n" + left + entered + "[shader] prepared 3\n", true},
      {"waiting for the preparation is not PLAY", entered + "[launcher] PLAY: waiting for the shader preparation\n", true},
      {"a game line far after PLAY", entered + left + lots + "\n", false},
      {"the screen logs much after entering", left + entered + lots + "\n", true},
      {"not at a line's start", "say [launcher] start screen: x\n", false},
      {"PLAY not whole yet", entered + "[launcher] PLAY", true},
  };
  for (const auto &c : cases) {
    spit(work + "/game.log", c.log);
    EXPECT_EQ(game_at_start_screen(work + "/game.log"), c.at) << c.what;
  }
  EXPECT_FALSE(game_at_start_screen(work + "/no-such.log"));

  // The newest line split by the first block's boundary (64 bytes before
  // the end) still counts whole.
  const std::string tail(50, 'y');
  for (const auto &[log, newest, at] : {std::tuple{left + entered + tail + "\n", entered, true},
                                        std::tuple{entered + left + tail + "\n", left, false}}) {
    const size_t line_end = log.size() - tail.size() - 1, boundary = log.size() - 64;
    ASSERT_TRUE(line_end - newest.size() < boundary && boundary < line_end) << "the boundary splits the line";
    spit(work + "/game.log", log);
    EXPECT_EQ(game_at_start_screen(work + "/game.log", 64), at) << log;
  }
}

// A path that the desktop's opener could not open (it ends with an error
// code) is told to the page once, by the next status record; a path it
// opened is not.
TEST_F(StateTest, APathNothingOpensIsToldOnce) {
  packaged_app();
  script("status", "out none\n");
  script("xdg_open", "exit 0\n");
  EXPECT_EQ(call("open_path", {{"which", "work"}}), std::make_pair(true, nlohmann::json()));
  ASSERT_TRUE(wait_for([&] { return runs("xdg_open").size() == 1 && !recorded_pids().empty(); }));
  ASSERT_TRUE(wait_for([&] { return process_gone(recorded_pids().back()); }));
  script("xdg_open", "exit 4\n");
  EXPECT_EQ(call("open_path", {{"which", "work"}}), std::make_pair(true, nlohmann::json()));
  std::string notice;
  ASSERT_TRUE(wait_for([&] {
    const auto s = status();
    if (s["notice"].is_string()) notice = s["notice"];
    return !notice.empty();
  }));
  EXPECT_EQ(notice, work + " did not open: no program on this system opened it (xdg-open ended with code 4).");
  EXPECT_TRUE(status()["notice"].is_null()) << "told twice";
}

TEST_F(StateTest, PlayRefusals) {
  packaged_app();
  script("status", "out build\n");
  *app->crash.lock() = Crash{"kept", "game.log"};
  EXPECT_EQ(play(*app),
            "The game code was not built by this version of the program. Open Set up and build it again.");
  EXPECT_TRUE(*app->crash.lock()) << "a refused play keeps the crash card";
  EXPECT_TRUE(runs("play").empty());
  // game.log cannot be created: a folder holds its name.
  script("status", "out ready\n");
  *app->build_cache.lock() = BuildCache{};
  fs::create_directories(work + "/game.log/x");
  auto err = play(*app);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, sys_error(EISDIR));
  EXPECT_FALSE(*app->crash.lock());
}

TEST_F(StateTest, ACleanEndAfterAMinuteIsNoCrash) {
  packaged_app();
  script("status", "out ready\n");
  script("play", "exit 0\n");
  ASSERT_EQ(play(*app), std::nullopt);
  // The run started a minute ago as far as the record knows.
  app->game.lock()->value().start_ns -= 60ull * 1000000000ull;
  ASSERT_TRUE(wait_for([&] { return status()["running"] == false; }));
  EXPECT_FALSE(*app->crash.lock());
  // Ended after 3 s: rule 4.
  script("play", "exit 1\n");
  ASSERT_EQ(play(*app), std::nullopt);
  ASSERT_TRUE(wait_for([&] { return status()["running"] == false; }));
  auto crash = app->crash.lock();
  ASSERT_TRUE(*crash);
  EXPECT_EQ((*crash)->reason.rfind("The game closed 0 seconds after it started (exit code 1).", 0), 0u)
      << (*crash)->reason;
}

TEST_F(StateTest, StatusRecordFields) {
  packaged_app();
  script("status", "out none\n");
  spit(work + "/corvhost.ini", "volume = 0.40\nfullscreen=1\n");
  auto s = status();
  EXPECT_EQ(s["work"], work);
  EXPECT_TRUE(s["game_dir"].is_null());
  EXPECT_TRUE(s["game_error"].is_null());
  EXPECT_EQ(s["tools_missing"], nlohmann::json::array());
  EXPECT_EQ(s["settings"], nlohmann::json::parse(R"([["fullscreen","1"],["resolution",""],["volume","0.40"]])"));
  EXPECT_EQ(s["packaged"], true);
  EXPECT_TRUE(s["crash"].is_null());
  // The folder note is the game error in the installed layout while no game
  // folder is in use; a refused pick changes nothing about one that is.
  *app->folder_note.lock() = "/x was not used. nope";
  EXPECT_EQ(status()["game_error"], "/x was not used. nope");
  fs::create_directories(root + "/ready/exefs");
  choose_game(root + "/ready");
  EXPECT_TRUE(status()["game_error"].is_null());
  EXPECT_EQ(status()["game_dir"], root + "/ready");
  fs::remove(work + "/game-folder.txt");
  // The game folder is shown resolved.
  fs::create_directories(root + "/real");
  fs::create_symlink(root + "/real", root + "/linked");
  choose_game(root + "/linked");
  EXPECT_EQ(status()["game_dir"], root + "/real");
  choose_game(root + "/nowhere");
  EXPECT_EQ(status()["game_dir"], root + "/nowhere");
  // Invalid UTF-8 in the work folder's name reaches the page as U+FFFD.
  auto odd = std::make_shared<App>(work + "/\xff", Layout{}, std::nullopt);
  auto text = status_json(build_status(*odd));
  EXPECT_NE(text.find("\"work\":\"" + work + "/\xEF\xBF\xBD\""), std::string::npos) << text;
}

TEST_F(StateTest, CommandsThroughDispatch) {
  packaged_app();
  script("status", "out none\n");
  auto [ok, s] = call("status");
  EXPECT_TRUE(ok);
  EXPECT_EQ(s["phase"], "idle");

  // Argument errors are the shell's, before any handler runs.
  EXPECT_FALSE(call("set_game_dir").first);
  EXPECT_FALSE(call("set_game_dir", {{"path", 3}}).first);
  EXPECT_FALSE(call("start_setup", {{"codeOnly", "yes"}}).first);
  EXPECT_FALSE(call("set_setting", {{"key", "volume"}}).first);
  EXPECT_FALSE(call("open_path", nlohmann::json::array()).first);
  EXPECT_FALSE(fs::exists(work + "/corvhost.ini"));
  PageCall unknown{"Status", nlohmann::json::object(), [](bool, const std::string &) { ADD_FAILURE(); }};
  EXPECT_FALSE(dispatch_command(app, unknown, [](std::function<void()>) { ADD_FAILURE(); }));

  EXPECT_EQ(call("start_setup", {{"codeOnly", nullptr}}), std::make_pair(false, nlohmann::json("Select your game folder first.")));
  EXPECT_EQ(call("set_setting", {{"key", "volume"}, {"value", "0.5"}}), std::make_pair(true, nlohmann::json()));
  EXPECT_EQ(slurp(work + "/corvhost.ini"), "volume = 0.5\n");
  EXPECT_EQ(call("cancel_setup"), std::make_pair(true, nlohmann::json()));
  EXPECT_EQ(call("dismiss_crash"), std::make_pair(true, nlohmann::json()));

  // open_path.
  EXPECT_EQ(call("open_path", {{"which", "Work"}}), std::make_pair(false, nlohmann::json("Unknown path.")));
  EXPECT_EQ(call("open_path", {{"which", "crash_log"}}), std::make_pair(false, nlohmann::json("There is no crash log.")));
  EXPECT_EQ(call("open_path", {{"which", "game_log"}}),
            std::make_pair(false, nlohmann::json(work + "/game.log does not exist yet.")));
  EXPECT_EQ(call("open_path", {{"which", "work"}}), std::make_pair(true, nlohmann::json()));
  // The record is complete once its environment is in.
  ASSERT_TRUE(wait_for([&] {
    auto r = runs("xdg_open");
    return r.size() == 1 && !record_lines(r[0], "env").empty();
  }));
  EXPECT_EQ(record_lines(runs("xdg_open")[0], "arg"), (std::vector<std::string>{"xdg-open", work}));
  spit(work + "/crash-20240611-093000.log", "x");
  *app->crash.lock() = Crash{"r", "crash-20240611-093000.log"};
  EXPECT_EQ(call("open_path", {{"which", "crash_log"}}), std::make_pair(true, nlohmann::json()));
  ASSERT_TRUE(wait_for([&] {
    auto r = runs("xdg_open");
    return r.size() == 2 && record_lines(r[1], "env").size() > 0;
  }));
  EXPECT_EQ(record_lines(runs("xdg_open")[1], "arg")[1], work + "/crash-20240611-093000.log");
  EXPECT_EQ(call("dismiss_crash"), std::make_pair(true, nlohmann::json()));
  EXPECT_EQ(call("open_path", {{"which", "crash_log"}}), std::make_pair(false, nlohmann::json("There is no crash log.")));
  EXPECT_TRUE(fs::exists(work + "/crash-20240611-093000.log"));
  // A program that cannot start: the system's error text.
  fs::remove(bin + "/xdg-open");
  spit(bin + "/xdg-open", "not a program");
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  auto [opened, why] = call("open_path", {{"which", "work"}});
  EXPECT_FALSE(opened);
  EXPECT_EQ(why, sys_error(ENOEXEC));
}

TEST_F(StateTest, ABrokenLockEndsOnlyTheCommand) {
  packaged_app();
  script("status", "out none\n");
  try {
    auto s = app->crash.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error &) {
  }
  auto [ok, answer] = call("dismiss_crash");
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, "internal error: the crash lock is broken");
  EXPECT_FALSE(call("status").first);
  // The locks that were held when the broken one was met stay usable.
  EXPECT_EQ(call("cancel_setup"), std::make_pair(true, nlohmann::json()));
  EXPECT_EQ(call("set_setting", {{"key", "volume"}, {"value", "1"}}), std::make_pair(true, nlohmann::json()));
  // Once the broken lock's command has ended, a holder that fails later on
  // the same thread breaks its lock as the first one did.
  try {
    auto n = app->folder_note.lock();
    throw std::runtime_error("another holder failed");
  } catch (const std::runtime_error &) {
  }
  EXPECT_THROW(app->folder_note.lock(), lock_broken);
}

}  // namespace
