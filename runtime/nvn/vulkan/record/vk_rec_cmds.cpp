// The recorded Vulkan commands (see vk_rec_cmds.h). Each packet's payload is
// the command's fixed block, then its arrays, each on a 16-byte boundary; the
// run routine rebuilds the call from the payload.
#include "nvn/vulkan/record/vk_rec_cmds.h"

#include <atomic>
#include <cstring>

#include "core/kernel/kernel_thread.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

// Turns Vulkan command, submit and present calls into packets. With the recorder off, a rec_
// function makes the call at once on the caller's thread; with it on, the arguments are copied
// into the ring and a matching run routine makes the call later, on the thread that runs packets.
// A packet is filled between rec_enqueue_start and rec_enqueue_end, and begins, submissions and
// presents are published at once. What a run routine finds out too late for the caller is kept in
// shared state: g_unbound holds back draws after a failed graphics bind, and g_present_recreate
// asks for a new swapchain.
RT_LOG_DEFINE(clog, "");

namespace {

// Passed to REC_VK_CHECK and rec_vk_fatal as the place of a failed Vulkan call.
const char kFile[] = "runtime/nvn/vulkan/record/vk_rec_cmds";

// 1 while the last graphics bind found no pipeline. Only the thread that runs
// packets touches it, and it reads it for every draw: on a cache line of its
// own, since the producer's bind counters (stored for every bind) sat on the
// same line, which then moved between the two threads on every draw.
struct alignas(64) unbound_line {
  // The alignment also rounds the struct's size up to 64 bytes, so this one byte fills the line
  // and no neighbouring variable can land on it.
  uint8_t v = 0;
};
unbound_line g_unbound;
// Set by present_run and taken by rec_present_recreate, which may be on different threads, hence
// the atomic. It is a flag and not a count: several stale presents before the next check ask for
// one recreation.
std::atomic<int32_t> g_present_recreate{0};

// The message goes through "%s", so a percent sign in it is printed and not read as a format.
// Callers rely on this not returning: the checks before a push have no other way out.
[[noreturn]] void fatal(const char *msg) {
  rt_fatal_msg("%s", msg);
  rt_fatal_trace();
}

// Gives the ring one plain function pointer type for every kind of packet. The block type and its
// run routine are template arguments, so each pair gets its own thunk and the cast back to B
// matches what was pushed with it.
template <typename B, void (*Run)(B &)>
void run_thunk(void *p) {
  Run(*static_cast<B *>(p));
}

// Records a packet that is only a fixed block.
template <typename B, void (*Run)(B &)>
inline void record_fixed(const B &b) {
  // A block that outgrows the header's size field stops the build here instead of giving a packet
  // whose size is wrong at run time.
  static_assert(sizeof(B) <= REC_FIXED_MAX, "fixed blocks stay within what a packet header can size");
  // The block must be written between these two calls: once rec_enqueue_end has run, the packet
  // may be published and read by the other thread, so a later store to it would race with the run
  // routine.
  const uint64_t t0 = rec_enqueue_start();
  *static_cast<B *>(rec_push(run_thunk<B, Run>, sizeof(B), 0)) = b;
  rec_enqueue_end(t0);
}

// Reserves a packet with a fixed block and arrays; returns the block, and in
// *arrays where the first array goes.
template <typename B, void (*Run)(B &)>
inline B *record_with_arrays(uint64_t array_bytes, uint8_t **arrays) {
  static_assert(sizeof(B) <= REC_FIXED_MAX, "fixed blocks stay within what a packet header can size");
  // This neither starts nor ends the enqueue. The arrays are still empty when it returns, so the
  // caller brackets the call itself: rec_enqueue_start, this, the array copies, then
  // rec_enqueue_end. Ending earlier could let the packet run with arrays not yet copied.
  uint8_t *p = static_cast<uint8_t *>(rec_push(run_thunk<B, Run>, sizeof(B), array_bytes));
  *arrays = p + rec_arrays_at(sizeof(B));
  return reinterpret_cast<B *>(p);
}

// The first array of a payload whose fixed block is B, and the ones after it.
template <typename B>
inline uint8_t *arrays_of(B &b) {
  // Must give the same place as *arrays in record_with_arrays, which is why both use
  // rec_arrays_at(sizeof(B)). The result depends on the type's size alone, so a run routine has to
  // be given the block type that the packet was recorded with.
  return reinterpret_cast<uint8_t *>(&b) + rec_arrays_at(sizeof(B));
}
template <typename T>
inline const T *array_or_null(uint8_t *at, uint32_t count) {
  // With a count of zero there is no array in the payload, and the address would be that of the
  // next array or of the payload's end. Null makes a wrong read fail at once instead of returning
  // foreign bytes.
  return count ? reinterpret_cast<const T *>(at) : nullptr;
}

struct b_cb {
  VkCommandBuffer cb;
};
struct b_cb_u32 {
  VkCommandBuffer cb;
  uint32_t v;
};
// In the stencil packets a is the face mask and b the value, in the order of the Vulkan arguments.
struct b_cb_u32x2 {
  VkCommandBuffer cb;
  uint32_t a, b;
};

}  // namespace

// ---------------------------------------------------------------------------
// Plain commands.

namespace {
struct b_dispatch {
  VkCommandBuffer cb;
  uint32_t x, y, z;
};
// Unlike the draws, this doesn't ask draw_allowed: the flag behind it follows graphics binds
// alone.
void dispatch_run(b_dispatch &b) { vkCmdDispatch(b.cb, b.x, b.y, b.z); }
}  // namespace
void rec_CmdDispatch(VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z) {
  if (!rec_on()) return vkCmdDispatch(cb, x, y, z);
  // The block is built as a temporary in the order of its fields, so the order inside the braces
  // has to follow the struct. Swapped fields of the same type would compile without complaint.
  record_fixed<b_dispatch, dispatch_run>({cb, x, y, z});
}

namespace {
struct b_index {
  VkCommandBuffer cb;
  VkBuffer buffer;
  VkDeviceSize offset;
  // Enums are kept as 32-bit integers in the packets and cast back to their Vulkan type when the
  // packet runs.
  uint32_t type;
};
void index_run(b_index &b) { vkCmdBindIndexBuffer(b.cb, b.buffer, b.offset, VkIndexType(b.type)); }
}  // namespace
void rec_CmdBindIndexBuffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
  if (!rec_on()) return vkCmdBindIndexBuffer(cb, buffer, offset, type);
  record_fixed<b_index, index_run>({cb, buffer, offset, uint32_t(type)});
}

namespace {
void end_rendering_run(b_cb &b) { vkCmdEndRendering(b.cb); }
}  // namespace
void rec_CmdEndRendering(VkCommandBuffer cb) {
  if (!rec_on()) return vkCmdEndRendering(cb);
  record_fixed<b_cb, end_rendering_run>({cb});
}

namespace {
struct b_bias {
  VkCommandBuffer cb;
  // Clamp comes before slope, as in vkCmdSetDepthBias. All three are floats, so the compiler would
  // not notice an exchange.
  float constant, clamp, slope;
};
void bias_run(b_bias &b) { vkCmdSetDepthBias(b.cb, b.constant, b.clamp, b.slope); }
}  // namespace
void rec_CmdSetDepthBias(VkCommandBuffer cb, float constant, float clamp, float slope) {
  if (!rec_on()) return vkCmdSetDepthBias(cb, constant, clamp, slope);
  record_fixed<b_bias, bias_run>({cb, constant, clamp, slope});
}

