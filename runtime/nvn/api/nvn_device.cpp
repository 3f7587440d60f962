// The NVN device: the device builder, initialisation (once per process), the
// property table, timestamps, handle packing, the window-origin and depth
// modes, and the debug and fast-clear entry points that only answer.
#include "nvn/api/nvn_device.h"

#include <cstring>

#include "nvn/queue/rq_queue.h"
#include "nvn/shader/shader_prep.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"
#include "core/boot/rt_romfs.h"

RT_LOG_DEFINE(nlog, "[nvn] ");

void (*g_nvn_backend_init_hook)(void) = nullptr;

const int32_t nvn_device_integer[NVN_DEVICE_INTEGERS] = {
    53,   207,    14,     65536, 256,        8,     16,      4,     16,   32,    16,    4,     4,
    4,    16,     32,     32,    256,        256,   4,       8,     65536, 4096, 256,   256,   4096,
    131072, 16,   1536,   1024,  64,         1536,  2147483647, 65535, 65535, 8,  1048576, 4096, 16,
    65536, 1,     1,      1,     262144,     15,    2048,    1,     5,     1,    15,    256,   1,
    0,    0,      0,      256,   1,          4096,  1,       1,     1,     1,    1,     1,     1,
};

namespace {

std::atomic<uint64_t> g_next_debug_id{1};

// Device initialisation: 0 never started, 1 running, 2 done. The first
// caller brings the back end up; a thread that calls at the same moment
// waits until that is done, so the back end and the shader preparation never
// start twice and nobody uses the device before it is ready. No lock is held
// while the back end starts.
std::atomic<int> g_init_state{0};

}  // namespace

void nvn_out_of_memory(const char *what, uint64_t bytes) {
  rt_fatal_msg("out of memory for %s (%llu bytes)\n", what, static_cast<unsigned long long>(bytes));
  rt_fatal_trace();
}

uint64_t nvn_next_debug_id(void) { return g_next_debug_id.fetch_add(1, std::memory_order_relaxed); }

void nvn_device_reset(void) {
  g_nvn_window_origin.store(0, std::memory_order_relaxed);
  g_nvn_depth_mode.store(0, std::memory_order_relaxed);
}
RT_RESET_HOOK(nvn_device_reset, RESET_NVN_DEVICE);

// ---- device builder (one 32-bit flags word) ----

NVN_ENTRY(nvnDeviceBuilderSetDefaults) { *nvn_obj<uint32_t>(ctx->x[0]) = 0; }
NVN_ENTRY(nvnDeviceBuilderSetFlags) { *nvn_obj<uint32_t>(ctx->x[0]) = static_cast<uint32_t>(ctx->x[1]); }
NVN_ENTRY(nvnDeviceBuilderGetFlags) { ctx->x[0] = *nvn_obj<uint32_t>(ctx->x[0]); }

// ---- device ----

NVN_ENTRY(nvnDeviceInitialize) {
  int state = 0;
  if (g_init_state.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
    rq_hang_watch_start();
    if (g_nvn_backend_init_hook) g_nvn_backend_init_hook();
    shader_prep_boot(rt_romfs_dir());
    g_init_state.store(2, std::memory_order_release);
    g_init_state.notify_all();
  } else if (state == 1) {
    rq_watch("device initialisation (by another thread)", 0);
    while ((state = g_init_state.load(std::memory_order_acquire)) != 2) g_init_state.wait(state);
    rq_watch(nullptr, 0);
  }
  nlog("device initialized\n");
  ctx->x[0] = 1;
}

NVN_ENTRY(nvnDeviceGetInteger) {
  const uint32_t property = static_cast<uint32_t>(ctx->x[1]);
  const int32_t v = property < NVN_DEVICE_INTEGERS ? nvn_device_integer[property] : 0;
  if (ctx->x[2]) memcpy(guest_ptr(ctx->x[2]), &v, sizeof v);
}

NVN_ENTRY(nvnDeviceGetCurrentTimestampInNanoseconds) { ctx->x[0] = plat_now_ns(); }

// x1 is a 16-byte counter report: a value, then the GPU timestamp in ticks.
NVN_ENTRY(nvnDeviceGetTimestampInNanoseconds) {
  uint64_t ticks = 0;
  if (ctx->x[1]) memcpy(&ticks, static_cast<const uint8_t *>(guest_ptr(ctx->x[1])) + 8, sizeof ticks);
  ctx->x[0] = nvn_ticks_to_ns(ticks);
}

NVN_ENTRY(nvnDeviceGetTextureHandle) { ctx->x[0] = nvn_texture_handle(ctx->x[1], ctx->x[2]); }
NVN_ENTRY(nvnDeviceGetSeparateSamplerHandle) { ctx->x[0] = nvn_texture_handle(0, ctx->x[1]); }
NVN_ENTRY(nvnDeviceGetTexelFetchHandle) { ctx->x[0] = nvn_texture_handle(ctx->x[1], 0); }
NVN_ENTRY(nvnDeviceGetImageHandle) { ctx->x[0] = nvn_texture_handle(ctx->x[1], 0); }
NVN_ENTRY(nvnDeviceGetSeparateTextureHandle) { ctx->x[0] = nvn_texture_handle(ctx->x[1], 0); }

NVN_ENTRY(nvnDeviceSetWindowOriginMode) {
  const uint32_t mode = static_cast<uint32_t>(ctx->x[1]);
  g_nvn_window_origin.store(mode, std::memory_order_relaxed);
  nlog("window origin mode %u\n", mode);
}
NVN_ENTRY(nvnDeviceGetWindowOriginMode) { ctx->x[0] = nvn_window_origin(); }

NVN_ENTRY(nvnDeviceSetDepthMode) {
  const uint32_t mode = static_cast<uint32_t>(ctx->x[1]);
  g_nvn_depth_mode.store(mode, std::memory_order_relaxed);
  nlog("depth mode %u\n", mode);
}
NVN_ENTRY(nvnDeviceGetDepthMode) { ctx->x[0] = nvn_depth_mode(); }

// Fast clears need no registration on the host.
NVN_CONST(nvnDeviceRegisterFastClearColor, 1)
NVN_CONST(nvnDeviceRegisterFastClearColori, 1)
NVN_CONST(nvnDeviceRegisterFastClearColorui, 1)
NVN_CONST(nvnDeviceRegisterFastClearDepth, 1)
NVN_CONST(nvnDeviceGenerateDebugDomainId, 1)
NVN_CONST(nvnDeviceIsExternalDebuggerAttached, 0)

NVN_NOOP(nvnDeviceFinalize)
NVN_NOOP(nvnDeviceSetDebugLabel)
NVN_NOOP(nvnDeviceSetIntermediateShaderCache)
NVN_NOOP(nvnDeviceInstallDebugCallback)
NVN_NOOP(nvnDeviceApplyDeferredFinalizes)
NVN_NOOP(nvnDeviceFinalizeCommandHandle)
NVN_NOOP(nvnDeviceWalkDebugDatabase)
