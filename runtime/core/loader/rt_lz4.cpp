// LZ4 block decoder. Every read and write is checked against its buffer
// before it happens. The fast paths copy whole chunks (which may run past the
// end of a literal run or match, never past a buffer) and are taken only where
// both buffers have room for every chunk; near the ends the copies are exact.
// Bytes between the returned length and dst_cap may have been overwritten.
#include "rt_lz4.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

inline void copy16(uint8_t *d, const uint8_t *s) { memcpy(d, s, 16); }

// The little-endian 16-bit match offset, in one load.
inline size_t read_offset(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
  return v;
}

// i % offset for offsets 1..15: a short-period match is built from the
// bytes before it with single-byte loads, which never wait on a wider store
// that only partly covers them.
constexpr uint8_t kMod[16][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},     {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0},
    {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},     {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0},
    {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0, 1, 2, 3},     {0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1},
    {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7},     {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5},     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 2, 3, 4},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1, 2, 3},   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 1, 2},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}};
// The largest multiple of the offset that fits in 16 bytes: a 16-byte
// pattern of that period can be stored again that far on.
constexpr uint8_t kStep[16] = {0, 16, 16, 15, 16, 15, 12, 14, 8, 9, 10, 11, 12, 13, 14, 15};

// Reads a length extension (bytes of 255 continue it). False when the input
// ends inside the extension.
inline bool read_ext(const uint8_t *&ip, const uint8_t *iend, size_t &len) {
  for (;;) {
    if (ip >= iend) return false;
    uint8_t b = *ip++;
    len += b;
    if (b != 255) return true;
  }
}

// Room past the end of a match that the chunked match copy may write into.
constexpr size_t kMatchSlack = 64;

// Copies a match of mlen >= 1 bytes from op - offset (offset >= 1, all of it
// already written) in 16-byte chunks. Writes up to 63 bytes past op + mlen:
// the caller guarantees the output has mlen + kMatchSlack bytes of room.
[[gnu::always_inline]] inline void copy_match_wide(uint8_t *op, const uint8_t *m, size_t offset, size_t mlen) {
  uint8_t *const end = op + mlen;
  if (offset >= 16) {
    // Every chunk reads 16 bytes that end at or before its own start, so
    // all of them are written (by earlier chunks if need be) before it.
    // The first 64 bytes without a branch (most matches are shorter), then
    // two chunks a round.
    copy16(op, m);
    copy16(op + 16, m + 16);
    copy16(op + 32, m + 32);
    copy16(op + 48, m + 48);
    for (op += 64, m += 64; op < end; op += 32, m += 32) {
      copy16(op, m);
      copy16(op + 16, m + 16);
    }
    return;
  }
  // Short period: assemble 16 bytes of the repeating pattern in registers
  // and store them again every whole number of periods. Periods that divide
  // 8 (runs of one byte or of a 2- or 4-byte word are common) are broadcast
  // from their few bytes.
  uint64_t lo = 0, hi = 0;
  if (offset == 1 || offset == 2 || offset == 4) {
    for (size_t i = 0; i < 4; i++) lo |= static_cast<uint64_t>(m[i & (offset - 1)]) << (8 * i);
    lo = (lo & 0xFFFFFFFFu) * 0x0000000100000001u;
    hi = lo;
  } else {
    const uint8_t *const mod = kMod[offset];
    for (int i = 0; i < 8; i++) {
      lo |= static_cast<uint64_t>(m[mod[i]]) << (8 * i);
      hi |= static_cast<uint64_t>(m[mod[8 + i]]) << (8 * i);
    }
  }
  if constexpr (std::endian::native == std::endian::big) {
    lo = __builtin_bswap64(lo);  // byte i sits at bits 8*i above
    hi = __builtin_bswap64(hi);
  }
  const size_t step = kStep[offset];
  do {
    memcpy(op, &lo, 8);
    memcpy(op + 8, &hi, 8);
    memcpy(op + step, &lo, 8);
    memcpy(op + step + 8, &hi, 8);
    memcpy(op + 2 * step, &lo, 8);
    memcpy(op + 2 * step + 8, &hi, 8);
    memcpy(op + 3 * step, &lo, 8);
    memcpy(op + 3 * step + 8, &hi, 8);
    op += 4 * step;
  } while (op < end);
}

