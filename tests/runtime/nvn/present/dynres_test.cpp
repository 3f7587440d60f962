// The dynamic-resolution controller's steps from scripted frame and GPU
// times: the floor, resizes, when decisions are made, the menu, lowering and
// raising with and without GPU times, the window cost of leaving 1.0, large
// overshoots, futile lowerings, FPS target 30 and 60 out of reach.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nvn/present/dynres.h"
#include "nvn/present/output_scale.h"
#include "nvn/present/pace.h"
#include "present_stubs.h"
#include "present_test_util.h"
#include "core/data/settings.h"

namespace {

void fresh(void) {
  settings_reset_for_test();
  g_settings.dynamic_resolution = 1;
  output_scale_reset_for_test();
  dynres_reset_for_test();
  pace_reset_for_test();
  g_stub_menu_open = false;
}

// Presents at the caller's pace on the controller's clock.
struct dyn_sim {
  double t = 100.0, w = 1920, h = 1080;
  double step(double frame_ms, double game = -1, double window = -1) {
    t += frame_ms / 1000.0;
    return dynres_step(w, h, t, game, window);
  }
};

int decision_lines(const std::string &log) { return count_of(log, " (frame "); }

TEST(DynRes, FloorFollowsTheDynamicMinimum) {
  struct floor_case {
    int minimum;
    double lines, floor;
  };
  const floor_case cases[] = {{720, 1080, 720.0 / 1080}, {720, 720, 1.0}, {540, 1080, 0.5}, {360, 1080, 1.0 / 3},
                              {600, 1080, 0.5},          {540, 2160, 0.25}, {540, 360, 1.0}};
  for (const floor_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.minimum) + " on " + std::to_string(int(c.lines)) + " lines");
    fresh();
    g_settings.dynamic_min = c.minimum;
    dynres_step(c.lines * 16 / 9, c.lines, 1.0, -1, -1);
    EXPECT_NEAR(g_dyn_floor, c.floor, 1e-9);
  }
}

TEST(DynRes, AResizeKeepsTheRenderHeight) {
  env_scope env({{"CORVHOST_DYN_START", "0.8"}});
  fresh();
  log_capture lc;
  dyn_sim s;
  EXPECT_NEAR(s.step(16.7), 0.8, 1e-9);
  s.w = 2560;
  s.h = 1440;
  EXPECT_NEAR(s.step(16.7), 0.6, 1e-9);
  EXPECT_EQ(count_of(lc.stop(), "[dynres] window 1080 -> 1440 lines: 0.80 -> 0.60 (render height 864 -> 864)\n"), 1);
}

TEST(DynRes, DecisionsNeedEnoughSampledFrames) {
  env_scope env({{"CORVHOST_LOG_DYNRES", "1"}});
  struct sample_case {
    const char *name;
    std::vector<double> frames;  // ms between presents
    int decisions;
  };
  const sample_case cases[] = {
      {"three frames never decide", {16.7, 200, 200}, 0},
      {"four frames before 0.25 s: none yet", {16.7, 50, 50, 50}, 0},
      {"four frames once 0.25 s passed since the first", {16.7, 50, 50, 160}, 1},
      // Sampled, it would be the fourth frame 0.4 s after the first.
      {"a 300 ms frame is not sampled", {16.7, 300, 50, 50}, 0},
      {"64 frames always decide", std::vector<double>(64, 1.0), 1},
  };
  for (const sample_case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    log_capture lc;
    dyn_sim s;
    // The first call starts the clock and samples 16.7 ms.
    for (double f : c.frames) s.step(f);
    EXPECT_EQ(decision_lines(lc.stop()), c.decisions);
  }
}

// Decisions counted through the log of every decision; the factor after
// each. The log of all of them goes to `log` when given.
std::vector<double> factors_over(dyn_sim &s, int decisions, double frame_ms, double game = -1, double window = -1,
                                 std::string *log = nullptr) {
  std::vector<double> out;
  for (int n = 0; n < 20000 && int(out.size()) < decisions; n++) {
    log_capture lc;
    const double f = s.step(frame_ms, game, window);
    const std::string &text = lc.stop();
    if (log) *log += text;
    const int d = decision_lines(text);
    for (int k = 0; k < d; k++) out.push_back(f);
  }
  return out;
}

