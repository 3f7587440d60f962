// BC decoders: hand-computed blocks, libsquish for BC1 to BC3, the fixed
// texels of reserved modes and unknown kinds, and edge blocks of odd sizes.
#include <gtest/gtest.h>
#include <squish.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bc_fixtures.h"
#include "nvn/vulkan/textures/bc_decode.h"

namespace {

// A channel block with endpoints e0, e1 and texel i using index i % 8.
std::array<uint8_t, 8> chan(uint8_t e0, uint8_t e1) {
  std::array<uint8_t, 8> b{e0, e1};
  uint64_t idx = 0;
  for (int i = 0; i < 16; i++) idx |= uint64_t(i & 7) << (3 * i);
  for (int k = 0; k < 6; k++) b[2 + k] = uint8_t(idx >> (8 * k));
  return b;
}

// Values 0..7 of single-channel blocks, worked out by hand: eight-value mode
// (e0 > e1) (e0 (7 - i) + e1 i + 3) / 7, six-value mode (e0 (5 - i) + e1 i + 2)
// / 5 with 0/255 or -127/127, negative values rounded on their magnitude, and
// the signed byte 0x80 (-128) read as -127.
struct chan_case {
  const char *what;
  uint8_t e0, e1;
  bool is_signed;
  int v[8];
};
const chan_case kChannelCases[] = {
    {"unsigned eight values", 200, 10, false, {200, 10, 173, 146, 119, 91, 64, 37}},
    {"unsigned eight values, full range", 255, 0, false, {255, 0, 219, 182, 146, 109, 73, 36}},
    {"unsigned six values", 10, 200, false, {10, 200, 48, 86, 124, 162, 0, 255}},
    {"unsigned equal endpoints", 77, 77, false, {77, 77, 77, 77, 77, 77, 0, 255}},
    {"signed eight values, negatives rounded on magnitude", 100, 0x9C, true, {100, -100, 71, 43, 14, -14, -43, -71}},
    {"signed six values", 0xCE, 77, true, {-50, 77, -25, 1, 26, 52, -127, 127}},
    {"signed -128 then 127: six values from -127", 0x80, 0x7F, true, {-127, 127, -76, -25, 25, 76, -127, 127}},
    {"signed 127 then -128: eight values to -127", 0x7F, 0x80, true, {127, -127, 91, 54, 18, -18, -54, -91}},
    {"signed 0x81 then 0x80: both -127, six values", 0x81, 0x80, true, {-127, -127, -127, -127, -127, -127, -127, 127}},
    {"signed 0x80 then 0x81: both -127, six values", 0x80, 0x81, true, {-127, -127, -127, -127, -127, -127, -127, 127}},
    {"signed 0x80 twice", 0x80, 0x80, true, {-127, -127, -127, -127, -127, -127, -127, 127}},
    {"signed 0x81 then 0x7F: six values", 0x81, 0x7F, true, {-127, 127, -76, -25, 25, 76, -127, 127}},
};

TEST(BcChannelBlock, HandComputedValues) {
  for (const chan_case &c : kChannelCases) {
    SCOPED_TRACE(c.what);
    const auto blk = chan(c.e0, c.e1);
    uint8_t values[16];
    channel_block(blk.data(), c.is_signed, values);
    for (int i = 0; i < 16; i++) {
      const int got = c.is_signed ? int(int8_t(values[i])) : int(values[i]);
      EXPECT_EQ(got, c.v[i & 7]) << "texel " << i;
    }
  }
}

// The channel blocks reach the right channels of BC3, BC4 and BC5 texels;
// the other channels hold the fixed values of each kind.
TEST(BcChannelBlock, PlacedInTexelsOfEachKind) {
  const int U8[8] = {200, 10, 173, 146, 119, 91, 64, 37};     // chan(200, 10)
  const int U6[8] = {10, 200, 48, 86, 124, 162, 0, 255};      // chan(10, 200)
  const int S8[8] = {100, -100, 71, 43, 14, -14, -43, -71};   // chan(100, 0x9C), signed
  const int S6[8] = {-50, 77, -25, 1, 26, 52, -127, 127};     // chan(0xCE, 77), signed
  const int W[8] = {255, 255, 255, 255, 255, 255, 255, 255};  // colour part: white
  const int Z[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int F[8] = {255, 255, 255, 255, 255, 255, 255, 255};
  const int H[8] = {127, 127, 127, 127, 127, 127, 127, 127};
  const uint8_t white[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // index 3 everywhere
  struct place_case {
    int kind;
    std::array<uint8_t, 8> first;
    std::array<uint8_t, 8> second;  // BC3 colour part or BC5 green
    bool is_signed;
    const int *expect[4];  // per channel, by index
  };
  std::array<uint8_t, 8> w;
  std::memcpy(w.data(), white, 8);
  const place_case cases[] = {
      {BC_KIND_BC3, chan(200, 10), w, false, {W, W, W, U8}},
      {BC_KIND_BC4_UNORM, chan(200, 10), {}, false, {U8, Z, Z, F}},
      {BC_KIND_BC4_SNORM, chan(0xCE, 77), {}, true, {S6, Z, Z, H}},
      {BC_KIND_BC5_UNORM, chan(200, 10), chan(10, 200), false, {U8, U6, Z, F}},
      {BC_KIND_BC5_SNORM, chan(0xCE, 77), chan(100, 0x9C), true, {S6, S8, Z, H}},
  };
  for (const place_case &c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    uint8_t blk[16];
    std::memcpy(blk, c.first.data(), 8);
    std::memcpy(blk + 8, c.second.data(), 8);
    uint8_t out[64];
    ASSERT_TRUE(bc_decode(c.kind, blk, sizeof blk, 4, 4, out));
    for (int i = 0; i < 16; i++)
      for (int ch = 0; ch < 4; ch++) {
        const int got = c.is_signed ? int(int8_t(out[i * 4 + ch])) : int(out[i * 4 + ch]);
        EXPECT_EQ(got, c.expect[ch][i & 7]) << "texel " << i << " channel " << ch;
      }
  }
}

// Texels of colour blocks worked out by hand: 5:6:5 widened by bit
// replication, (2 c0 + c1 + 1) / 3 and (c0 + 2 c1 + 1) / 3, the midpoint
// (c0 + c1 + 1) >> 1 with transparent black when three colours are allowed
// and c0 <= c1.
TEST(BcColourBlock, HandComputedTexels) {
  struct col_case {
    const char *what;
    int kind;
    uint16_t c0, c1;
    uint8_t expect[4][4];  // by index
  };
  const col_case cases[] = {
      {"four colours, red to blue", BC_KIND_BC1_ALPHA, 0xF800, 0x001F,
       {{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}}},
      {"three colours, blue to red", BC_KIND_BC1_ALPHA, 0x001F, 0xF800,
       {{0, 0, 255, 255}, {255, 0, 0, 255}, {128, 0, 128, 255}, {0, 0, 0, 0}}},
      {"three colours, opaque kind: index 3 is opaque black", BC_KIND_BC1, 0x001F, 0xF800,
       {{0, 0, 255, 255}, {255, 0, 0, 255}, {128, 0, 128, 255}, {0, 0, 0, 255}}},
      {"bit replication of 0x8410 and 0x0000", BC_KIND_BC1, 0x8410, 0x0000,
       {{132, 130, 132, 255}, {0, 0, 0, 255}, {88, 87, 88, 255}, {44, 43, 44, 255}}},
      {"equal endpoints 0xFFFF, one-bit alpha: transparent black", BC_KIND_BC1_ALPHA, 0xFFFF, 0xFFFF,
       {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 0}}},
      {"equal endpoints 0xFFFF, opaque: opaque black", BC_KIND_BC1, 0xFFFF, 0xFFFF,
       {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
  };
  for (const col_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Texel i uses index i % 4.
    uint8_t blk[8] = {uint8_t(c.c0), uint8_t(c.c0 >> 8), uint8_t(c.c1), uint8_t(c.c1 >> 8), 0xE4, 0xE4, 0xE4, 0xE4};
    uint8_t out[64];
    ASSERT_TRUE(bc_decode(c.kind, blk, sizeof blk, 4, 4, out));
    for (int i = 0; i < 16; i++)
      for (int ch = 0; ch < 4; ch++) EXPECT_EQ(out[i * 4 + ch], c.expect[i & 3][ch]) << "texel " << i << " ch " << ch;
  }

  // BC2 and BC3 always use four colours: the same equal endpoints give
  // (c0 + 2 c1 + 1) / 3 = white at index 3, alpha from the alpha part.
  uint8_t bc3[16] = {0x80, 0x80, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t bc2[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t out3[64], out2[64];
  ASSERT_TRUE(bc_decode(BC_KIND_BC3, bc3, sizeof bc3, 4, 4, out3));
  ASSERT_TRUE(bc_decode(BC_KIND_BC2, bc2, sizeof bc2, 4, 4, out2));
  for (int i = 0; i < 16; i++) {
    for (int ch = 0; ch < 3; ch++) {
      EXPECT_EQ(out3[i * 4 + ch], 255);
      EXPECT_EQ(out2[i * 4 + ch], 255);
    }
    EXPECT_EQ(out3[i * 4 + 3], 128);
    EXPECT_EQ(out2[i * 4 + 3], i * 17) << "BC2 alpha nibble " << i;
  }
}

// Reserved modes and unknown kinds decode to fixed texels.
TEST(BcDecode, FixedTexels) {
  struct fixed_case {
    const char *what;
    int kind;
    uint8_t first_byte;
    std::vector<uint8_t> texel;  // every texel
  };
  const std::vector<uint8_t> half_black = {0, 0, 0, 0, 0, 0, 0x00, 0x3C};
  const fixed_case cases[] = {
      {"BC7 first byte 0", BC_KIND_BC7, 0x00, {0, 0, 0, 0}},
      {"BC6H unsigned 0b10011", BC_KIND_BC6H_UFLOAT, 0x13, half_black},
      {"BC6H unsigned 0b10111", BC_KIND_BC6H_UFLOAT, 0x17, half_black},
      {"BC6H unsigned 0b11011", BC_KIND_BC6H_UFLOAT, 0x1B, half_black},
      {"BC6H unsigned 0b11111", BC_KIND_BC6H_UFLOAT, 0x1F, half_black},
      {"BC6H signed 0b10011", BC_KIND_BC6H_SFLOAT, 0xF3, half_black},
      {"BC6H signed 0b11111", BC_KIND_BC6H_SFLOAT, 0xFF, half_black},
      {"unknown kind 0", 0, 0x55, {0, 0, 0, 0}},
      {"unknown kind 12", 12, 0x55, {0, 0, 0, 0}},
      {"unknown kind -1", -1, 0x55, {0, 0, 0, 0}},
  };
  for (const fixed_case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t blk[16];
    std::memset(blk, 0xC3, sizeof blk);
    blk[0] = c.first_byte;
    std::vector<uint8_t> out(16 * c.texel.size(), 0xEE);
    ASSERT_TRUE(bc_decode(c.kind, blk, sizeof blk, 4, 4, out.data()));
    for (int i = 0; i < 16; i++)
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + i * c.texel.size(), out.begin() + (i + 1) * c.texel.size()),
                c.texel)
          << "texel " << i;
  }
}

// Odd sizes: edge blocks write only the texels inside the image, in rows of
// `width` texels, and nothing past the end.
TEST(BcDecode, OddSizesWriteOnlyInsideTexels) {
  struct size_case {
    uint32_t w, h;
  };
  const size_case sizes[] = {{6, 5}, {1, 1}, {3, 7}, {5, 4}, {4, 9}, {13, 2}, {0, 8}, {8, 0}, {17, 11}};
  bc_rng rng(7);
  for (int kind = BC_KIND_BC1; kind <= BC_KIND_BC7; kind++) {
    const size_t bb = bc_block_bytes(kind), tb = bc_texel_bytes(kind);
    for (const size_case &s : sizes) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " size " + std::to_string(s.w) + "x" + std::to_string(s.h));
      const uint32_t bw = (s.w + 3) / 4, bh = (s.h + 3) / 4;
      std::vector<uint8_t> blocks(bw * bh * bb);
      rng.fill(blocks.data(), blocks.size());
      // The whole blocks, decoded as an aligned image, are the reference.
      std::vector<uint8_t> full(size_t(bw) * 4 * bh * 4 * tb);
      ASSERT_TRUE(bc_decode(kind, blocks.data(), blocks.size(), bw * 4, bh * 4, full.data()));
      const size_t n = size_t(s.w) * s.h * tb;
      std::vector<uint8_t> out(n + 64, 0xEE);
      ASSERT_TRUE(bc_decode(kind, blocks.data(), blocks.size(), s.w, s.h, out.data()));
      for (uint32_t y = 0; y < s.h && s.w; y++)
        ASSERT_EQ(0, std::memcmp(out.data() + y * s.w * tb, full.data() + y * bw * 4 * tb, s.w * tb)) << "row " << y;
      for (size_t i = n; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << "written past the image at byte " << i;
    }
  }
}

// The source must hold every block of the image: one byte fewer is refused
// before anything is read or written; a zero-sized image needs no source.
TEST(BcDecode, ShortSourcesAreRefused) {
  for (int kind = BC_KIND_BC1; kind <= BC_KIND_BC7; kind++) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const size_t need = 3 * 2 * bc_block_bytes(kind);  // 9 x 5 texels: 3 x 2 blocks
    std::vector<uint8_t> blocks(need, 0x5C), out(9 * 5 * bc_texel_bytes(kind), 0xEE);
    EXPECT_FALSE(bc_decode(kind, blocks.data(), need - 1, 9, 5, out.data()));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));
    EXPECT_TRUE(bc_decode(kind, blocks.data(), need, 9, 5, out.data()));
    EXPECT_TRUE(bc_decode(kind, nullptr, 0, 0, 5, out.data()));
  }
}

