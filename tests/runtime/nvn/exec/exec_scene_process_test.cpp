// The test game's scene end to end: vellrun as a real child process under a
// private Xvfb on lavapipe, validation with synchronization validation on,
// plays the test game's scene, which in every frame clears the window's
// texture, draws a textured triangle with its own Maxwell programs through
// the real translator (inline, so that no draw is skipped while it builds),
// and presents it. The window capture (CORVHOST_WINDOW_SHOT with
// CORVHOST_EXIT_AFTER_SHOT) is read back and checked at chosen pixels: the
// clear colour outside the triangle, the texture's two colours inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/nvn/pass_log.h"
#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "support/vk_run_log.h"

namespace {

using testsupport::count;

// The scene's colours as the test game writes them (RGBA bytes in one
// little-endian word).
constexpr uint32_t CLEAR = 0xFF603010u, LEFT = 0xFF2080F0u, RIGHT = 0xFF40C040u;

class Scene : public vellrun_process_test {
 protected:
  Scene() : vellrun_process_test("scene-run-", true) {}
  testsupport::child_result play(const std::string &shot_path, const std::vector<std::string> &more = {}) {
    std::vector<std::string> e = more;
    // The capture of the fifth frame: the statistics lines (every frame's,
    // here) of the frames before it are written before it.
    const std::vector<std::string> defaults = {"TESTGAME_SCENARIO=scene", "CORVHOST_WINDOW=1280x720", "CORVHOST_WINDOW_SHOT=5",
                                  "CORVHOST_SHOT_PATH=" + shot_path, "CORVHOST_EXIT_AFTER_SHOT=1",
                                  // Programs are translated and pipelines built
                                  // before the draw goes on, so the first frames
                                  // hold the triangle.
                                  "CORVHOST_SYNC_SHADERS=1",
                                  // The statistics line after every frame.
                                  "CORVHOST_FPS_INTERVAL=0.000001"};
    e.insert(e.end(), defaults.begin(), defaults.end());
    return testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
  }
};

// The statistics lines' draws, passes and dispatches, line by line.
struct line_counts {
  unsigned long long draws = 0, passes = 0, dispatches = 0;
};
std::vector<line_counts> statistics_lines(const std::string &log) {
  std::vector<line_counts> out;
  for (size_t at = log.find(" draws, "); at != std::string::npos; at = log.find(" draws, ", at + 1)) {
    size_t start = log.rfind('(', at);
    if (start == std::string::npos) continue;
    unsigned long long d = 0, skipped = 0, held = 0, p = 0, x = 0;
    if (sscanf(log.c_str() + start, "(%llu draws, %llu skipped (%llu in held frames), %llu passes, %llu dispatches",
               &d, &skipped, &held, &p, &x) != 5)
      continue;
    out.push_back({d, p, x});
  }
  return out;
}

// At the players' default render scale (the window's: 1280 x 720 against
// the 1920 x 1080 the scale is counted from, 2/3), at render scale 1 and at
// render scale 2, as players set them; the capture is the window's each
// time. The window's texture is a render target (texture flag bit 3), so
// its passes are drawn at the render scale: the passes after the first
// present have the scaled size, and the scale-2 capture (the image drawn at
// twice the size, scaled down to the window) differs from the scale-1 one at
// the triangle's edges. The statistics line after every frame counts that
// frame's one draw in its one pass.
TEST_F(Scene, TheTriangleIsInTheWindowWithItsTextureOverTheClearColour) {
  struct run {
    const char *name, *scale;
    testsupport::pass_size pass;
  } runs[] = {{"the window's render scale", "", {853, 480}},
              {"render scale 1", "CORVHOST_SCALE=1", {1280, 720}},
              {"render scale 2", "CORVHOST_SCALE=2", {2560, 1440}}};
  std::vector<test_png> shots;
  for (const run &u : runs) {
    SCOPED_TRACE(u.name);
    const std::string path = root_ + "/window.png";
    std::vector<std::string> more = {"CORVHOST_VK_LOG_PASSES=1"};
    if (*u.scale) more.push_back(u.scale);
    const testsupport::child_result r = play(path, more);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(describe(testsupport::last_pass(r.err)), describe(u.pass)) << r.err;
    const std::vector<line_counts> lines = statistics_lines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    // The first line still holds what came before the first present.
    for (size_t i = 1; i < lines.size(); i++) {
      EXPECT_EQ(lines[i].draws, 1u) << "line " << i << ": " << r.err;
      EXPECT_EQ(lines[i].passes, 1u) << "line " << i << ": " << r.err;
      EXPECT_EQ(lines[i].dispatches, 0u) << "line " << i << ": " << r.err;
    }
    EXPECT_EQ(count(r.err, "[vk] saved " + path + " (1280x720)\n"), 1) << r.err;
    EXPECT_EQ(count(r.err, "FATAL"), 0) << r.err;
    EXPECT_EQ(count(r.err, "translate failed"), 0) << r.err;
    EXPECT_TRUE(testsupport::validation_only_known_warnings(r.err)) << r.err;
    test_png s;
    ASSERT_TRUE(test_png_load(path, s));
    ASSERT_EQ(s.w, 1280);
    ASSERT_EQ(s.h, 720);
    // The triangle's corners are at (320, 540), (960, 540) and (640, 180) of
    // the 1280 x 720 frame (y down); the texture's left half is orange, its
    // right half green.
    struct point {
      const char *where;
      int x, y;
      uint32_t rgba;
    } points[] = {
        {"top left corner", 2, 2, CLEAR},
        {"bottom right corner", 1277, 717, CLEAR},
        {"above the apex", 640, 150, CLEAR},
        {"left of the triangle", 300, 500, CLEAR},
        {"below the base", 640, 570, CLEAR},
        {"left half", 560, 450, LEFT},
        {"right half", 720, 450, RIGHT},
        {"near the apex, left", 630, 220, LEFT},
        {"near the apex, right", 650, 220, RIGHT},
    };
    for (const point &p : points) EXPECT_EQ(s.word(p.x, p.y), p.rgba) << p.where << " (" << p.x << ", " << p.y << ")";
    shots.push_back(s);
  }
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_FALSE(shots[1].px == shots[2].px) << "render scale 2 gives the same capture as render scale 1";
}

}  // namespace
