/*
 * Makes the compressed blocks that the decoder tests feed in, and holds the rules by which two
 * readings of the same blocks count as equal. A fixture starts as a synthetic picture, is cut into
 * 4x4 texels and encoded, then gets edge blocks and random blocks until it fills whole rows of 16
 * blocks. For a comparison, decoded texels and sampled floats are first brought to one integer
 * scale, and each channel is then held to a tolerance read from the block's own endpoints.
 * Everything random comes from the seed, so the same kind and seed give the same bytes.
 */
#include "bc_fixtures.h"

#include <squish.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/textures/bc_decode.h"

#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>

namespace {

constexpr uint32_t kPicture = 32;  // encoder input: 8 x 8 blocks

// The 4x4 texels of block (bx, by) of an RGBA8 picture.
void block_texels(const std::vector<uint8_t> &pic, uint32_t width, uint32_t bx, uint32_t by, uint8_t *out) {
  // Each row copied is 16 bytes, four RGBA8 texels. In a picture 32 texels wide, block (1, 0)
  // starts at byte 16 and its rows lie 128 bytes apart. There is no clipping, so the picture must
  // hold the whole block.
  for (uint32_t y = 0; y < 4; y++)
    std::memcpy(out + y * 16, pic.data() + ((by * 4 + y) * width + bx * 4) * 4, 16);
}

void append(std::vector<uint8_t> &v, const uint8_t *p, size_t n) { v.insert(v.end(), p, p + n); }

// Where two encoders know the kind, both encode each picture block, which gives 128 blocks from
// the 64 of the picture. The signed BC4 and BC5 kinds take the bytes of the unsigned encoders as
// they are: any bit pattern is a valid channel block, only its meaning changes.
void append_encoded(int kind, std::vector<uint8_t> &out, uint32_t seed) {
  const std::vector<uint8_t> pic = bc_test_picture(kPicture, kPicture, seed);
  for (uint32_t by = 0; by < kPicture / 4; by++)
    for (uint32_t bx = 0; bx < kPicture / 4; bx++) {
      uint8_t rgba[64], one[16], two[32], blk[16];
      block_texels(pic, kPicture, bx, by, rgba);
      for (int i = 0; i < 16; i++) {
        one[i] = rgba[i * 4];
        two[i * 2] = rgba[i * 4];
        two[i * 2 + 1] = rgba[i * 4 + 1];
      }
      switch (kind) {
        case BC_KIND_BC1:
        // stb_dxt is told to ignore alpha here, while libsquish's DXT1 turns texels of low alpha
        // transparent, so the cut-out parts of the picture yield blocks in the three-colour mode.
        case BC_KIND_BC1_ALPHA:
          stb_compress_dxt_block(blk, rgba, 0, STB_DXT_NORMAL);
          append(out, blk, 8);
          squish::Compress(rgba, blk, squish::kDxt1);
          append(out, blk, 8);
          break;
        case BC_KIND_BC2:
          squish::Compress(rgba, blk, squish::kDxt3);
          append(out, blk, 16);
          break;
        case BC_KIND_BC3:
          stb_compress_dxt_block(blk, rgba, 1, STB_DXT_HIGHQUAL);
          append(out, blk, 16);
          squish::Compress(rgba, blk, squish::kDxt5);
          append(out, blk, 16);
          break;
        case BC_KIND_BC4_UNORM:
        case BC_KIND_BC4_SNORM:
          stb_compress_bc4_block(blk, one);
          append(out, blk, 8);
          squish::Compress(rgba, blk, squish::kBc4);
          append(out, blk, 8);
          break;
        case BC_KIND_BC5_UNORM:
        case BC_KIND_BC5_SNORM:
          stb_compress_bc5_block(blk, two);
          append(out, blk, 16);
          squish::Compress(rgba, blk, squish::kBc5);
          append(out, blk, 16);
          break;
        default:
          return;  // no encoder for BC6H and BC7: random blocks cover them
      }
    }
}

// Channel blocks whose endpoints are the interesting bytes, indices 0..7 twice.
void append_channel_edges(std::vector<uint8_t> &out, int blocks_per_entry, int which) {
  static const uint8_t ends[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF, 0x40};
  int n = 0;
  for (uint8_t e0 : ends)
    for (uint8_t e1 : ends) {
      if (n++ % 2 != which) continue;
      uint8_t b[8] = {e0, e1};
      uint64_t idx = 0;
      // Sixteen 3-bit indices fill 48 bits, lowest texel in the lowest bits, stored as six
      // little-endian bytes. Texels 1 and 2 with indices 1 and 2 make the first of these bytes
      // 0x88.
      for (int i = 0; i < 16; i++) idx |= uint64_t(i & 7) << (3 * i);
      for (int k = 0; k < 6; k++) b[2 + k] = uint8_t(idx >> (8 * k));
      for (int r = 0; r < blocks_per_entry; r++) append(out, b, 8);
    }
}

void append_edges(int kind, std::vector<uint8_t> &out) {
  // Both endpoints are 0xFFFF and every index is 3. Equal endpoints select the three-colour mode
  // in BC1, where index 3 is black or transparent, but BC2 and BC3 give white.
  const uint8_t white_idx3[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Endpoints 0xF800 and 0x001F in this order select four colours; blue_red swaps them, which
  // selects three colours in BC1. Index bytes 0xE4 and 0x1B read 0, 1, 2, 3 and 3, 2, 1, 0 across
  // a row.
  const uint8_t red_blue[8] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0x1B, 0x1B};
  const uint8_t blue_red[8] = {0x1F, 0x00, 0x00, 0xF8, 0xE4, 0xE4, 0x1B, 0x1B};
  switch (kind) {
    case BC_KIND_BC1:
    case BC_KIND_BC1_ALPHA:
      append(out, white_idx3, 8);
      append(out, red_blue, 8);
      append(out, blue_red, 8);
      break;
    case BC_KIND_BC2: {
      uint8_t b[16];
      // Each 4-bit alpha value appears once: the bytes run 0x10, 0x32 up to 0xFE.
      for (int i = 0; i < 8; i++) b[i] = uint8_t((2 * i) | ((2 * i + 1) << 4));
      std::memcpy(b + 8, white_idx3, 8);
      append(out, b, 16);
      std::memcpy(b + 8, red_blue, 8);
      append(out, b, 16);
      break;
    }
    case BC_KIND_BC3: {
      std::vector<uint8_t> alpha;
      append_channel_edges(alpha, 1, 0);
      append_channel_edges(alpha, 1, 1);
      for (size_t i = 0; i < alpha.size(); i += 8) {
        append(out, alpha.data() + i, 8);
        append(out, (i / 8) % 2 ? red_blue : white_idx3, 8);
      }
      break;
    }
    case BC_KIND_BC4_UNORM:
    case BC_KIND_BC4_SNORM:
      append_channel_edges(out, 1, 0);
      append_channel_edges(out, 1, 1);
      break;
    case BC_KIND_BC5_UNORM:
    case BC_KIND_BC5_SNORM: {
      std::vector<uint8_t> a, b;
      append_channel_edges(a, 1, 0);
      append_channel_edges(b, 1, 1);
      // The k-th entries of both lists share e0 but take neighbouring values of e1, so red and
      // green differ in every block, and a decoder that swaps the two halves shows up.
      for (size_t i = 0; i < a.size() && i < b.size(); i += 8) {
        append(out, a.data() + i, 8);
        append(out, b.data() + i, 8);
      }
      break;
    }
    case BC_KIND_BC6H_UFLOAT:
    case BC_KIND_BC6H_SFLOAT:
      for (uint8_t code : {0x13, 0x17, 0x1B, 0x1F}) {
        uint8_t b[16];
        std::memset(b, 0xA5, 16);
        // Only the low five bits, which hold the mode, are replaced: 0xA5 with code 0x13 becomes
        // 0xB3.
        b[0] = uint8_t((b[0] & 0xE0) | code);
        append(out, b, 16);
      }
      break;
    case BC_KIND_BC7: {
      uint8_t b[16];
      std::memset(b, 0x5A, 16);
      b[0] = 0;
      append(out, b, 16);
      break;
    }
    default:
      break;
  }
}

}  // namespace

