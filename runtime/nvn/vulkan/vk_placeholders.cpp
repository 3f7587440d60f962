#include "nvn/vulkan/vk_placeholders.h"

#include "nvn/vulkan/vk_check.h"
#include "nvn/vulkan/vk_context.h"

namespace {
VkQueryPool g_timer_pool = VK_NULL_HANDLE;
VkCommandBuffer g_slot_cbs[24][2] = {};
}  // namespace

__attribute__((weak)) void vk_pipeline_cache_load(void) {
  VkPipelineCacheCreateInfo pc{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  VK_CHECK(vkCreatePipelineCache(g_vk.dev, &pc, NULL, &g_vk.pcache));
}

__attribute__((weak)) void vk_pipeline_cache_saver_start(void) {}

__attribute__((weak)) bool vk_gpu_timer_create(void) {
  VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
  qi.queryCount = 72;
  return vkCreateQueryPool(g_vk.dev, &qi, nullptr, &g_timer_pool) == VK_SUCCESS;
}

__attribute__((weak)) void vk_gpu_timer_destroy(void) {
  if (g_timer_pool) vkDestroyQueryPool(g_vk.dev, g_timer_pool, nullptr);
  g_timer_pool = VK_NULL_HANDLE;
}

__attribute__((weak)) void st_defaults(void) {}
__attribute__((weak)) void gmem_chunk_decide(void) {}
__attribute__((weak)) bool vk_is_heap_import(uint64_t) { return false; }

__attribute__((weak)) void vk_sub_slots_attach(const VkCommandBuffer main[24], const VkCommandBuffer upload[24]) {
  for (int i = 0; i < 24; i++) {
    g_slot_cbs[i][0] = main[i];
    g_slot_cbs[i][1] = upload[i];
  }
}

__attribute__((weak)) VkCommandBuffer vk_sub_slot_cb(int slot, bool upload) {
  return slot >= 0 && slot < 24 ? g_slot_cbs[slot][upload ? 1 : 0] : VK_NULL_HANDLE;
}

__attribute__((weak)) void vk_exec_recorder_start(uint8_t) {}
