// What the write watch costs the game: one byte written per 4 KiB page over
// 256 MiB of the guest heap with every page protected by the watch, against
// the same loop over plain memory (both pre-faulted, so only the watch's
// first-write fault differs); and one query over the whole heap with 1 % of
// its pages written, against finding those pages by comparing them with a
// copy.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cpu.h"
#include "platform/plat_mem.h"
#include "support/bench_ratio.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kSpan = 256ull << 20;
constexpr uint64_t kWatched = GUEST_HEAP_BASE + 0x10000000ull;

std::vector<uint64_t> g_list(1 << 20);

int64_t query(uint64_t base, uint64_t size) {
  uint64_t gran = 0;
  return plat_written_pages(base, size, g_list.data(), int64_t(g_list.size()), &gran);
}

void touch(volatile uint8_t *p, uint64_t size, uint8_t v) {
  for (uint64_t o = 0; o < size; o += kPage) p[o] = v;
}

void BM_WritesPlainMemory(benchmark::State &state) {
  static uint8_t *plain = static_cast<uint8_t *>(
      mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0));
  uint8_t v = 0;
  for (auto _ : state) touch(plain, kSpan, ++v);
  state.SetBytesProcessed(int64_t(state.iterations() * kSpan));
}

void BM_WritesWatchedMemory(benchmark::State &state) {
  if (!g_write_watch) {
    state.SkipWithError("no write watch here");
    return;
  }
  volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(kWatched);
  touch(p, kSpan, 1);  // committed, like the plain memory
  uint8_t v = 1;
  for (auto _ : state) {
    state.PauseTiming();
    query(kWatched, kSpan);  // every page protected again
    state.ResumeTiming();
    touch(p, kSpan, ++v);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kSpan));
}

// 1 % of the heap's pages, spread over all of it.
constexpr uint64_t kHeapPages = GUEST_HEAP_MAX / kPage;
constexpr uint64_t kStride = 100;

// The way to find those pages without a watch: compare each of them with a
// copy kept from the last look (plain memory, 1 % of the heap's size).
void BM_CompareOnePercentOfTheHeap(benchmark::State &state) {
  const uint64_t n = kHeapPages / kStride;
  static std::vector<uint8_t> now(n * kPage, 1), seen(n * kPage, 1);
  int64_t changed = 0;
  for (auto _ : state) {
    changed = 0;
    for (uint64_t i = 0; i < n; i++) changed += memcmp(&now[i * kPage], &seen[i * kPage], kPage) != 0;
    benchmark::DoNotOptimize(changed);
  }
}

void BM_QueryTheHeapWithOnePercentWritten(benchmark::State &state) {
  if (!g_write_watch) {
    state.SkipWithError("no write watch here");
    return;
  }
  volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(GUEST_HEAP_BASE);
  query(GUEST_HEAP_BASE, GUEST_HEAP_MAX);
  uint8_t v = 0;
  int64_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++v;
    for (uint64_t i = 0; i < kHeapPages; i += kStride) p[i * kPage] = v;
    state.ResumeTiming();
    found = query(GUEST_HEAP_BASE, GUEST_HEAP_MAX);
  }
  state.counters["pages_reported"] = double(found);
}

BENCHMARK(BM_WritesPlainMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritesWatchedMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompareOnePercentOfTheHeap)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QueryTheHeapWithOnePercentWritten)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_WritesPlainMemory", "BM_WritesWatchedMemory"},
                    {"BM_CompareOnePercentOfTheHeap", "BM_QueryTheHeapWithOnePercentWritten"}});
  return 0;
}
