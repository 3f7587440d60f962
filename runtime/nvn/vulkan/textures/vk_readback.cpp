/*
 * Keeps one mapped buffer in host memory and replaces it with a larger one when a request exceeds
 * its capacity. A caller takes the slice from vk_readback, has the GPU copy into it and, once that
 * copy has finished, fetches the bytes with vk_readback_read or vk_readback_to_guest. Every slice
 * starts at offset 0 of the same buffer, so a result has to be fetched before the next copy is
 * recorded or the buffer grows.
 */
#include "nvn/vulkan/textures/vk_readback.h"

#include <vk_mem_alloc.h>

#include <cstring>

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/submit/vk_submit.h"

namespace {

constexpr uint64_t kStep = 16ull << 20;

VkBuffer buf = VK_NULL_HANDLE;
VmaAllocation mem = nullptr;
uint8_t *host = nullptr;
uint64_t capacity = 0;

}  // namespace

vk_slice vk_readback(uint64_t len) {
  if (capacity < len) {
    // The old buffer may still be written by submitted copies.
    wait_why = "readback buffer";
    vk_wait_seq(renderer_issued_seq());
    vk_readback_destroy();
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Rounds up to whole steps: a request for 20 MB makes a 32 MB buffer.
    bi.size = (len + kStep - 1) / kStep * kStep;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VmaAllocationInfo info{};
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, &info));
    host = static_cast<uint8_t *>(info.pMappedData);
    capacity = bi.size;
  }
  return vk_slice{buf, 0, host};
}

uint64_t vk_readback_capacity(void) { return capacity; }

bool vk_readback_read(void *dst, uint64_t len) {
  if (len > capacity) return false;
  if (!len) return true;
  vmaInvalidateAllocation(g_vk.vma, mem, 0, len);
  std::memcpy(dst, host, len);
  return true;
}

bool vk_readback_to_guest(uint64_t dst, uint64_t len, const char *what) {
  if (!vk_guest_span_check(dst, len, what)) return false;
  return vk_readback_read(reinterpret_cast<void *>(dst), len);
}

// Capacity 0 makes the next non-empty vk_readback create a buffer again.
void vk_readback_destroy(void) {
  if (buf) vmaDestroyBuffer(g_vk.vma, buf, mem);
  buf = VK_NULL_HANDLE;
  mem = nullptr;
  host = nullptr;
  capacity = 0;
}
