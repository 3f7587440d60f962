// The command-buffer entry points that record commands, the copy-stride
// getters, and the entries that accept a call and do nothing.
//
// Every recording entry follows one rule: reserve the record (the game's
// memory callback may run inside and is undone for the argument registers),
// store x1..x7 into a1..a7 and the low 32 bits of V0..V3 into f0..f3, then
// apply the entry's own changes and write its payload. A payload copied from
// game memory through a null pointer is zero, so the executor never reads
// stale bytes as addresses, state or list handles.
#include <cstdlib>
#include <cstring>

#include "core/loader/hle_registry.h"
#include "nvn/api/nvn_cmd.h"
#include "platform/rt_log.h"

// Turns guest command-buffer calls into records that the executor can replay without going back to
// the objects the game passed. An entry resolves those objects to the values in their first words
// and copies views, regions, states and arrays into the payload, so what counts is their content
// at recording time. Single-item calls are rewritten into the array form of the same op, and draw
// variants fill in the arguments they lack. Arguments an entry leaves alone stay in a1..a7 and
// f0..f3, so any register value that is not an argument of the call must be overwritten after the
// record is reserved. The copy strides are the only recording state kept outside the records.
RT_LOG_DEFINE(nlog, "[nvn] ");
RT_LOG_DEFINE(tlog, "[trace] ");

