#include "nvn/vulkan/textures/tegra_layout.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include <immintrin.h>
#include <unistd.h>

namespace {

// Exponents beyond this cannot describe a real block; capping them keeps
// every shift below the width of a 64-bit value.
constexpr uint32_t k_max_exponent = 31;

constexpr uint64_t k_gob_bytes = 512;

// Bytes of the last-level cache, as the kernel describes it (the highest
// cache level of CPU 0); 0 when it does not say. The C library's own figure
// can be the whole package's under a hypervisor (eight times the cache that
// CPU 0 shares with its neighbours), which would keep surfaces far larger
// than the real cache going through it.
uint64_t last_level_cache_bytes() {
  uint64_t best_level = 0, bytes = 0;
  for (int index = 0; index < 8; index++) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    std::ifstream level_file(dir + "level"), size_file(dir + "size");
    uint64_t level = 0, size = 0;
    std::string unit;
    if (!(level_file >> level) || !(size_file >> size)) break;
    size_file >> unit;
    if (unit == "K") size <<= 10;
    if (unit == "M") size <<= 20;
    if (level > best_level) best_level = level, bytes = size;
  }
  if (bytes > 0) return bytes;
  const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
  return l3 > 0 ? static_cast<uint64_t>(l3) : 0;
}

// Level copies of at least this many bytes write around the cache. While
// source and destination together fit comfortably in the last-level cache
// (half of it, as memcpy keeps such copies cached too), a cached copy stays
// there from one use to the next and streamed stores would push every line
// out to memory: at 1-4 MiB that ran at a third of a cached memcpy. Beyond
// it the destination leaves the cache anyway, and skipping the
// read-for-ownership of each of its lines saves a third of the traffic.
uint64_t stream_threshold() {
  const uint64_t llc = last_level_cache_bytes();
  if (llc == 0) return 4u << 20;
  return std::clamp<uint64_t>(llc / 4, 256u << 10, 64u << 20);
}
// Found on the first copy rather than among the static initialisers, so
// that loading the library reads no files. 0: not found yet.
std::atomic<uint64_t> g_stream_bytes{0};
uint64_t stream_bytes() {
  uint64_t v = g_stream_bytes.load(std::memory_order_relaxed);
  if (v == 0) {
    v = stream_threshold();
    g_stream_bytes.store(v, std::memory_order_relaxed);
  }
  return v;
}

// Whole GOB rows move in 64-byte vectors where the CPU has them: one
// streamed store then fills a whole destination line, which frees its
// write-combining buffer for the reads of the scattered GOBs far sooner than
// four 16-byte stores do. Tests switch it off to check the 16-byte form on
// the same machine.
// The CPU model is read here first: this runs among the static
// initialisers, whose order against the one that fills it is not ours.
bool cpu_has_wide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}
std::atomic<bool> g_wide{cpu_has_wide()};

// GOB rows through the cache move in 32-byte vectors where the CPU has
// them: half the loads and stores of the 16-byte form, which is what bounds
// a copy whose surface the cache holds. Tests switch it off like g_wide.
bool cpu_has_half_wide() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
std::atomic<bool> g_half_wide{cpu_has_half_wide()};

inline uint32_t shr(uint32_t v, uint32_t n) { return n >= 32 ? 0 : v >> n; }
inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Sizes saturate at the largest value instead of wrapping round: a layout
// too large to exist must never price as a small allocation.
constexpr uint64_t k_saturated = UINT64_MAX;
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? k_saturated : r;
}
inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? k_saturated : r;
}
// 512 << shift, saturated.
inline uint64_t gob_bytes_shl(uint32_t shift) { return shift > 54 ? k_saturated : k_gob_bytes << shift; }

// Bytes of the block-linear side of a level copy of this shape: whole blocks
// of 512 << (bh + bd) bytes, gobs_wide across, enough rows and slices of
// them for every row and slice.
uint64_t span_of(uint64_t blocks_wide, uint64_t rows, uint64_t depth, uint64_t bpb, uint32_t bh, uint32_t bd) {
  const uint64_t slices = ceil_div(depth, uint64_t{1} << bd);
  const uint64_t block_rows = ceil_div(rows, uint64_t{8} << bh);
  const uint64_t gobs_wide = ceil_div(sat_mul(blocks_wide, bpb), 64);
  return sat_mul(sat_mul(sat_mul(slices, block_rows), gobs_wide), gob_bytes_shl(bh + bd));
}

struct block_geometry {
  uint32_t bpb, bw, bh;
};

block_geometry geometry_of(const format_info *f) {
  if (!f) return {0, 1, 1};
  return {f->bytes_per_block, std::max<uint32_t>(f->block_width, 1),
          std::max<uint32_t>(f->block_height, 1)};
}

struct level_shape {
  tegra_level_rec rec;
  uint64_t size;
};

