// The host record of an NVN texture: the description the game built it
// from, its block-linear layout, and the Vulkan side that the back end
// hangs on it the first time the texture is used.
//
// This holds the fields the Vulkan texture code reads. The NVN texture entry
// points (initialisation, queries, storage, pool slots, labels) add theirs
// when they are built.
#pragma once

#include <cstdint>

#include "nvn/vulkan/tegra_layout.h"

struct vk_texture;

// NVN texture targets the back end tells apart.
enum nvn_texture_target : uint32_t {
  NVN_TARGET_1D = 0,
  NVN_TARGET_2D = 1,
  NVN_TARGET_3D = 2,
  NVN_TARGET_1D_ARRAY = 3,
  NVN_TARGET_2D_ARRAY = 4,
  NVN_TARGET_2D_MULTISAMPLE = 5,
  NVN_TARGET_2D_MULTISAMPLE_ARRAY = 6,
  NVN_TARGET_RECTANGLE = 7,
  NVN_TARGET_CUBEMAP = 8,
  NVN_TARGET_CUBEMAP_ARRAY = 9,
  NVN_TARGET_BUFFER = 10,
};

// Texture flags the back end reads.
enum : uint32_t {
  NVN_TEXTURE_FLAG_IMAGE = 1u << 2,           // may be bound as a storage image
  NVN_TEXTURE_FLAG_RENDER_TARGET = 1u << 3,   // drawn into as a colour or depth target
};

struct texture_host {
  tegra_layout layout;  // block-linear layout of the storage (format row included)
  uint32_t target;      // nvn_texture_target
  uint32_t format;      // NVN format number
  uint32_t flags;
  uint32_t width, height, depth;
  uint32_t levels;      // at least 1
  uint32_t samples;     // 0 or 1: single-sampled
  vk_texture *backend;  // null until the back end first uses the texture
};
