// Slow-frame reports over a scripted clock: the counters the build jobs,
// the translator and the texture code add to are the shipped ones; the back
// end's, the render thread's and the game's state hooks are the test's to
// set (below), as the report reads them at each present.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "nvn/vulkan/submit/slow_count.h"
#include "nvn/present/slow_frame.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "core/fatal/rt_diag.h"

// The neighbours as the test plays them.
namespace {
uint64_t g_submissions = 0, g_gpu_wait = 0, g_imports = 0, g_render_cpu = 0;
// The present count is the frame state's, which the present path writes.
std::atomic<uint64_t> &g_presents = g_present_count;
uint64_t g_longest = 0;
const char *g_longest_kind = nullptr;
int g_in_play = 1;
std::string g_level = "Vale";
}  // namespace

void renderer_slow_counters(uint64_t *submissions, uint64_t *gpu_wait_ns, uint64_t *heap_imports) {
  *submissions = g_submissions;
  *gpu_wait_ns = g_gpu_wait;
  *heap_imports = g_imports;
}
uint64_t rq_render_cpu_ns(void) { return g_render_cpu; }
uint64_t rq_render_longest(const char **what) {
  *what = g_longest_kind;
  const uint64_t n = g_longest;
  g_longest = 0;
  return n;
}
extern "C" int game_in_play(void) { return g_in_play; }
extern "C" const char *game_level_name(void) { return g_level.c_str(); }
thread_local uint64_t g_rq_wait_ns = 0;
thread_local uint64_t g_blocked_ns = 0;
thread_local uint64_t g_present_ns = 0;

namespace {

constexpr uint64_t kMs = 1000000ull;

class SlowFrames : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("CORVHOST_SLOW_FRAME_MS");
    reset();
    testing::internal::CaptureStderr();
  }
  void reset() {
    slow_frame_reset_for_test();
    g_submissions = g_gpu_wait = g_imports = g_render_cpu = g_presents = g_longest = 0;
    g_longest_kind = nullptr;
    g_in_play = 1;
    g_level = "Vale";
    g_rq_wait_ns = g_blocked_ns = g_present_ns = 0;
    now_ = 1000 * 1000 * kMs;
    game_cpu_ = 0;
  }
  void TearDown() override {
    if (!captured_) testing::internal::GetCapturedStderr();
    unsetenv("CORVHOST_SLOW_FRAME_MS");
    slow_frame_reset_for_test();
  }
  void limit(const char *ms) {
    if (ms)
      setenv("CORVHOST_SLOW_FRAME_MS", ms, 1);
    else
      unsetenv("CORVHOST_SLOW_FRAME_MS");
    reset();
  }
  // One present `ms` after the previous one.
  void present(uint64_t ms) {
    now_ += ms * kMs;
    g_presents++;
    slow_frame_present(now_, game_cpu_);
  }
  // Frames of 16 ms for `seconds`: gameplay long enough after a level read.
  void play(double seconds) {
    for (int i = 0; i < int(seconds * 1000 / 16); i++) present(16);
  }
  std::vector<std::string> lines() {
    captured_ = true;
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> out;
    size_t at = 0;
    while (at < err.size()) {
      const size_t end = err.find('\n', at);
      const std::string l = err.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
      if (l.rfind("[slow] ", 0) == 0) out.push_back(l);
      at = end == std::string::npos ? err.size() : end + 1;
    }
    return out;
  }
  uint64_t now_ = 0, game_cpu_ = 0;
  bool captured_ = false;
};

TEST_F(SlowFrames, OneSlowFrameGetsOneLineWithWhatChangedDuringIt) {
  present(0);
  play(3);
  // During the next frame: builds, uploads, a hash, imports, submissions and
  // waits, as the workers, the texture code and the threads count them.
  slow_note_build("pipeline vs/fs", 25 * kMs);
  slow_note_build("pipeline cs", 35 * kMs);
  slow_note_cache_hit();
  slow_note_build("modules vs/fs", 12 * kMs);
  slow_note_upload(100 * 1024);
  slow_note_upload(150 * 1024);
  slow_note_upload(50 * 1024 + 1);
  slow_note_full_hash();
  g_imports += 2;
  g_submissions += 5;
  g_gpu_wait += 7 * kMs;
  g_render_cpu += 1000 * kMs;  // the previous reading was 0: not shown yet
  game_cpu_ += 30 * kMs;
  g_rq_wait_ns += 4 * kMs;
  g_blocked_ns += 3 * kMs;
  g_present_ns += 2 * kMs;
  g_longest = 9 * kMs;
  g_longest_kind = "execute";
  const uint64_t frame = g_presents + 1;
  present(80);
  play(1);
  // A long render-thread item of a frame that was not slow is not named later.
  g_longest = 40 * kMs;
  g_longest_kind = "present";
  present(16);
  // A second slow frame: the render thread's time is known now; 1 MiB and
  // more of uploads are shown in MB.
  g_render_cpu += 20 * kMs;
  slow_note_upload(3 * 1024 * 1024 / 2);
  present(120);
  play(1);
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "[slow] frame " + std::to_string(frame) +
                      " 80 ms in Vale: 2 pipelines built (60 ms, 1 from cache), 1 program compiled (12 ms), 3 texture "
                      "uploads 301 KB, 1 full texture hash, 2 heap imports, 5 submissions, gpu wait 7 ms, game cpu "
                      "30 ms, queue wait 4 ms, vsync/pace wait 3 ms, present 2 ms, render thread longest: execute 9 "
                      "ms\n");
  EXPECT_NE(l[1].find(" 120 ms in Vale: 1 texture upload 1.5 MB, 0 submissions, gpu wait 0 ms, render cpu 20 ms, "
                      "game cpu 0 ms, queue wait 0 ms, vsync/pace wait 0 ms\n"),
            std::string::npos)
      << l[1];
}

