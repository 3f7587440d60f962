// The dynamic-state filter and vertex input. Every graphics pipeline of the
// executor is built with the same dynamic states, so each draw sets them on
// the command buffer; recording an unchanged value again costs recorder
// packets and driver time. The shadow `ss` holds what the current command
// buffer already has, and each setter records its state only when the
// filter is off (CORVHOST_VK_STATE_FILTER=0), the state was not recorded
// since the shadow was last forgotten, or its value differs. The shadow is
// forgotten whenever recording starts on a new command buffer, a pass
// begins, or a path records pipelines of its own.
//
// Command-list thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/shaders/vk_pipe_key.h"

enum ss_bit : uint32_t {
  SS_PIPELINE = 1u << 0,
  SS_DEPTH_TEST = 1u << 1,
  SS_DEPTH_WRITE = 1u << 2,
  SS_DEPTH_COMPARE = 1u << 3,
  SS_STENCIL_TEST = 1u << 4,
  SS_STENCIL_FRONT = 1u << 5,
  SS_STENCIL_BACK = 1u << 6,
  SS_BLEND_CONSTANTS = 1u << 7,
  SS_CULL_MODE = 1u << 8,
  SS_FRONT_FACE = 1u << 9,
  SS_TOPOLOGY = 1u << 10,
  SS_PRIMITIVE_RESTART = 1u << 11,
  SS_DEPTH_BIAS_ENABLE = 1u << 12,
  SS_DEPTH_BIAS = 1u << 13,
  SS_VIEWPORT = 1u << 14,
  SS_SCISSOR = 1u << 15,
  SS_INDEX_BUFFER = 1u << 16,
  SS_VERTEX_INPUT = 1u << 17,
};

// One face's stencil state as recorded.
struct ss_stencil {
  int32_t fail, pass, depth_fail, compare, compare_mask, write_mask, reference;
};

struct ss_shadow {
  uint32_t flags;    // ss_bit: states recorded on this command buffer
  uint32_t vb_mask;  // bit j: vertex-buffer binding j recorded
  const pipeline_rec *pipeline;
  int32_t depth_test, depth_write, stencil_test, primitive_restart, depth_bias_enable, depth_compare;
  ss_stencil stencil[2];  // front, back
  float blend_constants[4];
  float bias_slope, bias_constant, bias_clamp;
  int32_t cull_mode, front_face, topology;
  VkViewport viewport;
  VkRect2D scissor;
  VkBuffer index_buffer;
  VkDeviceSize index_offset;
  int32_t index_type;
  VkBuffer vertex_buffer[17];
  VkDeviceSize vertex_offset[17];
  vertex_input_desc vertex_input;
};

extern ss_shadow ss;

// -1 until read; then 0 (filter off) or 1.
extern int32_t ss_on;
// Reads CORVHOST_VK_STATE_FILTER once: on unless set to a number that is 0.
bool ss_read_switch(void);
inline bool ss_enabled(void) { return ss_on > 0 || (ss_on < 0 && ss_read_switch()); }
// Everything is recorded again after this.
void ss_forget(void);
// Raised by every ss_forget: a caller's memo of what it had the filter
// record holds only while this stays the same.
extern uint32_t ss_epoch;

// The Vulkan viewport of a guest viewport: a width of 0 or less becomes 1, a
// height of 0 becomes 1 (a negative height stays), the depth range is
// clamped to 0..1, and y is flipped: {x, y + h, w, -h, near, far}.
VkViewport vk_viewport_of(float x, float y, float w, float h, float near_z, float far_z);
// Records one viewport on the current command buffer (filtered).
void set_viewport(float x, float y, float w, float h, float near_z, float far_z);
// Records the scissor of the pass (scissor_rect) on the current command
// buffer (filtered).
void apply_scissor(void);

// The Vulkan descriptions of a vertex-input description: one attribute per
// location in the attribute mask, ascending; one binding per binding in the
// binding mask (0..16), instanced when its divisor is not 0.
void vertex_input_build(const vertex_input_desc *desc, VkVertexInputBindingDescription2EXT bindings[17],
                        uint32_t *binding_count, VkVertexInputAttributeDescription2EXT attributes[32],
                        uint32_t *attribute_count);
// Records the vertex input (devices with dynamic vertex input) and keeps it
// in the shadow.
void set_vertex_input(VkCommandBuffer cmd, const vertex_input_desc *desc);
// set_vertex_input unless the shadow holds an identical description.
void ss_vertex_input(VkCommandBuffer cmd, const vertex_input_desc *desc);

// The other shadowed states, each recorded only when it changes.
void ss_bind_pipeline(VkCommandBuffer cmd, const pipeline_rec *pipeline);
void ss_depth_test(VkCommandBuffer cmd, bool on);
void ss_depth_write(VkCommandBuffer cmd, bool on);
void ss_depth_compare(VkCommandBuffer cmd, VkCompareOp op);
void ss_stencil_test(VkCommandBuffer cmd, bool on);
// face 0 front, 1 back: the operations, both masks and the reference.
void ss_stencil_face(VkCommandBuffer cmd, int face, const ss_stencil &s);
void ss_blend_constants(VkCommandBuffer cmd, const float constants[4]);
void ss_cull_mode(VkCommandBuffer cmd, VkCullModeFlags mode);
void ss_front_face(VkCommandBuffer cmd, VkFrontFace face);
void ss_topology(VkCommandBuffer cmd, VkPrimitiveTopology topology);
void ss_primitive_restart(VkCommandBuffer cmd, bool on);
void ss_depth_bias_enable(VkCommandBuffer cmd, bool on);
void ss_depth_bias(VkCommandBuffer cmd, float constant, float clamp, float slope);
void ss_index_buffer(VkCommandBuffer cmd, VkBuffer buffer, VkDeviceSize offset, VkIndexType type);
// Binding j (0..16).
void ss_vertex_buffer(VkCommandBuffer cmd, uint32_t binding, VkBuffer buffer, VkDeviceSize offset);

// A draw's sets 0 and 1 on the graphics bind point, with `noff` dynamic
// offsets of which the first `noff0` are set 0's. A leading set bound by the
// previous call with the same layout, handle and offsets is not bound again,
// as long as no other set was bound anywhere since (rec_set_binds) and the
// shadow was not forgotten: within one command buffer a set handle is
// written once, so an equal handle means equal descriptors. Unfiltered, both
// sets are always bound.
void ss_draw_sets(VkCommandBuffer cmd, VkPipelineLayout layout, const VkDescriptorSet sets[2],
                  const uint32_t *offsets, uint32_t noff0, uint32_t noff);
// The draw's further binds (sets 2 and 3 with the same layout) leave sets 0
// and 1 bound: called after them, so the next draw still knows its sets.
void ss_draw_sets_kept(void);
