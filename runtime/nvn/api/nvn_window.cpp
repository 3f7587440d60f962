// NVN windows: the window builder, the window record, acquiring textures in
// turn and presenting them through the back end.
#include "nvn/api/nvn_window.h"

#include <cstdlib>
#include <cstring>

#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_queue.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(nlog, "[nvn] ");

void (*g_nvn_present_hook)(texture_host *texture) = nullptr;

namespace {

// The game's window builder, in this order.
struct window_builder {
  uint64_t device;
  uint64_t native_window;
  int32_t count;
  int32_t pad;
  uint64_t textures;  // guest address of an array of texture object pointers
  int32_t interval;
  int32_t active;
};
static_assert(sizeof(window_builder) == 40, "window builder is 40 bytes");

inline window_builder *wb(guest_context *ctx) { return nvn_obj<window_builder>(ctx->x[0]); }
inline window_host *win(uint64_t window) { return nvn_record<window_host>(window); }

// Hands out the next texture index and moves on, cycling over the active
// textures (a lowered active count takes effect at the next wrap).
void acquire(window_host *w, uint64_t out) {
  const int32_t index = w ? w->next : 0;
  if (out) memcpy(guest_ptr(out), &index, sizeof index);
  if (!w) return;
  const int32_t m = w->active > 1 ? w->active : 1;
  w->next = static_cast<int32_t>((static_cast<int64_t>(w->next) + 1) % m);
}

}  // namespace

// ---- window builder ----

NVN_ENTRY(nvnWindowBuilderSetDevice) { wb(ctx)->device = ctx->x[1]; }
NVN_ENTRY(nvnWindowBuilderSetNativeWindow) { wb(ctx)->native_window = ctx->x[1]; }
NVN_ENTRY(nvnWindowBuilderSetDefaults) {
  window_builder *b = wb(ctx);
  const uint64_t device = b->device;
  memset(b, 0, sizeof *b);
  b->device = device;
  b->interval = 1;
}
NVN_ENTRY(nvnWindowBuilderSetTextures) {
  wb(ctx)->count = static_cast<int32_t>(ctx->x[1]);
  wb(ctx)->textures = ctx->x[2];
}
NVN_ENTRY(nvnWindowBuilderSetPresentInterval) { wb(ctx)->interval = static_cast<int32_t>(ctx->x[1]); }
NVN_ENTRY(nvnWindowBuilderSetNumActiveTextures) { wb(ctx)->active = static_cast<int32_t>(ctx->x[1]); }
NVN_ENTRY(nvnWindowBuilderGetDevice) { ctx->x[0] = wb(ctx)->device; }
NVN_ENTRY(nvnWindowBuilderGetNativeWindow) { ctx->x[0] = wb(ctx)->native_window; }
NVN_ENTRY(nvnWindowBuilderGetNumTextures) { ctx->x[0] = static_cast<uint32_t>(wb(ctx)->count); }
NVN_ENTRY(nvnWindowBuilderGetPresentInterval) { ctx->x[0] = static_cast<uint32_t>(wb(ctx)->interval); }
NVN_ENTRY(nvnWindowBuilderGetNumActiveTextures) { ctx->x[0] = static_cast<uint32_t>(wb(ctx)->active); }
NVN_ENTRY(nvnWindowBuilderGetTexture) {
  const window_builder *b = wb(ctx);
  const int32_t index = static_cast<int32_t>(ctx->x[1]);
  uint64_t t = 0;
  if (index >= 0 && index < b->count && b->textures) memcpy(&t, guest_ptr(b->textures + 8ull * index), 8);
  ctx->x[0] = t;
}

// ---- window ----

NVN_ENTRY(nvnWindowInitialize) {
  const window_builder *b = nvn_obj<window_builder>(ctx->x[1]);
  window_host *w = nvn_new_record<window_host>("a window record");
  // A negative count registers nothing.
  w->count = b->count < 0 ? 0 : b->count > NVN_WINDOW_TEXTURES ? NVN_WINDOW_TEXTURES : b->count;
  if (b->textures) memcpy(w->textures, guest_ptr(b->textures), 8ull * static_cast<uint32_t>(w->count));
  w->interval = b->interval;
  w->active = b->active ? b->active : w->count;
  nvn_first_word(ctx->x[0]).store(reinterpret_cast<uint64_t>(w), std::memory_order_release);
  nlog("window with %d textures\n", w->count);
  ctx->x[0] = 1;
}

NVN_ENTRY(nvnWindowGetNumTextures) {
  const window_host *w = win(ctx->x[0]);
  ctx->x[0] = w ? static_cast<uint32_t>(w->count) : 0;
}
NVN_ENTRY(nvnWindowGetNumActiveTextures) {
  const window_host *w = win(ctx->x[0]);
  ctx->x[0] = w ? static_cast<uint32_t>(w->active) : 0;
}
NVN_ENTRY(nvnWindowGetPresentInterval) {
  const window_host *w = win(ctx->x[0]);
  ctx->x[0] = w ? static_cast<uint32_t>(w->interval) : 0;
}
NVN_ENTRY(nvnWindowSetNumActiveTextures) {
  if (window_host *w = win(ctx->x[0])) w->active = static_cast<int32_t>(ctx->x[1]);
}
NVN_ENTRY(nvnWindowSetPresentInterval) {
  window_host *w = win(ctx->x[0]);
  if (!w) return;
  static const bool log_interval = [] {
    const char *e = getenv("CORVHOST_LOG_INTERVAL");
    return e && *e;
  }();
  const int32_t v = static_cast<int32_t>(ctx->x[1]);
  if (log_interval && v != w->interval) nlog("present interval %d -> %d\n", w->interval, v);
  w->interval = v;
}
NVN_ENTRY(nvnWindowSetCrop) {
  window_host *w = win(ctx->x[0]);
  if (!w) return;
  for (int i = 0; i < 4; i++) w->crop[i] = static_cast<int32_t>(ctx->x[1 + i]);
}
NVN_ENTRY(nvnWindowGetCrop) {
  const window_host *w = win(ctx->x[0]);
  if (w && ctx->x[1]) memcpy(guest_ptr(ctx->x[1]), w->crop, sizeof w->crop);
}

// With a sync, the sync is fenced with the number it had (0 for a fresh
// one): the texture is ready at once, so a wait on it returns at once.
NVN_ENTRY(nvnWindowAcquireTexture) {
  if (ctx->x[1]) nvn_sync_record(ctx->x[1])->fenced.store(1, std::memory_order_release);
  acquire(win(ctx->x[0]), ctx->x[2]);
  ctx->x[0] = 0;
}

NVN_CONST(nvnWindowGetNativeWindow, 0)
NVN_NOOP(nvnWindowFinalize)
NVN_NOOP(nvnWindowSetDebugLabel)

// ---- the queue's window entry points ----

NVN_ENTRY(nvnQueueAcquireTexture) {
  acquire(win(ctx->x[1]), ctx->x[2]);
  ctx->x[0] = 0;
}

NVN_ENTRY(nvnQueuePresentTexture) {
  const window_host *w = win(ctx->x[1]);
  const int32_t index = static_cast<int32_t>(ctx->x[2]);
  if (!w || index < 0 || index >= w->count) return;
  const uint64_t texture = w->textures[index];
  if (!texture) {
    RT_LOG_CAPPED(10, nlog, "window %llx: texture %d is null; nothing presented\n",
                  static_cast<unsigned long long>(ctx->x[1]), index);
    return;
  }
  if (g_nvn_present_hook) g_nvn_present_hook(nvn_record<texture_host>(texture));
}
