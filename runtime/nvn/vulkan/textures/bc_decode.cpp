// BC1 to BC7 decoders. Each block is decoded into a 16-texel scratch block
// and copied into the destination row by row, so that edge blocks only write
// the texels inside the image. The decoders are meant to show what a GPU
// shows: endpoint expansion by bit replication, the rounded interpolation of
// the published definitions, and the mode, partition, anchor and weight tables
// of the BPTC formats.
#include "nvn/vulkan/textures/bc_decode.h"

#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Shared BPTC tables (BC6H uses the first 32 two-subset partitions).

// Two-subset partitions: bit i is the subset of texel i.
const uint16_t part2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80,
    0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310,
    0x3100, 0x8CCE, 0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA,
    0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696, 0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC,
    0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720, 0xC936, 0x936C, 0x39C6,
    0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22,
};

// Three-subset partitions: two bits per texel, texel i at bits 2i..2i+1.
// Written as the usual rows of 16 subset numbers and packed at compile time.
constexpr uint8_t part3_rows[64][16] = {
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 1, 2, 2, 2, 2}, {0, 0, 0, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 2, 0, 0, 1, 2, 2, 1, 1, 2, 2, 1, 1}, {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 1, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2}, {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2},
    {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2},
    {0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2}, {0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2, 1, 2, 2, 2}, {0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0, 2, 2, 2, 0},
    {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2}, {0, 1, 1, 1, 0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0},
    {0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2}, {0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1},
    {0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2, 0, 2, 2, 2}, {0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2}, {0, 0, 0, 0, 1, 1, 0, 0, 2, 2, 1, 0, 2, 2, 1, 0},
    {0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0}, {0, 0, 1, 2, 0, 0, 1, 2, 1, 1, 2, 2, 2, 2, 2, 2},
    {0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1, 0, 1, 1, 0}, {0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1},
    {0, 0, 2, 2, 1, 1, 0, 2, 1, 1, 0, 2, 0, 0, 2, 2}, {0, 1, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 2, 2, 2, 2},
    {0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1}, {0, 0, 0, 0, 2, 0, 0, 0, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 2, 2, 2}, {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 2, 2, 0, 2, 2, 2}, {0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0}, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0},
    {0, 1, 2, 0, 2, 0, 1, 2, 1, 2, 0, 1, 0, 1, 2, 0}, {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1}, {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1}, {0, 0, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 1, 1, 2, 2},
    {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 1, 1}, {0, 2, 2, 0, 1, 2, 2, 1, 0, 2, 2, 0, 1, 2, 2, 1},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 0, 1, 0, 1}, {0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1},
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2}, {0, 2, 2, 2, 0, 1, 1, 1, 0, 2, 2, 2, 0, 1, 1, 1},
    {0, 0, 0, 2, 1, 1, 1, 2, 0, 0, 0, 2, 1, 1, 1, 2}, {0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 2, 2, 2, 0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2}, {0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2, 0, 0, 0, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2},
    {0, 0, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2},
    {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1}, {0, 2, 2, 2, 1, 2, 2, 2, 0, 2, 2, 2, 1, 2, 2, 2},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 1, 1, 1, 2, 0, 1, 1, 2, 2, 0, 1, 2, 2, 2, 0},
};

// The constructor folds each row into one word, so a texel's subset comes from a shift and a mask.
// Row 0 packs to 0xAA685050: its first four texels 0, 0, 1, 1 set bits 4 and 6, which gives the
// low byte 0x50.
struct part3_table {
  uint32_t v[64];
  // The v() initialiser is needed for constant evaluation: before C++20 a constexpr constructor
  // must initialise all members, even ones its body fills.
  constexpr part3_table() : v() {
    for (int p = 0; p < 64; p++) {
      uint32_t m = 0;
      for (int i = 0; i < 16; i++) m |= uint32_t(part3_rows[p][i]) << (2 * i);
      v[p] = m;
    }
  }
};
constexpr part3_table part3;

// Anchor texel of the second subset of a two-subset partition.
const uint8_t anchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
    15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
    6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15,
};

