// The whole-heap import's handles, which the device-fault report names.
#include "nvn/vulkan/exec/vk_gmem.h"

VkBuffer gmem_buf = VK_NULL_HANDLE;
VkDeviceMemory gmem_mem = VK_NULL_HANDLE;

bool vk_is_heap_import(uint64_t handle) {
  return handle && (handle == reinterpret_cast<uint64_t>(gmem_buf) || handle == reinterpret_cast<uint64_t>(gmem_mem));
}