TEST(DynRes, WithoutGpuTimesItLowersOnLateFramesAndRaisesOnTimelyOnes) {
  env_scope env({{"CORVHOST_LOG_DYNRES", "1"}});
  fresh();
  dyn_sim s;
  // Frames averaging 18 ms: the second such decision lowers one step.
  const std::vector<double> down = factors_over(s, 3, 18.0);
  ASSERT_EQ(down.size(), 3u);
  EXPECT_NEAR(down[0], 1.0, 1e-9);
  EXPECT_NEAR(down[1], 0.95, 1e-9);
  // Frames under 16.9 ms: the fourth fitting decision raises, once the
  // raise time (1 s after the lowering) has come.
  const std::vector<double> up = factors_over(s, 6, 15.0);
  ASSERT_EQ(up.size(), 6u);
  int raised_at = -1;
  for (int i = 0; i < 6; i++)
    if (raised_at < 0 && up[i] > 0.97) raised_at = i;
  EXPECT_GE(raised_at, 3) << "at least four fitting decisions come first";
  EXPECT_NEAR(up.back(), 1.0, 1e-9);
}

TEST(DynRes, TheMenuHoldsTheFactor) {
  env_scope env({{"CORVHOST_LOG_DYNRES", "1"}});
  fresh();
  log_capture lc;
  dyn_sim s;
  g_stub_menu_open = true;
  for (int i = 0; i < 300; i++) EXPECT_NEAR(s.step(25.0), 1.0, 1e-9);
  g_stub_menu_open = false;
  const double closed_at = s.t + 0.025;
  double first_decision = -1;
  std::string log = lc.stop();
  for (int i = 0; i < 300 && first_decision < 0; i++) {
    log_capture one;
    s.step(25.0);
    const std::string &text = one.stop();
    log += text;
    if (decision_lines(text) > 0) first_decision = s.t;
  }
  EXPECT_EQ(count_of(log, "[dynres] menu open: held at 1.00\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[dynres] menu closed: 1.00, deciding again in 1 s\n"), 1) << log;
  ASSERT_GT(first_decision, 0);
  EXPECT_GE(first_decision - closed_at, 1.0 - 1e-9);
}

struct lower_case {
  const char *name;
  int upscaler;
  double game, window;
  double after;  // the factor after the first lowering
};

TEST(DynRes, ALoweringGoesAsFarAsTheGpuTimesSay) {
  env_scope env({{"CORVHOST_LOG_DYNRES", "1"}});
  const lower_case cases[] = {
      // Leaving 1.0 with FSR 1 doubles the window's cost: one step is not
      // enough, sqrt(0.95^2 - (6 - 3) / 13) is 0.82.
      {"FSR 1 leaves 1.0 further", 2, 13.0, 3.0, 0.80},
      {"bilinear: one step", 0, 13.0, 3.0, 0.95},
      // 27 ms is far over: sqrt((14.5 - 2) / (25 / 0.8)) = 0.63, at most 0.3.
      {"a large overshoot, at most 0.3 at once", 0, 25.0, 2.0, 0.70},
  };
  for (const lower_case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    g_settings.upscaler = c.upscaler;
    dyn_sim s;
    const std::vector<double> f = factors_over(s, 2, 16.7, c.game, c.window);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NEAR(f[0], 1.0, 1e-9) << "one vote is not enough";
    EXPECT_NEAR(f[1], c.after, 1e-9);
  }
}

