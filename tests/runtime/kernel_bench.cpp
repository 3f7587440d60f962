// Costs of the kernel's arbitration on real guest threads: an arbitrated
// lock/unlock pair uncontended (the user-space path, and the two kernel calls
// on a word nobody waits on) and contended by 2 and 8 threads, and a wait/signal
// round trip between two guest threads on the address arbiter.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

using namespace kt;

namespace {

bool ready() {
  static bool ok = [] {
    std::string why;
    if (!setup(&why)) {
      fprintf(stderr, "kernel bench: %s\n", why.c_str());
      return false;
    }
    return true;
  }();
  return ok;
}

// Runs the threads to their end; the ns_per_op counter is the mean over all
// iterations of the benchmark.
void run(benchmark::State &state, const std::vector<uint32_t> &hs, uint64_t ops) {
  const uint64_t t0 = plat_now_ns();
  for (uint32_t h : hs) start(h);
  for (uint32_t h : hs) wait_until([&] { return exited(h); }, 600000);
  const double ns = static_cast<double>(plat_now_ns() - t0);
  state.SetIterationTime(ns / 1e9);
  state.counters["ns_per_op"] =
      benchmark::Counter(state.counters["ns_per_op"].value + ns / static_cast<double>(ops),
                         benchmark::Counter::kAvgIterations);
}

uint32_t counter_thread(uint64_t shared, uint32_t rounds) {
  const uint64_t blk = galloc(16);
  w64(blk) = shared;
  w32(blk + 12) = rounds;
  const uint32_t h = create(FN_COUNTER, blk);
  w32(blk + 8) = h;
  return h;
}

void BM_MutexUncontended(benchmark::State &state) {
  if (!ready()) return state.SkipWithError("no guest range");
  const uint32_t rounds = 1000000;
  for (auto _ : state) {
    reboot();
    run(state, {counter_thread(galloc(16), rounds)}, rounds);
  }
}

void BM_ArbitrateCallsUncontended(benchmark::State &state) {
  if (!ready()) return state.SkipWithError("no guest range");
  const uint32_t rounds = 200000;
  for (auto _ : state) {
    reboot();
    const uint64_t blk = galloc(16);
    w64(blk) = galloc(4);
    w32(blk + 8) = 0x1FE;
    w32(blk + 12) = rounds;
    run(state, {create(FN_ARB_PAIRS, blk)}, rounds);
  }
}

// N threads on one mutex. A hand-off mutex is bimodal: once the lock has been
// handed to a sleeping waiter the threads tend to queue behind each other
// (every pair then costs a kernel wake-up), otherwise the running thread
// mostly takes it again on the user-space path.
void BM_MutexContended(benchmark::State &state) {
  if (!ready()) return state.SkipWithError("no guest range");
  const uint32_t threads = static_cast<uint32_t>(state.range(0)), rounds = 100000;
  for (auto _ : state) {
    reboot();
    const uint64_t shared = galloc(16);
    std::vector<uint32_t> hs;
    for (uint32_t i = 0; i < threads; i++) hs.push_back(counter_thread(shared, rounds));
    run(state, hs, uint64_t{threads} * rounds);
  }
}

void BM_WaitSignalRoundTrip(benchmark::State &state) {
  if (!ready()) return state.SkipWithError("no guest range");
  const uint32_t rounds = 50000;
  for (auto _ : state) {
    reboot();
    const uint64_t word = galloc(4);
    std::vector<uint32_t> hs;
    for (uint32_t side = 0; side < 2; side++) {
      const uint64_t blk = galloc(16);
      w64(blk) = word;
      w32(blk + 8) = side;
      w32(blk + 12) = rounds;
      hs.push_back(create(FN_PINGPONG, blk));
    }
    run(state, hs, rounds);
  }
}

// The same round trip on plain host threads with a mutex and a condition
// variable: what the machine itself costs, for comparison.
void BM_HostCondvarRoundTrip(benchmark::State &state) {
  const int rounds = 50000;
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    auto side = [&](int mine) {
      for (int i = 0; i < rounds; i++) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return turn == mine; });
        turn = mine ^ 1;
        cv.notify_all();
      }
    };
    const uint64_t t0 = plat_now_ns();
    std::thread a(side, 0), b(side, 1);
    a.join();
    b.join();
    const double ns = static_cast<double>(plat_now_ns() - t0);
    state.SetIterationTime(ns / 1e9);
    state.counters["ns_per_op"] =
        benchmark::Counter(state.counters["ns_per_op"].value + ns / rounds, benchmark::Counter::kAvgIterations);
  }
}

BENCHMARK(BM_MutexUncontended)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArbitrateCallsUncontended)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexContended)->Arg(2)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitSignalRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostCondvarRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
