// Costs of the kernel's arbitration on real guest threads: an arbitrated
// lock/unlock pair uncontended (the user-space path, and the two kernel calls
// on a word nobody waits on) and contended by 2 and 8 threads, and a wait/signal
// round trip between two guest threads on the address arbiter. Each is paired
// with the same work done by plain host threads the standard way.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "support/bench_ratio.h"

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

// Creates the guest threads (each `make` returns a created thread's
// handle), starts them and runs them to their end; the ns_per_op counter is
// the mean over all iterations of the benchmark. The time runs from before
// the first thread is created, as host_run's runs from before its first
// std::thread is made: both sides pay for making their threads alike.
void run(benchmark::State &state, const std::vector<std::function<uint32_t()>> &make, uint64_t ops) {
  const uint64_t t0 = plat_now_ns();
  std::vector<uint32_t> hs;
  for (const auto &m : make) hs.push_back(m());
  for (uint32_t h : hs) start(h);
  // The end is seen within 20 us of a thread's last step, about what a
  // join's wake-up costs the host side.
  for (uint32_t h : hs)
    while (!exited(h)) {
      struct timespec d = {0, 20000};
      nanosleep(&d, nullptr);
    }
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
    const uint64_t shared = galloc(16);
    run(state, {[&] { return counter_thread(shared, rounds); }}, rounds);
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
    run(state, {[&] { return create(FN_ARB_PAIRS, blk); }}, rounds);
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
    std::vector<std::function<uint32_t()>> make(threads, [&] { return counter_thread(shared, rounds); });
    run(state, make, uint64_t{threads} * rounds);
  }
}

void BM_WaitSignalRoundTrip(benchmark::State &state) {
  if (!ready()) return state.SkipWithError("no guest range");
  const uint32_t rounds = 50000;
  for (auto _ : state) {
    reboot();
    const uint64_t word = galloc(4);
    std::vector<std::function<uint32_t()>> make;
    for (uint32_t side = 0; side < 2; side++) {
      const uint64_t blk = galloc(16);
      w64(blk) = word;
      w32(blk + 8) = side;
      w32(blk + 12) = rounds;
      make.push_back([blk] { return create(FN_PINGPONG, blk); });
    }
    run(state, make, rounds);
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

// Host references: `threads` std::threads each run `body`; the time runs from
// before the first thread is made to the last one's end, as run() times the
// guest's.
template <class F>
void host_run(benchmark::State &state, int threads, uint64_t ops, F body) {
  for (auto _ : state) {
    const uint64_t t0 = plat_now_ns();
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++) ts.emplace_back(body);
    for (std::thread &t : ts) t.join();
    const double ns = static_cast<double>(plat_now_ns() - t0);
    state.SetIterationTime(ns / 1e9);
    state.counters["ns_per_op"] =
        benchmark::Counter(state.counters["ns_per_op"].value + ns / static_cast<double>(ops),
                           benchmark::Counter::kAvgIterations);
  }
}

// The guest counter's loop on a std::mutex (a pthread mutex): lock, a plain
// read and write of the count, unlock, on one thread.
void BM_HostMutexUncontended(benchmark::State &state) {
  const uint32_t rounds = 1000000;
  std::mutex m;
  volatile uint64_t count = 0;
  host_run(state, 1, rounds, [&] {
    for (uint32_t i = 0; i < rounds; i++) {
      std::lock_guard<std::mutex> l(m);
      count = count + 1;
    }
  });
}

// The two kernel calls of an uncontended arbitration pair as the host's own
// two calls: a futex wait on a word whose value differs (it returns at once)
// and a futex wake with nobody waiting.
void BM_HostFutexPairs(benchmark::State &state) {
  const uint32_t rounds = 200000;
  std::atomic<uint32_t> word{0x1FE};
  host_run(state, 1, rounds, [&] {
    for (uint32_t i = 0; i < rounds; i++) {
      syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
      syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  });
}

// N host threads on one std::mutex, each with the guest counter's rounds.
void BM_HostMutexContended(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  const uint32_t rounds = 100000;
  std::mutex m;
  volatile uint64_t count = 0;
  host_run(state, threads, uint64_t(threads) * rounds, [&] {
    for (uint32_t i = 0; i < rounds; i++) {
      std::lock_guard<std::mutex> l(m);
      count = count + 1;
    }
  });
}

BENCHMARK(BM_MutexUncontended)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArbitrateCallsUncontended)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexContended)->Arg(2)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitSignalRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostCondvarRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostMutexUncontended)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostFutexPairs)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostMutexContended)->Arg(2)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_HostMutexUncontended", "BM_MutexUncontended"},
                    {"BM_HostFutexPairs", "BM_ArbitrateCallsUncontended"},
                    {"BM_HostMutexContended/2/iterations:5/manual_time", "BM_MutexContended/2/iterations:5/manual_time"},
                    {"BM_HostMutexContended/8/iterations:5/manual_time", "BM_MutexContended/8/iterations:5/manual_time"},
                    {"BM_HostCondvarRoundTrip", "BM_WaitSignalRoundTrip"}});
  return 0;
}