// Dynamic state set by one 32-bit value.
#define REC_CB_VALUE(name, T)                                                    \
  namespace {                                                                    \
  void name##_run(b_cb_u32 &b) { vk##name(b.cb, T(b.v)); }                       \
  }                                                                              \
  void rec_##name(VkCommandBuffer cb, T v) {                                     \
    if (!rec_on()) return vk##name(cb, v);                                       \
    record_fixed<b_cb_u32, name##_run>({cb, uint32_t(v)});                       \
  }
// A line here makes two functions: a run routine in the unnamed namespace and the public rec_
// function. The value travels as uint32_t and is cast back to T, so T must be a type that survives
// 32 bits, as these booleans, enums and flags do. State with two values or a float needs a block
// of its own.
REC_CB_VALUE(CmdSetDepthBiasEnable, VkBool32)
REC_CB_VALUE(CmdSetDepthTestEnable, VkBool32)
REC_CB_VALUE(CmdSetDepthWriteEnable, VkBool32)
REC_CB_VALUE(CmdSetStencilTestEnable, VkBool32)
REC_CB_VALUE(CmdSetPrimitiveRestartEnable, VkBool32)
REC_CB_VALUE(CmdSetDepthCompareOp, VkCompareOp)
REC_CB_VALUE(CmdSetCullMode, VkCullModeFlags)
REC_CB_VALUE(CmdSetFrontFace, VkFrontFace)
REC_CB_VALUE(CmdSetPrimitiveTopology, VkPrimitiveTopology)
#undef REC_CB_VALUE

// Stencil state set per face.
#define REC_CB_FACE(name)                                                        \
  namespace {                                                                    \
  void name##_run(b_cb_u32x2 &b) { vk##name(b.cb, b.a, b.b); }                   \
  }                                                                              \
  void rec_##name(VkCommandBuffer cb, VkStencilFaceFlags faces, uint32_t v) {    \
    if (!rec_on()) return vk##name(cb, faces, v);                                \
    record_fixed<b_cb_u32x2, name##_run>({cb, faces, v});                        \
  }
REC_CB_FACE(CmdSetStencilCompareMask)
REC_CB_FACE(CmdSetStencilWriteMask)
REC_CB_FACE(CmdSetStencilReference)
#undef REC_CB_FACE

namespace {
struct b_stencil_op {
  VkCommandBuffer cb;
  // Fail, pass, depth_fail is Vulkan's own argument order, with the depth failure after the pass.
  uint32_t faces, fail, pass, depth_fail, compare;
};
void stencil_op_run(b_stencil_op &b) {
  vkCmdSetStencilOp(b.cb, b.faces, VkStencilOp(b.fail), VkStencilOp(b.pass), VkStencilOp(b.depth_fail),
                    VkCompareOp(b.compare));
}
}  // namespace
void rec_CmdSetStencilOp(VkCommandBuffer cb, VkStencilFaceFlags faces, VkStencilOp fail, VkStencilOp pass,
                         VkStencilOp depth_fail, VkCompareOp compare) {
  if (!rec_on()) return vkCmdSetStencilOp(cb, faces, fail, pass, depth_fail, compare);
  record_fixed<b_stencil_op, stencil_op_run>(
      {cb, faces, uint32_t(fail), uint32_t(pass), uint32_t(depth_fail), uint32_t(compare)});
}

namespace {
struct b_reset_query {
  VkCommandBuffer cb;
  VkQueryPool pool;
  uint32_t first, count;
};
// The pool's queries must be reset before timestamps are written to them again. Packets run in the
// order they were pushed, so a reset recorded first also reaches the command buffer first.
void reset_query_run(b_reset_query &b) { vkCmdResetQueryPool(b.cb, b.pool, b.first, b.count); }
}  // namespace
void rec_CmdResetQueryPool(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t count) {
  if (!rec_on()) return vkCmdResetQueryPool(cb, pool, first, count);
  record_fixed<b_reset_query, reset_query_run>({cb, pool, first, count});
}

namespace {
struct b_timestamp {
  VkCommandBuffer cb;
  // The stage mask of the second synchronisation interface is 64 bits wide, so it can't share the
  // 32-bit value blocks used for the dynamic state.
  VkPipelineStageFlags2 stage;
  VkQueryPool pool;
  uint32_t query;
};
void timestamp_run(b_timestamp &b) { vkCmdWriteTimestamp2(b.cb, b.stage, b.pool, b.query); }
}  // namespace
void rec_CmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool, uint32_t query) {
  if (!rec_on()) return vkCmdWriteTimestamp2(cb, stage, pool, query);
  record_fixed<b_timestamp, timestamp_run>({cb, stage, pool, query});
}

namespace {
struct b_blend {
  VkCommandBuffer cb;
  // The four constants are held by value in the fixed block. The parameter is a pointer in spite
  // of its array form, so storing it would leave the packet reading the caller's memory after the
  // call had returned.
  float c[4];
};
void blend_run(b_blend &b) { vkCmdSetBlendConstants(b.cb, b.c); }
}  // namespace
void rec_CmdSetBlendConstants(VkCommandBuffer cb, const float constants[4]) {
  if (!rec_on()) return vkCmdSetBlendConstants(cb, constants);
  record_fixed<b_blend, blend_run>({cb, {constants[0], constants[1], constants[2], constants[3]}});
}

namespace {
struct b_vertex_buffers {
  VkCommandBuffer cb;
  uint32_t first, count;
};
// Finds the offsets by the same sum that placed them. With three buffers the handles take 24
// bytes, padded to 32, so the offsets start at a + 32; without the padding here, the last 8 bytes
// of the gap would be taken for the first offset.
void vertex_buffers_run(b_vertex_buffers &b) {
  uint8_t *a = arrays_of(b);
  vkCmdBindVertexBuffers(b.cb, b.first, b.count, array_or_null<VkBuffer>(a, b.count),
                         array_or_null<VkDeviceSize>(a + rec_pad16(8ull * b.count), b.count));
}
}  // namespace
void rec_CmdBindVertexBuffers(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkBuffer *buffers,
                              const VkDeviceSize *offsets) {
  if (!rec_on()) return vkCmdBindVertexBuffers(cb, first, count, buffers, offsets);
  const uint64_t t0 = rec_enqueue_start();
  // Handles and offsets are both 8 bytes, so one size serves both arrays. The last array needs no
  // padding: three buffers ask for 32 + 24 = 56 bytes.
  const uint64_t n = 8ull * count;
  uint8_t *a;
  *record_with_arrays<b_vertex_buffers, vertex_buffers_run>(rec_pad16(n) + n, &a) = {cb, first, count};
  // rec_copy_array returns where the next array goes, so the inner call places the buffers and
  // hands the outer one the address for the offsets. The nesting order is therefore the order in
  // the payload.
  rec_copy_array(rec_copy_array(a, buffers, n), offsets, n);
  rec_enqueue_end(t0);
}

