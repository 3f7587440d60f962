// The test game's scene end to end: vellrun as a real child process under a
// private Xvfb on lavapipe, validation with synchronization validation on,
// plays the test game, whose first boot clears the window's texture, draws a
// textured triangle with its own Maxwell programs through the real
// translator (inline, so that no draw is skipped while it builds), and
// presents it. The window capture (CORVHOST_WINDOW_SHOT with
// CORVHOST_EXIT_AFTER_SHOT) is read back and checked at chosen pixels: the
// clear colour outside the triangle, the texture's two colours inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma clang diagnostic pop

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/test_tmp.h"
#include "support/vk_run_log.h"
#include "support/xvfb.h"

namespace {

using testsupport::count;

// The scene's colours as the test game writes them (RGBA bytes in one
// little-endian word).
constexpr uint32_t CLEAR = 0xFF603010u, LEFT = 0xFF2080F0u, RIGHT = 0xFF40C040u;

struct shot {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

bool load(const std::string &path, shot *out) {
  int n = 0;
  uint8_t *p = stbi_load(path.c_str(), &out->w, &out->h, &n, 4);
  if (!p) return false;
  out->px.resize(size_t(out->w) * out->h);
  memcpy(out->px.data(), p, out->px.size() * 4);
  stbi_image_free(p);
  return true;
}

class Scene : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(xvfb_start(err)) << err;
  }
  void SetUp() override {
    root_ = test_tmp_make("scene-run-");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(symlink(VELL_TESTGAME_GAME_DIR, (root_ + "/extracted").c_str()), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }
  testsupport::child_result play(const std::string &shot_path) {
    std::vector<std::string> env = {"CORVHOST_DATA_ROOT=" + root_,
                                    "CORVHOST_NO_LAUNCHER=1",
                                    "DISPLAY=" + xvfb_display(),
                                    "CORVHOST_VK_VALIDATION=1",
                                    "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT",
                                    "CORVHOST_WINDOW=1280x720",
                                    "CORVHOST_WINDOW_SHOT=2",
                                    "CORVHOST_SHOT_PATH=" + shot_path,
                                    "CORVHOST_EXIT_AFTER_SHOT=1",
                                    // Programs are translated and pipelines built
                                    // before the draw goes on, so the first frames
                                    // hold the triangle.
                                    "CORVHOST_SYNC_SHADERS=1"};
    if (const char *icd = getenv("VK_ICD_FILENAMES")) env.push_back(std::string("VK_ICD_FILENAMES=") + icd);
    return testsupport::run_child(VELLRUN, {"--play"}, env, root_, root_, 240);
  }
  std::string root_;
};

TEST_F(Scene, TheTriangleIsInTheWindowWithItsTextureOverTheClearColour) {
  const std::string path = root_ + "/window.png";
  const testsupport::child_result r = play(path);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "[vk] saved " + path + " (1280x720)\n"), 1) << r.err;
  EXPECT_EQ(count(r.err, "FATAL"), 0) << r.err;
  EXPECT_EQ(count(r.err, "translate failed"), 0) << r.err;
  EXPECT_TRUE(testsupport::validation_only_known_warnings(r.err)) << r.err;
  shot s;
  ASSERT_TRUE(load(path, &s));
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
  for (const point &p : points) EXPECT_EQ(s.at(p.x, p.y), p.rgba) << p.where << " (" << p.x << ", " << p.y << ")";
}

}  // namespace