TEST_F(SlowFrames, ATranslationIsCountedWithItsTime) {
  present(0);
  play(3);
  static const uint64_t words[32] = {};
  shader_key key{};
  // The counters grow for the whole process; a frame's line shows what it added.
  const uint64_t before = g_slow.n_tr.load();
  maxwell_result *r = slow_translate(words, sizeof words, MAXWELL_STAGE_VS, &key);
  EXPECT_EQ(g_slow.n_tr.load(), before + 1);
  (void)r;
  present(60);
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(": 1 shader translated ("), std::string::npos) << l[0];
}

TEST_F(SlowFrames, CountersThatWentBackwardsCountAsNothing) {
  g_submissions = 10;
  g_gpu_wait = 50 * kMs;
  game_cpu_ = 100 * kMs;
  present(0);
  play(3);
  g_submissions = 4;
  g_gpu_wait = 10 * kMs;
  game_cpu_ = 10 * kMs;
  present(70);
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(": 0 submissions, gpu wait 0 ms, game cpu 0 ms,"), std::string::npos) << l[0];
}

TEST_F(SlowFrames, TheLimitSwitchSetsWhichFramesAreSlowOrTurnsTheReportOff) {
  const struct {
    const char *value;  // null: unset
    uint64_t frame_ms;
    bool logged;
  } cases[] = {
      {nullptr, 50, false}, {nullptr, 51, true}, {"100", 90, false}, {"100", 101, true},
      {"0", 500, false},    {"-5", 500, false},  {"abc", 500, false},
  };
  for (const auto &c : cases) {
    limit(c.value);
    present(0);
    play(3);
    present(c.frame_ms);
    const size_t n = lines().size();
    EXPECT_EQ(n, c.logged ? 1u : 0u) << (c.value ? c.value : "unset") << ", " << c.frame_ms << " ms";
    testing::internal::CaptureStderr();
    captured_ = false;
  }
}

TEST_F(SlowFrames, FramesDuringLoadsAndPastTwentyLinesAreSummedUpAMinuteLater) {
  present(0);
  play(3);
  // 21 slow frames: 20 lines, the 21st only counted.
  for (int i = 0; i < 21; i++) {
    present(100);
    play(0.2);
  }
  // A new level: its first 2 s count as loading (read at the next 16th present).
  g_level = "Caves";
  play(0.3);
  present(100);
  play(0.5);
  // Not in play at all (the state hooks know the level): loading too.
  g_in_play = 0;
  present(100);
  g_in_play = 1;
  // The minute since the first slow frame ends at the first present after it.
  play(60);
  present(16);
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 21u);
  for (int i = 0; i < 20; i++) EXPECT_NE(l[size_t(i)].find(" 100 ms in Vale:"), std::string::npos) << l[size_t(i)];
  EXPECT_EQ(l[20], "[slow] 3 more slow frames in the last minute, not logged (1 past the limit of 20 lines, 2 during "
                   "loads)\n");
}

TEST_F(SlowFrames, OneUnloggedFrameIsSummedUpInTheSingular) {
  present(0);
  play(3);
  for (int i = 0; i < 21; i++) present(60);
  play(61);
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 21u);
  EXPECT_EQ(l[20], "[slow] 1 more slow frame in the last minute, not logged (1 past the limit of 20 lines)\n");
}

TEST_F(SlowFrames, TheLevelNameIsReadEverySixteenthPresentAndAtASlowFrame) {
  present(0);  // present 0 reads "Vale"
  play(3);
  // The name changes right after a read: the report sees it only at the next
  // 16th present, 15 presents later, and the two seconds of loading start
  // there.
  while (g_presents % 16 != 1) present(16);
  g_level = "Caves";
  const uint64_t changed = now_;
  while (g_presents % 16 != 0) present(16);
  while (now_ - changed < 2050 * kMs) present(16);
  present(100);  // 2.15 s after the change, under 2 s after the report read it
  play(3);
  present(100);
  // Without a 16th present in between, the slow frame itself reads the name.
  while (g_presents % 16 != 1) present(16);
  g_level = "Peak";
  present(100);
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(" 100 ms in Caves:"), std::string::npos) << l[0];
}

TEST_F(SlowFrames, StateHooksThatDoNotKnowCountAsPlay) {
  // The runtime's own hooks: never in play, level "-".
  g_in_play = 0;
  g_level = "-";
  present(0);
  play(3);
  present(90);
  const std::vector<std::string> l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find(" 90 ms in -:"), std::string::npos) << l[0];
}

}  // namespace
