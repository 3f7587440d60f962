/*
 * Defines g_vk, the one vk_context object that the Vulkan code shares.
 */
#include "nvn/vulkan/vk_context.h"

vk_context g_vk;
