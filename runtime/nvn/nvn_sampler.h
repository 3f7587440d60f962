// NVN samplers: the sampler builder as the game's plain object, and the
// sampler's host record, a plain copy of the builder's state. Pools copy the
// state into their slots, where the back end makes Vulkan samplers of it.
#pragma once

#include <cstdint>

// The game's sampler state, as the builder holds it and slots copy it.
struct nvn_sampler_state {
  uint32_t min_filter, mag_filter;
  uint32_t wrap_s, wrap_t, wrap_r;
  uint32_t compare_mode, compare_func;
  uint32_t reduction_filter;
  float min_lod, max_lod;
  float lod_bias;
  float max_anisotropy;
  uint32_t border[4];  // floats, signed or unsigned integers, as the caller reads them
};
static_assert(sizeof(nvn_sampler_state) == 64, "sampler state is 64 bytes");

// The sampler builder: plain fields in the game's builder object.
struct nvn_sampler_builder {
  uint64_t device;
  nvn_sampler_state state;
  uint64_t reserved;  // no entry point sets it
};
static_assert(sizeof(nvn_sampler_builder) == 80, "sampler builder is 80 bytes");

// The host record of a sampler: the builder's state and reserved word.
struct sampler_host {
  nvn_sampler_state state;
  uint64_t reserved;
};
static_assert(sizeof(sampler_host) == 72, "sampler record is 72 bytes");