level_shape shape_of(const tegra_layout *l, uint32_t n) {
  const block_geometry g = geometry_of(l->format);
  level_shape s{};
  tegra_level_rec &r = s.rec;
  r.width = std::max<uint32_t>(shr(l->width, n), 1);
  r.height = std::max<uint32_t>(shr(l->height, n), 1);
  r.depth = std::max<uint32_t>(shr(l->depth, n), 1);
  r.blocks_wide = static_cast<uint32_t>(ceil_div(r.width, g.bw));
  r.blocks_high = static_cast<uint32_t>(ceil_div(r.height, g.bh));

  // Small levels use a smaller block: it shrinks while half of it still
  // holds all rows (or, for depth, all slices).
  uint32_t e = std::min(l->block_height_log2, k_max_exponent);
  while (e > 0 && (uint64_t{8} << (e - 1)) >= r.blocks_high) e--;
  uint32_t t = std::min(l->block_depth_log2, k_max_exponent);
  const uint32_t slices = shr(l->depth, n);  // no minimum of 1 here
  while (t > 0 && (uint64_t{1} << (t - 1)) >= slices) t--;
  r.block_height_log2 = e;
  r.block_depth_log2 = t;

  s.size = span_of(r.blocks_wide, r.blocks_high, r.depth, g.bpb, e, t);
  return s;
}

// Sum of the sizes of levels 0 .. count - 1. From level 32 on every level is
// 1 x 1 x 1 texel and has the same size, so long chains cost nothing extra.
uint64_t levels_size(const tegra_layout *l, uint32_t count) {
  const uint32_t direct = std::min<uint32_t>(count, 32);
  uint64_t sum = 0;
  for (uint32_t n = 0; n < direct; n++) sum = sat_add(sum, shape_of(l, n).size);
  if (count > 32) sum = sat_add(sum, sat_mul(count - 32, shape_of(l, 32).size));
  return sum;
}

// Where bytes 0..15 of row r lie inside a GOB. Rows pair up in 64-byte lines
// that alternate 16 bytes of the even row and 16 of the odd one; the lower
// 256 bytes hold bytes 0..31 of all eight rows, the upper 256 bytes 32..63.
constexpr uint32_t k_row_offset[8] = {0, 16, 64, 80, 128, 144, 192, 208};

inline uint32_t piece_offset(uint32_t x) { return ((x >> 5) & 1) * 256 + ((x >> 4) & 1) * 32; }

template <bool to_packed>
inline void move(uint8_t *gob, uint8_t *packed, size_t len) {
  if (to_packed)
    std::memcpy(packed, gob, len);
  else
    std::memcpy(gob, packed, len);
}

// `stream` writes around the cache, for surfaces much larger than it: the
// destination is not read back soon, and skipping the read-for-ownership of
// every written line saves a third of the memory traffic. It needs a 16-byte
// aligned destination, and pays off only when each 64-byte line of the
// destination is written whole by consecutive stores (see copy_level).
template <bool stream>
inline void store16(uint8_t *to, __m128i v) {
  if (stream)
    _mm_stream_si128(reinterpret_cast<__m128i *>(to), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
}
inline __m128i load16(const uint8_t *from) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(from)); }

// A whole GOB into a block-linear destination. Each pair of rows fills one
// 64-byte line of the lower half (their left 32 bytes, interleaved by 16)
// and one of the upper half (their right 32); both rows' 64 bytes are read
// first, then the two lines are written in address order.
template <bool stream>
inline void gob_from_rows(uint8_t *gob, const uint8_t *packed, uint64_t row_bytes) {
  for (uint32_t pair = 0; pair < 4; pair++) {
    const uint8_t *p0 = packed + 2 * pair * row_bytes;
    const uint8_t *p1 = p0 + row_bytes;
    const __m128i a0 = load16(p0), a1 = load16(p0 + 16), a2 = load16(p0 + 32), a3 = load16(p0 + 48);
    const __m128i b0 = load16(p1), b1 = load16(p1 + 16), b2 = load16(p1 + 32), b3 = load16(p1 + 48);
    uint8_t *lo = gob + pair * 64;
    uint8_t *hi = lo + 256;
    store16<stream>(lo, a0), store16<stream>(lo + 16, b0), store16<stream>(lo + 32, a1), store16<stream>(lo + 48, b1);
    store16<stream>(hi, a2), store16<stream>(hi + 16, b2), store16<stream>(hi + 32, a3), store16<stream>(hi + 48, b3);
  }
}

// A whole GOB out to eight packed rows: each row's four 16-byte pieces are
// gathered from the GOB, then written as one 64-byte run, so that each
// packed line is finished by four consecutive stores. Interleaving two rows'
// stores instead leaves streamed lines half-written in the write-combining
// buffers and runs at a third of the speed.
template <bool stream>
inline void gob_to_rows(const uint8_t *gob, uint8_t *packed, uint64_t row_bytes) {
  for (uint32_t r = 0; r < 8; r++) {
    const uint8_t *from = gob + k_row_offset[r];
    const __m128i a = load16(from), b = load16(from + 32), c = load16(from + 256), d = load16(from + 288);
    uint8_t *to = packed + r * row_bytes;
    store16<stream>(to, a), store16<stream>(to + 16, b), store16<stream>(to + 32, c), store16<stream>(to + 48, d);
  }
}

