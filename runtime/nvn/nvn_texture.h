// The host record of an NVN texture: the description the game built it
// from, its block-linear layout, and the Vulkan side that the back end
// hangs on it the first time the texture is used.
//
// This holds the fields the Vulkan texture code reads. The NVN texture entry
// points (initialisation, queries, storage, pool slots, labels) add theirs
// when they are built.
//
// Also here: the part of a texture view that texture-pool slots copy, and
// the sampler state and sampler-pool slot that the Vulkan samplers are made
// from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/vulkan/tegra_layout.h"

struct vk_texture;
struct pool_host;
typedef struct VkSampler_T *VkSampler;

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
  NVN_TEXTURE_FLAG_LINEAR = 1u << 4,          // rows `stride` bytes apart, not block-linear
};

// Swizzle codes of textures and views: 0 zero, 1 one, 2 red, 3 green,
// 4 blue, 5 alpha.

struct texture_host {
  tegra_layout layout;  // block-linear layout of the storage (format row included)
  uint32_t target;      // nvn_texture_target
  uint32_t format;      // NVN format number
  uint32_t flags;
  uint32_t width, height, depth;
  uint32_t levels;      // at least 1
  uint32_t samples;     // 0 or 1: single-sampled
  uint8_t swizzle[4];   // red, green, blue, alpha
  uint64_t stride;      // bytes between rows of a linear texture
  uint64_t guest_addr;  // the storage in game memory (pool base + offset); 0: none
  pool_host *pool;      // the memory pool holding the storage; null: none
  vk_texture *backend;  // null until the back end first uses the texture
};

// The first 28 bytes of the game's texture view object: what texture-pool
// slots copy and what views are made from. Fields count only when their bit
// of `set_mask` is set.
struct nvn_texture_view {
  uint32_t set_mask;  // NVN_VIEW_SET_*
  uint16_t base_level, level_count;
  uint16_t first_layer, layer_count;
  int32_t format, target, depth_stencil_mode;
  uint8_t swizzle[4];
};
static_assert(sizeof(nvn_texture_view) == 28 && offsetof(nvn_texture_view, format) == 12,
              "texture view layout");
enum : uint32_t {
  NVN_VIEW_SET_LEVELS = 1u << 0,
  NVN_VIEW_SET_LAYERS = 1u << 1,
  NVN_VIEW_SET_FORMAT = 1u << 2,
  NVN_VIEW_SET_SWIZZLE = 1u << 3,
  NVN_VIEW_SET_DEPTH_STENCIL_MODE = 1u << 4,
  NVN_VIEW_SET_TARGET = 1u << 5,
};

// The game's 64-byte sampler state, as its sampler builder holds it.
struct nvn_sampler_state {
  uint32_t min_filter, mag_filter;  // min: 0..5 (with and without mipmaps), mag: 0 nearest, 1 linear
  uint32_t wrap_s, wrap_t, wrap_r;
  uint32_t compare_mode, compare_func;
  uint32_t reduction;
  float min_lod, max_lod, lod_bias, max_anisotropy;
  float border_color[4];  // read as floats here; integer borders share the bytes
};
static_assert(sizeof(nvn_sampler_state) == 64, "sampler state is 64 bytes");

// One slot of a sampler pool: the state registered there, and the Vulkan
// samplers made from it on first use. Registering the slot again must clear
// both handles (they are kept by the back end for the process), so that the
// new state gets samplers of its own.
struct sampler_slot {
  nvn_sampler_state state;
  VkSampler sampler;  // the sampler of the state; null until first use
  VkSampler nearest;  // its nearest-filtering twin for integer textures; null until first asked for
};
