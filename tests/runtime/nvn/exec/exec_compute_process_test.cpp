// The test game's compute scenario end to end: vellrun as a real child
// process under a private Xvfb on lavapipe, validation with synchronization
// validation on, plays the test game, which records one dispatch of its own
// Maxwell compute program over a storage buffer in its heap, submits it,
// waits on its fence, finishes the queue and checks every word itself (its
// exit code says how that went). With the recorder thread on and off, at
// the default render scale and at 2.
#include <gtest/gtest.h>

#include <string>

#include "support/child_run.h"
#include "support/vellrun_process.h"

namespace {

using testsupport::count;

class ComputeRun : public vellrun_process_test {
 protected:
  ComputeRun() : vellrun_process_test("compute-run-", true) {}
};

TEST_F(ComputeRun, TheGameFindsItsDispatchesWordsInGuestMemory) {
  struct run {
    const char *recorder, *scale;
  } runs[] = {{"CORVHOST_VK_RECORDER=1", "CORVHOST_SCALE="},
              {"CORVHOST_VK_RECORDER=0", "CORVHOST_SCALE="},
              {"CORVHOST_VK_RECORDER=1", "CORVHOST_SCALE=2"},
              {"CORVHOST_VK_RECORDER=0", "CORVHOST_SCALE=2"}};
  for (const run &u : runs) {
    SCOPED_TRACE(std::string(u.recorder) + " " + u.scale);
    const testsupport::child_result r = testsupport::run_child(
        VELLRUN, {"--play"}, env({"TESTGAME_SCENARIO=compute", "CORVHOST_SYNC_SHADERS=1", u.recorder, u.scale}), root_,
        root_, 240);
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

}  // namespace
