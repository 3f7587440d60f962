// The in-between count and the GPU budget against a scripted clock, GPU
// frame time and replay costs.
#include <gtest/gtest.h>

#include "nvn/interp/interp_sched.h"

thread_local uint64_t g_blocked_ns = 0;
// The game-state hook the logs name the level with.
extern "C" const char *game_level_name(void) { return "-"; }

namespace {

uint64_t g_now = 1;
double g_gpu = 5;
bool g_slow = true;
uint64_t now(void) { return g_now; }
double gpu(void) { return g_gpu; }
bool slow(void) { return g_slow; }

class Budget : public ::testing::Test {
 protected:
  void SetUp() override {
    static const interp_budget_inputs in = {now, gpu, slow, nullptr};
    interp_budget_use(&in);
    interp_budget_reset_for_test();
    g_now = 1000000000;
    g_gpu = 5;
    g_slow = true;
  }
  // One game frame `ms` after the last one.
  static int frame(int wanted, double interval_ms, double ms) {
    g_now += uint64_t(ms * 1e6);
    return interp_gpu_allowed(wanted, interval_ms);
  }
  // One measured in-between: its replay and its window frame.
  static void measured(double replay_ms, double compose_ms) {
    interp_replay_gpu(replay_ms);
    interp_compose_gpu(compose_ms);
  }
};

TEST(InterpCount, InBetweensPerDisplayRate) {
  struct row {
    double hz;
    int want;
  } rows[] = {{60, 0}, {90, 0}, {100, 1}, {120, 1}, {144, 1}, {165, 2}, {240, 3}, {360, 3}};
  for (const row &r : rows) EXPECT_EQ(interp_mids_for_rate(r.hz), r.want) << r.hz << " Hz";
}

TEST_F(Budget, TheIntervalLimitsTheCountBeforeAnythingIsMeasured) {
  struct row {
    int wanted;
    double interval_ms;
    int limit;
  } rows[] = {{3, 33.3, 1}, {3, 16.667, 3}, {1, 33.3, 1}, {2, 25.0, 1}, {0, 33.3, 0}};
  for (const row &r : rows) EXPECT_EQ(frame(r.wanted, r.interval_ms, 33.3), r.limit) << r.wanted << " at " << r.interval_ms;
}

TEST_F(Budget, CheapReplaysGetTheLimitDearOnesNone) {
  measured(1, 1);
  EXPECT_EQ(frame(3, 16.667, 16.7), 3);  // (16.667 x 0.85 - 5) / 2 = 4.6: the limit of 3
  measured(4, 1);
  measured(4, 1);
  // The smoothed replay cost grows; at 20 ms a replay nothing fits.
  for (int i = 0; i < 60; i++) measured(20, 1);
  EXPECT_EQ(frame(3, 16.667, 16.7), 0);
}

TEST_F(Budget, RefusedFramesLeadToATrialThatBacksOffWhenTheGameFallsBehind) {
  measured(30, 1);
  int first = 0;
  for (int i = 1; i <= 200 && !first; i++)
    if (frame(1, 33.3, 33.3) > 0) first = i;
  EXPECT_EQ(first, 60) << "a trial of one in-between after 60 refused frames";
  // The trial: five frames of 60 ms (late in the 30 fps mode) end it.
  int during = 0;
  for (int i = 0; i < 5; i++) during += frame(1, 33.3, 60);
  EXPECT_EQ(during, 4) << "the trial runs until the fifth late frame";
  // The next trial waits twice as long: 120 refused frames, the one that
  // ended the trial the first of them.
  int next = 0;
  for (int i = 1; i <= 400 && !next; i++)
    if (frame(1, 33.3, 33.3) > 0) next = i;
  EXPECT_EQ(next, 119);
}

TEST_F(Budget, AKeptTrialAfterAGoodWindowStaysOn) {
  measured(30, 1);
  for (int i = 0; i < 60; i++) frame(1, 33.3, 33.3);
  // 120 frames at 30 a second in the 30 fps mode: the game held its rate.
  int on = 0;
  for (int i = 0; i < 240; i++) on += frame(1, 33.3, 33.3);
  EXPECT_EQ(on, 240);
}

// A kept trial grows by one in-between per good window up to the limit; a
// window in which the game falls behind steps one down, and that count is
// the new ceiling: good windows after it never grow it again.
TEST_F(Budget, AStepDownIsTheCeilingForTheWindowsAfterIt) {
  g_slow = false;  // the 60 fps mode: a frame later than 25 ms is late
  measured(30, 1);
  int got = 0;
  for (int i = 0; i < 60; i++) got = frame(3, 16.667, 16.7);
  ASSERT_EQ(got, 1) << "the trial of one after 60 refused frames";
  // Each window: 120 frames on time, then the answer of the next frame.
  auto good_window = [] {
    int last = 0;
    for (int i = 0; i < 120; i++) last = frame(3, 16.667, 16.7);
    return last;
  };
  EXPECT_EQ(good_window(), 2);
  EXPECT_EQ(good_window(), 3);
  EXPECT_EQ(good_window(), 3) << "the limit at this interval";
  int stepped = 0;
  for (int i = 0; i < 3; i++) stepped = frame(3, 16.667, 30);
  EXPECT_EQ(stepped, 2) << "the third late frame of the window steps down";
  for (int w = 0; w < 4; w++) EXPECT_EQ(good_window(), 2) << "good window " << w << " after the step-down";
}

}  // namespace
