// CPU time of the vertex cache's lookups after a draw or dispatch stored
// through a storage binding (which moves the GPU marks on, so that every
// cached range must learn again whether it holds a GPU-written page): 1,000
// cached ranges of 16 KiB, each looked up once, on the runtime's own device
// (lavapipe, no validation layer). Reference in the same run: one
// write-watch query per range (the page write tracking's system call, with
// the answer for GPU-marked pages), what each lookup used to cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/kernel/kernel_objects.h"
#include "nvn/exec/exec_state.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/exec/vk_vcache.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kRanges = 1000;
constexpr uint64_t kRange = 0x4000;

struct scene {
  bool ok = false;
  std::vector<uint64_t> ranges;
  uint64_t stored = 0;  // the range the storing dispatch marks (no entry's)
};

scene &the_scene() {
  static scene *s = [] {
    auto *sc = new scene;
#ifdef VKH_LAVAPIPE_ICD
    setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
    setenv("CORVHOST_RENDER_THREAD", "0", 0);
    setenv("CORVHOST_VK_GMEM_LAZY", "0", 0);
    setenv("CORVHOST_VK_GMEM_CHUNK_MB", "0", 0);
    vk_context_create_headless();
    rec_init(0);
    if (!g_vk.dev || !kernel_set_heap_size(256ull << 20) || !pt_init()) return sc;
    st_defaults();
    vk_cmd();
    for (int i = 0; i < kRanges; i++) {
      const uint64_t at = GMEM_BASE + 0x1000000 + uint64_t(i) * 0x10000;
      VkBuffer b = VK_NULL_HANDLE;
      VkDeviceSize off = 0;
      if (vcache_lookup(at, kRange, &b, &off) != 1) return sc;
      sc->ranges.push_back(at);
    }
    renderer_flush();
    sc->stored = GMEM_BASE + 0x800000;
    sc->ok = true;
    return sc;
  }();
  return *s;
}

// The storing dispatch: its binding's pages get the GPU mark.
void mark_store(const scene &sc) {
  st_range storage[ST_STORAGE_SLOTS] = {};
  storage[0] = {sc.stored, 0x100};
  vc_mark_sbufs(storage);
}

void BM_lookups_after_a_store(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) {
    state.SkipWithError("no device, heap or page write tracking");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    mark_store(sc);
    vk_cmd();
    state.ResumeTiming();
    int hits = 0;
    for (uint64_t at : sc.ranges) {
      VkBuffer b = VK_NULL_HANDLE;
      VkDeviceSize off = 0;
      hits += vcache_lookup(at, kRange, &b, &off);
    }
    benchmark::DoNotOptimize(hits);
    state.PauseTiming();
    if (hits != kRanges) state.SkipWithError("a cached range was not found");
    renderer_flush();
    state.ResumeTiming();
  }
  state.counters["ns_per_range"] =
      benchmark::Counter(double(kRanges) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_write_watch_per_range(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) {
    state.SkipWithError("no device, heap or page write tracking");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    mark_store(sc);
    state.ResumeTiming();
    int marked = 0;
    for (uint64_t at : sc.ranges) {
      uint32_t g = 0;
      marked += pages_written(at, kRange, UINT32_MAX, &g, true) < 0;
    }
    benchmark::DoNotOptimize(marked);
  }
  state.counters["ns_per_range"] =
      benchmark::Counter(double(kRanges) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_lookups_after_a_store)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_write_watch_per_range)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv, {{"BM_write_watch_per_range", "BM_lookups_after_a_store"}});
  return 0;
}
