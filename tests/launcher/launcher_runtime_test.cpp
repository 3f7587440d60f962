// The launcher against the real vellrun: for each golden transcript the
// contract test replays, the situation that makes the runtime print it. What
// the runtime really prints must have the golden's shape (the same lines,
// with only the progress fractions and repeats of a phase free), and the
// launcher, running the real runtime as it does for a player, must end in
// the state the golden leads it to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "runtime/setup/build_test_util.h"
#include "setup/romfs_layout.h"
#include "gate_build_state.h"
#include "gate_fixture.h"
#include "gate_folder.h"
#include "gate_lines.h"
#include "gate_play.h"
#include "gate_status.h"
#include "gate_steps.h"
#include "support/test_mount.h"
#include "support/xvfb.h"

using namespace gatetest;

namespace {

// The golden's lines with each run of one phase taken as one line.
std::vector<std::string> shape(const std::string &text) {
  std::vector<std::string> out;
  for (auto raw : text_lines(text)) {
    std::string line(raw);
    if (line.rfind("phase ", 0) == 0) line = line.substr(0, line.find(' ', 6));
    if (out.empty() || out.back() != line) out.push_back(line);
  }
  return out;
}

// Whether `got` is `want` with some of its middle steps left out: a phase
// the runtime passes between two progress rounds (compile jobs that all end
// within one) prints no line, so the real output may skip it, but it never
// adds, reorders or ends differently.
bool same_road(const std::vector<std::string> &got, const std::vector<std::string> &want) {
  if (got.empty() || want.empty() || got.front() != want.front() || got.back() != want.back()) return false;
  size_t at = 0;
  for (const std::string &step : got) {
    while (at < want.size() && want[at] != step) at++;
    if (at == want.size()) return false;
    at++;
  }
  return true;
}

// The line grammar the launcher reads: three decimals, a detail after a blank.
const std::regex GRAMMAR(
    R"((phase (looking|copying|reading|compiling|finishing) [01]\.[0-9]{3}( \(.+\))?)|done|failed [a-z_]+|ok|)"
    R"(ready|build|none|resumable)");

class RuntimeContract : public GateTest {
 protected:
  std::string game;

  void SetUp() override {
    GateTest::SetUp();
    packaged_app();
    // The real runtime in the fake's place, with the test generator and the
    // recording compiler for its builds.
    fs::remove(work + "/vellrun");
    fs::create_symlink(VELLRUN, work + "/vellrun");
    game = root + "/game";
    setenv("CORVHOST_GEN", FAKE_CORVGEN, 1);
    setenv("CORVHOST_CC", CC_RECORDER, 1);
    setenv("REC_LOG", (root + "/record.txt").c_str(), 1);
    setenv("FAKEGEN_RECORD", (root + "/record.txt").c_str(), 1);
  }
  void TearDown() override {
    GateTest::TearDown();
    for (const char *v : {"CORVHOST_GEN", "CORVHOST_CC", "REC_LOG", "FAKEGEN_RECORD", "REC_FAIL", "REC_HOLD", "REC_RELEASE"})
      unsetenv(v);
  }

