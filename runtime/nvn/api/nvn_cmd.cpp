// Command records and command memory: where each record is placed (the
// game's command memory, memory its callback adds, host overflow chunks
// joined by jump records) and the entry points that manage memory and list
// boundaries.
#include "nvn/api/nvn_cmd.h"

#include <cstdlib>
#include <cstring>

#include "core/loader/hle_registry.h"
#include "nvn/queue/rq_queue.h"
#include "core/loader/rt_dispatch.h"
#include "core/fatal/rt_fatal.h"
#include "core/loader/rt_guest_call.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(nlog, "[nvn] ");

std::atomic<uint64_t> g_copy_row_stride{0};
std::atomic<uint64_t> g_copy_image_stride{0};

void cmdbuf_reset(void) {
  g_copy_row_stride.store(0, std::memory_order_relaxed);
  g_copy_image_stride.store(0, std::memory_order_relaxed);
}

namespace {

inline cmdbuf_host *host_of(guest_context *ctx) { return cmdbuf_of(ctx->x[0]); }

inline bool fits(const cmdbuf_host *h, uint64_t size) {
  return h->mem && h->used + size + CMD_KEEP_FREE <= h->capacity;
}

void write_jump(uint64_t at, uint64_t target) {
  cmd_record *j = cmd_at(at);
  memset(j, 0, CMD_JUMP_SIZE);
  j->op = CMD_JUMP;
  j->size = CMD_JUMP_SIZE;
  j->a1 = target;
}

// Leaves the current memory for [addr, addr + capacity). While recording, a
// jump behind the last record keeps the list continuous. The 88 bytes kept
// free guarantee room for it once a record was placed; a memory the game
// added too small to hold even a jump has no record in it yet, so the jump
// that led into it is pointed past it instead of writing beyond its end.
void switch_memory(cmdbuf_host *h, uint64_t addr, uint64_t capacity) {
  uint64_t jump_in = 0;
  if (h->recording && h->mem) {
    if (h->capacity >= h->used && h->capacity - h->used >= CMD_JUMP_SIZE) {
      jump_in = h->mem + h->used;
      write_jump(jump_in, addr);
    } else if (h->jump_in) {
      cmd_at(h->jump_in)->a1 = addr;
      jump_in = h->jump_in;
    }
  }
  h->jump_in = jump_in;
  h->mem = addr;
  h->capacity = capacity;
  h->used = 0;
}

void use_host_chunk(cmdbuf_host *h, uint64_t size) {
  const uint64_t need = size + CMD_KEEP_FREE;
  cmd_chunk *c = h->chunks;
  while (c && (c->in_use || c->capacity < need)) c = c->next;
  if (!c) {
    const uint64_t cap = need > CMD_CHUNK_MIN ? need : CMD_CHUNK_MIN;
    c = static_cast<cmd_chunk *>(malloc(CMD_CHUNK_HEADER + cap));
    if (!c) {
      rt_fatal_msg("out of memory for a command list's host chunk (%llu KB)\n",
                   static_cast<unsigned long long>(cap >> 10));
      rt_fatal_trace();
    }
    c->next = h->chunks;
    c->capacity = cap;
    h->chunks = c;
    nlog("command buffer %llx: a list outgrew its command memory, %llu KB more in host memory\n",
         static_cast<unsigned long long>(h->object), static_cast<unsigned long long>(cap >> 10));
  }
  c->tag = h->last_added;
  c->in_use = 1;
  switch_memory(h, reinterpret_cast<uint64_t>(cmd_chunk_data(c)), c->capacity);
}

__attribute__((noinline)) void ask_callback(guest_context *ctx, cmdbuf_host *h, uint64_t size) {
  // The callback is a guest function: it may use every argument register.
  uint64_t x[8];
  guest_vreg v[8];
  memcpy(x, ctx->x, sizeof x);
  memcpy(v, ctx->v, sizeof v);
  ctx->x[0] = h->object;
  ctx->x[1] = 0;  // the event: out of command memory
  ctx->x[2] = size + CMD_KEEP_FREE;
  ctx->x[3] = h->callback_data;
  guest_call_fast(ctx, h->callback);
  memcpy(ctx->x, x, sizeof x);
  memcpy(ctx->v, v, sizeof v);
}

// Everything but the common case: a record too large for its size field,
// the game's callback, host chunks.
__attribute__((noinline, cold)) void make_room(guest_context *ctx, cmdbuf_host *h, uint64_t payload_bytes) {
  if (payload_bytes > CMD_PAYLOAD_MAX) {
    rt_fatal_msg("command buffer %llx: a command of %llu bytes does not fit a command record\n",
                 static_cast<unsigned long long>(h->object), static_cast<unsigned long long>(payload_bytes));
    rt_fatal_trace();
  }
  const uint64_t size = cmd_record_size(payload_bytes);
  if (h->callback) ask_callback(ctx, h, size);
  if (!fits(h, size)) use_host_chunk(h, size);
}

// Places a record and writes op, size and the zero padding; bytes 8..79 are
// left to the caller.
inline cmd_record *place(guest_context *ctx, cmdbuf_host *h, uint32_t op, uint64_t payload_bytes) {
  const uint64_t size = cmd_record_size(payload_bytes);
  if (__builtin_expect(payload_bytes > CMD_PAYLOAD_MAX || !fits(h, size), 0)) make_room(ctx, h, payload_bytes);
  uint8_t *p = static_cast<uint8_t *>(guest_ptr(h->mem + h->used));
  cmd_record *r = reinterpret_cast<cmd_record *>(p);
  r->op = op;
  r->size = static_cast<uint32_t>(size);
  // The padding behind the payload: never stale bytes in a list.
  if (size > CMD_HEADER_SIZE) memset(p + size - 8, 0, 8);
  h->used += size;
  return r;
}

}  // namespace