// The same near the end of the output: chunked copies while they leave
// kMatchSlack bytes of room, then byte by byte (which also handles any
// overlap).
inline void copy_match_tail(uint8_t *op, const uint8_t *m, size_t offset, size_t mlen, size_t room) {
  size_t head = 0;
  if (room > kMatchSlack) {
    head = room - kMatchSlack < mlen ? room - kMatchSlack : mlen;
    copy_match_wide(op, m, offset, head);
  }
  for (size_t i = head; i < mlen; i++) op[i] = m[i];
}

// Margins of the fast loop, from a sequence's token and from the output
// position: 1 + 16 bytes of input for a token, a 16-byte literal chunk
// (which holds the offset too when the run is short), and 64 bytes of
// output for the chunked match copy.
constexpr size_t kFastIn = 17;
constexpr size_t kFastOut = kMatchSlack;
// From this far into the output every offset but 0 lies inside it.
constexpr size_t kFar = 65535;

// Decodes from ip (a token) to the end of the block with every read and
// write checked; returns where the output stops. ostart is the start of the
// output, which no match may reach before.
uint8_t *decode_careful(const uint8_t *ip, const uint8_t *const iend, uint8_t *const ostart, uint8_t *op,
                        uint8_t *const oend) {
  const uint8_t *const ifrom = ip;
  uint8_t *const ofrom = op;
  const size_t src_len = static_cast<size_t>(iend - ip);
  const size_t dst_cap = static_cast<size_t>(oend - op);
  // The short-sequence loop below needs 17 bytes of input from the token on
  // and 48 of output: ip < ishort and op < oshort. For a smaller buffer the
  // bound is its start, which ip and op never pass.
  const uint8_t *const ishort = src_len >= 17 ? iend - 16 : ifrom;
  uint8_t *const oshort = dst_cap >= 48 ? oend - 47 : ofrom;

  while (ip < iend) {
    // One loop for every sequence, as the common short one takes it with
    // room to spare: 16 bytes of input cover its literals and offset, 48 of
    // output its literal chunk and a match of up to 18 bytes copied in fixed
    // pieces. Long runs and long or short-period matches stay in the loop,
    // so its branches keep their history from sequence to sequence.
    const uint8_t token = *ip;
    size_t lit = token >> 4;
    size_t offset;
    if (lit != 15 && ip < ishort && op < oshort) [[likely]] {
      copy16(op, ip + 1);  // the bytes past lit are rewritten later
      op += lit;
      offset = read_offset(ip + 1 + lit);
      ip += lit + 3;
    } else {
      ip++;
      if (lit == 15 && !read_ext(ip, iend, lit)) break;
      const size_t in_left = static_cast<size_t>(iend - ip);
      const size_t out_left = static_cast<size_t>(oend - op);
      if (lit > in_left || lit > out_left) break;
      if (in_left - lit >= 32 && out_left - lit >= 32) {
        // Long runs (machine code has many) go two chunks a round.
        size_t i = 0;  // one round even for a short run: its room was checked
        do {
          copy16(op + i, ip + i);
          copy16(op + i + 16, ip + i + 16);
          i += 32;
        } while (i < lit);
      } else {
        memcpy(op, ip, lit);
      }
      op += lit;
      ip += lit;
      if (ip >= iend) break;  // the last sequence carries literals only
      if (iend - ip < 2) break;
      offset = read_offset(ip);
      ip += 2;
    }
    // Offset 0 (which wraps to the largest value) would copy bytes that
    // were never written.
    if (offset - 1 >= static_cast<size_t>(op - ostart)) break;
    size_t mlen = token & 15;
    if (mlen != 15 && offset >= 8 && op < oshort) [[likely]] {
      const uint8_t *const m = op - offset;
      memcpy(op, m, 8);
      memcpy(op + 8, m + 8, 8);
      memcpy(op + 16, m + 16, 2);
      op += mlen + 4;
      continue;
    }
    if (mlen == 15 && !read_ext(ip, iend, mlen)) break;
    mlen += 4;
    const size_t room = static_cast<size_t>(oend - op);
    if (mlen > room) break;
    if (room - mlen >= kMatchSlack)
      copy_match_wide(op, op - offset, offset, mlen);
    else
      copy_match_tail(op, op - offset, offset, mlen, room);
    op += mlen;
  }
  return op;
}

