// Display and vsync.
#include "hle/services/hle_vi.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/loader/hle_heap.h"
#include "core/loader/hle_registry.h"
#include "core/kernel/kernel_objects.h"
#include "platform/plat_clock.h"
#include "core/loader/rt_dispatch.h"
#include "core/frames/rt_display.h"
#include "core/fatal/rt_fatal.h"
#include "core/loader/rt_guest_call.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(vlog, "[vi] ");

namespace {

const char kAttachReadable[] =
    "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";

std::mutex g_vi_lock;  // creation of the event, its handles and the window
kevent *vsync_event = nullptr;  // one per process, kept across reboots
std::atomic<uint32_t> vsync_w{0};  // the readable handle is the core's g_vsync_handle
uint64_t g_native_window = 0;

// Scripted and hidden runs never hold the ticks back.
bool always_tick() {
  static const bool on = [] {
    const char *h = getenv("CORVHOST_HIDDEN"), *s = getenv("CORVHOST_WINDOW_SHOT");
    return (h && *h) || (s && *s);
  }();
  return on;
}

const char *policy_state() {
  int r = plat_thread_realtime_check();
  if (r < 0) return "unknown";
  if (r > 0) return "holds";
  plat_thread_realtime(0);
  return "was gone: set again";
}

void *vsync_main(void *) {
  plat_thread_realtime(0);
  plat_thread_perf_core(PLAT_THREAD_VSYNC);
  uint64_t prev = plat_now_ns();
  for (;;) {
    const uint64_t target = prev + VI_VSYNC_PERIOD_NS;
    plat_sleep_until_ns(target);
    const uint64_t now = plat_now_ns();
    if (now - prev > VI_VSYNC_LATE_NS) {
      // After a stall the schedule starts again from now: catching up with
      // a burst of ticks would only make the game run fast for a moment.
      RT_LOG_CAPPED(40, vlog, "vsync timer late by %llums (window focused %d, real-time policy %s)\n",
                    (unsigned long long)((now - target) / 1000000), rt_window_focused() ? 1 : 0, policy_state());
      prev = now;
    } else {
      prev = target;
    }
    // Holding back the ticks is what stops the game while its window is in
    // the background.
    if (!always_tick() && g_settings.pause_unfocused && !rt_window_focused()) continue;
    g_vsync_count.fetch_add(1, std::memory_order_relaxed);
    g_vsync_ns.store(now, std::memory_order_relaxed);
    pthread_mutex_lock(&g_klock);
    kernel_signal(vsync_event);
    pthread_mutex_unlock(&g_klock);
  }
  return nullptr;
}

void start_vsync_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int r = pthread_create(&t, &attr, vsync_main, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    rt_fatal_msg("cannot start the vsync thread: %s\n", strerror(r));
    rt_fatal_trace();
  }
}

uint64_t new_block() { return reinterpret_cast<uint64_t>(hle_alloc(256)); }

void store_ptr(uint64_t where, uint64_t value) { memcpy(guest_ptr(where), &value, 8); }

// The console's display set-up and the graphics driver's have nothing to do
// on the host.
void vi_initialize(guest_context *) {}
void vi_finalize(guest_context *) {}
void vi_close_display(guest_context *) {}
void vi_destroy_layer(guest_context *) {}
void nv_initialize_graphics(guest_context *) {}
void nv_finalize_graphics(guest_context *) {}
void nv_set_allocator(guest_context *) {}
void nv_set_dt_allocator(guest_context *) {}

void vi_open_default_display(guest_context *ctx) {
  store_ptr(ctx->x[0], new_block());
  ctx->x[0] = 0;
}

void vi_create_layer(guest_context *ctx) { vi_open_default_display(ctx); }

void vi_set_layer_crop(guest_context *ctx) { ctx->x[0] = 0; }

void vi_get_native_window(guest_context *ctx) {
  uint64_t w;
  {
    std::lock_guard<std::mutex> g(g_vi_lock);
    if (!g_native_window) g_native_window = new_block();
    w = g_native_window;
  }
  store_ptr(ctx->x[0], w);
  ctx->x[0] = 0;
}

void vi_get_vsync_event(guest_context *ctx) {
  uint32_t readable;
  {
    std::lock_guard<std::mutex> g(g_vi_lock);
    if (!vsync_event) {
      uint32_t w = 0, r = 0;
      vsync_event = kernel_create_event_pair(&w, &r);
      vsync_w = w;
      g_vsync_handle = r;
      start_vsync_thread();
    } else if (!g_vsync_handle) {
      vsync_w = kernel_new_handle(vsync_event);
      g_vsync_handle = kernel_new_handle(vsync_event);
    }
    readable = g_vsync_handle;
  }
  // The game's own event code then waits on and clears the kernel event.
  const uint64_t record = ctx->x[0];
  ctx->x[0] = record;
  ctx->x[1] = readable;
  ctx->x[2] = 0;
  ctx->x[3] = 1;  // clear automatically
  guest_call_fast(ctx, guest_sym(kAttachReadable));
  ctx->x[0] = 0;
}

}  // namespace

uint32_t vi_vsync_handle(void) { return g_vsync_handle.load(std::memory_order_relaxed); }

void vi_reset(void) {
  std::lock_guard<std::mutex> g(g_vi_lock);
  vsync_w = 0;
  g_vsync_handle = 0;
  g_native_window = 0;
}

HLE_IMPL("_ZN2nn2vi10InitializeEv", vi_initialize);
HLE_IMPL("_ZN2nn2vi8FinalizeEv", vi_finalize);
HLE_IMPL("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", vi_open_default_display);
HLE_IMPL("_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", vi_close_display);
HLE_IMPL("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", vi_create_layer);
HLE_IMPL("_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", vi_destroy_layer);
HLE_IMPL("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii", vi_set_layer_crop);
HLE_IMPL("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", vi_get_native_window);
HLE_IMPL("_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", vi_get_vsync_event);
HLE_IMPL("_ZN2nv18InitializeGraphicsEPvm", nv_initialize_graphics);
HLE_IMPL("_ZN2nv16FinalizeGraphicsEv", nv_finalize_graphics);
HLE_IMPL("_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", nv_set_allocator);
HLE_IMPL("_ZN2nv28SetGraphicsDevtoolsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", nv_set_dt_allocator);
RT_RESET_HOOK(vi_reset, RESET_VI);
