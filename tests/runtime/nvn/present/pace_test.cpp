// The frame pacer's decisions against a fake clock: presents of a 60 Hz
// game whose frames cost what each case says, with hitches, setting changes,
// tries at 60 and dynamic resolution, and the timestamp filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nvn/present/output_scale.h"
#include "nvn/present/pace.h"
#include "present_stubs.h"
#include "present_test_util.h"
#include "core/data/settings.h"

namespace {

constexpr double kFrame = 1000.0 / 60.0;

// The fake clock of hitches; the game below moves it.
uint64_t g_now = 0;
uint64_t fake_now(void) { return g_now; }

// A game thread presenting: each frame lasts `period` ms, of which `busy`
// are not blocked; the game thread's own CPU time is `cpu` ms.
struct game_sim {
  uint64_t &now = g_now;
  uint64_t blocked = 0, cpu = 0;
  int64_t gpu = -1;
  bool gameplay = true;
  game_sim() {
    now = 5000000000ull;
    pace_clock_for_test(fake_now);
    pace_input in = input();
    pace_step(in);  // the first present only starts the clocks
  }
  pace_input input() const {
    pace_input in{};
    in.now = now;
    in.blocked = blocked;
    in.game_cpu = cpu;
    in.gpu = gpu;
    in.gameplay = gameplay;
    in.level = "harbour";
    in.zone = 3;
    return in;
  }
  // A frame busy for longer than a vsync lasts as long as it is busy.
  void frame(double period, double busy, double cpu_ms = 4.0, double gpu_ms = -1) {
    const uint64_t p = uint64_t((busy > period ? busy : period) * 1e6);
    now += p;
    blocked += p - uint64_t(busy * 1e6);
    cpu += uint64_t(cpu_ms * 1e6);
    if (gpu_ms >= 0) gpu = (gpu < 0 ? 0 : gpu) + int64_t(gpu_ms * 1e6);
    pace_step(input());
  }
  void frames(int n, double busy) {
    for (int i = 0; i < n; i++) frame(kFrame, busy);
  }
  // 60 frames of `calm` ms with every fourth one at `heavy`: over frames in
  // every quarter of the ring.
  void spread(double calm, double heavy) {
    for (int i = 0; i < 60; i++) frame(kFrame, i % 4 == 3 ? heavy : calm);
  }
};

void fresh(void) {
  settings_reset_for_test();
  output_scale_reset_for_test();
  pace_reset_for_test();
}

TEST(Pacer, OverFramesInEveryQuarterHoldThe30Mode) {
  fresh();
  log_capture lc;
  game_sim g;
  g.frames(60, 14.0);
  EXPECT_FALSE(pace_is_slow());
  g.spread(14.0, 20.0);
  const std::string &log = lc.stop();
  EXPECT_TRUE(pace_is_slow());
  EXPECT_EQ(count_of(log, "[pace] frames don't fit 60 fps (12 of the last 60 over 16.2 ms busy or shown late, 12 by "
                          "busy time, 0 by CPU time, median 14.0): holding the game's 30 fps mode\n"),
            1)
      << log;
  // Every over frame counts for the statistics, also after the hold began.
  EXPECT_EQ(pace_frames_over(), 15u);
  EXPECT_EQ(pace_frames_over(), 0u);
}

TEST(Pacer, BunchedOverFramesOnlySaySo) {
  fresh();
  log_capture lc;
  game_sim g;
  g.frames(60, 14.0);
  g.frames(12, 20.0);
  g.frames(20, 14.0);
  const std::string &log = lc.stop();
  EXPECT_FALSE(pace_is_slow());
  EXPECT_EQ(count_of(log, "[pace] 12 of the last 60 frames over 16.2 ms busy or shown late (12 by busy time), but "
                          "bunched in "),
            1)
      << log;
  EXPECT_EQ(count_of(log, "holding the game's 30 fps mode"), 0) << log;
}

TEST(Pacer, TheCpusFramesAreNamed) {
  fresh();
  log_capture lc;
  game_sim g;
  for (int i = 0; i < 60; i++) g.frame(kFrame, 14.0, 4.0);
  for (int i = 0; i < 60; i++) g.frame(kFrame, i % 4 == 3 ? 20.0 : 14.0, i % 4 == 3 ? 18.0 : 4.0);
  const std::string &log = lc.stop();
  EXPECT_TRUE(pace_is_slow());
  EXPECT_EQ(pace_cpu_frames(), 15);
  EXPECT_EQ(count_of(log, "12 by CPU time, median 14.0): holding the game's 30 fps mode - the CPU's\n"), 1) << log;
}

TEST(Pacer, FramesDynamicResolutionCanFixAreLeftToIt) {
  fresh();
  // Dynamic resolution is active and above its floor.
  g_dyn_active = 1;
  g_dyn = 0.8;
  g_dyn_floor = 0.5;
  log_capture lc;
  game_sim g;
  g.frames(60, 14.0);
  g.spread(14.0, 20.0);
  g.spread(14.0, 20.0);
  const std::string &log = lc.stop();
  EXPECT_FALSE(pace_is_slow());
  EXPECT_EQ(count_of(log, "the GPU's, left to dynamic resolution (above its floor)\n"), 1) << log;
  // At its floor it cannot help: the pacer holds, and says why.
  log_capture lc2;
  g_dyn = 0.5;
  g.spread(14.0, 20.0);
  const std::string &log2 = lc2.stop();
  EXPECT_TRUE(pace_is_slow());
  EXPECT_EQ(count_of(log2, "holding the game's 30 fps mode - dynamic resolution at its floor\n"), 1) << log2;
}

TEST(Pacer, FramesAfterAHitchAreLeftOut) {
  fresh();
  log_capture lc;
  game_sim g;
  g.frames(60, 14.0);
  pace_frames_over();
  pace_hitch("a movie");
  const uint64_t at = g.now;
  // Nothing changes inside the second after a hitch, however heavy.
  int n = 0;
  while (g.now + 20000000 - at < 1000000000ull) {
    g.frame(kFrame, 20.0);
    n++;
  }
  EXPECT_FALSE(pace_is_slow());
  g.frames(3, 14.0);
  const std::string &log = lc.stop();
  // Of the frames inside the second (the first calm one after the loop is
  // still inside), the over ones were left out.
  EXPECT_EQ(count_of(log, "[pace] left out " + std::to_string(n) + " of " + std::to_string(n + 1) +
                              " frames after a movie: 0 late, " + std::to_string(n) + " busy\n"),
            1)
      << log;
  EXPECT_EQ(pace_frames_over(), uint64_t(n)) << "over frames are still counted for the statistics";
}

TEST(Pacer, ARenderScaleChangeKeepsFramesOutUntilTheySettle) {
  struct settle_case {
    const char *name;
    int settled_first;  // calm frames right after the change
    double seconds;     // how long heavy frames follow
    bool holds;
  };
  const settle_case cases[] = {
      {"heavy frames for 3.5 s count for nothing", 0, 3.5, false},
      {"ten calm frames settle it: heavy frames after 1 s count", 10, 3.0, true},
  };
  for (const settle_case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    log_capture lc;
    game_sim g;
    g.frames(60, 14.0);
    pace_hitch("a render scale change");
    const uint64_t at = g.now;
    g.frames(c.settled_first, 14.0);
    // Every frame heavy, so none of them settles.
    while (g.now - at < uint64_t(c.seconds * 1e9)) g.frame(kFrame, 20.0);
    EXPECT_EQ(pace_is_slow(), c.holds) << lc.stop();
  }
}

TEST(Pacer, ALongFrameIsAHitch) {
  fresh();
  log_capture lc;
  game_sim g;
  g.frames(30, 14.0);
  g.frame(150.0, 10.0);
  // The second after it: left out.
  for (int i = 0; i < 70; i++) g.frame(kFrame, 20.0);
  const std::string &log = lc.stop();
  EXPECT_EQ(count_of(log, " frames after a 150 ms frame: 0 late, "), 1) << log;
}

// Let-go needs clear gameplay frames: 60 at back-off 1, and after a quick
// second hold 120 (back-off 2).
TEST(Pacer, AQuickSecondHoldDoublesTheHeadroomNeeded) {
  fresh();
  log_capture lc;
  game_sim g;
  g.frames(60, 14.0);
  g.spread(14.0, 20.0);
  ASSERT_TRUE(pace_is_slow());
  // Calm gameplay frames: the heavy ones leave the ring first.
  int n = 0;
  while (pace_is_slow() && n < 1000) {
    g.frame(2 * kFrame, 8.0);
    n++;
  }
  ASSERT_FALSE(pace_is_slow());
  std::string log = lc.stop();
  EXPECT_EQ(count_of(log, "[pace] 60 frames with clear headroom on gameplay frames ("), 1) << log;

  // Held again within 20 s of letting go.
  log_capture lc2;
  g.frames(60, 14.0);
  g.spread(14.0, 20.0);
  ASSERT_TRUE(pace_is_slow());
  n = 0;
  while (pace_is_slow() && n < 1000) {
    g.frame(2 * kFrame, 8.0);
    n++;
  }
  log = lc2.stop();
  EXPECT_EQ(count_of(log, "holding the game's 30 fps mode (backing off)\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[pace] 120 frames with clear headroom on gameplay frames"), 1) << log;

  // Outside gameplay no headroom counts: the hold stays.
  fresh();
  game_sim h;
  h.gameplay = false;
  h.frames(60, 14.0);
  h.spread(14.0, 20.0);
  ASSERT_TRUE(pace_is_slow());
  for (int i = 0; i < 600; i++) h.frame(2 * kFrame, 8.0);
  EXPECT_TRUE(pace_is_slow());
}

TEST(Pacer, ATryAt60AndASettingChangeLetGo) {
  struct let_go {
    const char *name;
    void (*act)(void);
    const char *line;
  };
  const let_go cases[] = {
      {"dynamic resolution asks", [] { pace_try_60(); }, "[pace] dynamic resolution looks for 60: trying 60\n"},
      {"a setting changed", [] { pace_settings_changed("upscaler"); },
       "[pace] upscaler setting changed: back-off cleared, trying 60\n"},
  };
  for (const let_go &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    log_capture lc;
    game_sim g;
    g.frames(60, 14.0);
    g.spread(14.0, 20.0);
    ASSERT_TRUE(pace_is_slow());
    c.act();
    g.frame(kFrame, 14.0);
    EXPECT_FALSE(pace_is_slow());
    // The hitch that goes with it keeps the next heavy frames out.
    g.spread(14.0, 20.0);
    EXPECT_FALSE(pace_is_slow());
    EXPECT_EQ(count_of(lc.stop(), c.line), 1);
  }
}

TEST(Pacer, SwitchedOffItMeasuresButNeverHolds) {
  env_scope env({{"CORVHOST_PACE", "0"}});
  fresh();
  log_capture lc;
  game_sim g;
  g.frames(60, 14.0);
  for (int k = 0; k < 5; k++) g.spread(14.0, 20.0);
  g.frames(120, 14.0);
  lc.stop();
  EXPECT_FALSE(pace_is_slow());
  pace_hud_info h{};
  pace_hud(&h);
  EXPECT_EQ(h.presents, 480u);
  EXPECT_EQ(h.count, 120);
  EXPECT_NEAR(h.fps, 60.0, 0.1);
  EXPECT_NEAR(h.periods[0], kFrame, 0.001);
  EXPECT_NEAR(h.game_cpu_pct, 4.0 / kFrame * 100, 0.1);
  EXPECT_FALSE(h.holding);
}

TEST(Pacer, HudPeriodsComeOldestFirst) {
  fresh();
  game_sim g;
  for (int i = 0; i < 130; i++) g.frame(10.0 + i * 0.5, 1.0);
  pace_hud_info h{};
  pace_hud(&h);
  EXPECT_EQ(h.presents, 130u);
  ASSERT_EQ(h.count, 120);
  EXPECT_FLOAT_EQ(h.periods[0], 15.0f);
  EXPECT_FLOAT_EQ(h.periods[119], 74.5f);
}

TEST(Pacer, TimestampPairsReportAHeavyFrameOnlyWhileHolding) {
  fresh();
  uint64_t reports[4][2] = {};
  reports[0][1] = 1000;  // the start report's time
  const uint64_t end = 5000;
  EXPECT_EQ(pace_end_counter(nullptr, reports[1], end), end);
  EXPECT_EQ(pace_end_counter(reports[0], reports[1], end), end) << "not holding";
  game_sim g;
  g.frames(60, 14.0);
  g.spread(14.0, 20.0);
  ASSERT_TRUE(pace_is_slow());
  EXPECT_EQ(pace_end_counter(reports[0], reports[1], end), 1000u + 12288000u);
  EXPECT_EQ(pace_end_counter(reports[0], reports[1], 20000000u), 20000000u) << "already heavier";
  EXPECT_EQ(pace_end_counter(reports[0], reports[2], end), end) << "32 bytes apart";
  EXPECT_EQ(pace_end_counter(reports[1], reports[0], end), end) << "before the previous one";
}

// The median of the 60-frame ring is the mean of the 30th and 31st values of
// the sorted ring, on rings whose middle values repeat, straddle the middle
// or sit at either end before sorting.
TEST(Pacer, MedianOfTheRingIsTheSortedMiddlePair) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> cost(0.0f, 40.0f);
  std::vector<std::vector<float>> rings;
  auto ring = [&](auto value) {
    std::vector<float> r(60);
    for (int i = 0; i < 60; i++) r[i] = value(i);
    rings.push_back(r);
  };
  ring([](int i) { return float(i); });                          // ascending
  ring([](int i) { return float(59 - i); });                     // descending
  ring([](int) { return 16.5f; });                               // all alike
  ring([](int i) { return i < 30 ? 10.0f : 20.0f; });            // two halves: the pair differs
  ring([](int i) { return i % 2 ? 12.25f : 14.0f; });            // interleaved halves
  ring([](int i) { return i < 31 ? 8.0f : 30.0f; });             // the pair alike, one side longer
  ring([](int i) { return i == 0 ? 1000.0f : i == 59 ? -1.0f : float(i % 7); });  // extremes at the ends
  ring([](int) { return 0.0f; });                                // an empty ring
  for (int k = 0; k < 20; k++) ring([&](int) { return cost(rng); });
  for (int k = 0; k < 20; k++) ring([&](int) { return float(int(cost(rng)) % 5); });  // many repeats
  for (size_t c = 0; c < rings.size(); c++) {
    std::vector<float> sorted = rings[c];
    std::sort(sorted.begin(), sorted.end());
    const double want = (double(sorted[29]) + double(sorted[30])) / 2.0;
    const std::vector<float> before = rings[c];
    EXPECT_EQ(pace_median60(rings[c].data()), want) << "ring " << c;
    EXPECT_EQ(rings[c], before) << "the ring is left as it was, ring " << c;
  }
}

}  // namespace