// libsquish for BC1 to BC3: exact on endpoints, the transparent index and
// alpha endpoints; within 1 on interpolated values, which libsquish does not
// round.
TEST(BcDecode, MatchesLibsquishForBc1ToBc3) {
  struct squish_case {
    int kind;
    int flags;
  };
  const squish_case cases[] = {{BC_KIND_BC1_ALPHA, squish::kDxt1},
                               {BC_KIND_BC1, squish::kDxt1},
                               {BC_KIND_BC2, squish::kDxt3},
                               {BC_KIND_BC3, squish::kDxt5}};
  for (const squish_case &c : cases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("kind " + std::to_string(c.kind) + " seed " + std::to_string(seed));
      const std::vector<uint8_t> blocks = bc_fixture_blocks(c.kind, seed);
      const size_t bb = bc_block_bytes(c.kind);
      int failures = 0;
      for (size_t off = 0; off < blocks.size(); off += bb) {
        const uint8_t *blk = blocks.data() + off;
        uint8_t mine[64], ref[64];
        ASSERT_TRUE(bc_decode(c.kind, blk, bc_block_bytes(c.kind), 4, 4, mine));
        squish::Decompress(ref, blk, c.flags);
        const uint8_t *col = bb == 16 ? blk + 8 : blk;
        const uint16_t c0 = uint16_t(col[0] | col[1] << 8), c1 = uint16_t(col[2] | col[3] << 8);
        const bool three = bb == 8 && c0 <= c1;
        int a0 = 0, a1 = 0;
        if (c.kind == BC_KIND_BC3) a0 = blk[0], a1 = blk[1];
        uint64_t aidx = 0;
        for (int k = 5; k >= 0; k--) aidx = (aidx << 8) | blk[2 + k];
        for (int i = 0; i < 16; i++) {
          const unsigned ci = (uint32_t(col[4] | col[5] << 8 | col[6] << 16 | uint32_t(col[7]) << 24) >> (2 * i)) & 3;
          const bool exact_colour = ci < 2 || (three && ci == 3);
          for (int ch = 0; ch < 4; ch++) {
            int want = ref[i * 4 + ch], tol;
            if (ch < 3) {
              tol = exact_colour ? 0 : 1;
              if (c.kind == BC_KIND_BC1 && three && ci == 3) want = 0;  // libsquish has no opaque-only BC1
            } else if (c.kind == BC_KIND_BC1) {
              want = 255;
              tol = 0;
            } else if (c.kind == BC_KIND_BC3) {
              const unsigned ai = (aidx >> (3 * i)) & 7;
              tol = ai < 2 || (a0 <= a1 && ai >= 6) ? 0 : 1;
            } else {
              tol = 0;
            }
            if (std::abs(int(mine[i * 4 + ch]) - want) > tol && failures++ < 10)
              ADD_FAILURE() << "block " << off / bb << " texel " << i << " ch " << ch << ": decoder "
                            << int(mine[i * 4 + ch]) << ", libsquish " << want;
          }
        }
      }
      EXPECT_EQ(failures, 0);
    }
  }
}

}  // namespace
