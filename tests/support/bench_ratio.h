// Benchmarks report their speed as ratios against a reference measured in
// the same run: bench_ratio_main runs the registered benchmarks (repeated
// and interleaved by default, so a busy machine's drift falls on both sides
// alike; the median of the runs stands) and prints, for each pair, the
// reference's time divided by ours (above 1: ours is faster).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class bench_ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> time;
  std::map<std::string, std::map<std::string, double>> counters;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      // By function name, and by the full name so that the argument variants
      // of one function ("BM_copy/4096/1") pair apart.
      for (const std::string &name : {r.run_name.function_name, r.run_name.str()}) {
        time[name] = r.GetAdjustedRealTime();
        for (const auto &[k, c] : r.counters) counters[name][k] = c.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// pairs: {reference, ours} by benchmark name, with or without its arguments.
inline bench_ratio_reporter bench_ratio_main(int argc, char **argv,
                                             const std::vector<std::pair<std::string, std::string>> &pairs,
                                             int repetitions = 5) {
  std::vector<char *> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
  char mix[] = "--benchmark_enable_random_interleaving=true", agg[] = "--benchmark_report_aggregates_only=true";
  // Whatever else is asked (a quick pass's shorter minimum time, a filter),
  // the rounds stay repeated and interleaved: a single unpaired run of each
  // side would let the machine's drift decide the ratio. Only a flag the
  // caller gives for one of these replaces it.
  const auto given = [&](const char *flag) {
    for (int i = 1; i < argc; i++)
      if (std::string(argv[i]).rfind(flag, 0) == 0) return true;
    return false;
  };
  if (!given("--benchmark_repetitions")) args.push_back(reps.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(mix);
  if (!given("--benchmark_report_aggregates_only")) args.push_back(agg);
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  bench_ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const auto &[ref, ours] : pairs)
    if (rep.time.count(ref) && rep.time.count(ours))
      printf("ratio %-40s %.3f (reference %s %.4g / ours %.4g)\n", ours.c_str(), rep.time[ref] / rep.time[ours],
             ref.c_str(), rep.time[ref], rep.time[ours]);
  benchmark::Shutdown();
  return rep;
}