// Anchor texels of the second and third subsets of a three-subset partition.
const uint8_t anchor3a[64] = {
    3, 3,  15, 15, 8, 3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,
    3, 3,  8,  15, 3, 3,  6,  10, 5,  8,  8,  6,  8,  5,  15, 15,
    8, 15, 3,  5,  6, 10, 8,  15, 15, 3,  15, 5,  15, 15, 15, 15,
    3, 15, 5,  5,  5, 8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3,
};
// bc7_block ORs this entry and the one from anchor3a into a single mask, so it matters which
// texels are anchors, not which table names them. For partition 0 they are texels 3 and 15, which
// lie in subsets 1 and 2.
const uint8_t anchor3b[64] = {
    15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,
    15, 8,  15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
    15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,
    15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Weights are in 64ths. In all three tables entries i and n-1-i add up to 64, so swapping two
// endpoints and inverting the indices gives the same colours. That symmetry is what lets the
// formats drop an anchor's top index bit; an edited entry must keep it.
const uint8_t weights2[4] = {0, 21, 43, 64};
const uint8_t weights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const uint8_t weights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Any width other than 2 or 3 falls through to the 16-entry table, so callers must pass 2, 3 or 4.
const uint8_t *weights_for(unsigned bits) {
  return bits == 2 ? weights2 : bits == 3 ? weights3 : weights4;
}

// Weights 0 and 64 return e0 and e1 exactly. In between, the 32 rounds to nearest: 0 and 255 at
// weight 21 give (5355 + 32) >> 6 = 84. BC6H passes negative endpoints too, so the shift has to be
// arithmetic.
inline int interpolate(int e0, int e1, int w) { return ((64 - w) * e0 + w * e1 + 32) >> 6; }

// Little-endian reader over one 128-bit block.
struct block_bits {
  // Holding the block as one integer means a field that crosses the 64-bit middle needs no special
  // case.
  unsigned __int128 v;
  unsigned pos = 0;
  // Reads 16 bytes with no alignment demand. The loads use the host's byte order, so bit 0 is the
  // low bit of byte 0 on a little-endian host.
  explicit block_bits(const uint8_t *b) {
    uint64_t lo, hi;
    std::memcpy(&lo, b, 8);
    std::memcpy(&hi, b + 8, 8);
    v = (static_cast<unsigned __int128>(hi) << 64) | lo;
  }
  // Returns the next n bits, first stream bit lowest, and advances pos, so the order of the calls
  // is the layout of the format. n must stay below 32 for the mask and pos below 128 for the
  // shift. A width of 0 consumes nothing, which lets bc7_block read fields that a mode does not
  // have without testing for them.
  uint32_t get(unsigned n) {
    if (n == 0) return 0;
    uint32_t r = static_cast<uint32_t>(v >> pos) & ((1u << n) - 1);
    pos += n;
    return r;
  }
};

inline uint16_t load16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

// Collects the sixteen 3-bit indices of a single-channel block, p[0] lowest. It touches exactly
// six bytes; an 8-byte load from the same place would run two bytes past the block, and past the
// source for the last one.
inline uint64_t load48(const uint8_t *p) {
  uint64_t r = 0;
  for (int i = 5; i >= 0; i--) r = (r << 8) | p[i];
  return r;
}

// ---------------------------------------------------------------------------
// Single-channel blocks

// Rounds n / d to the nearest with ties away from zero: the magnitude is
// rounded the same way for negative values (a plain C division would round
// negative values towards zero instead).
inline int div_round(int n, int d) {
  // Both divisors in use, 7 and 5, are odd, so no exact tie occurs with them. For n = -11 and d =
  // 7 the result is -((11 + 3) / 7) = -2, the mirror image of +11.
  int half = d / 2;
  return n >= 0 ? (n + half) / d : -((-n + half) / d);
}

// ---------------------------------------------------------------------------
// BC7

struct bc7_mode {
  // Field widths in bits, where 0 means the mode lacks the field; subsets is a plain count from 1
  // to 3.
  uint8_t subsets, partition_bits, rotation_bits, index_selection_bits;
  // alpha_bits of 0 marks an opaque mode. The two p-bit members are flags: one extra bit per
  // endpoint, or one per subset that both of its endpoints share.
  uint8_t colour_bits, alpha_bits, endpoint_pbits, shared_pbits;
  // With index2_bits at 0, colour and alpha use the same index.
  uint8_t index_bits, index2_bits;
};

// Indexed by mode number. Each row must account for all 128 bits: mode 6 takes 7 mode bits, 42
// colour, 14 alpha, 2 p-bits and 63 index bits. A wrong width shifts each later field of the
// block.
const bc7_mode bc7_modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0},
    {3, 6, 0, 0, 5, 0, 0, 0, 2, 0}, {2, 6, 0, 0, 7, 0, 1, 0, 2, 0},
    {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Moves an n-bit value to the top of the byte and repeats its high bits below, so 0 stays 0 and
// the maximum becomes 255. 19 in 5 bits becomes 152 | 4 = 156. One copy fills the gap just for n
// of 4 or more; the widths passed here are 5 to 8.
inline int expand_bits(int v, int n) {
  v <<= 8 - n;
  return v | (v >> n);
}

// Decodes into 64 bytes of RGBA. The stream is read strictly in order: mode, partition, rotation,
// index selection, colours, alphas, p-bits, indices. No step may be moved ahead of another that
// calls r.get.
void bc7_block(const uint8_t *b, uint8_t *out) {
  // With no mode bit set the block is the reserved mode and becomes transparent black. This test
  // must come before __builtin_ctz, whose result is undefined for 0.
  if (b[0] == 0) {
    std::memset(out, 0, 64);
    return;
  }
  // The lowest set bit gives the mode, and higher bits of the byte are already data. 0x50 has four
  // trailing zeros, so it is mode 4 and the next field starts at bit 5.
  const int mode = __builtin_ctz(b[0]);
  const bc7_mode &m = bc7_modes[mode];
  block_bits r(b);
  r.pos = mode + 1;
  const unsigned partition = r.get(m.partition_bits);
  const unsigned rotation = r.get(m.rotation_bits);
  const unsigned index_selection = r.get(m.index_selection_bits);
  const int ns = m.subsets;

  int ep[3][2][4];  // subset, endpoint, channel
  // Colours are stored channel by channel: the reds of all endpoints of all subsets, then the
  // greens, then the blues. The channel loop therefore has to be the outer one.
  for (int c = 0; c < 3; c++)
    for (int s = 0; s < ns; s++)
      for (int e = 0; e < 2; e++) ep[s][e][c] = int(r.get(m.colour_bits));
  // The 255 for opaque modes is already full width; the later steps leave it alone because abits
  // is 0.
  for (int s = 0; s < ns; s++)
    for (int e = 0; e < 2; e++) ep[s][e][3] = m.alpha_bits ? int(r.get(m.alpha_bits)) : 255;

  int cbits = m.colour_bits, abits = m.alpha_bits;
  // A p-bit becomes the new lowest bit of each stored channel of its endpoint. In mode 6 a 7-bit
  // value of 100 with p-bit 1 becomes 201, which is then a full 8-bit value.
  if (m.endpoint_pbits || m.shared_pbits) {
    for (int s = 0; s < ns; s++) {
      // A shared bit is read once, before the endpoint loop, so that both endpoints get the same
      // one.
      unsigned shared = m.shared_pbits ? r.get(1) : 0;
      for (int e = 0; e < 2; e++) {
        unsigned p = m.endpoint_pbits ? r.get(1) : shared;
        for (int c = 0; c < 3; c++) ep[s][e][c] = (ep[s][e][c] << 1) | int(p);
        if (abits) ep[s][e][3] = (ep[s][e][3] << 1) | int(p);
      }
    }
    // The widths grow after the loop, once for the whole block, so that expand_bits below is told
    // the size including the p-bit.
    cbits++;
    if (abits) abits++;
  }
  for (int s = 0; s < ns; s++)
    for (int e = 0; e < 2; e++) {
      for (int c = 0; c < 3; c++) ep[s][e][c] = expand_bits(ep[s][e][c], cbits);
      if (abits) ep[s][e][3] = expand_bits(ep[s][e][3], abits);
    }

  // Subset of each texel and the anchors whose index loses its top bit.
  uint32_t subset_bits = 0;  // two bits per texel
  // Texel 0 belongs to subset 0 in all the partition tables and is its anchor, so bit 0 is set
  // whatever the mode.
  uint32_t anchors = 1;      // bit i: texel i is an anchor
  if (ns == 2) {
    uint16_t p = part2[partition];
    // Spreads the one-bit entries to two bits per texel, so the texel loop can look up a subset
    // the same way for one, two and three subsets.
    for (int i = 0; i < 16; i++) subset_bits |= uint32_t((p >> i) & 1) << (2 * i);
    anchors |= 1u << anchor2[partition];
  } else if (ns == 3) {
    subset_bits = part3.v[partition];
    anchors |= (1u << anchor3a[partition]) | (1u << anchor3b[partition]);
  }

  uint8_t idx[16], idx2[16];
  // An anchor's index is stored one bit short, its top bit being an implied 0. With 3-bit indices
  // an anchor reads 2 bits and reaches 0..3, while other texels reach 0..7.
  for (int i = 0; i < 16; i++) idx[i] = uint8_t(r.get(m.index_bits - ((anchors >> i) & 1)));
  // The modes with a second index set (4 and 5) have one subset, so texel 0 is the sole anchor
  // here. In other modes idx2 stays unset and is not read.
  if (m.index2_bits)
    for (int i = 0; i < 16; i++) idx2[i] = uint8_t(r.get(m.index2_bits - (i == 0)));

  const uint8_t *w1 = weights_for(m.index_bits);
  // Falls back to the first width so that the argument is valid; w2 is not used in that case.
  const uint8_t *w2 = weights_for(m.index2_bits ? m.index2_bits : m.index_bits);
  for (int i = 0; i < 16; i++) {
    const int s = int((subset_bits >> (2 * i)) & 3);
    int wc, wa;
    // The selection bit exists in mode 4, where it decides which of colour and alpha gets the
    // 2-bit indices and which the 3-bit ones. In the other modes it reads as 0.
    if (!m.index2_bits) {
      wc = wa = w1[idx[i]];
    } else if (index_selection == 0) {
      wc = w1[idx[i]];
      wa = w2[idx2[i]];
    } else {
      wc = w2[idx2[i]];
      wa = w1[idx[i]];
    }
    int t[4];
    for (int c = 0; c < 3; c++) t[c] = interpolate(ep[s][0][c], ep[s][1][c], wc);
    t[3] = interpolate(ep[s][0][3], ep[s][1][3], wa);
    // Rotation 1, 2 or 3 swaps alpha with red, green or blue. It has to follow the interpolation,
    // since the channel that was stored as alpha needs the alpha endpoints and weight first.
    if (rotation) {
      int tmp = t[3];
      t[3] = t[rotation - 1];
      t[rotation - 1] = tmp;
    }
    for (int c = 0; c < 4; c++) out[i * 4 + c] = uint8_t(t[c]);
  }
}

// ---------------------------------------------------------------------------
// BC6H

// Endpoint fields: endpoint (w, x, y, z) x 3 + channel (r, g, b).
enum : uint8_t { RW, GW, BW, RX, GX, BX, RY, GY, BY, RZ, GZ, BZ };

// One run of bits in a mode's header: `count` bits of the stream go to bits
// shift.. of `field`; `reversed` runs carry the field's top bits in reverse.
struct bc6_run {
  // A field can be scattered over several runs, each supplying a different part of it;
  // bc6_decode_block ORs the parts together.
  uint8_t field, shift, count;
  bool reversed;
};

// Describes one header layout. bc6_decode_block walks the runs in stream order, starting right
// after the mode bits.
struct bc6_mode_desc {
  uint8_t mode_bits;       // 2 or 5
  uint8_t regions;         // 1 or 2
  bool transformed;        // x, y, z are deltas from w
  uint8_t endpoint_bits;
  // Widths per channel r, g, b, the same for x, y and z. They are read in transformed modes alone;
  // the two untransformed rows just repeat the endpoint width.
  uint8_t delta_bits[3];
  uint8_t run_count;
  bc6_run runs[24];
};

#define R(f, s, n) {f, s, n, false}
#define RV(f, s, n) {f, s, n, true}
// Mode bits and runs add up to 77 bits with two regions, leaving 5 for the partition and 46 for
// indices. With one region they add up to 65, leaving 63 for indices. Any change to a run has to
// keep these totals, because the indices are read from wherever the header ends.
const bc6_mode_desc bc6_modes[14] = {
    {2, 2, true, 10, {5, 5, 5}, 19,
     {R(GY, 4, 1), R(BY, 4, 1), R(BZ, 4, 1), R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 5),
      R(GZ, 4, 1), R(GY, 0, 4), R(GX, 0, 5), R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 5), R(BZ, 1, 1),
      R(BY, 0, 4), R(RY, 0, 5), R(BZ, 2, 1), R(RZ, 0, 5), R(BZ, 3, 1)}},
    {2, 2, true, 7, {6, 6, 6}, 23,
     {R(GY, 5, 1), R(GZ, 4, 1), R(GZ, 5, 1), R(RW, 0, 7), R(BZ, 0, 1), R(BZ, 1, 1), R(BY, 4, 1),
      R(GW, 0, 7), R(BY, 5, 1), R(BZ, 2, 1), R(GY, 4, 1), R(BW, 0, 7), R(BZ, 3, 1), R(BZ, 5, 1),
      R(BZ, 4, 1), R(RX, 0, 6), R(GY, 0, 4), R(GX, 0, 6), R(GZ, 0, 4), R(BX, 0, 6), R(BY, 0, 4),
      R(RY, 0, 6), R(RZ, 0, 6)}},
    {5, 2, true, 11, {5, 4, 4}, 18,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 5), R(RW, 10, 1), R(GY, 0, 4), R(GX, 0, 4),
      R(GW, 10, 1), R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 4), R(BW, 10, 1), R(BZ, 1, 1), R(BY, 0, 4),
      R(RY, 0, 5), R(BZ, 2, 1), R(RZ, 0, 5), R(BZ, 3, 1)}},
    {5, 2, true, 11, {4, 5, 4}, 20,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 4), R(RW, 10, 1), R(GZ, 4, 1), R(GY, 0, 4),
      R(GX, 0, 5), R(GW, 10, 1), R(GZ, 0, 4), R(BX, 0, 4), R(BW, 10, 1), R(BZ, 1, 1), R(BY, 0, 4),
      R(RY, 0, 4), R(BZ, 0, 1), R(BZ, 2, 1), R(RZ, 0, 4), R(GY, 4, 1), R(BZ, 3, 1)}},
    {5, 2, true, 11, {4, 4, 5}, 20,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 4), R(RW, 10, 1), R(BY, 4, 1), R(GY, 0, 4),
      R(GX, 0, 4), R(GW, 10, 1), R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 5), R(BW, 10, 1), R(BY, 0, 4),
      R(RY, 0, 4), R(BZ, 1, 1), R(BZ, 2, 1), R(RZ, 0, 4), R(BZ, 4, 1), R(BZ, 3, 1)}},
    {5, 2, true, 9, {5, 5, 5}, 19,
     {R(RW, 0, 9), R(BY, 4, 1), R(GW, 0, 9), R(GY, 4, 1), R(BW, 0, 9), R(BZ, 4, 1), R(RX, 0, 5),
      R(GZ, 4, 1), R(GY, 0, 4), R(GX, 0, 5), R(BZ, 0, 1), R(GZ, 0, 4), R(BX, 0, 5), R(BZ, 1, 1),
      R(BY, 0, 4), R(RY, 0, 5), R(BZ, 2, 1), R(RZ, 0, 5), R(BZ, 3, 1)}},
    {5, 2, true, 8, {6, 5, 5}, 19,
     {R(RW, 0, 8), R(GZ, 4, 1), R(BY, 4, 1), R(GW, 0, 8), R(BZ, 2, 1), R(GY, 4, 1), R(BW, 0, 8),
      R(BZ, 3, 1), R(BZ, 4, 1), R(RX, 0, 6), R(GY, 0, 4), R(GX, 0, 5), R(BZ, 0, 1), R(GZ, 0, 4),
      R(BX, 0, 5), R(BZ, 1, 1), R(BY, 0, 4), R(RY, 0, 6), R(RZ, 0, 6)}},
    {5, 2, true, 8, {5, 6, 5}, 21,
     {R(RW, 0, 8), R(BZ, 0, 1), R(BY, 4, 1), R(GW, 0, 8), R(GY, 5, 1), R(GY, 4, 1), R(BW, 0, 8),
      R(GZ, 5, 1), R(BZ, 4, 1), R(RX, 0, 5), R(GZ, 4, 1), R(GY, 0, 4), R(GX, 0, 6), R(GZ, 0, 4),
      R(BX, 0, 5), R(BZ, 1, 1), R(BY, 0, 4), R(RY, 0, 5), R(BZ, 2, 1), R(RZ, 0, 5), R(BZ, 3, 1)}},
    {5, 2, true, 8, {5, 5, 6}, 21,
     {R(RW, 0, 8), R(BZ, 1, 1), R(BY, 4, 1), R(GW, 0, 8), R(BY, 5, 1), R(GY, 4, 1), R(BW, 0, 8),
      R(BZ, 5, 1), R(BZ, 4, 1), R(RX, 0, 5), R(GZ, 4, 1), R(GY, 0, 4), R(GX, 0, 5), R(BZ, 0, 1),
      R(GZ, 0, 4), R(BX, 0, 6), R(BY, 0, 4), R(RY, 0, 5), R(BZ, 2, 1), R(RZ, 0, 5), R(BZ, 3, 1)}},
    {5, 2, false, 6, {6, 6, 6}, 24,
     {R(RW, 0, 6), R(GZ, 4, 1), R(BZ, 0, 1), R(BZ, 1, 1), R(BY, 4, 1), R(GW, 0, 6), R(GY, 5, 1),
      R(BY, 5, 1), R(BZ, 2, 1), R(GY, 4, 1), R(BW, 0, 6), R(GZ, 5, 1), R(BZ, 3, 1), R(BZ, 5, 1),
      R(BZ, 4, 1), R(RX, 0, 6), R(GY, 0, 4), R(GX, 0, 6), R(GZ, 0, 4), R(BX, 0, 6), R(BY, 0, 4),
      R(RY, 0, 6), R(RZ, 0, 6)}},
    {5, 1, false, 10, {10, 10, 10}, 6,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 10), R(GX, 0, 10), R(BX, 0, 10)}},
    {5, 1, true, 11, {9, 9, 9}, 9,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 9), R(RW, 10, 1), R(GX, 0, 9), R(GW, 10, 1),
      R(BX, 0, 9), R(BW, 10, 1)}},
    {5, 1, true, 12, {8, 8, 8}, 9,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 8), RV(RW, 10, 2), R(GX, 0, 8), RV(GW, 10, 2),
      R(BX, 0, 8), RV(BW, 10, 2)}},
    {5, 1, true, 16, {4, 4, 4}, 9,
     {R(RW, 0, 10), R(GW, 0, 10), R(BW, 0, 10), R(RX, 0, 4), RV(RW, 10, 6), R(GX, 0, 4), RV(GW, 10, 6),
      R(BX, 0, 4), RV(BW, 10, 6)}},
};
#undef R
#undef RV