TEST(DynRes, LoweringsThatSaveNothingTurnPacedModeOn) {
  env_scope env({{"CORVHOST_LOG_DYNRES", "1"}});
  fresh();
  g_settings.upscaler = 0;
  dyn_sim s;
  // The GPU's clock follows the load: lower factors take just as long.
  std::string log;
  factors_over(s, 8, 16.7, 13.0, 3.0, &log);
  EXPECT_EQ(count_of(log, "[dynres] 1.00 -> 0.95 saved 0.0 of a predicted 1.3 ms (gpu 16.0 -> 16.0 ms = game 13.0 + "
                          "window 3.0, frames every 16.7 ms)\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, ": the GPU's clock follows the load, back to 1.00; from now on down only when frames come "
                          "late\n"),
            1)
      << log;
  EXPECT_TRUE(dynres_paced());
  EXPECT_NEAR(g_dyn, 1.0, 1e-9);
}

TEST(DynRes, FpsTarget30HoldsThirtyWithTheBestFactor) {
  fresh();
  g_settings.fps_target = 1;
  ASSERT_TRUE(pace_target_30());
  log_capture lc;
  dyn_sim s;
  for (int i = 0; i < 40; i++) s.step(33.3, 10.0, 2.0);
  EXPECT_EQ(count_of(lc.stop(), "[dynres] FPS target 30: holding 30 fps (game 10.0 + window 2.0 ms at 1.00)\n"), 1);
  EXPECT_NEAR(dynres_hold_ms(), 1000.0 / 30, 1e-9);
  EXPECT_EQ(output_scale_dynamic_state(), 0) << "the controller ran alone here";
}

TEST(DynRes, SixtyOutOfReachAtTheFloorHoldsThirty) {
  env_scope env({{"CORVHOST_DYN_START", "0.5"}});
  fresh();
  log_capture lc;
  dyn_sim s;
  for (int i = 0; i < 200 && dynres_hold_ms() == 0; i++) s.step(33.3, 20.0, 2.0);
  const std::string &log = lc.stop();
  EXPECT_NEAR(dynres_hold_ms(), 1000.0 / 30, 1e-9);
  EXPECT_EQ(count_of(log, "[dynres] game 20.0 + window 2.0 ms at 0.50 (a frame every 33.3 ms): 60 fps out of reach, "
                          "holding 30 fps; the factor goes up while G + W fits 29.0 ms\n"),
            1)
      << log;
}

// Paced mode: frames late at 1.00 set a ceiling there (lowering one step);
// frames late again at the lower factor within 3 s, with the game's GPU time
// above what it was on time, are the fallout and keep the factor; on-time
// frames raise again only when the ceiling's 10 s are over.
TEST(DynRes, PacedFramesLateSetACeilingAndItsFalloutKeepsTheFactor) {
  env_scope env({{"CORVHOST_DYN_PACED", "1"}});
  fresh();
  g_settings.upscaler = 0;
  log_capture lc;
  dyn_sim s;
  for (int i = 0; i < 100; i++) s.step(16.7, 11.0, 2.0);  // on time at 1.00, game 11 ms
  const double late_from = s.t;
  for (int i = 0; i < 60; i++) s.step(i % 2 ? 26.0 : 16.7, 13.0, 2.0);
  EXPECT_NEAR(g_dyn, 0.95, 1e-9);
  double raised_at = -1;
  for (int i = 0; i < 1200 && raised_at < 0; i++)
    if (s.step(16.7, 9.0, 2.0) > 0.97) raised_at = s.t;
  const std::string &log = lc.stop();
  EXPECT_EQ(count_of(log, "[dynres] paced: frames late at 1.00, raises stay under it for 10 s\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[dynres] paced: frames late at 0.95 too (game 13.0 ms against 11.0 on time at 1.00 "), 1)
      << log;
  EXPECT_EQ(count_of(log, "the fallout, holding 0.95 under the ceiling 1.00\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[dynres] paced: frames late at 0.95, raises"), 0) << "the fallout set no ceiling of its own";
  ASSERT_GT(raised_at, 0) << log;
  EXPECT_GE(raised_at - late_from, 10.0) << "raised inside the ceiling's 10 s";
  EXPECT_LT(raised_at - late_from, 13.0);
}

