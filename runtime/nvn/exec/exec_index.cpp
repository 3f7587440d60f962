/*
 * Rewrites index streams into forms Vulkan can draw, and finds the largest index a stream names.
 * Expansion works out its output length from the count alone, allocates once, then reads each
 * source index through one helper that hides the index width and the case of no indices. Widening
 * and the maximum scan allocate nothing.
 */
#include "nvn/exec/exec_index.h"

#include <cstdlib>
#include <cstring>

#include "platform/rt_log.h"

RT_LOG_DEFINE(ilog, "[vk] ");

namespace {

// Reads through memcpy, so the data may sit at any alignment; k is not checked against the
// buffer's length.
inline uint32_t index_at(const void *indices, uint32_t type, uint32_t first, uint32_t k) {
  if (!indices) return first + k;
  if (type == 0) return static_cast<const uint8_t *>(indices)[k];
  if (type == 1) {
    uint16_t v;
    memcpy(&v, static_cast<const uint8_t *>(indices) + 2ull * k, 2);
    return v;
  }
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(indices) + 4ull * k, 4);
  return v;
}

}  // namespace

uint32_t *expand_indices(uint32_t mode, uint32_t count, const void *indices, uint32_t type, uint32_t first,
                         uint32_t *n) {
  *n = 0;
  // 64-bit sums, so a large count cannot wrap: 10 quad vertices give 6 x 2 = 12 indices, a fan of
  // 5 gives 3 x 3 = 9.
  const uint64_t want = mode == 7 ? 6ull * (count / 4) : count >= 3 ? 3ull * (count - 2) : 0;
  if (want >= 0xFFFFFFFFull) {
    RT_LOG_CAPPED(10, ilog, "index expansion of %u vertices (mode %u) needs more than 2^32 indices: not drawn\n",
                  count, mode);
    return nullptr;
  }
  uint32_t *out = static_cast<uint32_t *>(malloc((want + 1) * 4));
  if (!out) {
    RT_LOG_CAPPED(10, ilog, "index expansion of %u vertices (mode %u): no memory for %llu indices: not drawn\n",
                  count, mode, static_cast<unsigned long long>(want));
    return nullptr;
  }
  uint32_t *p = out;
  if (mode == 7) {
    // The length check above bounds count well below 2^32 here, so g + 4 cannot wrap.
    for (uint32_t g = 0; g + 4 <= count; g += 4) {
      const uint32_t a = index_at(indices, type, first, g), b = index_at(indices, type, first, g + 1),
                     c = index_at(indices, type, first, g + 2), d = index_at(indices, type, first, g + 3);
      p[0] = a, p[1] = b, p[2] = c, p[3] = a, p[4] = c, p[5] = d;
      p += 6;
    }
  } else if (count >= 3) {
    const uint32_t v0 = index_at(indices, type, first, 0);
    for (uint32_t i = 0; i + 2 < count; i++) {
      p[0] = v0;
      p[1] = index_at(indices, type, first, i + 1);
      p[2] = index_at(indices, type, first, i + 2);
      p += 3;
    }
  }
  // The spare index is set so that a caller copying it along reads no uninitialised memory.
  out[want] = 0;
  *n = static_cast<uint32_t>(want);
  return out;
}

uint32_t widen_indices8(const uint8_t *src, uint32_t count, bool restart, uint16_t *out) {
  uint32_t top = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t v = src[i];
    // Without restart 0xFF is plain index 255 and counts towards the maximum.
    if (restart && v == 0xFF) {
      out[i] = 0xFFFF;
      continue;
    }
    out[i] = static_cast<uint16_t>(v);
    if (v > top) top = v;
  }
  return top;
}

uint32_t max_index(const void *indices, uint32_t count, uint32_t type, uint32_t skip) {
  uint32_t top = 0;
  for (uint32_t k = 0; k < count; k++) {
    const uint32_t v = index_at(indices, type, 0, k);
    if (v != skip && v > top) top = v;
  }
  return top;
}