struct bc6_block {
  // Mode of a 5-bit code (first byte, low 2 bits 2 or 3); -1 for the four
  // reserved codes. Codes whose low 2 bits are 0 or 1 are the 2-bit modes.
  static const int8_t code_mode[32];
};
// The column position is the low five bits of the block: code 2 gives row 2 of bc6_modes, code 3
// gives row 10, and codes 19, 23, 27 and 31 are reserved.
const int8_t bc6_block::code_mode[32] = {
    0, 1, 2,  10, 0, 1, 3,  11, 0, 1, 4, 12, 0, 1, 5, 13,
    0, 1, 6,  -1, 0, 1, 7,  -1, 0, 1, 8, -1, 0, 1, 9, -1,
};

// Masks to the given width, then flips and subtracts the sign bit. For 5 bits, 30 becomes (30 ^
// 16) - 16 = -2. Higher bits in v are ignored.
inline int sign_extend(int v, int bits) {
  const int m = 1 << (bits - 1);
  return ((v & ((1 << bits) - 1)) ^ m) - m;
}

// Spreads a quantised endpoint over 0..0xFFFF. Zero and the maximum are handled apart so that they
// reach the ends exactly; in between, 512 in 10 bits becomes 32800. The 16-bit mode passes through
// unchanged.
int unquantize_unsigned(int x, int bits) {
  if (bits >= 15) return x;
  if (x == 0) return 0;
  if (x == (1 << bits) - 1) return 0xFFFF;
  return ((x << 16) + 0x8000) >> bits;
}

