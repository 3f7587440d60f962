/*
 * Supplies an empty weak recorder start that a strong definition overrides.
 */
#include "nvn/vulkan/device/vk_placeholders.h"

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"

__attribute__((weak)) void vk_exec_recorder_start(uint8_t) {}
