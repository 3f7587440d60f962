/*
 * Counts skipped draws and dispatches by reason and by program, and hands the counts out as a
 * report. draw_skip feeds skip_note, which raises the reason's counter and finds or makes the
 * program's entry; skip_stats_take copies from both tables and empties them, so a report covers
 * the time since the one before. Only draw_skip's own counters run while the environment switch is
 * off.
 */
#include "nvn/exec/exec_skip.h"

#include <cstdlib>
#include <cstring>

#include "nvn/records/program_records.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/shader/shader_hash.h"
#include "nvn/exec/renderer_stats.h"
#include "platform/plat_clock.h"

uint64_t skip_n[SKIP_REASONS];
skip_entry skip_top[SKIP_TOP];
int skip_ntop = 0;

namespace {

int env_number_once(int &cache, const char *name) {
  if (cache < 0) {
    const char *e = getenv(name);
    // Unset, empty, "0" and non-numeric text all give 0. The answer replaces the -1, so the
    // environment is not read again.
    cache = e && *e && atoi(e) != 0 ? 1 : 0;
  }
  return cache;
}

int g_log_skips = -1;

bool is_compute_reason(int reason) {
  return reason == SKIP_COMPUTE_BUILDING || reason == SKIP_COMPUTE_FAILED || reason == SKIP_COMPUTE_IMAGE_UNBOUND;
}

}  // namespace

bool skip_stats_on(void) { return env_number_once(g_log_skips, "CORVHOST_LOG_SKIPS") != 0; }

void skip_note(int reason, int compute) {
  if (!skip_stats_on() || reason < 0 || reason >= SKIP_REASONS) return;
  skip_n[reason]++;
  // With no program bound both codes stay 0, so such skips share one entry per reason.
  uint64_t code = 0, fs_code = 0;
  const program_stage *first = nullptr, *frag = nullptr;
  if (const program_host *p = st.program) {
    first = &p->stages[compute ? NVN_STAGE_COMPUTE : NVN_STAGE_VERTEX];
    code = first->code;
    if (!compute) {
      frag = &p->stages[NVN_STAGE_FRAGMENT];
      fs_code = frag->code;
    }
  }
  for (int i = 0; i < skip_ntop; i++) {
    skip_entry &e = skip_top[i];
    if (e.reason == reason && e.code == code && e.fs_code == fs_code) {
      e.count++;
      return;
    }
  }
  int slot = skip_ntop;
  if (skip_ntop < SKIP_TOP) {
    skip_ntop++;
  } else {
    // A full table gives up its smallest count, the lowest index among equals. The newcomer starts
    // at 1, and the replaced program's skips live on only in the reason counters.
    slot = 0;
    for (int i = 1; i < SKIP_TOP; i++)
      if (skip_top[i].count < skip_top[slot].count) slot = i;
  }
  // Stages are hashed only here, for a new entry; repeats match on code addresses alone.
  skip_top[slot] = {reason, code, fs_code, first ? shader_stage_hash(first) : 0, frag ? shader_stage_hash(frag) : 0, 1,
                    plat_now_ns()};
}

void draw_skip(int reason) {
  stat_skipped++;
  cum_skips++;
  if (reason == SKIP_PROGRAM_BUILDING || reason == SKIP_PIPELINE_BUILDING) cum_build_skips++;
  skip_note(reason, 0);
}

bool skip_stats_take(vk_skip_report *out) {
  if (!skip_stats_on()) return false;
  memset(out, 0, sizeof *out);
  for (int i = 0; i < SKIP_REASONS; i++) {
    out->reasons[i] = skip_n[i];
    out->total += skip_n[i];
  }
  // The four largest counts, the earlier entry first among equal ones.
  bool taken[SKIP_TOP] = {};
  const uint64_t now = plat_now_ns();
  for (int k = 0; k < 4; k++) {
    int best = -1;
    for (int i = 0; i < skip_ntop; i++)
      if (!taken[i] && (best < 0 || skip_top[i].count > skip_top[best].count)) best = i;
    if (best < 0) break;
    taken[best] = true;
    const skip_entry &e = skip_top[best];
    vk_skip_top &t = out->top[out->ntop++];
    // The line prints each stage as "code address (stage hash)".
    t.reason = e.reason;
    t.compute = is_compute_reason(e.reason);
    t.hash = e.code;
    t.key = e.hash;
    t.fs_hash = e.fs_code;
    t.fs_key = e.fs_hash;
    t.count = e.count;
    // The comparison keeps the unsigned subtraction from wrapping; 2.9 seconds is reported as 2.
    t.seconds = now > e.first_ns ? (now - e.first_ns) / 1000000000ull : 0;
  }
  memset(skip_n, 0, sizeof skip_n);
  // Entries past this count are not read, and skip_note fills a whole entry before use, so the
  // table needs no clearing.
  skip_ntop = 0;
  return true;
}
