// NVN textures: the texture builder as the game's plain object, and the
// entry points that make a texture's host record from it (the record, its
// views and the sampler state are in records/texture_records.h, since every
// later stage reads them).
#pragma once

#include <cstdint>

#include "nvn/records/texture_records.h"

// The texture builder: plain fields in the game's builder object.
struct nvn_texture_builder {
  uint64_t device;
  uint32_t flags;
  uint32_t target;  // nvn_texture_target
  uint32_t width, height, depth;
  uint32_t levels;
  uint32_t format;  // NVN format number
  uint32_t samples;
  uint8_t swizzle[4];  // red, green, blue, alpha
  uint32_t depth_stencil_mode;
  uint64_t stride;
  uint64_t pool;    // the game's memory pool object, 0 for none
  uint64_t offset;  // in the pool
  uint64_t packaged_data;
  uint64_t packaged_layout;  // first word of the game's packaged layout record
  uint32_t gl_name;
};
static_assert(sizeof(nvn_texture_builder) == 96, "texture builder is 96 bytes");

// Fills a block-linear layout from a texture builder: the format's row,
// width, height, depth and layers as the target defines them, levels, the
// default block exponents, and the exponents a packaged layout word asks for.
void builder_layout(const nvn_texture_builder *builder, tegra_layout *layout);

// Empties the texture-pool slots that still name the record, tells the back
// end, and frees it. On the render thread through a destroy item, or at once
// when there is none.
void nvn_texture_destroy(texture_host *texture);

// The texture's own NVN format (what command records compare views with).
uint32_t texture_host_format(const texture_host *texture);
