// Block-linear layout: sizes and offsets of known surfaces, the byte
// placement against a byte-by-byte reference of the address rule, round
// trips, and writes that stay inside the texture's size.
#include "nvn/vulkan/textures/tegra_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

enum : int { R8 = 1, RGBA8 = 37, RGBA32F = 46, RGB8 = 25, BC1 = 65, ASTC12 = 134 };

tegra_layout make_layout(int format, uint32_t w, uint32_t h, uint32_t d = 1, uint32_t layers = 1,
                         uint32_t levels = 1) {
  tegra_layout l{};
  l.width = w;
  l.height = h;
  l.depth = d;
  l.layers = layers;
  l.levels = levels;
  l.format = nvn_format_info(format);
  tegra_layout_init(&l);
  return l;
}

// Where byte x of row y of slice z lands, written out as the address rule
// states it, one byte at a time.
uint64_t reference_offset(uint64_t x, uint64_t y, uint64_t z, uint64_t row_bytes, uint64_t rows, uint32_t bh,
                          uint32_t bd) {
  const uint64_t gobs_wide = (row_bytes + 63) / 64;
  const uint64_t blocks_high = (rows + (8ull << bh) - 1) / (8ull << bh);
  const uint64_t piece = x & ~uint64_t{15};
  return (((z >> bd) * blocks_high + ((y >> 3) >> bh)) * gobs_wide + (piece >> 6)) * (512ull << (bh + bd)) +
         ((((z & ((1ull << bd) - 1)) << bh) | ((y >> 3) & ((1ull << bh) - 1))) * 512) +
         ((piece >> 5) & 1) * 256 + ((y >> 1) & 3) * 64 + ((piece >> 4) & 1) * 32 + (y & 1) * 16 + (x & 15);
}

struct shape {
  uint32_t gw, rows, depth, bpb, bh, bd;
  uint64_t row_bytes() const { return uint64_t{gw} * bpb; }
  uint64_t packed_size() const { return row_bytes() * rows * depth; }
  // The block-linear bytes of the level: whole blocks in every direction.
  uint64_t linear_size() const {
    return (depth + (1ull << bd) - 1) / (1ull << bd) * ((rows + (8ull << bh) - 1) / (8ull << bh)) *
           ((row_bytes() + 63) / 64) * (512ull << (bh + bd));
  }
  std::string name() const {
    return std::to_string(gw) + " blocks x " + std::to_string(rows) + " rows x " + std::to_string(depth) + ", bpb " +
           std::to_string(bpb) + ", bh " + std::to_string(bh) + ", bd " + std::to_string(bd);
  }
};

std::vector<uint8_t> reference_swizzle(const std::vector<uint8_t> &packed, const shape &s, uint8_t fill) {
  std::vector<uint8_t> out(s.linear_size(), fill);
  const uint64_t rb = s.row_bytes();
  for (uint64_t z = 0; z < s.depth; z++)
    for (uint64_t y = 0; y < s.rows; y++)
      for (uint64_t x = 0; x < rb; x++)
        out.at(reference_offset(x, y, z, rb, s.rows, s.bh, s.bd)) = packed[(z * s.rows + y) * rb + x];
  return out;
}

std::vector<uint8_t> random_bytes(std::mt19937 &rng, uint64_t n) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<shape> random_shapes(uint32_t seed, int count) {
  std::mt19937 rng(seed);
  const uint32_t bpbs[] = {1, 2, 3, 4, 6, 8, 12, 16};
  std::vector<shape> out;
  while (static_cast<int>(out.size()) < count) {
    auto pick = [&](uint32_t m) { return static_cast<uint32_t>(rng() % m); };
    shape s{1 + pick(90), 1 + pick(90), 1 + pick(6), bpbs[pick(8)], pick(6), pick(6)};
    if (s.linear_size() <= (2u << 20)) out.push_back(s);
  }
  return out;
}

