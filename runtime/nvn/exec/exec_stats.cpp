#include "nvn/exec/exec_stats.h"

#include <atomic>
#include <cstring>

#include "nvn/exec/renderer_stats.h"

uint64_t op_counts[EXEC_OPS];
uint64_t exec_busy_ns = 0, exec_prof_ns = 0;
uint64_t stat_draws = 0, cum_draws = 0, stat_skipped = 0, cum_skips = 0, cum_build_skips = 0;
// Draws skipped in frames the build hold kept off the window. The present
// path adds them and the statistics line takes them, on different threads.
std::atomic<uint64_t> stat_skipped_held{0};
uint64_t prof_prog_memo = 0, prof_pipe_memo = 0, prof_key_draws = 0;
uint64_t prof_hook_draws = 0, prof_hook_known = 0;
uint64_t stat_alias_made = 0, stat_alias_renamed = 0, stat_alias_partial = 0, stat_alias_copied = 0;
int32_t stat_alias_live = 0;
uint64_t stat_passes = 0, stat_dispatches = 0, stat_snap_bytes = 0, stat_snap_copies = 0;
uint64_t stat_feedback_copies = 0;

namespace {

// Passes, dispatches, snapshot copies and feedback copies only grow (their
// owners and tests read them as totals): each interval reports what they
// grew by since the last one.
struct taken_totals {
  uint64_t passes, dispatches, snap_bytes, snaps, fbcopy;
};
taken_totals taken{};

void (*takes[8])(vk_exec_stats *out);
int ntakes = 0;

uint64_t since(uint64_t now, uint64_t *last) {
  // A reset of the owner's counter (a new boot) starts the interval afresh.
  const uint64_t d = now >= *last ? now - *last : now;
  *last = now;
  return d;
}

}  // namespace

void vk_exec_stats_take(vk_exec_stats *out) {
  memset(out, 0, sizeof *out);
  out->draws = stat_draws;
  out->skipped = stat_skipped;
  out->skipped_held = stat_skipped_held.exchange(0, std::memory_order_relaxed);
  stat_draws = stat_skipped = 0;
  out->passes = since(stat_passes, &taken.passes);
  out->dispatches = since(stat_dispatches, &taken.dispatches);
  out->snap_bytes = since(stat_snap_bytes, &taken.snap_bytes);
  out->snaps = since(stat_snap_copies, &taken.snaps);
  out->fbcopy = since(stat_feedback_copies, &taken.fbcopy);
  memcpy(out->cmd_counts, op_counts, sizeof out->cmd_counts);
  out->exec_ms = double(exec_prof_ns) / 1e6;
  exec_prof_ns = 0;
  out->memo_program = prof_prog_memo;
  out->memo_pipeline = prof_pipe_memo;
  out->memo_of = prof_key_draws;
  prof_prog_memo = prof_pipe_memo = prof_key_draws = 0;
  out->hook_draws = prof_hook_draws;
  out->hook_known = prof_hook_known;
  prof_hook_draws = prof_hook_known = 0;
  out->alias_made = stat_alias_made;
  out->alias_renamed = stat_alias_renamed;
  out->alias_stencil_only = stat_alias_partial;
  out->alias_copied_later = stat_alias_copied;
  out->alias_live = stat_alias_live;
  stat_alias_made = stat_alias_renamed = stat_alias_partial = stat_alias_copied = 0;
  for (int i = 0; i < ntakes; i++) takes[i](out);
}

void exec_stats_add_take(void (*take)(vk_exec_stats *out)) {
  if (ntakes < int(sizeof takes / sizeof takes[0])) takes[ntakes++] = take;
}

uint64_t vk_exec_busy_ns(void) { return exec_busy_ns; }
uint64_t vk_exec_draws_total(void) { return cum_draws; }
uint64_t vk_exec_build_skips(void) { return cum_build_skips; }
uint64_t vk_exec_skips_total(void) { return cum_skips; }
void vk_exec_note_held(uint64_t draws) { stat_skipped_held.fetch_add(draws, std::memory_order_relaxed); }
