// The test game played by the real vellrun, reading its pad through
// nn::hid::GetNpadState after every present and printing what it saw. The
// scripts of the environment drive it: what the game reports per frame is
// compared with what the script asked for on that frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/test_tmp.h"
#include "support/xvfb.h"

namespace {

using testsupport::count;

struct pad_frame {
  unsigned long long buttons;
  int lx, ly;
};

// "testgame: pad frame N buttons B stick X Y" lines, by frame.
std::map<int, pad_frame> pad_frames(const std::string &err) {
  std::map<int, pad_frame> out;
  const std::regex re(R"(\[guest\] testgame: pad frame (\d+) buttons (0x[0-9a-f]+|0) stick (-?\d+) (-?\d+)\n)");
  for (std::sregex_iterator it(err.begin(), err.end(), re), end; it != end; ++it)
    out[std::stoi((*it)[1])] = {std::stoull((*it)[2], nullptr, 16), std::stoi((*it)[3]), std::stoi((*it)[4])};
  return out;
}

class PadGame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(xvfb_start(err)) << err;
  }
  void SetUp() override {
    std::string tmpl = test_tmp_template("input-game-");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ASSERT_EQ(symlink(VELL_TESTGAME_GAME_DIR, (root_ + "/extracted").c_str()), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    (void)!system(cmd.c_str());
  }
  testsupport::child_result run(std::vector<std::string> env) {
    env.push_back("CORVHOST_DATA_ROOT=" + root_);
    env.push_back("CORVHOST_NO_LAUNCHER=1");
    env.push_back("TESTGAME_SCENARIO=pad");
    env.push_back("DISPLAY=" + xvfb_display());
    if (const char *icd = getenv("VK_ICD_FILENAMES")) env.push_back(std::string("VK_ICD_FILENAMES=") + icd);
    return testsupport::run_child(VELLRUN, {"--play"}, env, root_, root_);
  }
  std::string root_;
};

TEST_F(PadGame, ScriptedButtonsReachTheGameOnExactlyTheirFrames) {
  testsupport::child_result o = run({"TESTGAME_PAD_FRAMES=110", "CORVHOST_INPUT=100:A:5,20:STICK_90:3,30:STICK_LEFT:2"});
  ASSERT_FALSE(o.killed) << o.err;
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(count(o.err, "testgame: FAILED"), 0) << o.err;
  EXPECT_EQ(count(o.err, "[input] scripted run: keyboard, mouse and controllers ignored\n"), 1) << o.err;
  const std::map<int, pad_frame> frames = pad_frames(o.err);
  ASSERT_EQ(frames.size(), 110u) << o.err;
  for (const auto &[frame, pad] : frames) {
    SCOPED_TRACE(frame);
    const bool a = frame >= 100 && frame <= 104;
    EXPECT_EQ(pad.buttons & 1, a ? 1u : 0u);
    // STICK_90 holds the left stick fully up (bit 17); STICK_LEFT fully left (bit 16).
    const bool up = frame >= 20 && frame <= 22, left = frame >= 30 && frame <= 31;
    EXPECT_EQ(pad.ly, up ? 32767 : 0);
    EXPECT_EQ(pad.lx, left ? -32767 : 0);
    const unsigned long long want = (a ? 1ull : 0) | (up ? 1ull << 17 : 0) | (left ? 1ull << 16 : 0);
    EXPECT_EQ(pad.buttons, want);
  }
}

// Scripted host input goes through the bindings: the pad input "south" is
// bound to the game's B by default, the key K to A.
TEST_F(PadGame, HostScriptHoldsKeysAndPadInputsThroughTheBindings) {
  testsupport::child_result o =
      run({"TESTGAME_PAD_FRAMES=60", "CORVHOST_HOST_INPUT=10:key:K:5,40:pad:south:3,50:lstick:-20000/0:2"});
  ASSERT_FALSE(o.killed) << o.err;
  EXPECT_EQ(o.code, 0) << o.err;
  const std::map<int, pad_frame> frames = pad_frames(o.err);
  ASSERT_EQ(frames.size(), 60u) << o.err;
  for (const auto &[frame, pad] : frames) {
    SCOPED_TRACE(frame);
    // Held state set by frame N's step is seen from the game's poll that follows.
    const bool a = frame >= 10 && frame <= 14, b = frame >= 40 && frame <= 42, left = frame >= 50 && frame <= 51;
    EXPECT_EQ(pad.buttons, (a ? 1ull : 0) | (b ? 2ull : 0) | (left ? 1ull << 16 : 0));
    EXPECT_EQ(pad.lx, left ? -20000 : 0);
  }
}

}  // namespace
