// The test game's reboot with its graphics scene, end to end: vellrun as a
// real child process under a private Xvfb on lavapipe with validation
// (synchronization validation on). The game draws its textured triangle in
// 30 frames, asks for a reboot, and draws it again in 30 frames of its
// second boot; the first two frames of each boot are captured
// (CORVHOST_SHOT_AT), and a preloaded library counts the Vulkan objects the
// runtime holds at every present. Run with the recorder thread on and off,
// at render scale 2.
//
// A slow frame made by the pacer's spike switch in the frames scenario gets
// exactly one report line.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/nvn/pass_log.h"
#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"

namespace {

using testsupport::count;

// The live objects of each kind at the last present before the first line
// of the log that holds `mark`.
std::map<std::string, long> objects_before(const std::string &log, const std::string &mark) {
  std::map<std::string, long> last;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(mark) != std::string::npos) return last;
    if (line.rfind("[vkcount]", 0) != 0) continue;
    std::istringstream words(line.substr(9));
    last.clear();
    std::string kind;
    long n;
    while (words >> kind >> n) last[kind] = n;
  }
  return {};
}

// The game ends through ExitProcess, before the validation summary: every
// message of the layer is checked as it was logged. Only the performance
// advice to copy out of images in a transfer layout is expected (every image
// stays in GENERAL).
std::string validation_messages(const std::string &log) {
  std::string bad;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("[vk] Validation", 0) == 0 &&
        line.find("UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout") == std::string::npos)
      bad += line + "\n";
  return bad;
}

std::string describe(const std::map<std::string, long> &m) {
  std::string s;
  for (const auto &[k, v] : m) s += " " + k + " " + std::to_string(v);
  return s;
}

class Reboot : public vellrun_process_test, public testing::WithParamInterface<const char *> {
 protected:
  Reboot() : vellrun_process_test("reboot-run-", true) {}
  testsupport::child_result play(const std::vector<std::string> &more) {
    std::vector<std::string> e = {"CORVHOST_WINDOW=1280x720", "LD_PRELOAD=" VK_COUNT_SHIM,
                                  // Programs are translated and pipelines built
                                  // before the draw goes on, so each boot's first
                                  // frame holds the triangle.
                                  "CORVHOST_SYNC_SHADERS=1", "CORVHOST_VK_VALIDATION_STOP=1", GetParam()};
    e.insert(e.end(), more.begin(), more.end());
    return testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
  }
};