namespace {


inline cmd_record *record(guest_context *ctx, uint32_t op, uint64_t payload_bytes) { return rec_args(ctx, op, payload_bytes); }

// Fills payload bytes from guest memory, or with zeros when the guest address is 0.
void copy_in(uint8_t *dst, uint64_t src, uint64_t bytes) {
  // With a count of zero the source is not looked at, so an empty array may come with any pointer.
  if (!bytes) return;
  if (src)
    memcpy(dst, guest_ptr(src), bytes);
  else
    memset(dst, 0, bytes);
}

// Payload bytes of an array argument: the count as passed, taken as 32 bits.
inline uint64_t array_bytes(uint64_t count, uint64_t element) { return static_cast<uint64_t>(static_cast<uint32_t>(count)) * element; }

// The first word of a game object holds its host record. A null object gives 0, which is recorded
// as "nothing bound".
inline uint64_t first_word(uint64_t object) { return object ? *static_cast<const uint64_t *>(guest_ptr(object)) : 0; }

// Copies through memcpy, so p needs no particular alignment.
inline void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// The back end hears of views that reinterpret a texture's format.
void view_format_notice(uint64_t texture, uint64_t view) {
  // Without a texture there is no own format to compare with, so the view is not even read.
  if (!texture) return;
  uint32_t mask;
  int32_t format;
  memcpy(&mask, guest_ptr(view), 4);
  // The format field of a view counts only when its mask bit is set; otherwise the view keeps the
  // texture's format.
  if (!(mask & TEXVIEW_SET_FORMAT)) return;
  memcpy(&format, static_cast<const uint8_t *>(guest_ptr(view)) + TEXVIEW_FORMAT_OFFSET, 4);
  // The value came from an object's first word and is already a host address, so it must not go
  // through guest_ptr.
  auto *t = reinterpret_cast<texture_host *>(texture);
  if (static_cast<uint32_t>(format) != texture_host_format(t)) backend_texture_view_format(t, static_cast<uint32_t>(format));
}

// Gathers one side of a copy or clear: host texture, view and region. Any of the three guest
// addresses may be 0.
copy_operand operand(uint64_t texture_object, uint64_t view, uint64_t region) {
  copy_operand o;
  // Zeroing the whole operand first gives a missing view or region a defined value, and leaves no
  // stray stack bytes in the record.
  memset(&o, 0, sizeof o);
  o.texture = first_word(texture_object);
  if (view) {
    // The view is copied by value, so the game may change or reuse its view object once the call
    // returns. has_view tells a missing view from a view whose bytes are all zero.
    memcpy(o.view, guest_ptr(view), TEXVIEW_COPY_BYTES);
    o.has_view = 1;
    view_format_notice(o.texture, view);
  }
  if (region) memcpy(o.region, guest_ptr(region), sizeof o.region);
  return o;
}

// Payload layout: n operands back to back, then extra_bytes copied from extra_src. With
// extra_bytes 0 the operands are the whole payload.
void record_operands(guest_context *ctx, uint32_t op, const copy_operand *ops, int n, uint64_t extra_src,
                     uint64_t extra_bytes) {
  const uint64_t op_bytes = sizeof(copy_operand) * static_cast<uint64_t>(n);
  cmd_record *r = record(ctx, op, op_bytes + extra_bytes);
  memcpy(cmd_payload(r), ops, op_bytes);
  copy_in(cmd_payload(r) + op_bytes, extra_src, extra_bytes);
}

// CORVHOST_TRACE_COUNT: the guest call chain of DrawElements calls with this
// index count (41 at most), to find who draws a given mesh.
void trace_draw(guest_context *ctx, uint64_t count) {
  // The setting is read once and then cached. Threads that race here read the same environment and
  // store the same value, so relaxed order is enough.
  static std::atomic<int64_t> want{INT64_MIN};  // INT64_MIN: not read yet
  int64_t w = want.load(std::memory_order_relaxed);
  if (w == INT64_MIN) {
    const char *e = getenv("CORVHOST_TRACE_COUNT");
    // -1 turns tracing off, for a variable that is unset or empty. Text that is not a number reads
    // as 0 and so matches draws with count 0.
    w = (e && *e) ? atoll(e) : -1;
    want.store(w, std::memory_order_relaxed);
  }
  if (w < 0 || static_cast<uint32_t>(w) != static_cast<uint32_t>(count)) return;
  static std::atomic<int> traces{0};
  // The counter is shared by all threads and goes up only for matching draws.
  if (traces.fetch_add(1, std::memory_order_relaxed) >= 41) return;
  char line[512];
  int at = snprintf(line, sizeof line, "draw count %llu lr %llx chain:", static_cast<unsigned long long>(count),
                    static_cast<unsigned long long>(ctx->x[30]));
  // x29 is the AArch64 frame pointer. It points to a pair of words: the caller's frame pointer,
  // then the return address.
  uint64_t fp = ctx->x[29];
  for (int i = 0; i < 14; i++) {
    // The walk stops at a frame pointer outside guest memory or not 8-byte aligned. The bound
    // leaves room for the 16 bytes read below.
    if (fp < GUEST_LO || fp > GUEST_HI - 16 || (fp & 7)) break;
    const uint64_t *frame = static_cast<const uint64_t *>(guest_ptr(fp));
    // The line cannot overflow: the head takes at most 58 characters and 14 frames add at most 17
    // each, 296 of the 512 bytes in all.
    at += snprintf(line + at, sizeof line - static_cast<size_t>(at), " %llx", static_cast<unsigned long long>(frame[1]));
    const uint64_t next = frame[0];
    // The stack grows down, so a caller's frame lies higher. Demanding this also keeps a damaged
    // chain from looping.
    if (next <= fp) break;
    fp = next;
  }
  tlog("%s\n", line);
}

}  // namespace

