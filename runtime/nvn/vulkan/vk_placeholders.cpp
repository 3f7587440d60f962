#include "nvn/vulkan/vk_placeholders.h"

#include "nvn/vulkan/vk_check.h"
#include "nvn/vulkan/vk_context.h"

__attribute__((weak)) void vk_pipeline_cache_load(void) {
  VkPipelineCacheCreateInfo pc{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  VK_CHECK(vkCreatePipelineCache(g_vk.dev, &pc, NULL, &g_vk.pcache));
}

__attribute__((weak)) void vk_pipeline_cache_saver_start(void) {}

__attribute__((weak)) void gmem_chunk_decide(void) {}
__attribute__((weak)) bool vk_is_heap_import(uint64_t) { return false; }

__attribute__((weak)) void vk_exec_recorder_start(uint8_t) {}
