/*
 * Hashes shader code and watches it for changes. The first shader_fp_check on a fingerprint stores
 * the full hash, the size and four sample words; later calls compare only size and samples. A
 * difference moves the state from 1 to 2, which is final, and the full hash is then taken again
 * just for the log.
 */
#include "nvn/shader/shader_hash.h"

#include <atomic>
#include <cstring>

#include "nvn/records/program_records.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(slog, "[shader] ");

uint64_t shader_code_hash(const void *data, size_t length) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint64_t h = SHADER_FNV_BASIS;
  for (size_t i = 0; i < length; i++) {
    h ^= p[i];
    h *= SHADER_FNV_PRIME;
  }
  return h;
}

uint64_t shader_stage_hash(const program_stage *stage) {
  if (!stage || !stage->code || !stage->const_offset) return 0;
  const uint32_t size = stage->const_offset + stage->const_size;
  return shader_code_hash(reinterpret_cast<const void *>(stage->code), size);
}

namespace {

std::atomic<int> g_stale_logged{0};

uint32_t word_at(const uint8_t *code, uint32_t index) {
  uint32_t w;
  std::memcpy(&w, code + 4ull * index, 4);
  return w;
}

// Needs at least 4 bytes, or the last index would wrap. For 1200 bytes it reads words 32, 100, 200
// and 299.
void sample(const uint8_t *code, uint32_t size, uint32_t out[4]) {
  out[0] = word_at(code, size >= 132 ? 32 : 0);
  out[1] = word_at(code, size / 12);
  out[2] = word_at(code, 2 * (size / 12));
  out[3] = word_at(code, size / 4 - 1);
}

}  // namespace

bool shader_fp_check(shader_fp *fp, const program_stage *stage, const char *name) {
  if (fp->state == 2) return shader_fp_stale(fp);
  const uint8_t *code = stage ? reinterpret_cast<const uint8_t *>(stage->code) : nullptr;
  const uint32_t size = stage && stage->const_offset ? stage->const_offset + stage->const_size : 0;
  if (fp->state == 0) {
    if (code && size > 3) {
      fp->hash = shader_stage_hash(stage);
      fp->size = size;
      sample(code, size, fp->samples);
      fp->state = 1;
    } else {
      // The size stays 0 here, which is how shader_fp_stale tells an unusable fingerprint from a
      // stale one.
      fp->state = 2;
    }
    return false;
  }
  // The sizes must match first, since the sample positions depend on the size.
  if (code && size == fp->size) {
    uint32_t now[4];
    sample(code, size, now);
    if (std::memcmp(now, fp->samples, sizeof now) == 0) return false;
  }
  fp->state = 2;
  // The limit covers only the log; the result is still true.
  if (g_stale_logged.fetch_add(1, std::memory_order_relaxed) >= 16) return true;
  const uint64_t current = code && size ? shader_stage_hash(stage) : 0;
  slog("stale program: code %llx was %016llx now %016llx (stage %s, %#x -> %#x bytes)\n",
       static_cast<unsigned long long>(stage ? stage->code : 0), static_cast<unsigned long long>(fp->hash),
       static_cast<unsigned long long>(current), name, fp->size, size);
  return true;
}
