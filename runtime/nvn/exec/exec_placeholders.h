// What the command-list executor calls in parts built later: the draw
// executor, render passes and clears, compute dispatch and feedback
// snapshots.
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

#include "nvn/shader/prep_table.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_rec_keys.h"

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


// --- The shader side ---

// Variant records and the first-visit log (shader_rec.h, shader_rec_keys.h)
// and start-up preparation's tables (prep_table.h) are included above for
// the executor's files.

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
