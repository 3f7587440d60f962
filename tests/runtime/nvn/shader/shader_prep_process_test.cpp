// Start-up shader preparation end to end: vellrun as a real child process
// under a private Xvfb on lavapipe with validation, playing the test game.
// Its scene's programs live in the game's memory pool at run time and in the
// shader container its build ships in the RomFS; a first run notes the
// scene's draw in the seen list, and a second run, with preparation on and
// the shaders built on the worker threads as players run them, must have the
// program and pipeline ready for the very first frame: the first window
// capture holds the triangle, and no draw missed a program or pipeline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "gamelib/testgame_programs.h"
#include "runtime/nvn/pass_log.h"
#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "support/vk_run_log.h"

namespace {

using testsupport::count;
using testsupport::slurp;

constexpr uint32_t CLEAR = 0xFF603010u, LEFT = 0xFF2080F0u, RIGHT = 0xFF40C040u;

class ShaderPrep : public vellrun_process_test {
 protected:
  ShaderPrep() : vellrun_process_test("shader-prep-", true) {}
  // Plays once over the data root `data` (the test's own by default) until
  // the window capture of present `shot_at`.
  testsupport::child_result play(const std::string &shot, std::vector<std::string> more, std::string data = "",
                                 int shot_at = 1) {
    if (data.empty()) data = root_;
    std::vector<std::string> e = {"CORVHOST_WINDOW=1280x720", "CORVHOST_WINDOW_SHOT=" + std::to_string(shot_at),
                                  "CORVHOST_SHOT_PATH=" + shot, "CORVHOST_EXIT_AFTER_SHOT=1",
                                  "CORVHOST_VK_LOG_PASSES=1"};
    e.insert(e.end(), more.begin(), more.end());
    std::vector<std::string> all = env(e);
    for (std::string &v : all)
      if (v.rfind("CORVHOST_DATA_ROOT=", 0) == 0) v = "CORVHOST_DATA_ROOT=" + data;
    return testsupport::run_child(VELLRUN, {"--play"}, all, data, data, 240);
  }
  // Whether the capture shows the textured triangle over the clear colour.
  static bool triangle_drawn(const std::string &path, std::string &why) {
    test_png s;
    if (!test_png_load(path, s)) {
      why = "no capture";
      return false;
    }
    const struct {
      int x, y;
      uint32_t rgba;
    } points[] = {{2, 2, CLEAR}, {560, 450, LEFT}, {720, 450, RIGHT}};
    for (const auto &p : points)
      if (s.word(p.x, p.y) != p.rgba) {
        why = "pixel (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ") is " + std::to_string(s.word(p.x, p.y));
        return false;
      }
    return true;
  }
};

