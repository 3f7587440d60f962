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

}  // namespace
