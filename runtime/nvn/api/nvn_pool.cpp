// NVN memory pools and buffers: builders, pool records (listed where the
// executor consults them, exec_pools.h), and buffers as plain fields in game
// memory.
#include "nvn/api/nvn_pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_interp.h"
#include "nvn/exec/exec_pools.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "platform/rt_log.h"

// Turns the game's builder structs into usable memory ranges. Initialising a pool copies its
// builder into a heap record and puts the record's pointer in the pool object's first word;
// initialising a buffer adds its offset to that record's base and keeps the result in the buffer
// object itself. A pool must therefore be initialised before the buffers placed in it, because the
// address is computed only once. Buffer getters then read those fields without consulting the pool
// again. Flushes report the CPU-written range to the back end.
RT_LOG_DEFINE(plog, "[pool] ");
RT_LOG_DEFINE(nlog, "[nvn] ");

namespace {

struct pool_builder {
  uint64_t device;
  uint32_t flags;
  uint32_t pad;
  uint64_t storage;
  uint64_t size;
};
static_assert(sizeof(pool_builder) == 32, "memory pool builder is 32 bytes");

struct buffer_builder {
  uint64_t device;
  uint64_t pool;
  uint64_t offset;
  uint64_t size;
};

// Holds everything a buffer needs inside the game's own object, so there is no host memory to free
// when the buffer is finalized.
struct buffer_object {
  uint64_t address;  // the pool's base plus the offset
  uint64_t pool;
  uint64_t offset;
  uint64_t size;
  uint64_t debug_id;
};

inline pool_builder *pb(guest_context *ctx) { return nvn_obj<pool_builder>(ctx->x[0]); }
inline buffer_builder *bb(guest_context *ctx) { return nvn_obj<buffer_builder>(ctx->x[0]); }
inline buffer_object *buf(guest_context *ctx) { return nvn_obj<buffer_object>(ctx->x[0]); }
// Null when x0 is 0 or the pool has been finalized. It reads x0, so call it before the answer is
// written there.
inline pool_host *pool_of(guest_context *ctx) { return nvn_record<pool_host>(ctx->x[0]); }

}  // namespace

// ---- memory pool builder ----

NVN_ENTRY(nvnMemoryPoolBuilderSetDevice) { pb(ctx)->device = ctx->x[1]; }
// Clears the device as well, unlike the buffer builder's defaults, so SetDevice has to come after
// this call.
NVN_ENTRY(nvnMemoryPoolBuilderSetDefaults) {
  memset(pb(ctx), 0, sizeof(pool_builder));
  pb(ctx)->flags = 9;
}
NVN_ENTRY(nvnMemoryPoolBuilderSetFlags) { pb(ctx)->flags = static_cast<uint32_t>(ctx->x[1]); }
NVN_ENTRY(nvnMemoryPoolBuilderSetStorage) {
  pb(ctx)->storage = ctx->x[1];
  pb(ctx)->size = ctx->x[2];
}
NVN_ENTRY(nvnMemoryPoolBuilderGetDevice) { ctx->x[0] = pb(ctx)->device; }
NVN_ENTRY(nvnMemoryPoolBuilderGetFlags) { ctx->x[0] = pb(ctx)->flags; }
NVN_ENTRY(nvnMemoryPoolBuilderGetMemory) { ctx->x[0] = pb(ctx)->storage; }
NVN_ENTRY(nvnMemoryPoolBuilderGetSize) { ctx->x[0] = pb(ctx)->size; }

// ---- memory pool ----

NVN_ENTRY(nvnMemoryPoolInitialize) {
  // Works on a copy, so the game may reuse the builder afterwards.
  const pool_builder b = *nvn_obj<pool_builder>(ctx->x[1]);
  pool_host *h = nvn_new_record<pool_host>("a memory pool record");
  h->base = b.storage;
  h->size = b.size;
  h->flags = b.flags;
  // Published only once the fields are filled: the release store pairs with the acquire load in
  // nvn_record, so a thread that sees the pointer also sees base, size and flags.
  nvn_first_word(ctx->x[0]).store(reinterpret_cast<uint64_t>(h), std::memory_order_release);
  // An unset or empty variable keeps this quiet. The size is rounded down, so 6000 bytes print as
  // 5 KB.
  const char *binds = getenv("CORVHOST_LOG_BINDS");
  if (binds && *binds)
    plog("%llx + %llu KB flags %#x\n", static_cast<unsigned long long>(h->base),
         static_cast<unsigned long long>(h->size / 1024), h->flags);
  // The list gets values, not the record, so its entry does not depend on the record's lifetime.
  nvn_pool_list_add(h->base, h->size, h->flags);
  ctx->x[0] = 1;
}