// Each case plays twice over a data root of its own: run 1 fills the seen
// list, run 2 starts with it; at the render scale and recorder settings
// players use. The render scale is set at each present, so the run's first
// frame is drawn before it is known: the case at render scale 2 captures
// the second frame, drawn at it (the window's texture is a render target, so
// its passes are 2560 x 1440 then).
TEST_F(ShaderPrep, ASecondRunHasTheScenesProgramAndPipelineReadyAtItsFirstDraw) {
  const std::string shipped = slurp(std::string(VELL_TESTGAME_GAME_DIR) + "/shader_variants.txt");
  ASSERT_FALSE(shipped.empty());
  const struct {
    const char *name;
    std::vector<std::string> settings;
    int shot_at;
    const char *pass;  // the size of the last pass before the capture; null: not checked
  } cases[] = {
      {"recorder off", {"CORVHOST_VK_RECORDER=0"}, 1, nullptr},
      {"render scale 2, recorder on", {"CORVHOST_SCALE=2", "CORVHOST_VK_RECORDER=1"}, 2, "2560x1440"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = root_ + "/case" + std::to_string(n++);
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(symlink(VELL_TESTGAME_GAME_DIR, (data + "/extracted").c_str()), 0);
    std::vector<std::string> first_env = c.settings, second_env = c.settings;
    // Run 1: shaders built inline, so the first draw already notes its variant.
    first_env.push_back("CORVHOST_SYNC_SHADERS=1");
    const testsupport::child_result first = play(data + "/first.png", first_env, data);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(count(first.err, "[shader] record G vs="), 1) << first.err;
    // The code hashes the executor takes from guest memory equal the ones
    // the build took from the container: the noted line is the shipped one.
    EXPECT_EQ(slurp(data + "/cache/shader_seen.txt"), shipped) << first.err;

    // Run 2: shaders built on the workers; preparation at device start.
    second_env.push_back("CORVHOST_SHADER_PREP=1");
    const testsupport::child_result second = play(data + "/second.png", second_env, data, c.shot_at);
    ASSERT_EQ(second.code, 0) << second.err;
    // The game's shader container holds the scene's two stages and the
    // compute scenario's program.
    EXPECT_EQ(count(second.err, "[shader] prepared 0 + 1 seen before, not found 0 (0 failed; index 3 shaders"), 1)
        << second.err;
    if (c.pass) EXPECT_EQ(describe(testsupport::last_pass(second.err)), c.pass) << second.err;
    EXPECT_EQ(count(second.err, "[shader] first visit"), 0) << "a draw missed a prepared record:\n" << second.err;
    std::string why;
    EXPECT_TRUE(triangle_drawn(data + "/second.png", why)) << why << "\n" << second.err;
    EXPECT_TRUE(testsupport::validation_only_known_warnings(second.err)) << second.err;
    // The game files did not change: the seen file now carries the game's
    // fingerprint once and the record once.
    const std::string seen = slurp(data + "/cache/shader_seen.txt");
    EXPECT_EQ(seen.rfind("# shader_seen game ", 0), 0u) << seen;
    EXPECT_EQ(count(seen, shipped), 1) << seen;
  }
}

TEST_F(ShaderPrep, WithoutPreparationTheFirstFrameMissesTheTriangle) {
  // The same second run without preparation: the draw waits for its build,
  // so the check above can tell preparation from its absence.
  const testsupport::child_result first = play(root_ + "/first.png", {"CORVHOST_SYNC_SHADERS=1"});
  ASSERT_EQ(first.code, 0) << first.err;
  const testsupport::child_result second = play(root_ + "/second.png", {});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(count(second.err, "[shader] first visit 1: program"), 1) << second.err;
  std::string why;
  EXPECT_FALSE(triangle_drawn(root_ + "/second.png", why)) << second.err;
}

TEST_F(ShaderPrep, TheShippedVariantListPreparesTheSceneOnAFirstRun) {
  const testsupport::child_result r =
      play(root_ + "/shot.png", {"CORVHOST_SHADER_PREP=1",
                                 "CORVHOST_SHADER_LIST=" + std::string(VELL_TESTGAME_GAME_DIR) + "/shader_variants.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "[shader] prepared 1 + 0 seen before, not found 0 (0 failed"), 1) << r.err;
  EXPECT_EQ(count(r.err, "[shader] first visit"), 0) << r.err;
  std::string why;
  EXPECT_TRUE(triangle_drawn(root_ + "/shot.png", why)) << why << "\n" << r.err;
}

// The compute scenario's program, prepared at start from a variant list
// that names it by its code hash (FNV-1a 64 of its code, which its control
// section says ends after its last word): the game's first and only
// dispatch runs, without shaders built inline, and the game finds its words
// in guest memory. Without preparation the program is met first at that
// dispatch: it is skipped when its build has not finished by then (the game's
// check then fails), which on a fast machine it may have.
TEST_F(ShaderPrep, APreparedComputeProgramRunsTheGamesFirstDispatch) {
  uint64_t h = 0xcbf29ce484222325ull;
  const uint8_t *code = reinterpret_cast<const uint8_t *>(tg_cs_fill);
  for (size_t i = 0; i < sizeof tg_cs_fill; i++) h = (h ^ code[i]) * 0x100000001b3ull;
  char record[64];
  snprintf(record, sizeof record, "C cs=%016" PRIx64 " l=%u,1,1", h, TG_CS_LOCAL_X);
  const std::string list = root_ + "/compute_variants.txt";
  testsupport::spit(list, std::string(record) + "\n");
  struct run {
    const char *name;
    bool prepare;
  } runs[] = {{"prepared", true}, {"not prepared", false}};
  for (const run &u : runs) {
    SCOPED_TRACE(u.name);
    std::vector<std::string> e = {"TESTGAME_SCENARIO=compute", "CORVHOST_SHADER_LIST=" + list};
    if (u.prepare) e.push_back("CORVHOST_SHADER_PREP=1");
    const testsupport::child_result r = testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
    EXPECT_EQ(count(r.err, std::string("[shader] record ") + record), 1) << r.err;
    if (u.prepare) {
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(count(r.err, "[shader] prepared 1 + 0 seen before, not found 0 (0 failed"), 1) << r.err;
      EXPECT_EQ(count(r.err, "[shader] first visit"), 0) << r.err;
      EXPECT_EQ(count(r.err, "testgame: compute: 256 words of gid * 3 + 1 in guest memory"), 1) << r.err;
    } else {
      EXPECT_EQ(count(r.err, "[shader] first visit 1: compute " + std::string(record + 5, 16)), 1) << r.err;
      // Whether the build beat the dispatch is the machine's timing; the
      // game's own check says which it was, and the exit code agrees.
      const bool skipped = count(r.err, "testgame: FAILED: compute: word 0 holds eeeeeeee") == 1;
      const bool ran = count(r.err, "testgame: compute: 256 words of gid * 3 + 1 in guest memory") == 1;
      EXPECT_NE(skipped, ran) << r.err;
      EXPECT_EQ(r.code, skipped ? 3 : 0) << r.err;
    }
  }
}

}  // namespace