// Works on the magnitude so that both signs scale alike, to the range -0x7FFF..0x7FFF. The >= also
// catches the most negative code: in 10 bits, -511 and -512 both give -0x7FFF.
int unquantize_signed(int x, int bits) {
  if (bits >= 16) return x;
  const bool neg = x < 0;
  if (neg) x = -x;
  int q;
  if (x == 0) q = 0;
  else if (x >= (1 << (bits - 1)) - 1) q = 0x7FFF;
  else q = ((x << 15) + 0x4000) >> (bits - 1);
  return neg ? -q : q;
}

// Scales by 31/64 so that the largest input, 0xFFFF, lands on 0x7BFF, the largest finite half
// float. Infinity and NaN patterns cannot come out. The integer result is used directly as the
// bits of the half.
inline uint16_t finish_unsigned(int x) { return uint16_t((x * 31) >> 6); }

// Half floats are sign and magnitude, so a negative value is scaled as a positive one and then
// gets the sign bit: -0x7FFF becomes 0xFBFF.
inline uint16_t finish_signed(int x) {
  return x < 0 ? uint16_t((((-x) * 31) >> 5) | 0x8000) : uint16_t((x * 31) >> 5);
}

// Writes 128 bytes, four half floats per texel. Endpoints pass through four stages whose order
// matters: gathering the runs, adding deltas, unquantising, and interpolating per texel.
void bc6_decode_block(const uint8_t *b, bool is_signed, uint8_t *out) {
  uint16_t texels[64];
  const unsigned low = b[0] & 3;
  const int mode = low < 2 ? int(low) : bc6_block::code_mode[b[0] & 0x1F];
  // Reserved codes decode to opaque black; 0x3C00 is 1.0 as a half float.
  if (mode < 0) {
    for (int i = 0; i < 16; i++) {
      texels[i * 4 + 0] = texels[i * 4 + 1] = texels[i * 4 + 2] = 0;
      texels[i * 4 + 3] = 0x3C00;
    }
    std::memcpy(out, texels, sizeof texels);
    return;
  }
  const bc6_mode_desc &m = bc6_modes[mode];
  block_bits r(b);
  r.pos = m.mode_bits;
  // Must start at zero because the runs are ORed in.
  int e[12] = {};
  for (int i = 0; i < m.run_count; i++) {
    const bc6_run &run = m.runs[i];
    uint32_t v = r.get(run.count);
    // Reversed runs hold the highest bit first. In the 16-bit mode the first bit of such a run
    // ends up as bit 5 here and, after the shift by 10, as bit 15 of the field.
    if (run.reversed) {
      uint32_t rv = 0;
      for (int k = 0; k < run.count; k++) rv |= ((v >> k) & 1) << (run.count - 1 - k);
      v = rv;
    }
    e[run.field] |= int(v << run.shift);
  }
  // The partition follows the runs directly, so it can be read just here, between the header loop
  // and the indices.
  const unsigned partition = m.regions == 2 ? r.get(5) : 0;
  const int n_endpoints = m.regions * 2;
  const int eb = m.endpoint_bits;

  // Deltas are added to w while still quantised, and the sum wraps to the endpoint width. With 10
  // bits, a base of 1000 and a delta of -2 give 998, while a base of 1 gives 1023.
  if (m.transformed) {
    for (int k = 1; k < n_endpoints; k++)
      for (int c = 0; c < 3; c++)
        e[k * 3 + c] = (e[c] + sign_extend(e[k * 3 + c], m.delta_bits[c])) & ((1 << eb) - 1);
  }
  // Sign extension comes after the masking above, which leaves the sums as plain bit patterns.
  for (int k = 0; k < n_endpoints * 3; k++)
    e[k] = is_signed ? unquantize_signed(sign_extend(e[k], eb), eb) : unquantize_unsigned(e[k], eb);

  uint16_t subsets = 0;
  uint32_t anchors = 1;
  if (m.regions == 2) {
    subsets = part2[partition];
    anchors |= 1u << anchor2[partition];
  }
  const unsigned ib = m.regions == 2 ? 3 : 4;
  const uint8_t *w = weights_for(ib);
  for (int i = 0; i < 16; i++) {
    // Anchors again read one bit less. Since r.get advances the stream, this must run once per
    // texel and in texel order.
    const int wi = w[r.get(ib - ((anchors >> i) & 1))];
    const int s = (subsets >> i) & 1;
    for (int c = 0; c < 3; c++) {
      // Each region owns six consecutive values, w and x for region 0, y and z for region 1, so s
      // * 6 finds the first endpoint and + 3 the second.
      const int v = interpolate(e[s * 6 + c], e[s * 6 + 3 + c], wi);
      texels[i * 4 + c] = is_signed ? finish_signed(v) : finish_unsigned(v);
    }
    texels[i * 4 + 3] = 0x3C00;
  }
  std::memcpy(out, texels, sizeof texels);
}

