// PNG files that tests check (window captures), read with stb_image into
// RGBA8 texels. Header only: each test program gets stb_image's static
// implementation from the one file that includes this.
#pragma once

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma clang diagnostic pop

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct test_png {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // RGBA8, rows top to bottom
  const uint8_t *at(int x, int y) const { return &px[(size_t(y) * w + x) * 4]; }
  // The texel at (x, y) as one little-endian word (R in the low byte).
  uint32_t word(int x, int y) const {
    uint32_t v;
    memcpy(&v, at(x, y), 4);
    return v;
  }
};

// False when the file is missing or no PNG.
inline bool test_png_load(const std::string &path, test_png &out) {
  int n = 0;
  uint8_t *p = stbi_load(path.c_str(), &out.w, &out.h, &n, 4);
  if (!p) return false;
  out.px.assign(p, p + size_t(out.w) * out.h * 4);
  stbi_image_free(p);
  return true;
}