namespace {
struct b_push {
  VkCommandBuffer cb;
  VkPipelineLayout layout;
  uint32_t stages, offset, size;
};
// The offset is a position in the push constant range, not in the copied bytes. For offset 16 and
// size 64 the payload holds the 64 bytes from the start of values, and Vulkan writes them from
// byte 16 of the range on.
void push_run(b_push &b) { vkCmdPushConstants(b.cb, b.layout, b.stages, b.offset, b.size, arrays_of(b)); }
}  // namespace
void rec_CmdPushConstants(VkCommandBuffer cb, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t offset,
                          uint32_t size, const void *values) {
  if (!rec_on()) return vkCmdPushConstants(cb, layout, stages, offset, size, values);
  const uint64_t t0 = rec_enqueue_start();
  uint8_t *a;
  *record_with_arrays<b_push, push_run>(size, &a) = {cb, layout, stages, offset, size};
  rec_copy_array(a, values, size);
  rec_enqueue_end(t0);
}

namespace {
struct b_execute {
  VkCommandBuffer cb;
  uint32_t count;
};
void execute_run(b_execute &b) {
  vkCmdExecuteCommands(b.cb, b.count, array_or_null<VkCommandBuffer>(arrays_of(b), b.count));
}
}  // namespace
// Copies the handles and not what the secondary buffers hold. They must have been ended by the
// time this packet runs, which the ring's order gives when their own commands were recorded
// through it earlier.
void rec_CmdExecuteCommands(VkCommandBuffer cb, uint32_t count, const VkCommandBuffer *buffers) {
  if (!rec_on()) return vkCmdExecuteCommands(cb, count, buffers);
  const uint64_t t0 = rec_enqueue_start();
  uint8_t *a;
  *record_with_arrays<b_execute, execute_run>(8ull * count, &a) = {cb, count};
  rec_copy_array(a, buffers, 8ull * count);
  rec_enqueue_end(t0);
}

namespace {
struct b_first_count {
  VkCommandBuffer cb;
  uint32_t first, count;
};
// This and scissor_run share one block type and differ only in the type of the array behind it.
// The run routine named at the push decides how those bytes are read, so it has to match the array
// that was copied.
void viewport_run(b_first_count &b) {
  vkCmdSetViewport(b.cb, b.first, b.count, array_or_null<VkViewport>(arrays_of(b), b.count));
}
void scissor_run(b_first_count &b) {
  vkCmdSetScissor(b.cb, b.first, b.count, array_or_null<VkRect2D>(arrays_of(b), b.count));
}
// A viewport is 24 bytes, not a multiple of 16, but the padding applies between arrays and not
// between elements: two viewports take 48 bytes, packed as Vulkan expects them.
static_assert(sizeof(VkViewport) == 24 && sizeof(VkRect2D) == 16, "array element sizes");
}  // namespace
void rec_CmdSetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkViewport *viewports) {
  if (!rec_on()) return vkCmdSetViewport(cb, first, count, viewports);
  const uint64_t t0 = rec_enqueue_start();
  uint8_t *a;
  *record_with_arrays<b_first_count, viewport_run>(sizeof(VkViewport) * count, &a) = {cb, first, count};
  rec_copy_array(a, viewports, sizeof(VkViewport) * count);
  rec_enqueue_end(t0);
}
void rec_CmdSetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count, const VkRect2D *rects) {
  if (!rec_on()) return vkCmdSetScissor(cb, first, count, rects);
  const uint64_t t0 = rec_enqueue_start();
  uint8_t *a;
  *record_with_arrays<b_first_count, scissor_run>(sizeof(VkRect2D) * count, &a) = {cb, first, count};
  rec_copy_array(a, rects, sizeof(VkRect2D) * count);
  rec_enqueue_end(t0);
}

namespace {
struct b_two_counts {
  VkCommandBuffer cb;
  uint32_t n1, n2;
};
// The size arithmetic in vertex_input_run and rec_CmdSetVertexInputEXT uses the literal 32. Were a
// structure to differ, the attributes would be copied short and looked for at the wrong place.
static_assert(sizeof(VkVertexInputBindingDescription2EXT) == 32 && sizeof(VkVertexInputAttributeDescription2EXT) == 32,
              "vertex input descriptions are 32 bytes");
// An extension command, so it is called through the pointer in g_vk and not by a linked name.
// Bindings are 32 bytes each, already a multiple of 16, so the padding adds nothing: two bindings
// put the attributes at a + 64.
void vertex_input_run(b_two_counts &b) {
  uint8_t *a = arrays_of(b);
  g_vk.cmd_set_vertex_input(
      b.cb, b.n1, array_or_null<VkVertexInputBindingDescription2EXT>(a, b.n1), b.n2,
      array_or_null<VkVertexInputAttributeDescription2EXT>(a + rec_pad16(32ull * b.n1), b.n2));
}
static_assert(sizeof(VkClearAttachment) == 24 && sizeof(VkClearRect) == 24, "clear records are 24 bytes");
// Here the padding matters: one 24-byte attachment puts the rectangles at a + 32, not a + 24. An
// even number of attachments leaves no gap.
void clear_attachments_run(b_two_counts &b) {
  uint8_t *a = arrays_of(b);
  vkCmdClearAttachments(b.cb, b.n1, array_or_null<VkClearAttachment>(a, b.n1), b.n2,
                        array_or_null<VkClearRect>(a + rec_pad16(24ull * b.n1), b.n2));
}
}  // namespace
void rec_CmdSetVertexInputEXT(VkCommandBuffer cb, uint32_t binding_count,
                              const VkVertexInputBindingDescription2EXT *bindings, uint32_t attribute_count,
                              const VkVertexInputAttributeDescription2EXT *attributes) {
  if (!rec_on()) return g_vk.cmd_set_vertex_input(cb, binding_count, bindings, attribute_count, attributes);
  const uint64_t t0 = rec_enqueue_start();
  // The counts are widened to 64 bits before multiplying, so the byte sizes can't wrap in 32-bit
  // arithmetic.
  const uint64_t nb = 32ull * binding_count, na = 32ull * attribute_count;
  uint8_t *a;
  *record_with_arrays<b_two_counts, vertex_input_run>(rec_pad16(nb) + na, &a) = {cb, binding_count,
                                                                                  attribute_count};
  rec_copy_array(rec_copy_array(a, bindings, nb), attributes, na);
  rec_enqueue_end(t0);
}
void rec_CmdClearAttachments(VkCommandBuffer cb, uint32_t attachment_count, const VkClearAttachment *attachments,
                             uint32_t rect_count, const VkClearRect *rects) {
  if (!rec_on()) return vkCmdClearAttachments(cb, attachment_count, attachments, rect_count, rects);
  const uint64_t t0 = rec_enqueue_start();
  // One attachment and two rectangles ask for 32 + 48 = 80 bytes: the padded attachment, then the
  // rectangles.
  const uint64_t na = 24ull * attachment_count, nr = 24ull * rect_count;
  uint8_t *a;
  *record_with_arrays<b_two_counts, clear_attachments_run>(rec_pad16(na) + nr, &a) = {cb, attachment_count,
                                                                                       rect_count};
  rec_copy_array(rec_copy_array(a, attachments, na), rects, nr);
  rec_enqueue_end(t0);
}

