#include "rt_png.h"

#include <zlib.h>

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
// byte above, which turns a run of equal rows into zeros) and zlib's fastest
// level give files within a few per cent of the searched ones at a fraction
// of the time. Set before main, before any thread can save.
const bool g_one_filter = (stbi_write_force_png_filter = 2, true);

// The writer frees what this returns with its own STBIW_FREE (free), so the
// buffer comes from malloc.
unsigned char *fast_deflate(unsigned char *data, int data_len, int *out_len, int) {
  if (data_len < 0) return nullptr;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
  const uLong bound = deflateBound(&zs, uLong(data_len));
  auto *out = static_cast<unsigned char *>(std::malloc(bound));
  if (!out) {
    deflateEnd(&zs);
    return nullptr;
  }
  zs.next_in = data;
  zs.avail_in = uInt(data_len);
  zs.next_out = out;
  zs.avail_out = uInt(bound);
  const int rc = deflate(&zs, Z_FINISH);
  const uLong written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END || written > uLong(0x7fffffff)) {
    std::free(out);
    return nullptr;
  }
  *out_len = int(written);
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
