// The test game's transfer scenario end to end: vellrun as a real child
// process under a private Xvfb on lavapipe, validation with synchronization
// validation on. The game uploads a texture from a buffer, copies it
// mirrored into a second texture, draws both, reads the copy back into its
// own memory behind a fence in the same list, waits on that fence and checks
// every byte itself; it exits 0 only when they match. Run with and without
// the render thread (the fence's number comes from the render queue or from
// the submission ring) and with and without the recorder thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/nvn/pass_log.h"
#include "support/child_run.h"
#include "support/vellrun_process.h"

namespace {

using testsupport::count;

// The validation layer's messages in a run's log, but for its advice to copy
// into images in transfer layouts (every image stays in GENERAL here). The
// game ends through ExitProcess, which writes no summary.
std::vector<std::string> validation_messages(const std::string &log) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = log.find("[vk] Validation ", at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("Performance Warning: [ UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout ]") ==
        std::string::npos)
      out.push_back(line);
    at = end == std::string::npos ? log.size() : end;
  }
  return out;
}

class TransferRun : public vellrun_process_test {
 protected:
  TransferRun() : vellrun_process_test("transfer-run-", true) {}
};
class Transfer : public TransferRun, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Transfer, TheGameReadsBackTheMirroredUploadBehindItsFence) {
  std::vector<std::string> more = {"TESTGAME_SCENARIO=transfer", "CORVHOST_WINDOW=1280x720",
                                   "CORVHOST_SYNC_SHADERS=1", "CORVHOST_VK_LOG_PASSES=1"};
  bool scale2 = false;
  for (const std::string &e : GetParam()) {
    more.push_back(e);
    scale2 = scale2 || e == "CORVHOST_SCALE=2";
  }
  const testsupport::child_result r = testsupport::run_child(VELLRUN, {"--play"}, env(more), root_, root_, 240);
  ASSERT_EQ(r.code, 0) << r.err;
  // The window's texture is a render target: at render scale 2 its passes
  // are 2560 x 1440 (the copied textures are not targets and keep their
  // size, so the game's readback is the same).
  if (scale2) EXPECT_EQ(describe(testsupport::last_pass(r.err)), "2560x1440") << r.err;
  EXPECT_EQ(count(r.err, "testgame: transfer: 4 frames uploaded, mirrored, drawn and read back; the bytes match"), 1)
      << r.err;
  EXPECT_EQ(count(r.err, "FATAL"), 0) << r.err;
  EXPECT_EQ(count(r.err, "[vk] validation enabled"), 1) << r.err;
  EXPECT_EQ(validation_messages(r.err), std::vector<std::string>{}) << r.err;
}

// Frozen counters: the two reports of a frame carry one timestamp, which
// rises from frame to frame.
TEST_F(TransferRun, FrozenCountersGiveOneTimestampPerFrame) {
  const testsupport::child_result r = testsupport::run_child(
      VELLRUN, {"--play"},
      env({"TESTGAME_SCENARIO=transfer", "CORVHOST_WINDOW=1280x720", "CORVHOST_SYNC_SHADERS=1",
           "CORVHOST_VK_COUNTER=frozen"}),
      root_, root_, 240);
  ASSERT_EQ(r.code, 0) << r.err;
  unsigned long long last = 0;
  for (int frame = 0; frame < 4; frame++) {
    const std::string key = "testgame: transfer: frame " + std::to_string(frame) + " reports ";
    const size_t at = r.err.find(key);
    ASSERT_NE(at, std::string::npos) << r.err;
    unsigned long long a = 0, b = 0;
    ASSERT_EQ(sscanf(r.err.c_str() + at + key.size(), "%llu %llu", &a, &b), 2);
    EXPECT_EQ(a, b) << "frame " << frame;
    EXPECT_GT(a, last) << "frame " << frame;
    last = a;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Transfer,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"CORVHOST_RENDER_THREAD=0"},
                                         std::vector<std::string>{"CORVHOST_VK_RECORDER=0"},
                                         std::vector<std::string>{"CORVHOST_RENDER_THREAD=0", "CORVHOST_VK_RECORDER=0"},
                                         std::vector<std::string>{"CORVHOST_SCALE=2"},
                                         std::vector<std::string>{"CORVHOST_SCALE=2", "CORVHOST_VK_RECORDER=0"}));

}  // namespace