template <bool to_packed, bool stream>
inline void gob_full(uint8_t *gob, uint8_t *packed, uint64_t row_bytes) {
  if (to_packed)
    gob_to_rows<stream>(gob, packed, row_bytes);
  else
    gob_from_rows<stream>(gob, packed, row_bytes);
}

// How many GOBs ahead the block-linear side is fetched. Consecutive GOBs of
// a GOB row lie a whole block apart (8 KiB at the usual block height), a new
// page each, where the hardware prefetcher does not follow.
constexpr uint64_t k_prefetch_gobs = 4;

// A GOB cut by the bottom or right edge: `rows` rows of `bytes` bytes.
template <bool to_packed>
void gob_partial(uint8_t *gob, uint8_t *packed, uint64_t row_bytes, uint32_t rows, uint32_t bytes) {
  for (uint32_t r = 0; r < rows; r++) {
    uint8_t *p = packed + r * row_bytes;
    for (uint32_t x = 0; x < bytes; x += 16)
      move<to_packed>(gob + k_row_offset[r] + piece_offset(x), p + x, std::min<uint32_t>(16, bytes - x));
  }
}

// Fetches the eight lines of the GOB k_prefetch_gobs ahead in this GOB row,
// for reading (deswizzle) or for writing (swizzle).
template <bool to_packed>
inline void prefetch_gob(const uint8_t *bl_row, uint64_t gx, uint64_t full_gobs, uint64_t block_bytes) {
  if (gx + k_prefetch_gobs >= full_gobs) return;
  const uint8_t *ahead = bl_row + (gx + k_prefetch_gobs) * block_bytes;
  for (uint32_t line = 0; line < 8; line++) __builtin_prefetch(ahead + line * 64, to_packed ? 0 : 1, 3);
}

// A whole row of whole GOBs (`gobs` of them) out to eight packed rows that
// start `shift` 16-byte pieces (1 to 3) past a 64-byte line, streamed in
// whole lines: each line holds the last `shift` pieces of one GOB's row and
// the first 4 - shift of the next one's, so every GOB's pieces wait in
// `carry` for the next GOB. The partial lines at the ends of each row are
// written through the cache; they hold bytes of the neighbouring rows, which
// cached stores leave alone.
template <uint32_t shift>
void gob_row_to_rows_shifted(const uint8_t *bl_row, uint64_t block_bytes, uint64_t gobs, uint8_t *packed,
                             uint64_t row_bytes) {
  __m128i carry[8][shift];
  const uint32_t head = 4 - shift;  // pieces of a GOB's row in the line that starts inside it
  for (uint64_t gx = 0; gx < gobs; gx++) {
    prefetch_gob<true>(bl_row, gx, gobs, block_bytes);
    const uint8_t *gob = bl_row + gx * block_bytes;
    for (uint32_t r = 0; r < 8; r++) {
      const uint8_t *from = gob + k_row_offset[r];
      const __m128i cur[4] = {load16(from), load16(from + 32), load16(from + 256), load16(from + 288)};
      uint8_t *to = packed + r * row_bytes + gx * 64;  // 16 * shift past a line
      if (gx == 0) {
        for (uint32_t i = 0; i < head; i++) store16<false>(to + 16 * i, cur[i]);
      } else {
        uint8_t *line = to - 16 * shift;
        for (uint32_t i = 0; i < shift; i++) store16<true>(line + 16 * i, carry[r][i]);
        for (uint32_t i = 0; i < head; i++) store16<true>(line + 16 * (shift + i), cur[i]);
      }
      for (uint32_t i = 0; i < shift; i++) carry[r][i] = cur[head + i];
    }
  }
  for (uint32_t r = 0; r < 8; r++) {
    uint8_t *to = packed + r * row_bytes + gobs * 64 - 16 * shift;
    for (uint32_t i = 0; i < shift; i++) store16<false>(to + 16 * i, carry[r][i]);
  }
}

// The same GOB-row copies in 64-byte vectors (see g_wide). Each runs a whole
// row of `gobs` whole GOBs, so that the switch to the wider instructions
// happens once per row rather than per GOB.
#define TEGRA_WIDE __attribute__((target("avx512f")))

template <bool stream>
TEGRA_WIDE inline void store64(uint8_t *to, __m512i v) {
  if (stream)
    _mm512_stream_si512(reinterpret_cast<__m512i *>(to), v);
  else
    _mm512_storeu_si512(to, v);
}

// Rows 2n and 2n + 1 of a GOB from its lines n (their bytes 0..31,
// interleaved by 16) and n + 4 (their bytes 32..63): the even row takes the
// even 16-byte lanes of both lines, the odd row the odd ones.
TEGRA_WIDE inline __m512i even_row(__m512i lo, __m512i hi) { return _mm512_shuffle_i64x2(lo, hi, 0x88); }
TEGRA_WIDE inline __m512i odd_row(__m512i lo, __m512i hi) { return _mm512_shuffle_i64x2(lo, hi, 0xDD); }

