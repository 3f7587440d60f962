// NVN samplers: the sampler builder as the game's plain object, and the
// sampler's host record, a plain copy of the builder's state (the state
// itself is in nvn_texture.h, with the sampler-pool slot that copies it and
// where the back end keeps the Vulkan samplers made of it).
#pragma once

#include <cstdint>

#include "nvn/api/nvn_texture.h"  // the sampler state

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
