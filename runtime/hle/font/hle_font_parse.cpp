// Font file parsing for the shared fonts: the character-map lookup, the
// console's scrambled format and cutting a face out of a collection. Font
// files come from the player's disk, so every offset and count read from one
// is checked against the file length in 64-bit arithmetic before it is used.
#include "hle/font/hle_font_parse.h"

#include <cstring>

namespace {

struct span {
  const uint8_t *p;
  uint64_t len;

  bool has(uint64_t off, uint64_t n) const { return off <= len && n <= len - off; }
  uint16_t u16(uint64_t off) const { return static_cast<uint16_t>(p[off] << 8 | p[off + 1]); }
  uint32_t u32(uint64_t off) const {
    return static_cast<uint32_t>(p[off]) << 24 | static_cast<uint32_t>(p[off + 1]) << 16 |
           static_cast<uint32_t>(p[off + 2]) << 8 | p[off + 3];
  }
};

uint32_t load_le(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint32_t load_be(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Verdicts of one subtable: it does not cover the code point (the next one
// is asked), or it decides.
enum cover { NOT_COVERED, HAS_GLYPH, NO_GLYPH };

cover lookup_format12(const span &f, uint64_t sub, uint32_t cp) {
  if (!f.has(sub, 16)) return NO_GLYPH;
  uint64_t groups = f.u32(sub + 12);
  if (groups > (f.len - sub - 16) / 12) return NO_GLYPH;
  for (uint64_t g = 0; g < groups; g++) {
    uint64_t r = sub + 16 + 12 * g;
    uint32_t start = f.u32(r), end = f.u32(r + 4), glyph = f.u32(r + 8);
    if (cp >= start && cp <= end) return (glyph + (cp - start)) != 0 ? HAS_GLYPH : NO_GLYPH;
  }
  return NOT_COVERED;
}

cover lookup_format4(const span &f, uint64_t sub, uint32_t cp) {
  if (cp > 0xFFFF) return NOT_COVERED;
  if (!f.has(sub, 14)) return NO_GLYPH;
  uint64_t seg = f.u16(sub + 6) / 2;
  uint64_t ends = sub + 14, starts = ends + 2 * seg + 2, deltas = starts + 2 * seg, ranges = deltas + 2 * seg;
  if (!f.has(ends, 8 * seg + 2)) return NO_GLYPH;
  for (uint64_t i = 0; i < seg; i++) {
    if (f.u16(ends + 2 * i) < cp) continue;
    uint16_t start = f.u16(starts + 2 * i);
    if (start > cp) return NOT_COVERED;
    uint16_t delta = f.u16(deltas + 2 * i);
    uint16_t range = f.u16(ranges + 2 * i);
    uint32_t glyph;
    if (range == 0) {
      glyph = (cp + delta) & 0xFFFF;
    } else {
      uint64_t at = ranges + 2 * i + range + 2 * static_cast<uint64_t>(cp - start);
      if (!f.has(at, 2)) return NO_GLYPH;
      glyph = f.u16(at);
      if (glyph != 0) glyph = (glyph + delta) & 0xFFFF;
    }
    return glyph != 0 ? HAS_GLYPH : NO_GLYPH;
  }
  return NOT_COVERED;
}

}  // namespace

bool font_has(const uint8_t *font, size_t len, uint32_t cp) {
  const span f{font, len};
  if (!f.has(0, 12)) return false;
  uint64_t tables = f.u16(4);
  if (!f.has(12, 16 * tables)) return false;
  uint64_t cmap = 0, cmap_len = 0;
  bool found = false;
  for (uint64_t i = 0; i < tables && !found; i++) {
    uint64_t r = 12 + 16 * i;
    if (memcmp(font + r, "cmap", 4) == 0) {
      cmap = f.u32(r + 8);
      cmap_len = f.u32(r + 12);
      found = true;
    }
  }
  if (!found || cmap_len < 4 || !f.has(cmap, cmap_len)) return false;
  uint64_t records = f.u16(cmap + 2);
  if (!f.has(cmap + 4, 8 * records)) return false;
  for (uint64_t i = 0; i < records; i++) {
    uint64_t r = cmap + 4 + 8 * i;
    uint16_t platform = f.u16(r), encoding = f.u16(r + 2);
    if (!(platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))) continue;
    uint64_t sub = cmap + f.u32(r + 4);
    if (!f.has(sub, 2)) continue;
    cover c = NOT_COVERED;
    switch (f.u16(sub)) {
      case 12: c = lookup_format12(f, sub, cp); break;
      case 4: c = lookup_format4(f, sub, cp); break;
      default: break;
    }
    if (c != NOT_COVERED) return c == HAS_GLYPH;
  }
  return false;
}

bool font_unscramble_bfttf(const uint8_t *file, size_t len, std::vector<uint8_t> *out) {
  if (len < 12) return false;
  uint32_t (*load)(const uint8_t *);
  if (load_le(file) == BFTTF_SIGNATURE)
    load = load_le;
  else if (load_be(file) == BFTTF_SIGNATURE)
    load = load_be;
  else
    return false;
  uint64_t font_len = load(file + 4) ^ BFTTF_KEY;
  uint64_t padded = (font_len + 3) & ~uint64_t{3};
  if (padded < 4 || padded > len - 8) return false;
  out->assign(padded, 0);
  for (uint64_t i = 0; i < padded; i += 4) {
    // The words decode to the font's bytes in little-endian order, whatever
    // order the file keeps them in.
    uint32_t w = load(file + 8 + i) ^ BFTTF_KEY;
    (*out)[i] = static_cast<uint8_t>(w);
    (*out)[i + 1] = static_cast<uint8_t>(w >> 8);
    (*out)[i + 2] = static_cast<uint8_t>(w >> 16);
    (*out)[i + 3] = static_cast<uint8_t>(w >> 24);
  }
  out->resize(font_len);
  const uint8_t *t = out->data();
  if (font_len < 4 || !(load_be(t) == 0x00010000u || memcmp(t, "OTTO", 4) == 0 || memcmp(t, "true", 4) == 0)) {
    out->clear();
    return false;
  }
  return true;
}

bool font_cut_collection(const uint8_t *file, size_t len, std::vector<uint8_t> *out) {
  const span f{file, len};
  if (len < 16) return false;
  uint64_t dir = f.u32(12);
  if (!f.has(dir, 12)) return false;
  uint64_t n = f.u16(dir + 4);
  if (!f.has(dir + 12, 16 * n)) return false;
  uint64_t total = 12 + 16 * n, table_bytes = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t r = dir + 12 + 16 * i;
    uint64_t off = f.u32(r + 8), size = f.u32(r + 12);
    if (!f.has(off, size)) return false;
    table_bytes += size;
    total = ((total + 3) & ~uint64_t{3}) + size;
  }
  // One face's tables never overlap, so together they fit in the file; a
  // directory that names the same bytes over and over would otherwise ask
  // for gigabytes, and the new offsets must fit their 32-bit fields.
  if (table_bytes > len || total > UINT32_MAX) return false;
  out->assign(total, 0);
  uint8_t *o = out->data();
  memcpy(o, file + dir, 12);
  uint64_t at = 12 + 16 * n;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t r = dir + 12 + 16 * i;
    uint64_t off = f.u32(r + 8), size = f.u32(r + 12);
    at = (at + 3) & ~uint64_t{3};
    memcpy(o + 12 + 16 * i, file + r, 16);
    put_be32(o + 12 + 16 * i + 8, static_cast<uint32_t>(at));
    if (size) memcpy(o + at, file + off, size);
    at += size;
  }
  return true;
}
