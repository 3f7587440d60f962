// LZ4 block decoder. Every read and write is checked against its buffer
// before it happens; the fast paths (fixed-size literal copies, chunked match
// copies) are taken only where the buffers have room for the whole chunk.
#include "rt_lz4.h"

#include <cstdint>
#include <cstring>

namespace {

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

}  // namespace

size_t rt_lz4_decompress(const void *src, size_t src_len, void *dst, size_t dst_cap) {
  if (!src || !dst || src_len == 0) return 0;
  const uint8_t *ip = static_cast<const uint8_t *>(src);
  const uint8_t *const iend = ip + src_len;
  uint8_t *const ostart = static_cast<uint8_t *>(dst);
  uint8_t *op = ostart;
  uint8_t *const oend = ostart + dst_cap;

  while (ip < iend) {
    const uint8_t token = *ip++;
    size_t lit = token >> 4;
    if (lit == 15 && !read_ext(ip, iend, lit)) break;
    if (lit > static_cast<size_t>(iend - ip) || lit > static_cast<size_t>(oend - op)) break;
    if (lit <= 16 && iend - ip >= 16 && oend - op >= 16)
      memcpy(op, ip, 16);  // fixed-size copy; the bytes past lit are rewritten later
    else
      memcpy(op, ip, lit);
    op += lit;
    ip += lit;
    if (ip >= iend) break;  // the last sequence carries literals only

    if (iend - ip < 2) break;
    const size_t offset = static_cast<size_t>(ip[0]) | (static_cast<size_t>(ip[1]) << 8);
    ip += 2;
    size_t mlen = token & 15;
    if (mlen == 15 && !read_ext(ip, iend, mlen)) break;
    mlen += 4;
    // Offset 0 would copy bytes that were never written.
    if (offset == 0 || offset > static_cast<size_t>(op - ostart)) break;
    if (mlen > static_cast<size_t>(oend - op)) break;

    const uint8_t *m = op - offset;
    // Chunked copies read only bytes written before the chunk (the offset is
    // at least the chunk size); they may write up to one chunk past the match
    // when the output has room for it.
    const size_t room = static_cast<size_t>(oend - op);
    if (offset >= 32) {
      while (mlen >= 32) {
        memcpy(op, m, 32);
        op += 32;
        m += 32;
        mlen -= 32;
      }
      memcpy(op, m, mlen);
      op += mlen;
    } else if (offset >= 8 && room >= mlen + 8) {
      uint8_t *const end = op + mlen;
      for (; op < end; op += 8, m += 8) memcpy(op, m, 8);
      op = end;
    } else if (room >= mlen + 8) {
      // Short period: once the first `dist` bytes (a multiple of the offset,
      // at least 8) are written byte by byte, the rest repeats them at that
      // distance in 8-byte chunks.
      const size_t dist = offset * ((8 + offset - 1) / offset);
      uint8_t *const end = op + mlen;
      const size_t head = mlen < dist ? mlen : dist;
      for (size_t i = 0; i < head; i++) op[i] = m[i];
      op += head;
      for (m = op - dist; op < end; op += 8, m += 8) memcpy(op, m, 8);
      op = end;
    } else {
      // Overlapping match at the end of the output: byte by byte.
      for (size_t i = 0; i < mlen; i++) op[i] = m[i];
      op += mlen;
    }
  }
  return static_cast<size_t>(op - ostart);
}
