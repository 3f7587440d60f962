/*
 * Turns draw state into Vulkan dynamic-state commands and drops those that would only repeat what
 * the command buffer already has. A setter compares its value with the shadow and, when the flag
 * bit is clear or the value differs, sets the bit, stores the value and records the command.
 * Forgetting clears the bits and raises the epoch, which also voids the separate memo of bound
 * descriptor sets. That memo needs an order of calls: ss_draw_sets first, then the draw's other
 * set binds, then ss_draw_sets_kept.
 */
#include "nvn/exec/exec_dyn.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "nvn/exec/exec_pass.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_submit.h"

ss_shadow ss;
int32_t ss_on = -1;

bool ss_read_switch(void) {
  if (ss_on < 0) {
    const char *e = getenv("CORVHOST_VK_STATE_FILTER");
    // An unset or empty variable leaves the filter on. atoi gives 0 for text without leading
    // digits, so "off" turns it off just as "0" does, while "2" keeps it on.
    ss_on = e && *e ? atoi(e) != 0 : 1;
  }
  return ss_on != 0;
}

uint32_t ss_epoch = 0;

void ss_forget(void) {
  // The stored values stay behind, but no setter trusts them until its bit is set again. The
  // descriptor-set memo has no bit here, so raising the epoch is what invalidates it.
  ss.flags = 0;
  ss.vb_mask = 0;
  ss_epoch++;
}

namespace {

// A new command buffer starts with no state recorded.
struct forget_at_begin {
  // Hooked up during static initialisation, so no explicit init call has to come first.
  forget_at_begin() { vk_sub_state_forget = ss_forget; }
} g_forget_at_begin;

// Whether a state must be recorded; when so, marks it recorded. The caller
// then stores the value and records it. Values are compared as bytes, so a
// float state is kept exactly as recorded (NaN and -0 included).
template <class T>
bool changed(uint32_t bit, T &shadow, const T &value) {
  // All sizeof(T) bytes take part, so T must have no padding: stray padding bytes would make equal
  // values look different. With the filter off the shadow is still updated, only the early return
  // is skipped.
  if (ss_enabled() && (ss.flags & bit) && memcmp(&shadow, &value, sizeof(T)) == 0) return false;
  ss.flags |= bit;
  shadow = value;
  return true;
}

// NaN fails both comparisons and comes back unchanged.
float clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

}  // namespace

VkViewport vk_viewport_of(float x, float y, float w, float h, float near_z, float far_z) {
  const float wv = w > 0.0f ? w : 1.0f;
  const float hv = h != 0.0f ? h : 1.0f;
  // The origin moves to the opposite edge and the height changes sign: y 0 with h 720 gives y 720
  // and height -720. A guest height of -720 at y 720 gives y 0 and height 720.
  return VkViewport{x, y + hv, wv, -hv, clamp01(near_z), clamp01(far_z)};
}

namespace {
// The viewport's six floats compared as bits, field by field: every draw
// asks, and building the value in memory to compare it as bytes made the
// comparison wait for those stores.
bool same_viewport(const VkViewport &a, const VkViewport &b) {
  const auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
  // XOR is zero only for identical bits and OR gathers the differences, so there is one branch at
  // the end. 0 and -0 count as different, a NaN with the same bits as equal.
  return ((bits(a.x) ^ bits(b.x)) | (bits(a.y) ^ bits(b.y)) | (bits(a.width) ^ bits(b.width)) |
          (bits(a.height) ^ bits(b.height)) | (bits(a.minDepth) ^ bits(b.minDepth)) |
          (bits(a.maxDepth) ^ bits(b.maxDepth))) == 0;
}
}  // namespace

void set_viewport(float x, float y, float w, float h, float near_z, float far_z) {
  const VkViewport vp = vk_viewport_of(x, y, w, h, near_z, far_z);
  if (ss_enabled() && (ss.flags & SS_VIEWPORT) && same_viewport(ss.viewport, vp)) return;
  ss.flags |= SS_VIEWPORT;
  ss.viewport = vp;
  rec_CmdSetViewport(vk_cmd(), 0, 1, &vp);
}