namespace {
struct b_bind_sets {
  VkCommandBuffer cb;
  uint32_t bind_point;
  VkPipelineLayout layout;
  // Count is the number of sets and sizes the first array; dynamic_count is the number of 32-bit
  // offsets in the second. The two are independent, and a bind without dynamic offsets passes null
  // for them.
  uint32_t first, count, dynamic_count;
};
void bind_sets_run(b_bind_sets &b) {
  uint8_t *a = arrays_of(b);
  uint64_t *sets = reinterpret_cast<uint64_t *>(a);
  // Placeholders are replaced in the payload itself, just before Vulkan reads the array. A handle
  // tagged 0xD5ED in its top 16 bits with 5 below becomes g_rec_rset[5]; a real handle passes
  // unchanged. This can't be done while recording, since the real set is known only once the
  // allocation's packet has run. The table has 262144 entries, so allocation number 262149 uses
  // entry 5 again.
  for (uint32_t i = 0; i < b.count; i++) sets[i] = rec_set_resolve(sets[i]);
  vkCmdBindDescriptorSets(b.cb, VkPipelineBindPoint(b.bind_point), b.layout, b.first, b.count,
                          array_or_null<VkDescriptorSet>(a, b.count), b.dynamic_count,
                          array_or_null<uint32_t>(a + rec_pad16(8ull * b.count), b.dynamic_count));
}
}  // namespace
void rec_CmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipelineLayout layout,
                               uint32_t first_set, uint32_t set_count, const VkDescriptorSet *sets,
                               uint32_t dynamic_count, const uint32_t *dynamic_offsets) {
  // A plain load and store, not a locked add: this was the largest single
  // cost of a bind on the render thread. The binds are made by the one
  // producer of the time (or, with the recorder off, by the thread recording
  // the command buffer, which Vulkan makes externally synchronised), so the
  // count is exact; were two threads ever to bind on two command buffers at
  // once, a lost count could not hide a bind on the reader's own buffer.
  g_rec_set_binds.store(g_rec_set_binds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // The count above is taken before this test, so binds are counted with the recorder on or off.
  // On the direct path the sets are passed on unresolved, because rec_alloc_set gives real handles
  // when the recorder is off.
  if (!rec_on())
    return vkCmdBindDescriptorSets(cb, bind_point, layout, first_set, set_count, sets, dynamic_count,
                                   dynamic_offsets);
  const uint64_t t0 = rec_enqueue_start();
  // Three sets and two dynamic offsets take 24 bytes padded to 32, plus 8, so 40 bytes in all,
  // with the offsets at a + 32.
  const uint64_t ns = 8ull * set_count, nd = 4ull * dynamic_count;
  uint8_t *a;
  *record_with_arrays<b_bind_sets, bind_sets_run>(rec_pad16(ns) + nd, &a) = {
      cb, uint32_t(bind_point), layout, first_set, set_count, dynamic_count};
  rec_copy_array(rec_copy_array(a, sets, ns), dynamic_offsets, nd);
  rec_enqueue_end(t0);
}

namespace {
struct b_barrier {
  VkCommandBuffer cb;
  // Copied whole for its flags and counts. Until barrier_run replaces them, the three array
  // pointers still hold the caller's addresses and must not be followed.
  VkDependencyInfo dep;  // its pointers are rebuilt when the packet runs
};
static_assert(sizeof(VkMemoryBarrier2) == 48 && sizeof(VkBufferMemoryBarrier2) == 80 &&
                  sizeof(VkImageMemoryBarrier2) == 96,
              "barrier sizes");
// Walks the arrays in the order they were copied: memory, buffer, image. With one memory barrier,
// one buffer barrier and two image barriers they start at a, a + 48 and a + 128. The counts in the
// copied structure are the only record of the sizes, so they must stay as recorded.
void barrier_run(b_barrier &b) {
  uint8_t *a = arrays_of(b);
  const uint64_t nm = 48ull * b.dep.memoryBarrierCount, nb = 80ull * b.dep.bufferMemoryBarrierCount;
  b.dep.pMemoryBarriers = array_or_null<VkMemoryBarrier2>(a, b.dep.memoryBarrierCount);
  b.dep.pBufferMemoryBarriers = array_or_null<VkBufferMemoryBarrier2>(a + rec_pad16(nm), b.dep.bufferMemoryBarrierCount);
  b.dep.pImageMemoryBarriers =
      array_or_null<VkImageMemoryBarrier2>(a + rec_pad16(nm) + rec_pad16(nb), b.dep.imageMemoryBarrierCount);
  vkCmdPipelineBarrier2(b.cb, &b.dep);
}
}  // namespace
namespace {
struct b_memory_barriers {
  VkCommandBuffer cb;
  uint32_t count;
};
// Builds the dependency here because the packet carries just the count and the barriers: no
// dependency flags, and no buffer or image barriers. That keeps its fixed block smaller than that
// of the general barrier packet.
void memory_barriers_run(b_memory_barriers &b) {
  VkDependencyInfo dep{};
  dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dep.memoryBarrierCount = b.count;
  dep.pMemoryBarriers = reinterpret_cast<const VkMemoryBarrier2 *>(arrays_of(b));
  vkCmdPipelineBarrier2(b.cb, &dep);
}
}  // namespace
void rec_CmdMemoryBarriers2(VkCommandBuffer cb, uint32_t count, const VkMemoryBarrier2 *barriers) {
  // The direct path builds the same structure around the caller's own array, which is still valid
  // because the call is made before returning.
  if (!rec_on()) {
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.memoryBarrierCount = count;
    dep.pMemoryBarriers = barriers;
    return vkCmdPipelineBarrier2(cb, &dep);
  }
  const uint64_t t0 = rec_enqueue_start();
  uint8_t *a;
  *record_with_arrays<b_memory_barriers, memory_barriers_run>(48ull * count, &a) = {cb, count};
  rec_copy_array(a, barriers, 48ull * count);
  rec_enqueue_end(t0);
}

void rec_CmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo *dep) {
  if (!rec_on()) return vkCmdPipelineBarrier2(cb, dep);
  // Copying a structure copies its pNext pointer but not what it points to, and by the time the
  // packet runs the caller's chain may be gone. A chain is therefore refused here, on the caller's
  // thread, where the trace still shows who passed it. The direct path has no such limit, since
  // Vulkan reads the chain during the call.
  if (dep->pNext) fatal("[vk] recorder: a chained dependency\n");
  for (uint32_t i = 0; i < dep->memoryBarrierCount; i++)
    if (dep->pMemoryBarriers[i].pNext) fatal("[vk] recorder: a chained barrier\n");
  for (uint32_t i = 0; i < dep->bufferMemoryBarrierCount; i++)
    if (dep->pBufferMemoryBarriers[i].pNext) fatal("[vk] recorder: a chained barrier\n");
  for (uint32_t i = 0; i < dep->imageMemoryBarrierCount; i++)
    if (dep->pImageMemoryBarriers[i].pNext) fatal("[vk] recorder: a chained barrier\n");
  const uint64_t t0 = rec_enqueue_start();
  // The 48, 80 and 96 are the structure sizes asserted above barrier_run. All are multiples of 16,
  // so the padding adds no bytes today; it keeps this sum in step with the places rec_copy_array
  // chooses.
  const uint64_t nm = 48ull * dep->memoryBarrierCount, nb = 80ull * dep->bufferMemoryBarrierCount,
                 ni = 96ull * dep->imageMemoryBarrierCount;
  uint8_t *a;
  b_barrier *b = record_with_arrays<b_barrier, barrier_run>(rec_pad16(nm) + rec_pad16(nb) + ni, &a);
  b->cb = cb;
  b->dep = *dep;
  rec_copy_array(rec_copy_array(rec_copy_array(a, dep->pMemoryBarriers, nm), dep->pBufferMemoryBarriers, nb),
                 dep->pImageMemoryBarriers, ni);
  rec_enqueue_end(t0);
}