  // The runtime's standard output for these arguments, run as the launcher
  // runs it; checked against the golden's shape and the grammar.
  // With `release_on`, the file `release` is made once the output holds
  // that text (a held compile then goes on).
  void transcript_matches(const std::vector<std::string> &args, const std::string &golden, int exit_code,
                          const std::string &release_on = "") {
    Command cmd = runtime_command(*app);
    cmd.args = args;
    cmd.err.kind = StreamKind::null;
    const std::string out_path = root + "/transcript.txt";
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    cmd.out = Stream{StreamKind::fd, fd};
    Spawned sp;
    ASSERT_EQ(proc_spawn(cmd, sp), 0);
    close(fd);
    ExitStatus st;
    ASSERT_TRUE(wait_for([&] {
      if (!release_on.empty() && slurp(out_path).find(release_on) != std::string::npos) spit(root + "/release", "");
      return proc_poll(sp.pid, st) != PollResult::running;
    }, 120));
    const std::string out = slurp(out_path);
    EXPECT_FALSE(st.signaled);
    EXPECT_EQ(st.code, exit_code) << out;
    for (auto line : text_lines(out)) EXPECT_TRUE(std::regex_match(std::string(line), GRAMMAR)) << "'" << line << "'";
    const std::vector<std::string> want = shape(slurp(std::string(GATE_TEST_DATA) + "/" + golden));
    EXPECT_TRUE(same_road(shape(out), want)) << "the runtime printed:\n" << out;
  }
  void fresh() {
    for (const char *name : {"extracted", "setup.log"}) fs::remove_all(work + "/" + name);
    fs::remove(root + "/release");
    fs::remove_all(game);
    fs::create_directories(game);
  }
};

TEST_F(RuntimeContract, SetupTranscripts) {
  using setup_test::make_game;
  const struct {
    const char *golden;
    std::function<void()> make;
    const char *word;  // the failure the launcher shows; null for success
  } cases[] = {
      {"setup_good.txt", [this] { make_game(game); }, nullptr},
      {"setup_romfs_image.txt",
       [this] {
         make_game(game);
         romfs_image_layout layout{};
         char err[256];
         ASSERT_TRUE(romfs_layout((game + "/romfs").c_str(), &layout, err, sizeof err)) << err;
         std::string bytes(layout.image_size, '\0');
         ASSERT_TRUE(romfs_layout_read(&layout, 0, bytes.data(), bytes.size()));
         romfs_layout_free(&layout);
         fs::remove_all(game + "/romfs");
         spit(game + "/romfs.bin", bytes);
       },
       nullptr},
      {"setup_not_found.txt", [] {}, "not_found"},
      {"setup_package.txt", [this] { spit(game + "/game.xci", "package"); }, "package"},
      {"setup_update.txt",
       [this] { make_game(game, setup_test::RELEASE_BUILD_ID, setup_test::UPDATE_PROGRAM_ID); },
       "update"},
      {"setup_bad_image.txt",
       [this] {
         make_game(game);
         fs::remove_all(game + "/romfs");
         spit(game + "/romfs.bin", std::string(200, 'x'));
       },
       "bad_image"},
      // A file where the game files go: what no write access looks like to root.
      {"setup_copy.txt",
       [this] {
         make_game(game);
         spit(work + "/extracted", "a file");
       },
       "copy"},
      // A compile that fails once the build has said it is compiling: it
      // holds until then.
      {"setup_build.txt",
       [this] {
         make_game(game);
         setenv("REC_HOLD", "main_000", 1);
         setenv("REC_FAIL", "main_000", 1);
         setenv("REC_RELEASE", (root + "/release").c_str(), 1);
       },
       "build"},
  };
  choose_game(game);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.golden);
    fresh();
    c.make();
    transcript_matches({"--setup", game}, c.golden, c.word ? 1 : 0, "phase compiling");
    // The same again through the launcher's own setup.
    fresh();
    c.make();
    ASSERT_EQ(start_setup(app, false), std::nullopt);
    ASSERT_TRUE(wait_for([&] {
      if (app->setup.lock()->phase == Phase::compile) spit(root + "/release", "");
      return !phase_running(app->setup.lock()->phase);
    }, 120));
    {
      auto s = app->setup.lock();
      EXPECT_EQ(s->phase, c.word ? Phase::failed : Phase::idle) << s->error;
      std::string want = c.word ? verdict_message(c.word) : "";
      // The runtime's log names what its search found missing.
      if (c.word && std::string(c.word) == "not_found")
        want = "No game files were found in that folder: there is no exefs folder (with main and main.npdm) in " +
               game + ", and there is no romfs folder (with the folders msg and gfx) or romfs.bin in " + game +
               ". It needs your extracted exefs (it holds main and main.npdm) and romfs (it holds the folders msg "
               "and gfx), in it or in folders inside it.";
      EXPECT_EQ(s->error, want);
    }
    setenv("CORVHOST_GEN", FAKE_CORVGEN, 1);
    for (const char *v : {"REC_FAIL", "REC_HOLD", "REC_RELEASE"}) unsetenv(v);
  }
}

