// Weak stand-ins for the texture code's neighbours (see vk_tex_placeholders.h).
#include "nvn/vulkan/textures/vk_tex_placeholders.h"

#include <atomic>
#include <cstdlib>

#include "settings.h"

// Answers the texture code's questions about the shown texture and the shadow and
// ambient-occlusion scales, the latter from environment switches and g_settings. Each switch is
// parsed on first use and then kept, so a later change to the environment has no effect, while a
// call that gets past the switches reads g_settings afresh.
__attribute__((weak)) texture_host *g_vk_shown = nullptr;

namespace {

// A float switch read once: its value, or -1 when unset.
float env_float_once(std::atomic<int> &read, float &value, const char *name) {
  // The value is written before the release store of the flag, so a thread that sees the flag set
  // also sees the value.
  if (!read.load(std::memory_order_acquire)) {
    const char *e = getenv(name);
    value = e && *e ? float(atof(e)) : -1.0f;
    read.store(1, std::memory_order_release);
  }
  return value;
}

std::atomic<int> g_shadow_read{0}, g_ao_read{0}, g_ao_scaled_read{0};
float g_shadow_env = -1.0f, g_ao_env = -1.0f, g_ao_scaled = -1.0f;

}  // namespace

__attribute__((weak)) float output_scale_shadow(void) {
  const float e = env_float_once(g_shadow_read, g_shadow_env, "CORVHOST_SHADOW_SCALE");
  if (e >= 0.5f && e <= 4.0f) return e;
  const int s = g_settings.shadows;
  if (s == 1) return 0.5f;
  // Settings 3, 4 and 5 give 2, 3 and 4.
  if (s >= 3 && s <= 5) return float(s - 1);
  return 1.0f;
}

__attribute__((weak)) float output_scale_ao(float base) {
  if (!g_ao_scaled_read.load(std::memory_order_acquire)) {
    const char *e = getenv("CORVHOST_AO_SCALED");
    g_ao_scaled = e && *e ? 1.0f : 0.0f;
    g_ao_scaled_read.store(1, std::memory_order_release);
  }
  if (g_ao_scaled > 0) return 0.0f;
  const float e = env_float_once(g_ao_read, g_ao_env, "CORVHOST_AO_SCALE");
  if (e >= 1.0f && e <= 4.0f) return e;
  if (g_settings.ambient_occlusion == 1) {
    // Twice the base, held to 1..2: 0.4 gives 1, 0.75 gives 1.5 and 1.5 gives 2.
    float v = 2.0f * base;
    if (v < 1.0f) v = 1.0f;
    return v > 2.0f ? 2.0f : v;
  }
  return 1.0f;
}

__attribute__((weak)) bool output_scale_is_shadow_map(uint32_t target, uint32_t samples, uint32_t width,
                                                      uint32_t height, uint32_t format, bool render_target) {
  return target == 1 && samples < 2 && width == 2048 && height == 2048 && format == 53 && render_target;
}