TEST(TegraLayout, SizesOfKnownSurfaces) {
  struct row {
    const char *name;
    tegra_layout layout;
    uint32_t bh, bd;
    uint64_t layer, total;
  };
  const row rows[] = {
      {"256x256 RGBA8", make_layout(RGBA8, 256, 256), 4, 0, 262144, 262144},
      {"100x10 R8", make_layout(R8, 100, 10), 1, 0, 2048, 2048},
      {"64x64 RGBA8, 7 levels", make_layout(RGBA8, 64, 64, 1, 1, 7), 3, 0, 23552, 23552},
      {"1280x720 RGBA8", make_layout(RGBA8, 1280, 720), 4, 0, 3932160, 3932160},
      {"16x16 RGBA8, 6 layers", make_layout(RGBA8, 16, 16, 1, 6), 1, 0, 1024, 6144},
      {"32x32x32 RGBA8", make_layout(RGBA8, 32, 32, 32), 2, 5, 131072, 131072},
      {"1024x1024 BC1", make_layout(BC1, 1024, 1024), 4, 0, 524288, 524288},
      // Two layers pad the 23,552-byte chain to whole 4 KiB block rows.
      {"64x64 RGBA8, 7 levels, 2 layers", make_layout(RGBA8, 64, 64, 1, 2, 7), 3, 0, 24576, 49152},
      // Layers 0 counts as one. 12x12 blocks: 100 texels are 9 block rows
      // (one 2-GOB block high), 200 texels 17 blocks of 16 bytes (5 GOBs).
      {"200x100 ASTC 12x12, layers 0", make_layout(ASTC12, 200, 100, 1, 0), 1, 0, 5120, 5120},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.layout.block_height_log2, r.bh);
    EXPECT_EQ(r.layout.block_depth_log2, r.bd);
    EXPECT_EQ(tegra_layer_size(&r.layout), r.layer);
    EXPECT_EQ(tegra_total_size(&r.layout), r.total);
  }
}