void apply_scissor(void) {
  VkRect2D r;
  scissor_rect(&r);
  if (changed(SS_SCISSOR, ss.scissor, r)) rec_CmdSetScissor(vk_cmd(), 0, 1, &r);
}

void vertex_input_build(const vertex_input_desc *d, VkVertexInputBindingDescription2EXT bindings[17],
                        uint32_t *binding_count, VkVertexInputAttributeDescription2EXT attributes[32],
                        uint32_t *attribute_count) {
  uint32_t na = 0, nb = 0;
  for (uint32_t j = 0; j < 32; j++) {
    // The output is packed, so an entry's index is not its location: mask 0b101 fills entries 0
    // and 1 with locations 0 and 2.
    if (!(d->attr_mask >> j & 1)) continue;
    VkVertexInputAttributeDescription2EXT &a = attributes[na++];
    a = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, j, d->attr_binding[j],
         VkFormat(d->attr_fmt[j]), d->attr_off[j]};
  }
  for (uint32_t j = 0; j < 17; j++) {
    if (!(d->binding_mask >> j & 1)) continue;
    VkVertexInputBindingDescription2EXT &b = bindings[nb++];
    // A divisor of 3 advances the binding every third instance. For a divisor of 0 the rate is per
    // vertex and the field is written as 1, because Vulkan takes a zero there only with an extra
    // feature.
    b = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT, nullptr, j, d->stride[j],
         d->divisor[j] ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX,
         d->divisor[j] ? d->divisor[j] : 1};
  }
  *binding_count = nb;
  *attribute_count = na;
}

// Records without asking the filter, yet still updates the shadow, so a later ss_vertex_input with
// the same description can be skipped.
void set_vertex_input(VkCommandBuffer cmd, const vertex_input_desc *desc) {
  VkVertexInputBindingDescription2EXT b[17];
  VkVertexInputAttributeDescription2EXT a[32];
  uint32_t nb = 0, na = 0;
  vertex_input_build(desc, b, &nb, a, &na);
  rec_CmdSetVertexInputEXT(cmd, nb, b, na, a);
  ss.vertex_input = *desc;
  ss.flags |= SS_VERTEX_INPUT;
}

void ss_vertex_input(VkCommandBuffer cmd, const vertex_input_desc *desc) {
  // The whole description is compared, including entries outside the masks. A difference there
  // costs a redundant record but never a missed one.
  if (ss_enabled() && (ss.flags & SS_VERTEX_INPUT) && memcmp(&ss.vertex_input, desc, sizeof *desc) == 0) return;
  set_vertex_input(cmd, desc);
}

