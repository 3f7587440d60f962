// Weak stand-ins (see vk_movie_placeholders.h).
#include "nvn/vulkan/vk_movie_placeholders.h"

#include <mutex>

#include "nvn/vulkan/vk_check.h"
#include "nvn/vulkan/vk_context.h"
#include "nvn/vulkan/vk_dead.h"
#include "nvn/vulkan/vk_nv12.h"
#include "nvn/vulkan/vk_shaders.h"
#include "nvn/vulkan/vk_textures.h"
#include "rt_log.h"
#include "rt_png.h"

RT_LOG_DEFINE(vlog, "[vk] ");

// Makes a new view on every call, without a cache, and hands it to vk_defer_view before returning
// it. The result is a null handle when there is no texture or image, or when Vulkan refuses the
// view.
__attribute__((weak)) VkImageView vk_image_view(vk_texture *texture, VkImageViewType type, VkFormat format,
                                                uint32_t base_level, uint32_t level_count, uint32_t base_layer,
                                                uint32_t layer_count, const uint32_t swizzle[4], uint32_t aspect) {
  if (!texture || !texture->image) return VK_NULL_HANDLE;
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = texture->image;
  vi.viewType = type;
  vi.format = format;
  // Without a swizzle the components stay zero, which Vulkan defines as the identity mapping.
  if (swizzle)
    vi.components = {VkComponentSwizzle(swizzle[0]), VkComponentSwizzle(swizzle[1]), VkComponentSwizzle(swizzle[2]),
                     VkComponentSwizzle(swizzle[3])};
  vi.subresourceRange = {aspect, base_level, level_count, base_layer, layer_count};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(g_vk.dev, &vi, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_defer_view(view);
  return view;
}

// Keeps one nearest sampler (index 0) and one linear sampler (index 1), each created on first use
// under the lock, so concurrent callers share a handle.
__attribute__((weak)) VkSampler vk_default_sampler(uint8_t linear) {
  static std::mutex lock;
  static VkSampler s[2] = {};
  static VkDevice made_for = VK_NULL_HANDLE;
  std::lock_guard<std::mutex> hold(lock);
  // Handles are valid only on the device that created them, so the cache is emptied before the
  // lookup when the device has changed.
  if (made_for != g_vk.dev) {
    s[0] = s[1] = VK_NULL_HANDLE;
    made_for = g_vk.dev;
  }
  const int i = linear ? 1 : 0;
  if (!s[i]) {
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // With nearest mip selection a level of detail of at most 0.25 rounds to 0, so sampling stays
    // on the view's base level.
    si.maxLod = 0.25f;
    VK_CHECK(vkCreateSampler(g_vk.dev, &si, nullptr, &s[i]));
  }
  return s[i];
}

// Looks the format up under the lock, then builds what is missing: the layout once per device, the
// pipeline once per cached format. The bool is ignored, so both its values share an entry.
__attribute__((weak)) VkPipeline present_pipeline_ex(VkFormat format, bool) {
  static std::mutex lock;
  static VkDevice made_for = VK_NULL_HANDLE;
  static VkPipelineLayout layout = VK_NULL_HANDLE;
  static struct {
    VkFormat format;
    VkPipeline pipeline;
  } cache[4] = {};
  std::lock_guard<std::mutex> hold(lock);
  if (made_for != g_vk.dev) {
    for (auto &e : cache) e = {};
    layout = VK_NULL_HANDLE;
    made_for = g_vk.dev;
  }
  for (const auto &e : cache)
    if (e.pipeline && e.format == format) return e.pipeline;
  if (!layout) {
    VkDescriptorSetLayoutBinding b{};
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1;
    li.pBindings = &b;
    VkDescriptorSetLayout set = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, &set));
    // Both stages share bytes 0 to 47, so a push to this layout has to name both stage flags.
    const VkPushConstantRange pr{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 48};
    VkPipelineLayoutCreateInfo pi{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pi.setLayoutCount = 1;
    pi.pSetLayouts = &set;
    pi.pushConstantRangeCount = 1;
    pi.pPushConstantRanges = &pr;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &pi, nullptr, &layout));
  }
  const VkPipeline p =
      vk_fullscreen_pipeline(vk_builtin_shader("present.vert"), vk_builtin_shader("present.frag"), layout, format);
  // The first free entry takes the pipeline. A null pipeline would leave the entry free, and the
  // next call for that format would try again.
  for (auto &e : cache)
    if (!e.pipeline) {
      e = {format, p};
      break;
    }
  return p;
}

__attribute__((weak)) bool vk_save_png(const char *path, const uint8_t *rgba, uint32_t width, uint32_t height) {
  if (!rt_png_save(path, rgba, int(width), int(height))) {
    vlog("saving %s failed\n", path);
    return false;
  }
  vlog("saved %s (%ux%u)\n", path, width, height);
  return true;
}

// The array is shared and writable: a change made through the pointer is seen by later callers.
__attribute__((weak)) float *vk_shot_crop(void) {
  static float whole[4] = {0, 0, 1, 1};
  return whole;
}
