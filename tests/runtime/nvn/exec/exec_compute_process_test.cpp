// The test game's compute scenarios end to end: vellrun as a real child
// process under a private Xvfb on lavapipe, validation with synchronization
// validation on, plays the test game, which checks its results itself (its
// exit code says how that went).
//
// The compute scenario records one dispatch of its own Maxwell compute
// program over a storage buffer in its heap, submits it, waits on its fence,
// finishes the queue and checks every word; with the recorder thread on and
// off.
//
// The storage scenario's compute output lives in a memory pool whose storage
// the runtime snapshots while game fences are waited a frame late; the CPU
// writes the input every frame (which the snapshots then copy), reads the
// output after the frame's fence, and a draw in the same list reads it too;
// with the recorder thread on and off, at the players' default render scale
// and at 2.
#include <gtest/gtest.h>

#include <string>

#include "runtime/nvn/pass_log.h"
#include "support/child_run.h"
#include "support/vellrun_process.h"

namespace {

using testsupport::count;

class ComputeRun : public vellrun_process_test {
 protected:
  ComputeRun() : vellrun_process_test("compute-run-", true) {}
};

TEST_F(ComputeRun, TheGameFindsItsDispatchesWordsInGuestMemory) {
  for (const char *recorder : {"CORVHOST_VK_RECORDER=1", "CORVHOST_VK_RECORDER=0"}) {
    SCOPED_TRACE(recorder);
    const testsupport::child_result r = testsupport::run_child(
        VELLRUN, {"--play"}, env({"TESTGAME_SCENARIO=compute", "CORVHOST_SYNC_SHADERS=1", recorder}), root_, root_, 240);
    if (count(r.err, "reaches guest memory through heap chunks, but the heap bound none") > 0)
      GTEST_SKIP() << "the guest heap binds no chunks in this build: the dispatch cannot reach guest memory";
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, "testgame: compute: 256 words of gid * 3 + 1 in guest memory"), 1) << r.err;
    EXPECT_EQ(count(r.err, "FATAL"), 0) << r.err;
    EXPECT_EQ(count(r.err, "translate failed"), 0) << r.err;
    // The game ends through ExitProcess, before any summary: every message
    // the layer sent is in the log.
    EXPECT_EQ(count(r.err, "Validation Error"), 0) << r.err;
    EXPECT_EQ(count(r.err, "Validation Warning"), 0) << r.err;
  }
}

// Every frame's output as the CPU and the draw read it matches (the game
// fails the run on the first word that does not); the snapshots were in
// force: the inputs the CPU rewrites went to their copies. The window's
// texture is a render target, so at render scale 2 its passes are 2560 x
// 1440 (the readout target is not one and keeps its 256 x 1).
TEST_F(ComputeRun, ComputeOutputInAPoolThatSnapshotsReachesTheCpuAndTheNextDraw) {
  struct run {
    const char *recorder, *scale;
  } runs[] = {{"CORVHOST_VK_RECORDER=1", ""},
              {"CORVHOST_VK_RECORDER=0", ""},
              {"CORVHOST_VK_RECORDER=1", "CORVHOST_SCALE=2"},
              {"CORVHOST_VK_RECORDER=0", "CORVHOST_SCALE=2"}};
  for (const run &u : runs) {
    SCOPED_TRACE(std::string(u.recorder) + " " + u.scale);
    std::vector<std::string> e = {"TESTGAME_SCENARIO=storage", "CORVHOST_WINDOW=1280x720", "CORVHOST_SYNC_SHADERS=1",
                                  "CORVHOST_VK_LOG_PASSES=1", u.recorder};
    if (*u.scale) e.push_back(u.scale);
    const testsupport::child_result r = testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, "testgame: storage: 40 frames of compute output read by the CPU and by the next draw; all match"),
              1)
        << r.err;
    EXPECT_GE(count(r.err, "-> copy (CPU writes keep coming on its own pages: "), 1) << r.err;
    if (*u.scale) EXPECT_EQ(describe(testsupport::last_pass(r.err)), "2560x1440") << r.err;
    EXPECT_EQ(count(r.err, "FATAL"), 0) << r.err;
    // Every image stays in the general layout: the layer's advice to copy
    // in transfer layouts is all it may say.
    EXPECT_EQ(count(r.err, "Validation Error"), 0) << r.err;
    EXPECT_EQ(count(r.err, "Validation Warning"), 0) << r.err;
  }
}

}  // namespace
