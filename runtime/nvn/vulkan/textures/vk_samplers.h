// Vulkan samplers from the game's 64-byte NVN sampler state.
//
// A sampler-pool slot carries the state the game registered and the
// samplers made from it on first use: the sampler itself and, beside it, its
// nearest-filtering twin, which integer textures need (they cannot be
// filtered linearly). Samplers are made once per distinct state and kept
// for the process, so a slot registered again with a state seen before gets
// the same sampler back. Two default samplers (nearest and linear, clamped,
// base level only) serve bindings without a sampler.
//
//   VkSampler s = integer_format ? vk_sampler_nearest(slot) : vk_sampler(slot);
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct nvn_sampler_state;
struct sampler_slot;

// What a sampler of `state` is made with (`nearest`: the twin). The custom
// border colour, when `custom_border` is set, goes in the chained structure
// `border`; `info.pNext` is left null for the caller to chain it.
struct vk_sampler_desc {
  VkSamplerCreateInfo info;
  VkSamplerCustomBorderColorCreateInfoEXT border;
  uint8_t custom_border;
};
void vk_sampler_info(const nvn_sampler_state &state, bool nearest, vk_sampler_desc *out);

// The sampler of a state (fatal when the driver refuses it).
VkSampler make_sampler(const nvn_sampler_state *state, uint8_t nearest);
// The slot's sampler, made on first use and stored in the slot.
VkSampler vk_sampler(sampler_slot *slot);
// The slot's nearest-filtering twin, stored beside its sampler.
VkSampler vk_sampler_nearest(sampler_slot *slot);
// The default sampler: nearest or linear filters, clamp to edge, LOD 0 to 0.25.
VkSampler vk_default_sampler(uint8_t linear);
