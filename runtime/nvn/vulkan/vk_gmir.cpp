// The guest-memory mirror (see vk_gmir.h).
#include "nvn/vulkan/vk_gmir.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvn/vulkan/vk_context.h"
#include "rt_log.h"

RT_LOG_DEFINE(mlog, "[vk] ")

namespace {

// -1 until decided, then 0 or 1; nothing here sets it back, so the first decision holds.
int g_on = -1;
std::mutex gmir_lock;

bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

}  // namespace

bool gmir_on(void) {
  if (g_on >= 0) return g_on > 0;
  // Nothing is stored before a device exists, so an early call does not fix the answer.
  if (!g_vk.dev) return false;
  std::lock_guard<std::mutex> hold(gmir_lock);
  // Another thread may have decided while this one waited for the lock.
  if (g_on >= 0) return g_on > 0;
  bool on;
  if (g_vk.host_import) {
    on = false;
  } else if (env_set("CORVHOST_VK_NO_GMEM")) {
    on = false;
    mlog("shader global memory: no host memory import and no copies: reads return zero\n");
  } else if (env_set("CORVHOST_VK_GMEM_MIRROR")) {
    // A value that atoi reads as 0 turns the copies off, and so does text without a leading
    // number.
    on = atoi(getenv("CORVHOST_VK_GMEM_MIRROR")) != 0;
    if (!on) mlog("shader global memory: no host memory import and no copies: reads return zero\n");
  } else {
    on = true;
  }
  if (on) mlog("shader global memory: copies of the bound buffers (no host memory import here)\n");
  g_on = on ? 1 : 0;
  return on;
}
