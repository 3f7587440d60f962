#include "rt_png.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO_FALLBACK
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#pragma clang diagnostic ignored "-Wmissing-field-initializers"
#pragma clang diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma clang diagnostic pop

#include <cstring>

bool rt_png_load(const char *path, std::vector<uint8_t> &rgba, int &width, int &height) {
  int comp = 0;
  unsigned char *px = stbi_load(path, &width, &height, &comp, 4);
  if (!px) return false;
  rgba.assign(px, px + (size_t)width * (size_t)height * 4);
  stbi_image_free(px);
  return true;
}

bool rt_png_save(const char *path, const uint8_t *rgba, int width, int height) {
  return stbi_write_png(path, width, height, 4, rgba, width * 4) != 0;
}