namespace {
struct b_rendering {
  VkCommandBuffer cb;
  VkRenderingInfo info;  // its pointers are rebuilt when the packet runs
  // Depth and stencil have at most one attachment each, so they sit in the fixed block; only the
  // colour attachments, whose number varies, go into the array behind it.
  VkRenderingAttachmentInfo depth, stencil;
  uint8_t has_depth, has_stencil;
};
static_assert(sizeof(VkRenderingAttachmentInfo) == 72, "attachment infos are 72 bytes");
// The copied info still holds the caller's pointers, so all three are set again before the call.
// Depth and stencil point into the packet itself, which stays in place while its run routine is
// working. A null pointer tells Vulkan there is no such attachment, hence the has_ flags.
void rendering_run(b_rendering &b) {
  b.info.pColorAttachments =
      array_or_null<VkRenderingAttachmentInfo>(arrays_of(b), b.info.colorAttachmentCount);
  b.info.pDepthAttachment = b.has_depth ? &b.depth : nullptr;
  b.info.pStencilAttachment = b.has_stencil ? &b.stencil : nullptr;
  vkCmdBeginRendering(b.cb, &b.info);
}
}  // namespace
void rec_CmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo *info) {
  if (!rec_on()) return vkCmdBeginRendering(cb, info);
  if (info->pNext) fatal("[vk] recorder: a chained rendering info\n");
  for (uint32_t i = 0; i < info->colorAttachmentCount; i++)
    if (info->pColorAttachments[i].pNext) fatal("[vk] recorder: a chained attachment\n");
  // Either pointer may be null, so each is tested before its chain is looked at.
  if ((info->pDepthAttachment && info->pDepthAttachment->pNext) ||
      (info->pStencilAttachment && info->pStencilAttachment->pNext))
    fatal("[vk] recorder: a chained attachment\n");
  const uint64_t t0 = rec_enqueue_start();
  const uint64_t nc = 72ull * info->colorAttachmentCount;
  uint8_t *a;
  b_rendering *b = record_with_arrays<b_rendering, rendering_run>(nc, &a);
  b->cb = cb;
  b->info = *info;
  b->has_depth = info->pDepthAttachment != nullptr;
  b->has_stencil = info->pStencilAttachment != nullptr;
  // Copied only when present. Otherwise the block's field keeps whatever the ring memory held, and
  // rendering_run doesn't read it because the flag is 0.
  if (b->has_depth) b->depth = *info->pDepthAttachment;
  if (b->has_stencil) b->stencil = *info->pStencilAttachment;
  rec_copy_array(a, info->pColorAttachments, nc);
  rec_enqueue_end(t0);
}

// ---------------------------------------------------------------------------
// Transfers: one fixed block for all of them and one region array.

namespace {
struct b_xfer {
  VkCommandBuffer cb;
  uint64_t first;   // source buffer or image; the image for clears
  uint64_t second;  // destination buffer or image; 0 for clears
  // Count sizes the region array. An operation leaves at 0 what it has no use for: a buffer has no
  // layout, and only a blit has a filter. A copy from buffer to image thus has first_layout 0 and
  // the image's layout in second_layout.
  uint32_t first_layout, second_layout, count, filter;
  uint8_t clear[16];  // colour, or depth-stencil value
};

// Reached only with the recorder on; the callers make the direct call themselves. The size of one
// region comes from the caller and must be that of the type Run casts the array to. Two image
// copies of 68 bytes reserve 136.
template <void (*Run)(b_xfer &)>
void xfer(const b_xfer &b, const void *regions, uint64_t region_bytes) {
  const uint64_t t0 = rec_enqueue_start();
  uint8_t *a;
  *record_with_arrays<b_xfer, Run>(region_bytes * b.count, &a) = b;
  rec_copy_array(a, regions, region_bytes * b.count);
  rec_enqueue_end(t0);
}

// Together with raw, this lets buffers and images share the 64-bit fields of b_xfer. The type is
// lost on the way, so a run routine must ask for the kind of handle its rec_ function stored. The
// casts need handles that are pointers, as they are on 64-bit targets.
template <typename T>
T handle(uint64_t v) {
  return reinterpret_cast<T>(v);
}
template <typename T>
uint64_t raw(T h) {
  return reinterpret_cast<uint64_t>(h);
}

static_assert(sizeof(VkBufferCopy) == 24 && sizeof(VkImageCopy) == 68 && sizeof(VkImageBlit) == 80 &&
                  sizeof(VkImageResolve) == 68 && sizeof(VkBufferImageCopy) == 56 &&
                  sizeof(VkImageSubresourceRange) == 20,
              "region sizes");

void copy_buffer_run(b_xfer &b) {
  vkCmdCopyBuffer(b.cb, handle<VkBuffer>(b.first), handle<VkBuffer>(b.second), b.count,
                  array_or_null<VkBufferCopy>(arrays_of(b), b.count));
}
void copy_image_run(b_xfer &b) {
  vkCmdCopyImage(b.cb, handle<VkImage>(b.first), VkImageLayout(b.first_layout), handle<VkImage>(b.second),
                 VkImageLayout(b.second_layout), b.count, array_or_null<VkImageCopy>(arrays_of(b), b.count));
}
void blit_image_run(b_xfer &b) {
  vkCmdBlitImage(b.cb, handle<VkImage>(b.first), VkImageLayout(b.first_layout), handle<VkImage>(b.second),
                 VkImageLayout(b.second_layout), b.count, array_or_null<VkImageBlit>(arrays_of(b), b.count),
                 VkFilter(b.filter));
}
void resolve_image_run(b_xfer &b) {
  vkCmdResolveImage(b.cb, handle<VkImage>(b.first), VkImageLayout(b.first_layout), handle<VkImage>(b.second),
                    VkImageLayout(b.second_layout), b.count, array_or_null<VkImageResolve>(arrays_of(b), b.count));
}
// The source is a buffer, so just the destination's layout is passed on; image_to_buffer_run is
// the mirror image and uses first_layout.
void buffer_to_image_run(b_xfer &b) {
  vkCmdCopyBufferToImage(b.cb, handle<VkBuffer>(b.first), handle<VkImage>(b.second), VkImageLayout(b.second_layout),
                         b.count, array_or_null<VkBufferImageCopy>(arrays_of(b), b.count));
}
void image_to_buffer_run(b_xfer &b) {
  vkCmdCopyImageToBuffer(b.cb, handle<VkImage>(b.first), VkImageLayout(b.first_layout), handle<VkBuffer>(b.second),
                         b.count, array_or_null<VkBufferImageCopy>(arrays_of(b), b.count));
}
// The colour is a union of float, signed and unsigned values, and the image's format decides which
// is meant. Copying the 16 bytes keeps the bits whatever the member, where a conversion through
// float would spoil integer colours.
void clear_color_run(b_xfer &b) {
  VkClearColorValue c;
  std::memcpy(&c, b.clear, sizeof c);
  vkCmdClearColorImage(b.cb, handle<VkImage>(b.first), VkImageLayout(b.first_layout), &c, b.count,
                       array_or_null<VkImageSubresourceRange>(arrays_of(b), b.count));
}
// Depth and stencil take the first 8 of the 16 bytes; the rest stay zero from the block's
// initialiser and are not read.
void clear_ds_run(b_xfer &b) {
  VkClearDepthStencilValue v;
  std::memcpy(&v, b.clear, sizeof v);
  vkCmdClearDepthStencilImage(b.cb, handle<VkImage>(b.first), VkImageLayout(b.first_layout), &v, b.count,
                              array_or_null<VkImageSubresourceRange>(arrays_of(b), b.count));
}
}  // namespace