// ---------------------------------------------------------------------------
// Block dispatch

void bc2_alpha(const uint8_t *b, uint8_t *texels) {
  // Two 4-bit alphas share a byte, the even texel in the low half. Multiplying by 17 repeats the
  // nibble: 10 becomes 170, and 15 becomes 255.
  for (int i = 0; i < 16; i++) texels[i * 4 + 3] = uint8_t(((b[i >> 1] >> ((i & 1) * 4)) & 15) * 17);
}

// Fills a 4 x 4 scratch block tightly packed, 128 bytes for BC6H and 64 for the other kinds,
// whatever the image size; clipping is left to bc_decode.
void decode_block(int kind, const uint8_t *b, uint8_t *out) {
  uint8_t ch[16], ch2[16];
  switch (kind) {
    case BC_KIND_BC1:
      colour_block(b, true, out);
      // Overwrites the alpha of 0 that colour_block gives the fourth entry in three-colour mode,
      // so that entry shows as opaque black for this kind.
      for (int i = 0; i < 16; i++) out[i * 4 + 3] = 255;
      break;
    case BC_KIND_BC1_ALPHA:
      colour_block(b, true, out);
      break;
    case BC_KIND_BC2:
      // The colour half comes second in the block. Passing false keeps the four-colour palette
      // even when the first colour is not the larger one, as alpha is stored separately.
      colour_block(b + 8, false, out);
      bc2_alpha(b, out);
      break;
    case BC_KIND_BC3:
      colour_block(b + 8, false, out);
      channel_block(b, false, ch);
      for (int i = 0; i < 16; i++) out[i * 4 + 3] = ch[i];
      break;
    case BC_KIND_BC4_UNORM:
    case BC_KIND_BC4_SNORM: {
      const bool sgn = kind == BC_KIND_BC4_SNORM;
      channel_block(b, sgn, ch);
      for (int i = 0; i < 16; i++) {
        out[i * 4 + 0] = ch[i];
        out[i * 4 + 1] = out[i * 4 + 2] = 0;
        out[i * 4 + 3] = sgn ? 127 : 255;
      }
      break;
    }
    case BC_KIND_BC5_UNORM:
    case BC_KIND_BC5_SNORM: {
      const bool sgn = kind == BC_KIND_BC5_SNORM;
      channel_block(b, sgn, ch);
      channel_block(b + 8, sgn, ch2);
      for (int i = 0; i < 16; i++) {
        out[i * 4 + 0] = ch[i];
        out[i * 4 + 1] = ch2[i];
        out[i * 4 + 2] = 0;
        out[i * 4 + 3] = sgn ? 127 : 255;
      }
      break;
    }
    case BC_KIND_BC6H_UFLOAT:
    case BC_KIND_BC6H_SFLOAT:
      bc6_decode_block(b, kind == BC_KIND_BC6H_SFLOAT, out);
      break;
    case BC_KIND_BC7:
      bc7_block(b, out);
      break;
    default:
      std::memset(out, 0, 64);
      break;
  }
}