std::vector<uint8_t> bc_test_picture(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint8_t> pic(size_t(width) * height * 4);
  bc_rng rng(seed);
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) {
      uint8_t *p = &pic[(size_t(y) * width + x) * 4];
      // Patches of 8 x 8 texels, or 2 x 2 blocks, run in diagonal bands. A 32 x 32 picture has 16
      // patches, four of each region.
      const uint32_t region = ((x / 8) + (y / 8)) % 4;
      switch (region) {
        case 0:  // smooth gradients
          // The divisor falls back to 1 for a picture one texel wide, which would otherwise divide
          // by zero. At width 32 the last column reaches 31 * 255 / 31 = 255.
          p[0] = uint8_t(x * 255 / (width > 1 ? width - 1 : 1));
          p[1] = uint8_t(y * 255 / (height > 1 ? height - 1 : 1));
          p[2] = uint8_t((x + y) * 4);
          p[3] = uint8_t(255 - x * 3);
          break;
        case 1:  // hard edge between two colours, opaque or cut-out alpha
          // The colour edge after column 3 falls inside a block, so the encoder has to fit both
          // colours at once. The alpha edge at row 4 lies on a block boundary instead, so each
          // block is wholly opaque or wholly cut out.
          p[0] = (x % 8) < 3 ? 250 : 20;
          p[1] = (x % 8) < 3 ? 30 : 200;
          p[2] = (y % 8) < 5 ? 60 : 180;
          p[3] = (y % 8) < 4 ? 255 : 0;
          break;
        case 2:  // noise
          for (int c = 0; c < 4; c++) p[c] = uint8_t(rng.next());
          break;
        default:  // nearly flat with small noise
          p[0] = uint8_t(128 + rng.next() % 5);
          p[1] = uint8_t(64 + rng.next() % 3);
          p[2] = uint8_t(192 - rng.next() % 7);
          p[3] = uint8_t(200 + rng.next() % 9);
          break;
      }
    }
  return pic;
}