// FPS target 30: three late decisions in a row cap the game's GPU time at
// 0.92 x its time, which lowers the factor; 4 s on time lift the cap. Late
// again within 15 s of the lift, the next cap waits twice as long.
TEST(DynRes, TheFpsTarget30CapAndItsLift) {
  fresh();
  g_settings.fps_target = 1;
  g_settings.upscaler = 0;
  log_capture lc;
  dyn_sim s;
  for (int i = 0; i < 100; i++) s.step(33.3, 10.0, 2.0);
  for (int i = 0; i < 100; i++) s.step(40.0, 14.0, 2.0);
  EXPECT_LT(g_dyn, 0.95) << "the cap lowers the factor";
  for (int i = 0; i < 180; i++) s.step(33.3, 10.0, 2.0);  // 6 s on time
  for (int i = 0; i < 100; i++) s.step(40.0, 14.0, 2.0);
  for (int i = 0; i < 360; i++) s.step(33.3, 10.0, 2.0);  // 12 s on time
  const std::string &log = lc.stop();
  EXPECT_EQ(count_of(log, "[dynres] FPS target 30: frames every 40.0 ms with game 14.0 + window 2.0 ms at 1.00: game "
                          "kept under 12.9 ms (lifted after 4 s on time)\n"),
            1)
      << log;
  EXPECT_EQ(count_of(log, "game kept under 12.9 ms (lifted after 8 s on time)\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[dynres] FPS target 30: frames on time for 4 s, the cap (game 12.9 ms) lifted\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[dynres] FPS target 30: frames on time for 8 s, the cap (game 12.9 ms) lifted\n"), 1) << log;
}

// Holding 30 at the floor, a game that would fit 60 at the floor makes the
// faster-rate rule look for 60, but not before the probe wait (10 s) since
// the hold; frames still too slow fail the probe and hold 30 again, and the
// next probe waits twice as long; frames on time at 60 end the probe.
TEST(DynRes, TheFasterRateProbeBacksOffAfterAFailure) {
  env_scope env({{"CORVHOST_DYN_START", "0.5"}});
  fresh();
  log_capture lc;
  dyn_sim s;
  for (int i = 0; i < 200 && dynres_hold_ms() == 0; i++) s.step(33.3, 20.0, 2.0);
  ASSERT_NEAR(dynres_hold_ms(), 1000.0 / 30, 1e-9);
  const double held = s.t;
  for (int i = 0; i < 1000 && dynres_hold_ms() != 0; i++) s.step(33.3, 8.0, 2.0);
  ASSERT_TRUE(dynres_probing());
  EXPECT_GE(s.t - held, 10.0) << "probed before the probe wait";
  EXPECT_LT(s.t - held, 11.0);
  for (int i = 0; i < 300 && dynres_hold_ms() == 0; i++) s.step(33.3, 20.0, 2.0);
  ASSERT_NE(dynres_hold_ms(), 0.0);
  EXPECT_FALSE(dynres_probing());
  const double failed = s.t;
  for (int i = 0; i < 2000 && dynres_hold_ms() != 0; i++) s.step(33.3, 8.0, 2.0);
  ASSERT_TRUE(dynres_probing());
  EXPECT_GE(s.t - failed, 20.0) << "the wait was not doubled";
  EXPECT_LT(s.t - failed, 21.0);
  for (int i = 0; i < 300; i++) s.step(16.7, 8.0, 2.0);
  EXPECT_FALSE(dynres_probing()) << "four good decisions end the probe";
  EXPECT_EQ(dynres_hold_ms(), 0.0);
  const std::string &log = lc.stop();
  EXPECT_EQ(count_of(log, "): looking for it\n"), 2) << log;
  EXPECT_EQ(count_of(log, "[dynres] the floor would fit 60 fps now (game 8.0 ms at "), 2) << log;
  EXPECT_EQ(count_of(log, "[dynres] 60 fps didn't fit: back to "), 1) << log;
}

}  // namespace
