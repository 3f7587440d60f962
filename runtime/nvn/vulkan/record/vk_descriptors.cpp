// Descriptor pools and the set cache (see vk_descriptors.h).
#include "nvn/vulkan/record/vk_descriptors.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_record.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_fatal.h"

// Hands out descriptor sets from groups of pools and keeps, for each layout, a list of the sets
// already allocated, so that a reset can often rewind the lists instead of resetting the pools.
// With the recorder on, allocations, resets and writes are queued as commands, and the caller gets
// a placeholder at once. Running the queued allocation stores the real set in the table below, so
// it must be queued before a write that names its placeholder. The table is indexed by the masked
// id, so a placeholder holds only until REC_RSET_ENTRIES newer ones have been allocated.
uint64_t g_rec_rset[REC_RSET_ENTRIES];

namespace {

const char kFile[] = "runtime/nvn/vulkan/record/vk_descriptors";

constexpr int kBatchMax = 32;
// Past this many layouts in one frame the pool set is reset in full, which
// keeps the open-addressed cache from filling up.
constexpr int kRecycleMaxUsed = 768;

// Sets [0, next) are in use since the last reset, [next, count) are allocated but idle, and cap is
// the room in the array.
struct cache_entry {
  uint64_t layout;  // 0: empty
  uint32_t next;    // the next set to hand out
  uint32_t count;   // sets allocated for this layout
  uint32_t cap;
  uint64_t *sets;
};

struct pool_set {
  VkDescriptorPool pools[REC_POOLS_PER_SET];
  int32_t npools;
  int32_t cur;
  int32_t filled;  // pools [0, filled) hold sets since the last full reset
  cache_entry *cache;
  // Cache slots claimed since the last full reset, so that a reset visits only those. A slot is
  // added once, when its entry is claimed, so the list cannot outgrow the cache.
  uint16_t used[REC_CACHE_ENTRIES];
  int32_t nused;
  // Set by a successful allocation; while it is 0, a full reset makes no driver calls.
  uint8_t dirty;
  // Some set was allocated outside the cache. No list remembers it, so only a full reset can
  // reclaim it.
  uint8_t uncached;
};

pool_set g_pools[REC_POOL_SETS];
uint32_t g_rset_next = 0;  // the recording thread's own

// The switches, read once: -1 unread, 0 off, 1 on.
std::atomic<int> g_batch{-1}, g_recycle{-1}, g_reuse{-1};

// True unless the switch `name` (which turns the behaviour off) is set.
bool switch_on(std::atomic<int> &cached, const char *name) {
  int v = cached.load(std::memory_order_relaxed);
  if (v < 0) {
    const char *e = getenv(name);
    // A variable set to an empty string counts as unset; any other text, even "0", turns the
    // behaviour off.
    v = e && *e ? 0 : 1;
    cached.store(v, std::memory_order_relaxed);
  }
  return v > 0;
}

bool set_reuse() { return switch_on(g_reuse, "CORVHOST_VK_NO_SET_REUSE"); }

// A set the driver handed out must never look like a placeholder: the bind
// and write routines would replace it by an unrelated resolved set.
void check_real(const VkDescriptorSet *sets, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    const uint64_t h = reinterpret_cast<uint64_t>(sets[i]);
    if (rec_set_is_placeholder(h)) {
      rt_fatal_msg("[vk] the driver returned descriptor set %#llx, whose top 16 bits are the placeholder tag %#llx\n",
                   (unsigned long long)h, (unsigned long long)REC_SET_TAG);
      rt_fatal_trace();
    }
  }
}

void create_pool(pool_set *s) {
  const bool reuse = set_reuse();
  VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, reuse ? 8192u : 32768u},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4096},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 32768},
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
      {VK_DESCRIPTOR_TYPE_SAMPLER, 1024},
      {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1024},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 16384},
  };
  // No flags are set, so sets cannot be freed singly; they go back only when the whole pool is
  // reset.
  VkDescriptorPoolCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  ci.maxSets = REC_SETS_PER_POOL;
  // Without reuse the count drops the last entry, the dynamic uniform buffers, so that entry must
  // stay last in the array.
  ci.poolSizeCount = reuse ? 7 : 6;
  ci.pPoolSizes = sizes;
  REC_VK_CHECK(kFile, "vkCreateDescriptorPool(g_vk.dev, &ci, NULL, &s->pools[s->npools++])",
               vkCreateDescriptorPool(g_vk.dev, &ci, nullptr, &s->pools[s->npools++]));
}

