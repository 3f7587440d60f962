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
// counts. For the surfaces the cache holds, a third line shows how much of
// the gap to memcpy is the walk itself: a copy that moves the same 64-byte
// lines between the same addresses in the same order as a single-level
// copy, only without reordering the bytes inside each GOB (ours against it;
// and it against memcpy, the most any copy in that walk can reach).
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

// The walk of a single-level copy without its reordering: row r of each
// GOB's 64 bytes of eight packed rows moves whole to line r of the GOB.
// 64-byte vectors where the CPU has them, as ours uses.
template <bool to_packed>
__attribute__((target("avx512f"))) void walk_lines_wide(uint8_t *bl, uint8_t *packed, const tegra_level_rec &lv) {
  const uint64_t row_bytes = uint64_t{lv.blocks_wide} * 4, gobs = row_bytes / 64;
  const uint64_t block_bytes = 512ull << lv.block_height_log2, height_mask = (1ull << lv.block_height_log2) - 1;
  for (uint64_t gy = 0; gy < lv.blocks_high / 8; gy++) {
    uint8_t *bl_row = bl + (gy >> lv.block_height_log2) * gobs * block_bytes + (gy & height_mask) * 512;
    uint8_t *rows = packed + gy * 8 * row_bytes;
    for (uint64_t gx = 0; gx < gobs; gx++)
      for (uint32_t r = 0; r < 8; r++) {
        uint8_t *line = bl_row + gx * block_bytes + r * 64, *row = rows + r * row_bytes + gx * 64;
        if (to_packed)
          _mm512_storeu_si512(row, _mm512_loadu_si512(line));
        else
          _mm512_storeu_si512(line, _mm512_loadu_si512(row));
      }
  }
}
template <bool to_packed>
void walk_lines(uint8_t *bl, uint8_t *packed, const tegra_level_rec &lv) {
  const uint64_t row_bytes = uint64_t{lv.blocks_wide} * 4, gobs = row_bytes / 64;
  const uint64_t block_bytes = 512ull << lv.block_height_log2, height_mask = (1ull << lv.block_height_log2) - 1;
  for (uint64_t gy = 0; gy < lv.blocks_high / 8; gy++) {
    uint8_t *bl_row = bl + (gy >> lv.block_height_log2) * gobs * block_bytes + (gy & height_mask) * 512;
    uint8_t *rows = packed + gy * 8 * row_bytes;
    for (uint64_t gx = 0; gx < gobs; gx++)
      for (uint32_t r = 0; r < 8; r++) {
        uint8_t *line = bl_row + gx * block_bytes + r * 64, *row = rows + r * row_bytes + gx * 64;
        if (to_packed)
          std::memcpy(row, line, 64);
        else
          std::memcpy(line, row, 64);
      }
  }
}
template <bool to_packed>
void walk_copy(surface &s) {
  static const bool wide = __builtin_cpu_supports("avx512f") != 0;
  if (wide)
    walk_lines_wide<to_packed>(s.linear.data, s.packed.data, s.levels[0]);
  else
    walk_lines<to_packed>(s.linear.data, s.packed.data, s.levels[0]);
}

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
void BM_walk_copy_to_block_linear(benchmark::State &state) {
  surface s = surface_of(state, true);
  run(state, s, [&] { walk_copy<false>(s); });
}
void BM_walk_copy_to_packed(benchmark::State &state) {
  surface s = surface_of(state, false);
  run(state, s, [&] { walk_copy<true>(s); });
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
// The walk without its reordering, for the single-level shapes the cache
// holds (its rows are whole GOBs wide and high).
bool walked(const std::vector<int64_t> &a) { return a[0] < 2048 && a[1] == 1; }
void walked_shapes(benchmark::internal::Benchmark *b) {
  for (const auto &a : k_shapes)
    if (walked(a)) b->Args(a);
}
BENCHMARK(BM_walk_copy_to_block_linear)->Apply(walked_shapes);
BENCHMARK(BM_walk_copy_to_packed)->Apply(walked_shapes);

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
    if (walked(a)) {
      pairs.push_back({"BM_walk_copy_to_block_linear" + args, "BM_swizzle" + args});
      pairs.push_back({"BM_walk_copy_to_packed" + args, "BM_deswizzle" + args});
      pairs.push_back({"BM_memcpy_to_block_linear" + args, "BM_walk_copy_to_block_linear" + args});
      pairs.push_back({"BM_memcpy_to_packed" + args, "BM_walk_copy_to_packed" + args});
    }
  }
  bench_ratio_main(argc, argv, pairs);
  return 0;
}
