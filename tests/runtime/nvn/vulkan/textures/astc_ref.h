// The reference ASTC codec (libastcenc) behind a small wrapper, for the
// decoder's tests and benchmark.
#pragma once

#include <astcenc.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

struct astc_ref {
  astcenc_context *ctx = nullptr;
  uint32_t bw, bh;
  bool srgb;

  // threads > 0 makes a context that can also compress, with that many
  // worker threads.
  astc_ref(uint32_t bw_, uint32_t bh_, bool srgb_, unsigned threads = 0, float quality = ASTCENC_PRE_FAST)
      : bw(bw_), bh(bh_), srgb(srgb_) {
    astcenc_config cfg{};
    const unsigned flags = threads ? 0u : ASTCENC_FLG_DECOMPRESS_ONLY;
    if (astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, bw, bh, 1, quality, flags, &cfg) !=
        ASTCENC_SUCCESS)
      return;
    if (astcenc_context_alloc(&cfg, threads ? threads : 1, &ctx) != ASTCENC_SUCCESS) ctx = nullptr;
  }
  ~astc_ref() {
    if (ctx) astcenc_context_free(ctx);
  }
  astc_ref(const astc_ref &) = delete;
  astc_ref &operator=(const astc_ref &) = delete;

  bool ok() const { return ctx != nullptr; }

  static size_t block_bytes(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    return size_t((w + bw - 1) / bw) * ((h + bh - 1) / bh) * 16;
  }

  // Decodes a w x h image into RGBA8.
  bool decode(const uint8_t *blocks, uint32_t w, uint32_t h, uint8_t *out) {
    void *slices[1] = {out};
    astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swz{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const bool good =
        astcenc_decompress_image(ctx, blocks, block_bytes(w, h, bw, bh), &img, &swz, 0) == ASTCENC_SUCCESS;
    astcenc_decompress_reset(ctx);
    return good;
  }

  astcenc_block_info info(const uint8_t *block) {
    astcenc_block_info bi{};
    uint8_t copy[16];
    memcpy(copy, block, 16);
    astcenc_get_block_info(ctx, copy, &bi);
    return bi;
  }

  // Compresses RGBA8 with every worker thread of the context.
  std::vector<uint8_t> compress(const uint8_t *rgba, uint32_t w, uint32_t h, unsigned threads) {
    std::vector<uint8_t> out(block_bytes(w, h, bw, bh));
    void *slices[1] = {const_cast<uint8_t *>(rgba)};
    astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swz{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    std::vector<std::thread> pool;
    bool good = true;
    std::vector<char> results(threads, 1);
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        results[t] = astcenc_compress_image(ctx, &img, &swz, out.data(), out.size(), t) == ASTCENC_SUCCESS;
      });
    for (auto &th : pool) th.join();
    for (char r : results) good = good && r;
    astcenc_compress_reset(ctx);
    if (!good) out.clear();
    return out;
  }
};

// Synthetic test picture: bands of smooth gradients, noise, flat areas, sharp
// edges, grey and grey-with-alpha areas, and alpha ramps and cut-outs, so that
// an encoder uses many endpoint modes, partitionings, dual planes and
// constant-colour blocks.
inline std::vector<uint8_t> astc_synth_image(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  uint32_t s = seed * 2654435761u + 1;
  auto rnd = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t *p = &px[(size_t(y) * w + x) * 4];
      const uint32_t band = x * 4 / w, half = y * 2 / h;
      const uint32_t kind = band + 4 * half;
      uint32_t r = 0, g = 0, b = 0, a = 255;
      switch (kind) {
        case 0:  // smooth colour gradient
          r = x * 255 / w, g = y * 255 / h, b = 255 - (x + y) * 255 / (w + h);
          break;
        case 1:  // noise in every channel
          r = rnd() & 255, g = rnd() & 255, b = rnd() & 255, a = rnd() & 255;
          break;
        case 2:  // flat areas, one of them half transparent
          if (y < h / 4) {
            r = 40, g = 120, b = 200;
          } else {
            r = 250, g = 250, b = 10, a = 128;
          }
          break;
        case 3: {  // sharp edges: a diagonal and saturated stripes, cut-out alpha
          const bool side = (x * 3 + y * 2) % 23 < 11;
          r = side ? 255 : 0, g = ((x / 3) & 1) ? 255 : 0, b = side ? 0 : 255;
          a = ((x + y) / 5) & 1 ? 255 : 0;
          break;
        }
        case 4:  // colour gradient with an alpha ramp
          r = 255 - x * 255 / w, g = 128, b = y * 255 / h, a = x * 255 / w;
          break;
        case 5:  // grey ramp
          r = g = b = (x * 7 + y * 3) & 255;
          break;
        case 6:  // grey with alpha
          r = g = b = y * 255 / h, a = 255 - x * 255 / w;
          break;
        default: {  // soft noise: gradient plus small jitter
          const uint32_t j = rnd() & 15;
          r = (x * 255 / w + j) & 255, g = (y * 200 / h + j) & 255, b = 90 + j, a = 200 + j;
          break;
        }
      }
      p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b), p[3] = uint8_t(a);
    }
  return px;
}