template <bool stream, bool fetch>
TEGRA_WIDE void gob_row_to_rows_wide(const uint8_t *bl_row, uint64_t block_bytes, uint64_t gobs, uint8_t *packed,
                                     uint64_t row_bytes) {
  for (uint64_t gx = 0; gx < gobs; gx++) {
    if (fetch) prefetch_gob<true>(bl_row, gx, gobs, block_bytes);
    const uint8_t *gob = bl_row + gx * block_bytes;
    uint8_t *to = packed + gx * 64;
    for (uint32_t pair = 0; pair < 4; pair++) {
      const __m512i lo = _mm512_loadu_si512(gob + pair * 64), hi = _mm512_loadu_si512(gob + 256 + pair * 64);
      store64<stream>(to + 2 * pair * row_bytes, even_row(lo, hi));
      store64<stream>(to + (2 * pair + 1) * row_bytes, odd_row(lo, hi));
    }
  }
}

// The eight rows of a GOB, each in one vector.
TEGRA_WIDE inline void gob_rows_wide(const uint8_t *gob, __m512i rows[8]) {
  for (uint32_t pair = 0; pair < 4; pair++) {
    const __m512i lo = _mm512_loadu_si512(gob + pair * 64), hi = _mm512_loadu_si512(gob + 256 + pair * 64);
    rows[2 * pair] = even_row(lo, hi);
    rows[2 * pair + 1] = odd_row(lo, hi);
  }
}

// 16-byte lanes first .. end - 1 of v to `to` onwards, through the cache.
template <uint32_t first, uint32_t end>
TEGRA_WIDE inline void store_lanes(uint8_t *to, __m512i v) {
  if constexpr (first < end) {
    store16<false>(to, _mm512_extracti32x4_epi32(v, first));
    store_lanes<first + 1, end>(to + 16, v);
  }
}

// gob_row_to_rows_shifted in 64-byte vectors: each whole line joins the
// last `shift` pieces of one GOB's row and the first 4 - shift of the next
// one's. The partial lines at both ends of each row take 16-byte cached
// stores, which leave the neighbouring rows' bytes alone; masked 64-byte
// stores there made the whole copy a third slower. Through the cache too,
// these whole-line stores beat the 16-byte form (by a tenth at 1-4 MiB);
// the block-linear side is fetched ahead only when streaming, as a
// surface the cache holds needs no prefetch (see copy_level).
template <uint32_t shift, bool stream>
TEGRA_WIDE void gob_row_to_rows_shifted_wide(const uint8_t *bl_row, uint64_t block_bytes, uint64_t gobs,
                                             uint8_t *packed, uint64_t row_bytes) {
  constexpr uint32_t head = 4 - shift;
  // The first GOB's rows go out apart, so that the loop carries the rows
  // in registers: a branch on the first GOB inside it kept them on the
  // stack, eight more stores a GOB queued behind the copy's own.
  __m512i prev[8];
  gob_rows_wide(bl_row, prev);
  for (uint32_t r = 0; r < 8; r++) store_lanes<0, head>(packed + r * row_bytes, prev[r]);
  for (uint64_t gx = 1; gx < gobs; gx++) {
    if (stream) prefetch_gob<true>(bl_row, gx, gobs, block_bytes);
    __m512i rows[8];
    gob_rows_wide(bl_row + gx * block_bytes, rows);
    uint8_t *line = packed + gx * 64 - 16 * shift;
    for (uint32_t r = 0; r < 8; r++) {
      store64<stream>(line + r * row_bytes, _mm512_alignr_epi64(rows[r], prev[r], 2 * head));
      prev[r] = rows[r];
    }
  }
  for (uint32_t r = 0; r < 8; r++) store_lanes<head, 4>(packed + r * row_bytes + (gobs - 1) * 64 + 16 * head, prev[r]);
}

// Eight packed rows into a row of GOBs: lines n and n + 4 of a GOB from
// rows 2n and 2n + 1, the lower line taking both rows' first 32 bytes
// interleaved by 16, the upper line their last 32.
template <bool stream, bool fetch>
TEGRA_WIDE void gob_row_from_rows_wide(uint8_t *bl_row, uint64_t block_bytes, uint64_t gobs, const uint8_t *packed,
                                       uint64_t row_bytes) {
  const __m512i lo_lanes = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i hi_lanes = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  for (uint64_t gx = 0; gx < gobs; gx++) {
    if (fetch) prefetch_gob<false>(bl_row, gx, gobs, block_bytes);
    uint8_t *gob = bl_row + gx * block_bytes;
    const uint8_t *from = packed + gx * 64;
    __m512i rows[8];
    for (uint32_t r = 0; r < 8; r++) rows[r] = _mm512_loadu_si512(from + r * row_bytes);
    for (uint32_t pair = 0; pair < 4; pair++)
      store64<stream>(gob + pair * 64, _mm512_permutex2var_epi64(rows[2 * pair], lo_lanes, rows[2 * pair + 1]));
    for (uint32_t pair = 0; pair < 4; pair++)
      store64<stream>(gob + 256 + pair * 64,
                      _mm512_permutex2var_epi64(rows[2 * pair], hi_lanes, rows[2 * pair + 1]));
  }
}

