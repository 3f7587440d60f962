// The execution state: the GPU state the game's command records have set,
// in one process-wide record that the command-list executor writes and the
// draws, clears, dispatches, passes and copies read. Like the console's
// command buffers, state carries over from one list to the next and from
// frame to frame; only the executor's start and its reset set it back to the
// defaults. `st_frame_begin` holds the state at the start of the current
// game frame, from which frame interpolation replays the frame's lists.
//
// The state bytes are copied verbatim from the game's state objects (their
// packings are in nvn_state.h). Per-stage tables are indexed by the stage
// numbers of the program records: 0 vertex, 1 fragment, 2 geometry, 3 and 4
// tessellation, 5 compute.
//
// Only the thread that executes command lists touches either record, so
// neither has a lock.
#pragma once

#include <cstdint>

#include "nvn/vulkan/exec/vk_stage_bindings.h"

struct texture_host;
struct program_host;
struct texture_pool_host;
struct sampler_pool_host;

// The stage count, the uniform and storage slots per stage and the guest
// range they bind (st_range) are in vk_stage_bindings.h, the guest heap's.
enum : int {
  ST_TARGETS = 8,
  ST_ATTRIBS = 16,
  ST_STREAMS = 16,
  ST_VERTEX_BUFFERS = 16,
  ST_TEXTURE_SLOTS = 32,
  ST_IMAGE_SLOTS = 8,
  ST_VIEWPORTS = 16,
  ST_VIEW_BYTES = 28,
};

struct st_viewport {
  float x, y, width, height;
};
struct st_scissor {
  int32_t x, y, width, height;
};
struct st_depth_range {
  float near_z, far_z;
};

struct exec_state {
  // The render-target group: saved, cleared and refilled as one piece.
  texture_host *colour[ST_TARGETS];
  uint8_t colour_view[ST_TARGETS][ST_VIEW_BYTES];
  uint8_t colour_has_view[ST_TARGETS];
  int32_t colour_count;
  texture_host *depth;
  uint8_t depth_view[ST_VIEW_BYTES];
  uint8_t depth_has_view;
  // The render pass must restart before the next draw.
  uint8_t targets_changed;
  program_host *program;
  uint8_t blend[ST_TARGETS][8];
  uint32_t channel_mask;
  uint8_t colour_state[4];
  uint8_t depth_stencil[8];
  uint8_t multisample[24];
  uint8_t polygon[4];
  float polygon_offset_factor, polygon_offset_units, polygon_offset_clamp;
  uint32_t attribs[ST_ATTRIBS];
  int32_t attrib_count;
  uint32_t streams[ST_STREAMS][2];  // {stride, divisor}
  int32_t stream_count;
  st_range vertex_buffers[ST_VERTEX_BUFFERS];
  st_range uniform[ST_STAGES][ST_UNIFORM_SLOTS];
  st_range storage[ST_STAGES][ST_STORAGE_SLOTS];
  uint64_t textures[ST_STAGES][ST_TEXTURE_SLOTS];
  uint64_t images[ST_STAGES][ST_IMAGE_SLOTS];
  texture_pool_host *texture_pool;
  sampler_pool_host *sampler_pool;
  st_viewport viewports[ST_VIEWPORTS];
  st_scissor scissors[ST_VIEWPORTS];
  st_depth_range depth_ranges[ST_VIEWPORTS];
  float blend_colour[4];
  int32_t stencil_ref[2];  // front, back
  int32_t stencil_write_mask[2];
  int32_t stencil_compare_mask[2];
  uint8_t primitive_restart;
  int32_t primitive_restart_index;
  uint64_t copy_row_stride;    // 0: tightly packed rows
  uint64_t copy_image_stride;  // 0: tightly packed images
};

// The bytes from `colour` up to (not including) `targets_changed`.
enum : uint64_t { ST_TARGET_GROUP_BYTES = __builtin_offsetof(exec_state, targets_changed) };

extern exec_state st;
extern exec_state st_frame_begin;

// Clears `st` to zero and stores the non-zero defaults: viewports
// {0, 0, 1280, 720}, scissors {0, 0, 16384, 16384}, depth ranges {0, 1}, all
// channels written, stencil masks 255, depth write on with function 2,
// polygon front face 1 and mode 2, and the blend factors of each target.
void st_defaults(void);

// Clear every reference that `st` and `st_frame_begin` hold to a record
// about to be freed; a render target that goes marks the targets changed.
// Called on the thread that executes command lists.
void st_forget_program(const program_host *program);
void st_forget_texture(const texture_host *texture);