void ss_bind_pipeline(VkCommandBuffer cmd, const pipeline_rec *pipeline) {
  // Pipelines are compared by address, not by content.
  if (changed(SS_PIPELINE, ss.pipeline, pipeline))
    rec_CmdBindPipelineObj(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
}

void ss_depth_test(VkCommandBuffer cmd, bool on) {
  if (changed(SS_DEPTH_TEST, ss.depth_test, int32_t(on))) rec_CmdSetDepthTestEnable(cmd, on);
}

void ss_depth_write(VkCommandBuffer cmd, bool on) {
  if (changed(SS_DEPTH_WRITE, ss.depth_write, int32_t(on))) rec_CmdSetDepthWriteEnable(cmd, on);
}

void ss_depth_compare(VkCommandBuffer cmd, VkCompareOp op) {
  if (changed(SS_DEPTH_COMPARE, ss.depth_compare, int32_t(op))) rec_CmdSetDepthCompareOp(cmd, op);
}

void ss_stencil_test(VkCommandBuffer cmd, bool on) {
  if (changed(SS_STENCIL_TEST, ss.stencil_test, int32_t(on))) rec_CmdSetStencilTestEnable(cmd, on);
}

void ss_stencil_face(VkCommandBuffer cmd, int face, const ss_stencil &s) {
  const int f = face ? 1 : 0;
  // The seven fields are one unit: a change of the reference alone records all four commands for
  // that face again.
  if (!changed(f ? SS_STENCIL_BACK : SS_STENCIL_FRONT, ss.stencil[f], s)) return;
  const VkStencilFaceFlags faces = f ? VK_STENCIL_FACE_BACK_BIT : VK_STENCIL_FACE_FRONT_BIT;
  rec_CmdSetStencilOp(cmd, faces, VkStencilOp(s.fail), VkStencilOp(s.pass), VkStencilOp(s.depth_fail),
                      VkCompareOp(s.compare));
  rec_CmdSetStencilCompareMask(cmd, faces, uint32_t(s.compare_mask));
  rec_CmdSetStencilWriteMask(cmd, faces, uint32_t(s.write_mask));
  rec_CmdSetStencilReference(cmd, faces, uint32_t(s.reference));
}

void ss_blend_constants(VkCommandBuffer cmd, const float constants[4]) {
  // Arrays cannot be assigned, which changed() needs to do, so the four floats are wrapped in a
  // struct.
  struct four {
    float v[4];
  } v;
  memcpy(v.v, constants, sizeof v.v);
  four cur;
  memcpy(cur.v, ss.blend_constants, sizeof cur.v);
  if (!changed(SS_BLEND_CONSTANTS, cur, v)) return;
  // changed() updated only the local copy `cur`; without this store the shadow would keep the old
  // constants and a later comparison would go wrong.
  memcpy(ss.blend_constants, v.v, sizeof v.v);
  rec_CmdSetBlendConstants(cmd, v.v);
}

void ss_cull_mode(VkCommandBuffer cmd, VkCullModeFlags mode) {
  if (changed(SS_CULL_MODE, ss.cull_mode, int32_t(mode))) rec_CmdSetCullMode(cmd, mode);
}

void ss_front_face(VkCommandBuffer cmd, VkFrontFace face) {
  if (changed(SS_FRONT_FACE, ss.front_face, int32_t(face))) rec_CmdSetFrontFace(cmd, face);
}

void ss_topology(VkCommandBuffer cmd, VkPrimitiveTopology topology) {
  if (changed(SS_TOPOLOGY, ss.topology, int32_t(topology))) rec_CmdSetPrimitiveTopology(cmd, topology);
}

void ss_primitive_restart(VkCommandBuffer cmd, bool on) {
  if (changed(SS_PRIMITIVE_RESTART, ss.primitive_restart, int32_t(on))) rec_CmdSetPrimitiveRestartEnable(cmd, on);
}

void ss_depth_bias_enable(VkCommandBuffer cmd, bool on) {
  if (changed(SS_DEPTH_BIAS_ENABLE, ss.depth_bias_enable, int32_t(on))) rec_CmdSetDepthBiasEnable(cmd, on);
}

void ss_depth_bias(VkCommandBuffer cmd, float constant, float clamp, float slope) {
  struct bias {
    float slope, constant, clamp;
  } v{slope, constant, clamp};
  // Built from three separate shadow fields, which therefore have to be written back by hand
  // below. The struct's order is slope, constant, clamp, unlike the Vulkan call's constant, clamp,
  // slope.
  bias cur{ss.bias_slope, ss.bias_constant, ss.bias_clamp};
  if (!changed(SS_DEPTH_BIAS, cur, v)) return;
  ss.bias_slope = slope;
  ss.bias_constant = constant;
  ss.bias_clamp = clamp;
  rec_CmdSetDepthBias(cmd, constant, clamp, slope);
}

void ss_index_buffer(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
  if (ss_enabled() && (ss.flags & SS_INDEX_BUFFER) && ss.index_buffer == buffer && ss.index_offset == offset &&
      ss.index_type == int32_t(type))
    return;
  ss.flags |= SS_INDEX_BUFFER;
  ss.index_buffer = buffer;
  ss.index_offset = offset;
  ss.index_type = int32_t(type);
  rec_CmdBindIndexBuffer(cmd, buffer, offset, type);
}

void ss_vertex_buffer(VkCommandBuffer cmd, uint32_t j, VkBuffer buffer, VkDeviceSize offset) {
  // The shadow has 17 entries; a higher binding is ignored and nothing is recorded for it.
  if (j > 16) return;
  if (ss_enabled() && (ss.vb_mask >> j & 1) && ss.vertex_buffer[j] == buffer && ss.vertex_offset[j] == offset) return;
  ss.vb_mask |= 1u << j;
  ss.vertex_buffer[j] = buffer;
  ss.vertex_offset[j] = offset;
  rec_CmdBindVertexBuffers(cmd, j, 1, &buffer, &offset);
}

namespace {
// What the last ss_draw_sets bound, and rec_set_binds() right after.
struct draw_sets_shadow {
  uint32_t epoch = 0;
  bool valid = false;
  uint64_t binds = 0;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSet sets[2] = {};
  uint32_t noff0 = 0, noff = 0;
  // Also the limit of the memo: a draw with more than 64 offsets is bound but not remembered.
  uint32_t offsets[64] = {};
} g_draw_sets;
}  // namespace

namespace {
// A handful of offsets, compared without a call.
bool same_offsets(const uint32_t *a, const uint32_t *b, uint32_t n) {
  // With n 0 nothing differs, so two empty lists are equal.
  uint32_t d = 0;
  for (uint32_t i = 0; i < n; i++) d |= a[i] ^ b[i];
  return d == 0;
}
}  // namespace

void ss_draw_sets(VkCommandBuffer cmd, VkPipelineLayout layout, const VkDescriptorSet sets[2],
                  const uint32_t *offsets, uint32_t noff0, uint32_t noff) {
  draw_sets_shadow &b = g_draw_sets;
  uint32_t first = 0;
  // noff0 is compared before the offsets because it gives the length to read; `valid` guarantees
  // that the remembered list fits the array.
  if (ss_enabled() && b.valid && b.epoch == ss_epoch && b.binds == rec_set_binds() && b.layout == layout &&
      b.sets[0] == sets[0] && b.noff0 == noff0 && same_offsets(b.offsets, offsets, noff0)) {
    first = 1;
    // Set 1's offsets follow set 0's in the same list, hence the shift by noff0. Set 1 is looked
    // at only when set 0 matched, so a changed set 0 binds both.
    if (b.sets[1] == sets[1] && b.noff == noff && same_offsets(b.offsets + noff0, offsets + noff0, noff - noff0))
      return;
  }
  // With noff0 2, noff 5 and set 0 unchanged, only set 1 is bound, with the 3 offsets starting at
  // offsets[2].
  const uint32_t skip = first ? noff0 : 0;
  rec_CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, first, 2 - first, sets + first, noff - skip,
                            offsets + skip);
  b.valid = noff <= sizeof b.offsets / sizeof b.offsets[0];
  if (!b.valid) return;
  b.epoch = ss_epoch;
  // Read after the bind above, so that this call's own bind does not count as a foreign one next
  // time.
  b.binds = rec_set_binds();
  b.layout = layout;
  b.sets[0] = sets[0];
  b.sets[1] = sets[1];
  b.noff0 = noff0;
  b.noff = noff;
  if (noff) memcpy(b.offsets, offsets, 4ull * noff);
}

void ss_draw_sets_kept(void) {
  // Only the bind count is refreshed. The epoch stays as it was, so a forget in between still
  // voids the memo.
  if (g_draw_sets.valid) g_draw_sets.binds = rec_set_binds();
}
