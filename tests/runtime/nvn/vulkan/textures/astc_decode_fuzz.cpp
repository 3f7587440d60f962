// Arbitrary blocks, image sizes and footprints (including refused ones) into
// exactly sized buffers: the decoder must never read or write outside them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/vulkan/textures/astc_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const uint32_t bw = 3 + data[0] % 11;  // 3..13: one refused size on each side
  const uint32_t bh = 3 + data[1] % 11;
  const uint32_t w = data[2] % 40, h = data[3] % 40;
  const bool srgb = data[4] & 1;
  data += 5;
  size -= 5;

  const bool footprint_ok = bw >= 4 && bw <= 12 && bh >= 4 && bh <= 12;
  if (footprint_ok && w && h) {
    const size_t blocks = size_t((w + bw - 1) / bw) * ((h + bh - 1) / bh);
    std::vector<uint8_t> src(blocks * 16);
    if (!src.empty()) memcpy(src.data(), data, size < src.size() ? size : src.size());
    std::vector<uint8_t> dst(size_t(w) * h * 4);
    if (!astc_decode_ldr(src.data(), src.size(), w, h, bw, bh, srgb, dst.data())) abort();
    // One block fewer than the image needs is refused before anything is read.
    if (astc_decode_ldr(src.data(), src.size() - 1, w, h, bw, bh, srgb, dst.data())) abort();
    std::vector<uint8_t> short_src(src.begin(), src.end() - 16);
    if (astc_decode_ldr(short_src.data(), short_src.size(), w, h, bw, bh, srgb, dst.data())) abort();
  } else {
    // Refused sizes write nothing, so an empty destination must do.
    uint8_t blk[16] = {};
    memcpy(blk, data, size < 16 ? size : 16);
    std::vector<uint8_t> none;
    astc_decode_ldr(blk, sizeof blk, w, h, bw, bh, srgb, none.data());
    if (!footprint_ok) astc_decode_block(blk, bw, bh, srgb, none.data());
  }
  if (footprint_ok && size >= 16) {
    // One block into exactly its texels.
    std::vector<uint8_t> texels(size_t(bw) * bh * 4);
    astc_decode_block(data + size - 16, bw, bh, srgb, texels.data());
  }

  if (size >= 16) {
    uint8_t bits[16];
    memcpy(bits, data, 16);
    uint8_t out[64];
    const uint32_t range = data[0] % ASTC_RANGES, start = data[1] % 160, count = 1 + data[2] % 64;
    ise_decode(bits, start, count, range, out);
  }
  return 0;
}