// Allocates n sets of one layout from the pool set's current pool, moving on
// to further pools as they fill. False only for a batch (n > 1): when all 16
// pools are used up, or when the batch does not fit even an empty pool, one
// just made or one a full reset emptied (then no later pool would hold it
// either, and the single set the caller asks for next goes into that pool).
// A single set that no pool can hold is fatal.
bool alloc_sets(pool_set *s, VkDescriptorSetLayout layout, uint32_t n, uint64_t *out) {
  // Bounds n: callers may ask for at most kBatchMax sets at once.
  VkDescriptorSetLayout layouts[kBatchMax];
  for (uint32_t i = 0; i < n; i++) layouts[i] = layout;
  for (;;) {
    if (s->cur == s->npools) {
      if (s->npools == REC_POOLS_PER_SET) {
        if (n > 1) return false;
        rt_fatal_msg("descriptor pools exhausted\n");
        rt_fatal_trace();
      }
      create_pool(s);
    }
    // Taken before the attempt, because a failure in an empty pool means the batch is too big,
    // while a failure in a part-filled one only means it is time to move on.
    const bool empty = s->cur >= s->filled;
    g_rec.r_set_calls.fetch_add(1, std::memory_order_relaxed);
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = s->pools[s->cur];
    ai.descriptorSetCount = n;
    ai.pSetLayouts = layouts;
    VkDescriptorSet *sets = reinterpret_cast<VkDescriptorSet *>(out);
    if (vkAllocateDescriptorSets(g_vk.dev, &ai, sets) == VK_SUCCESS) {
      check_real(sets, n);
      s->dirty = 1;
      s->filled = s->cur + 1;
      g_rec.r_sets_fresh.fetch_add(n, std::memory_order_relaxed);
      return true;
    }
    if (empty && n > 1) return false;
    // The room left in the skipped pool stays unused until a full reset, and with cur past 0 the
    // next reset cannot be a mere rewind.
    s->cur++;
  }
}

uint64_t alloc_uncached(pool_set *s, VkDescriptorSetLayout layout) {
  s->uncached = 1;
  uint64_t set = 0;
  alloc_sets(s, layout, 1, &set);
  return set;
}

// The mask works only while REC_CACHE_ENTRIES is a power of two.
uint32_t cache_slot(uint64_t layout) {
  return uint32_t((((layout ^ (layout >> 17)) * 978262541630485ull) >> 40) & (REC_CACHE_ENTRIES - 1));
}

// Hands out a set of the layout from pool set `index`.
uint64_t pools_alloc(int32_t index, VkDescriptorSetLayout layout) {
  pool_set *s = &g_pools[index];
  g_rec.r_set_allocs.fetch_add(1, std::memory_order_relaxed);
  const bool batch = rec_set_batch();
  if (!batch && !rec_set_recycle()) return alloc_uncached(s, layout);
  if (!s->cache) {
    s->cache = static_cast<cache_entry *>(std::calloc(REC_CACHE_ENTRIES, sizeof(cache_entry)));
    if (!s->cache) return alloc_uncached(s, layout);
  }
  const uint64_t key = reinterpret_cast<uint64_t>(layout);
  uint32_t slot = cache_slot(key);
  cache_entry *e = nullptr;
  // Linear probing that wraps around. An empty slot proves the layout absent, because entries are
  // emptied only all together and so never leave a hole in a probe chain.
  for (int probe = 0; probe < REC_CACHE_ENTRIES; probe++, slot = (slot + 1) & (REC_CACHE_ENTRIES - 1)) {
    cache_entry *c = &s->cache[slot];
    if (c->layout == key || c->layout == 0) {
      e = c;
      break;
    }
  }
  if (!e) return alloc_uncached(s, layout);
  if (e->layout == 0) {
    e->layout = key;
    e->next = 0;
    e->count = 0;
    s->used[s->nused++] = uint16_t(e - s->cache);
  }
  if (e->next < e->count) return e->sets[e->next++];
  // Batches double the entry's total up to 32 at a time: counts run 1, 2, 4, 8, 16, 32, 64, then
  // 96. Without batching each miss adds one set.
  uint32_t n = (e->count == 0 || !batch) ? 1 : (e->count < kBatchMax ? e->count : kBatchMax);
  if (e->count + n > e->cap) {
    uint32_t cap = e->cap ? e->cap * 2 : 32;
    while (cap < e->count + n) cap *= 2;
    uint64_t *grown = static_cast<uint64_t *>(std::realloc(e->sets, sizeof(uint64_t) * cap));
    if (!grown) {
      rt_fatal_msg("[vk] descriptor set cache: out of memory for %u sets\n", cap);
      rt_fatal_trace();
    }
    e->sets = grown;
    e->cap = cap;
  }
  if (!alloc_sets(s, layout, n, e->sets + e->count)) {
    // The array has room for n sets already, so the single set fits too.
    n = 1;
    alloc_sets(s, layout, 1, e->sets + e->count);
  }
  e->count += n;
  return e->sets[e->next++];
}

