// Font fixtures for the shared-font tests: a tiny font with a known
// character map, the scrambler of the console's ".bfttf" format (the
// reverse of what the runtime reads), and the system fonts used as
// references.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hle/font/hle_font_parse.h"

inline void put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}
inline void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  put16(v, at, static_cast<uint16_t>(x >> 16));
  put16(v, at + 2, static_cast<uint16_t>(x));
}
inline uint32_t get32(const std::vector<uint8_t> &v, size_t at) {
  return static_cast<uint32_t>(v[at]) << 24 | static_cast<uint32_t>(v[at + 1]) << 16 |
         static_cast<uint32_t>(v[at + 2]) << 8 | v[at + 3];
}
inline uint16_t get16(const std::vector<uint8_t> &v, size_t at) {
  return static_cast<uint16_t>(v[at] << 8 | v[at + 1]);
}

// Offsets of the tiny font's fields that the hostile variants change.
struct tiny_layout {
  size_t cmap = 28;          // cmap table
  size_t cmap_len_field = 24;
  size_t records = 32;       // encoding records
  size_t f4 = 0, f12 = 0;    // subtables
};

// One table ("cmap") with a format-4 subtable (platform 3, encoding 1) and a
// format-12 subtable (3, 10):
//   format 4: U+0020..U+007E -> glyph cp - 0x1F (idDelta);
//             U+25A0..U+25A2 -> glyphs {5, 0, 7} through idRangeOffset;
//             U+FFFF -> glyph 0 (the closing segment).
//   format 12: U+1F600..U+1F64F -> 100.., U+25A1 -> 9 (never reached: the
//             format-4 subtable covers U+25A1 first and gives glyph 0).
inline std::vector<uint8_t> tiny_font(tiny_layout *lay = nullptr) {
  tiny_layout l;
  const uint16_t seg = 3;
  const size_t f4_len = 16 + 8 * seg + 2 * 3;  // header, four arrays, glyphIdArray
  const size_t f12_len = 16 + 12 * 2;
  l.f4 = l.cmap + 4 + 8 * 2;
  l.f12 = l.f4 + f4_len;
  const size_t cmap_len = l.f12 + f12_len - l.cmap;
  std::vector<uint8_t> v(l.cmap + cmap_len, 0);
  put32(v, 0, 0x00010000);
  put16(v, 4, 1);
  v[12] = 'c', v[13] = 'm', v[14] = 'a', v[15] = 'p';
  put32(v, 20, static_cast<uint32_t>(l.cmap));
  put32(v, 24, static_cast<uint32_t>(cmap_len));
  put16(v, l.cmap + 2, 2);
  put16(v, l.records, 3), put16(v, l.records + 2, 1), put32(v, l.records + 4, static_cast<uint32_t>(l.f4 - l.cmap));
  put16(v, l.records + 8, 3), put16(v, l.records + 10, 10),
      put32(v, l.records + 12, static_cast<uint32_t>(l.f12 - l.cmap));
  // Format 4.
  size_t s = l.f4;
  put16(v, s, 4), put16(v, s + 2, static_cast<uint16_t>(f4_len)), put16(v, s + 6, 2 * seg);
  const size_t ends = s + 14, starts = ends + 2 * seg + 2, deltas = starts + 2 * seg, ranges = deltas + 2 * seg;
  const size_t glyphs = ranges + 2 * seg;
  const uint16_t end_codes[seg] = {0x7E, 0x25A2, 0xFFFF}, start_codes[seg] = {0x20, 0x25A0, 0xFFFF};
  const uint16_t delta_values[seg] = {static_cast<uint16_t>(-0x1F), 0, 1};
  for (int i = 0; i < seg; i++) {
    put16(v, ends + 2 * i, end_codes[i]);
    put16(v, starts + 2 * i, start_codes[i]);
    put16(v, deltas + 2 * i, delta_values[i]);
  }
  put16(v, ranges + 2 * 1, static_cast<uint16_t>(glyphs - (ranges + 2)));
  put16(v, glyphs, 5), put16(v, glyphs + 2, 0), put16(v, glyphs + 4, 7);
  // Format 12.
  s = l.f12;
  put16(v, s, 12), put32(v, s + 4, static_cast<uint32_t>(f12_len)), put32(v, s + 12, 2);
  put32(v, s + 16, 0x1F600), put32(v, s + 20, 0x1F64F), put32(v, s + 24, 100);
  put32(v, s + 28, 0x25A1), put32(v, s + 32, 0x25A1), put32(v, s + 36, 9);
  if (lay) *lay = l;
  return v;
}

// The console's scrambled format in the chosen byte order: the signature,
// the length XOR the key, then each 4 bytes of the font (little-endian)
// XOR the key.
inline std::vector<uint8_t> bfttf_scramble(const std::vector<uint8_t> &font, bool big_endian) {
  std::vector<uint8_t> out;
  auto word = [&](uint32_t w) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(big_endian ? w >> (24 - 8 * i) : w >> (8 * i)));
  };
  word(BFTTF_SIGNATURE);
  word(static_cast<uint32_t>(font.size()) ^ BFTTF_KEY);
  for (size_t i = 0; i < font.size(); i += 4) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4 && i + k < font.size(); k++) w |= static_cast<uint32_t>(font[i + k]) << (8 * k);
    word(w ^ BFTTF_KEY);
  }
  return out;
}

#define FONT_DIR "/usr/share/fonts/truetype/"
inline const char *const kDejaVu = FONT_DIR "dejavu/DejaVuSans.ttf";
inline const char *const kDejaVuMono = FONT_DIR "dejavu/DejaVuSansMono.ttf";
inline const char *const kDejaVuLight = FONT_DIR "dejavu/DejaVuSans-ExtraLight.ttf";  // no U+25A1
inline const char *const kNanum = FONT_DIR "nanum/NanumGothic.ttf";
inline const char *const kZenhei = FONT_DIR "wqy/wqy-zenhei.ttc";
inline const char *const kUming = FONT_DIR "arphic/uming.ttc";
