// The log follower against a log written piece by piece, as a child writes
// it while a test reads: each step below writes, then makes the follower
// read (shown() reads what is there), so every line is met the way a slow
// or a quick reader meets it. The run counts as ended before the last wait,
// so a line the follower misses fails at once instead of after the limit.
#include "support/child_log_follow.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_tmp.h"

namespace {

class LogFollow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path.empty()); }
  // Appends `text` to the log, then lets the follower read it.
  void write(testsupport::log_follow &f, const std::string &text) {
    FILE *out = fopen(path_.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
    f.shown();
  }
  test_tmp_dir dir_{"log-follow-"};
  const std::string path_ = dir_.path + "/child-stderr.txt";
  std::atomic<bool> ended_{false};
};

// The window took a key's press in one frame and its release in a later
// one; what the press set off was logged between the two. The key's wait
// and then the wait for its effect both succeed, however the lines fall
// into reads.
TEST_F(LogFollow, WhatAKeysPressSetOffIsFoundAfterItsRelease) {
  const std::vector<std::string> lines = {"[frame] key Return down after 27\n",
                                          "[launcher] delete confirmation: open\n",
                                          "[frame] key Return up after 28\n", "[frame] 32 shown\n"};
  // All at once, a read between every two lines, and each line split in two reads.
  for (int split = 0; split < 3; split++) {
    SCOPED_TRACE(split);
    std::remove(path_.c_str());
    ended_ = false;
    testsupport::log_follow f(path_, ended_);
    std::string all;
    for (const std::string &l : lines) all += l;
    if (split == 0) write(f, all);
    for (const std::string &l : lines) {
      if (split == 1) write(f, l);
      if (split == 2) {
        write(f, l.substr(0, l.size() / 2));
        write(f, l.substr(l.size() / 2));
      }
    }
    ended_ = true;
    EXPECT_TRUE(f.key_taken("Return", "up"));
    EXPECT_TRUE(f.wait_for("[launcher] delete confirmation: open"));
    // The follower is past the release now, and past the effect.
    EXPECT_FALSE(f.wait_for("[launcher] delete confirmation: open"));
  }
}

// A line the child was still writing when the follower read is found once
// it is whole, with the rest of its line; and a wait for a text that ends
// with its line's end leaves the next line to be found.
TEST_F(LogFollow, ALineSplitAcrossReadsIsFoundWhole) {
  testsupport::log_follow f(path_, ended_);
  write(f, "[launcher] game files folder typed: /home/pl");
  write(f, "ayer/My_Game\n[launcher] next ");
  write(f, "line 7\n");
  ended_ = true;
  EXPECT_TRUE(f.wait_for("[launcher] game files folder typed: /home/player/My_Game\n"));
  std::string rest;
  EXPECT_TRUE(f.wait_for("[launcher] next ", &rest));
  EXPECT_EQ(rest, "line 7");
}

// Waits keep the log's order: a line before the last one matched is not
// found again, the second press of a key needs a second release, and the
// last line of an ended run counts without its newline.
TEST_F(LogFollow, WaitsKeepTheLogsOrder) {
  testsupport::log_follow f(path_, ended_);
  write(f, "[launcher] A\n[launcher] B\n[frame] key Down down after 3\n[frame] key Down up after 3\n[frame] 9 shown\n");
  EXPECT_TRUE(f.wait_for("[launcher] B"));
  EXPECT_TRUE(f.key_taken("Down", "up"));
  write(f, "[launcher] C");
  ended_ = true;
  EXPECT_FALSE(f.wait_for("[launcher] A"));
  EXPECT_FALSE(f.key_taken("Down", "up"));
  EXPECT_TRUE(f.wait_for("[launcher] C"));
  EXPECT_EQ(f.shown(), 9u);
}

}  // namespace