// The eight values of a single-channel block (BC4, and each half of BC5).
template <bool is_signed>
inline void channel_palette(const uint8_t *block, uint32_t *v) {
  int e0, e1;
  if (is_signed) {
    e0 = int8_t(block[0]);
    e1 = int8_t(block[1]);
    // In SNORM both -128 and -127 stand for -1.0. Clamping before the comparison below makes the
    // two codes choose the same palette.
    if (e0 == -128) e0 = -127;
    if (e1 == -128) e1 = -127;
  } else {
    e0 = block[0];
    e1 = block[1];
  }
  int p[8];
  p[0] = e0;
  p[1] = e1;
  // The order of the endpoints selects the palette. 200 and 100 give six steps between them, the
  // first being (1200 + 100) / 7, rounded to 186. 100 and 200 give four steps, the first being
  // 120, plus the two extremes of the range. Equal endpoints take the second form.
  if (e0 > e1) {
    for (int i = 1; i <= 6; i++) p[1 + i] = div_round(e0 * (7 - i) + e1 * i, 7);
  } else {
    for (int i = 1; i <= 4; i++) p[1 + i] = div_round(e0 * (5 - i) + e1 * i, 5);
    p[6] = is_signed ? -127 : 0;
    p[7] = is_signed ? 127 : 255;
  }
  // The cast to a byte comes first so that a negative value such as -127 is stored as 0x81,
  // without sign bits in the upper bytes, where decode_channels puts green and alpha.
  for (int i = 0; i < 8; i++) v[i] = uint8_t(p[i]);
}