TEST_P(Reboot, TheSecondBootDrawsTheSamePixelsWithTheSameVulkanObjects) {
  // 30 frames a boot: more submissions than the ring has slots, so that
  // each boot has made every slot's pools before its last frame.
  const testsupport::child_result r =
      play({"TESTGAME_BOOT_FRAMES=30", "CORVHOST_SHOT_AT=0,1,30,31", "CORVHOST_SCALE=2", "CORVHOST_VK_LOG_PASSES=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(count(r.err, "[guest] testgame: boot 2: guest memory was cleared and the save kept; all checks passed"), 1)
      << r.err;
  EXPECT_EQ(count(r.err, "FATAL"), 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_EQ(count(r.err, "[vk] validation enabled"), 1) << r.err;
  EXPECT_EQ(describe(testsupport::last_pass(r.err)), "2560x1440") << r.err;

  // Frames 0 to 29 are the first boot's, 30 to 59 the second's.
  std::map<int, test_png> shot;
  for (int f : {0, 1, 30, 31}) {
    char path[64];
    snprintf(path, sizeof path, "/build/frames/frame_%05d.png", f);
    ASSERT_TRUE(test_png_load(root_ + path, shot[f])) << path << "\n" << r.err;
  }
  // The captures are the window texture's image at the size it was drawn:
  // the render target's 1280 x 720 at render scale 2 from the first present
  // on, when the scale is set; the run's very first frame is drawn before.
  EXPECT_EQ(shot[0].w, 1280);
  for (int f : {1, 30, 31}) {
    EXPECT_EQ(shot[f].w, 2560) << "frame " << f;
    EXPECT_EQ(shot[f].h, 1440) << "frame " << f;
  }
  // The scene is there (clear colour and both texture halves) in the first
  // frames, and the second boot's frames match the first boot's second
  // frame, the first drawn at the same scale, pixel for pixel: its first
  // draw too, made with programs and pipelines of its own (the render scale
  // outlives the reboot).
  for (int f : {0, 1}) {
    const test_png &s = shot[f];
    ASSERT_GT(s.w, 0);
    EXPECT_EQ(s.word(2, 2), 0xFF603010u) << "frame " << f;
    EXPECT_EQ(s.word(s.w * 560 / 1280, s.h * 450 / 720), 0xFF2080F0u) << "frame " << f;
    EXPECT_EQ(s.word(s.w * 720 / 1280, s.h * 450 / 720), 0xFF40C040u) << "frame " << f;
  }
  for (int f : {30, 31}) {
    ASSERT_EQ(shot[f].w, shot[1].w);
    ASSERT_EQ(shot[f].h, shot[1].h);
    EXPECT_TRUE(shot[f].px == shot[1].px) << "frame " << f << " differs from frame 1";
  }

  // At the last frame of each boot (no capture's own image alive then) the
  // runtime holds as many objects of every kind: nothing of the first boot
  // was kept.
  const auto first = objects_before(r.err, "[guest] testgame: boot 1 done, requesting a reboot");
  const auto second = objects_before(r.err, "[guest] testgame: boot 2: the save from boot 1 is there");
  ASSERT_FALSE(first.empty()) << r.err;
  EXPECT_EQ(first, second) << "first boot:" << describe(first) << "\nsecond boot:" << describe(second);
}

INSTANTIATE_TEST_SUITE_P(Recorder, Reboot, testing::Values("CORVHOST_VK_RECORDER=1", "CORVHOST_VK_RECORDER=0"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param).back() == '1' ? "on" : "off";
                         });

class DebugFrames : public vellrun_process_test {
 protected:
  DebugFrames() : vellrun_process_test("debug-run-", true) {}
};

TEST_F(DebugFrames, EachPassOfTheDebugFramesIsSavedUnderItsPresentCount) {
  // Two debug frames from the first present on: every pass that ends in
  // them is saved, named by the present count when it ended, numbered from
  // 0 under each count. At render scale 1 a pass's capture is the window
  // texture at its own size.
  const testsupport::child_result r = testsupport::run_child(
      VELLRUN, {"--play"},
      env({"TESTGAME_SCENARIO=scene", "CORVHOST_WINDOW=1280x720", "CORVHOST_SYNC_SHADERS=1", "CORVHOST_SCALE=1",
           "CORVHOST_DEBUG_FRAME=1", "CORVHOST_DEBUG_FRAMES=2", "CORVHOST_WINDOW_SHOT=6",
           "CORVHOST_SHOT_PATH=" + root_ + "/window.png", "CORVHOST_EXIT_AFTER_SHOT=1"}),
      root_, root_, 240);
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> names;
  if (DIR *d = opendir((root_ + "/build").c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).rfind("pass_", 0) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  // Per debug frame, its passes numbered from 0 up.
  std::map<unsigned long long, std::vector<int>> passes;
  for (const std::string &name : names) {
    unsigned long long frame = 0;
    int pass = -1;
    char tail[8] = "";
    ASSERT_EQ(sscanf(name.c_str(), "pass_%llu_%d.%3s", &frame, &pass, tail), 3) << name;
    EXPECT_EQ(std::string(tail), "png") << name;
    passes[frame].push_back(pass);
    test_png p;
    ASSERT_TRUE(test_png_load(root_ + "/build/" + name, p)) << name;
    EXPECT_EQ(p.w, 1280) << name;
    EXPECT_EQ(p.h, 720) << name;
    EXPECT_EQ(p.word(2, 2), 0xFF603010u) << name;
  }
  // The render thread names a pass by the present count when the pass ends,
  // which the game thread moves on meanwhile: how many passes fall under
  // which count is up to timing, their numbering is not.
  ASSERT_GE(passes.size(), 1u) << r.err;
  for (const auto &[frame, numbers] : passes)
    for (size_t i = 0; i < numbers.size(); i++) EXPECT_EQ(numbers[i], int(i)) << "frame " << frame;
}

class SlowFrame : public vellrun_process_test {
 protected:
  SlowFrame() : vellrun_process_test("slow-run-", true) {}
};

TEST_F(SlowFrame, OneSlowFrameOfTheGameGetsOneLine) {
  // Presents every 16 ms; the pacer sleeps 400 ms once, in present 180 (past
  // the two seconds after the first level read); the run ends after the
  // window capture of frame 200.
  const testsupport::child_result r = testsupport::run_child(
      VELLRUN, {"--play"},
      env({"TESTGAME_SCENARIO=frames", "CORVHOST_WINDOW=320x240", "CORVHOST_SLOW_FRAME_MS=250",
           "CORVHOST_SPIKE_MS=400", "CORVHOST_SPIKE_FROM=150", "CORVHOST_SPIKE_UNTIL=200", "CORVHOST_SPIKE_EVERY=60",
           "CORVHOST_WINDOW_SHOT=200", "CORVHOST_SHOT_PATH=" + root_ + "/window.png", "CORVHOST_EXIT_AFTER_SHOT=1"}),
      root_, root_, 240);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(count(r.err, "[slow] "), 1) << r.err;
  const size_t at = r.err.find("[slow] frame 180 ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
  EXPECT_NE(line.find(" ms in -: "), std::string::npos) << line;
  EXPECT_NE(line.find(" submission"), std::string::npos) << line;
  EXPECT_NE(line.find(", vsync/pace wait "), std::string::npos) << line;
}

}  // namespace
