// Swizzle and deswizzle throughput next to a plain memcpy of the same bytes:
// memory bandwidth bounds all three. The block-linear side starts at a chosen
// offset from a 64-byte boundary, since large swizzles write around the cache
// in whole lines only when their destination starts on one.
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
  std::vector<uint8_t> packed, storage;
  uint8_t *linear = nullptr;  // the block-linear side, `misalign` bytes past a 64-byte boundary
  uint64_t packed_bytes = 0, linear_bytes = 0;

  surface(uint32_t size, uint32_t level_count, uint32_t misalign = 0) {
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
    linear_bytes = tegra_total_size(&layout);
    storage.assign(linear_bytes + 128, 0xC3);
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage.data());
    linear = storage.data() + ((64 - at % 64) % 64) + misalign;
  }

  void swizzle() {
    for (size_t n = 0; n < levels.size(); n++) {
      const tegra_level_rec &lv = levels[n];
      tegra_swizzle(packed.data() + packed_offset[n], linear + lv.offset, lv.blocks_wide, lv.blocks_high,
                    lv.depth, 4, lv.block_height_log2, lv.block_depth_log2);
    }
  }
  void deswizzle() {
    for (size_t n = 0; n < levels.size(); n++) {
      const tegra_level_rec &lv = levels[n];
      tegra_deswizzle(linear + lv.offset, linear_bytes - lv.offset, packed.data() + packed_offset[n],
                      lv.blocks_wide, lv.blocks_high, lv.depth, 4, lv.block_height_log2, lv.block_depth_log2);
    }
  }
};

// Arguments: edge in texels, mip levels, and for the swizzle the offset of
// its destination from a 64-byte boundary.
void BM_swizzle(benchmark::State &state) {
  surface s(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
            static_cast<uint32_t>(state.range(2)));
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
    std::memcpy(s.linear, s.packed.data(), s.packed_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.packed_bytes));
}

// 2048 x 2048 RGBA8, one level and the full 12-level chain.
BENCHMARK(BM_swizzle)->Args({2048, 1, 0})->Args({2048, 12, 0})->Args({2048, 1, 16})->Args({2048, 1, 32});
BENCHMARK(BM_deswizzle)->Args({2048, 1})->Args({2048, 12});
BENCHMARK(BM_memcpy)->Args({2048, 1})->Args({2048, 12});

}  // namespace

BENCHMARK_MAIN();
