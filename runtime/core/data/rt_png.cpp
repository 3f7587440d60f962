#include "rt_png.h"

#include <cstdlib>
#include <cstring>

namespace {
unsigned char *fast_deflate(unsigned char *data, int data_len, int *out_len, int quality);
}

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO_FALLBACK
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBIW_ZLIB_COMPRESS fast_deflate
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#pragma clang diagnostic ignored "-Wmissing-field-initializers"
#pragma clang diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma clang diagnostic pop

namespace {

// Captures are written right after a frame a player or a test waits on, and
// the writer's own compressor (a hash-chain search at every byte after five
// trial filters per row) took longer than the readback. Frames are mostly
// flat colour or smooth gradients, so one filter for every row ("up": the
// byte above, which turns a run of equal rows into zeros) and a greedy match
// search with one candidate per hash give files within a few per cent of the
// searched ones at a fraction of the time. Set before main, before any
// thread can save.
const bool g_one_filter = (stbi_write_force_png_filter = 2, true);

// The fixed Huffman codes of DEFLATE, bit-reversed for a writer that fills
// bytes from their lowest bit.
struct fixed_codes {
  uint16_t lit[288];
  uint8_t lit_bits[288];
  uint8_t dist[30];
  uint8_t len_code[259];   // match length (3..258) -> length symbol - 257
  uint8_t dist_code[512];  // distance - 1 below 256, else 256 + ((distance - 1) >> 7)
};

unsigned reverse_bits(unsigned v, int n) {
  unsigned r = 0;
  for (int i = 0; i < n; i++) r |= ((v >> i) & 1u) << (n - 1 - i);
  return r;
}

constexpr uint16_t k_len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t k_len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t k_dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t k_dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

const fixed_codes &codes() {
  static const fixed_codes c = [] {
    fixed_codes t{};
    for (unsigned v = 0; v < 288; v++) {
      unsigned code, bits;
      if (v < 144) code = 0x30 + v, bits = 8;
      else if (v < 256) code = 0x190 + (v - 144), bits = 9;
      else if (v < 280) code = v - 256, bits = 7;
      else code = 0xC0 + (v - 280), bits = 8;
      t.lit[v] = uint16_t(reverse_bits(code, int(bits)));
      t.lit_bits[v] = uint8_t(bits);
    }
    for (unsigned d = 0; d < 30; d++) t.dist[d] = uint8_t(reverse_bits(d, 5));
    for (unsigned s = 0; s < 29; s++) {
      const unsigned end = s + 1 < 29 ? k_len_base[s + 1] : 259;
      for (unsigned l = k_len_base[s]; l < end && l < 259; l++) t.len_code[l] = uint8_t(s);
    }
    t.len_code[258] = 28;  // 258 has its own symbol, not 227 + 31
    for (unsigned s = 0; s < 30; s++) {
      const unsigned end = s + 1 < 30 ? k_dist_base[s + 1] : 32769;
      for (unsigned d = k_dist_base[s]; d < end; d++) {
        const unsigned i = d <= 256 ? d - 1 : 256 + ((d - 1) >> 7);
        t.dist_code[i] = uint8_t(s);
      }
    }
    return t;
  }();
  return c;
}

struct bit_writer {
  unsigned char *out;
  uint64_t acc = 0;
  int n = 0;
  void put(uint32_t v, int bits) {
    acc |= uint64_t(v) << n;
    n += bits;
    while (n >= 8) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      n -= 8;
    }
  }
  void flush() {
    if (n > 0) *out++ = uint8_t(acc);
    acc = 0;
    n = 0;
  }
};

uint32_t load32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint32_t adler32(const unsigned char *p, size_t n) {
  uint32_t a = 1, b = 0;
  while (n) {
    // 5552 bytes is the most that cannot overflow b before the reduction.
    size_t k = n < 5552 ? n : 5552;
    n -= k;
    while (k--) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

// One final block of fixed Huffman codes: literals, and matches of at least
// four bytes found through a table of the last position of each hashed
// four-byte sequence, within DEFLATE's 32 KiB window. A match never costs
// more bits than its bytes as literals (at most 9 each), which bounds the
// output.
unsigned char *fast_deflate(unsigned char *data, int data_len, int *out_len, int) {
  const fixed_codes &c = codes();
  const size_t n = data_len > 0 ? size_t(data_len) : 0;
  unsigned char *out = static_cast<unsigned char *>(malloc(n + n / 8 + 16));
  if (!out) return nullptr;
  out[0] = 0x78;  // deflate, 32 KiB window
  out[1] = 0x01;  // fastest level; (0x78 << 8 | 0x01) is a multiple of 31
  bit_writer w{out + 2};
  w.put(1, 1);  // final block
  w.put(1, 2);  // fixed codes
  constexpr int k_hash_bits = 15;
  int32_t *head = static_cast<int32_t *>(malloc(sizeof(int32_t) << k_hash_bits));
  if (!head) {
    free(out);
    return nullptr;
  }
  memset(head, 0xff, sizeof(int32_t) << k_hash_bits);  // -1: no position yet
  size_t i = 0;
  while (i + 4 <= n) {
    const uint32_t h = (load32(data + i) * 2654435761u) >> (32 - k_hash_bits);
    const int32_t cand = head[h];
    head[h] = int32_t(i);
    if (cand >= 0 && i - size_t(cand) <= 32768 && load32(data + cand) == load32(data + i)) {
      const size_t limit = n - i < 258 ? n - i : 258;
      size_t len = 4;
      while (len < limit && data[cand + len] == data[i + len]) len++;
      const unsigned dist = unsigned(i - size_t(cand));
      const unsigned ls = c.len_code[len];
      w.put(c.lit[257 + ls], c.lit_bits[257 + ls]);
      if (k_len_extra[ls]) w.put(unsigned(len) - k_len_base[ls], k_len_extra[ls]);
      const unsigned ds = c.dist_code[dist <= 256 ? dist - 1 : 256 + ((dist - 1) >> 7)];
      w.put(c.dist[ds], 5);
      if (k_dist_extra[ds]) w.put(dist - k_dist_base[ds], k_dist_extra[ds]);
      i += len;
    } else {
      w.put(c.lit[data[i]], c.lit_bits[data[i]]);
      i++;
    }
  }
  for (; i < n; i++) w.put(c.lit[data[i]], c.lit_bits[data[i]]);
  w.put(c.lit[256], c.lit_bits[256]);  // end of block
  w.flush();
  free(head);
  const uint32_t adler = adler32(data, n);
  for (int s = 24; s >= 0; s -= 8) *w.out++ = uint8_t(adler >> s);
  *out_len = int(w.out - out);
  return out;
}

}  // namespace

bool rt_png_load(const char *path, std::vector<uint8_t> &rgba, int &width, int &height) {
  int comp = 0;
  unsigned char *px = stbi_load(path, &width, &height, &comp, 4);
  if (!px) return false;
  rgba.assign(px, px + (size_t)width * (size_t)height * 4);
  stbi_image_free(px);
  return true;
}

bool rt_png_save(const char *path, const uint8_t *rgba, int width, int height) {
  (void)g_one_filter;
  return stbi_write_png(path, width, height, 4, rgba, width * 4) != 0;
}
