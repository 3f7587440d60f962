// The layouts of the full-screen sampler passes, and the present pipeline
// (see vk_pass_layouts.h).
#include "nvn/vulkan/shaders/vk_pass_layouts.h"

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_shaders.h"

namespace {

// A null handle means not made yet; the init functions test the set layouts for it, and the reset
// puts all four handles back to null.
VkDescriptorSetLayout present_set = VK_NULL_HANDLE, post_set = VK_NULL_HANDLE;
VkPipelineLayout present_pl = VK_NULL_HANDLE, post_pl = VK_NULL_HANDLE;

struct present_entry {
  VkFormat format;
  bool sharpen;
  VkPipeline pipeline;
};
// A slot with a null pipeline is free. Slots fill from the front and are emptied only by
// vk_pass_layouts_reset.
present_entry present_cache[8] = {};

void make_layouts(void) {
  // The set layout stands for the pair, since one call makes it and the pipeline layout together.
  if (present_set) return;
  vk_sampler_pass_layouts(1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 48, &present_set, &present_pl);
}

}  // namespace

VkDescriptorSetLayout present_set_layout(void) {
  make_layouts();
  return present_set;
}

VkPipelineLayout present_layout(void) {
  make_layouts();
  return present_pl;
}

VkPipeline present_pipeline_ex(VkFormat format, bool sharpen) {
  for (const present_entry &e : present_cache)
    if (e.pipeline && e.format == format && e.sharpen == sharpen) return e.pipeline;
  // Needed before the build, which takes present_pl; a cache hit above implies the layouts were
  // made earlier.
  make_layouts();
  VkPipeline p = VK_NULL_HANDLE;
  VK_CHECK(vk_fullscreen_pipeline_ex(vk_builtin_shader("present.vert"),
                                     vk_builtin_shader(sharpen ? "present_rcas.frag" : "present.frag"), present_pl,
                                     format, VK_FORMAT_UNDEFINED, 0, &p));
  for (present_entry &e : present_cache) {
    if (e.pipeline) continue;
    e = {format, sharpen, p};
    break;
  }
  return p;
}

void post_layout_init(void) {
  if (post_set) return;
  vk_sampler_pass_layouts(3, VK_SHADER_STAGE_FRAGMENT_BIT, 32, &post_set, &post_pl);
}

VkPipelineLayout post_layout(void) {
  post_layout_init();
  return post_pl;
}

VkDescriptorSetLayout post_set_layout(void) {
  post_layout_init();
  return post_set;
}

void vk_pass_layouts_reset(void) {
  // Without a device nothing can be destroyed, so the handles are left as they are.
  if (!g_vk.dev) return;
  for (present_entry &e : present_cache) {
    if (e.pipeline) vkDestroyPipeline(g_vk.dev, e.pipeline, nullptr);
    // Clearing the slot keeps a later lookup from returning a destroyed pipeline.
    e = present_entry{};
  }
  if (present_pl) vkDestroyPipelineLayout(g_vk.dev, present_pl, nullptr);
  if (post_pl) vkDestroyPipelineLayout(g_vk.dev, post_pl, nullptr);
  if (present_set) vkDestroyDescriptorSetLayout(g_vk.dev, present_set, nullptr);
  if (post_set) vkDestroyDescriptorSetLayout(g_vk.dev, post_set, nullptr);
  // Null handles make the next use build the layouts again, on whichever device is then current.
  present_pl = post_pl = VK_NULL_HANDLE;
  present_set = post_set = VK_NULL_HANDLE;
}
