// The one Vulkan context of the runtime: instance, device, queue, allocator,
// the decisions taken about the device, and the window's surface and
// swapchain. Written on the main thread while the window and device are
// created (and by the swapchain code when it remakes the swapchain); every
// other thread only reads it, after creation has finished.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

typedef struct VmaAllocator_T *VmaAllocator;
struct SDL_Window;

struct vk_context {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice phys = VK_NULL_HANDLE;
  VkDevice dev = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;  // queue 0 of `family`; the only queue used
  uint32_t family = UINT32_MAX;    // -1 until chosen
  uint32_t ts_bits = 0;            // timestampValidBits of the family
  VmaAllocator vma = nullptr;
  VkPhysicalDeviceProperties props{};
  uint8_t cpu_astc = 0;  // ASTC textures are decoded on the processor
  VkPipelineCache pcache = VK_NULL_HANDLE;
  VkSemaphore timeline = VK_NULL_HANDLE;  // value = GPU submission number
  VkCommandPool pool = VK_NULL_HANDLE;    // reset-command-buffer flag
  uint8_t border_color = 0;
  uint8_t divisor = 0;
  uint8_t host_import = 0;
  uint8_t anisotropy = 0;
  uint8_t mirror_clamp = 0;
  uint8_t dyn_vertex = 0;
  PFN_vkCmdSetVertexInputEXT cmd_set_vertex_input = nullptr;
  uint8_t gpl = 0;
  uint8_t cb_release = 0;
  uint8_t cb_early_reset = 0;
  uint8_t stores = 0;
  uint8_t geometry = 0;
  uint8_t gmem_lazy = 0;
  uint8_t gmem_bda = 0;
  uint8_t gmem_one_import = 0;
  uint8_t lean = 0;
  uint8_t smaa_stencil = 0;
  uint8_t no_frame_clear = 0;
  uint8_t pipeline_binaries = 0;  // pipelines are stored as binaries (cache/vk_binaries)
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  uint32_t sc_format = 0;  // VkFormat of the swapchain
  uint32_t win_w = 0, win_h = 0;
  uint32_t sc_w = 0, sc_h = 0;
  int32_t prerotation = 0;
  uint32_t sc_count = 0;  // at most 8
  VkImage sc_images[8] = {};
  VkImageView sc_views[8] = {};
};

extern vk_context g_vk;
