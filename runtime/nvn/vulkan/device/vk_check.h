// The checked Vulkan call of the back end. A call that does not return
// VK_SUCCESS is fatal with "<call text> failed: <result> (<source>:<line>)",
// the source being the file's path below the source tree without its
// extension (runtime/nvn/vulkan/device/vk_device). A lost device first writes the
// device-fault report, so the log says why before the process ends.
//
//   VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, NULL, &g_vk.timeline));
//
// Calls whose other results are expected (VK_TIMEOUT, VK_SUBOPTIMAL_KHR,
// VK_INCOMPLETE) check them themselves and use vk_check_failed for the rest.
#pragma once

#include <vulkan/vulkan.h>

[[noreturn]] void vk_check_failed(const char *call, VkResult result, const char *file, int line);

#define VK_CHECK(call)                                                                  \
  do {                                                                                  \
    VkResult vk_check_result_ = (call);                                                 \
    if (vk_check_result_ != VK_SUCCESS) vk_check_failed(#call, vk_check_result_, __FILE__, __LINE__); \
  } while (0)
