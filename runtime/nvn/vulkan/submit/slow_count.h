// What the slow-frame report counts as it happens: pipelines built (and
// served by the pipeline cache), programs compiled, shaders translated,
// texture uploads and full texture hashes. Process-wide totals, added to
// with atomic additions from the build workers, the translator thread, the
// render thread and the texture code; the report (slow_frame.h) reads them
// without a lock at each present and takes differences.
#pragma once

#include <atomic>
#include <cstdint>

#include "nvn/shader/maxwell.h"

struct slow_counts {
  std::atomic<uint64_t> n_pipes{0}, pipe_ns{0};  // pipeline builds and their time
  std::atomic<uint64_t> n_hits{0};               // pipelines from the pipeline cache
  std::atomic<uint64_t> n_progs{0}, prog_ns{0};  // program compiles and their time
  std::atomic<uint64_t> n_tr{0}, tr_ns{0};       // shader translations and their time
  std::atomic<uint64_t> n_uploads{0}, upload_bytes{0};
  std::atomic<uint64_t> n_hashes{0};  // full texture hashes
};
extern slow_counts g_slow;

// Translates through maxwell_translate (the one way the runtime does) and
// counts one translation with its time; the result is the translator's.
maxwell_result *slow_translate(const void *code, uint32_t limit, int32_t stage, const shader_key *key);
// One finished build of `kind` that took `ns`: kinds starting with
// "pipeline" are pipeline builds, every other kind a program compile.
void slow_note_build(const char *kind, uint64_t ns);
// One pipeline that the pipeline cache served.
void slow_note_cache_hit(void);
// One texture upload of `bytes`; one full texture hash.
void slow_note_upload(uint64_t bytes);
void slow_note_full_hash(void);
