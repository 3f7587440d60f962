// What the NVN objects add on the executor's and the game's hot paths, each
// against a plain reference measured in the same run: the pool-flags lookup
// over a full list of 256 pools against a plain newest-first scan of the
// same ranges, and a sync wait on a fence that has already passed against
// the render queue's item wait alone, which any wait must make, and both
// against the plain form of a wait on a passed event (a condition-variable
// wait whose condition already holds).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cpu.h"
#include "nvn/api/nvn_pool.h"
#include "nvn/api/nvn_queue.h"
#include "nvn/queue/rq_queue.h"
#include "support/bench_ratio.h"

extern "C" {
void hle_nvnMemoryPoolBuilderSetDefaults(guest_context *ctx);
void hle_nvnMemoryPoolBuilderSetStorage(guest_context *ctx);
void hle_nvnMemoryPoolInitialize(guest_context *ctx);
void hle_nvnSyncWait(guest_context *ctx);
}

const char *rt_romfs_dir(void) { return ""; }

// No list is executed and no GPU work is made: every submission number stays
// 0, so a fence has always passed.
void backend_execute(uint64_t) {}
void renderer_flush(void) {}
void renderer_sync(void) {}
void renderer_wait_seq(uint64_t) {}
uint64_t renderer_fence_seq(void) { return 0; }
uint64_t renderer_issued_seq(void) { return 0; }
uint64_t renderer_submit_seq(void) { return 0; }
void st_forget_texture(const texture_host *) {}

namespace {

struct range {
  uint64_t base, size;
  uint32_t flags;
};
std::vector<range> g_ranges;

void make_pools() {
  static bool made = false;
  if (made) return;
  made = true;
  for (uint64_t i = 0; i < 256; i++) {
    static uint64_t builders[256][8], pools[256][8];
    guest_context c{};
    c.x[0] = reinterpret_cast<uint64_t>(builders[i]);
    hle_nvnMemoryPoolBuilderSetDefaults(&c);
    c.x[0] = reinterpret_cast<uint64_t>(builders[i]);
    c.x[1] = 0x100000 + 0x1000 * i;
    c.x[2] = 0x1000;
    hle_nvnMemoryPoolBuilderSetStorage(&c);
    c.x[0] = reinterpret_cast<uint64_t>(pools[i]);
    c.x[1] = reinterpret_cast<uint64_t>(builders[i]);
    hle_nvnMemoryPoolInitialize(&c);
    g_ranges.push_back({0x100000 + 0x1000 * i, 0x1000, 9});
  }
}

// The address lies in the oldest pool: the whole list is walked.
void BM_PoolFlagsAt(benchmark::State &state) {
  make_pools();
  uint64_t a = 0x100010;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(nvn_pool_flags_at(a));
  }
}
BENCHMARK(BM_PoolFlagsAt);

uint32_t plain_scan(const std::vector<range> &v, uint64_t a) {
  for (size_t i = v.size(); i-- > 0;)
    if (a >= v[i].base && a - v[i].base < v[i].size) return v[i].flags;
  return 0xFFFFFFFFu;
}
void BM_PlainRangeScan(benchmark::State &state) {
  make_pools();
  uint64_t a = 0x100010;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(plain_scan(g_ranges, a));
  }
}
BENCHMARK(BM_PlainRangeScan);

// A sync fenced with the number of an item that has already run.
uint64_t passed_sync() {
  static uint64_t sync[8];
  static bool made = false;
  if (!made) {
    made = true;
    rq_on();
    const uint64_t n = rq_submit(0);
    rq_drain();
    nvn_sync_set_seq(reinterpret_cast<uint64_t>(sync), n);
  }
  return reinterpret_cast<uint64_t>(sync);
}

void BM_SyncWaitPassed(benchmark::State &state) {
  const uint64_t s = passed_sync();
  guest_context c{};
  for (auto _ : state) {
    c.x[0] = s;
    hle_nvnSyncWait(&c);
    benchmark::DoNotOptimize(c.x[0]);
  }
}
BENCHMARK(BM_SyncWaitPassed);

void BM_ItemWaitPassed(benchmark::State &state) {
  const uint64_t item = nvn_sync_record(passed_sync())->fence.load();
  for (auto _ : state) benchmark::DoNotOptimize(rq_wait_item(item));
}
BENCHMARK(BM_ItemWaitPassed);

// The standard way to wait for a counter that has already reached its mark:
// lock, find the condition true, return without sleeping.
void BM_PlainCondvarWaitPassed(benchmark::State &state) {
  std::mutex m;
  std::condition_variable cv;
  uint64_t done = 1;
  uint64_t mark = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mark);
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done >= mark; });
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_PlainCondvarWaitPassed);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_PlainRangeScan", "BM_PoolFlagsAt"},
                    {"BM_PlainCondvarWaitPassed", "BM_SyncWaitPassed"},
                    {"BM_PlainCondvarWaitPassed", "BM_ItemWaitPassed"},
                    {"BM_ItemWaitPassed", "BM_SyncWaitPassed"}});
  return 0;
}
