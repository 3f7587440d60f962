// Transfers, counter reports and fences of a command list.
//
// Guest memory is host memory: copies between two guest buffers and
// uniform-buffer updates are plain memory copies on the executing thread
// (after a full GPU flush where the GPU may still touch the bytes).
// Buffer-to-texture uploads go through the transient ring without waiting;
// texture-to-buffer readbacks go through the readback buffer and a full
// flush. Counter reports write 16-byte records {0, timestamp} in GPU ticks;
// a fence record gives the game's sync the number of the GPU submission
// that carries the work recorded so far.
//
// Everything here runs on the thread that executes command lists (the render
// thread, or the game thread without one).
#pragma once

#include <cstdint>

#include "nvn/vulkan/textures/vk_textures.h"

struct cmd_record;
struct copy_operand;
struct texture_host;

// One record each (CMD_COPY_BUFFER_TO_BUFFER, CMD_COPY_BUFFER_TO_TEXTURE,
// CMD_COPY_TEXTURE_TO_BUFFER, CMD_UPDATE_UNIFORM_BUFFER, CMD_REPORT_COUNTER,
// CMD_FENCE_SYNC).
void xfer_buffer_to_buffer(const cmd_record *record);
void xfer_buffer_to_texture(const cmd_record *record);
void xfer_texture_to_buffer(const cmd_record *record);
void xfer_update_uniform(const cmd_record *record);
void report_counter(const cmd_record *record);
void fence_sync(const cmd_record *record);

// GPU ticks (614.4 MHz) of a host time in ns, without overflow.
uint64_t xfer_ticks_of_ns(uint64_t ns);

// The region one buffer-texture copy addresses, from the texture's format
// row, the operand and the copy strides (0: tightly packed).
struct xfer_geom {
  uint32_t bpb, bw, bh;      // bytes per block, block width and height
  uint32_t x, y, z;          // offset; z is the first layer or slice
  uint32_t w, h, d;          // extent in texels, and layers or slices
  uint32_t level;
  uint64_t row_stride;       // R
  uint64_t image_stride;     // I
  uint32_t blocks_wide, blocks_high;
};
xfer_geom xfer_geometry(const texture_host *t, const copy_operand &o, uint64_t row_stride, uint64_t image_stride);

// The bytes an upload stages for `g` from `src` (d x N x B x b' bytes, b' = 4
// for 3-byte texels, which get 0xFF as fourth byte): writes them to `out`
// when given and returns their number.
uint64_t xfer_stage(const xfer_geom &g, const uint8_t *src, uint8_t *out);

// Where the readback's temporary unscaled image comes from; null means the
// allocator. A test puts a failing function here.
extern vk_image_create_fn g_xfer_image_create_fn;

// Forgets the counter-report memory (frozen frame, previous report) so that
// a rebooted game starts afresh.
void xfer_reset(void);
