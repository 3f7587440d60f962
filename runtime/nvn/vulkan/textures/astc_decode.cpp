// ASTC LDR decoder. Everything that does not depend on the block's bits (block
// modes, weight infill steps, colour-range choice, trit and quint digits,
// unquantisation) is a table built at compile time, so decoding one block is
// table look-ups, one pass of integer sequence decoding for colours and one
// for weights, and a multiply-add per channel and texel. No allocation: the
// block decoder works in fixed arrays on the stack.
#include "astc_decode.h"

#include <array>
#include <cstring>

// Turns 16-byte ASTC blocks into 8-bit RGBA texels, one at a time or as a whole image cut to its
// width and height. An image is walked block by block, and each block goes through
// astc_decode_block to decode_block, which reads it from both ends: mode, partitions and endpoint
// modes from the low bits, weights from the top. The colour values get whatever lies between, so
// their range is known only once the weights' size is. A refused block is painted magenta and the
// walk goes on. The tables are constant and nothing else is shared between calls; the one order to
// keep is part_init before part_of.
constexpr uint8_t q_bits[ASTC_RANGES][3] = {
    {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {0, 0, 1}, {1, 1, 0}, {3, 0, 0}, {1, 0, 1},
    {2, 1, 0}, {4, 0, 0}, {2, 0, 1}, {3, 1, 0}, {5, 0, 0}, {3, 0, 1}, {4, 1, 0},
    {6, 0, 0}, {4, 0, 1}, {5, 1, 0}, {7, 0, 0}, {5, 0, 1}, {6, 1, 0}, {8, 0, 0},
};

namespace {

using u128 = unsigned __int128;
constexpr const uint8_t (&k_q_bits)[ASTC_RANGES][3] = q_bits;

// A row of the range table is {plain bits, trit flag, quint flag}, and a value is one base-3 or
// base-5 digit above its plain bits. Range 4, {1, 1, 0}, therefore has 2 * 3 = 6 levels.
constexpr uint32_t range_levels(uint32_t r) {
  return (1u << k_q_bits[r][0]) * (k_q_bits[r][1] ? 3u : 1u) * (k_q_bits[r][2] ? 5u : 1u);
}

// Five trits share 8 bits and three quints share 7, and a partial group rounds up: two trits take
// (16 + 4) / 5 = 4 bits, one quint takes (7 + 2) / 3 = 3. Callers pass a valid range, as r is not
// checked here.
constexpr uint32_t ise_bits_c(uint32_t count, uint32_t r) {
  return count * k_q_bits[r][0] + (k_q_bits[r][1] ? (8 * count + 4) / 5 : 0) +
         (k_q_bits[r][2] ? (7 * count + 2) / 3 : 0);
}

// ---- trit and quint digits of the packed groups ----

struct trit_table_t {
  uint8_t d[256][5];
};
// Expands each 8-bit code into five base-3 digits. There are 243 digit combinations for 256 codes,
// so some codes repeat a combination and no entry is left unset. Code 0xFF gives C = 31 and the
// digits 2, 1, 2, 2, 2, lowest first.
constexpr trit_table_t make_trits() {
  trit_table_t t{};
  for (uint32_t T = 0; T < 256; ++T) {
    auto bit = [T](int i) { return (T >> i) & 1u; };
    uint32_t C, t4, t3, t2, t1, t0;
    if (((T >> 2) & 7) == 7) {
      C = ((T >> 5) & 7) << 2 | (T & 3);
      t4 = 2;
      t3 = 2;
    } else {
      C = T & 0x1F;
      if (((T >> 5) & 3) == 3) {
        t4 = 2;
        t3 = bit(7);
      } else {
        t4 = bit(7);
        t3 = (T >> 5) & 3;
      }
    }
    auto cb = [C](int i) { return (C >> i) & 1u; };
    if ((C & 3) == 3) {
      t2 = 2;
      t1 = cb(4);
      // The low bit counts only while the high bit is clear, which keeps the digit at 2 or less.
      t0 = cb(3) << 1 | (cb(2) & (cb(3) ^ 1));
    } else if (((C >> 2) & 3) == 3) {
      t2 = 2;
      t1 = 2;
      t0 = C & 3;
    } else {
      t2 = cb(4);
      t1 = (C >> 2) & 3;
      t0 = cb(1) << 1 | (cb(0) & (cb(1) ^ 1));
    }
    t.d[T][0] = uint8_t(t0);
    t.d[T][1] = uint8_t(t1);
    t.d[T][2] = uint8_t(t2);
    t.d[T][3] = uint8_t(t3);
    t.d[T][4] = uint8_t(t4);
  }
  return t;
}
constexpr trit_table_t k_trits = make_trits();

struct quint_table_t {
  uint8_t d[128][3];
};
// Expands each 7-bit code into three base-5 digits. A field of three bits can hold 0 to 4
// directly; patterns that would mean 5 or more are used to flag a digit of 4 elsewhere.
constexpr quint_table_t make_quints() {
  quint_table_t t{};
  for (uint32_t Q = 0; Q < 128; ++Q) {
    auto bit = [Q](int i) { return (Q >> i) & 1u; };
    uint32_t q2, q1, q0;
    if (((Q >> 1) & 3) == 3 && ((Q >> 5) & 3) == 0) {
      q2 = bit(0) << 2 | (bit(4) & (bit(0) ^ 1)) << 1 | (bit(3) & (bit(0) ^ 1));
      q1 = 4;
      q0 = 4;
    } else {
      uint32_t C;
      if (((Q >> 1) & 3) == 3) {
        q2 = 4;
        C = ((Q >> 3) & 3) << 3 | ((~Q >> 5) & 3) << 1 | bit(0);
      } else {
        q2 = (Q >> 5) & 3;
        C = Q & 0x1F;
      }
      // A low field of 5 is no valid digit, so it marks q1 = 4 and the two bits above it carry q0
      // instead.
      if ((C & 7) == 5) {
        q1 = 4;
        q0 = (C >> 3) & 3;
      } else {
        q1 = (C >> 3) & 3;
        q0 = C & 7;
      }
    }
    t.d[Q][0] = uint8_t(q0);
    t.d[Q][1] = uint8_t(q1);
    t.d[Q][2] = uint8_t(q2);
  }
  return t;
}
constexpr quint_table_t k_quints = make_quints();

// ---- unquantisation ----

constexpr uint32_t k_wunq_size = 2 + 3 + 4 + 5 + 6 + 8 + 10 + 12 + 16 + 20 + 24 + 32;
static_assert(k_wunq_size == ASTC_WUNQ_SIZE);

// Level v of range r is at data[off[r] + v]. The ranges lie end to end, so range 4 starts at 2 + 3
// + 4 + 5 = 14.
struct wunq_t {
  uint8_t data[k_wunq_size];
  uint16_t off[12];
};
// Maps weight levels to 0..64. With trits or quints the lowest plain bit mirrors the value, so the
// table is not in rising order: range 4 gives 0, 64, 12, 52, 25, 39 for levels 0 to 5.
constexpr wunq_t make_wunq() {
  wunq_t w{};
  uint32_t pos = 0;
  for (uint32_t r = 0; r < 12; ++r) {
    w.off[r] = uint16_t(pos);
    const uint32_t n = k_q_bits[r][0], levels = range_levels(r);
    for (uint32_t v = 0; v < levels; ++v) {
      const uint32_t m = v & ((1u << n) - 1), D = v >> n;
      uint32_t T;
      if (!k_q_bits[r][1] && !k_q_bits[r][2]) {
        // Plain bits: replicate to 6 bits.
        uint32_t rep = 0, bits = 0;
        while (bits < 6) {
          rep = (rep << n) | m;
          bits += n;
        }
        // Replication can overshoot 6 bits, and the surplus low bits are dropped: 5-bit weights
        // build 10 bits and shift out 4.
        T = rep >> (bits - 6);
      } else if (n == 0) {
        T = k_q_bits[r][1] ? (D == 0 ? 0 : D == 1 ? 32 : 63)
                           : (D == 0 ? 0 : D == 1 ? 16 : D == 2 ? 32 : D == 3 ? 47 : 63);
      } else {
        const uint32_t A = (m & 1) ? 0x7F : 0;
        const uint32_t b = (m >> 1) & 1, c = (m >> 2) & 1;
        uint32_t B = 0, C = 0;
        if (k_q_bits[r][1]) {
          if (n == 1) C = 50;
          if (n == 2) C = 23, B = b * 0x45;
          if (n == 3) C = 11, B = c * 0x42 + b * 0x21;
        } else {
          if (n == 1) C = 28;
          if (n == 2) C = 13, B = b * 0x42;
        }
        T = D * C + B;
        T ^= A;
        T = (A & 0x20) | (T >> 2);
      }
      // Stretches 0..63 to 0..64, so that the largest weight selects the second endpoint exactly.
      // Two-bit weights become 0, 21, 43 and 64.
      if (T > 32) ++T;
      w.data[pos++] = uint8_t(T);
    }
  }
  return w;
}
constexpr wunq_t k_wunq = make_wunq();

constexpr uint32_t make_cunq_size() {
  uint32_t s = 0;
  for (uint32_t r = 0; r < ASTC_RANGES; ++r) s += range_levels(r);
  return s;
}
constexpr uint32_t k_cunq_size = make_cunq_size();
static_assert(k_cunq_size == ASTC_CUNQ_SIZE);

struct cunq_t {
  uint8_t data[k_cunq_size];
  uint16_t off[ASTC_RANGES];
};
// The same scheme as for weights, but to 0..255 and for all ranges. Range 4 gives 0, 255, 51, 204,
// 102, 153: odd levels count down from 255 while even ones count up from 0.
constexpr cunq_t make_cunq() {
  cunq_t c{};
  uint32_t pos = 0;
  for (uint32_t r = 0; r < ASTC_RANGES; ++r) {
    c.off[r] = uint16_t(pos);
    const uint32_t n = k_q_bits[r][0], levels = range_levels(r);
    const bool trit = k_q_bits[r][1], quint = k_q_bits[r][2];
    for (uint32_t v = 0; v < levels; ++v) {
      const uint32_t m = v & ((1u << n) - 1), D = v >> n;
      uint32_t T;
      if (!trit && !quint) {
        uint32_t rep = 0, bits = 0;
        while (bits < 8) {
          rep = (rep << n) | m;
          bits += n;
        }
        T = rep >> (bits - 8);
      } else if (n == 0) {
        // Ranges of 3 and 5 levels cannot hold colours (a block needs at
        // least 6); spread evenly so the table has no holes.
        T = (D * 255 + (levels - 1) / 2) / (levels - 1);
      } else {
        const uint32_t A = (m & 1) ? 0x1FF : 0;
        const uint32_t b = (m >> 1) & 1, cc = (m >> 2) & 1, d = (m >> 3) & 1, e = (m >> 4) & 1,
                       f = (m >> 5) & 1;
        uint32_t B = 0, C = 0;
        if (trit) {
          switch (n) {
            case 1: C = 204; break;
            case 2: C = 93, B = b * 0x116; break;
            case 3: C = 44, B = cc * 0x10A + b * 0x85; break;
            case 4: C = 22, B = d * 0x104 + cc * 0x82 + b * 0x41; break;
            case 5: C = 11, B = e * 0x102 + d * 0x81 + cc * 0x40 + b * 0x20; break;
            case 6: C = 5, B = f * 0x101 + e * 0x80 + d * 0x40 + cc * 0x20 + b * 0x10; break;
          }
        } else {
          switch (n) {
            case 1: C = 113; break;
            case 2: C = 54, B = b * 0x10C; break;
            case 3: C = 26, B = cc * 0x105 + b * 0x82; break;
            case 4: C = 13, B = d * 0x102 + cc * 0x81 + b * 0x40; break;
            case 5: C = 6, B = e * 0x101 + d * 0x80 + cc * 0x40 + b * 0x20; break;
          }
        }
        T = D * C + B;
        // Inverts all nine bits when the lowest plain bit is set. Level 3 of range 4: D = 1, T =
        // 204, 204 ^ 0x1FF = 307, and 0x80 | (307 >> 2) = 204.
        T ^= A;
        T = (A & 0x80) | (T >> 2);
      }
      c.data[pos++] = uint8_t(T);
    }
  }
  return c;
}
constexpr cunq_t k_cunq = make_cunq();

// ---- block modes ----

struct mode_info {
  uint8_t gw, gh;   // weight grid
  uint8_t dual;     // two weight planes
  uint8_t wrange;   // range index of the weights
  uint8_t wbits;    // bits the weights take
  uint8_t wcount;   // weights in the block, 0 for a reserved or unusable mode
};

// Unpacks an 11-bit block mode. An early return leaves the result zeroed, and wcount == 0 is what
// decode_block tests for. Mode 0x42: R = 4, A = 2, B = 0, so a 4x4 grid of 16 weights in range 2,
// which take 32 bits.
constexpr mode_info decode_mode(uint32_t m) {
  mode_info r{};
  uint32_t R = (m >> 4) & 1, H = (m >> 9) & 1, D = (m >> 10) & 1;
  const uint32_t A = (m >> 5) & 3;
  uint32_t x = 0, y = 0;
  if (m & 3) {
    // In this branch the two bits are not both 0, so R is at least 2 and the later R - 2 cannot
    // wrap. The other branch gets the same guarantee by returning when its two bits are 0.
    R |= (m & 3) << 1;
    uint32_t B = (m >> 7) & 3;
    switch ((m >> 2) & 3) {
      case 0: x = B + 4, y = A + 2; break;
      case 1: x = B + 8, y = A + 2; break;
      case 2: x = A + 2, y = B + 8; break;
      default:
        B &= 1;
        if (m & 0x100)
          x = B + 2, y = A + 2;
        else
          x = A + 2, y = B + 6;
        break;
    }
  } else {
    R |= ((m >> 2) & 3) << 1;
    if (((m >> 2) & 3) == 0) return r;
    const uint32_t B = (m >> 9) & 3;
    switch ((m >> 7) & 3) {
      case 0: x = 12, y = A + 2; break;
      case 1: x = A + 2, y = 12; break;
      // This layout spends bits 9 and 10 on the grid height, so they must not be read again as the
      // dual-plane and high-range flags.
      case 2: x = A + 6, y = B + 6, D = 0, H = 0; break;
      default:
        if (A == 0)
          x = 6, y = 10;
        else if (A == 1)
          x = 10, y = 6;
        else
          return r;
        break;
    }
  }
  const uint32_t count = x * y * (D + 1);
  const uint32_t range = (R - 2) + 6 * H;
  // Checked before the narrowing to 8 bits below, since a 12x12 grid with two planes would count
  // 288. The limits of 64 weights and 96 bits also size the weight arrays in decode_block.
  if (count > 64) return r;
  const uint32_t bits = ise_bits_c(count, range);
  if (bits < 24 || bits > 96) return r;
  r.gw = uint8_t(x);
  r.gh = uint8_t(y);
  r.dual = uint8_t(D);
  r.wrange = uint8_t(range);
  r.wbits = uint8_t(bits);
  r.wcount = uint8_t(count);
  return r;
}

struct mode_table_t {
  mode_info m[2048];
};
constexpr mode_table_t make_modes() {
  mode_table_t t{};
  for (uint32_t i = 0; i < 2048; ++i) t.m[i] = decode_mode(i);
  return t;
}
constexpr mode_table_t k_modes = make_modes();

// Colour range for `pairs` endpoint pairs (1..9) and the bits left for them:
// the largest range that fits, or 0xFF when not even 6 levels fit.
struct crange_t {
  uint8_t r[9][128];
};
// For one pair and 6 bits, two values fit range 4 (2 + 4 bits) and also range 5 (3 + 3 bits), so 5
// is stored; with 5 bits nothing fits and the entry is 0xFF.
constexpr crange_t make_crange() {
  crange_t t{};
  for (uint32_t p = 0; p < 9; ++p)
    for (uint32_t b = 0; b < 128; ++b) {
      uint8_t best = 0xFF;
      // Starts at range 4, the first with 6 levels. Later ranges overwrite earlier ones, so the
      // last that fits wins.
      for (uint32_t r = 4; r < ASTC_RANGES; ++r)
        if (ise_bits_c(2 * (p + 1), r) <= b) best = uint8_t(r);
      t.r[p][b] = best;
    }
  return t;
}
constexpr crange_t k_crange = make_crange();

// Weight infill steps along one axis: for a block dimension 4..12 and a grid
// dimension 2..12, each texel coordinate's grid index and 1/16 fraction.
struct infill_t {
  uint8_t j[9][11][12];
  uint8_t f[9][11][12];
  bool identity[9][11];  // grid equals block and every step lands on a grid point
};
// Places each texel on the weight grid in sixteenths of a grid step. A 4-wide block on a 2-wide
// grid has ds = 342 and steps 0, 5, 11, 16, so the last texel lands on grid point 1 with fraction
// 0.
constexpr infill_t make_infill() {
  infill_t t{};
  for (uint32_t d = 4; d <= 12; ++d)
    for (uint32_t g = 2; g <= 12; ++g) {
      const uint32_t ds = (1024 + d / 2) / (d - 1);
      bool ident = g == d;
      for (uint32_t i = 0; i < d; ++i) {
        const uint32_t gs = (ds * i * (g - 1) + 32) >> 6;
        t.j[d - 4][g - 2][i] = uint8_t(gs >> 4);
        t.f[d - 4][g - 2][i] = uint8_t(gs & 0xF);
        if ((gs >> 4) != i || (gs & 0xF) != 0) ident = false;
      }
      t.identity[d - 4][g - 2] = ident;
    }
  return t;
}
constexpr infill_t k_infill = make_infill();

// ---- bit access ----

inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;  // little-endian host
}

// Reads n bits from bit pos, for n below 32. A shift by 128 or more is undefined, hence the early
// zero.
inline uint32_t bits_at(u128 v, uint32_t pos, uint32_t n) {
  if (pos >= 128) return 0;
  return uint32_t(v >> pos) & ((1u << n) - 1);
}

// Decodes `count` values into out (which must hold count rounded up to a
// whole group: up to 4 extra entries are scribbled).
void ise_unpack(u128 field, uint32_t start, uint32_t count, uint32_t range, uint8_t *out) {
  const uint32_t len = ise_bits_c(count, range);
  u128 v = start >= 128 ? 0 : field >> start;
  // Clears what follows the sequence, so the digits missing from a partial last group are read as
  // zeros and not as bits of a neighbouring field.
  if (len < 128) v &= (u128(1) << len) - 1;
  const uint32_t n = k_q_bits[range][0];
  auto take = [&v](uint32_t k) {
    const uint32_t r = uint32_t(v) & ((1u << k) - 1);
    v >>= k;
    return r;
  };
  if (k_q_bits[range][1]) {
    for (uint32_t i = 0; i < count; i += 5) {
      uint32_t m[5], T;
      m[0] = take(n);
      // The packed digit code is interleaved with the plain bits: 2, 2, 1, 2 and 1 bits of it
      // follow the five values in turn. The order of the take calls is therefore the format
      // itself.
      T = take(2);
      m[1] = take(n);
      T |= take(2) << 2;
      m[2] = take(n);
      T |= take(1) << 4;
      m[3] = take(n);
      T |= take(2) << 5;
      m[4] = take(n);
      T |= take(1) << 7;
      const uint8_t *d = k_trits.d[T];
      for (uint32_t k = 0; k < 5; ++k) out[i + k] = uint8_t(d[k] << n | m[k]);
    }
  } else if (k_q_bits[range][2]) {
    for (uint32_t i = 0; i < count; i += 3) {
      uint32_t m[3], Q;
      m[0] = take(n);
      Q = take(3);
      m[1] = take(n);
      Q |= take(2) << 3;
      m[2] = take(n);
      Q |= take(2) << 5;
      const uint8_t *d = k_quints.d[Q];
      for (uint32_t k = 0; k < 3; ++k) out[i + k] = uint8_t(d[k] << n | m[k]);
    }
  } else {
    for (uint32_t i = 0; i < count; ++i) out[i] = uint8_t(take(n));
  }
}

// ---- colour endpoints ----

inline int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Base-and-offset modes: the top bit of a moves into b, which becomes the
// 8-bit base, and a becomes a signed 6-bit offset.
inline void bit_transfer_signed(int &a, int &b) {
  b >>= 1;
  b |= a & 0x80;
  a >>= 1;
  a &= 0x3F;
  if (a & 0x20) a -= 0x40;
}

inline void set4(int *e, int r, int g, int b, int a) {
  e[0] = r;
  e[1] = g;
  e[2] = b;
  e[3] = a;
}

// Averages red and green with blue, so (200, 100, 50) becomes (125, 75, 50). Base-and-offset
// callers pass sums that may lie outside 0..255 and clamp afterwards.
inline void blue_contract(int *e, int r, int g, int b, int a) { set4(e, (r + b) >> 1, (g + b) >> 1, b, a); }

// Decodes one partition's endpoints from its colour values. HDR modes give
// the error colour at both ends.
void decode_endpoints(uint32_t cem, const uint8_t *vv, int *e0, int *e1) {
  int v[8];
  for (int i = 0; i < 8; ++i) v[i] = vv[i];
  switch (cem) {
    case 0:
      set4(e0, v[0], v[0], v[0], 0xFF);
      set4(e1, v[1], v[1], v[1], 0xFF);
      return;
    case 1: {
      // The first value gives the low six bits of the base, the second its top two bits and a
      // 6-bit offset. 0x80 and 0x45 give 0x20 | 0x40 = 0x60 and then 0x60 + 5 = 0x65.
      const int l0 = (v[0] >> 2) | (v[1] & 0xC0);
      int l1 = l0 + (v[1] & 0x3F);
      if (l1 > 0xFF) l1 = 0xFF;
      set4(e0, l0, l0, l0, 0xFF);
      set4(e1, l1, l1, l1, 0xFF);
      return;
    }
    case 4:
      set4(e0, v[0], v[0], v[0], v[2]);
      set4(e1, v[1], v[1], v[1], v[3]);
      return;
    case 5:
      bit_transfer_signed(v[1], v[0]);
      bit_transfer_signed(v[3], v[2]);
      set4(e0, v[0], v[0], v[0], v[2]);
      set4(e1, clamp255(v[0] + v[1]), clamp255(v[0] + v[1]), clamp255(v[0] + v[1]), clamp255(v[2] + v[3]));
      return;
    case 6:
      // The first end is the second scaled by v[3] / 256, so even a scale of 255 leaves it
      // slightly darker: 255 * 255 >> 8 is 254.
      set4(e0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, 0xFF);
      set4(e1, v[0], v[1], v[2], 0xFF);
      return;
    case 8:
      // The order of the two sums is a hidden flag. When the second end is the darker one, the
      // ends trade places and both are blue-contracted: 200,100, 100,50, 50,20 gives e0 = (60, 35,
      // 20) and e1 = (125, 75, 50). Dropping the swap would run the weights backwards.
      if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
        set4(e0, v[0], v[2], v[4], 0xFF);
        set4(e1, v[1], v[3], v[5], 0xFF);
      } else {
        blue_contract(e0, v[1], v[3], v[5], 0xFF);
        blue_contract(e1, v[0], v[2], v[4], 0xFF);
      }
      return;
    case 9:
    case 13: {
      bit_transfer_signed(v[1], v[0]);
      bit_transfer_signed(v[3], v[2]);
      bit_transfer_signed(v[5], v[4]);
      int a0 = 0xFF, a1 = 0xFF;
      if (cem == 13) {
        bit_transfer_signed(v[7], v[6]);
        a0 = v[6];
        a1 = v[6] + v[7];
      }
      // Here the sign of the summed offsets is the flag, so the bit transfers must come first. In
      // the swapped case alpha changes ends too, though it is not contracted.
      if (v[1] + v[3] + v[5] >= 0) {
        set4(e0, v[0], v[2], v[4], a0);
        set4(e1, v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
      } else {
        blue_contract(e0, v[0] + v[1], v[2] + v[3], v[4] + v[5], a1);
        blue_contract(e1, v[0], v[2], v[4], a0);
      }
      // Clamping comes last because the blue contraction averages the unclamped sums; clamping
      // earlier would change its result.
      for (int c = 0; c < 4; ++c) {
        e0[c] = clamp255(e0[c]);
        e1[c] = clamp255(e1[c]);
      }
      return;
    }
    case 10:
      set4(e0, (v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, v[4]);
      set4(e1, v[0], v[1], v[2], v[5]);
      return;
    case 12:
      if (v[1] + v[3] + v[5] >= v[0] + v[2] + v[4]) {
        set4(e0, v[0], v[2], v[4], v[6]);
        set4(e1, v[1], v[3], v[5], v[7]);
      } else {
        blue_contract(e0, v[1], v[3], v[5], v[7]);
        blue_contract(e1, v[0], v[2], v[4], v[6]);
      }
      return;
    default:
      // Paints only the texels of this partition; the block still counts as decoded.
      set4(e0, 0xFF, 0, 0xFF, 0xFF);
      set4(e1, 0xFF, 0, 0xFF, 0xFF);
      return;
  }
}

// ---- partitions ----

inline uint32_t hash52(uint32_t p) {
  p ^= p >> 15;
  p *= 0xEEDE0891u;
  p ^= p >> 5;
  p += p << 16;
  p ^= p >> 7;
  p ^= p >> 3;
  p ^= p << 6;
  p ^= p >> 17;
  return p;
}

// ---- one block ----

// Interpolation in 16 bits with the high byte kept: ((e0 (64 - w) + e1 w +
// 32) >> 6) >> 8 equals (64 e0 + 32 + w (e1 - e0)) >> 14.
struct ends {
  // base holds 64 * e0 + 32, the rounding term included, and delta holds e1 - e0, both from 16-bit
  // ends. The largest base, 65535 * 64 + 32, fits easily in 32 bits.
  int32_t base[4];
  int32_t delta[4];
};

// The flags are template arguments so that the texel loop carries no test for them. Without Multi,
// part is not read and may be null; without Dual, w1 and ccs are ignored.
template <bool Multi, bool Dual>
inline void write_texels(uint32_t texels, const ends *ep, const uint8_t *part, const uint8_t *w0,
                         const uint8_t *w1, uint32_t ccs, uint8_t *out) {
  for (uint32_t t = 0; t < texels; ++t) {
    const ends &e = ep[Multi ? part[t] : 0];
    const int32_t wa = w0[t];
    int32_t w[4] = {wa, wa, wa, wa};
    // The second plane drives just the channel chosen by ccs; the other three keep the first
    // plane's weight.
    if (Dual) w[ccs] = w1[t];
    for (int c = 0; c < 4; ++c) out[t * 4 + c] = uint8_t((e.base[c] + w[c] * e.delta[c]) >> 14);
  }
}

// Fills the block with one colour. The extent coordinates are checked but otherwise unused: they
// must be all ones or properly ordered on both axes. Each channel is 16 bits wide and its high
// byte is kept, so 0x80FF gives 0x80.
bool decode_void_extent(uint64_t lo, uint64_t hi, uint32_t texels, uint8_t *out) {
  // HDR flag clear, both reserved bits set.
  if (((lo >> 9) & 7) != 6) return false;
  const uint32_t s0 = (lo >> 12) & 0x1FFF, s1 = (lo >> 25) & 0x1FFF;
  const uint32_t t0 = (lo >> 38) & 0x1FFF, t1 = (lo >> 51) & 0x1FFF;
  const bool all_ones = (s0 & s1 & t0 & t1) == 0x1FFF;
  if (!all_ones && !(s0 < s1 && t0 < t1)) return false;
  const uint8_t px[4] = {uint8_t(hi >> 8), uint8_t(hi >> 24), uint8_t(hi >> 40), uint8_t(hi >> 56)};
  for (uint32_t t = 0; t < texels; ++t) memcpy(out + t * 4, px, 4);
  return true;
}

// Returns false before writing to out when the block is refused. bw and bh must be 4..12, as they
// index the infill tables and the fixed arrays hold at most 12 * 12 = 144 texels.
bool decode_block(const uint8_t *block, uint32_t bw, uint32_t bh, bool srgb, uint8_t *out) {
  const uint64_t lo = load64(block), hi = load64(block + 8);
  const uint32_t texels = bw * bh;
  // Must precede the mode lookup: these bits also form a mode that the table marks as unusable.
  if ((lo & 0x1FF) == 0x1FC) return decode_void_extent(lo, hi, texels, out);

  const mode_info &m = k_modes.m[lo & 0x7FF];
  if (!m.wcount || m.gw > bw || m.gh > bh) return false;
  const uint32_t parts = uint32_t((lo >> 11) & 3) + 1;
  if (m.dual && parts == 4) return false;

  const u128 bits = u128(hi) << 64 | lo;
  // Lowest bit taken by the fields at the top of the block. It moves down as the extra
  // endpoint-mode bits and then the plane selector are claimed, in that order; what remains above
  // config_bits is colour data.
  int below = 128 - m.wbits;
  uint32_t cem[4] = {0, 0, 0, 0};
  uint32_t config_bits;
  if (parts == 1) {
    cem[0] = (lo >> 13) & 0xF;
    config_bits = 17;
  } else {
    const uint32_t sel = (lo >> 23) & 0x3F;
    // Low bits of 0 mean that all partitions share the mode in the upper four bits.
    if ((sel & 3) == 0) {
      for (uint32_t p = 0; p < parts; ++p) cem[p] = sel >> 2;
    } else {
      // The full field is 2 bits of base class, one class bit per partition and two mode bits per
      // partition: 2 + 3 * parts. Six are in sel, so three partitions need 5 more, stored just
      // below the weights.
      const uint32_t extra = 3 * parts - 4;
      below -= int(extra);
      const uint32_t field = sel | bits_at(bits, uint32_t(below), extra) << 6;
      const uint32_t base = (field & 3) - 1;
      for (uint32_t p = 0; p < parts; ++p) {
        const uint32_t cls = base + ((field >> (2 + p)) & 1);
        cem[p] = cls << 2 | ((field >> (2 + parts + 2 * p)) & 3);
      }
    }
    config_bits = 29;
  }
  uint32_t ccs = 0;
  if (m.dual) {
    below -= 2;
    ccs = bits_at(bits, uint32_t(below), 2);
  }

  uint32_t pairs = 0;
  // An endpoint mode's class, its upper two bits, is its pair count minus one. The limit of 9
  // pairs matches the 18 values cv is sized for and the first dimension of k_crange.
  for (uint32_t p = 0; p < parts; ++p) pairs += (cem[p] >> 2) + 1;
  if (pairs > 9) return false;
  const int cbits = below - int(config_bits);
  if (cbits < 0) return false;
  // The range is not stored in the block but follows from the space left. With 32 weight bits, one
  // partition and one plane, cbits is 96 - 17 = 79; three pairs then need 6 * 8 = 48 bits at full
  // range, so range 20 is used.
  const uint32_t crange = k_crange.r[pairs - 1][cbits];
  if (crange == 0xFF) return false;

  // Colour values, unquantised to 0..255.
  uint8_t cv[18 + 5];
  ise_unpack(bits, config_bits, pairs * 2, crange, cv);
  const uint8_t *cq = k_cunq.data + k_cunq.off[crange];
  for (uint32_t i = 0; i < pairs * 2; ++i) cv[i] = cq[cv[i]];

  ends ep[4];
  {
    // Widens the ends to 16 bits: linear bytes are replicated (255 * 257 = 65535), sRGB bytes get
    // 0x80 as their low half. Halfway between linear 0 and 255, (32 + 32 * 65535) >> 14 gives 128.
    const uint32_t lo16 = srgb ? 128 : 0;
    const uint32_t mul = srgb ? 256 : 257;
    uint32_t at = 0;
    for (uint32_t p = 0; p < parts; ++p) {
      int e0[4], e1[4];
      decode_endpoints(cem[p], cv + at, e0, e1);
      at += ((cem[p] >> 2) + 1) * 2;
      for (int c = 0; c < 4; ++c) {
        const int32_t x0 = int32_t(uint32_t(e0[c]) * mul + lo16);
        const int32_t x1 = int32_t(uint32_t(e1[c]) * mul + lo16);
        ep[p].base[c] = x0 * 64 + 32;
        ep[p].delta[c] = x1 - x0;
      }
    }
  }

  // Weights sit bit-reversed at the top of the block.
  const u128 rev = u128(__builtin_bitreverse64(lo)) << 64 | __builtin_bitreverse64(hi);
  uint8_t wq[64 + 5];
  ise_unpack(rev, 0, m.wcount, m.wrange, wq);
  const uint8_t *wu = k_wunq.data + k_wunq.off[m.wrange];
  const uint32_t planes = m.dual ? 2 : 1;
  const uint32_t grid = m.gw * m.gh;
  // Grid weights per plane, padded so that the infill's zero-weighted
  // neighbours past the last row stay inside the array.
  uint8_t gwt[2][64 + 16];
  for (uint32_t p = 0; p < planes; ++p) {
    // Two planes are stored interleaved: even positions belong to the first, odd ones to the
    // second.
    for (uint32_t i = 0; i < grid; ++i) gwt[p][i] = wu[wq[i * planes + p]];
    memset(gwt[p] + grid, 0, 16);
  }

  uint8_t tw[2][144];
  const uint32_t ix = m.gw - 2, iy = m.gh - 2;
  const uint8_t *wsrc[2] = {gwt[0], gwt[1]};
  if (k_infill.identity[bw - 4][ix] && k_infill.identity[bh - 4][iy]) {
    // Grid equals the block: the weights are the texels' own.
  } else {
    const uint8_t *jx = k_infill.j[bw - 4][ix], *fx = k_infill.f[bw - 4][ix];
    const uint8_t *jy = k_infill.j[bh - 4][iy], *fy = k_infill.f[bh - 4][iy];
    const uint32_t gw = m.gw;
    for (uint32_t p = 0; p < planes; ++p) {
      const uint8_t *g = gwt[p];
      uint8_t *o = tw[p];
      for (uint32_t y = 0; y < bh; ++y) {
        const uint32_t ft = fy[y], row = jy[y] * gw;
        for (uint32_t x = 0; x < bw; ++x) {
          const uint32_t fs = fx[x];
          const uint32_t v0 = row + jx[x];
          // Bilinear factors in sixteenths, built from one rounded product so that they add up to
          // 16. For fs = 5 and ft = 11: w11 = 3, w10 = 8, w01 = 2, w00 = 3. The result therefore
          // stays within 0..64.
          const uint32_t w11 = (fs * ft + 8) >> 4;
          const uint32_t w10 = ft - w11, w01 = fs - w11, w00 = 16 - fs - ft + w11;
          o[y * bw + x] =
              uint8_t((g[v0] * w00 + g[v0 + 1] * w01 + g[v0 + gw] * w10 + g[v0 + gw + 1] * w11 + 8) >> 4);
        }
      }
      wsrc[p] = tw[p];
    }
  }

  if (parts == 1) {
    if (m.dual)
      write_texels<false, true>(texels, ep, nullptr, wsrc[0], wsrc[1], ccs, out);
    else
      write_texels<false, false>(texels, ep, nullptr, wsrc[0], wsrc[1], 0, out);
    return true;
  }

  part_state ps;
  part_init(&ps, uint32_t(lo >> 13) & 0x3FF, parts, texels);
  uint8_t part[144];
  for (uint32_t y = 0; y < bh; ++y)
    for (uint32_t x = 0; x < bw; ++x) part[y * bw + x] = uint8_t(part_of(&ps, x, y));
  if (m.dual)
    write_texels<true, true>(texels, ep, part, wsrc[0], wsrc[1], ccs, out);
  else
    write_texels<true, false>(texels, ep, part, wsrc[0], wsrc[1], 0, out);
  return true;
}

}  // namespace

template <typename T, size_t N>
constexpr std::array<T, N> to_array(const T (&a)[N]) {
  std::array<T, N> r{};
  for (size_t i = 0; i < N; ++i) r[i] = a[i];
  return r;
}

// Copies of the compile-time tables outside the unnamed namespace. Level v of range r is at
// data[off[r] + v], and r must be within the offset table, which for weights has 12 entries.
constexpr std::array<uint8_t, ASTC_WUNQ_SIZE> wunq_data = to_array(k_wunq.data);
constexpr std::array<uint16_t, 12> wunq_off = to_array(k_wunq.off);
constexpr std::array<uint8_t, ASTC_CUNQ_SIZE> cunq_data = to_array(k_cunq.data);
constexpr std::array<uint16_t, ASTC_RANGES> cunq_off = to_array(k_cunq.off);

// Gives 0 for an unknown range, where ise_decode likewise leaves its output untouched.
uint32_t ise_bits(uint32_t count, uint32_t range) {
  return range < ASTC_RANGES ? ise_bits_c(count, range) : 0;
}

void ise_decode(const uint8_t bits[16], uint32_t start, uint32_t count, uint32_t range, uint8_t *out) {
  if (range >= ASTC_RANGES) return;
  const u128 field = u128(load64(bits + 8)) << 64 | load64(bits);
  uint8_t tmp[5];
  // Whole groups straight into out, the tail through a small buffer so that
  // nothing past out[count - 1] is written.
  const uint32_t group = k_q_bits[range][1] ? 5 : k_q_bits[range][2] ? 3 : 1;
  const uint32_t whole = count / group * group;
  if (whole) ise_unpack(field, start, whole, range, out);
  if (whole < count) {
    // Whole groups fill whole bits, so the tail starts exactly here. Seven values of range 1: five
    // take 8 bits, and the last two are read from start + 8 with a length of 4 bits.
    const uint32_t skip = ise_bits_c(whole, range);
    ise_unpack(field, start + skip, count - whole, range, tmp);
    memcpy(out + whole, tmp, count - whole);
  }
}

// Prepares the state that part_of reads, for one seed, partition count and block size. The seed is
// cut to 10 bits, so that adding (count - 1) * 1024 gives each count its own hash inputs.
void part_init(part_state *st, uint32_t seed, uint32_t count, uint32_t block_texels) {
  seed &= 0x3FF;
  st->count = uint8_t(count);
  // Small blocks double their coordinates in part_of. A 6x5 block has 30 texels and is doubled;
  // 6x6 has 36 and is not.
  st->shift = block_texels < 31 ? 1 : 0;
  const uint32_t rnum = hash52(seed + (count - 1) * 1024);
  uint8_t s[12];
  for (int i = 0; i < 8; ++i) s[i] = uint8_t((rnum >> (4 * i)) & 0xF);
  s[8] = uint8_t((rnum >> 18) & 0xF);
  s[9] = uint8_t((rnum >> 22) & 0xF);
  s[10] = uint8_t((rnum >> 26) & 0xF);
  // This nibble wraps round the hash word: bits 30 and 31, then bits 0 and 1.
  s[11] = uint8_t(((rnum >> 30) | (rnum << 2)) & 0xF);
  // A nibble squared is at most 225, so it still fits in a byte.
  for (auto &v : s) v = uint8_t(v * v);
  uint32_t sh1, sh2;
  if (seed & 1) {
    sh1 = (seed & 2) ? 4 : 5;
    sh2 = count == 3 ? 6 : 5;
  } else {
    sh1 = count == 3 ? 6 : 5;
    sh2 = (seed & 2) ? 4 : 5;
  }
  // Even entries multiply x and odd ones y, so the two shifts stretch the pattern differently
  // along each axis. Seed 2 with three partitions shifts x factors by 6 and y factors by 4.
  for (int i = 0; i < 8; ++i) st->mul[i] = uint8_t(s[i] >> ((i & 1) ? sh2 : sh1));
  st->add[0] = (rnum >> 14) & 0x3F;
  st->add[1] = (rnum >> 10) & 0x3F;
  st->add[2] = (rnum >> 6) & 0x3F;
  st->add[3] = (rnum >> 2) & 0x3F;
}

// Evaluates one linear function per partition, modulo 64, and picks the largest; ties go to the
// lower index. Partitions beyond count stay at 0 and cannot win, because an earlier one is then at
// least as large.
uint32_t part_of(const part_state *st, uint32_t x, uint32_t y) {
  if (st->count <= 1) return 0;
  x <<= st->shift;
  y <<= st->shift;
  const uint32_t a = (st->mul[0] * x + st->mul[1] * y + st->add[0]) & 0x3F;
  const uint32_t b = (st->mul[2] * x + st->mul[3] * y + st->add[1]) & 0x3F;
  const uint32_t c = st->count >= 3 ? (st->mul[4] * x + st->mul[5] * y + st->add[2]) & 0x3F : 0;
  const uint32_t d = st->count >= 4 ? (st->mul[6] * x + st->mul[7] * y + st->add[3]) & 0x3F : 0;
  if (a >= b && a >= c && a >= d) return 0;
  if (b >= c && b >= d) return 1;
  if (c >= d) return 2;
  return 3;
}

// Returns 1 for a decoded block. On 0, texels is filled with magenta if the block size is within
// 4..12 and is left untouched otherwise.
int astc_decode_block(const uint8_t *block, uint32_t bw, uint32_t bh, bool srgb, uint8_t *texels) {
  static constexpr uint8_t magenta[4] = {255, 0, 255, 255};
  if (bw < 4 || bw > 12 || bh < 4 || bh > 12) return 0;
  if (decode_block(block, bw, bh, srgb, texels)) return 1;
  for (uint32_t t = 0; t < bw * bh; ++t) memcpy(texels + t * 4, magenta, 4);
  return 0;
}

// Writes tightly packed rows of width * 4 bytes. False means a bad block size or too little source
// data, and nothing is written then; blocks that cannot be decoded turn magenta without changing
// the result. An empty image succeeds.
bool astc_decode_ldr(const uint8_t *src, size_t src_size, uint32_t width, uint32_t height, uint32_t bw,
                     uint32_t bh, bool srgb, uint8_t *dst) {
  if (bw < 4 || bw > 12 || bh < 4 || bh > 12) return false;
  if (width == 0 || height == 0) return true;
  // Rounds up in 64 bits, as width + bw - 1 could wrap in 32. A width of 10 with 4-wide blocks
  // gives 3 block columns.
  const uint32_t bx_count = uint32_t((uint64_t(width) + bw - 1) / bw);
  const uint32_t by_count = uint32_t((uint64_t(height) + bh - 1) / bh);
  // Counts whole blocks in the source, so a trailing partial block does not help; dividing also
  // avoids an overflow in blocks * 16.
  if (src_size / 16 < uint64_t{bx_count} * by_count) return false;
  const size_t row_bytes = size_t(width) * 4;
  uint8_t scratch[12 * 12 * 4];
  for (uint32_t by = 0; by < by_count; ++by) {
    const uint32_t y0 = by * bh;
    const uint32_t rows = height - y0 < bh ? height - y0 : bh;
    for (uint32_t bx = 0; bx < bx_count; ++bx) {
      const uint8_t *blk = src + (size_t(by) * bx_count + bx) * 16;
      const uint32_t x0 = bx * bw;
      uint8_t *at = dst + size_t(y0) * row_bytes + size_t(x0) * 4;
      if (width == bw && rows == bh) {
        // One block wide: the block's rows are the image's rows.
        astc_decode_block(blk, bw, bh, srgb, at);
        continue;
      }
      astc_decode_block(blk, bw, bh, srgb, scratch);
      // Edge blocks are decoded in full and then cropped: at width 10 with 4-wide blocks the third
      // column copies 2 texels per row. Writing such a block straight to dst would spill into the
      // next row or past the end.
      const uint32_t cols = width - x0 < bw ? width - x0 : bw;
      for (uint32_t r = 0; r < rows; ++r) memcpy(at + r * row_bytes, scratch + r * bw * 4, size_t(cols) * 4);
    }
  }
  return true;
}
