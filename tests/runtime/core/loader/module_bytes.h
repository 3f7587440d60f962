// Reading and rewriting module files for the loader's fuzz targets: a file's
// bytes, its little-endian words, and the module with every segment stored
// plainly, so that byte edits reach the header and the segments alike.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/loader/rt_lz4.h"

namespace module_bytes {

inline std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline uint32_t rd32(const std::vector<uint8_t> &v, size_t off) {
  uint32_t x;
  memcpy(&x, v.data() + off, 4);
  return x;
}
inline void wr32(std::vector<uint8_t> &v, size_t off, uint32_t x) { memcpy(v.data() + off, &x, 4); }

// The module file rewritten with every segment stored plainly.
inline std::vector<uint8_t> plain(const std::vector<uint8_t> &n) {
  std::vector<uint8_t> out(n.begin(), n.begin() + 0x100);
  wr32(out, 0x0C, 0);
  for (int s = 0; s < 3; s++) {
    const uint32_t foff = rd32(n, 0x10 + 0x10 * s), size = rd32(n, 0x18 + 0x10 * s), cs = rd32(n, 0x60 + 4 * s);
    std::vector<uint8_t> seg(size);
    if ((rd32(n, 0x0C) >> s) & 1) {
      if (rt_lz4_decompress(n.data() + foff, cs, seg.data(), size) != size) abort();
    } else {
      memcpy(seg.data(), n.data() + foff, size);
    }
    wr32(out, 0x10 + 0x10 * s, uint32_t(out.size()));
    wr32(out, 0x60 + 4 * s, size);
    out.insert(out.end(), seg.begin(), seg.end());
  }
  return out;
}

}  // namespace module_bytes