// Makes the group's sets available again, so the GPU must have finished with them. Rewound sets
// keep their old contents and handles.
void pools_reset(int32_t index) {
  pool_set *s = &g_pools[index];
  // Rewinding needs every set to be in the cache and the first pool to have sufficed; otherwise
  // the group is emptied in full.
  if (rec_set_recycle() && s->cur == 0 && !s->uncached && s->nused <= kRecycleMaxUsed) {
    for (int32_t i = 0; i < s->nused; i++) s->cache[s->used[i]].next = 0;
    return;
  }
  if (s->dirty) {
    const uint64_t t0 = g_rec.ring.prof ? plat_now_ns() : 0;
    // Later pools hold nothing since the last full reset. With cur 1 and three pools, only pools 0
    // and 1 are reset.
    const int32_t end = s->cur + 1 < s->npools ? s->cur + 1 : s->npools;
    for (int32_t i = 0; i < end; i++) {
      vkResetDescriptorPool(g_vk.dev, s->pools[i], 0);
      g_rec.r_pool_resets.fetch_add(1, std::memory_order_relaxed);
    }
    if (g_rec.ring.prof) g_rec.r_pool_reset_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
  }
  s->cur = 0;
  s->filled = 0;
  s->dirty = 0;
  s->uncached = 0;
  for (int32_t i = 0; i < s->nused; i++) {
    cache_entry *e = &s->cache[s->used[i]];
    // The pool reset made the listed handles invalid, so the entry is emptied; its array and cap
    // stay for the next layout that claims the slot.
    e->layout = 0;
    e->next = 0;
    e->count = 0;
  }
  s->nused = 0;
}

struct b_alloc {
  VkDescriptorSetLayout layout;
  int32_t pool_set;
  uint32_t id;
};

void alloc_set_run(void *p) {
  const b_alloc *b = static_cast<const b_alloc *>(p);
  g_rec_rset[b->id & (REC_RSET_ENTRIES - 1)] = pools_alloc(b->pool_set, b->layout);
}

void reset_pools_run(void *p) { pools_reset(*static_cast<const int32_t *>(p)); }

constexpr uint32_t kInfoBytes = 24;
static_assert(sizeof(VkWriteDescriptorSet) == 64, "a write record is 64 bytes");
// Equal sizes let image and buffer infos share one array with a single stride.
static_assert(sizeof(VkDescriptorImageInfo) == kInfoBytes && sizeof(VkDescriptorBufferInfo) == kInfoBytes,
              "one 24-byte info per write");

// Chooses which info pointer of a write is used; types not listed are taken to use pBufferInfo.
bool image_type(VkDescriptorType t) {
  switch (t) {
    case VK_DESCRIPTOR_TYPE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
    case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT:
      return true;
    default:
      return false;
  }
}

