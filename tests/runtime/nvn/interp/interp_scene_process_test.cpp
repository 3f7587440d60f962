// Frame interpolation end to end: vellrun as a real child process under a
// private Xvfb on lavapipe, validation with synchronization validation on,
// plays the test game's moving scene (a textured quad turning 6 degrees and
// moving 0.01 to the right at every game frame, 30 frames a second) with the
// display rate given as 120 Hz. The window captures of a run of presents
// are read back: with interpolation on they alternate game frame and
// in-between, and each in-between's quad lies half-way, in position and in
// angle, between the game frames around it; with it off no in-between is
// presented.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/nvn/pass_log.h"
#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "support/vk_run_log.h"

namespace {

using testsupport::count;

// The quad's texture: its left half orange, its right half green.
bool near(const uint8_t *p, int r, int g, int b) {
  return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24;
}

struct pose {
  double x = 0, y = 0;  // the quad's centre, pixels
  double deg = 0;       // the direction from its orange half to its green half
  bool found = false;
};

// The big quad's pose. The small quad of every other frame lies far from it
// and is left out by a second pass around the first centre.
pose pose_of(const test_png &s) {
  pose p;
  double cx = 0, cy = 0;
  for (int pass = 0; pass < 2; pass++) {
    double sx[2] = {}, sy[2] = {}, n[2] = {};
    for (int y = 0; y < s.h; y++)
      for (int x = 0; x < s.w; x++) {
        if (pass == 1 && std::hypot(x - cx, y - cy) > 260) continue;
        const uint8_t *px = s.at(x, y);
        const int k = near(px, 0xF0, 0x80, 0x20) ? 0 : near(px, 0x40, 0xC0, 0x40) ? 1 : -1;
        if (k < 0) continue;
        sx[k] += x;
        sy[k] += y;
        n[k]++;
      }
    if (n[0] < 100 || n[1] < 100) return p;
    cx = (sx[0] + sx[1]) / (n[0] + n[1]);
    cy = (sy[0] + sy[1]) / (n[0] + n[1]);
    // Angles in the game's own units, where the turn is rigid: x spans 640
    // pixels per unit and y 360 on a 1280 x 720 window.
    p.deg = std::atan2(-(sy[1] / n[1] - sy[0] / n[0]) / 360.0, (sx[1] / n[1] - sx[0] / n[0]) / 640.0) * 180 / M_PI;
  }
  p.x = cx;
  p.y = cy;
  p.found = true;
  return p;
}

double angle_between(double a, double b) {
  double d = std::fmod(b - a + 540.0, 360.0) - 180.0;
  return d;
}

std::vector<std::string> shots(const std::string &dir) {
  std::vector<std::string> v;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).rfind("seq_", 0) == 0) v.push_back(e->d_name);
    closedir(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}

class InterpScene : public vellrun_process_test {
 protected:
  InterpScene() : vellrun_process_test("interp-run-", true) {}
  testsupport::child_result play(const std::string &mode, const std::vector<std::string> &more = {}) {
    // The first of two settings of one variable is the one that counts.
    std::vector<std::string> e = more;
    const std::vector<std::string> defaults = {"TESTGAME_SCENARIO=interp", "CORVHOST_INTERP=" + mode, "CORVHOST_INTERP_HZ=120",
                                  "CORVHOST_WINDOW=1280x720", "CORVHOST_SYNC_SHADERS=1",
                                  "CORVHOST_INTERP_SHOTS=" + root_ + "/shots", "CORVHOST_INTERP_SHOTS_FROM=40",
                                  "CORVHOST_INTERP_SHOTS_COUNT=11", "CORVHOST_WINDOW_SHOT=50",
                                  "CORVHOST_SHOT_PATH=" + root_ + "/last.png", "CORVHOST_EXIT_AFTER_SHOT=1",
                                  "CORVHOST_INTERP_LOG=1"};
    e.insert(e.end(), defaults.begin(), defaults.end());
    return testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
  }
  void check_half_way(const std::vector<std::string> &settings, testsupport::pass_size pass = {});
};

