// The ratio runner keeps its repeated, interleaved rounds whatever flags a
// run is given: a quick pass (a shorter minimum time) or a filter must not
// fall back to one unpaired run of each side.
#include "support/bench_ratio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int g_rounds_a = 0, g_rounds_b = 0;

void BM_side_a(benchmark::State &state) {
  g_rounds_a++;
  for (auto _ : state) benchmark::DoNotOptimize(g_rounds_a);
}
void BM_side_b(benchmark::State &state) {
  g_rounds_b++;
  for (auto _ : state) benchmark::DoNotOptimize(g_rounds_b);
}
// One iteration a round, so every call of the function is one round.
BENCHMARK(BM_side_a)->Iterations(1);
BENCHMARK(BM_side_b)->Iterations(1);

// Times of our own making: the reference takes 2 ms a round; the other side
// 1 ms, but its third round 100 ms, as a round that the machine held up.
int g_outlier_rounds = 0;
void BM_steady_reference(benchmark::State &state) {
  for (auto _ : state) state.SetIterationTime(0.002);
}
void BM_one_slow_round(benchmark::State &state) {
  const bool slow = ++g_outlier_rounds == 3;
  for (auto _ : state) state.SetIterationTime(slow ? 0.1 : 0.001);
}
BENCHMARK(BM_steady_reference)->Iterations(1)->UseManualTime();
BENCHMARK(BM_one_slow_round)->Iterations(1)->UseManualTime();

struct rounds_case {
  std::vector<std::string> flags;
  int rounds;
};

TEST(BenchRatio, RoundsStayRepeatedWithAnyFlags) {
  // Google Benchmark keeps its flags across runs in one process, so the
  // flagged runs come before any run that would leave a repetition count.
  const rounds_case cases[] = {
      {{"--benchmark_min_time=0.05"}, 5},
      {{"--benchmark_min_time=0.05", "--benchmark_filter=BM_side_"}, 5},
      {{}, 5},
      {{"--benchmark_repetitions=2"}, 2},  // a caller's own count stands
  };
  for (const rounds_case &c : cases) {
    g_rounds_a = g_rounds_b = 0;
    std::vector<std::string> words = {"bench"};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    const bench_ratio_reporter rep = bench_ratio_main(int(argv.size()), argv.data(), {{"BM_side_a", "BM_side_b"}});
    const std::string what = c.flags.empty() ? "no flags" : c.flags.front();
    EXPECT_EQ(g_rounds_a, c.rounds) << what;
    EXPECT_EQ(g_rounds_b, c.rounds) << what;
    // The ratio is taken from the medians, one per side.
    EXPECT_EQ(rep.time.count("BM_side_a"), 1u) << what;
  }
}

// The ratio stands on the medians of the rounds: one round a hundred times
// slower leaves it at 2 (the mean would make it 0.1).
TEST(BenchRatio, OneSlowRoundDoesNotMoveTheRatio) {
  g_outlier_rounds = 0;
  // Every benchmark, whatever filter a run before this one in the process
  // left (Google Benchmark keeps its flags), and no filter left for the next.
  std::vector<std::string> words = {"bench", "--benchmark_filter=.", "--benchmark_repetitions=5"};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  testing::internal::CaptureStdout();
  bench_ratio_reporter rep =
      bench_ratio_main(int(argv.size()), argv.data(), {{"BM_steady_reference", "BM_one_slow_round"}});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(g_outlier_rounds, 5) << out;
  EXPECT_NEAR(rep.time["BM_one_slow_round"] / rep.time["BM_steady_reference"], 0.5, 0.01) << out;
  EXPECT_NE(out.find("ratio BM_one_slow_round"), std::string::npos) << out;
  EXPECT_NE(out.find(" 2.000 (reference BM_steady_reference"), std::string::npos) << out;
}

}  // namespace