// gob_row_from_rows_wide into GOBs that start `shift` 16-byte pieces past a
// line, so that each GOB covers seven whole lines and parts of two more:
// the whole ones join the tail of one GOB line and the head of the next,
// and the two partial ones, which the GOBs above and below share, take
// 16-byte cached stores that leave their bytes alone.
template <uint32_t shift, bool stream, bool fetch>
TEGRA_WIDE void gob_row_from_rows_shifted_wide(uint8_t *bl_row, uint64_t block_bytes, uint64_t gobs,
                                               const uint8_t *packed, uint64_t row_bytes) {
  constexpr uint32_t head = 4 - shift;
  const __m512i lo_lanes = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i hi_lanes = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  for (uint64_t gx = 0; gx < gobs; gx++) {
    if (fetch) prefetch_gob<false>(bl_row, gx, gobs, block_bytes);
    uint8_t *gob = bl_row + gx * block_bytes;
    const uint8_t *from = packed + gx * 64;
    __m512i rows[8], lines[8];
    for (uint32_t r = 0; r < 8; r++) rows[r] = _mm512_loadu_si512(from + r * row_bytes);
    for (uint32_t pair = 0; pair < 4; pair++) {
      lines[pair] = _mm512_permutex2var_epi64(rows[2 * pair], lo_lanes, rows[2 * pair + 1]);
      lines[pair + 4] = _mm512_permutex2var_epi64(rows[2 * pair], hi_lanes, rows[2 * pair + 1]);
    }
    uint8_t *line = gob - 16 * shift;
    store_lanes<0, head>(gob, lines[0]);
    for (uint32_t n = 1; n < 8; n++) store64<stream>(line + 64 * n, _mm512_alignr_epi64(lines[n], lines[n - 1], 2 * head));
    store_lanes<head, 4>(line + 64 * 8, lines[7]);
  }
}

// A row of whole GOBs through the cache in 32-byte vectors. Swizzling, two
// rows' first (or last) 32 bytes give the lower (or upper) line of their
// pair by swapping 16-byte halves; deswizzling is the same swap backwards.
// Nothing is prefetched: the form serves copies the cache holds, where the
// prefetches only took load slots (a tenth of the time at 1 MiB).
#define TEGRA_HALF_WIDE __attribute__((target("avx2")))

TEGRA_HALF_WIDE inline __m256i load32(const uint8_t *from) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
}
TEGRA_HALF_WIDE inline void store32(uint8_t *to, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), v); }

template <bool to_packed>
TEGRA_HALF_WIDE void gob_row_half_wide(uint8_t *bl_row, uint64_t block_bytes, uint64_t gobs, uint8_t *packed,
                                       uint64_t row_bytes) {
  for (uint64_t gx = 0; gx < gobs; gx++) {
    uint8_t *gob = bl_row + gx * block_bytes;
    uint8_t *rows = packed + gx * 64;
    for (uint32_t pair = 0; pair < 4 && to_packed; pair++) {
      uint8_t *lo = gob + pair * 64, *hi = lo + 256;
      uint8_t *r0 = rows + 2 * pair * row_bytes, *r1 = r0 + row_bytes;
      {
        const __m256i l0 = load32(lo), l1 = load32(lo + 32), h0 = load32(hi), h1 = load32(hi + 32);
        store32(r0, _mm256_permute2x128_si256(l0, l1, 0x20));
        store32(r0 + 32, _mm256_permute2x128_si256(h0, h1, 0x20));
        store32(r1, _mm256_permute2x128_si256(l0, l1, 0x31));
        store32(r1 + 32, _mm256_permute2x128_si256(h0, h1, 0x31));
      }
    }
    if (!to_packed) {
      // Swizzling, the GOB is written in address order: the lower half from
      // all eight rows' first 32 bytes, then the upper half from their last
      // 32 (which the first pass left in the L1 cache).
      for (uint32_t half = 0; half < 2; half++)
        for (uint32_t pair = 0; pair < 4; pair++) {
          uint8_t *line = gob + half * 256 + pair * 64;
          const uint8_t *r0 = rows + 2 * pair * row_bytes + half * 32, *r1 = r0 + row_bytes;
          const __m256i a = load32(r0), b = load32(r1);
          store32(line, _mm256_permute2x128_si256(a, b, 0x20));
          store32(line + 32, _mm256_permute2x128_si256(a, b, 0x31));
        }
    }
  }
}