// Edge blocks go in before the random ones, so that the random loop can also pad the total. For
// BC1 that is 128 encoded, 3 edge and 128 random blocks, 259 in all, and 13 more random blocks
// bring it to 272.
std::vector<uint8_t> bc_fixture_blocks(int kind, uint32_t seed) {
  const size_t bb = bc_block_bytes(kind);
  std::vector<uint8_t> out;
  append_encoded(kind, out, seed);
  append_edges(kind, out);

  bc_rng rng(seed ^ 0xB10C);
  // Codes 0 and 1 are two bits long, the others five. 18 * 8 * 4 blocks run through this list 32
  // times.
  static const uint8_t bc6_codes[] = {0, 1, 2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31};
  const size_t random_blocks = kind == BC_KIND_BC6H_UFLOAT || kind == BC_KIND_BC6H_SFLOAT || kind == BC_KIND_BC7
                                   ? 18 * 8 * 4
                                   : 128;
  for (size_t n = 0; n < random_blocks || (out.size() / bb) % 16 != 0; n++) {
    uint8_t b[16];
    rng.fill(b, bb);
    if (kind == BC_KIND_BC6H_UFLOAT || kind == BC_KIND_BC6H_SFLOAT) {
      const uint8_t code = bc6_codes[n % sizeof bc6_codes];
      // For a two-bit code the bits above it already belong to the block's data and stay random.
      b[0] = code < 2 ? uint8_t((b[0] & ~3) | code) : uint8_t((b[0] & ~0x1F) | code);
    } else if (kind == BC_KIND_BC7) {
      const int mode = int(n % 9);  // 8: a first byte of 0 (no mode)
      // A BC7 mode is the position of the lowest set bit of the first byte. For mode 2 the mask
      // keeps the bits of 0xF8 and 0x04 is set below them; for mode 7 the byte is exactly 0x80.
      b[0] = mode == 8 ? 0 : uint8_t((b[0] & (0xFF << (mode + 1))) | (1 << mode));
    }
    append(out, b, bb);
  }
  return out;
}

namespace {

// Half-float bits of a float that came from a half; false when the value is
// not exactly a half.
bool exact_half_bits(float f, uint16_t &out) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  const uint16_t sign = uint16_t((u >> 16) & 0x8000);
  const int exp = int((u >> 23) & 0xFF);
  const uint32_t man = u & 0x7FFFFF;
  if (exp == 0xFF) {
    // Every NaN of one sign becomes the same half, its payload dropped.
    out = uint16_t(sign | 0x7C00 | (man ? 0x200 : 0));
    return true;
  }
  if (exp == 0) {
    out = sign;
    return man == 0;
  }
  // Changes the exponent bias from 127 to 15: 1.0 has exponent 127, so e is 15 and the result
  // 0x3C00.
  const int e = exp - 127 + 15;
  if (e >= 31) return false;
  if (e <= 0) {
    const uint32_t full = man | 0x800000;
    // Subnormal halves count units of 2^-24, so the full mantissa is shifted down to that unit.
    // The float 2^-24 has exponent 103, giving shift 23 and bits 0x0001. Shifts above 24 leave
    // before they could reach the width of the integer.
    const int shift = 126 - exp;
    if (shift > 24) return false;
    out = uint16_t(sign | (full >> shift));
    return (full & ((1u << shift) - 1)) == 0;
  }
  out = uint16_t(sign | (e << 10) | (man >> 13));
  return (man & 0x1FFF) == 0;
}

