// NVN texture pools and sampler pools. The game registers a texture (with an
// optional view) or a sampler at an index of a pool, and its shaders name
// them by handles that carry those indices. Each pool's host record owns an
// array of slots that registration fills and that the executor reads at draw
// time on the render thread. The game's own pool memory is never read or
// written.
//
// Every texture pool is listed, so that destroying a texture can empty each
// slot that still names it, however many pools exist. Pools live until the
// next reboot, which only forgets the list.
#pragma once

#include <cstdint>
#include <mutex>

#include "nvn/api/nvn_sampler.h"
#include "nvn/api/nvn_texture.h"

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
  sampler_slot *slots;  // `count` slots (nvn_texture.h)
};

// The game's texture-pool or sampler-pool object after its host-record word.
struct nvn_desc_pool_object {
  uint64_t host;
  uint64_t memory_pool;
  uint64_t offset;
  int32_t count;
  uint32_t pad;
};
static_assert(sizeof(nvn_desc_pool_object) == 32, "pool object is 32 bytes");

// Guards texture slots, sampler slots (their state and cached Vulkan
// samplers), the slot references of texture records and the list of texture
// pools.
extern std::mutex g_pool_lock;

// Empties every texture-pool slot naming `texture` (texture null, has-view 0,
// dead format = its format + 1), dropping its slot references as it goes;
// stops once none are left. Returns how many slots were emptied. Takes
// g_pool_lock.
int desc_pools_forget_texture(texture_host *texture);

// The NVN format a shader samples at slot `index` of `pool`: the view's
// format when the slot's view sets one, else the texture's. False when the
// index is outside the pool or the slot holds no texture. Takes g_pool_lock:
// the game registers textures while the executor reads the slots.
bool texture_pool_slot_format(const texture_pool_host *pool, uint32_t index, uint32_t *format);

// Called by the executor when a draw samples slot `index`, which has no
// texture but held one that was destroyed: logs (the first 8 times).
void nvn_dead_slot_sampled(const texture_pool_slot *slot, uint32_t index);

// Reset hook of a reboot: forgets every listed texture pool (the records
// themselves are kept, as a pool is never freed).
void desc_pools_reset(void);
