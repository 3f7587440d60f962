// Descriptor pools and the set cache. Every descriptor set the back end binds
// belongs to one submission slot's pool set and lives until that slot comes
// round again, after the GPU has finished the slot's previous submission.
// Sets are never freed one by one: a slot's pools are reset, or, in the
// common frame, the same sets are handed out again per layout in the same
// order (recycling) and rewritten by their users.
//
// All pool work runs on the thread that runs the recorder's packets. With the
// recorder on, the recording thread gets placeholder handles: 0xD5ED in the
// top 16 bits and an allocation number below, resolved by the recorder
// before any later packet that names them runs.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

enum {
  REC_POOL_SETS = 24,        // one per submission slot
  REC_POOLS_PER_SET = 16,
  REC_SETS_PER_POOL = 8192,
  REC_CACHE_ENTRIES = 1024,  // layouts per pool set
  REC_RSET_ENTRIES = 262144,
};

constexpr uint64_t REC_SET_TAG = 0xD5EDull;

// Sets resolved for placeholders, indexed by the placeholder's low 18 bits.
extern uint64_t g_rec_rset[REC_RSET_ENTRIES];

inline bool rec_set_is_placeholder(uint64_t h) { return (h >> 48) == REC_SET_TAG; }
// The real set behind a handle (the handle itself when it is real).
inline uint64_t rec_set_resolve(uint64_t h) {
  return rec_set_is_placeholder(h) ? g_rec_rset[h & (REC_RSET_ENTRIES - 1)] : h;
}

// A set of `layout` from pool set `pool_set` (0..23): a real set with the
// recorder off, a placeholder with it on.
uint64_t rec_alloc_set(int32_t pool_set, VkDescriptorSetLayout layout);
// Makes the pool set's sets available again; called when its slot is reused,
// after the GPU has finished the slot's previous submission.
void rec_reset_pools(int32_t pool_set);
// vkUpdateDescriptorSets without copies. With the recorder on each write must
// carry exactly one descriptor and no next pointer; placeholder destinations
// are resolved when the writes run.
void rec_UpdateDescriptorSets(uint32_t count, const VkWriteDescriptorSet *writes);

// The switches CORVHOST_VK_NO_SET_BATCH and CORVHOST_VK_NO_SET_RECYCLE (true:
// batching, recycling on).
bool rec_set_batch(void);
bool rec_set_recycle(void);
