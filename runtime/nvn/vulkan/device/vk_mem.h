// The device memory allocator (Vulkan Memory Allocator) of the runtime:
// every image, buffer and mapped transient or readback buffer comes from
// g_vk.vma. This component holds the allocator's one compiled
// implementation; others include <vk_mem_alloc.h> for its interface.
#pragma once

#include <cstdint>

// Creates g_vk.vma for the context's instance, physical device and device
// (Vulkan 1.3), reading heap budgets from VK_EXT_memory_budget when it is
// enabled. Fatal on failure.
void vk_mem_create(bool memory_budget);
// Destroys g_vk.vma (device teardown in tests).
void vk_mem_destroy(void);

// One memory heap as the allocator sees it now.
struct vk_mem_heap {
  uint64_t size;              // the heap's size
  uint64_t budget;            // what the process may use (the driver's, or an estimate)
  uint64_t usage;             // what the process uses (every allocation, ours or not)
  uint64_t ours_bytes;        // bytes of the allocator's allocations
  uint32_t ours_allocations;  // the allocator's allocations
  uint32_t blocks;            // device memory blocks the allocator holds
  uint8_t device_local;
};
// Fills at most `max` heaps; returns the heap count (0 before the allocator exists).
uint32_t vk_mem_heaps(vk_mem_heap *out, uint32_t max);

// Logs every heap: "[vk] memory (<tag>) heap <i> device-local|system: ..."
void vk_log_memory(const char *tag);
