// Swizzle and deswizzle throughput next to a plain copy of the same bytes
// in the same direction: memory bandwidth bounds all of them. Sizes run from
// 1 MiB (the surface fits the last-level cache) to 64 MiB (far beyond it),
// and the destination starts either on a 64-byte line or 16 bytes past one,
// since a copy that writes around the cache does so in whole lines only when
// its destination starts on one. Each variant prints its ratio against the
// plain copy with the same size and destination offset: glibc's memcpy, and
// from 16 MiB on, where source and destination no longer fit the cache, also
// a copy that writes around the cache (what the swizzle does itself at those
// sizes; glibc's memcpy keeps ordinary stores up to a threshold of its own,
// which can flatter ours). The lower of a size's two lines is the one that
// counts.
#include "nvn/vulkan/textures/tegra_layout.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/bench_ratio.h"

namespace {

enum { RGBA8 = 37 };

// A buffer whose data starts `offset` bytes past a 4 KiB page boundary.
// The side a copy reads starts on a page and the side it writes 256 bytes
// past one (plus the misalignment under test): with both sides at the same
// offset in their pages, memcpy's loads and stores alias in the low 12
// address bits and the reference runs an eighth slower than it can.
struct placed {
  std::vector<uint8_t> storage;
  uint8_t *data = nullptr;
  placed(uint64_t bytes, uint32_t offset, uint8_t fill) : storage(bytes + 8192, fill) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage.data());
    data = storage.data() + ((4096 - at % 4096) % 4096) + offset;
  }
};

constexpr uint32_t k_write_side = 256;

struct surface {
  tegra_layout layout;
  std::vector<tegra_level_rec> levels;
  std::vector<uint64_t> packed_offset;
  uint64_t packed_bytes = 0, linear_bytes = 0;
  placed packed, linear;  // linear: the block-linear side

  // `dst_misalign` moves the side that the direction writes: the
  // block-linear side for a swizzle, the packed side for a deswizzle.
  surface(uint32_t size, uint32_t level_count, bool swizzling, uint32_t dst_misalign)
      : packed(sizes(size, level_count).first, swizzling ? 0 : k_write_side + dst_misalign, 0x3C),
        linear(sizes(size, level_count).second, swizzling ? k_write_side + dst_misalign : 0, 0xC3) {
    layout = {size, size, 1, 1, level_count, nvn_format_info(RGBA8), 0, 0};
    tegra_layout_init(&layout);
    for (uint32_t n = 0; n < level_count; n++) {
      tegra_level_rec lv{};
      tegra_level(&lv, &layout, n);
      levels.push_back(lv);
      packed_offset.push_back(packed_bytes);
      packed_bytes += uint64_t{lv.blocks_wide} * 4 * lv.blocks_high * lv.depth;
    }
    linear_bytes = tegra_total_size(&layout);
  }

  // {packed bytes, block-linear bytes} of an RGBA8 square with its chain.
  static std::pair<uint64_t, uint64_t> sizes(uint32_t size, uint32_t level_count) {
    tegra_layout l = {size, size, 1, 1, level_count, nvn_format_info(RGBA8), 0, 0};
    tegra_layout_init(&l);
    uint64_t packed = 0;
    for (uint32_t n = 0; n < level_count; n++) {
      tegra_level_rec lv{};
      tegra_level(&lv, &l, n);
      packed += uint64_t{lv.blocks_wide} * 4 * lv.blocks_high * lv.depth;
    }
    return {packed, tegra_total_size(&l)};
  }

  void swizzle() {
    for (size_t n = 0; n < levels.size(); n++) {
      const tegra_level_rec &lv = levels[n];
      tegra_swizzle(packed.data + packed_offset[n], linear.data + lv.offset, lv.blocks_wide, lv.blocks_high,
                    lv.depth, 4, lv.block_height_log2, lv.block_depth_log2);
    }
  }
  void deswizzle() {
    for (size_t n = 0; n < levels.size(); n++) {
      const tegra_level_rec &lv = levels[n];
      tegra_deswizzle(linear.data + lv.offset, linear_bytes - lv.offset, packed.data + packed_offset[n],
                      lv.blocks_wide, lv.blocks_high, lv.depth, 4, lv.block_height_log2, lv.block_depth_log2);
    }
  }
};

