/*
 * Empty weak bodies let start-up calls link and run; the import check answers false for every
 * handle.
 */
#include "nvn/vulkan/vk_placeholders.h"

#include "nvn/vulkan/vk_check.h"
#include "nvn/vulkan/vk_context.h"

__attribute__((weak)) void st_defaults(void) {}
__attribute__((weak)) void gmem_chunk_decide(void) {}
__attribute__((weak)) bool vk_is_heap_import(uint64_t) { return false; }

__attribute__((weak)) void vk_exec_recorder_start(uint8_t) {}
