// The side scales of the output scale (see side_scale.h).
#include "nvn/vulkan/textures/side_scale.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/data/settings.h"

namespace {

// The flag publishes the four plain values below: they are filled before its release store, so a
// caller whose acquire load sees 1 also sees them.
std::atomic<int> ao_read{0};
float ao_env = 0, shadow_env = 0;
bool ao_scaled = false, bias_raw = false;

void read_side_switches(void) {
  if (ao_read.load(std::memory_order_acquire)) return;
  const char *e = getenv("CORVHOST_AO_SCALE");
  ao_env = e && *e ? float(atof(e)) : 0;
  // Any non-empty text turns this switch on, even "0".
  e = getenv("CORVHOST_AO_SCALED");
  ao_scaled = e && *e;
  e = getenv("CORVHOST_SHADOW_SCALE");
  shadow_env = e && *e ? float(atof(e)) : 0;
  e = getenv("CORVHOST_SHADOW_BIAS_RAW");
  bias_raw = e && *e;
  ao_read.store(1, std::memory_order_release);
}

}  // namespace

float output_scale_ao(float base) {
  read_side_switches();
  // A number outside 1 to 4, or the 0 left by unset or unreadable text, is ignored rather than
  // clamped; a valid one wins over CORVHOST_AO_SCALED.
  if (ao_env >= 1.0f && ao_env <= 4.0f) return ao_env;
  if (ao_scaled) return 0.0f;
  // Base 0.75 gives 1.5, while 0.25 is raised to 1 and 1.5 is held at 2.
  if (g_settings.ambient_occlusion == 1) return std::min(2.0f, std::max(1.0f, 2.0f * base));
  return 1.0f;
}

float output_scale_shadow(void) {
  read_side_switches();
  if (shadow_env >= 0.5f && shadow_env <= 4.0f) return shadow_env;
  const int s = g_settings.shadows;
  if (s == 1) return 0.5f;
  // Settings 3, 4 and 5 give 2, 3 and 4; 2 falls through to 1.
  if (s >= 3 && s <= 5) return float(s - 1);
  return 1.0f;
}

float output_scale_shadow_slope(void) {
  read_side_switches();
  return bias_raw ? 1.0f : output_scale_shadow();
}

bool output_scale_shadow_off(void) { return g_settings.shadows == 0; }

bool output_scale_is_shadow_map(uint32_t target, uint32_t count, uint32_t width, uint32_t height, uint32_t format,
                                bool flag) {
  return target == 1 && count < 2 && width == 2048 && height == 2048 && format == 53 && flag;
}

// Only the flag is cleared; the next scale query refills all four values.
void side_scale_reset_for_test(void) { ao_read.store(0); }
