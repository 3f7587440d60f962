// The slow-frame report's counters (see slow_count.h).
#include "nvn/vulkan/submit/slow_count.h"

#include <cstring>

#include "platform/plat_clock.h"

slow_counts g_slow;

namespace {
// Relaxed order is enough because each counter is an independent total and publishes no other
// data.
void add(std::atomic<uint64_t> &c, uint64_t v) { c.fetch_add(v, std::memory_order_relaxed); }
}  // namespace

maxwell_result *slow_translate(const void *code, uint32_t limit, int32_t stage, const shader_key *key) {
  const uint64_t t0 = plat_now_ns();
  maxwell_result *r = maxwell_translate(code, limit, stage, key);
  add(g_slow.tr_ns, plat_now_ns() - t0);
  // Time and count are separate additions, so a reader between them can see the time without its
  // translation.
  add(g_slow.n_tr, 1);
  return r;
}

void slow_note_build(const char *kind, uint64_t ns) {
  // A null kind counts as a program compile, and "pipeline link" still counts as a pipeline.
  const bool pipeline = kind && strncmp(kind, "pipeline", 8) == 0;
  add(pipeline ? g_slow.pipe_ns : g_slow.prog_ns, ns);
  add(pipeline ? g_slow.n_pipes : g_slow.n_progs, 1);
}

void slow_note_cache_hit(void) { add(g_slow.n_hits, 1); }

void slow_note_upload(uint64_t bytes) {
  add(g_slow.upload_bytes, bytes);
  add(g_slow.n_uploads, 1);
}

void slow_note_full_hash(void) { add(g_slow.n_hashes, 1); }