// How far lavapipe may be from the decoder on one channel block: 1 in the
// eight-value mode; 2 in the six-value mode and with a signed -128 endpoint,
// where lavapipe itself departs from the rounded formulas. -1 for the signed
// pair 0x81, 0x80: lavapipe compares the raw bytes (-127 > -128) and takes
// the eight-value mode, where reading -128 as -127 makes both endpoints equal
// and so the six-value mode. That pair is checked against the hand-computed
// table only.
int channel_block_tolerance(const uint8_t *blk, bool is_signed) {
  if (!is_signed) return blk[0] > blk[1] ? 1 : 2;
  int s0 = int8_t(blk[0]), s1 = int8_t(blk[1]);
  // This needs the raw bytes: once -128 has been read as -127 below, the pair looks like two equal
  // endpoints.
  if (s0 == -127 && s1 == -128) return -1;
  const bool m128 = s0 == -128 || s1 == -128;
  if (s0 == -128) s0 = -127;
  if (s1 == -128) s1 = -127;
  return s0 > s1 && !m128 ? 1 : 2;
}

bool signed_kind(int kind) { return kind == BC_KIND_BC4_SNORM || kind == BC_KIND_BC5_SNORM; }

}  // namespace

// Half floats are returned as their raw bits, 0 to 65535, not as numbers, so +0 and -0 count as
// different.
int bc_decoded_value(int kind, const uint8_t *texel, int c) {
  if (bc_texel_bytes(kind) == 8) {
    uint16_t h;
    std::memcpy(&h, texel + c * 2, 2);
    return h;
  }
  return signed_kind(kind) ? int(int8_t(texel[c])) : int(texel[c]);
}

// Bytes are scaled and rounded to the nearest integer: 0.5 becomes 128 on the unsigned scale, and
// -1.0 becomes -127 on the signed one. `out` is left untouched when the result is false.
bool bc_sampled_value(int kind, float f, int *out) {
  if (bc_texel_bytes(kind) == 8) {
    uint16_t h;
    if (!exact_half_bits(f, h)) return false;
    *out = h;
    return true;
  }
  *out = int(std::lround(f * (signed_kind(kind) ? 127.0f : 255.0f)));
  return true;
}

// `blk` must be the start of the whole block: the alpha endpoints of BC3 are its first two bytes,
// and the green endpoints of BC5 begin at byte 8. BC6H and BC7 fall to the default and must match
// exactly.
int bc_channel_tolerance(int kind, const uint8_t *blk, int c) {
  switch (kind) {
    case BC_KIND_BC1:
    case BC_KIND_BC1_ALPHA:
    case BC_KIND_BC2: return c < 3 ? 1 : 0;
    case BC_KIND_BC3: return c < 3 ? 1 : channel_block_tolerance(blk, false);
    case BC_KIND_BC4_UNORM: return c == 0 ? channel_block_tolerance(blk, false) : 0;
    case BC_KIND_BC5_UNORM:
      return c == 0 ? channel_block_tolerance(blk, false) : c == 1 ? channel_block_tolerance(blk + 8, false) : 0;
    case BC_KIND_BC4_SNORM: return c == 0 ? channel_block_tolerance(blk, true) : 0;
    case BC_KIND_BC5_SNORM:
      return c == 0 ? channel_block_tolerance(blk, true) : c == 1 ? channel_block_tolerance(blk + 8, true) : 0;
    default: return 0;
  }
}

// The block of a texel is found from width / 4 blocks per row, so width must be a multiple of 4
// and `blocks` must cover the image. Each channel ends in exactly one of three counts: unreadable,
// left_out or compared; beyond is a part of compared.
bc_comparison bc_compare(int kind, const std::vector<uint8_t> &blocks, uint32_t width, uint32_t height,
                         const bc_reading &mine, const bc_reading &theirs) {
  bc_comparison r;
  const size_t bb = bc_block_bytes(kind);
  int described = 0;
  auto note = [&](uint32_t x, uint32_t y, int c, const std::string &what) {
    // Only the first 12 notes are kept, whichever sort they are, but the counts go on.
    if (described++ >= 12) return;
    r.first += "block " + std::to_string((y / 4) * (width / 4) + x / 4) + " texel " + std::to_string(x) + "," +
               std::to_string(y) + " channel " + std::to_string(c) + ": " + what + "\n";
  };
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      const uint8_t *blk = blocks.data() + ((y / 4) * (width / 4) + x / 4) * bb;
      for (int c = 0; c < 4; c++) {
        int a = 0, b = 0;
        if (!mine(x, y, c, &a) || !theirs(x, y, c, &b)) {
          r.unreadable++;
          note(x, y, c, "no value on the decoder's scale");
          continue;
        }
        const int tol = bc_channel_tolerance(kind, blk, c);
        if (tol < 0) {
          r.left_out++;
          continue;
        }
        r.compared++;
        if (std::abs(a - b) > tol) {
          r.beyond++;
          note(x, y, c, std::to_string(a) + " against " + std::to_string(b) + " (allowed " + std::to_string(tol) + ")");
        }
      }
    }
  }
  return r;
}
