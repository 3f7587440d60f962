// The C library's memory and string primitives as host functions: the game
// library calls them directly in place of the game's own copies. Arguments
// and result live in the guest context's x registers.
#include <cstring>

#include "cpu.h"
#include "hle/services/hle_nvn_boot.h"

namespace {

inline uint8_t *mem(uint64_t a) { return static_cast<uint8_t *>(guest_ptr(a)); }
inline uint64_t diff(uint8_t a, uint8_t b) { return static_cast<uint64_t>(static_cast<int64_t>(a) - b); }

}  // namespace

extern "C" {

void hle_memcpy(guest_context *ctx) {
  if (g_stage_jump_on) stage_jump_memcpy(ctx);
  // Games rely on overlapping copies working, so every copy is a move.
  if (ctx->x[2]) memmove(mem(ctx->x[0]), mem(ctx->x[1]), ctx->x[2]);
}

void hle_memmove(guest_context *ctx) {
  if (ctx->x[2]) memmove(mem(ctx->x[0]), mem(ctx->x[1]), ctx->x[2]);
}

void hle_memset(guest_context *ctx) {
  if (ctx->x[2]) memset(mem(ctx->x[0]), static_cast<uint8_t>(ctx->x[1]), ctx->x[2]);
}

void hle_memcmp(guest_context *ctx) {
  const uint8_t *a = mem(ctx->x[0]), *b = mem(ctx->x[1]);
  const uint64_t n = ctx->x[2];
  uint64_t r = 0;
  for (uint64_t i = 0; i < n; i++)
    if (a[i] != b[i]) {
      r = diff(a[i], b[i]);
      break;
    }
  ctx->x[0] = r;
}

void hle_bcmp(guest_context *ctx) {
  ctx->x[0] = ctx->x[2] && memcmp(mem(ctx->x[0]), mem(ctx->x[1]), ctx->x[2]) != 0 ? 1 : 0;
}

void hle_strlen(guest_context *ctx) { ctx->x[0] = strlen(reinterpret_cast<const char *>(mem(ctx->x[0]))); }

void hle_strcmp(guest_context *ctx) {
  const uint8_t *a = mem(ctx->x[0]), *b = mem(ctx->x[1]);
  uint64_t i = 0;
  while (a[i] && a[i] == b[i]) i++;
  ctx->x[0] = diff(a[i], b[i]);
}

void hle_strncmp(guest_context *ctx) {
  const uint8_t *a = mem(ctx->x[0]), *b = mem(ctx->x[1]);
  const uint64_t n = ctx->x[2];
  uint64_t r = 0;
  for (uint64_t i = 0; i < n; i++) {
    if (a[i] != b[i]) {
      r = diff(a[i], b[i]);
      break;
    }
    if (!a[i]) break;
  }
  ctx->x[0] = r;
}

void hle_memchr(guest_context *ctx) {
  const uint64_t n = ctx->x[2];
  const void *p = n ? memchr(mem(ctx->x[0]), static_cast<uint8_t>(ctx->x[1]), n) : nullptr;
  ctx->x[0] = reinterpret_cast<uint64_t>(p);
}

}  // extern "C"