// A replay of recorded lists may still read the pool: it finishes first.
// The pool stays listed.
NVN_ENTRY(nvnMemoryPoolFinalize) {
  // The size is read first because the hook needs it and the record is gone after the exchange.
  // Swapping in 0 makes a second Finalize free nothing and lets the getters answer 0.
  const pool_host *h = pool_of(ctx);
  if (g_nvn_free_begin_hook) g_nvn_free_begin_hook(0, h ? h->size : 0);
  nvn_free_record(reinterpret_cast<pool_host *>(nvn_first_word(ctx->x[0]).exchange(0, std::memory_order_acq_rel)));
  if (g_nvn_free_end_hook) g_nvn_free_end_hook();
}

NVN_ENTRY(nvnMemoryPoolMap) {
  const pool_host *h = pool_of(ctx);
  ctx->x[0] = h ? h->base : 0;
}
NVN_ENTRY(nvnMemoryPoolGetBufferAddress) {
  const pool_host *h = pool_of(ctx);
  ctx->x[0] = h ? h->base : 0;
}
NVN_ENTRY(nvnMemoryPoolGetSize) {
  const pool_host *h = pool_of(ctx);
  ctx->x[0] = h ? h->size : 0;
}
NVN_ENTRY(nvnMemoryPoolGetFlags) {
  const pool_host *h = pool_of(ctx);
  ctx->x[0] = h ? h->flags : 0;
}
NVN_ENTRY(nvnMemoryPoolFlushMappedRange) {
  // Offset 0x200 and size 0x40 in a pool at 0x10000000 report 0x10000200 up to, not including,
  // 0x10000240. A pool without a record reports nothing.
  if (const pool_host *h = pool_of(ctx)) backend_pool_written(h->base + ctx->x[1], ctx->x[2]);
}
NVN_CONST(nvnMemoryPoolMapVirtual, 1)
NVN_NOOP(nvnMemoryPoolSetDebugLabel)
NVN_NOOP(nvnMemoryPoolInvalidateMappedRange)

// ---- buffer builder ----

NVN_ENTRY(nvnBufferBuilderSetDevice) { bb(ctx)->device = ctx->x[1]; }
// Leaves the device as it was.
NVN_ENTRY(nvnBufferBuilderSetDefaults) {
  buffer_builder *b = bb(ctx);
  b->pool = b->offset = b->size = 0;
}
NVN_ENTRY(nvnBufferBuilderSetStorage) {
  buffer_builder *b = bb(ctx);
  b->pool = ctx->x[1];
  b->offset = ctx->x[2];
  b->size = ctx->x[3];
}
NVN_ENTRY(nvnBufferBuilderGetDevice) { ctx->x[0] = bb(ctx)->device; }
NVN_ENTRY(nvnBufferBuilderGetMemoryPool) { ctx->x[0] = bb(ctx)->pool; }
NVN_ENTRY(nvnBufferBuilderGetMemoryOffset) { ctx->x[0] = bb(ctx)->offset; }
NVN_ENTRY(nvnBufferBuilderGetSize) { ctx->x[0] = bb(ctx)->size; }

// ---- buffer ----

NVN_ENTRY(nvnBufferInitialize) {
  const buffer_builder b = *nvn_obj<buffer_builder>(ctx->x[1]);
  // With the pool at 0x80000000 and offset 0x400 the buffer's address becomes 0x80000400.
  const pool_host *pool = nvn_record<pool_host>(b.pool);
  if (!pool)
    RT_LOG_CAPPED(10, nlog, "buffer %llx: memory pool %llx without a record; its address is the offset alone\n",
                  static_cast<unsigned long long>(ctx->x[0]), static_cast<unsigned long long>(b.pool));
  *buf(ctx) = buffer_object{(pool ? pool->base : 0) + b.offset, b.pool, b.offset, b.size, nvn_next_debug_id()};
  ctx->x[0] = 1;
}
NVN_ENTRY(nvnBufferMap) { ctx->x[0] = buf(ctx)->address; }
NVN_ENTRY(nvnBufferGetAddress) { ctx->x[0] = buf(ctx)->address; }
NVN_ENTRY(nvnBufferGetMemoryPool) { ctx->x[0] = buf(ctx)->pool; }
NVN_ENTRY(nvnBufferGetMemoryOffset) { ctx->x[0] = buf(ctx)->offset; }
NVN_ENTRY(nvnBufferGetSize) { ctx->x[0] = buf(ctx)->size; }
NVN_ENTRY(nvnBufferGetDebugID) { ctx->x[0] = buf(ctx)->debug_id; }
// The offset in x1 counts from the buffer's start; the stored address already includes the
// buffer's place in the pool.
NVN_ENTRY(nvnBufferFlushMappedRange) { backend_pool_written(buf(ctx)->address + ctx->x[1], ctx->x[2]); }
NVN_NOOP(nvnBufferFinalize)
NVN_NOOP(nvnBufferSetDebugLabel)
NVN_NOOP(nvnBufferInvalidateMappedRange)