void cmd_chunks_free(void *first) {
  for (cmd_chunk *c = static_cast<cmd_chunk *>(first); c;) {
    cmd_chunk *next = c->next;
    free(c);
    c = next;
  }
}

cmd_record *rec(guest_context *ctx, cmdbuf_host *h, uint32_t op, uint64_t payload_bytes) {
  cmd_record *r = place(ctx, h, op, payload_bytes);
  memset(reinterpret_cast<uint8_t *>(r) + 8, 0, CMD_HEADER_SIZE - 8);
  return r;
}

cmd_record *rec_args(guest_context *ctx, uint32_t op, uint64_t payload_bytes) {
  cmd_record *r = place(ctx, host_of(ctx), op, payload_bytes);
  // The callback, if it ran, left x0..x7 and V0..V7 as the entry got them.
  r->a1 = ctx->x[1];
  r->a2 = ctx->x[2];
  r->a3 = ctx->x[3];
  r->a4 = ctx->x[4];
  r->a5 = ctx->x[5];
  r->a6 = ctx->x[6];
  r->a7 = ctx->x[7];
  r->f0 = ctx->v[0].s[0];
  r->f1 = ctx->v[1].s[0];
  r->f2 = ctx->v[2].s[0];
  r->f3 = ctx->v[3].s[0];
  return r;
}