// The payload is the count, the writes, then one info per write. For three writes the infos start
// 192 bytes after the first write, and the third info is at 240.
void update_sets_run(void *p) {
  const uint32_t count = *static_cast<const uint32_t *>(p);
  uint8_t *base = static_cast<uint8_t *>(p) + rec_arrays_at(sizeof(uint32_t));
  VkWriteDescriptorSet *w = reinterpret_cast<VkWriteDescriptorSet *>(base);
  uint8_t *infos = base + rec_pad16(uint64_t(count) * sizeof(VkWriteDescriptorSet));
  for (uint32_t i = 0; i < count; i++) {
    // Resolved here and not when queued, since the real set is known only once its allocation has
    // run.
    w[i].dstSet = reinterpret_cast<VkDescriptorSet>(rec_set_resolve(reinterpret_cast<uint64_t>(w[i].dstSet)));
    void *info = infos + i * kInfoBytes;
    if (image_type(w[i].descriptorType))
      w[i].pImageInfo = static_cast<const VkDescriptorImageInfo *>(info);
    else
      w[i].pBufferInfo = static_cast<const VkDescriptorBufferInfo *>(info);
  }
  vkUpdateDescriptorSets(g_vk.dev, count, w, 0, nullptr);
}

}  // namespace

bool rec_set_batch(void) { return switch_on(g_batch, "CORVHOST_VK_NO_SET_BATCH"); }

bool rec_set_recycle(void) { return switch_on(g_recycle, "CORVHOST_VK_NO_SET_RECYCLE"); }

// With the recorder on, the result is a tagged id and no Vulkan handle; it must pass through
// rec_set_resolve before Vulkan sees it.
uint64_t rec_alloc_set(int32_t pool_set, VkDescriptorSetLayout layout) {
  if (!rec_on()) return pools_alloc(pool_set, layout);
  const uint64_t t0 = rec_enqueue_start();
  const uint32_t id = g_rset_next++;
  b_alloc *b = static_cast<b_alloc *>(rec_push(alloc_set_run, sizeof(b_alloc), 0));
  *b = b_alloc{layout, pool_set, id};
  rec_enqueue_end(t0);
  return (REC_SET_TAG << 48) + id;
}

// Queued like the allocations, so that it keeps its place among them.
void rec_reset_pools(int32_t pool_set) {
  if (!rec_on()) return pools_reset(pool_set);
  const uint64_t t0 = rec_enqueue_start();
  *static_cast<int32_t *>(rec_push(reset_pools_run, sizeof(int32_t), 0)) = pool_set;
  rec_enqueue_end(t0);
}

void rec_UpdateDescriptorSets(uint32_t count, const VkWriteDescriptorSet *writes) {
  if (!rec_on()) return vkUpdateDescriptorSets(g_vk.dev, count, writes, 0, nullptr);
  for (uint32_t i = 0; i < count; i++) {
    // The payload has room for one info per write, and a pNext chain would not be copied with it.
    if (writes[i].descriptorCount != 1 || writes[i].pNext) {
      rt_fatal_msg("[vk] recorder: a descriptor write of %u descriptors\n", writes[i].descriptorCount);
      rt_fatal_trace();
    }
  }
  const uint64_t t0 = rec_enqueue_start();
  const uint64_t wbytes = uint64_t(count) * sizeof(VkWriteDescriptorSet);
  uint8_t *p = static_cast<uint8_t *>(
      rec_push(update_sets_run, sizeof(uint32_t), rec_pad16(wbytes) + uint64_t(count) * kInfoBytes));
  *reinterpret_cast<uint32_t *>(p) = count;
  uint8_t *base = p + rec_arrays_at(sizeof(uint32_t));
  VkWriteDescriptorSet *w = reinterpret_cast<VkWriteDescriptorSet *>(base);
  // Writes and infos are copied, so the caller may reuse its arrays on return.
  std::memcpy(w, writes, wbytes);
  uint8_t *infos = base + rec_pad16(wbytes);
  for (uint32_t i = 0; i < count; i++) {
    const void *src = image_type(writes[i].descriptorType) ? static_cast<const void *>(writes[i].pImageInfo)
                                                           : static_cast<const void *>(writes[i].pBufferInfo);
    std::memcpy(infos + i * kInfoBytes, src, kInfoBytes);
    // These still point into the caller's memory; update_sets_run fills in the one that applies.
    w[i].pImageInfo = nullptr;
    w[i].pBufferInfo = nullptr;
    w[i].pTexelBufferView = nullptr;
  }
  rec_enqueue_end(t0);
}
