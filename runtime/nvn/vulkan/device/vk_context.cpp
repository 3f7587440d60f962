/*
 * Defines the one g_vk, starting from the defaults its struct declares.
 */
#include "nvn/vulkan/device/vk_context.h"

vk_context g_vk;