// Runs the scene with interpolation on and checks every run of previous
// game frame, in-between, current game frame among the captures; with a
// pass size, that the frames and their in-betweens were drawn at it.
void InterpScene::check_half_way(const std::vector<std::string> &settings, testsupport::pass_size pass) {
  std::vector<std::string> more = settings;
  more.push_back("CORVHOST_INTERP_GPU_BUDGET=0");
  more.push_back("CORVHOST_VK_LOG_PASSES=1");
  const testsupport::child_result r = play("on", more);
  ASSERT_EQ(r.code, 0) << r.err;
  if (pass.w) EXPECT_EQ(describe(testsupport::last_pass(r.err)), describe(pass)) << r.err;
  EXPECT_EQ(count(r.err, "FATAL"), 0) << r.err;
  EXPECT_TRUE(testsupport::validation_only_known_warnings(r.err)) << r.err;
  const std::vector<std::string> names = shots(root_ + "/shots");
  ASSERT_EQ(names.size(), 11u) << r.err;
  int triplets = 0;
  for (size_t i = 0; i + 2 < names.size(); i++) {
    // Previous game frame, in-between, current game frame, in that order.
    if (names[i].find("real") == std::string::npos || names[i + 1].find("mid") == std::string::npos ||
        names[i + 2].find("real") == std::string::npos)
      continue;
    pose p[3];
    for (int k = 0; k < 3; k++) {
      test_png s;
      ASSERT_TRUE(test_png_load(root_ + "/shots/" + names[i + k], s)) << names[i + k];
      p[k] = pose_of(s);
      ASSERT_TRUE(p[k].found) << names[i + k];
    }
    SCOPED_TRACE(names[i + 1]);
    const double turn = angle_between(p[0].deg, p[2].deg);
    EXPECT_NEAR(turn, 6.0, 0.5) << "one game frame apart";
    EXPECT_NEAR(p[2].x - p[0].x, 6.4, 1.0) << "one game frame apart";
    EXPECT_NEAR(p[1].x, (p[0].x + p[2].x) / 2, 1.0);
    EXPECT_NEAR(p[1].y, (p[0].y + p[2].y) / 2, 1.0);
    EXPECT_NEAR(angle_between(p[0].deg, p[1].deg), turn / 2, 0.3);
    triplets++;
  }
  EXPECT_GE(triplets, 2) << r.err;
  EXPECT_GE(count(r.err, "[interp] presents "), 1) << r.err;
  // The replays bind the scene's vertices from the frame's own copies.
  EXPECT_GE(count(r.err, "[interp] replay geometry: "), 1) << r.err;
}

TEST_F(InterpScene, InBetweensLieHalfWayInPositionAndAngle) { check_half_way({}); }
TEST_F(InterpScene, InBetweensLieHalfWayWithoutTheRecorderThread) { check_half_way({"CORVHOST_VK_RECORDER=0"}); }
// The window's texture is a render target: at render scale 2 its 1280 x 720
// are drawn as 2560 x 1440, in-betweens too.
TEST_F(InterpScene, InBetweensLieHalfWayAtRenderScale2) { check_half_way({"CORVHOST_SCALE=2"}, {2560, 1440}); }

