// Weak stand-ins for the slow-frame report (see slow_placeholders.h).
#include "nvn/slow_placeholders.h"

// The weak attribute lets an ordinary definition of the same function win at link time; here the
// caller gets exactly what maxwell_translate returns.
__attribute__((weak)) maxwell_result *slow_translate(const void *code, uint32_t limit, int32_t stage,
                                                     const shader_key *key) {
  return maxwell_translate(code, limit, stage, key);
}

__attribute__((weak)) void slow_note_build(const char *, uint64_t) {}

__attribute__((weak)) void slow_note_cache_hit(void) {}