// Arguments of every benchmark: edge in texels, mip levels, offset of the
// destination from a 64-byte boundary.
surface surface_of(const benchmark::State &state, bool swizzling) {
  return surface(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)), swizzling,
                 static_cast<uint32_t>(state.range(2)));
}

template <typename F>
void run(benchmark::State &state, surface &s, F &&copy) {
  for (auto _ : state) {
    copy();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.packed_bytes));
}

// A copy that writes around the cache: the destination up to its first
// 16-byte boundary and after its last one through the cache, the rest in
// streamed 16-byte stores, four to a line.
void stream_copy(uint8_t *dst, const uint8_t *src, uint64_t n) {
  const uint64_t head = std::min<uint64_t>((16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16, n);
  std::memcpy(dst, src, head);
  dst += head, src += head, n -= head;
  for (; n >= 64; n -= 64, dst += 64, src += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 48), d);
  }
  _mm_sfence();
  std::memcpy(dst, src, n);
}

void BM_swizzle(benchmark::State &state) {
  surface s = surface_of(state, true);
  run(state, s, [&] { s.swizzle(); });
}
void BM_memcpy_to_block_linear(benchmark::State &state) {
  surface s = surface_of(state, true);
  run(state, s, [&] { std::memcpy(s.linear.data, s.packed.data, s.packed_bytes); });
}
void BM_stream_copy_to_block_linear(benchmark::State &state) {
  surface s = surface_of(state, true);
  run(state, s, [&] { stream_copy(s.linear.data, s.packed.data, s.packed_bytes); });
}
void BM_deswizzle(benchmark::State &state) {
  surface s = surface_of(state, false);
  run(state, s, [&] { s.deswizzle(); });
}
void BM_memcpy_to_packed(benchmark::State &state) {
  surface s = surface_of(state, false);
  run(state, s, [&] { std::memcpy(s.packed.data, s.linear.data, s.packed_bytes); });
}

// RGBA8 squares of 1, 4, 16 and 64 MiB with one level and a destination on a
// line or 16 bytes past it; and the full 12-level chain of the 16 MiB one.
const std::vector<std::vector<int64_t>> k_shapes = {
    {512, 1, 0},  {1024, 1, 0},  {2048, 1, 0},  {4096, 1, 0}, {512, 1, 16},
    {1024, 1, 16}, {2048, 1, 16}, {4096, 1, 16}, {2048, 12, 0}};

void shapes(benchmark::internal::Benchmark *b) {
  for (const auto &a : k_shapes) b->Args(a);
}
BENCHMARK(BM_swizzle)->Apply(shapes);
BENCHMARK(BM_memcpy_to_block_linear)->Apply(shapes);
BENCHMARK(BM_deswizzle)->Apply(shapes);
BENCHMARK(BM_memcpy_to_packed)->Apply(shapes);
void BM_stream_copy_to_packed(benchmark::State &state) {
  surface s = surface_of(state, false);
  run(state, s, [&] { stream_copy(s.packed.data, s.linear.data, s.packed_bytes); });
}
// The copies around the cache, for the shapes beyond it.
void large_shapes(benchmark::internal::Benchmark *b) {
  for (const auto &a : k_shapes)
    if (a[0] >= 2048) b->Args(a);
}
BENCHMARK(BM_stream_copy_to_block_linear)->Apply(large_shapes);
BENCHMARK(BM_stream_copy_to_packed)->Apply(large_shapes);

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto &a : k_shapes) {
    const std::string args =
        "/" + std::to_string(a[0]) + "/" + std::to_string(a[1]) + "/" + std::to_string(a[2]);
    pairs.push_back({"BM_memcpy_to_block_linear" + args, "BM_swizzle" + args});
    pairs.push_back({"BM_memcpy_to_packed" + args, "BM_deswizzle" + args});
    if (a[0] >= 2048) {
      pairs.push_back({"BM_stream_copy_to_block_linear" + args, "BM_swizzle" + args});
      pairs.push_back({"BM_stream_copy_to_packed" + args, "BM_deswizzle" + args});
    }
  }
  bench_ratio_main(argc, argv, pairs);
  return 0;
}