// One block's texels into the image from its palettes (`green` null for
// BC4), rows and cols inside it; the full block's loops have fixed counts.
inline void put_channels(uint8_t *d, size_t row_bytes, const uint32_t *red, uint64_t ri, const uint32_t *green,
                         uint64_t gi, uint32_t rows, uint32_t cols) {
  for (uint32_t y = 0; y < rows; y++)
    for (uint32_t x = 0; x < cols; x++) {
      // Indices run row by row, three bits each, and keep their position in the full 4-wide block
      // even when cols is smaller. The largest shift is 45.
      const unsigned s = 3 * (y * 4 + x);
      uint32_t t = red[(ri >> s) & 7];
      if (green) t |= green[(gi >> s) & 7];
      // memcpy allows any alignment of the destination. The store uses the host's byte order, so
      // red comes first in memory on a little-endian host.
      std::memcpy(d + y * row_bytes + x * 4, &t, 4);
    }
}

// BC4 and BC5 straight into the image: each block's palettes become whole
// texels (the channel bytes in place, alpha set), and each texel is one
// 32-bit store into its row. The general path's block scratch, byte
// interleave and row copies were most of these formats' time. Edge blocks
// write only the texels inside the image, as the general path does.
// One form per kind, so that the sign's and the second channel's branches
// leave the block loop.
template <bool sgn, bool two>
void decode_channels(const uint8_t *src, uint32_t width, uint32_t height, uint8_t *dst) {
  // Alpha is one in the format's own scale: 127 for SNORM, 255 for UNORM. It is merged into the
  // red palette once per block instead of once per texel.
  const uint32_t alpha = (sgn ? 127u : 255u) << 24;
  const size_t bb = two ? 16 : 8;
  const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
  const size_t row_bytes = size_t(width) * 4;
  for (uint32_t by = 0; by < bh; by++) {
    // Rows left in the image, capped at 4. A height of 10 gives three block rows, the last with 2
    // rows of texels.
    const uint32_t rows = height - by * 4 < 4 ? height - by * 4 : 4;
    for (uint32_t bx = 0; bx < bw; bx++, src += bb) {
      const uint32_t cols = width - bx * 4 < 4 ? width - bx * 4 : 4;
      uint8_t *d = dst + (size_t(by) * 4 * width + size_t(bx) * 4) * 4;
      uint32_t red[8], green[8];
      channel_palette<sgn>(src, red);
      for (int i = 0; i < 8; i++) red[i] |= alpha;
      const uint64_t ri = load48(src + 2);
      // In the one-channel form green stays unset and gi stays 0; put_channels does not touch them
      // because it is given a null green pointer.
      uint64_t gi = 0;
      if constexpr (two) {
        channel_palette<sgn>(src + 8, green);
        for (int i = 0; i < 8; i++) green[i] <<= 8;
        gi = load48(src + 10);
      }
      const uint32_t *g = two ? green : nullptr;
      if (rows == 4 && cols == 4) {
        if constexpr (two)
          put_channels(d, row_bytes, red, ri, green, gi, 4, 4);
        else
          put_channels(d, row_bytes, red, ri, nullptr, 0, 4, 4);
      } else {
        put_channels(d, row_bytes, red, ri, g, gi, rows, cols);
      }
    }
  }
}

}  // namespace

// Returns 0 for an unknown kind, which bc_decode takes as its signal to clear the image.
size_t bc_block_bytes(int kind) {
  switch (kind) {
    case BC_KIND_BC1:
    case BC_KIND_BC1_ALPHA:
    case BC_KIND_BC4_UNORM:
    case BC_KIND_BC4_SNORM:
      return 8;
    case BC_KIND_BC2:
    case BC_KIND_BC3:
    case BC_KIND_BC5_UNORM:
    case BC_KIND_BC5_SNORM:
    case BC_KIND_BC6H_UFLOAT:
    case BC_KIND_BC6H_SFLOAT:
    case BC_KIND_BC7:
      return 16;
    default:
      return 0;
  }
}

