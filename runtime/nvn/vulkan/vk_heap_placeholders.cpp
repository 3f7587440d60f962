// Weak stand-ins for the guest heap's interface (see vk_heap_placeholders.h).
#include "nvn/vulkan/vk_heap_placeholders.h"

__attribute__((weak)) bool gmem_covers(uint64_t, uint64_t) { return false; }
__attribute__((weak)) void gmem_copy(VkCommandBuffer, VkBuffer, const VkBufferCopy *, uint32_t, int) {}
// The descriptor is cleared even though the answer is false, so a caller that reads it anyway
// finds a null buffer and not stale data.
__attribute__((weak)) bool gmem_info(VkDescriptorBufferInfo *out) {
  *out = VkDescriptorBufferInfo{};
  return false;
}
__attribute__((weak)) bool gfast_info(VkDescriptorBufferInfo *out) {
  *out = VkDescriptorBufferInfo{};
  return false;
}
__attribute__((weak)) void gfast_finish(VkCommandBuffer) {}
// The three outputs stay unwritten, so they mean something only after a true result.
__attribute__((weak)) bool gfr_take_done(uint64_t, uint64_t *, uint16_t *, uint16_t *) { return false; }
__attribute__((weak)) bool gmem_lazy(void) { return false; }
__attribute__((weak)) void gmir_table(int, int, VkCommandBuffer, void *) {}
__attribute__((weak)) void gmir_after_dispatch(VkCommandBuffer) {}
__attribute__((weak)) void gmem_chunk_bind(VkCommandBuffer, int, VkPipelineLayout, uint32_t, uint32_t) {}
__attribute__((weak)) void vc_mark_sbufs(int) {}
__attribute__((weak)) bool pages_tracked(void) { return false; }
// The answer is -1 and not 0, since 0 would claim that the pages are unchanged; the generation is
// left as it was.
__attribute__((weak)) int pages_written(uint64_t, uint64_t, uint32_t *) { return -1; }