extern "C" {

void hle_nvnCommandBufferInitialize(guest_context *ctx) {
  auto *h = static_cast<cmdbuf_host *>(calloc(1, sizeof(cmdbuf_host)));
  if (!h) {
    rt_fatal_msg("out of memory for a command buffer record\n");
    rt_fatal_trace();
  }
  h->object = ctx->x[0];
  *static_cast<cmdbuf_host **>(guest_ptr(ctx->x[0])) = h;
  ctx->x[0] = 1;
}

void hle_nvnCommandBufferFinalize(guest_context *ctx) {
  cmdbuf_host **slot = static_cast<cmdbuf_host **>(guest_ptr(ctx->x[0]));
  cmdbuf_host *h = *slot;
  if (!h) return;
  // The record itself is read by no queued list and goes at once.
  cmd_chunk *chunks = h->chunks;
  free(h);
  *slot = nullptr;
  if (!chunks) return;
  if (auto defer = g_cmd_chunks_defer.load(std::memory_order_acquire))
    defer(cmd_chunks_free, chunks);
  else
    cmd_chunks_free(chunks);
}

void hle_nvnCommandBufferAddCommandMemory(guest_context *ctx) {
  cmdbuf_host *h = host_of(ctx);
  const uint64_t pool = ctx->x[1], offset = ctx->x[2], size = ctx->x[3];
  // The pool's host record starts with its base address.
  const uint64_t *pool_rec = pool ? *static_cast<const uint64_t *const *>(guest_ptr(pool)) : nullptr;
  if (!pool_rec) {
    RT_LOG_CAPPED(10, nlog, "command buffer %llx: command memory from a memory pool %llx without a record; ignored\n",
                  static_cast<unsigned long long>(h->object), static_cast<unsigned long long>(pool));
    return;
  }
  const uint64_t m = pool_rec[0] + offset;
  for (cmd_chunk *c = h->chunks; c; c = c->next)
    if (c->tag == m) c->in_use = 0;
  h->last_added = m;
  switch_memory(h, m, size);
}

void hle_nvnCommandBufferGetCommandMemorySize(guest_context *ctx) { ctx->x[0] = host_of(ctx)->capacity; }

void hle_nvnCommandBufferGetCommandMemoryUsed(guest_context *ctx) { ctx->x[0] = host_of(ctx)->used; }

void hle_nvnCommandBufferGetCommandMemoryFree(guest_context *ctx) {
  const cmdbuf_host *h = host_of(ctx);
  ctx->x[0] = h->capacity > h->used + CMD_KEEP_FREE ? h->capacity - h->used - CMD_KEEP_FREE : 0;
}

// Control memory is not used; these answer what a roomy, empty one would.
void hle_nvnCommandBufferGetControlMemorySize(guest_context *ctx) { ctx->x[0] = 65536; }
void hle_nvnCommandBufferGetControlMemoryUsed(guest_context *ctx) { ctx->x[0] = 0; }
void hle_nvnCommandBufferGetControlMemoryFree(guest_context *ctx) { ctx->x[0] = 65536; }

void hle_nvnCommandBufferSetMemoryCallback(guest_context *ctx) { host_of(ctx)->callback = ctx->x[1]; }
void hle_nvnCommandBufferGetMemoryCallback(guest_context *ctx) { ctx->x[0] = host_of(ctx)->callback; }
void hle_nvnCommandBufferSetMemoryCallbackData(guest_context *ctx) { host_of(ctx)->callback_data = ctx->x[1]; }
void hle_nvnCommandBufferGetMemoryCallbackData(guest_context *ctx) { ctx->x[0] = host_of(ctx)->callback_data; }

void hle_nvnCommandBufferBeginRecording(guest_context *ctx) {
  cmdbuf_host *h = host_of(ctx);
  h->recording = 1;
  cmd_record *r = rec(ctx, h, CMD_BARRIER, 0);
  h->first = reinterpret_cast<uint64_t>(r);
}

void hle_nvnCommandBufferEndRecording(guest_context *ctx) {
  cmdbuf_host *h = host_of(ctx);
  rec(ctx, h, CMD_END, 0);
  h->recording = 0;
  ctx->x[0] = h->first;
}

void hle_nvnCommandBufferIsRecording(guest_context *ctx) { ctx->x[0] = host_of(ctx)->recording ? 1 : 0; }

}  // extern "C"

HLE_IMPL("nvnCommandBufferInitialize", hle_nvnCommandBufferInitialize);
HLE_IMPL("nvnCommandBufferFinalize", hle_nvnCommandBufferFinalize);
HLE_IMPL("nvnCommandBufferAddCommandMemory", hle_nvnCommandBufferAddCommandMemory);
HLE_IMPL("nvnCommandBufferGetCommandMemorySize", hle_nvnCommandBufferGetCommandMemorySize);
HLE_IMPL("nvnCommandBufferGetCommandMemoryUsed", hle_nvnCommandBufferGetCommandMemoryUsed);
HLE_IMPL("nvnCommandBufferGetCommandMemoryFree", hle_nvnCommandBufferGetCommandMemoryFree);
HLE_IMPL("nvnCommandBufferGetControlMemorySize", hle_nvnCommandBufferGetControlMemorySize);
HLE_IMPL("nvnCommandBufferGetControlMemoryUsed", hle_nvnCommandBufferGetControlMemoryUsed);
HLE_IMPL("nvnCommandBufferGetControlMemoryFree", hle_nvnCommandBufferGetControlMemoryFree);
HLE_IMPL("nvnCommandBufferSetMemoryCallback", hle_nvnCommandBufferSetMemoryCallback);
HLE_IMPL("nvnCommandBufferGetMemoryCallback", hle_nvnCommandBufferGetMemoryCallback);
HLE_IMPL("nvnCommandBufferSetMemoryCallbackData", hle_nvnCommandBufferSetMemoryCallbackData);
HLE_IMPL("nvnCommandBufferGetMemoryCallbackData", hle_nvnCommandBufferGetMemoryCallbackData);
HLE_IMPL("nvnCommandBufferBeginRecording", hle_nvnCommandBufferBeginRecording);
HLE_IMPL("nvnCommandBufferEndRecording", hle_nvnCommandBufferEndRecording);
HLE_IMPL("nvnCommandBufferIsRecording", hle_nvnCommandBufferIsRecording);
RT_RESET_HOOK(cmdbuf_reset, RESET_CMDBUF);
