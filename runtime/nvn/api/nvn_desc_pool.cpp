// NVN texture pools and sampler pools: their host records and slots,
// registration and the list of texture pools that texture destruction walks.
#include "nvn/api/nvn_desc_pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/loader/hle_registry.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_pool.h"

// Every texture pool since the last reboot, in the order they were made;
// under g_pool_lock. There is no limit: a pool left out would keep slots
// naming a destroyed texture.
std::vector<texture_pool_host *> g_texture_pools;

namespace {

inline nvn_desc_pool_object *pool_object(guest_context *ctx) { return nvn_obj<nvn_desc_pool_object>(ctx->x[0]); }

// `count` zeroed slots; fatal when the host is out of memory.
template <class Slot>
Slot *new_slots(int32_t count) {
  if (count <= 0) return nullptr;
  void *p = calloc(static_cast<size_t>(count), sizeof(Slot));
  if (!p) nvn_out_of_memory("pool slots", uint64_t(count) * sizeof(Slot));
  return static_cast<Slot *>(p);
}

// Shared by both kinds of pool: the record's base and slots, then the game
// object's fields.
template <class Host, class Slot>
Host *pool_initialize(guest_context *ctx) {
  const uint64_t memory_pool = ctx->x[1], offset = ctx->x[2];
  const int32_t count = static_cast<int32_t>(ctx->x[3]);
  Host *h = nvn_new_record<Host>("a descriptor pool record");
  const pool_host *mp = nvn_record<pool_host>(memory_pool);
  h->base = (mp ? mp->base : 0) + offset;
  h->count = count;
  h->slots = new_slots<Slot>(count);
  nvn_desc_pool_object *o = pool_object(ctx);
  o->memory_pool = memory_pool;
  o->offset = offset;
  o->count = count;
  nvn_first_word(ctx->x[0]).store(reinterpret_cast<uint64_t>(h), std::memory_order_release);
  return h;
}

// The slot at a registration's index, or null outside the pool.
template <class Host>
auto *slot_at(Host *h, uint64_t index) {
  const int32_t i = static_cast<int32_t>(index);
  return h && i >= 0 && i < h->count ? &h->slots[i] : nullptr;
}

void register_texture(guest_context *ctx) {
  texture_pool_slot *slot = slot_at(nvn_record<texture_pool_host>(ctx->x[0]), ctx->x[1]);
  if (!slot) return;
  const uint64_t view = ctx->x[3];
  std::lock_guard<std::mutex> lock(g_pool_lock);
  if (slot->texture && slot->texture->slot_refs > 0) slot->texture->slot_refs--;
  texture_host *t = nvn_record<texture_host>(ctx->x[2]);
  slot->texture = t;
  if (t) t->slot_refs++;
  slot->dead_format = 0;
  slot->has_view = view ? 1 : 0;
  if (view) {
    memcpy(&slot->view, guest_ptr(view), sizeof slot->view);
    if (t && (slot->view.set_mask & NVN_VIEW_SET_FORMAT) && static_cast<uint32_t>(slot->view.format) != t->format)
      backend_texture_view_format(t, static_cast<uint32_t>(slot->view.format));
  }
}

}  // namespace

int desc_pools_forget_texture(texture_host *t) {
  int emptied = 0;
  std::lock_guard<std::mutex> lock(g_pool_lock);
  for (texture_pool_host *p : g_texture_pools) {
    if (t->slot_refs <= 0) break;
    for (int32_t i = 0; i < p->count && t->slot_refs > 0; i++) {
      texture_pool_slot &s = p->slots[i];
      if (s.texture != t) continue;
      s.texture = nullptr;
      s.has_view = 0;
      s.dead_format = static_cast<int32_t>(t->format + 1);
      t->slot_refs--;
      emptied++;
    }
  }
  return emptied;
}

void desc_pools_reset(void) {
  std::lock_guard<std::mutex> lock(g_pool_lock);
  g_texture_pools.clear();
}
RT_RESET_HOOK(desc_pools_reset, RESET_DESC_POOLS);

// ---- texture pool ----

NVN_ENTRY(nvnTexturePoolInitialize) {
  texture_pool_host *h = pool_initialize<texture_pool_host, texture_pool_slot>(ctx);
  {
    std::lock_guard<std::mutex> lock(g_pool_lock);
    g_texture_pools.push_back(h);
  }
  ctx->x[0] = 1;
}
NVN_ENTRY(nvnTexturePoolRegisterTexture) { register_texture(ctx); }
NVN_ENTRY(nvnTexturePoolRegisterImage) { register_texture(ctx); }
NVN_ENTRY(nvnTexturePoolGetMemoryPool) { ctx->x[0] = pool_object(ctx)->memory_pool; }
NVN_ENTRY(nvnTexturePoolGetMemoryOffset) { ctx->x[0] = pool_object(ctx)->offset; }
NVN_ENTRY(nvnTexturePoolGetSize) { ctx->x[0] = static_cast<uint32_t>(pool_object(ctx)->count); }
NVN_NOOP(nvnTexturePoolFinalize)
NVN_NOOP(nvnTexturePoolSetDebugLabel)

// ---- sampler pool ----

NVN_ENTRY(nvnSamplerPoolInitialize) {
  pool_initialize<sampler_pool_host, sampler_slot>(ctx);
  ctx->x[0] = 1;
}
// A slot holds a copy, so finalizing the sampler later leaves it intact. The
// Vulkan sampler made for the slot's previous state is forgotten.
NVN_ENTRY(nvnSamplerPoolRegisterSampler) {
  sampler_slot *slot = slot_at(nvn_record<sampler_pool_host>(ctx->x[0]), ctx->x[1]);
  const sampler_host *s = nvn_record<sampler_host>(ctx->x[2]);
  if (!slot || !s) return;
  std::lock_guard<std::mutex> lock(g_pool_lock);
  slot->state = s->state;
  slot->sampler = slot->nearest = nullptr;
}
NVN_ENTRY(nvnSamplerPoolRegisterSamplerBuilder) {
  sampler_slot *slot = slot_at(nvn_record<sampler_pool_host>(ctx->x[0]), ctx->x[1]);
  if (!slot || !ctx->x[2]) return;
  std::lock_guard<std::mutex> lock(g_pool_lock);
  slot->state = nvn_obj<nvn_sampler_builder>(ctx->x[2])->state;
  slot->sampler = slot->nearest = nullptr;
}
NVN_ENTRY(nvnSamplerPoolGetMemoryPool) { ctx->x[0] = pool_object(ctx)->memory_pool; }
NVN_ENTRY(nvnSamplerPoolGetMemoryOffset) { ctx->x[0] = pool_object(ctx)->offset; }
NVN_ENTRY(nvnSamplerPoolGetSize) { ctx->x[0] = static_cast<uint32_t>(pool_object(ctx)->count); }
NVN_NOOP(nvnSamplerPoolFinalize)
NVN_NOOP(nvnSamplerPoolSetDebugLabel)