// Game files whose code is cut short or missing: the runtime keeps its
// answer word ("version"), and the launcher, checking the folder and setting
// it up as a player does, says the files are damaged and names the file.
TEST_F(RuntimeContract, DamagedCodeIsNamed) {
  using setup_test::make_game;
  const struct {
    const char *file;
    int keep;  // bytes of the file kept; -1 removes it
    const char *said;
  } cases[] = {
      {"main", 0, "cannot be used (not a program module)"},
      {"main", 4, "cannot be used (not a program module)"},
      {"main", 64, "cannot be used (not a program module)"},
      {"sdk", -1, "is missing"},
  };
  choose_game(game);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.keep));
    const std::string file = game + "/exefs/" + c.file;
    auto damaged_game = [&] {
      fresh();
      make_game(game);
      if (c.keep < 0)
        fs::remove(file);
      else
        fs::resize_file(file, uintmax_t(c.keep));
    };
    const std::string want =
        "The game files are damaged: " + file + " " + c.said + ". Extract the game files again.";
    damaged_game();
    transcript_matches({"--check", game}, "check_version.txt", 1);
    EXPECT_EQ(apply_game_dir(*app, game), want);
    damaged_game();
    ASSERT_EQ(start_setup(app, false), std::nullopt);
    ASSERT_TRUE(wait_for([&] { return !phase_running(app->setup.lock()->phase); }, 120));
    auto s = app->setup.lock();
    EXPECT_EQ(s->phase, Phase::failed);
    EXPECT_EQ(s->error, want);
  }
}

// Without a compiler the runtime ends with "tools" after the copy; the
// launcher, which checks the same tool first, starts no setup at all.
TEST_F(RuntimeContract, NoCompiler) {
  setup_test::make_game(game);
  choose_game(game);
  unsetenv("CORVHOST_CC");
  const std::string path = getenv("PATH");
  setenv("PATH", (root + "/bin").c_str(), 1);
  fs::remove(bin + "/make");
  transcript_matches({"--setup", game}, "setup_tools.txt", 1);
  EXPECT_EQ(start_setup(app, false), "Missing build tools: the compiler (clang).");
  setenv("PATH", path.c_str(), 1);
}

// A folder the runtime finds no game files in: the launcher names what is
// missing or refused, as the runtime's check found it, not just that
// nothing was found.
TEST_F(RuntimeContract, AFolderWithoutGameFilesIsRefusedForWhatItLacks) {
  const struct {
    const char *what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"no romfs", [&] { setup_test::make_game(game), fs::remove_all(game + "/romfs"); },
       "there is no romfs folder (with the folders msg and gfx) or romfs.bin in " + game},
      {"no main.npdm", [&] { setup_test::make_game(game), fs::remove(game + "/exefs/main.npdm"); },
       game + "/exefs/main.npdm is missing"},
      {"a linked RomFS folder",
       [&] {
         setup_test::make_game(game);
         fs::rename(game + "/romfs/gfx", root + "/gfx.real");
         fs::create_directory_symlink(root + "/gfx.real", game + "/romfs/gfx");
       },
       game + "/romfs/gfx is a link, and the game files are taken from real folders only, never through a link"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    fs::remove_all(root + "/gfx.real");
    c.make();
    EXPECT_EQ(apply_game_dir(*app, game),
              "No game files were found in that folder: " + c.why +
                  ". It needs your extracted exefs (it holds main and main.npdm) and romfs (it holds the folders msg "
                  "and gfx), in it or in folders inside it.");
    EXPECT_FALSE(fs::exists(work + "/game-folder.txt"));
  }
}

