// The memory-pool list and the slot lock the executor reads (exec_pools.h).
#include "nvn/exec/exec_pools.h"

#include <atomic>

#include "platform/rt_log.h"

RT_LOG_DEFINE(nlog, "[nvn] ");

std::mutex g_pool_lock;

namespace {

struct pool_entry {
  uint64_t base, size;
  uint32_t flags;
};

// Entries are written before the count that makes them visible, so readers
// need no lock; writers (game threads initialising pools at once) take one,
// so that two of them never fill the same entry.
pool_entry g_pools[NVN_POOL_LIST];
std::atomic<uint32_t> g_npools{0};
std::mutex g_pools_writer;

std::atomic<uint32_t> g_dead_sampled{0};

}  // namespace

void nvn_pool_list_add(uint64_t base, uint64_t size, uint32_t flags) {
  std::lock_guard<std::mutex> g(g_pools_writer);
  const uint32_t n = g_npools.load(std::memory_order_relaxed);
  if (n < NVN_POOL_LIST) {
    g_pools[n] = pool_entry{base, size, flags};
    g_npools.store(n + 1, std::memory_order_release);
  }
}

uint32_t nvn_pool_flags_at(uint64_t address) {
  for (uint32_t i = g_npools.load(std::memory_order_acquire); i-- > 0;) {
    const pool_entry &e = g_pools[i];
    if (address >= e.base && address - e.base < e.size) return e.flags;
  }
  return 0xFFFFFFFFu;
}

uint64_t nvn_pool_end_at(uint64_t address) {
  for (uint32_t i = g_npools.load(std::memory_order_acquire); i-- > 0;) {
    const pool_entry &e = g_pools[i];
    if (address >= e.base && address - e.base < e.size) return e.base + e.size;
  }
  return 0;
}

bool texture_pool_slot_format(const texture_pool_host *pool, uint32_t index, uint32_t *format) {
  if (!pool || pool->count <= 0 || index >= static_cast<uint32_t>(pool->count)) return false;
  std::lock_guard<std::mutex> lock(g_pool_lock);
  const texture_pool_slot &s = pool->slots[index];
  if (!s.texture) return false;
  *format = s.has_view && (s.view.set_mask & NVN_VIEW_SET_FORMAT) ? static_cast<uint32_t>(s.view.format)
                                                                  : s.texture->format;
  return true;
}

void nvn_dead_slot_sampled(const texture_pool_slot *slot, uint32_t index) {
  const uint32_t n = g_dead_sampled.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= 8)
    nlog("draw samples texture pool slot %u, whose texture (fmt %#x) was finalized: nothing bound%s\n", index,
         static_cast<uint32_t>(slot->dead_format - 1), n == 8 ? " (further ones not logged)" : "");
}