// BC6H texels are four 16-bit floats. Unknown kinds also report 4, and that sets the size of the
// area bc_decode clears for them.
size_t bc_texel_bytes(int kind) {
  return kind == BC_KIND_BC6H_UFLOAT || kind == BC_KIND_BC6H_SFLOAT ? 8 : 4;
}

// Builds a four-entry RGBA palette from two 5-6-5 colours, then copies one entry per texel by its
// 2-bit index. The in-between colours are computed from the expanded 8-bit values.
void colour_block(const uint8_t *block, bool three_colour_allowed, uint8_t *texels) {
  const uint16_t c0 = load16(block), c1 = load16(block + 2);
  uint8_t pal[4][4];
  const uint16_t cs[2] = {c0, c1};
  for (int k = 0; k < 2; k++) {
    const int r = (cs[k] >> 11) & 31, g = (cs[k] >> 5) & 63, bl = cs[k] & 31;
    pal[k][0] = uint8_t((r << 3) | (r >> 2));
    pal[k][1] = uint8_t((g << 2) | (g >> 4));
    pal[k][2] = uint8_t((bl << 3) | (bl >> 2));
    pal[k][3] = 255;
  }
  // The raw 16-bit values are compared, not the expanded colours, and equal values choose the
  // three-colour form. Its fourth entry is transparent black.
  if (three_colour_allowed && c0 <= c1) {
    for (int c = 0; c < 3; c++) pal[2][c] = uint8_t((pal[0][c] + pal[1][c] + 1) >> 1);
    pal[2][3] = 255;
    std::memset(pal[3], 0, 4);
  } else {
    for (int c = 0; c < 3; c++) {
      // The + 1 rounds to the nearest: 255 and 0 give 511 / 3 = 170 here and 256 / 3 = 85 in the
      // next entry.
      pal[2][c] = uint8_t((2 * pal[0][c] + pal[1][c] + 1) / 3);
      pal[3][c] = uint8_t((pal[0][c] + 2 * pal[1][c] + 1) / 3);
    }
    pal[2][3] = pal[3][3] = 255;
  }
  uint32_t idx;
  std::memcpy(&idx, block + 4, 4);
  for (int i = 0; i < 16; i++) std::memcpy(texels + i * 4, pal[(idx >> (2 * i)) & 3], 4);
}

// Writes 16 bytes in texel order. Signed results are stored as two's complement bytes, so the
// caller has to know the sign of the format.
void channel_block(const uint8_t *block, bool is_signed, uint8_t *values) {
  uint32_t v[8];
  if (is_signed)
    channel_palette<true>(block, v);
  else
    channel_palette<false>(block, v);
  const uint64_t idx = load48(block + 2);
  for (int i = 0; i < 16; i++) values[i] = uint8_t(v[(idx >> (3 * i)) & 7]);
}

bool bc_decode(int kind, const void *source, size_t source_size, uint32_t width, uint32_t height,
               void *destination) {
  // An empty image succeeds before the source or the destination is touched.
  if (width == 0 || height == 0) return true;
  uint8_t *dst = static_cast<uint8_t *>(destination);
  const size_t tb = bc_texel_bytes(kind);
  const size_t bb = bc_block_bytes(kind);
  const size_t row_bytes = size_t(width) * tb;
  // An unknown kind yields a zeroed image and true. This comes before the size check, as no source
  // byte is read.
  if (bb == 0) {
    std::memset(dst, 0, row_bytes * height);
    return true;
  }
  const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
  // 64-bit products of 30-bit counts and a 16-byte block cannot wrap.
  if (source_size < uint64_t{bw} * bh * bb) return false;
  const uint8_t *src = static_cast<const uint8_t *>(source);
  // These kinds bypass the scratch block. decode_channels does no size check of its own, so the
  // dispatch must stay below the one above.
  switch (kind) {
    case BC_KIND_BC4_UNORM: return decode_channels<false, false>(src, width, height, dst), true;
    case BC_KIND_BC4_SNORM: return decode_channels<true, false>(src, width, height, dst), true;
    case BC_KIND_BC5_UNORM: return decode_channels<false, true>(src, width, height, dst), true;
    case BC_KIND_BC5_SNORM: return decode_channels<true, true>(src, width, height, dst), true;
    default: break;
  }
  // Sized for the largest texel, the 8 bytes of BC6H; the other kinds fill half of it.
  uint8_t scratch[16 * 8];
  for (uint32_t by = 0; by < bh; by++) {
    const uint32_t rows = height - by * 4 < 4 ? height - by * 4 : 4;
    for (uint32_t bx = 0; bx < bw; bx++) {
      decode_block(kind, src, scratch);
      src += bb;
      const uint32_t cols = width - bx * 4 < 4 ? width - bx * 4 : 4;
      uint8_t *d = dst + (size_t(by) * 4 * width + size_t(bx) * 4) * tb;
      // Scratch rows are always 4 texels apart while image rows are row_bytes apart. Copying just
      // cols texels keeps a clipped block from spilling into the next image row.
      for (uint32_t y = 0; y < rows; y++) std::memcpy(d + y * row_bytes, scratch + y * 4 * tb, cols * tb);
    }
  }
  return true;
}
