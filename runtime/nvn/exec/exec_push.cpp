/*
 * Resolves one promoted word, with every check made before the only read.
 */
#include "nvn/exec/exec_push.h"

#include <cstring>

bool exec_push_word(uint32_t *dst, uint32_t buf, uint32_t off, const st_range *slots, uint32_t count,
                    bool (*span_ok)(uint64_t addr, uint64_t len)) {
  if (buf < 3 || buf - 3 >= count) return false;
  const st_range &u = slots[buf - 3];
  const uint64_t size = u.size ? u.size : 65536;
  // Widened before adding, so an offset near 2^32 cannot wrap past the size check.
  if (!u.address || uint64_t(off) + 4 > size || !span_ok(u.address + off, 4)) return false;
  memcpy(dst, reinterpret_cast<const void *>(u.address + off), 4);
  return true;
}