// One row of whole GOBs in the wide form, written the way copy_level chose:
// streamed in whole lines or cached, in lines made of two GOBs' pieces when
// `shift` says the written side starts inside a line, and with the
// block-linear side fetched ahead when `fetch` says the cache does not hold
// the surface.
template <bool to_packed, uint32_t shift>
void gob_row_wide_shifted(bool stream, bool fetch, uint8_t *bl_row, uint64_t block_bytes, uint64_t gobs,
                          uint8_t *packed, uint64_t row_bytes) {
  if (to_packed && shift == 0) {
    if (stream)
      gob_row_to_rows_wide<true, true>(bl_row, block_bytes, gobs, packed, row_bytes);
    else if (fetch)
      gob_row_to_rows_wide<false, true>(bl_row, block_bytes, gobs, packed, row_bytes);
    else
      gob_row_to_rows_wide<false, false>(bl_row, block_bytes, gobs, packed, row_bytes);
  } else if constexpr (to_packed) {
    if (stream)
      gob_row_to_rows_shifted_wide<shift, true>(bl_row, block_bytes, gobs, packed, row_bytes);
    else
      gob_row_to_rows_shifted_wide<shift, false>(bl_row, block_bytes, gobs, packed, row_bytes);
  } else if (shift == 0) {
    if (stream)
      gob_row_from_rows_wide<true, false>(bl_row, block_bytes, gobs, packed, row_bytes);
    else if (fetch)
      gob_row_from_rows_wide<false, true>(bl_row, block_bytes, gobs, packed, row_bytes);
    else
      gob_row_from_rows_wide<false, false>(bl_row, block_bytes, gobs, packed, row_bytes);
  } else {
    if (stream)
      gob_row_from_rows_shifted_wide<shift, true, false>(bl_row, block_bytes, gobs, packed, row_bytes);
    else if (fetch)
      gob_row_from_rows_shifted_wide<shift, false, true>(bl_row, block_bytes, gobs, packed, row_bytes);
    else
      gob_row_from_rows_shifted_wide<shift, false, false>(bl_row, block_bytes, gobs, packed, row_bytes);
  }
}

template <bool to_packed>
void gob_row_wide(uint32_t shift, bool stream, bool fetch, uint8_t *bl_row, uint64_t block_bytes, uint64_t gobs,
                  uint8_t *packed, uint64_t row_bytes) {
  switch (shift) {
    case 0: return gob_row_wide_shifted<to_packed, 0>(stream, fetch, bl_row, block_bytes, gobs, packed, row_bytes);
    case 1: return gob_row_wide_shifted<to_packed, 1>(stream, fetch, bl_row, block_bytes, gobs, packed, row_bytes);
    case 2: return gob_row_wide_shifted<to_packed, 2>(stream, fetch, bl_row, block_bytes, gobs, packed, row_bytes);
    default: return gob_row_wide_shifted<to_packed, 3>(stream, fetch, bl_row, block_bytes, gobs, packed, row_bytes);
  }
}

