// Swizzle and deswizzle throughput next to a plain memcpy of the same bytes:
// memory bandwidth bounds all three.
#include "nvn/vulkan/tegra_layout.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

enum { RGBA8 = 37 };

struct surface {
  tegra_layout layout;
  std::vector<tegra_level_rec> levels;
  std::vector<uint64_t> packed_offset;
  std::vector<uint8_t> packed, linear;
  uint64_t packed_bytes = 0;

  surface(uint32_t size, uint32_t level_count) {
    layout = {size, size, 1, 1, level_count, nvn_format_info(RGBA8), 0, 0};
    tegra_layout_init(&layout);
    for (uint32_t n = 0; n < level_count; n++) {
      tegra_level_rec lv{};
      tegra_level(&lv, &layout, n);
      levels.push_back(lv);
      packed_offset.push_back(packed_bytes);
      packed_bytes += uint64_t{lv.blocks_wide} * 4 * lv.blocks_high * lv.depth;
    }
    packed.assign(packed_bytes, 0x3C);
    linear.assign(tegra_total_size(&layout), 0xC3);
  }

  void swizzle() {
    for (size_t n = 0; n < levels.size(); n++) {
      const tegra_level_rec &lv = levels[n];
      tegra_swizzle(packed.data() + packed_offset[n], linear.data() + lv.offset, lv.blocks_wide, lv.blocks_high,
                    lv.depth, 4, lv.block_height_log2, lv.block_depth_log2);
    }
  }
  void deswizzle() {
    for (size_t n = 0; n < levels.size(); n++) {
      const tegra_level_rec &lv = levels[n];
      tegra_deswizzle(linear.data() + lv.offset, packed.data() + packed_offset[n], lv.blocks_wide, lv.blocks_high,
                      lv.depth, 4, lv.block_height_log2, lv.block_depth_log2);
    }
  }
};

// Arguments: edge in texels, mip levels.
void BM_swizzle(benchmark::State &state) {
  surface s(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    s.swizzle();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.packed_bytes));
}

void BM_deswizzle(benchmark::State &state) {
  surface s(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    s.deswizzle();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.packed_bytes));
}

void BM_memcpy(benchmark::State &state) {
  surface s(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  for (auto _ : state) {
    std::memcpy(s.linear.data(), s.packed.data(), s.packed_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.packed_bytes));
}

// 2048 x 2048 RGBA8, one level and the full 12-level chain.
BENCHMARK(BM_swizzle)->Args({2048, 1})->Args({2048, 12});
BENCHMARK(BM_deswizzle)->Args({2048, 1})->Args({2048, 12});
BENCHMARK(BM_memcpy)->Args({2048, 1})->Args({2048, 12});

}  // namespace

BENCHMARK_MAIN();
