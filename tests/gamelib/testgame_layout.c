/*
 * Reports guest_context offsets as the game library's compiler sees them, so
 * a test can compare them with the runtime's at run time.
 */
#include <stddef.h>
#include <stdint.h>

#include "cpu.h"

/* Order: size, x0, x30, x31, sp, pc, tpidrro, word_296, owner, v0, v31. */
int testgame_ctx_layout(uint64_t *out, int n) {
  const uint64_t vals[] = {
      sizeof(guest_context),
      offsetof(guest_context, x),
      offsetof(guest_context, x) + 30 * sizeof(uint64_t),
      offsetof(guest_context, x31),
      offsetof(guest_context, sp),
      offsetof(guest_context, pc),
      offsetof(guest_context, tpidrro),
      offsetof(guest_context, word_296),
      offsetof(guest_context, owner),
      offsetof(guest_context, v),
      offsetof(guest_context, v) + 31 * sizeof(guest_vreg),
  };
  int count = (int)(sizeof vals / sizeof vals[0]);
  for (int i = 0; i < n && i < count; i++) out[i] = vals[i];
  return count;
}
