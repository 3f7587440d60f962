// The frame pacer against a fake 60 Hz display. A game whose frames cost
// 14 to 22 ms presents at the first vsync after each frame in its 60 fps
// mode, and every second vsync in its 30 fps mode, which it takes while its
// timestamp pairs report a heavy GPU frame (the pacer's hold). The jitter of
// the intervals between shown frames with the pacer is set against the same
// game without it (always its 60 mode), on the same frame costs. Then the
// pacer's own cost per present against the clock reads a present needs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "nvn/present/output_scale.h"
#include "nvn/present/pace.h"
#include "platform/plat_clock.h"
#include "present_stubs.h"
#include "core/data/settings.h"
#include "support/bench_ratio.h"

namespace {

constexpr double kVsync = 1000.0 / 60.0;

struct run_result {
  double mean_ms, jitter_ms;  // of the intervals between shown frames
  int held_frames;
};

// Plays `frames` frames of the given costs; `paced`: the game follows the
// pacer's hold, else it stays in its 60 fps mode.
run_result play(const std::vector<double> &cost, bool paced) {
  settings_reset_for_test();
  output_scale_reset_for_test();
  pace_reset_for_test();
  double now = 1000.0;  // ms
  double last_shown = -1;
  std::vector<double> intervals;
  uint64_t cpu = 0, blocked = 0;
  int held = 0;
  pace_input first{};
  first.now = uint64_t(now * 1e6);
  first.gameplay = true;
  first.level = "bench";
  pace_step(first);
  double vsync_phase = now;
  for (double c : cost) {
    const bool thirty = paced && pace_is_slow();
    held += thirty;
    // The frame is ready after its cost; it is shown at the next vsync (the
    // second one from the frame's start in the 30 mode).
    const double ready = now + c;
    double shown = vsync_phase;
    while (shown < ready) shown += kVsync;
    if (thirty && shown < now + 2 * kVsync - 0.01) shown += kVsync;
    vsync_phase = shown;
    if (last_shown >= 0) intervals.push_back(shown - last_shown);
    last_shown = shown;
    // The game thread was busy for the frame's cost, blocked for the rest.
    cpu += uint64_t(c * 1e6 * 0.4);
    pace_input in{};
    const uint64_t period_ns = uint64_t((shown - now) * 1e6);
    blocked += period_ns - uint64_t(c * 1e6);
    in.now = uint64_t(shown * 1e6);
    in.blocked = blocked;
    in.game_cpu = cpu;
    in.gameplay = true;
    in.level = "bench";
    pace_step(in);
    now = shown;
  }
  double sum = 0, sq = 0;
  for (double v : intervals) sum += v;
  const double mean = sum / double(intervals.size());
  for (double v : intervals) sq += (v - mean) * (v - mean);
  return {mean, std::sqrt(sq / double(intervals.size())), held};
}

void report_jitter(void) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> heavy(14.0, 22.0), light(9.0, 13.0);
  struct scene {
    const char *name;
    std::vector<double> cost;
  };
  std::vector<scene> scenes(2);
  scenes[0].name = "heavy (14-22 ms frames)";
  for (int i = 0; i < 6000; i++) scenes[0].cost.push_back(heavy(rng));
  scenes[1].name = "heavy and light, 20 s each";
  for (int k = 0; k < 4; k++)
    for (int i = 0; i < 1200; i++) scenes[1].cost.push_back(k % 2 ? light(rng) : heavy(rng));
  for (const scene &s : scenes) {
    const run_result with = play(s.cost, true), without = play(s.cost, false);
    printf("jitter, %s: with the pacer %.2f ms (mean interval %.2f ms, %d of %zu frames in the 30 mode), without "
           "%.2f ms (mean %.2f ms): ratio %.3f\n",
           s.name, with.jitter_ms, with.mean_ms, with.held_frames, s.cost.size(), without.jitter_ms, without.mean_ms,
           with.jitter_ms / without.jitter_ms);
  }
  fflush(stdout);
}

// One present's pacer step with real clocks, against the reads of the
// clock and the thread's CPU time that gathering its input takes.
void BM_PaceFrame(benchmark::State &state) {
  settings_reset_for_test();
  output_scale_reset_for_test();
  pace_reset_for_test();
  for (auto _ : state) benchmark::DoNotOptimize(pace_frame());
}
BENCHMARK(BM_PaceFrame);

void BM_ClockReads(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(plat_now_ns());
    benchmark::DoNotOptimize(plat_thread_cpu_ns());
  }
}
BENCHMARK(BM_ClockReads);

}  // namespace

int main(int argc, char **argv) {
  report_jitter();
  bench_ratio_main(argc, argv, {{"BM_ClockReads", "BM_PaceFrame"}});
  return 0;
}
