// Samplers (see vk_samplers.h).
#include "nvn/vulkan/textures/vk_samplers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "nvn/records/texture_records.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"

namespace {

// Several wrap numbers share a mode, and unknown ones repeat. Without mirror-clamp support, 2 and
// 3 fall back to mirrored repeat, which gives the same result for coordinates from -1 to 1 and
// differs only beyond them.
VkSamplerAddressMode address_mode(uint32_t wrap) {
  switch (wrap) {
    case 0:
    case 7: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 1: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 2:
    case 3: return g_vk.mirror_clamp ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE
                                     : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 4:
    case 5: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 6: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
  }
}

// Float switches read once: the value, or 0 when unset.
std::atomic<int> g_lod_min_read{0};
// Written before g_lod_min_read is stored with release order, so a thread that sees the flag set
// also sees this value.
float g_lod_min = 0;
// -1 until the environment is read, then 0 or 1. Relaxed order is enough, as no other data depends
// on it and threads that read the environment at once store the same answer.
std::atomic<int> g_sampler_test{-1};

float lod_min_switch(void) {
  if (!g_lod_min_read.load(std::memory_order_acquire)) {
    const char *e = getenv("CORVHOST_LOD_MIN");
    g_lod_min = e && *e ? float(atof(e)) : 0.0f;
    g_lod_min_read.store(1, std::memory_order_release);
  }
  return g_lod_min;
}

bool sampler_test_switch(void) {
  int v = g_sampler_test.load(std::memory_order_relaxed);
  if (v < 0) {
    const char *e = getenv("CORVHOST_SAMPLER_TEST");
    v = e && *e ? 1 : 0;
    g_sampler_test.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

// Read at each creation, as a debugging switch that may change.
bool no_shadow_switch(void) {
  const char *e = getenv("CORVHOST_NO_SHADOW");
  return e && *e;
}

// Every sampler made, by what it was made from. Samplers are kept for the
// process; a slot registered again with a state seen before takes the same
// sampler instead of a new one, so registrations never run the driver out
// of samplers.
std::mutex g_made_lock;
std::unordered_map<std::string, VkSampler> g_made;

std::mutex g_default_lock;
// Index 0 is the nearest sampler, index 1 the linear one.
VkSampler g_default[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};

}  // namespace

void vk_sampler_info(const nvn_sampler_state &st, bool nearest, vk_sampler_desc *out) {
  *out = vk_sampler_desc{};
  VkSamplerCreateInfo &si = out->info;
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  const uint32_t mn = st.min_filter;
  // Minification modes 0 and 1 ignore mipmaps. Of the others, 3 and 5 filter linearly within a
  // level, 4 and 5 between levels: mode 3 gives a LINEAR filter with NEAREST mipmaps, mode 4 the
  // reverse. The nearest twin turns off both kinds, but still counts as mipmapped for the LOD
  // range.
  const bool mipmapped = mn != 0 && mn != 1;
  si.magFilter = !nearest && st.mag_filter == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  si.minFilter = !nearest && (mn == 1 || mn == 3 || mn == 5) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  si.mipmapMode = !nearest && (mn == 4 || mn == 5) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = address_mode(st.wrap_s);
  si.addressModeV = address_mode(st.wrap_t);
  si.addressModeW = address_mode(st.wrap_r);

  // The game's floats may be anything; Vulkan needs numbers, a maximum LOD
  // at least the minimum and a bias within the device's limit.
  const float min_lod = std::isnan(st.min_lod) ? 0.0f : st.min_lod;
  const float max_lod = std::isnan(st.max_lod) ? 1000.0f : st.max_lod;
  float bias = std::isnan(st.lod_bias) ? 0.0f : st.lod_bias;
  const float bias_limit = g_vk.props.limits.maxSamplerLodBias;
  if (bias_limit > 0) bias = std::clamp(bias, -bias_limit, bias_limit);
  si.mipLodBias = bias;
  // Without mipmaps, a min_lod of 0 gives the range 0 to 0.25, which nearest mipmap selection
  // rounds to level 0. The range is not 0 to 0 because Vulkan magnifies at LOD 0 and below, so the
  // minification filter would never be used.
  si.minLod = min_lod;
  // The two modes without mipmaps sample the base level only.
  si.maxLod = !mipmapped ? std::max(min_lod, min_lod + 0.25f) : std::max(min_lod, std::min(max_lod, 1000.0f));

  // The request is held to 16 and to the device's limit: asking for 16 on a device that allows 8
  // gives 8. A device record without a limit counts as 16.
  const float aniso_limit = g_vk.props.limits.maxSamplerAnisotropy > 0 ? g_vk.props.limits.maxSamplerAnisotropy : 16;
  const float aniso_cap = std::min(16.0f, aniso_limit);
  if (!nearest && st.max_anisotropy > 1.0f && g_vk.anisotropy) {
    si.anisotropyEnable = VK_TRUE;
    si.maxAnisotropy = std::min(st.max_anisotropy, aniso_cap);
  }
  // The debugging switches leave samplers without mipmaps alone, whose narrow LOD range must stay.
  if (mipmapped) {
    const float lod_min = lod_min_switch();
    if (lod_min > 0) {
      // Raising the minimum may pass the maximum, so the maximum follows: a range of 0 to 0.5 with
      // the switch at 2 becomes 2 to 2.
      si.minLod = std::isnan(st.min_lod) ? lod_min : std::max(si.minLod, lod_min);
      si.maxLod = std::max(si.maxLod, si.minLod);
    }
    // Comes after the LOD switch and so overrides it when both are set.
    if (sampler_test_switch()) {
      si.minLod = 0;
      si.maxLod = 1000;
      if (!nearest && g_vk.anisotropy) {
        si.anisotropyEnable = VK_TRUE;
        si.maxAnisotropy = aniso_cap;
      }
    }
  }

  if (st.compare_mode) {
    si.compareEnable = VK_TRUE;
    const uint32_t f = st.compare_func;
    // Functions 1 to 8 are in Vulkan's order but start at one: 1 becomes NEVER (0), 2 LESS (1) and
    // 8 ALWAYS (7). A number outside that range, or the no-shadow switch, gives ALWAYS, so each
    // comparison passes.
    si.compareOp = f >= 1 && f <= 8 && !no_shadow_switch() ? VkCompareOp(f - 1) : VK_COMPARE_OP_ALWAYS;
  }

  const bool border = si.addressModeU == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER ||
                      si.addressModeV == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER ||
                      si.addressModeW == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  // The three fixed colours are matched exactly and need no device support. Another colour needs
  // custom border colours, and without them becomes transparent black.
  if (border) {
    const float *c = st.border_color;
    const bool black = c[0] == 0 && c[1] == 0 && c[2] == 0;
    if (black && c[3] == 0) {
      si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    } else if (black && c[3] == 1) {
      si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
    } else if (c[0] == 1 && c[1] == 1 && c[2] == 1 && c[3] == 1) {
      si.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    } else if (g_vk.border_color) {
      si.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
      out->border.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
      memcpy(out->border.customBorderColor.float32, c, sizeof out->border.customBorderColor.float32);
      out->border.format = VK_FORMAT_UNDEFINED;
      out->custom_border = 1;
    } else {
      si.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    }
  }
}

// The lock is held across creation, so two threads asking for the same state get one sampler. The
// key holds the state's raw bytes, so states that differ in any byte are looked up separately.
VkSampler make_sampler(const nvn_sampler_state *state, uint8_t nearest) {
  vk_sampler_desc d;
  vk_sampler_info(*state, nearest != 0, &d);
  // Keyed by what decides the sampler: the state, the twin flag and the
  // comparison switch, which is read at each creation.
  std::string key(reinterpret_cast<const char *>(state), sizeof *state);
  key.push_back(char(nearest ? 1 : 0));
  key.push_back(char(d.info.compareOp));
  std::lock_guard<std::mutex> g(g_made_lock);
  auto it = g_made.find(key);
  if (it != g_made.end()) return it->second;
  VkSamplerCreateInfo si = d.info;
  // The chained structure lives in the local d, so it has to be linked here, where d outlives the
  // create call.
  if (d.custom_border) si.pNext = &d.border;
  VkSampler s = VK_NULL_HANDLE;
  VK_CHECK(vkCreateSampler(g_vk.dev, &si, NULL, &s));
  g_made.emplace(std::move(key), s);
  return s;
}

// A filled slot is returned without looking at its state, so code that changes the state must also
// clear both stored samplers.
VkSampler vk_sampler(sampler_slot *slot) {
  if (!slot->sampler) slot->sampler = make_sampler(&slot->state, 0);
  return slot->sampler;
}

VkSampler vk_sampler_nearest(sampler_slot *slot) {
  vk_sampler(slot);
  if (!slot->nearest) slot->nearest = make_sampler(&slot->state, 1);
  return slot->nearest;
}

VkSampler vk_default_sampler(uint8_t want_linear) {
  const int linear = want_linear ? 1 : 0;
  std::lock_guard<std::mutex> g(g_default_lock);
  VkSampler *s = g_default;
  if (!s[linear]) {
    VkSamplerCreateInfo si{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    si.minLod = 0;
    si.maxLod = 0.25f;
    VK_CHECK(vkCreateSampler(g_vk.dev, &si, NULL, &s[linear]));
  }
  return s[linear];
}
