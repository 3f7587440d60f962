// The HLE heap: a bump allocator over a fixed span of the guest range.
#include "hle_heap.h"

#include <cstring>
#include <mutex>

#include "cpu.h"
#include "hle_registry.h"
#include "platform/plat_mem.h"
#include "core/fatal/rt_fatal.h"

namespace {
std::mutex hle_mu;
uint64_t hle_used = 0;  // guarded by hle_mu
}  // namespace

void *hle_alloc(uint64_t size) {
  // A size near 2^64 must not wrap round to a small block.
  if (size > GUEST_HLE_HEAP_SIZE) {
    rt_fatal_msg("HLE heap exhausted\n");
    rt_fatal_trace();
  }
  uint64_t rounded = (size + 63) & ~uint64_t{63};
  uint64_t block;
  {
    std::lock_guard<std::mutex> lock(hle_mu);
    if (rounded > GUEST_HLE_HEAP_SIZE - hle_used) {
      rt_fatal_msg("HLE heap exhausted\n");
      rt_fatal_trace();
    }
    block = GUEST_HLE_HEAP_BASE + hle_used;
    hle_used += rounded;
  }
  // Commit and zeroing happen outside the lock: the block is already ours.
  if (size) {
    plat_commit(block, size);
    memset(reinterpret_cast<void *>(block), 0, size);
  }
  return reinterpret_cast<void *>(block);
}

void hle_heap_reset(void) {
  std::lock_guard<std::mutex> lock(hle_mu);
  hle_used = 0;
}

RT_RESET_HOOK(hle_heap_reset, RESET_HLE_HEAP);