// One sequence of the fast loop, which runs while ip <= ilimit and
// op <= olimit: a short literal run is one 16-byte copy and its offset lies
// inside the input, and every match copy has its slack in the output. A
// sequence that does not fit (or is malformed) is left whole: false, with ip
// and op back at its token and its first output byte (literals already
// stored for it are written again with the same bytes by the exact loop).
// Until 64 KiB are out an offset may reach before the output; from then on
// only offset 0 is wrong, and kNear leaves out the check.
template <bool kNear>
[[gnu::always_inline]] inline bool fast_sequence(const uint8_t *&ip_ref, uint8_t *&op_ref, const uint8_t *const iend,
                                                 uint8_t *const ostart, uint8_t *const oend) {
  const uint8_t *ip = ip_ref;
  uint8_t *op = op_ref;
  const unsigned token = *ip++;
  size_t lit = token >> 4;
  if (lit != 15) [[likely]] {
    copy16(op, ip);
  } else {
    // 64 bytes of room past the run in both buffers: the first 64 bytes go
    // without a branch (most long runs are shorter), the chunks may run over
    // the run, and the offset after it is inside the input.
    if (!read_ext(ip, iend, lit) || static_cast<size_t>(iend - ip) < lit + 64 ||
        static_cast<size_t>(oend - op) < lit + 64) [[unlikely]]
      return false;
    copy16(op, ip);
    copy16(op + 16, ip + 16);
    copy16(op + 32, ip + 32);
    copy16(op + 48, ip + 48);
    for (size_t i = 64; i < lit; i += 32) {
      copy16(op + i, ip + i);
      copy16(op + i + 16, ip + i + 16);
    }
  }
  op += lit;
  // The next token's address waits only on the run's length (the offset is
  // read from behind it): on blocks of short sequences the loop runs at the
  // speed of this chain, so nothing else goes into it.
  ip += lit + 2;
  const size_t offset = read_offset(ip - 2);
  size_t mlen = token & 15;
  if (mlen != 15 && offset >= 8) [[likely]] {
    // A match of up to 18 bytes from at least 8 back: three fixed copies,
    // each reading only bytes already written.
    if (kNear && offset > static_cast<size_t>(op - ostart)) [[unlikely]]
      return false;
    const uint8_t *const m = op - offset;
    memcpy(op, m, 8);
    memcpy(op + 8, m + 8, 8);
    memcpy(op + 16, m + 16, 2);
    op_ref = op + mlen + 4;
    ip_ref = ip;
    return true;
  }
  // Offset 0 (which wraps to the largest value) would copy bytes that were
  // never written.
  if (offset - 1 >= static_cast<size_t>(op - ostart)) [[unlikely]]
    return false;
  if (mlen == 15 && !read_ext(ip, iend, mlen)) [[unlikely]]
    return false;
  mlen += 4;
  if (static_cast<size_t>(oend - op) < mlen + kFastOut) [[unlikely]]
    return false;
  copy_match_wide(op, op - offset, offset, mlen);
  op_ref = op + mlen;
  ip_ref = ip;
  return true;
}

}  // namespace

size_t rt_lz4_decompress(const void *src, size_t src_len, void *dst, size_t dst_cap) {
  if (!src || !dst || src_len == 0) return 0;
  const uint8_t *ip = static_cast<const uint8_t *>(src);
  const uint8_t *const iend = ip + src_len;
  uint8_t *const ostart = static_cast<uint8_t *>(dst);
  uint8_t *op = ostart;
  uint8_t *const oend = ostart + dst_cap;
  if (src_len > kFastIn && dst_cap > kFastOut) {
    const uint8_t *const ilimit = iend - kFastIn;
    uint8_t *const olimit = oend - kFastOut;
    uint8_t *const ofar = dst_cap > kFar ? ostart + kFar : oend;
    while (op < ofar && ip <= ilimit && op <= olimit)
      if (!fast_sequence<true>(ip, op, iend, ostart, oend)) goto careful;
    while (ip <= ilimit && op <= olimit)
      if (!fast_sequence<false>(ip, op, iend, ostart, oend)) break;
  }
careful:
  return static_cast<size_t>(decode_careful(ip, iend, ostart, op, oend) - ostart);
}
