// Software decoder of two-dimensional LDR ASTC blocks into RGBA8 texels, for
// devices that cannot sample ASTC. Footprints of any width and height from 4
// to 12 are accepted, also those no hardware lists (7x9, 4x12, ...).
//
// Malformed blocks never stop decoding: an error block becomes the error
// colour (255, 0, 255, 255) and an HDR endpoint mode gives that colour to its
// own partition only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Decodes a whole image. src holds ceil(width / bw) x ceil(height / bh)
// 16-byte blocks in row-major block order; dst receives width x height texels
// of 4 bytes (R, G, B, A) in rows of width x 4 bytes. Edge blocks are clipped:
// no byte outside the image is written. A width or height of 0 writes
// nothing (true). A block size outside 4..12, or a source of fewer bytes
// (`src_size`) than the image's blocks, is refused: nothing is read or
// written and the result is false.
bool astc_decode_ldr(const uint8_t *src, size_t src_size, uint32_t width, uint32_t height, uint32_t bw,
                     uint32_t bh, bool srgb, uint8_t *dst);

// Decodes one 16-byte block into bw x bh texels, row-major. Returns 1 for a
// decoded block and 0 for an error block (all texels the error colour). A
// block size outside 4..12 returns 0 and writes nothing.
int astc_decode_block(const uint8_t *block, uint32_t bw, uint32_t bh, bool srgb, uint8_t *texels);

// The 21 value ranges of the integer sequence encoding, by index: 2, 3, 4, 5,
// 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256 levels.
enum { ASTC_RANGES = 21 };
// Per range: plain bits per value, whether a trit and whether a quint is added.
extern const uint8_t q_bits[ASTC_RANGES][3];

// Decodes `count` values of `range` (an index as above) from the 128-bit
// little-endian field `bits`, starting at bit `start`. Bits past the end of
// the sequence or of the field read as zero. Values are D * 2^n + m, the
// order in which the unquantisation tables are indexed.
void ise_decode(const uint8_t bits[16], uint32_t start, uint32_t count, uint32_t range, uint8_t *out);

// Number of bits that `count` values of `range` take.
uint32_t ise_bits(uint32_t count, uint32_t range);

// Unquantisation: the value v of range r maps to table[off[r] + v].
// Weights exist for ranges 0..11 (2 to 32 levels) and map to 0..64; colour
// values for ranges 0..20 and map to 0..255.
enum { ASTC_WUNQ_SIZE = 142, ASTC_CUNQ_SIZE = 1206 };
extern const std::array<uint8_t, ASTC_WUNQ_SIZE> wunq_data;
extern const std::array<uint16_t, 12> wunq_off;
extern const std::array<uint8_t, ASTC_CUNQ_SIZE> cunq_data;
extern const std::array<uint16_t, ASTC_RANGES> cunq_off;

// Partition hash of one block: part_init prepares it for a 10-bit partition
// seed, a partition count of 1 to 4 and the block's texel count (blocks of
// fewer than 31 texels hash doubled coordinates); part_of then gives the
// partition of texel (x, y).
struct part_state {
  uint8_t mul[8];   // x and y factors of the four hash lines
  uint32_t add[4];  // their offsets
  uint8_t count;
  uint8_t shift;    // 1 for small blocks
};
void part_init(part_state *st, uint32_t seed, uint32_t count, uint32_t block_texels);
uint32_t part_of(const part_state *st, uint32_t x, uint32_t y);