// Declares an entry point, registers it under its NVN name and opens its body.
#define CB_ENTRY(name)                                                   \
  extern "C" void hle_nvnCommandBuffer##name(guest_context *ctx);        \
  HLE_IMPL("nvnCommandBuffer" #name, hle_nvnCommandBuffer##name);        \
  extern "C" void hle_nvnCommandBuffer##name(guest_context *ctx)

// An entry whose record needs nothing beyond the shared rule.
#define CB_PLAIN(name, op) \
  CB_ENTRY(name) { record(ctx, op, 0); }

// A state object bound by value: its first `bytes` bytes are the payload.
#define CB_STATE(name, op, bytes) \
  CB_ENTRY(name) { copy_in(cmd_payload(record(ctx, op, bytes)), ctx->x[1], bytes); }

// An array argument copied whole: count in x[count_reg], source in x[src_reg].
#define CB_ARRAY(name, op, count_reg, src_reg, element)                     \
  CB_ENTRY(name) {                                                          \
    const uint64_t n = array_bytes(ctx->x[count_reg], element);            \
    const uint64_t src = ctx->x[src_reg];                                   \
    copy_in(cmd_payload(record(ctx, op, n)), src, n);                       \
  }

// An entry that accepts the call and does nothing.
#define CB_NOOP(name)                                                 \
  extern "C" void hle_nvnCommandBuffer##name(guest_context *);        \
  HLE_IMPL("nvnCommandBuffer" #name, hle_nvnCommandBuffer##name);     \
  extern "C" void hle_nvnCommandBuffer##name(guest_context *) {}

CB_ENTRY(BindProgram) {
  // The host record is looked up now and replaces the object's guest address in a1, so the
  // executor does not depend on the object still being there.
  const uint64_t program = first_word(ctx->x[1]);
  record(ctx, CMD_BIND_PROGRAM, 0)->a1 = program;
}

// The state's bytes are copied at the call, so the game can alter the same state object and bind
// it again without changing earlier records.
CB_STATE(BindBlendState, CMD_BIND_BLEND_STATE, 8)
CB_STATE(BindChannelMaskState, CMD_BIND_CHANNEL_MASK_STATE, 4)
CB_STATE(BindColorState, CMD_BIND_COLOR_STATE, 4)
CB_STATE(BindDepthStencilState, CMD_BIND_DEPTH_STENCIL_STATE, 8)
CB_STATE(BindMultisampleState, CMD_BIND_MULTISAMPLE_STATE, 24)
CB_STATE(BindPolygonState, CMD_BIND_POLYGON_STATE, 4)

CB_ARRAY(BindVertexAttribState, CMD_BIND_VERTEX_ATTRIB_STATES, 1, 2, 4)
CB_ARRAY(BindVertexStreamState, CMD_BIND_VERTEX_STREAM_STATES, 1, 2, 8)
CB_ARRAY(BindVertexBuffers, CMD_BIND_VERTEX_BUFFERS, 2, 3, 16)
CB_ARRAY(BindUniformBuffers, CMD_BIND_UNIFORM_BUFFERS, 3, 4, 16)
CB_ARRAY(BindStorageBuffers, CMD_BIND_STORAGE_BUFFERS, 3, 4, 16)
CB_ARRAY(BindTextures, CMD_BIND_TEXTURES, 3, 4, 8)
CB_ARRAY(BindSeparateTextures, CMD_BIND_TEXTURES, 3, 4, 8)
CB_ARRAY(BindImages, CMD_BIND_IMAGES, 3, 4, 8)
CB_ARRAY(SetViewports, CMD_SET_VIEWPORTS, 2, 3, 16)
CB_ARRAY(SetScissors, CMD_SET_SCISSORS, 2, 3, 16)
CB_ARRAY(SetDepthRanges, CMD_SET_DEPTH_RANGES, 2, 3, 8)
CB_ARRAY(CallCommands, CMD_CALL_LISTS, 1, 2, 8)
// The nested lists are executed where they lie, not copied.
CB_ARRAY(CopyCommands, CMD_CALL_LISTS, 1, 2, 8)

CB_ENTRY(BindVertexBuffer) {
  cmd_record *r = record(ctx, CMD_BIND_VERTEX_BUFFERS, 16);
  // Same op and layout as BindVertexBuffers, whose a2 is the element count. Here x2 is the first
  // payload word instead, so a2 must be set to 1.
  r->a2 = 1;
  put64(cmd_payload(r), ctx->x[2]);
  put64(cmd_payload(r) + 8, ctx->x[3]);
}

namespace {

// One 16-byte element in the form of the array binds: a1 and a2 keep x1 and x2, and x3 and x4
// become the payload. a3 is the count there, so the first payload word it holds from x3 gives way
// to 1.
void bind_one_range(guest_context *ctx, uint32_t op) {
  cmd_record *r = record(ctx, op, 16);
  r->a3 = 1;
  put64(cmd_payload(r), ctx->x[3]);
  put64(cmd_payload(r) + 8, ctx->x[4]);
}

// As bind_one_range, but the element is a single 8-byte handle from x3.
void bind_one_handle(guest_context *ctx, uint32_t op) {
  cmd_record *r = record(ctx, op, 8);
  r->a3 = 1;
  put64(cmd_payload(r), ctx->x[3]);
}

// The three stencil calls share one op; a7 tells them apart: 0 reference, 1 write mask, 2 value
// mask.
void set_stencil(guest_context *ctx, uint64_t which) { record(ctx, CMD_SET_STENCIL, 0)->a7 = which; }

void clear_color(guest_context *ctx, uint64_t type) {
  const uint64_t colour = ctx->x[2];
  cmd_record *r = record(ctx, CMD_CLEAR_COLOR, 16);
  // a6 says how to read the 16 colour bytes: 0 float, 1 signed, 2 unsigned. The bytes themselves
  // are copied unconverted.
  r->a6 = type;
  copy_in(cmd_payload(r), colour, 16);
}

void clear_texture(guest_context *ctx, uint64_t type) {
  // The operand is built before the record is reserved; the payload is then the operand followed
  // by 16 colour bytes. The colour type goes in a7 here, not in a6 as for ClearColor.
  const copy_operand o = operand(ctx->x[1], ctx->x[2], ctx->x[3]);
  const uint64_t colour = ctx->x[4];
  cmd_record *r = record(ctx, CMD_CLEAR_TEXTURE, sizeof o + 16);
  r->a7 = type;
  memcpy(cmd_payload(r), &o, sizeof o);
  copy_in(cmd_payload(r) + sizeof o, colour, 16);
}

// Each record carries both strides, whichever one was set, so the executor needs no memory of the
// other. After a row stride of 256 and then an image stride of 65536, the second record has a1 =
// 256 and a2 = 65536.
void set_copy_strides(guest_context *ctx) {
  cmd_record *r = record(ctx, CMD_SET_COPY_STRIDES, 0);
  r->a1 = g_copy_row_stride.load(std::memory_order_relaxed);
  r->a2 = g_copy_image_stride.load(std::memory_order_relaxed);
}

// `defaults` is how many of the trailing arguments a5..a7 the called variant lacks: 3, 2 or 0.
// Those fields hold leftover register values until they are set here.
void draw_elements(guest_context *ctx, int defaults) {
  trace_draw(ctx, ctx->x[3]);
  cmd_record *r = record(ctx, CMD_DRAW_ELEMENTS, 0);
  if (defaults >= 3) r->a5 = 0;  // base vertex
  if (defaults >= 2) {
    r->a6 = 0;  // base instance
    r->a7 = 1;  // one instance
  }
}

}  // namespace

CB_ENTRY(BindUniformBuffer) { bind_one_range(ctx, CMD_BIND_UNIFORM_BUFFERS); }
CB_ENTRY(BindStorageBuffer) { bind_one_range(ctx, CMD_BIND_STORAGE_BUFFERS); }
CB_ENTRY(BindTexture) { bind_one_handle(ctx, CMD_BIND_TEXTURES); }
CB_ENTRY(BindSeparateTexture) { bind_one_handle(ctx, CMD_BIND_TEXTURES); }
CB_ENTRY(BindImage) { bind_one_handle(ctx, CMD_BIND_IMAGES); }

// As in BindProgram, a1 becomes the pool's host record; a null pool gives 0.
CB_ENTRY(SetTexturePool) {
  const uint64_t pool = first_word(ctx->x[1]);
  record(ctx, CMD_SET_TEXTURE_POOL, 0)->a1 = pool;
}

CB_ENTRY(SetSamplerPool) {
  const uint64_t pool = first_word(ctx->x[1]);
  record(ctx, CMD_SET_SAMPLER_POOL, 0)->a1 = pool;
}

CB_ENTRY(SetRenderTargets) {
  const int32_t count = static_cast<int32_t>(ctx->x[1]);
  // The count is read as signed and held to 0..8, the size of the block's arrays: -1 becomes 0 and
  // 12 becomes 8.
  const int n = count <= 0 ? 0 : count > 8 ? 8 : count;
  const uint64_t colours = ctx->x[2], views = ctx->x[3], depth = ctx->x[4], depth_view = ctx->x[5];
  cmd_rt_block b;
  // Slots from n on, and slots without a texture or view, stay zero. Either array pointer may be
  // null.
  memset(&b, 0, sizeof b);
  for (int i = 0; i < n; i++) {
    if (colours) b.colour[i] = first_word(static_cast<const uint64_t *>(guest_ptr(colours))[i]);
    const uint64_t v = views ? static_cast<const uint64_t *>(guest_ptr(views))[i] : 0;
    if (v) {
      memcpy(b.view[i], guest_ptr(v), TEXVIEW_COPY_BYTES);
      b.has_view[i] = 1;
      // The colour slot must be filled before this, as the notice compares the view with that
      // texture.
      view_format_notice(b.colour[i], v);
    }
  }
  b.depth = first_word(depth);
  if (depth_view) {
    memcpy(b.depth_view, guest_ptr(depth_view), TEXVIEW_COPY_BYTES);
    b.depth_has_view = 1;
    view_format_notice(b.depth, depth_view);
  }
  cmd_record *r = record(ctx, CMD_SET_RENDER_TARGETS, sizeof b);
  // a1 takes the clamped count, so it never runs past the block.
  r->a1 = static_cast<uint64_t>(n);
  memcpy(cmd_payload(r), &b, sizeof b);
}

CB_ENTRY(SetViewport) {
  cmd_record *r = record(ctx, CMD_SET_VIEWPORTS, 16);
  // Recorded as a SetViewports of one: first index 0, count 1. a1 and a2 held x1 and x2, which are
  // coordinates here and go into the payload.
  r->a1 = 0;
  r->a2 = 1;
  for (int i = 0; i < 4; i++) {
    // The call passes integers but the viewport payload holds floats: 1280 in x3 is stored as
    // 1280.0f. The signed step keeps negative origins negative.
    const float f = static_cast<float>(static_cast<int32_t>(ctx->x[1 + i]));
    memcpy(cmd_payload(r) + 4 * i, &f, 4);
  }
}

CB_ENTRY(SetScissor) {
  cmd_record *r = record(ctx, CMD_SET_SCISSORS, 16);
  r->a1 = 0;
  r->a2 = 1;
  for (int i = 0; i < 4; i++) {
    // Scissor values stay 32-bit integers, unlike those of a viewport.
    const uint32_t v = static_cast<uint32_t>(ctx->x[1 + i]);
    memcpy(cmd_payload(r) + 4 * i, &v, 4);
  }
}

CB_ENTRY(SetDepthRange) {
  cmd_record *r = record(ctx, CMD_SET_DEPTH_RANGES, 8);
  r->a1 = 0;
  r->a2 = 1;
  // The two depths arrive in V0 and V1, and the shared rule has already put them in f0 and f1.
  // Copying them makes the 8-byte element SetDepthRanges uses.
  memcpy(cmd_payload(r), &r->f0, 4);
  memcpy(cmd_payload(r) + 4, &r->f1, 4);
}

CB_STATE(SetBlendColor, CMD_SET_BLEND_COLOR, 16)

CB_ENTRY(SetStencilRef) { set_stencil(ctx, 0); }
CB_ENTRY(SetStencilMask) { set_stencil(ctx, 1); }
CB_ENTRY(SetStencilValueMask) { set_stencil(ctx, 2); }

// The arguments are already in the record: integers in a1 onward, floats in f0 onward.
CB_PLAIN(SetPrimitiveRestart, CMD_SET_PRIMITIVE_RESTART)
CB_PLAIN(SetAlphaRef, CMD_SET_ALPHA_REF)
CB_PLAIN(SetDepthBounds, CMD_SET_DEPTH_BOUNDS)
CB_PLAIN(SetPolygonOffsetClamp, CMD_SET_POLYGON_OFFSET_CLAMP)
CB_PLAIN(SetLineWidth, CMD_SET_LINE_WIDTH)
CB_PLAIN(SetPointSize, CMD_SET_POINT_SIZE)
CB_PLAIN(SetSampleMask, CMD_SET_SAMPLE_MASK)
CB_PLAIN(SetRenderEnable, CMD_SET_RENDER_ENABLE)

CB_ENTRY(SetCopyRowStride) {
  // The store must come before the record is made, since set_copy_strides reads the value back
  // from the global.
  g_copy_row_stride.store(ctx->x[1], std::memory_order_relaxed);
  set_copy_strides(ctx);
}

CB_ENTRY(SetCopyImageStride) {
  g_copy_image_stride.store(ctx->x[1], std::memory_order_relaxed);
  set_copy_strides(ctx);
}

// Answers with the stride set last through any command buffer; x0 is not consulted.
CB_ENTRY(GetCopyRowStride) { ctx->x[0] = g_copy_row_stride.load(std::memory_order_relaxed); }
CB_ENTRY(GetCopyImageStride) { ctx->x[0] = g_copy_image_stride.load(std::memory_order_relaxed); }

CB_ENTRY(ClearColor) { clear_color(ctx, 0); }
CB_ENTRY(ClearColori) { clear_color(ctx, 1); }
CB_ENTRY(ClearColorui) { clear_color(ctx, 2); }

// A discard becomes a clear to zero unless CORVHOST_KEEP_DISCARD is set: the
// executor has no discard, and stale contents would show through.
CB_ENTRY(DiscardColor) {
  // -1 means the environment has not been read yet. Any text that is not empty keeps discards,
  // even "0".
  static std::atomic<int> keep{-1};
  int k = keep.load(std::memory_order_relaxed);
  if (k < 0) {
    const char *e = getenv("CORVHOST_KEEP_DISCARD");
    k = (e && *e) ? 1 : 0;
    keep.store(k, std::memory_order_relaxed);
  }
  RT_LOG_CAPPED(5, nlog, "DiscardColor index %llu%s\n", static_cast<unsigned long long>(ctx->x[1]),
                k ? " (kept)" : " -> clear");
  // A kept discard leaves no record at all.
  if (k) return;
  cmd_record *r = record(ctx, CMD_CLEAR_COLOR, 16);
  // a3 is x3 in an ordinary clear, but a discard has no such argument. It is set to 15, its four
  // low bits, in place of whatever the register held.
  r->a3 = 15;
  r->a6 = 0;
  memset(cmd_payload(r), 0, 16);
}

CB_PLAIN(ClearDepthStencil, CMD_CLEAR_DEPTH_STENCIL)
CB_ENTRY(ClearTexture) { clear_texture(ctx, 0); }
CB_ENTRY(ClearTexturei) { clear_texture(ctx, 1); }
CB_ENTRY(ClearTextureui) { clear_texture(ctx, 2); }
CB_PLAIN(ClearBuffer, CMD_CLEAR_BUFFER)

CB_ENTRY(DrawArrays) {
  cmd_record *r = record(ctx, CMD_DRAW_ARRAYS, 0);
  // Plain draws share the op of DrawArraysInstanced but do not pass x4 and x5, so base instance 0
  // and one instance are filled in.
  r->a4 = 0;
  r->a5 = 1;
}
CB_PLAIN(DrawArraysInstanced, CMD_DRAW_ARRAYS)
CB_ENTRY(DrawElements) { draw_elements(ctx, 3); }
CB_ENTRY(DrawElementsBaseVertex) { draw_elements(ctx, 2); }
CB_ENTRY(DrawElementsInstanced) { draw_elements(ctx, 0); }
CB_PLAIN(DrawArraysIndirect, CMD_DRAW_ARRAYS_INDIRECT)
CB_PLAIN(DrawElementsIndirect, CMD_DRAW_ELEMENTS_INDIRECT)
CB_PLAIN(DispatchCompute, CMD_DISPATCH)
CB_PLAIN(DispatchComputeIndirect, CMD_DISPATCH_INDIRECT)

CB_PLAIN(CopyBufferToBuffer, CMD_COPY_BUFFER_TO_BUFFER)

CB_ENTRY(CopyBufferToTexture) {
  // The texture side is x2..x4; the first argument, x1, stays in a1.
  const copy_operand o = operand(ctx->x[2], ctx->x[3], ctx->x[4]);
  record_operands(ctx, CMD_COPY_BUFFER_TO_TEXTURE, &o, 1, 0, 0);
}

CB_ENTRY(CopyTextureToBuffer) {
  // Here the texture comes first, in x1..x3, and x4 reaches the executor through a4.
  const copy_operand o = operand(ctx->x[1], ctx->x[2], ctx->x[3]);
  record_operands(ctx, CMD_COPY_TEXTURE_TO_BUFFER, &o, 1, 0, 0);
}

CB_ENTRY(CopyTextureToTexture) {
  // The payload order is the argument order: x1..x3 first, then x4..x6.
  const copy_operand o[2] = {operand(ctx->x[1], ctx->x[2], ctx->x[3]), operand(ctx->x[4], ctx->x[5], ctx->x[6])};
  record_operands(ctx, CMD_COPY_TEXTURE_TO_TEXTURE, o, 2, 0, 0);
}

CB_ENTRY(Downsample) {
  // Both downsample calls share one op but pass their textures in different registers, so the
  // operands must be read from the payload, not from a1..a4. Here both have has_view 0.
  const copy_operand o[2] = {operand(ctx->x[1], 0, 0), operand(ctx->x[2], 0, 0)};
  record_operands(ctx, CMD_DOWNSAMPLE, o, 2, 0, 0);
}

CB_ENTRY(DownsampleTextureView) {
  const copy_operand o[2] = {operand(ctx->x[1], ctx->x[2], 0), operand(ctx->x[3], ctx->x[4], 0)};
  record_operands(ctx, CMD_DOWNSAMPLE, o, 2, 0, 0);
}

// x4 is a byte count, hence an element size of 1. The data is copied at the call, so several
// updates in one list each keep their own bytes even if the game reuses the source.
CB_ARRAY(UpdateUniformBuffer, CMD_UPDATE_UNIFORM_BUFFER, 4, 5, 1)

CB_PLAIN(FenceSync, CMD_FENCE_SYNC)
CB_PLAIN(WaitSync, CMD_WAIT_SYNC)
CB_PLAIN(Barrier, CMD_BARRIER)
CB_PLAIN(SignalEvent, CMD_SIGNAL_EVENT)
CB_PLAIN(WaitEvent, CMD_WAIT_EVENT)
CB_PLAIN(ReportCounter, CMD_REPORT_COUNTER)

CB_NOOP(SetDebugLabel)
CB_NOOP(AddControlMemory)
CB_NOOP(SetCommandMemoryCallbackEnabled)
CB_NOOP(BindSeparateSamplers)
CB_NOOP(BindSeparateSampler)
CB_NOOP(BindTransformFeedbackBuffers)
CB_NOOP(BindTransformFeedbackBuffer)
CB_NOOP(BindCoverageModulationTable)
CB_NOOP(SetRenderEnableConditional)
CB_NOOP(SetDepthClamp)
CB_NOOP(SetRasterizerDiscard)
CB_NOOP(SetConservativeRasterEnable)
CB_NOOP(SetConservativeRasterDilate)
CB_NOOP(SetSubpixelPrecisionBias)
CB_NOOP(SetViewportSwizzles)
CB_NOOP(SetStencilCullCriteria)
CB_NOOP(SetColorReductionEnable)
CB_NOOP(SetColorReductionThresholds)
CB_NOOP(SetTiledCacheAction)
CB_NOOP(SetTiledCacheTileSize)
CB_NOOP(SetShaderScratchMemory)
CB_NOOP(SetPatchSize)
CB_NOOP(SetInnerTessellationLevels)
CB_NOOP(SetOuterTessellationLevels)
CB_NOOP(SetProgramSubroutines)
CB_NOOP(SaveZCullData)
CB_NOOP(RestoreZCullData)
CB_NOOP(DiscardDepthStencil)
CB_NOOP(MultiDrawArraysIndirectCount)
CB_NOOP(MultiDrawElementsIndirectCount)
CB_NOOP(DrawTransformFeedback)
CB_NOOP(DrawTexture)
CB_NOOP(BeginTransformFeedback)
CB_NOOP(EndTransformFeedback)
CB_NOOP(PauseTransformFeedback)
CB_NOOP(ResumeTransformFeedback)
CB_NOOP(TiledDownsample)
CB_NOOP(TiledDownsampleTextureView)
CB_NOOP(ResolveDepthBuffer)
CB_NOOP(ReportValue)
CB_NOOP(ResetCounter)
CB_NOOP(InsertDebugMarker)
CB_NOOP(InsertDebugMarkerDynamic)
CB_NOOP(InsertDebugMarkerStatic)
CB_NOOP(PushDebugGroup)
CB_NOOP(PushDebugGroupDynamic)
CB_NOOP(PushDebugGroupStatic)
CB_NOOP(PopDebugGroup)
CB_NOOP(PopDebugGroupId)
