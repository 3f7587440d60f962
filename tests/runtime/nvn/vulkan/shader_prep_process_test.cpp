// Start-up shader preparation end to end: vellrun as a real child process
// under a private Xvfb on lavapipe with validation, playing the test game.
// Its scene's programs live in the game's memory pool at run time and in the
// shader container its build ships in the RomFS; a first run notes the
// scene's draw in the seen list, and a second run, with preparation on and
// the shaders built on the worker threads as players run them, must have the
// program and pipeline ready for the very first frame: the first window
// capture holds the triangle, and no draw missed a program or pipeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  ShaderPrep() : vellrun_process_test("shader-prep-") {}
  testsupport::child_result play(const std::string &shot, std::vector<std::string> more) {
    std::vector<std::string> e = {"CORVHOST_WINDOW=1280x720", "CORVHOST_WINDOW_SHOT=1", "CORVHOST_SHOT_PATH=" + shot,
                                  "CORVHOST_EXIT_AFTER_SHOT=1"};
    e.insert(e.end(), more.begin(), more.end());
    return testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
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
  std::string seen_path() const { return root_ + "/cache/shader_seen.txt"; }
};

// Each case plays twice over the same data root: run 1 fills the seen list,
// run 2 starts with it (or, in the last case, with the variant list the game
// ships and no seen list at all).
TEST_F(ShaderPrep, ASecondRunHasTheScenesProgramAndPipelineReadyAtItsFirstDraw) {
  const std::string shipped = slurp(std::string(VELL_TESTGAME_GAME_DIR) + "/shader_variants.txt");
  ASSERT_FALSE(shipped.empty());

  // Run 1: shaders built inline, so the first draw already notes its variant.
  const testsupport::child_result first = play(root_ + "/first.png", {"CORVHOST_SYNC_SHADERS=1"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(count(first.err, "[shader] record G vs="), 1) << first.err;
  // The code hashes the executor takes from guest memory equal the ones the
  // build took from the container: the noted line is the shipped one.
  EXPECT_EQ(slurp(seen_path()), shipped) << first.err;

  // Run 2: shaders built on the workers; preparation at device start.
  const testsupport::child_result second =
      play(root_ + "/second.png", {"CORVHOST_SHADER_PREP=1", "CORVHOST_VK_RECORDER=0"});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(count(second.err, "[shader] prepared 0 + 1 seen before, not found 0 (0 failed; index 2 shaders"), 1)
      << second.err;
  EXPECT_EQ(count(second.err, "[shader] first visit"), 0) << "a draw missed a prepared record:\n" << second.err;
  std::string why;
  EXPECT_TRUE(triangle_drawn(root_ + "/second.png", why)) << why << "\n" << second.err;
  EXPECT_TRUE(testsupport::validation_only_known_warnings(second.err)) << second.err;
  // The game files did not change: the seen file now carries the game's
  // fingerprint once and the record once.
  const std::string seen = slurp(seen_path());
  EXPECT_EQ(seen.rfind("# shader_seen game ", 0), 0u) << seen;
  EXPECT_EQ(count(seen, shipped), 1) << seen;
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

}  // namespace