void rec_CmdCopyBuffer(VkCommandBuffer cb, VkBuffer src, VkBuffer dst, uint32_t count, const VkBufferCopy *regions) {
  if (!rec_on()) return vkCmdCopyBuffer(cb, src, dst, count, regions);
  xfer<copy_buffer_run>({cb, raw(src), raw(dst), 0, 0, count, 0, {}}, regions, sizeof(VkBufferCopy));
}
void rec_CmdCopyImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                      VkImageLayout dst_layout, uint32_t count, const VkImageCopy *regions) {
  if (!rec_on()) return vkCmdCopyImage(cb, src, src_layout, dst, dst_layout, count, regions);
  xfer<copy_image_run>({cb, raw(src), raw(dst), uint32_t(src_layout), uint32_t(dst_layout), count, 0, {}}, regions,
                       sizeof(VkImageCopy));
}
void rec_CmdBlitImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                      VkImageLayout dst_layout, uint32_t count, const VkImageBlit *regions, VkFilter filter) {
  if (!rec_on()) return vkCmdBlitImage(cb, src, src_layout, dst, dst_layout, count, regions, filter);
  xfer<blit_image_run>(
      {cb, raw(src), raw(dst), uint32_t(src_layout), uint32_t(dst_layout), count, uint32_t(filter), {}}, regions,
      sizeof(VkImageBlit));
}
void rec_CmdResolveImage(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkImage dst,
                         VkImageLayout dst_layout, uint32_t count, const VkImageResolve *regions) {
  if (!rec_on()) return vkCmdResolveImage(cb, src, src_layout, dst, dst_layout, count, regions);
  xfer<resolve_image_run>({cb, raw(src), raw(dst), uint32_t(src_layout), uint32_t(dst_layout), count, 0, {}},
                          regions, sizeof(VkImageResolve));
}
void rec_CmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer src, VkImage dst, VkImageLayout dst_layout,
                              uint32_t count, const VkBufferImageCopy *regions) {
  if (!rec_on()) return vkCmdCopyBufferToImage(cb, src, dst, dst_layout, count, regions);
  xfer<buffer_to_image_run>({cb, raw(src), raw(dst), 0, uint32_t(dst_layout), count, 0, {}}, regions,
                            sizeof(VkBufferImageCopy));
}
void rec_CmdCopyImageToBuffer(VkCommandBuffer cb, VkImage src, VkImageLayout src_layout, VkBuffer dst,
                              uint32_t count, const VkBufferImageCopy *regions) {
  if (!rec_on()) return vkCmdCopyImageToBuffer(cb, src, src_layout, dst, count, regions);
  xfer<image_to_buffer_run>({cb, raw(src), raw(dst), uint32_t(src_layout), 0, count, 0, {}}, regions,
                            sizeof(VkBufferImageCopy));
}
void rec_CmdClearColorImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout, const VkClearColorValue *color,
                            uint32_t count, const VkImageSubresourceRange *ranges) {
  if (!rec_on()) return vkCmdClearColorImage(cb, image, layout, color, count, ranges);
  // Positional: the image goes first, 0 stands in for the missing destination, and the layout
  // lands in first_layout, where clear_color_run looks for it. The colour is then copied over the
  // zeroed clear bytes.
  b_xfer b{cb, raw(image), 0, uint32_t(layout), 0, count, 0, {}};
  std::memcpy(b.clear, color, sizeof *color);
  xfer<clear_color_run>(b, ranges, sizeof(VkImageSubresourceRange));
}
void rec_CmdClearDepthStencilImage(VkCommandBuffer cb, VkImage image, VkImageLayout layout,
                                   const VkClearDepthStencilValue *value, uint32_t count,
                                   const VkImageSubresourceRange *ranges) {
  if (!rec_on()) return vkCmdClearDepthStencilImage(cb, image, layout, value, count, ranges);
  b_xfer b{cb, raw(image), 0, uint32_t(layout), 0, count, 0, {}};
  std::memcpy(b.clear, value, sizeof *value);
  xfer<clear_ds_run>(b, ranges, sizeof(VkImageSubresourceRange));
}

// ---------------------------------------------------------------------------
// Command buffers.

namespace {
void begin_cb_run(b_cb &b) {
  VkCommandBuffer cb = b.cb;
  // A plain begin resets the buffer too, but leaves the driver free to keep its memory. This
  // explicit reset asks for the memory to go back to the pool first. Either way the GPU must have
  // finished with the buffer, and its pool must allow buffers to be reset singly.
  if (g_vk.cb_release)
    REC_VK_CHECK(kFile, "vkResetCommandBuffer(cb, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT)",
                 vkResetCommandBuffer(cb, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT));
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  // One-time submit: the recording is good for one submission, and the buffer must be begun and
  // recorded anew before the next.
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  REC_VK_CHECK(kFile, "vkBeginCommandBuffer(cb, &bi)", vkBeginCommandBuffer(cb, &bi));
}
void reset_cb_run(b_cb &b) {
  // Flags of 0 let the buffer keep its memory for the next recording, unlike the releasing reset
  // in begin_cb_run.
  REC_VK_CHECK(kFile, "vkResetCommandBuffer(*(const VkCommandBuffer *)p, 0)", vkResetCommandBuffer(b.cb, 0));
}
void end_cb_run(b_cb &b) {
  // The vkCmd calls return nothing, so running out of memory while recording shows up here. With
  // the recorder on, that is when this packet runs, not when rec_EndCommandBuffer was called.
  REC_VK_CHECK(kFile, "vkEndCommandBuffer(*(const VkCommandBuffer *)p)", vkEndCommandBuffer(b.cb));
}
}  // namespace