// The launcher's folder on a read-only mount: choosing the game files says
// that the folder can't be written, not that the check failed.
TEST_F(RuntimeContract, AReadOnlyLauncherFolderIsSaidToBeUnwritable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a read-only bind mount (CI runs as root)";
  fresh();
  setup_test::make_game(game);
  ASSERT_EQ(mount(work.c_str(), work.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  test_unmount unmount_at_end{work};
  ASSERT_EQ(mount(nullptr, work.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
  EXPECT_EQ(apply_game_dir(*app, game),
            "The launcher cannot write to its folder " + work +
                ", so it can't keep the game files there. Move the Vellmark Zazere folder somewhere you can write "
                "to, such as Documents, and start it again.");
  EXPECT_FALSE(fs::exists(work + "/game-folder.txt"));
}

TEST_F(RuntimeContract, RebuildCheckAndStatusTranscripts) {
  using setup_test::make_game;
  fresh();
  transcript_matches({"--status"}, "status_none.txt", 0);
  EXPECT_EQ(build_state(*app), BuildState::none);
  transcript_matches({"--rebuild-code"}, "rebuild_code_not_found.txt", 1);

  make_game(work + "/extracted");
  transcript_matches({"--status"}, "status_build.txt", 0);
  transcript_matches({"--rebuild-code"}, "rebuild_code_good.txt", 0);
  transcript_matches({"--status"}, "status_ready.txt", 0);
  *app->build_cache.lock() = BuildCache{};
  EXPECT_EQ(build_state(*app), BuildState::ready);
  // A code-only rebuild through the launcher, as its Rebuild button runs it.
  ASSERT_EQ(start_setup(app, true), std::nullopt);
  ASSERT_TRUE(setup_finished(120));
  EXPECT_EQ(app->setup.lock()->phase, Phase::idle) << app->setup.lock()->error;
  EXPECT_EQ(build_state(*app), BuildState::ready);

  make_game(game);
  transcript_matches({"--check", game}, "check_ok.txt", 0);
  EXPECT_EQ(apply_game_dir(*app, game), std::nullopt);
  const std::string other = root + "/other";
  make_game(other, "AA51E0A9B7724D16F08E2A95C4D7310BE6A2F958");
  transcript_matches({"--check", other}, "check_version.txt", 1);
  EXPECT_EQ(apply_game_dir(*app, other), verdict_message("version"));
  make_game(other, setup_test::RELEASE_BUILD_ID, setup_test::UPDATE_PROGRAM_ID);
  transcript_matches({"--check", other}, "check_update.txt", 1);
  EXPECT_EQ(apply_game_dir(*app, other), verdict_message("update"));
}

// The game started as the launcher starts it, with the real runtime and the
// test game under a private Xvfb (lavapipe, validation on): the game's menu
// takes it back to the runtime's own start screen ("Return to Launcher",
// pressed by the menu's test switches), and the status record says so while
// the game still runs; the start screen's PLAY would take it back.
TEST_F(RuntimeContract, TheRecordSeesTheRealRuntimeBackAtItsStartScreen) {
  std::string err;
  ASSERT_TRUE(xvfb_start(err)) << err;
  fs::create_symlink(GOOD_GAME_DIR, work + "/extracted");
  spit(work + "/corvhost.ini", "aspect_asked = 1\nmenu_tip_seen = 1\n");
  const std::vector<std::pair<const char *, const char *>> vars = {
      {"TESTGAME_SCENARIO", "pad"},     {"TESTGAME_PAD_FRAMES", "1000000"}, {"CORVHOST_MENU_AT", "10"},
      {"CORVHOST_MENU_TAB", "9"},       {"CORVHOST_MENU_ASK", "launcher"},  {"CORVHOST_NO_UPDATE_CHECK", "1"},
      {"CORVHOST_VK_VALIDATION", "1"},
      {"VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"}};
  for (const auto &[k, v] : vars) setenv(k, v, 1);
  ASSERT_EQ(play(*app), std::nullopt);
  auto status = [&] { return nlohmann::json::parse(status_json(build_status(*app))); };
  bool back = false;
  ASSERT_TRUE(wait_for([&] {
    const auto s = status();
    back = s["start_screen"] == true;
    return back || s["running"] == false;
  }, 180)) << slurp(work + "/game.log");
  for (const auto &[k, v] : vars) unsetenv(k);
  const std::string log = slurp(work + "/game.log");
  EXPECT_TRUE(back) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(status()["running"], true);
  EXPECT_NE(log.find("[menu] quit: back to the start screen"), std::string::npos);
  EXPECT_EQ(log.find("Validation Error"), std::string::npos);
}

}  // namespace