// Replays reported dearer than the frame's share: the budget gives way, and
// far fewer in-betweens than game frames are made (no window captures here:
// they would slow the game down themselves). Whether the game keeps its rate
// is the budget's own test's, against a scripted clock. In-betweens are made
// until the first replay's GPU time is known, which takes as many frames as
// the submissions take to come back, however long that is on a busy
// machine: the count starts after the summary line in which the budget
// first refused one for lack of GPU time. The run goes on for 150 presents,
// past the budget's first trial of one in-between after 60 refused frames.
TEST_F(InterpScene, DearReplaysMakeFewerInBetweens) {
  const testsupport::child_result r = play(
      "on", {"CORVHOST_INTERP_REPLAY_COST_MS=40", "CORVHOST_WINDOW_SHOT=150", "CORVHOST_INTERP_SHOTS_COUNT=0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(testsupport::validation_only_known_warnings(r.err)) << r.err;
  // Some present line counts frames without in-betweens for lack of GPU time.
  bool refused = false;
  for (size_t at = r.err.find("[interp] presents "); at != std::string::npos && !refused;
       at = r.err.find("[interp] presents ", at + 1)) {
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    refused = line.find(" no GPU time ") != std::string::npos;
  }
  EXPECT_TRUE(refused) << r.err;
  // Game frames and in-betweens of the summary lines after that one. Both are
  // per second of the same span, so their ratio is one of counts.
  double frames = 0, betweens = 0;
  int counted = 0;
  bool known = false;
  for (size_t at = r.err.find("[interp] -: "); at != std::string::npos; at = r.err.find("[interp] -: ", at + 1)) {
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    if (!known) {
      const size_t n = line.find(", no GPU time ");
      known = n != std::string::npos && atoll(line.c_str() + n + 14) > 0;
      continue;
    }
    counted++;
    frames += atof(line.c_str() + 12);
    const size_t b = line.find("(in-between ");
    if (b != std::string::npos) betweens += atof(line.c_str() + b + 12);
  }
  ASSERT_TRUE(known) << "no summary line counts a refusal for lack of GPU time\n" << r.err;
  ASSERT_GE(counted, 1) << r.err;
  ASSERT_GT(frames, 0) << r.err;
  EXPECT_LT(betweens / frames, 0.5) << r.err;
}

// Which of the two textures a capture's quad shows: 0 the first (orange and
// green halves), 1 the second (blue and yellow), -1 neither or both.
int texture_of(const test_png &s) {
  long n[2] = {0, 0};
  for (int y = 0; y < s.h; y++)
    for (int x = 0; x < s.w; x++) {
      const uint8_t *px = s.at(x, y);
      if (near(px, 0xF0, 0x80, 0x20) || near(px, 0x40, 0xC0, 0x40)) n[0]++;
      if (near(px, 0x20, 0x40, 0xF0) || near(px, 0xF0, 0xE0, 0x20)) n[1]++;
    }
  if (n[0] > 1000 && n[1] < 100) return 0;
  if (n[1] > 1000 && n[0] < 100) return 1;
  return -1;
}

// The quad's texture changes with every game frame through one texture-pool
// entry, which the game rewrites for its next frame once its frame's list
// has run, while that frame's in-betweens may still be made: each
// in-between shows the texture of the game frame it was made from (the one
// presented after it), as the frame recorded it.
TEST_F(InterpScene, EachInBetweenShowsTheTextureOfItsOwnFrame) {
  const testsupport::child_result r = play("on", {"TESTGAME_INTERP_TEXTURES=1", "CORVHOST_INTERP_GPU_BUDGET=0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(testsupport::validation_only_known_warnings(r.err)) << r.err;
  EXPECT_EQ(count(r.err, "its texture changing with every frame"), 1) << r.err;
  const std::vector<std::string> names = shots(root_ + "/shots");
  ASSERT_EQ(names.size(), 11u) << r.err;
  std::vector<int> tex;
  for (const std::string &n : names) {
    test_png s;
    ASSERT_TRUE(test_png_load(root_ + "/shots/" + n, s)) << n;
    tex.push_back(texture_of(s));
    EXPECT_NE(tex.back(), -1) << n << " shows neither texture alone";
  }
  int mids = 0, reals = 0;
  for (size_t i = 0; i < names.size(); i++) {
    const bool real = names[i].find("real") != std::string::npos;
    // The next game frame presented after this capture.
    size_t next = i + 1;
    while (next < names.size() && names[next].find("real") == std::string::npos) next++;
    if (next == names.size()) continue;
    if (real) {
      EXPECT_NE(tex[i], tex[next]) << names[i] << " and " << names[next] << " are consecutive game frames";
      reals++;
    } else {
      EXPECT_EQ(tex[i], tex[next]) << names[i] << " is made from " << names[next];
      mids++;
    }
  }
  EXPECT_GE(mids, 2) << r.err;
  EXPECT_GE(reals, 2) << r.err;
}

TEST_F(InterpScene, WithInterpolationOffNoInBetweenIsPresented) {
  // One present a game frame: the run goes on past the captures.
  const testsupport::child_result r = play("0", {"CORVHOST_WINDOW_SHOT=70"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(testsupport::validation_only_known_warnings(r.err)) << r.err;
  const std::vector<std::string> names = shots(root_ + "/shots");
  ASSERT_EQ(names.size(), 11u) << r.err;
  for (const std::string &n : names) EXPECT_NE(n.find("real"), std::string::npos) << n;
  // Consecutive presents are whole game frames apart.
  test_png a, b;
  ASSERT_TRUE(test_png_load(root_ + "/shots/" + names[0], a));
  ASSERT_TRUE(test_png_load(root_ + "/shots/" + names[1], b));
  EXPECT_NEAR(angle_between(pose_of(a).deg, pose_of(b).deg), 6.0, 0.5);
}

}  // namespace