template <bool to_packed>
void copy_level(uint8_t *bl, uint8_t *packed, uint32_t blocks_wide, uint32_t rows, uint32_t depth,
                uint32_t bpb, uint32_t bh, uint32_t bd) {
  const uint64_t row_bytes = uint64_t{blocks_wide} * bpb;
  if (depth == 0 || rows == 0 || row_bytes == 0) return;
  bh = std::min(bh, k_max_exponent);
  bd = std::min(bd, k_max_exponent);

  const uint64_t gobs_wide = ceil_div(row_bytes, 64);
  const uint64_t blocks_high = ceil_div(rows, uint64_t{8} << bh);
  const uint64_t block_bytes = k_gob_bytes << (bh + bd);
  const uint64_t block_row_bytes = gobs_wide * block_bytes;
  const uint64_t slice_bytes = uint64_t{rows} * row_bytes;
  const uint64_t height_mask = (uint64_t{1} << bh) - 1;
  const uint64_t depth_mask = (uint64_t{1} << bd) - 1;
  const uint64_t full_gobs = row_bytes / 64;
  const uint32_t tail_bytes = static_cast<uint32_t>(row_bytes % 64);
  const uint32_t gob_rows = static_cast<uint32_t>(ceil_div(rows, 8));

  // Streamed stores must fill whole 64-byte lines: ones that straddle lines
  // fill the write-combining buffers only partly and are several times
  // slower than cached stores. A swizzle writes each GOB as eight whole
  // lines when the GOBs start on lines; a deswizzle writes each GOB's 64
  // bytes of a row as one line when the packed side and its rows start on
  // lines.
  const bool aligned = to_packed ? reinterpret_cast<uintptr_t>(packed) % 64 == 0 && row_bytes % 64 == 0
                                 : reinterpret_cast<uintptr_t>(bl) % 64 == 0;
  const uint64_t copy_bytes = slice_bytes * depth;
  const uint64_t stream_from = stream_bytes();
  const bool stream = copy_bytes >= stream_from && aligned;
  // A packed side 16, 32 or 48 bytes past a line: written as whole lines
  // made of the pieces of two neighbouring GOBs; streamed in the 16-byte
  // form, and in the wide form both streamed and through the cache.
  const uint32_t shift = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(packed) % 64 / 16);
  const bool rows_shifted = to_packed && !aligned && row_bytes % 64 == 0 &&
                            reinterpret_cast<uintptr_t>(packed) % 16 == 0 && full_gobs >= 2;
  const bool stream_shifted = rows_shifted && copy_bytes >= stream_from;
  // A block-linear side 16, 32 or 48 bytes past a line: the wide form
  // writes each GOB's seven whole lines from two GOB lines' pieces.
  const uint32_t bl_shift = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bl) % 64 / 16);
  const bool bl_shifted = !to_packed && reinterpret_cast<uintptr_t>(bl) % 16 == 0 && bl_shift != 0;
  // Copies of surfaces the cache holds take the 32-byte form when its
  // stores land inside lines, that is when every row the copy writes starts
  // 32 bytes into one or on one: stores across two lines made a copy whose
  // destination starts 16 bytes past a line a quarter slower than 16-byte
  // ones. No form prefetches there: the hardware already keeps the lines
  // coming, and eight prefetches a GOB only took load slots and fill
  // buffers from the copy itself (a tenth of the time at 1-4 MiB).
  const bool in_cache = copy_bytes < stream_from;
  const bool written_on_32 = to_packed ? reinterpret_cast<uintptr_t>(packed) % 32 == 0 && row_bytes % 32 == 0
                                       : reinterpret_cast<uintptr_t>(bl) % 32 == 0;
  const bool half_wide = g_half_wide.load(std::memory_order_relaxed) && in_cache && written_on_32;
  // 64-byte stores that straddle lines cost two cache accesses each, so the
  // wide form takes only rows whose stores land on whole lines. Deswizzling
  // a surface the cache holds into rows that start 32 bytes into a line,
  // the 32-byte form does as well with simpler stores.
  const bool wide = g_wide.load(std::memory_order_relaxed) &&
                    (aligned || bl_shifted || stream_shifted || (rows_shifted && !half_wide));
  // A shifted swizzle streams only from 4 MiB on: each GOB's two partial
  // lines go through the cache either way, shared with the GOBs above and
  // below, and up to that size keeping its whole lines there too is faster.
  const uint64_t swizzle_stream_from = bl_shifted ? std::max<uint64_t>(stream_from, 4u << 20) : stream_from;
  const bool wide_stream = to_packed ? copy_bytes >= stream_from : copy_bytes >= swizzle_stream_from;

  // Walk the packed side in order, eight rows (one row of GOBs) at a time:
  // the packed side stays eight sequential streams, and every GOB on the
  // block-linear side is 512 contiguous bytes.
  for (uint32_t z = 0; z < depth; z++) {
    uint8_t *bl_slice = bl + (z >> bd) * blocks_high * block_row_bytes;
    const uint64_t z_in_block = (z & depth_mask) << bh;
    uint8_t *packed_slice = packed + z * slice_bytes;
    for (uint32_t gy = 0; gy < gob_rows; gy++) {
      uint8_t *bl_row = bl_slice + (gy >> bh) * block_row_bytes + (z_in_block | (gy & height_mask)) * k_gob_bytes;
      uint8_t *packed_rows = packed_slice + uint64_t{gy} * 8 * row_bytes;
      const uint32_t n_rows = static_cast<uint32_t>(std::min<uint64_t>(8, rows - uint64_t{gy} * 8));
      if (n_rows == 8 && half_wide && !to_packed) {
        // A swizzle the cache holds: the 32-byte form's swap of halves beat
        // the wide form's two-source lane permutes (by a tenth at 4 MiB,
        // with neither of them prefetching).
        gob_row_half_wide<to_packed>(bl_row, block_bytes, full_gobs, packed_rows, row_bytes);
      } else if (n_rows == 8 && wide && full_gobs > 0) {
        gob_row_wide<to_packed>(to_packed ? shift : bl_shift, wide_stream, !in_cache, bl_row, block_bytes,
                                full_gobs, packed_rows, row_bytes);
      } else if (n_rows == 8 && stream_shifted) {
        if (shift == 1) gob_row_to_rows_shifted<1>(bl_row, block_bytes, full_gobs, packed_rows, row_bytes);
        if (shift == 2) gob_row_to_rows_shifted<2>(bl_row, block_bytes, full_gobs, packed_rows, row_bytes);
        if (shift == 3) gob_row_to_rows_shifted<3>(bl_row, block_bytes, full_gobs, packed_rows, row_bytes);
      } else if (n_rows == 8 && stream) {
        for (uint64_t gx = 0; gx < full_gobs; gx++) {
          // Streamed block-linear stores need no lines fetched.
          if (to_packed) prefetch_gob<to_packed>(bl_row, gx, full_gobs, block_bytes);
          gob_full<to_packed, true>(bl_row + gx * block_bytes, packed_rows + gx * 64, row_bytes);
        }
      } else if (n_rows == 8 && half_wide) {
        gob_row_half_wide<to_packed>(bl_row, block_bytes, full_gobs, packed_rows, row_bytes);
      } else if (n_rows == 8) {
        for (uint64_t gx = 0; gx < full_gobs; gx++) {
          if (!in_cache) prefetch_gob<to_packed>(bl_row, gx, full_gobs, block_bytes);
          gob_full<to_packed, false>(bl_row + gx * block_bytes, packed_rows + gx * 64, row_bytes);
        }
      } else {
        for (uint64_t gx = 0; gx < full_gobs; gx++)
          gob_partial<to_packed>(bl_row + gx * block_bytes, packed_rows + gx * 64, row_bytes, n_rows, 64);
      }
      if (tail_bytes)
        gob_partial<to_packed>(bl_row + full_gobs * block_bytes, packed_rows + full_gobs * 64, row_bytes,
                               n_rows, tail_bytes);
    }
  }
  if (stream || stream_shifted || (wide && wide_stream)) _mm_sfence();
}

}  // namespace

