// What the command-list executor calls in parts built later: the draw
// executor, render passes and clears, pass ends, compute dispatch, texture
// copies, transfers, counter reports and fences, feedback snapshots, copy
// aliases and frame interpolation's list hook; and of the shader side the
// pipeline-key comparison.
//
// exec_placeholders.cpp holds a weak stand-in for each. A stand-in of the
// executor's neighbours notes the call in a small log (exec_ph_calls) and
// does nothing else; a stand-in of the shader side does the least its
// caller needs. Each neighbour's own definition replaces its stand-in when
// it is linked. None of the stand-ins is the system's behaviour.
#pragma once

#include <pthread.h>
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

#include "nvn/prep_table.h"
#include "nvn/shader_rec.h"
#include "nvn/shader_rec_keys.h"

struct cmd_record;
struct pipeline_key;
struct copy_operand;
struct texture_host;

// Draw executor: one CMD_DRAW_ARRAYS (indexed false) or CMD_DRAW_ELEMENTS.
void draw(const cmd_record *record, bool indexed);

// Render passes and clears. `target` is a colour-attachment index, or -1
// for a depth-stencil clear; colour type 0 float, 1 signed, 2 unsigned.
void clear(int target, int colour_type, const void *colour, uint32_t channel_mask, bool depth, float depth_value,
           bool stencil, uint32_t stencil_value, uint32_t stencil_mask);
// The Vulkan scissor of scissor 0 of the execution state in the open pass.
void scissor_rect(VkRect2D *out);

// Pass ends: ends the open dynamic-rendering pass; `site` names the caller.
void vk_end_pass_at(int site);

// Compute dispatch (never during an interpolation replay).
void dispatch_compute(uint32_t x, uint32_t y, uint32_t z);

// Texture copies: CMD_COPY_TEXTURE_TO_TEXTURE with its flags, CMD_DOWNSAMPLE
// with flags 1.
void copy_texture(const copy_operand *source, const copy_operand *destination, uint64_t flags);

// Transfers, counter reports and fences, one record each.
void xfer_buffer_to_buffer(const cmd_record *record);
void xfer_buffer_to_texture(const cmd_record *record);
void xfer_texture_to_buffer(const cmd_record *record);
void xfer_update_uniform(const cmd_record *record);
void report_counter(const cmd_record *record);
void fence_sync(const cmd_record *record);

// Feedback snapshots: the reason the next invalidation records, and the
// invalidation itself (null: every snapshot); returns the reason.
extern const char *snap_reason;
const char *snapshots_invalidate(const texture_host *texture);

// Copy aliases: the number of live aliases, their resolution before a
// texture is written (aspects 2 depth, 4 stencil), and the copy trace.
extern int naliases;
void alias_before_write(texture_host *texture, uint32_t aspects, const char *reason);
bool ct_on(void);

// Frame interpolation: a submitted list; true when it opens a new frame.
bool interp_list_submitted(uint64_t handle);

// --- The shader side ---

// Variant records and the first-visit log (shader_rec.h, shader_rec_keys.h)
// and start-up preparation's tables (prep_table.h) are included above for
// the executor's files.

// The number of differing fields of two pipeline keys, their names written
// into `text` when given.
int pk_diff(const pipeline_key *a, const pipeline_key *b, char *text, size_t size);

// The stand-ins' log of calls, for tests and for a reader of a run that
// reaches a part not built yet.
struct exec_ph_call {
  const char *what;
  uint64_t a[4];
};
enum { EXEC_PH_LOG = 256 };
// Calls noted since the last clear (all of them counted; the last
// EXEC_PH_LOG kept, oldest first in `out`). Returns how many were copied.
int exec_ph_calls(exec_ph_call *out, int max, uint64_t *total);
void exec_ph_clear(void);
void exec_ph_note(const char *what, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3);
