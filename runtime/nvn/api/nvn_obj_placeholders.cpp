// Weak stand-ins for the neighbours of the NVN device, queues, pools,
// programs and windows (see nvn_obj_placeholders.h).
#include "nvn/api/nvn_obj_placeholders.h"

#include <atomic>

#include "kernel_thread.h"
#include "nvn/queue/rq_queue.h"
#include "plat_clock.h"

namespace {
std::atomic<uint64_t> g_frames{0};
}  // namespace

__attribute__((weak)) void backend_init(void) {}

__attribute__((weak)) void backend_present(texture_host *texture) {
  const uint64_t t0 = plat_now_ns();
  const uint64_t n = g_frames.load(std::memory_order_relaxed);
  if (rq_on())
    rq_present(texture, n, true);
  else
    backend_present_now(texture, n);
  g_present_ns += plat_now_ns() - t0;
  g_frames.store(n + 1, std::memory_order_relaxed);
}
