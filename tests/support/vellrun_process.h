// What tests that run vellrun as a real child process share: a private Xvfb
// for the test program, a data root of its own for each test with the test
// game's files as the extracted game (VELL_TESTGAME_GAME_DIR), and the
// environment a validating run on lavapipe needs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_tmp.h"
#include "support/xvfb.h"

#if defined(__SANITIZE_THREAD__)
#define VELL_VELLRUN_PROCESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELL_VELLRUN_PROCESS_TSAN 1
#endif
#endif

class vellrun_process_test : public ::testing::Test {
 protected:
  // `tag` names the data roots' folders. `submit_checks`: the validation
  // layer also checks hazards between submissions, at each queue submission.
  // The game's runs take it; the start screen's do not, because the layer's
  // history of a long run of frames makes the idle wait at quit take minutes.
  explicit vellrun_process_test(const char *tag, bool submit_checks = false)
      : tag_(tag), submit_checks_(submit_checks) {}
  static void SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(xvfb_start(err)) << err;
  }
  void SetUp() override {
    root_ = test_tmp_make(tag_);
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(symlink(VELL_TESTGAME_GAME_DIR, (root_ + "/extracted").c_str()), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }
  // The run's environment: the data root, no launcher, the private display,
  // validation with synchronization validation, lavapipe when the
  // environment names it; `more` after that.
  std::vector<std::string> env(const std::vector<std::string> &more) const {
    std::string enables = "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT";
    if (submit_checks_) enables += ":VALIDATION_CHECK_ENABLE_SYNCHRONIZATION_VALIDATION_QUEUE_SUBMIT";
    std::vector<std::string> e = {"CORVHOST_DATA_ROOT=" + root_, "CORVHOST_NO_LAUNCHER=1",
                                  "DISPLAY=" + xvfb_display(), "CORVHOST_VK_VALIDATION=1", enables};
    if (const char *icd = getenv("VK_ICD_FILENAMES")) e.push_back(std::string("VK_ICD_FILENAMES=") + icd);
    // The validation layer keeps its shader cache in TMPDIR: the run's own
    // folder, which goes with the test.
    e.push_back("TMPDIR=" + root_);
#ifdef VELL_VELLRUN_PROCESS_TSAN
    // Under ThreadSanitizer the child is built with it too: it takes the
    // test's options (the suppressions for the driver and the validation
    // layer) and does not count the threads the driver and the runtime
    // still hold at exit as leaks; races are still reported.
    const char *tsan = getenv("TSAN_OPTIONS");
    std::string opts = tsan ? tsan : "";
    if (opts.find("report_thread_leaks") == std::string::npos)
      opts += std::string(opts.empty() ? "" : ":") + "report_thread_leaks=0";
    e.push_back("TSAN_OPTIONS=" + opts);
#endif
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  std::string root_;

 private:
  const char *tag_;
  bool submit_checks_;
};
