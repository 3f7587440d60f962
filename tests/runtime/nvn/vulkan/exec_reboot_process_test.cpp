// The test game's reboot with its graphics scene, end to end: vellrun as a
// real child process under a private Xvfb on lavapipe with validation
// (synchronization validation on). The game draws its textured triangle in
// two frames, asks for a reboot, and draws it again in two frames of its
// second boot; every present is captured (CORVHOST_SCREENSHOT_EVERY=1), and
// a preloaded library counts the Vulkan objects the runtime holds at every
// present. Run with the recorder thread on and off, at render scale 2.
//
// A slow frame made by the pacer's spike switch in the frames scenario gets
// exactly one report line.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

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
  Reboot() : vellrun_process_test("reboot-run-") {}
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
      play({"TESTGAME_BOOT_FRAMES=30", "CORVHOST_SHOT_AT=0,29,30,59", "CORVHOST_SCALE=2"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(count(r.err, "[guest] testgame: boot 2: guest memory was cleared and the save kept; all checks passed"), 1)
      << r.err;
  EXPECT_EQ(count(r.err, "FATAL"), 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_EQ(count(r.err, "[vk] validation enabled"), 1) << r.err;

  // Frames 0 to 29 are the first boot's, 30 to 59 the second's.
  std::map<int, test_png> shot;
  for (int f : {0, 29, 30, 59}) {
    char path[64];
    snprintf(path, sizeof path, "/build/frames/frame_%05d.png", f);
    ASSERT_TRUE(test_png_load(root_ + path, shot[f])) << path << "\n" << r.err;
  }
  // The scene is there (clear colour and both texture halves) in the first
  // frame, and each frame of the second boot matches the same frame of the
  // first boot pixel for pixel: its first draw too, made with programs and
  // pipelines of its own.
  const test_png &s = shot[0];
  ASSERT_GT(s.w, 0);
  EXPECT_EQ(s.word(2, 2), 0xFF603010u);
  EXPECT_EQ(s.word(s.w * 560 / 1280, s.h * 450 / 720), 0xFF2080F0u);
  EXPECT_EQ(s.word(s.w * 720 / 1280, s.h * 450 / 720), 0xFF40C040u);
  for (int f : {30, 59}) {
    ASSERT_EQ(shot[f].w, shot[f - 30].w);
    ASSERT_EQ(shot[f].h, shot[f - 30].h);
    EXPECT_TRUE(shot[f].px == shot[f - 30].px) << "frame " << f << " differs from frame " << f - 30;
  }

  // At the last frame of each boot the runtime holds as many objects of
  // every kind: nothing of the first boot was kept.
  const auto first = objects_before(r.err, "[guest] testgame: boot 1 done, requesting a reboot");
  const auto second = objects_before(r.err, "[guest] testgame: boot 2: the save from boot 1 is there");
  ASSERT_FALSE(first.empty()) << r.err;
  EXPECT_EQ(first, second) << "first boot:" << describe(first) << "\nsecond boot:" << describe(second);
}

INSTANTIATE_TEST_SUITE_P(Recorder, Reboot, testing::Values("CORVHOST_VK_RECORDER=1", "CORVHOST_VK_RECORDER=0"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param).back() == '1' ? "on" : "off";
                         });

class SlowFrame : public vellrun_process_test {
 protected:
  SlowFrame() : vellrun_process_test("slow-run-") {}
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
