// Weak stand-ins (see vk_movie_placeholders.h).
#include "nvn/vulkan/textures/vk_movie_placeholders.h"

#include <mutex>
#include <type_traits>

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/textures/vk_nv12.h"
#include "rt_log.h"
#include "rt_png.h"

RT_LOG_DEFINE(vlog, "[vk] ");

// A stand-in whose signature drifted from the window's would be an overload
// that nothing calls; taking the address makes that a build error.
static_assert(std::is_same_v<decltype(&present_pipeline_ex), VkPipeline (*)(VkFormat, bool)>);
static_assert(std::is_same_v<decltype(&vk_save_png), bool (*)(const char *, const uint8_t *, uint32_t, uint32_t)>);
static_assert(std::is_same_v<decltype(&vk_shot_crop), float *(*)(void)>);

// Finds the pipeline by format under the lock and makes it on a miss. The second parameter is
// ignored, so both of its values give the same pipeline.
__attribute__((weak)) VkPipeline present_pipeline_ex(VkFormat format, bool) {
  static std::mutex lock;
  static VkDevice made_for = VK_NULL_HANDLE;
  static VkPipelineLayout layout = VK_NULL_HANDLE;
  static struct {
    VkFormat format;
    VkPipeline pipeline;
  } cache[4] = {};
  std::lock_guard<std::mutex> hold(lock);
  // Pipelines and layouts belong to the device that made them, so a changed g_vk.dev empties the
  // cache and drops the layout before the lookup; otherwise a handle of the former device could be
  // returned.
  if (made_for != g_vk.dev) {
    for (auto &e : cache) e = {};
    layout = VK_NULL_HANDLE;
    made_for = g_vk.dev;
  }
  for (const auto &e : cache)
    if (e.pipeline && e.format == format) return e.pipeline;
  if (!layout) {
    VkDescriptorSetLayout set = VK_NULL_HANDLE;
    vk_sampler_pass_layouts(1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 48, &set, &layout);
  }
  const VkPipeline p =
      vk_fullscreen_pipeline(vk_builtin_shader("present.vert"), vk_builtin_shader("present.frag"), layout, format);
  // A failed creation gives a null pipeline, and an entry with a null pipeline still counts as
  // free, so the next call for that format tries again.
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

// The rectangle is static, so the pointer stays valid after the return and callers share the same
// four floats.
__attribute__((weak)) float *vk_shot_crop(void) {
  static float whole[4] = {0, 0, 1, 1};
  return whole;
}
