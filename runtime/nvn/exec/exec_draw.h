// The draw executor: CMD_DRAW_ARRAYS (indexed false) and CMD_DRAW_ELEMENTS
// records become Vulkan draws on the current command buffer. Command-list
// thread only.
#pragma once

#include <cstdint>

struct cmd_record;

// One CMD_DRAW_ARRAYS (indexed false) or CMD_DRAW_ELEMENTS.
void draw(const cmd_record *record, bool indexed);

// The fragment hash of the last draw (for GPU-profile labels and logs):
// g_cur_fs_hash (exec_bind.h), which the binding's reports name too.
// Executor frame in which a draw sampled a scaled image of the presented
// image's size; -1 when none.
extern int64_t wide_frame;
// Time spent in draws while profiling is on (ns), and in their steps: up to
// the pipeline lookup, the lookup and the pipeline's bind, the dynamic state
// with viewport and scissor, the resource sets with push constants, the
// fragment stage's texture facts, the index and vertex buffers.
extern uint64_t prof_draw, prof_pre, prof_key, prof_dyn, prof_sets, prof_tex, prof_vtx;