TEST(TegraLayout, LevelsOfMipChains) {
  struct row {
    const char *name;
    tegra_layout layout;
    uint32_t level;
    tegra_level_rec want;
  };
  const tegra_layout rgba64 = make_layout(RGBA8, 64, 64, 1, 1, 7);
  const tegra_layout bc1 = make_layout(BC1, 1024, 1024, 1, 1, 11);
  const tegra_layout cube3d = make_layout(RGBA8, 32, 32, 32, 1, 2);
  const row rows[] = {
      {"64x64 level 0", rgba64, 0, {0, 64, 64, 1, 64, 64, 3, 0}},
      {"64x64 level 1", rgba64, 1, {16384, 32, 32, 1, 32, 32, 2, 0}},
      {"64x64 level 2", rgba64, 2, {20480, 16, 16, 1, 16, 16, 1, 0}},
      {"64x64 level 3", rgba64, 3, {21504, 8, 8, 1, 8, 8, 0, 0}},
      {"64x64 level 4", rgba64, 4, {22016, 4, 4, 1, 4, 4, 0, 0}},
      {"64x64 level 5", rgba64, 5, {22528, 2, 2, 1, 2, 2, 0, 0}},
      {"64x64 level 6", rgba64, 6, {23040, 1, 1, 1, 1, 1, 0, 0}},
      {"64x64 past the chain", rgba64, 7, {23552, 1, 1, 1, 1, 1, 0, 0}},
      {"BC1 level 0", bc1, 0, {0, 1024, 1024, 1, 256, 256, 4, 0}},
      {"BC1 level 9: 2x2 texels in one block", bc1, 9, {700416, 2, 2, 1, 1, 1, 0, 0}},
      {"32^3 level 1", cube3d, 1, {131072, 16, 16, 16, 16, 16, 1, 4}},
      {"32^3 level 2", cube3d, 2, {147456, 8, 8, 8, 8, 8, 0, 3}},
      {"32^3 level 5", cube3d, 5, {154624, 1, 1, 1, 1, 1, 0, 0}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    tegra_level_rec got{};
    EXPECT_EQ(tegra_level(&got, &r.layout, r.level), &got);
    EXPECT_EQ(got.offset, r.want.offset);
    EXPECT_EQ(got.width, r.want.width);
    EXPECT_EQ(got.height, r.want.height);
    EXPECT_EQ(got.depth, r.want.depth);
    EXPECT_EQ(got.blocks_wide, r.want.blocks_wide);
    EXPECT_EQ(got.blocks_high, r.want.blocks_high);
    EXPECT_EQ(got.block_height_log2, r.want.block_height_log2);
    EXPECT_EQ(got.block_depth_log2, r.want.block_depth_log2);
  }
  // The two-level 3D chain: 131,072 + one 16^3 level of 16,384 bytes.
  EXPECT_EQ(tegra_layer_size(&cube3d), 147456u);
}

TEST(TegraLayout, DefaultExponents) {
  const std::pair<uint32_t, uint32_t> heights[] = {{0, 0},  {1, 0},  {8, 0},  {9, 1},  {16, 1},   {17, 2},
                                                   {32, 2}, {33, 3}, {64, 3}, {65, 4}, {4096, 4}, {UINT32_MAX, 4}};
  for (auto [rows, bh] : heights) {
    EXPECT_EQ(tegra_default_block_height_log2(rows), bh) << rows << " rows";
    // The layout takes the same choice from its height in block rows.
    EXPECT_EQ(make_layout(R8, 1, rows).block_height_log2, bh) << rows << " rows";
  }
  EXPECT_EQ(make_layout(BC1, 4, 1024).block_height_log2, 4u);  // 256 rows
  EXPECT_EQ(make_layout(BC1, 4, 64).block_height_log2, 1u);     // 16 rows
  const std::pair<uint32_t, uint32_t> depths[] = {{0, 0}, {1, 0}, {2, 1},  {3, 2},  {4, 2},   {5, 3},
                                                  {8, 3}, {9, 4}, {16, 4}, {17, 5}, {256, 5}, {UINT32_MAX, 5}};
  for (auto [depth, bd] : depths) EXPECT_EQ(make_layout(R8, 1, 1, depth).block_depth_log2, bd) << depth << " slices";
}

// Past level 31 every level is one texel; a chain of 2^32 - 1 levels is
// priced without walking it.
TEST(TegraLayout, LongChainsEndInSingleGobLevels) {
  tegra_layout l = make_layout(RGBA8, 64, 64, 1, 1, UINT32_MAX);
  tegra_level_rec last{};
  tegra_level(&last, &l, UINT32_MAX - 1);
  EXPECT_EQ(last.width, 1u);
  EXPECT_EQ(last.block_height_log2, 0u);
  EXPECT_EQ(last.offset, 23040u + uint64_t{UINT32_MAX - 1 - 6} * 512);
  EXPECT_EQ(tegra_layer_size(&l), last.offset + 512);
  // Around level 32, where the pricing changes, each level still adds one GOB.
  for (uint32_t n = 6; n < 40; n++) {
    tegra_level_rec a{}, b{};
    tegra_level(&a, &l, n);
    tegra_level(&b, &l, n + 1);
    EXPECT_EQ(b.offset - a.offset, 512u) << "level " << n;
    l.levels = n + 1;
    EXPECT_EQ(tegra_layer_size(&l), b.offset) << (n + 1) << " levels";
  }
}

TEST(TegraLayout, EmptyShapesCopyNothing) {
  const shape empty[] = {{0, 8, 1, 4, 0, 0}, {16, 0, 1, 4, 0, 0}, {16, 8, 0, 4, 0, 0}, {16, 8, 1, 0, 0, 0}};
  for (const shape &s : empty) {
    SCOPED_TRACE(s.name());
    std::vector<uint8_t> a(1024, 0xAB), b(1024, 0xCD);
    tegra_swizzle(a.data(), b.data(), s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd);
    EXPECT_EQ(tegra_level_span(s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd), 0u);
    EXPECT_TRUE(tegra_deswizzle(a.data(), 0, b.data(), s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd));
    EXPECT_EQ(a, std::vector<uint8_t>(1024, 0xAB));
    EXPECT_EQ(b, std::vector<uint8_t>(1024, 0xCD));
  }
  // A layout without a format row has no bytes.
  tegra_layout none{};
  none.width = none.height = none.depth = none.layers = none.levels = 4;
  tegra_layout_init(&none);
  EXPECT_EQ(tegra_total_size(&none), 0u);
}

TEST(TegraSwizzle, OneGobIsAPermutationOfItsBytes) {
  // 32 two-byte texels x 8 rows: each texel holds its own index.
  std::vector<uint16_t> packed(256), gob(256, 0xFFFF);
  for (int i = 0; i < 256; i++) packed[i] = static_cast<uint16_t>(i);
  tegra_swizzle(packed.data(), gob.data(), 32, 8, 1, 2, 0, 0);
  std::vector<int> seen(256, 0);
  for (uint16_t v : gob) {
    ASSERT_LT(v, 256);
    seen[v]++;
  }
  EXPECT_EQ(seen, std::vector<int>(256, 1));

  // The 16 bytes at x = 48 of row 3 lie at byte 368 of the GOB.
  std::vector<uint8_t> bytes(512), out(512);
  for (int i = 0; i < 512; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  tegra_swizzle(bytes.data(), out.data(), 64, 8, 1, 1, 0, 0);
  EXPECT_EQ(std::memcmp(out.data() + 368, bytes.data() + 3 * 64 + 48, 16), 0);
  // Row 0 of the GOB is split into 16-byte pieces at 0, 32, 256 and 288.
  for (int piece = 0; piece < 4; piece++) {
    const int at = (piece >> 1) * 256 + (piece & 1) * 32;
    EXPECT_EQ(std::memcmp(out.data() + at, bytes.data() + piece * 16, 16), 0) << piece;
  }
}

// Runs `body` with each form of the level copies the CPU has: 16-byte moves,
// and 32-byte and 64-byte ones where it has them.
template <typename F>
void for_each_copy_form(F &&body) {
  const struct {
    bool half_wide, wide;
    const char *what;
  } forms[] = {{false, false, "16-byte moves"},
               {true, false, "32-byte moves"},
               {true, true, "64-byte moves"},
               // Reaches the 64-byte forms where the 32-byte one would take
               // the copy first: cached swizzles into GOBs on 32 bytes,
               // cached deswizzles into rows 32 bytes into a line.
               {false, true, "64-byte moves alone"}};
  for (const auto &f : forms) {
    if (tegra_set_half_wide_copies(f.half_wide) != f.half_wide || tegra_set_wide_copies(f.wide) != f.wide) continue;
    SCOPED_TRACE(f.what);
    body();
  }
  tegra_set_half_wide_copies(true);
  tegra_set_wide_copies(true);
}

// Runs `body` with every copy written around the cache, then with every one
// going through it; which one a surface takes by default depends on the
// machine's cache size.
template <typename F>
void for_each_store_form(F &&body) {
  for (uint64_t from : {uint64_t{1}, UINT64_MAX}) {
    ASSERT_EQ(tegra_set_stream_bytes(from), from);
    SCOPED_TRACE(from == 1 ? "streamed stores" : "cached stores");
    body();
  }
  tegra_set_stream_bytes(0);
}

TEST(TegraSwizzle, MatchesTheByteAddressRule) {
  for_each_copy_form([] {
    std::mt19937 rng(1234);
    for (const shape &s : random_shapes(99, 60)) {
      SCOPED_TRACE(s.name());
      const std::vector<uint8_t> packed = random_bytes(rng, s.packed_size());
      std::vector<uint8_t> got(s.linear_size(), 0x5A);
      tegra_swizzle(packed.data(), got.data(), s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd);
      ASSERT_EQ(got, reference_swizzle(packed, s, 0x5A));
    }
  });
}

void round_trips() {
  std::mt19937 rng(77);
  for (const shape &s : random_shapes(5, 60)) {
    SCOPED_TRACE(s.name());
    // packed -> block-linear -> packed.
    const std::vector<uint8_t> packed = random_bytes(rng, s.packed_size());
    std::vector<uint8_t> linear(s.linear_size()), back(s.packed_size(), 0);
    tegra_swizzle(packed.data(), linear.data(), s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd);
    ASSERT_TRUE(tegra_deswizzle(linear.data(), linear.size(), back.data(), s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd));
    ASSERT_EQ(back, packed);

    // block-linear -> packed -> block-linear reproduces every covered byte.
    const std::vector<uint8_t> source = random_bytes(rng, s.linear_size());
    const std::vector<uint8_t> covered = reference_swizzle(std::vector<uint8_t>(s.packed_size(), 1), s, 0);
    std::vector<uint8_t> rows(s.packed_size()), again(s.linear_size(), 0);
    ASSERT_TRUE(tegra_deswizzle(source.data(), source.size(), rows.data(), s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd));
    tegra_swizzle(rows.data(), again.data(), s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd);
    for (size_t i = 0; i < source.size(); i++)
      ASSERT_EQ(again[i], covered[i] ? source[i] : 0) << "byte " << i;
  }
}

TEST(TegraSwizzle, RoundTripsInBothDirections) {
  for_each_copy_form([] { round_trips(); });
}

// Writes every level of every layer at the offsets the layout gives, into a
// buffer of exactly tegra_total_size bytes, then reads each level back. A
// level that overlaps another or spills out of the buffer fails here (and
// AddressSanitizer catches the spill in the sanitizer build).
void write_and_read_every_level(const tegra_layout &l, uint8_t *buf, uint64_t total) {
  const uint8_t *end = buf + total;
  std::mt19937 rng(l.width * 31 + l.height);
  const uint64_t layer_size = tegra_layer_size(&l);
  const uint32_t layers = std::max<uint32_t>(l.layers, 1);
  const uint32_t bpb = l.format->bytes_per_block;
  struct piece {
    uint8_t *at;
    tegra_level_rec lv;
    std::vector<uint8_t> packed;
  };
  std::vector<piece> pieces;
  for (uint32_t i = 0; i < layers; i++) {
    for (uint32_t n = 0; n < l.levels; n++) {
      piece p{};
      tegra_level(&p.lv, &l, n);
      tegra_level_rec next{};
      tegra_level(&next, &l, n + 1);
      ASSERT_LE(next.offset, layer_size);
      ASSERT_LE(i * layer_size + next.offset, total);
      p.at = buf + i * layer_size + p.lv.offset;
      p.packed = random_bytes(rng, uint64_t{p.lv.blocks_wide} * bpb * p.lv.blocks_high * p.lv.depth);
      tegra_swizzle(p.packed.data(), p.at, p.lv.blocks_wide, p.lv.blocks_high, p.lv.depth, bpb,
                    p.lv.block_height_log2, p.lv.block_depth_log2);
      pieces.push_back(std::move(p));
    }
  }
  for (const piece &p : pieces) {
    std::vector<uint8_t> back(p.packed.size());
    ASSERT_TRUE(tegra_deswizzle(p.at, uint64_t(end - p.at), back.data(), p.lv.blocks_wide, p.lv.blocks_high,
                                p.lv.depth, bpb, p.lv.block_height_log2, p.lv.block_depth_log2));
    ASSERT_EQ(back, p.packed);
  }
}

TEST(TegraSwizzle, WholeTexturesStayInsideTheirSize) {
  const struct {
    const char *name;
    tegra_layout layout;
  } textures[] = {
      {"64x64 RGBA8, 7 levels, 3 layers", make_layout(RGBA8, 64, 64, 1, 3, 7)},
      {"100x60 BC1, 5 levels, 2 layers", make_layout(BC1, 100, 60, 1, 2, 5)},
      {"33x17x5 RGB8 3D, 4 levels", make_layout(RGB8, 33, 17, 5, 1, 4)},
      {"200x100 ASTC 12x12, 3 levels, 6 layers", make_layout(ASTC12, 200, 100, 1, 6, 3)},
      {"1280x720 RGBA8, 11 levels", make_layout(RGBA8, 1280, 720, 1, 1, 11)},
      {"7x300x40 R8 3D, 9 levels", make_layout(R8, 7, 300, 40, 1, 9)},
      // Large enough for level 0 to be written around the cache by default
      // on a machine with a small last-level cache.
      {"2048x1024 RGBA8, 3 levels, 2 layers", make_layout(RGBA8, 2048, 1024, 1, 2, 3)},
  };
  constexpr size_t canary = 256;
  for (const auto &t : textures) {
    SCOPED_TRACE(t.name);
    const uint64_t total = tegra_total_size(&t.layout);
    ASSERT_GT(total, 0u);
    // Exactly sized, for AddressSanitizer, and on a 64-byte boundary, where
    // large levels are written around the cache.
    ASSERT_EQ(total % 64, 0u);
    std::unique_ptr<uint8_t, decltype(&std::free)> exact(static_cast<uint8_t *>(std::aligned_alloc(64, total)),
                                                        &std::free);
    // Guarded by canary bytes on both sides.
    std::vector<uint8_t> guarded(total + 2 * canary, 0xEE);
    for_each_store_form([&] {
      for_each_copy_form([&] {
        write_and_read_every_level(t.layout, exact.get(), total);
        write_and_read_every_level(t.layout, guarded.data() + canary, total);
      });
    });
    for (size_t i = 0; i < canary; i++) {
      ASSERT_EQ(guarded[i], 0xEE) << "before the texture, byte " << i;
      ASSERT_EQ(guarded[canary + total + i], 0xEE) << "after the texture, byte " << i;
    }
  }
}

// Every shape both ways, streamed and cached, with either side on a 64-byte
// line and 16, 32 or 48 bytes past one, against the byte address rule;
// neither copy may touch a byte around its destination.
void round_trip_at_every_offset(std::span<const shape> shapes, uint32_t seed) {
  std::mt19937 rng(seed);
  constexpr uint32_t guard = 64;
  auto placed = [](std::vector<uint8_t> &storage, uint64_t size, uint32_t misalign) {
    storage.assign(size + 2 * guard + 64, 0xEE);
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage.data());
    return storage.data() + guard + (64 - at % 64) % 64 + misalign;
  };
  auto untouched = [](const std::vector<uint8_t> &storage, const uint8_t *from, uint64_t size) {
    for (const uint8_t *p = storage.data(); p < from; p++)
      if (*p != 0xEE) return false;
    for (const uint8_t *p = from + size; p < storage.data() + storage.size(); p++)
      if (*p != 0xEE) return false;
    return true;
  };
  for (const shape &s : shapes) {
    const std::vector<uint8_t> packed = random_bytes(rng, s.packed_size());
    const std::vector<uint8_t> want = reference_swizzle(packed, s, 0x5A);
    for_each_store_form([&] {
      for_each_copy_form([&] {
        for (uint32_t misalign : {0u, 16u, 32u, 48u}) {
          SCOPED_TRACE(s.name() + ", destination " + std::to_string(misalign) + " bytes past a line");
          std::vector<uint8_t> storage, source_storage;
          uint8_t *linear = placed(storage, s.linear_size(), misalign);
          std::memset(linear, 0x5A, s.linear_size());
          tegra_swizzle(packed.data(), linear, s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd);
          ASSERT_EQ(std::memcmp(linear, want.data(), want.size()), 0) << "swizzle";
          ASSERT_TRUE(untouched(storage, linear, s.linear_size())) << "swizzle";

          // The deswizzle's source at the same offset, its destination too.
          uint8_t *source = placed(source_storage, want.size(), misalign);
          std::memcpy(source, want.data(), want.size());
          uint8_t *out = placed(storage, s.packed_size(), misalign);
          ASSERT_TRUE(tegra_deswizzle(source, want.size(), out, s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd));
          ASSERT_EQ(std::memcmp(out, packed.data(), packed.size()), 0) << "deswizzle";
          ASSERT_TRUE(untouched(storage, out, s.packed_size())) << "deswizzle";
        }
      });
    });
  }
}

// Copies written around the cache must place the same bytes as cached
// ones. Each shape runs both ways, streamed and cached, with the
// destination on a 64-byte line and 16, 32 or 48 bytes past one (where
// streamed stores must be made of two GOBs' pieces), and ends in a partial
// block row and a partial GOB row, some with rows that are not whole GOBs
// wide. Shapes of several MiB reach the shifted swizzle's streamed form,
// which starts at 4 MiB. A deswizzle must also leave the bytes around its
// destination alone.
TEST(TegraSwizzle, LargeCopiesAtEveryDestinationOffset) {
  const shape shapes[] = {
      {1024, 1100, 1, 4, 4, 0},  // 4.3 MiB, rows of whole GOBs
      {1030, 1100, 1, 4, 4, 0},  // rows end 24 bytes into a GOB
      {2048, 600, 1, 4, 3, 0},   // 4.7 MiB, a smaller block
      {300, 90, 45, 4, 2, 2},    // 4.6 MiB of slices in blocks of 4
      {32, 2056, 17, 4, 4, 0},   // 4.3 MiB in rows two GOBs wide, the fewest that join two GOBs' pieces
      {100, 70, 1, 4, 2, 0},     // 27 KiB
  };
  round_trip_at_every_offset(shapes, 2024);
}

// The edges of the whole-GOB-row forms, in small shapes: rows one GOB wide
// (too few to join two GOBs' pieces), exactly two and three, and one byte
// or one block short of and past a whole GOB, with a last GOB row of one
// row or seven; each runs with either side at a line and 16, 32 or 48
// bytes past one, cached and streamed, against the byte address rule. The
// first and last GOB of a row write the partial lines at the row's ends,
// which hold neighbouring rows' bytes (or, at the ends of the surface,
// bytes that are not the copy's): those must come out as before.
TEST(TegraSwizzle, EdgesOfTheWholeRowForms) {
  const shape shapes[] = {
      {16, 8, 1, 4, 0, 0},    // one GOB wide
      {32, 8, 1, 4, 0, 0},    // two GOBs: the first and last GOB only
      {48, 16, 1, 4, 1, 0},   // three
      {31, 9, 1, 4, 1, 0},    // a block short of two GOBs, a one-row GOB row below
      {33, 15, 1, 4, 1, 0},   // a block past two, a seven-row GOB row below
      {127, 24, 1, 1, 2, 0},  // a byte short of two GOBs
      {129, 17, 2, 1, 0, 1},  // a byte past two, in slices
      {43, 8, 1, 3, 0, 0},    // three-byte texels, a byte past two GOBs
      {8, 40, 3, 16, 2, 1},   // 16-byte texels, two GOBs in blocks of four and two slices
      {9, 8, 1, 16, 0, 0},    // 16-byte texels, a texel past two GOBs
  };
  round_trip_at_every_offset(shapes, 515);
}

// A level copy reads exactly the level's span: the deswizzle refuses a
// source one byte shorter and leaves its destination alone.
TEST(TegraSwizzle, DeswizzleRefusesAShortSource) {
  std::mt19937 rng(3);
  for (const shape &s : random_shapes(17, 12)) {
    SCOPED_TRACE(s.name());
    const uint64_t span = tegra_level_span(s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd);
    ASSERT_EQ(span, s.linear_size());
    const std::vector<uint8_t> source = random_bytes(rng, span);
    std::vector<uint8_t> out(s.packed_size(), 0x77);
    EXPECT_FALSE(tegra_deswizzle(source.data(), span - 1, out.data(), s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd));
    EXPECT_EQ(out, std::vector<uint8_t>(s.packed_size(), 0x77));
    EXPECT_TRUE(tegra_deswizzle(source.data(), span, out.data(), s.gw, s.rows, s.depth, s.bpb, s.bh, s.bd));
  }
  // Exponents too large for any real block saturate instead of wrapping.
  EXPECT_EQ(tegra_level_span(1, 1, 1, 4, 31, 31), UINT64_MAX);
  uint8_t one = 0;
  EXPECT_FALSE(tegra_deswizzle(&one, 1u << 20, &one, 1, 1, 1, 4, 31, 31));
}

// Sizes of layouts too large to exist: computed in 128 bits from the same
// rules (the level sizes and the padding of layers), the true size either
// fits in 64 bits and is what the layout answers, or it does not and the
// layout answers the largest size. Before, these wrapped round to small
// sizes, which an allocation would then have trusted.
TEST(TegraLayout, HugeSizesSaturate) {
  using u128 = unsigned __int128;
  auto true_total = [](const tegra_layout &l) {
    const format_info *f = l.format;
    const u128 bw = f->block_width ? f->block_width : 1, bhh = f->block_height ? f->block_height : 1;
    u128 layer = 0;
    for (uint32_t n = 0; n < l.levels && n < 40; n++) {
      tegra_level_rec lv{};
      tegra_level(&lv, &l, n);  // the shape (not the size) of the level
      const u128 gw = (u128(lv.width) + bw - 1) / bw, gh = (u128(lv.height) + bhh - 1) / bhh;
      const u128 e = lv.block_height_log2, t = lv.block_depth_log2;
      layer += ((u128(lv.depth) + (u128(1) << t) - 1) >> t) * ((gh + (u128(8) << e) - 1) / (u128(8) << e)) *
               ((gw * f->bytes_per_block + 63) / 64) * (u128(512) << (e + t));
    }
    if (l.layers >= 2) {
      const u128 align = u128(512) << l.block_height_log2;
      layer = (layer + align - 1) / align * align;
    }
    return layer * (l.layers ? l.layers : 1);
  };
  const struct {
    const char *name;
    tegra_layout layout;
  } rows[] = {
      {"65536 x 65536 RGBA32F, 65536 layers", make_layout(RGBA32F, 65536, 65536, 1, 65536)},
      {"largest 2D RGBA8, largest layer count", make_layout(RGBA8, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFF)},
      {"largest 3D RGBA8, 32 levels", make_layout(RGBA8, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, 32)},
      {"4096 x 4096 RGBA8, 2^24 layers", make_layout(RGBA8, 4096, 4096, 1, 1u << 24)},
      {"4096 x 4096 RGBA8, 2^20 layers (fits)", make_layout(RGBA8, 4096, 4096, 1, 1u << 20)},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.layout.format->bytes_per_block, r.layout.format == nvn_format_info(RGBA32F) ? 16u : 4u);
    const u128 want = true_total(r.layout);
    const uint64_t got = tegra_total_size(&r.layout);
    if (want > UINT64_MAX) {
      EXPECT_EQ(got, UINT64_MAX);
    } else {
      EXPECT_EQ(got, uint64_t(want));
    }
    EXPECT_GE(u128(tegra_layer_size(&r.layout)), std::min<u128>(want / (r.layout.layers ? r.layout.layers : 1),
                                                                 UINT64_MAX));
  }
  // A huge block-height exponent from the game's packaged layout word.
  tegra_layout l = make_layout(RGBA8, 0xFFFFFFFF, 0xFFFFFFFF, 1, 3);
  l.block_height_log2 = 31;
  EXPECT_EQ(tegra_total_size(&l), UINT64_MAX);
}

}  // namespace
