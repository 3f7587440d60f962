/*
 * Tests whether a span fits between g_lo and g_hi, and logs the refused ones.
 */
#include "nvn/vulkan/exec/vk_guest_span.h"

#include "platform/plat_mem.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(glog, "");

bool vk_guest_span_ok(uint64_t addr, uint64_t len) {
  // With addr <= g_hi already tested, g_hi - addr cannot wrap.
  return g_hi > g_lo && addr >= g_lo && addr <= g_hi && len <= g_hi - addr;
}

bool vk_guest_span_check(uint64_t addr, uint64_t len, const char *what) {
  if (vk_guest_span_ok(addr, len)) return true;
  RT_LOG_CAPPED(20, glog, "[vk] %s at %llx (%llu bytes) lies outside guest memory: skipped\n", what,
                (unsigned long long)addr, (unsigned long long)len);
  return false;
}
