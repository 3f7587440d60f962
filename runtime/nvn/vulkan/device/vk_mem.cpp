// The one translation unit that compiles the allocator's implementation.
#define VMA_IMPLEMENTATION
#include <vk_mem_alloc.h>

#include "nvn/vulkan/device/vk_mem.h"

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(vlog, "[vk] ");

// g_vk must already hold the instance, physical device and device. The allocator looks up the
// other Vulkan functions through the two getters.
void vk_mem_create(bool memory_budget) {
  VmaVulkanFunctions fns{};
  fns.vkGetInstanceProcAddr = vkGetInstanceProcAddr;
  fns.vkGetDeviceProcAddr = vkGetDeviceProcAddr;
  VmaAllocatorCreateInfo ai{};
  ai.instance = g_vk.instance;
  ai.physicalDevice = g_vk.phys;
  ai.device = g_vk.dev;
  ai.vulkanApiVersion = VK_API_VERSION_1_3;
  ai.pVulkanFunctions = &fns;
  // The flag is valid only if the device was created with VK_EXT_memory_budget; without it the
  // allocator estimates the budgets.
  if (memory_budget) ai.flags |= VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT;
  VK_CHECK(vmaCreateAllocator(&ai, &g_vk.vma));
}

void vk_mem_destroy(void) {
  if (g_vk.vma) vmaDestroyAllocator(g_vk.vma);
  // Cleared so that a second destroy does nothing and vk_mem_heaps returns 0.
  g_vk.vma = nullptr;
}

uint32_t vk_mem_heaps(vk_mem_heap *out, uint32_t max) {
  if (!g_vk.vma) return 0;
  const VkPhysicalDeviceMemoryProperties *mp = nullptr;
  vmaGetMemoryProperties(g_vk.vma, &mp);
  // The allocator writes one budget per heap whatever max is, so this array has room for the
  // largest heap count Vulkan allows.
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
  vmaGetHeapBudgets(g_vk.vma, budgets);
  const uint32_t n = mp->memoryHeapCount;
  for (uint32_t i = 0; i < n && i < max; i++) {
    out[i].size = mp->memoryHeaps[i].size;
    out[i].budget = budgets[i].budget;
    out[i].usage = budgets[i].usage;
    // Bytes handed out to allocations, not the size of the blocks they are cut from.
    out[i].ours_bytes = budgets[i].statistics.allocationBytes;
    out[i].ours_allocations = budgets[i].statistics.allocationCount;
    out[i].blocks = budgets[i].statistics.blockCount;
    out[i].device_local = (mp->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
  }
  // This may exceed max, so a caller with a smaller array must limit its own loop.
  return n;
}

void vk_log_memory(const char *tag) {
  vk_mem_heap heaps[VK_MAX_MEMORY_HEAPS];
  // The array covers the largest possible count, so n needs no clamp; without an allocator nothing
  // is logged.
  const uint32_t n = vk_mem_heaps(heaps, VK_MAX_MEMORY_HEAPS);
  for (uint32_t i = 0; i < n; i++)
    vlog("memory (%s) heap %u %s: %llu MB, budget %llu MB, in use %llu MB, ours %llu MB in %u allocations\n", tag, i,
         heaps[i].device_local ? "device-local" : "system", (unsigned long long)(heaps[i].size >> 20),
         (unsigned long long)(heaps[i].budget >> 20), (unsigned long long)(heaps[i].usage >> 20),
         (unsigned long long)(heaps[i].ours_bytes >> 20), heaps[i].ours_allocations);
}