void rec_BeginCommandBuffer(VkCommandBuffer cb) {
  b_cb b{cb};
  if (!rec_on()) return begin_cb_run(b);
  // Published and the recorder woken at once, not when the publishing rule
  // gets to it: the begin frees the buffer's last recording, a long call,
  // which the recorder then makes while this thread prepares the draws after
  // it, instead of starting the frame some hundred draws late.
  const uint64_t t0 = rec_enqueue_start();
  *static_cast<b_cb *>(rec_push(run_thunk<b_cb, begin_cb_run>, sizeof(b_cb), 0)) = b;
  rec_enqueue_end_publish(t0);
}
void rec_ResetCommandBuffer(VkCommandBuffer cb) {
  b_cb b{cb};
  if (!rec_on()) return reset_cb_run(b);
  record_fixed<b_cb, reset_cb_run>(b);
}
void rec_EndCommandBuffer(VkCommandBuffer cb) {
  b_cb b{cb};
  if (!rec_on()) return end_cb_run(b);
  record_fixed<b_cb, end_cb_run>(b);
}

// ---------------------------------------------------------------------------
// Submissions.

namespace {
// The arrays have fixed lengths and lie inside the block, so a submission needs no array part and
// the same structure works in the ring and on the stack. Their lengths are the limits
// rec_QueueSubmit2 checks; raising one means changing both.
struct b_submit {
  VkCommandBufferSubmitInfo cbs[2];
  VkSemaphoreSubmitInfo wait[1];
  VkSemaphoreSubmitInfo signal[2];
  uint32_t ncb, nwait, nsignal;
  uint64_t timeline;
};
static_assert(sizeof(VkCommandBufferSubmitInfo) == 32 && sizeof(VkSemaphoreSubmitInfo) == 48, "submit info sizes");

// 50 ms in nanoseconds. A submission that takes longer is logged.
constexpr uint64_t kSlowSubmitNs = 50000000;

void submit_run(b_submit &b) {
  VkSubmitInfo2 si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
  // Counts and pointers go together: an empty list gets a null pointer. The others point into the
  // block, which outlives the call, and Vulkan keeps none of them after vkQueueSubmit2 returns.
  si.waitSemaphoreInfoCount = b.nwait;
  si.pWaitSemaphoreInfos = b.nwait ? b.wait : nullptr;
  si.commandBufferInfoCount = b.ncb;
  si.pCommandBufferInfos = b.ncb ? b.cbs : nullptr;
  si.signalSemaphoreInfoCount = b.nsignal;
  si.pSignalSemaphoreInfos = b.nsignal ? b.signal : nullptr;
  // Names the call and the submission for as long as the driver has control; the call with nullptr
  // below takes the mark away. The clock is read inside that span, so dt covers the driver's call
  // alone.
  vk_watch("vkQueueSubmit2", b.timeline);
  const uint64_t t0 = plat_now_ns();
  // No fence is passed, so the GPU's completion can be learnt only through the semaphores that the
  // caller listed to be signalled.
  const VkResult r = vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE);
  const uint64_t dt = plat_now_ns() - t0;
  vk_watch(nullptr, 0);
  if (g_rec.ring.prof) g_rec.r_submit_ns.fetch_add(dt, std::memory_order_relaxed);
  // The time is cut to whole milliseconds: 73900000 ns is logged as 73.
  if (dt > kSlowSubmitNs)
    RT_LOG_CAPPED(20, clog, "[vk] vkQueueSubmit2 of submission %llu took %llu ms\n", (unsigned long long)b.timeline,
                  (unsigned long long)(dt / 1000000));
  if (r != VK_SUCCESS) {
    // The last GPU operations tell what the lost submission held.
    if (r == VK_ERROR_DEVICE_LOST) vk_devlost_dump();
    rec_vk_fatal("r", r, kFile, __LINE__);
  }
  // Placed after the call, so a submission is not noted as made while the driver may still be
  // working on it.
  rec_note_submitted(b.timeline);
}
}  // namespace

// The limits are checked before anything is reserved, and with the recorder off as well, since the
// direct path fills the same fixed arrays.
void rec_QueueSubmit2(const VkSubmitInfo2 *submit, uint64_t timeline) {
  if (submit->commandBufferInfoCount > 2 || submit->waitSemaphoreInfoCount > 1 ||
      submit->signalSemaphoreInfoCount > 2 || submit->pNext)
    fatal("[vk] recorder: a submission it can't carry\n");
  // Asked once and kept: where the block lives, whether the enqueue was started and how the
  // function ends must all follow from the same answer.
  const bool on = rec_on();
  const uint64_t t0 = on ? rec_enqueue_start() : 0;
  b_submit local;
  // The block is either in the ring or on the stack, and the code below fills both alike. Neither
  // is cleared, so entries past a count hold garbage; submit_run stays within the counts.
  b_submit *b = on ? static_cast<b_submit *>(rec_push(run_thunk<b_submit, submit_run>, sizeof(b_submit), 0)) : &local;
  b->ncb = submit->commandBufferInfoCount;
  b->nwait = submit->waitSemaphoreInfoCount;
  b->nsignal = submit->signalSemaphoreInfoCount;
  b->timeline = timeline;
  // Skipped at zero, where the source pointer may be null and memcpy may not be given one.
  if (b->ncb) std::memcpy(b->cbs, submit->pCommandBufferInfos, sizeof(VkCommandBufferSubmitInfo) * b->ncb);
  if (b->nwait) std::memcpy(b->wait, submit->pWaitSemaphoreInfos, sizeof(VkSemaphoreSubmitInfo) * b->nwait);
  if (b->nsignal) std::memcpy(b->signal, submit->pSignalSemaphoreInfos, sizeof(VkSemaphoreSubmitInfo) * b->nsignal);
  if (!on) return submit_run(local);
  // Comes after the packet has been filled and before it is published with the ring's other
  // pending packets.
  rec_ring_rewind(&g_rec.ring);
  rec_enqueue_end_publish(t0);
}

// ---------------------------------------------------------------------------
// Presents.

namespace {
struct b_present {
  VkSemaphore wait;
  VkSwapchainKHR swapchain;
  uint32_t index;
};

// 250 ms in nanoseconds, five times the limit for a submission.
constexpr uint64_t kSlowPresentNs = 250000000;

void present_run(b_present &b) {
  VkPresentInfoKHR pi{};
  pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  // A null semaphore means there is nothing to wait for. The pointer below is set all the same, as
  // Vulkan ignores it when the count is 0.
  pi.waitSemaphoreCount = b.wait ? 1 : 0;
  pi.pWaitSemaphores = &b.wait;
  pi.swapchainCount = 1;
  pi.pSwapchains = &b.swapchain;
  pi.pImageIndices = &b.index;
  vk_watch("vkQueuePresentKHR", b.index);
  const uint64_t t0 = plat_now_ns();
  const VkResult r = vkQueuePresentKHR(g_vk.queue, &pi);
  const uint64_t dt = plat_now_ns() - t0;
  vk_watch(nullptr, 0);
  // Entry 2 sums the nanoseconds spent in presents and entry 3 counts them, so their quotient is
  // the mean time. They are two separate relaxed adds; a reader may see one without the other.
  g_vk_frame_waits[2].fetch_add(dt, std::memory_order_relaxed);
  g_vk_frame_waits[3].fetch_add(1, std::memory_order_relaxed);
  if (dt > kSlowPresentNs)
    RT_LOG_CAPPED(20, clog, "[vk] vkQueuePresentKHR took %llu ms\n", (unsigned long long)(dt / 1000000));
  // A suboptimal present still showed its image and an out-of-date one did not, but both mean the
  // swapchain no longer fits the surface. This thread only leaves a note; the swapchain is made
  // again by whoever calls rec_present_recreate.
  if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) {
    g_present_recreate.store(1, std::memory_order_release);
  } else if (r == VK_ERROR_DEVICE_LOST) {
    vk_device_fault_report();
    fatal("vkQueuePresentKHR: device lost\n");
  } else if (r != VK_SUCCESS) {
    // Other errors are logged and the program goes on, at the price of that frame.
    RT_LOG_CAPPED(10, clog, "[vk] present failed: %d\n", int(r));
  }
  // Also reached after a present that failed without ending the program, so each queued present is
  // answered by one done and a thread comparing the two isn't left waiting for a lost frame.
  rec_note_present_done();
}
}  // namespace

