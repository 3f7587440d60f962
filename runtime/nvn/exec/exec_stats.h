// The executor's counters: records met by opcode, executor time, drawn and
// skipped draws, and memo hits of the lookup. The statistics line takes the
// interval counters (stat_ and prof_) and clears them; the cumulative ones
// (cum_) only grow.
//
// Command-list thread only; the statistics line runs there too.
#pragma once

#include <cstdint>

enum : int { EXEC_OPS = 60 };

// Records met by opcode, since start.
extern uint64_t op_counts[EXEC_OPS];
// Executor time (with CORVHOST_VK_PROF): cumulative, and this interval's.
extern uint64_t exec_busy_ns, exec_prof_ns;
// Draws drawn and skipped: this interval's and since start; skips while the
// program or pipeline was still building.
extern uint64_t stat_draws, cum_draws, stat_skipped, cum_skips, cum_build_skips;
// Program-memo hits, pipeline-memo hits, and draws that reached the
// pipeline lookup.
extern uint64_t prof_prog_memo, prof_pipe_memo, prof_key_draws;
// Draws seen by the hook statistics, and those whose fragment stage samples
// a texture the change detection watches (CORVHOST_VK_NO_HOOK_PASS: off).
extern uint64_t prof_hook_draws, prof_hook_known;
// Copy aliases made, renamed, copied later for the stencil only and copied
// later whole in this interval; the aliases live now.
extern uint64_t stat_alias_made, stat_alias_renamed, stat_alias_partial, stat_alias_copied;
extern int32_t stat_alias_live;
// Render passes begun, dispatches recorded, and storage-snapshot bytes and
// copies, since start (the statistics line reports what they grew by).
extern uint64_t stat_passes, stat_dispatches, stat_snap_bytes, stat_snap_copies;
// Feedback snapshots copied, since start (the statistics line's "fbcopy").
extern uint64_t stat_feedback_copies;

// The owners of the other interval counters (the draw path's time, the
// binding's constant copies and sets, pass ends, the heap's chunks, the
// vertex cache) each add a take of their own at static construction, so a
// program fills only what it links; vk_exec_stats_take runs them in turn.
struct vk_exec_stats;
void exec_stats_add_take(void (*take)(vk_exec_stats *out));