uint64_t tegra_set_stream_bytes(uint64_t bytes) {
  g_stream_bytes.store(bytes, std::memory_order_relaxed);
  return stream_bytes();
}

bool tegra_set_wide_copies(bool allow) {
  g_wide.store(allow && cpu_has_wide(), std::memory_order_relaxed);
  return g_wide.load(std::memory_order_relaxed);
}

bool tegra_set_half_wide_copies(bool allow) {
  g_half_wide.store(allow && cpu_has_half_wide(), std::memory_order_relaxed);
  return g_half_wide.load(std::memory_order_relaxed);
}

uint32_t tegra_default_block_height_log2(uint32_t rows) {
  const uint64_t v = uint64_t{rows} + 7;
  if (v < 16) return 0;
  if (v < 24) return 1;
  if (v < 40) return 2;
  if (v < 72) return 3;
  return 4;
}

void tegra_layout_init(tegra_layout *layout) {
  const block_geometry g = geometry_of(layout->format);
  layout->block_height_log2 = tegra_default_block_height_log2(static_cast<uint32_t>(ceil_div(layout->height, g.bh)));
  const uint32_t d = layout->depth;
  uint32_t bd;
  if (d < 2)
    bd = 0;
  else if (d == 2)
    bd = 1;
  else if (d <= 4)
    bd = 2;
  else if (d <= 8)
    bd = 3;
  else if (d <= 16)
    bd = 4;
  else
    bd = 5;
  layout->block_depth_log2 = bd;
}

tegra_level_rec *tegra_level(tegra_level_rec *out, const tegra_layout *layout, uint32_t level) {
  *out = shape_of(layout, level).rec;
  out->offset = levels_size(layout, level);
  return out;
}

uint64_t tegra_layer_size(const tegra_layout *layout) {
  uint64_t size = levels_size(layout, layout->levels);
  if (layout->layers >= 2 && size != k_saturated) {
    const uint64_t align = k_gob_bytes << std::min(layout->block_height_log2, k_max_exponent);
    size = sat_mul(ceil_div(size, align), align);
  }
  return size;
}

uint64_t tegra_total_size(const tegra_layout *layout) {
  return sat_mul(tegra_layer_size(layout), std::max<uint32_t>(layout->layers, 1));
}

uint64_t tegra_level_span(uint32_t blocks_wide, uint32_t rows, uint32_t depth, uint32_t bpb, uint32_t bh,
                          uint32_t bd) {
  if (depth == 0 || rows == 0 || uint64_t{blocks_wide} * bpb == 0) return 0;
  return span_of(blocks_wide, rows, depth, bpb, std::min(bh, k_max_exponent), std::min(bd, k_max_exponent));
}

bool tegra_deswizzle(const void *block_linear, uint64_t block_linear_size, void *packed, uint32_t blocks_wide,
                     uint32_t rows, uint32_t depth, uint32_t bpb, uint32_t bh, uint32_t bd) {
  if (tegra_level_span(blocks_wide, rows, depth, bpb, bh, bd) > block_linear_size) return false;
  // The block-linear side is only read in this direction.
  copy_level<true>(const_cast<uint8_t *>(static_cast<const uint8_t *>(block_linear)),
                   static_cast<uint8_t *>(packed), blocks_wide, rows, depth, bpb, bh, bd);
  return true;
}

void tegra_swizzle(const void *packed, void *block_linear, uint32_t blocks_wide, uint32_t rows,
                   uint32_t depth, uint32_t bpb, uint32_t bh, uint32_t bd) {
  // The packed side is only read in this direction.
  copy_level<false>(static_cast<uint8_t *>(block_linear),
                    const_cast<uint8_t *>(static_cast<const uint8_t *>(packed)), blocks_wide, rows, depth, bpb,
                    bh, bd);
}