void rec_QueuePresentKHR(VkSemaphore wait, VkSwapchainKHR swapchain, uint32_t image_index) {
  // Counted before the packet is pushed, so the number done can't run ahead of the number queued.
  g_rec.presents_queued.fetch_add(1, std::memory_order_relaxed);
  b_present b{wait, swapchain, image_index};
  if (!rec_on()) {
    const uint64_t t0 = plat_now_ns();
    present_run(b);
    // With the recorder off the caller itself sits in vkQueuePresentKHR, so the time is added to
    // its blocked time. With it on, the wait falls on the recorder's thread and isn't counted
    // here.
    g_blocked_ns += plat_now_ns() - t0;
    return;
  }
  const uint64_t t0 = rec_enqueue_start();
  *static_cast<b_present *>(rec_push(run_thunk<b_present, present_run>, sizeof(b_present), 0)) = b;
  rec_enqueue_end_publish(t0);
}

// Reads and clears in one step. With a separate load and store, a request made between the two
// would be wiped out unseen. A caller that gets true has taken the request, and the next call
// gives false until another present asks.
bool rec_present_recreate(void) { return g_present_recreate.exchange(0, std::memory_order_acq_rel) != 0; }

// ---------------------------------------------------------------------------
// Pipelines and draws.

namespace {
struct b_bind_pipeline {
  VkCommandBuffer cb;
  uint32_t bind_point;
  // Used when object is null; otherwise object is given to the resolver when the packet runs.
  // Exactly one of the two is filled in by the rec_ functions below.
  VkPipeline pipeline;
  const void *object;
};
// Finds the pipeline as late as possible, which gives one still being built the time the packet
// spent in the ring. The resolver is asked with 0 first; if it has nothing and rec_wait_pipes
// allows it, it is asked again with 1, and that call is counted and timed as a wait. Without a
// resolver an object gives no pipeline.
void bind_pipeline_run(b_bind_pipeline &b) {
  VkPipeline pipe = b.pipeline;
  if (b.object) {
    const rec_pipe_resolver resolve = rec_pipe_resolver_get();
    pipe = resolve ? resolve(b.object, 0) : VK_NULL_HANDLE;
    if (!pipe && resolve && rec_wait_pipes()) {
      const uint64_t t0 = plat_now_ns();
      pipe = resolve(b.object, 1);
      g_rec.r_pipe_waits.fetch_add(1, std::memory_order_relaxed);
      g_rec.r_pipe_wait_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
    }
  }
  // Vulkan takes no null pipeline, so a failed bind leaves the earlier one in force, and draws
  // would use the wrong shaders; the flag holds them back until a graphics bind succeeds. It is
  // one flag for the thread, not one for each command buffer, and a begin doesn't clear it, so a
  // buffer must bind a graphics pipeline before its first draw.
  if (b.bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS) g_unbound.v = pipe == VK_NULL_HANDLE;
  if (pipe) vkCmdBindPipeline(b.cb, VkPipelineBindPoint(b.bind_point), pipe);
}

// Whether a draw is made; counts and logs a dropped one.
bool draw_allowed() {
  if (!g_unbound.v) return true;
  // fetch_add returns the value before the addition, so the message appears for the first dropped
  // draw of the run and later ones are just counted.
  if (g_rec.r_dropped.fetch_add(1, std::memory_order_relaxed) == 0)
    clog("[vk] recorder: a pipeline failed to build: its draws are dropped\n");
  return false;
}

struct b_draw {
  VkCommandBuffer cb;
  uint32_t vertex_count, instance_count, first_vertex, first_instance;
};
// The check is made here and not in rec_CmdDraw, because whether the bind before it found a
// pipeline is known only once that bind's packet has run.
void draw_run(b_draw &b) {
  if (draw_allowed()) vkCmdDraw(b.cb, b.vertex_count, b.instance_count, b.first_vertex, b.first_instance);
}

struct b_draw_indexed {
  VkCommandBuffer cb;
  uint32_t index_count, instance_count, first_index;
  // Signed, unlike its neighbours: it is added to each index and may be negative.
  int32_t vertex_offset;
  uint32_t first_instance;
};
void draw_indexed_run(b_draw_indexed &b) {
  if (draw_allowed())
    vkCmdDrawIndexed(b.cb, b.index_count, b.instance_count, b.first_index, b.vertex_offset, b.first_instance);
}
}  // namespace

namespace {
// Counted when the bind is recorded, on the caller's thread, whether or not a pipeline is found
// later. Graphics binds are left out.
void count_pipeline_bind(VkPipelineBindPoint bind_point) {
  if (bind_point == VK_PIPELINE_BIND_POINT_COMPUTE)
    g_rec_compute_pipeline_binds.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace
void rec_CmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bind_point, VkPipeline pipeline) {
  count_pipeline_bind(bind_point);
  b_bind_pipeline b{cb, uint32_t(bind_point), pipeline, nullptr};
  if (!rec_on()) return bind_pipeline_run(b);
  record_fixed<b_bind_pipeline, bind_pipeline_run>(b);
}
// The packet holds the bare pointer, so the object must stay alive until the packet has run, not
// just until this returns. The direct path resolves it at once and may therefore wait for it on
// the caller's thread.
void rec_CmdBindPipelineObj(VkCommandBuffer cb, VkPipelineBindPoint bind_point, const void *object) {
  count_pipeline_bind(bind_point);
  b_bind_pipeline b{cb, uint32_t(bind_point), VK_NULL_HANDLE, object};
  if (!rec_on()) return bind_pipeline_run(b);
  record_fixed<b_bind_pipeline, bind_pipeline_run>(b);
}
void rec_CmdDraw(VkCommandBuffer cb, uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                 uint32_t first_instance) {
  // Built before the test because both paths use it: the direct one hands it to draw_run, so a
  // draw without a pipeline is dropped with the recorder off too.
  b_draw b{cb, vertex_count, instance_count, first_vertex, first_instance};
  if (!rec_on()) return draw_run(b);
  record_fixed<b_draw, draw_run>(b);
}
void rec_CmdDrawIndexed(VkCommandBuffer cb, uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                        int32_t vertex_offset, uint32_t first_instance) {
  b_draw_indexed b{cb, index_count, instance_count, first_index, vertex_offset, first_instance};
  if (!rec_on()) return draw_indexed_run(b);
  record_fixed<b_draw_indexed, draw_indexed_run>(b);
}
