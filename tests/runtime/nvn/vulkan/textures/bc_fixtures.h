// Block fixtures for the BC decoder tests: blocks made by real encoders
// (stb_dxt, libsquish) from a synthetic picture, random blocks that reach
// every BC6H and BC7 mode, and hand-made edge blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A synthetic RGBA8 picture: gradients, a hard edge, flat areas, noise and a
// transparent patch, so that encoders emit varied blocks.
std::vector<uint8_t> bc_test_picture(uint32_t width, uint32_t height, uint32_t seed);

// Blocks of one kind, a multiple of 16 blocks (so 64 texels per block row of
// a 64-texel-wide image): encoder output for the kinds an encoder makes,
// then random blocks (BC6H and BC7 cycle through every mode, the reserved
// BC6H codes and the BC7 first byte 0 included), then edge blocks.
std::vector<uint8_t> bc_fixture_blocks(int kind, uint32_t seed);

// Comparing decoded texels with what a device samples from the same blocks
// (floats), one channel at a time, on the decoder's own scale: unsigned
// bytes, signed bytes, or the bits of BC6H's half floats.
//
// The decoder's value of channel c of one decoded texel.
int bc_decoded_value(int kind, const uint8_t *texel, int c);
// A sampled float on the same scale; false when a BC6H value is not exactly
// a half (the device then did not decode to halves).
bool bc_sampled_value(int kind, float f, int *out);
// How far a device may lie from the decoder on channel c of `block`: 0 or
// 1 for most channels, 2 where lavapipe departs from the rounded formulas
// (the six-value BC3/4/5 mode, a signed -128 endpoint), -1 for the one
// signed pair lavapipe reads in another mode (left out of comparisons).
int bc_channel_tolerance(int kind, const uint8_t *block, int c);

// Two readings of the same blocks, laid out as a 64-texel-wide image,
// compared channel by channel on the decoder's scale within
// bc_channel_tolerance. Each reading gives channel c of texel (x, y), or
// false when it has no value on that scale (a BC6H sample that is not a
// half).
using bc_reading = std::function<bool(uint32_t x, uint32_t y, int c, int *value)>;
struct bc_comparison {
  size_t compared = 0;    // channels held to a tolerance
  size_t left_out = 0;    // channels of the pair that has none
  size_t unreadable = 0;  // channels a reading gave no value for
  size_t beyond = 0;      // channels farther apart than allowed
  std::string first;      // the first few of the last two, described
};
bc_comparison bc_compare(int kind, const std::vector<uint8_t> &blocks, uint32_t width, uint32_t height,
                         const bc_reading &mine, const bc_reading &theirs);

// Deterministic random bytes.
struct bc_rng {
  uint64_t s;
  explicit bc_rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return uint32_t(s >> 11);
  }
  void fill(uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(next());
  }
};
