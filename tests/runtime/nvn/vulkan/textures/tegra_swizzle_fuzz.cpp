// Arbitrary layout records must price without undefined behaviour, and any
// level shape must round-trip through a block-linear buffer of exactly its
// size.
#include "nvn/vulkan/textures/tegra_layout.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t take32(const uint8_t *&p, size_t &n) {
  uint32_t v = 0;
  const size_t k = n < 4 ? n : 4;
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *p = data;
  size_t n = size;

  tegra_layout l{};
  l.width = take32(p, n);
  l.height = take32(p, n);
  l.depth = take32(p, n);
  l.layers = take32(p, n);
  l.levels = take32(p, n);
  const uint32_t fmt = take32(p, n);
  l.format = (fmt & 0x100) ? nullptr : nvn_format_info(fmt & 0xFF);
  l.block_height_log2 = take32(p, n);
  l.block_depth_log2 = take32(p, n);
  if (fmt & 0x200) tegra_layout_init(&l);
  tegra_level_rec lv{};
  tegra_level(&lv, &l, take32(p, n));
  // Sizes never wrap round: the whole texture is at least its first layer,
  // which is at least its first level.
  const uint64_t layer = tegra_layer_size(&l), total = tegra_total_size(&l);
  if (total < layer) abort();
  if (l.levels > 0 && l.format) {
    tegra_level_rec l1{};
    tegra_level(&l1, &l, 1);
    if (layer < l1.offset) abort();
  }

  // A small level, copied both ways.
  const uint32_t shape = take32(p, n);
  const uint32_t gw = 1 + (shape & 0x7F), rows = 1 + ((shape >> 7) & 0x7F), depth = 1 + ((shape >> 14) & 7);
  const uint32_t bpb = nvn_format_info((shape >> 17) & 0xFF)->bytes_per_block;
  const uint32_t bh = (shape >> 25) % 6, bd = (shape >> 28) % 6;
  const uint64_t row_bytes = uint64_t{gw} * bpb;
  const uint64_t linear = (depth + (1ull << bd) - 1) / (1ull << bd) * ((rows + (8ull << bh) - 1) / (8ull << bh)) *
                          ((row_bytes + 63) / 64) * (512ull << (bh + bd));
  if (linear > (4u << 20)) return 0;
  std::vector<uint8_t> packed(row_bytes * rows * depth), back(packed.size());
  for (size_t i = 0; i < packed.size(); i++) packed[i] = n ? p[i % n] : static_cast<uint8_t>(i);
  std::vector<uint8_t> bl(linear);
  tegra_swizzle(packed.data(), bl.data(), gw, rows, depth, bpb, bh, bd);
  if (!tegra_deswizzle(bl.data(), bl.size(), back.data(), gw, rows, depth, bpb, bh, bd)) abort();
  if (back != packed) abort();
  // One byte short is refused.
  if (tegra_deswizzle(bl.data(), bl.size() - 1, back.data(), gw, rows, depth, bpb, bh, bd)) abort();
  return 0;
}
