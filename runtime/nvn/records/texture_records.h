// The texture records every graphics stage reads: the host record of a
// texture, which holds the description the game built it from, its
// block-linear layout, where its storage lies, how many texture-pool slots
// name it, and the Vulkan side that the back end hangs on it the first time
// the texture is used; the part of a texture view that texture-pool slots
// and command records copy, and the sampler state and the sampler-pool slot
// (the back end makes its views and samplers of them); and the texture and
// sampler pools' host records with their slots.
//
// The host record of a texture is allocated at nvnTextureInitialize and
// lives until the render thread destroys it behind every command list queued
// before the game's Finalize; that destruction first empties the
// texture-pool slots that still name it. The render thread reads records
// without a lock: nothing in them changes after Initialize except the
// back-end pointer, the slot references (under the executor's pool lock,
// exec_pools.h) and the label.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/records/nvn_formats.h"

struct vk_texture;
struct pool_host;
typedef struct VkSampler_T *VkSampler;

// The block-linear layout of a texture's storage (tegra_layout.h gives the
// shape, offset and size of its levels). Filled by the texture code.
// `layers` of 0 counts as 1 where sizes are multiplied. `format` is the
// format's row of the NVN format table (bytes per block, block width and
// height); a null row describes a format with no bytes, whose sizes are all
// 0.
struct tegra_layout {
  uint32_t width, height, depth;  // texels of level 0
  uint32_t layers;
  uint32_t levels;
  const format_info *format;
  uint32_t block_height_log2;  // log2 of the block height in GOBs
  uint32_t block_depth_log2;   // log2 of the block depth in GOBs
};

// NVN texture targets.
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
  NVN_TARGET_BUFFER = 10,  // storage is width x bytes per element, linear
};

// Texture flags the runtime acts on; the others pass through.
enum : uint32_t {
  NVN_TEXTURE_FLAG_VIDEO = 1u << 1,           // a movie texture
  NVN_TEXTURE_FLAG_IMAGE = 1u << 2,           // may be bound as a storage image
  NVN_TEXTURE_FLAG_RENDER_TARGET = 1u << 3,   // drawn into as a colour or depth target
  NVN_TEXTURE_FLAG_LINEAR = 1u << 4,          // rows `stride` bytes apart, not block-linear
};

// Swizzle codes of textures and views: 0 zero, 1 one, 2 red, 3 green,
// 4 blue, 5 alpha.

// The first 28 bytes of the game's texture view object (40 bytes in all):
// what texture-pool slots and command records copy, what views are made
// from and what view comparison compares. Fields count only when their bit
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
enum : uint32_t { NVN_TEXTURE_VIEW_OBJECT_BYTES = 40 };
enum : uint32_t {
  NVN_VIEW_SET_LEVELS = 1u << 0,
  NVN_VIEW_SET_LAYERS = 1u << 1,
  NVN_VIEW_SET_FORMAT = 1u << 2,
  NVN_VIEW_SET_SWIZZLE = 1u << 3,
  NVN_VIEW_SET_DEPTH_STENCIL_MODE = 1u << 4,
  NVN_VIEW_SET_TARGET = 1u << 5,
};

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
  // The pool's range when the texture was initialised. The storage checks
  // use these rather than the pool's record: the game may finalize the pool
  // (which frees its record) while work that uses the texture is still
  // queued for the render thread.
  uint64_t pool_base, pool_size;
  vk_texture *backend;  // null until the back end first uses the texture
  uint32_t depth_stencil_mode;
  uint64_t pool_offset;  // the builder's offset, kept even without a pool
  uint64_t debug_id;
  int32_t slot_refs;     // texture-pool slots naming this record; under g_pool_lock
  char label[64];        // the game's debug label, at most 63 characters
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

// One texture-pool slot.
struct texture_pool_slot {
  texture_host *texture;  // null when empty
  nvn_texture_view view;     // the registration's view; stale bytes when has_view is 0
  uint8_t has_view;
  uint8_t pad[3];
  int32_t dead_format;    // 0 while live; the format + 1 of a texture destroyed while registered here
  uint32_t pad2;
};
static_assert(sizeof(texture_pool_slot) == 48, "texture-pool slot is 48 bytes");

struct texture_pool_host {
  uint64_t base;  // the memory pool's base + offset
  int32_t count;
  texture_pool_slot *slots;  // `count` slots
};

struct sampler_pool_host {
  uint64_t base;
  int32_t count;
  sampler_slot *slots;  // `count` slots (above)
};
