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
#include "nvn/exec/exec_pools.h"  // the slot lock, which registration takes

// The game's texture-pool or sampler-pool object after its host-record word.
struct nvn_desc_pool_object {
  uint64_t host;
  uint64_t memory_pool;
  uint64_t offset;
  int32_t count;
  uint32_t pad;
};
static_assert(sizeof(nvn_desc_pool_object) == 32, "pool object is 32 bytes");

// Empties every texture-pool slot naming `texture` (texture null, has-view 0,
// dead format = its format + 1), dropping its slot references as it goes;
// stops once none are left. Returns how many slots were emptied. Takes
// g_pool_lock (exec_pools.h).
int desc_pools_forget_texture(texture_host *texture);

// Reset hook of a reboot: forgets every listed texture pool (the records
// themselves are kept, as a pool is never freed).
void desc_pools_reset(void);
