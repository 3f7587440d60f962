// Weak stand-ins for the neighbours of the window and the present paths (see
// vk_present_placeholders.h).
#include "nvn/vulkan/vk_present_placeholders.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvn/vulkan/vk_check.h"
#include "nvn/vulkan/vk_context.h"
#include "nvn/vulkan/vk_dead.h"
#include "nvn/vulkan/vk_textures.h"
#include "rt_log.h"
#include "settings.h"

RT_LOG_DEFINE(ilog, "[interp] ");
RT_LOG_DEFINE(vlog, "[vk] ");

__attribute__((weak)) void input_apply_background(void) {}
__attribute__((weak)) void input_load_user_mappings(void) {}
__attribute__((weak)) void input_rumble_poll(void) {}
__attribute__((weak)) void input_rumble_stop(void) {}
__attribute__((weak)) void input_led_poll(void) {}
__attribute__((weak)) void input_led_stop(void) {}
__attribute__((weak)) void input_pad_poll(void) {}
__attribute__((weak)) bool input_user_blocked(const SDL_Event *) { return false; }
__attribute__((weak)) void input_cursor_event(const SDL_Event *) {}
__attribute__((weak)) void input_handle_event(const SDL_Event *) {}
__attribute__((weak)) void input_frame(uint64_t) {}
__attribute__((weak)) char g_window_shot_request[256] = {};
__attribute__((weak)) uint8_t g_debug_frame_request = 0;

__attribute__((weak)) bool menu_handle_event(const SDL_Event *) { return false; }
__attribute__((weak)) void menu_apply_window_requests(SDL_Window *) {}
__attribute__((weak)) void menu_render(VkCommandBuffer, uint32_t, uint32_t) {}
__attribute__((weak)) void menu_test_open(void) {}
__attribute__((weak)) void menu_notice(int, int) {}
__attribute__((weak)) bool menu_is_open(void) { return false; }
__attribute__((weak)) void rt_window_size(int *, int *) {}
__attribute__((weak)) void rt_window_remember(SDL_Window *) {}
__attribute__((weak)) void vk_imgui_prerotation(int) {}

__attribute__((weak)) int interp_wanted(void) {
  static const int from_env = [] {
    const char *e = getenv("CORVHOST_INTERP");
    if (!e || !*e) return -1;
    const int mode = strcmp(e, "measure") == 0 ? 1 : strcmp(e, "0") == 0 || strcmp(e, "off") == 0 ? 0 : 2;
    ilog("CORVHOST_INTERP=%s: mode %d\n", e, mode);
    return mode;
  }();
  return from_env >= 0 ? from_env : 2 * (g_settings.frame_interp ? 1 : 0);
}
__attribute__((weak)) uint64_t interp_replay_salt(void) { return 0; }
__attribute__((weak)) int interp_present_betweens(texture_host *, vk_texture *) {
  if (interp_wanted() != 0) RT_LOG_ONCE(ilog, "no in-between made (frame interpolation is not in this build)\n");
  return 0;
}

__attribute__((weak)) vk_texture *vk_tex(texture_host *texture, uint8_t gpu_written) {
  return gpu_written ? renderer_mark_gpu_owned(texture) : tex_backend(texture);
}

__attribute__((weak)) VkImageView vk_image_view(vk_texture *texture, VkImageViewType type, VkFormat format,
                                                uint32_t base_level, uint32_t level_count, uint32_t base_layer,
                                                uint32_t layer_count, const uint32_t swizzle[4], uint32_t aspect) {
  if (!texture || !texture->image) return VK_NULL_HANDLE;
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = texture->image;
  vi.viewType = type;
  vi.format = format;
  if (swizzle) {
    vi.components = {VkComponentSwizzle(swizzle[0]), VkComponentSwizzle(swizzle[1]), VkComponentSwizzle(swizzle[2]),
                     VkComponentSwizzle(swizzle[3])};
  }
  vi.subresourceRange = {aspect, base_level, level_count, base_layer, layer_count};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(g_vk.dev, &vi, nullptr, &view) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_defer_view(view);
  return view;
}

__attribute__((weak)) VkSampler vk_default_sampler(uint8_t linear) {
  static std::mutex lock;
  static VkSampler s[2] = {};
  static VkDevice made_for = VK_NULL_HANDLE;
  std::lock_guard<std::mutex> hold(lock);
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
    si.minLod = 0.0f;
    si.maxLod = 0.25f;
    VK_CHECK(vkCreateSampler(g_vk.dev, &si, NULL, &s[i]));
  }
  return s[i];
}

__attribute__((weak)) void renderer_save_texture_tex(vk_texture *, const char *path) {
  RT_LOG_ONCE(vlog, "saving game images is not in this build: %s not written\n", path);
}

__attribute__((weak)) uint64_t vk_exec_build_skips(void) { return 0; }
__attribute__((weak)) uint64_t vk_exec_skips_total(void) { return 0; }
__attribute__((weak)) void vk_exec_note_held(uint64_t) {}
__attribute__((weak)) void vk_exec_reset(void) {}

__attribute__((weak)) void vk_pipeline_cache_save(void) {}

__attribute__((weak)) void slow_frame_present(uint64_t, uint64_t) {}

// The kernel's per-thread time counters the present path and the pacer add
// to and read. Programs that link these without the kernel get these ones.
__attribute__((weak)) thread_local uint64_t g_present_ns = 0;
__attribute__((weak)) thread_local uint64_t g_hooks_ns = 0;
__attribute__((weak)) thread_local uint64_t g_submit_ns = 0;
__attribute__((weak)) thread_local uint64_t g_gpu_wait_ns = 0;
__attribute__((weak)) thread_local uint64_t g_rq_wait_ns = 0;
__attribute__((weak)) thread_local uint64_t g_rq_lock_ns = 0;
