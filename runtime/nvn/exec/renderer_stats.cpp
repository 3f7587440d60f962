/*
 * Collects the renderer's counters from the executor, submission, transient ring, recorder and GPU
 * timers and turns them into the FPS text, overlay values, slow-frame counters and log lines.
 * Interval counters are taken into one local snapshot per text and handed on by reference, because
 * taking them clears them. Cumulative counters are instead compared with previous values held in
 * file-level variables. Those variables and the returned text buffer have no lock, so the text,
 * overlay and hitch calls rely on running on the presenting thread. The profiling part is added
 * only when vk_exec_prof() is true.
 */
#include "nvn/exec/renderer_stats.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/exec/exec_stats.h"
#include "nvn/vulkan/device/vk_backend_info.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_counter.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/exec/vk_exec_init.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/device/vk_mem.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "platform/rt_log.h"

// The tag is empty here; the lines logged below carry their own, such as [skips], [vk] and
// [hitch].
RT_LOG_DEFINE(slog, "");

// The position is the reason number used by vk_skip_report::reasons and vk_skip_top::reason, so
// the order must match the code that counts skips. A thirteenth reason also means changing the
// size here, in the header and in the two bounds in log_skips.
const char *const vk_skip_reason_names[12] = {
    "no program",        "program missing a stage", "program building", "program failed",
    "pipeline building", "pipeline failed",         "compute building", "compute failed",
    "topology",          "debug skip list",         "hidden on purpose", "compute image not bound"};

namespace {

// Nanoseconds per millisecond: 16600000 ns divided by this prints as 16.6.
constexpr double kMs = 1e6;

// Appends to a fixed buffer; what does not fit is dropped.
struct text {
  char *buf;
  size_t cap, len;
  // vsnprintf returns the length the whole piece would have had, not what fitted, so len is
  // clamped to cap - 1, where the terminator sits. With cap 2048 and len 2040, a 20-character
  // piece stores 7 characters and sets len to 2047; each later add then returns at once. Without
  // the clamp, cap - len would wrap to a huge size on the next call.
  __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
    if (len + 1 >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf + len, cap - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = len + (size_t)n < cap ? len + (size_t)n : cap - 1;
  }
};

// Only unset and empty count as off. A value of "0" counts as set, so CORVHOST_VK_NO_KEY_MEMO=0
// makes the text say "key memo off".
bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

// Totals for the overlay: what the executor's draws, passes and dispatches
// grew by, added up at each read, so that they only grow when a new boot
// starts the executor's counters afresh.
struct hud_total {
  uint64_t last = 0, total = 0;
  // A value below the last one means the counter began again, so all of it is new. Reads of 500
  // and then 30 give totals of 500 and 530, where a plain subtraction would wrap.
  uint64_t take(uint64_t now) {
    total += now >= last ? now - last : now;
    last = now;
    return total;
  }
};
hud_total tot_draws, tot_passes, tot_dispatches;
int cmd_count_lines = 0;
uint64_t alias_calls = 0;
// The gpu_split and frame-wait values at the previous text.
uint64_t last_split[4] = {};
// Slots 0 to 2 are nanoseconds waited for slot, acquire and present; slot 3 is the number of
// presents they are divided by.
uint64_t last_frame_waits[4] = {};

// Taking the report clears the reason counters, so a second call in the same interval would lose
// counts for the first. Reasons with a zero count are left out of the line.
void log_skips(void) {
  vk_skip_report r{};
  if (!skip_stats_take(&r)) return;
  char buf[2048];
  text t{buf, sizeof buf, 0};
  t.add("[skips] %llu:", (unsigned long long)r.total);
  for (int i = 0; i < 12; i++)
    if (r.reasons[i]) t.add(" %s %llu", vk_skip_reason_names[i], (unsigned long long)r.reasons[i]);
  for (int i = 0; i < r.ntop && i < 4; i++) {
    const vk_skip_top &p = r.top[i];
    // The number comes from the report and is checked before it indexes the twelve names; one
    // outside the range prints as "?".
    const char *reason = p.reason >= 0 && p.reason < 12 ? vk_skip_reason_names[p.reason] : "?";
    t.add("%s %s: %s %llx (%016llx)", i ? "," : " | top", reason, p.compute ? "cs" : "vs",
          (unsigned long long)p.hash, (unsigned long long)p.key);
    if (!p.compute) t.add(" fs %llx (%016llx)", (unsigned long long)p.fs_hash, (unsigned long long)p.fs_key);
    t.add(" x%llu, for %llu s", (unsigned long long)p.count, (unsigned long long)p.seconds);
  }
  slog("%s\n", buf);
}

// The opcode counts run since start and are not per interval, so the three lines this prints in a
// process are growing totals, not separate samples.
void log_cmd_counts(const vk_exec_stats &e) {
  if (cmd_count_lines >= 3) return;
  cmd_count_lines++;
  char buf[2048];
  text t{buf, sizeof buf, 0};
  t.add("[vk] command counts:");
  for (int i = 0; i < 60; i++)
    if (e.cmd_counts[i]) t.add(" %d:%llu", i, (unsigned long long)e.cmd_counts[i]);
  slog("%s\n", buf);
}

// Appends to the caller's text, so what exceeds the 2048 bytes is cut from the end: the waits
// table goes first. It takes the timer, recorder, counter and wait statistics itself, while e and
// ss are the snapshots the caller has already taken.
void prof_segments(text &t, const vk_exec_stats &e, const vk_submit_stats &ss) {
  uint64_t game = 0, win = 0;
  vk_gpu_timer_prof_take(&game, &win);
  rec_stats r{};
  rec_stats_take(&r);
  t.add(" | gpu %.0f cpu exec %.0f draw %.0f (pre %.0f key %.0f dyn %.0f sets %.0f tex %.0f (upload %.0f) vtx %.0f) "
        "submit %.0f ms",
        (double)(game + win) / kMs, e.exec_ms, e.draw_ms, e.pre_ms, e.key_ms, e.dyn_ms, e.sets_ms, e.tex_ms,
        e.upload_ms, e.vtx_ms, (double)r.submit_ns / kMs);
  t.add(" | tex checks %llu samples %llu full %llu (%.1f MB, dynamic %llu)", (unsigned long long)e.tex_checks,
        (unsigned long long)e.tex_samples, (unsigned long long)e.tex_full, e.tex_full_mb,
        (unsigned long long)e.tex_dynamic);
  // Sites with 20 or fewer pass ends in the interval are left out to keep the line short.
  t.add(" | pass ends:");
  for (int i = 0; i < e.pass_end_sites && i < 32; i++)
    if (e.pass_end_count[i] > 20) t.add(" %u:%u", e.pass_end_site[i], e.pass_end_count[i]);
  if (e.heap_chunks) {
    t.add(" | heap chunks %d imported (%llu MB), %llu misses", e.heap_chunks, (unsigned long long)e.heap_chunk_mb,
          (unsigned long long)e.heap_misses);
    if (e.heap_lazy)
      t.add(", pointer scans %llu (%.2f MB), %llu skipped", (unsigned long long)e.pointer_scans, e.pointer_scan_mb,
            (unsigned long long)e.pointer_skipped);
  }
  t.add(" | views created %llu | counters gpu %llu | pace %s, %llu frames over", (unsigned long long)e.views_created,
        (unsigned long long)cq_stats_take(), pace_is_slow() ? "30" : "60", (unsigned long long)pace_frames_over());
  t.add(" | vcache %llu hit %llu in place %.1f MB copied, %llu queries %.2f ms, %llu pages written",
        (unsigned long long)e.vc_hits, (unsigned long long)e.vc_in_place, e.vc_copied_mb,
        (unsigned long long)e.vc_queries, e.vc_query_ms, (unsigned long long)e.vc_pages);
  t.add(" | tex unwritten %llu", (unsigned long long)e.tex_unwritten);
  t.add(" | const blocks %s: %llu reused %llu copied", env_set("CORVHOST_VK_NO_CBUF_LEAN") ? "full" : "lean",
        (unsigned long long)e.cbuf_reused, (unsigned long long)e.cbuf_copied);
  t.add(" | hook pass %llu draws, %llu with known textures", (unsigned long long)e.hook_draws,
        (unsigned long long)e.hook_known);
  t.add(" | key memo %s: program %llu pipeline %llu of %llu", env_set("CORVHOST_VK_NO_KEY_MEMO") ? "off" : "on",
        (unsigned long long)e.memo_program, (unsigned long long)e.memo_pipeline, (unsigned long long)e.memo_of);
  t.add(" | sets (reuse %s, batch %s, recycle %s): %llu reused %llu written, %llu allocated (%llu new from the pools "
        "in %llu calls), pool resets %llu %.2f ms%s",
        env_set("CORVHOST_VK_NO_SET_REUSE") ? "off" : "on", rec_set_batch() ? "on" : "off",
        rec_set_recycle() ? "on" : "off", (unsigned long long)e.sets_reused, (unsigned long long)e.sets_written,
        (unsigned long long)r.set_allocs, (unsigned long long)r.sets_fresh, (unsigned long long)r.set_calls,
        (unsigned long long)r.pool_resets, (double)r.pool_reset_ns / kMs, rec_on() ? " (on the recorder)" : "");
  t.add(" | slot wait %.1f ms", (double)ss.slot_wait_ns / kMs);
  t.add(" | recorder %s: %llu packets (%.1f MB) enqueue %.1f ms, busy %.1f ms (%llu wakes), waits: drain %llux %.1f "
        "ms, seq %llux %.1f ms, present %llux %.1f ms, full %llux %.1f ms, pipes %llux %.1f ms, dropped %llu",
        rec_on() ? "on" : "off", (unsigned long long)r.packets, (double)r.bytes / 1048576.0,
        (double)r.enqueue_ns / kMs, (double)r.busy_ns / kMs, (unsigned long long)r.wakeups,
        (unsigned long long)r.drains, (double)r.drain_ns / kMs, (unsigned long long)r.seq_waits,
        (double)r.seq_wait_ns / kMs, (unsigned long long)r.present_waits, (double)r.present_wait_ns / kMs,
        (unsigned long long)r.ring_full_waits, (double)r.ring_full_ns / kMs, (unsigned long long)r.pipe_waits,
        (double)r.pipe_wait_ns / kMs, (unsigned long long)r.dropped);

  uint64_t split[4];
  // When no split is available, the previous values stand in, so the differences come out as 0
  // instead of being made from an unfilled array.
  if (!vk_gpu_split_ns(split)) std::memcpy(split, last_split, sizeof split);
  uint64_t d[4];
  for (int i = 0; i < 4; i++) d[i] = split[i] - last_split[i];
  std::memcpy(last_split, split, sizeof split);
  // Slot 3 is the frame count; with no new frame the divisor is 1 to avoid dividing by zero.
  // Differences of 48, 8 and 64 ms over 4 frames give game 12.0, window 2.0 and span 16.0, and the
  // gap is the rest of the span, 2.0.
  const double frames = d[3] ? (double)d[3] : 1.0;
  const double g = (double)d[0] / kMs / frames, w = (double)d[1] / kMs / frames, s = (double)d[2] / kMs / frames;
  uint64_t fw[4], dw[4];
  for (int i = 0; i < 4; i++) {
    fw[i] = g_vk_frame_waits[i].load(std::memory_order_relaxed);
    dw[i] = fw[i] - last_frame_waits[i];
    last_frame_waits[i] = fw[i];
  }
  // These waits are averaged over presents, not over the GPU frames above, since the two counts
  // can differ in one interval. A slot wait of 30 ms over 60 presents prints as 0.5.
  const double presents = dw[3] ? (double)dw[3] : 1.0;
  t.add(" | gpu/frame game %.1f window %.1f span %.1f gap %.1f ms (%llu frames) | cpu wait/frame slot %.1f acquire "
        "%.1f present %.1f ms",
        g, w, s, s - g - w, (unsigned long long)d[3], (double)dw[0] / kMs / presents, (double)dw[1] / kMs / presents,
        (double)dw[2] / kMs / presents);

  vk_wait_reason waits[VK_WAIT_REASONS];
  const int n = vk_wait_table_take(waits);
  t.add(" | waits:");
  for (int i = 0; i < n; i++)
    t.add("%s%s %llux %.0f ms", i ? ", " : " ", waits[i].why, (unsigned long long)waits[i].count,
          (double)waits[i].ns / kMs);
}

// The hitch line's previous values.
uint64_t hitch_last_ns = 0, hitch_exec = 0, hitch_wait = 0, hitch_present = 0, hitch_draws = 0, hitch_submits = 0;

}  // namespace

// The order matters in one place: the executor's statistics are taken once and then shared by the
// command counts, the main text, the alias line and the profiling part. A second take would find
// the interval counters already cleared.
const char *renderer_stats(void) {
  static char buf[2048];
  text t{buf, sizeof buf, 0};
  buf[0] = 0;
  log_skips();
  shader_log_stale_builds();
  vk_exec_stats e{};
  vk_exec_stats_take(&e);
  log_cmd_counts(e);
  vk_submit_stats ss{};
  vk_submit_stats_take(&ss);
  const uint64_t upload = vk_transient_stats_take();
  t.add("%llu draws, %llu skipped (%llu in held frames), %llu passes, %llu dispatches, %llu flushes, wait %.0fms, "
        "compile %d, fbcopy %llu, upload %.1fMB, deferred %llu, snap %lluKB/%llu",
        (unsigned long long)e.draws, (unsigned long long)e.skipped, (unsigned long long)e.skipped_held,
        (unsigned long long)e.passes, (unsigned long long)e.dispatches, (unsigned long long)ss.flushes,
        (double)ss.wait_ns / kMs, vk_builds_pending(), (unsigned long long)e.fbcopy, (double)upload / 1048576.0,
        (unsigned long long)ss.deferred, (unsigned long long)(e.snap_bytes / 1024), (unsigned long long)e.snaps);
  if (e.alias_made) {
    // Counts only texts whose interval made aliases. The line is logged for the first six of those
    // and then for each thirtieth, at 30, 60 and so on.
    alias_calls++;
    if (alias_calls <= 6 || alias_calls % 30 == 0)
      slog("[vk] copy alias: %llu made, %llu renamed, %llu stencil-only, %llu copied later (live %d)\n",
           (unsigned long long)e.alias_made, (unsigned long long)e.alias_renamed,
           (unsigned long long)e.alias_stencil_only, (unsigned long long)e.alias_copied_later, e.alias_live);
  }
  if (vk_exec_prof()) prof_segments(t, e, ss);
  return buf;
}

// Reads running totals and takes no interval counters, so calling it does not disturb the numbers
// of the FPS text. The three hud_total values keep the results from falling when the executor's
// counters restart.
const char *renderer_hud(renderer_hud_info *out) {
  *out = renderer_hud_info{};
  // The executor's live counters, read on the thread that runs the lists
  // and presents: the overlay takes its differences when it likes.
  out->draws = tot_draws.take(vk_exec_draws_total());
  out->passes = tot_passes.take(stat_passes);
  out->dispatches = tot_dispatches.take(stat_dispatches);
  out->compiles = shader_compiles_total();
  out->gpu_ms = -1;
  vk_live_textures(&out->live_textures, &out->live_texture_bytes);
  vk_mem_heap heaps[VK_MAX_MEMORY_HEAPS];
  const uint32_t n = vk_mem_heaps(heaps, VK_MAX_MEMORY_HEAPS);
  for (uint32_t i = 0; i < n && i < VK_MAX_MEMORY_HEAPS; i++)
    if (heaps[i].device_local) out->device_local_used += heaps[i].usage;
  // The precision stops the read at the end of deviceName even if no terminator is found there,
  // and snprintf cuts the copy to fit out->device.
  snprintf(out->device, sizeof out->device, "%.*s", (int)sizeof g_vk.props.deviceName, g_vk.props.deviceName);
  out->backend = "Vulkan";
  return out->backend;
}

// Hands out the current values without clearing or remembering anything, so a caller that wants
// the growth must keep its own previous values. The three pointers must not be null.
void renderer_slow_counters(uint64_t *submissions, uint64_t *gpu_wait_ns, uint64_t *heap_imports) {
  *submissions = vk_submissions();
  *gpu_wait_ns = vk_cum_wait_ns();
  *heap_imports = gc_imports();
}

// Meant to be called once per frame, since each call compares the counters with those of the call
// before. The first call only stores them, because hitch_last_ns is still 0.
void vk_prof_frame(uint64_t frame, uint64_t now_ns) {
  if (!vk_exec_prof()) return;
  const uint64_t exec = vk_exec_busy_ns(), wait = vk_cum_wait_ns(),
                 present = g_vk_frame_waits[2].load(std::memory_order_relaxed), draws = vk_exec_draws_total(),
                 submits = vk_submissions();
  // A time before the last frame's (another clock's, a restart's) starts
  // the count again instead of wrapping into a hitch of millions of hours.
  if (hitch_last_ns && now_ns > hitch_last_ns && now_ns - hitch_last_ns > 50000000ull) {
    // The GPU waits are printed as a part of exec and not subtracted again. A gap of 80 ms with
    // exec 45 and present 20 leaves other at 15, whatever the waits were.
    const double dt = (double)(now_ns - hitch_last_ns) / kMs;
    const double ex = (double)(exec - hitch_exec) / kMs, pr = (double)(present - hitch_present) / kMs;
    slog("[hitch] frame %llu: %.0f ms = backend exec %.1f (of which GPU waits %.1f) + present %.1f + other %.1f; "
         "%llu draws, %llu submits, compiles %d pending\n",
         (unsigned long long)frame, dt, ex, (double)(wait - hitch_wait) / kMs, pr, dt - ex - pr,
         (unsigned long long)(draws - hitch_draws), (unsigned long long)(submits - hitch_submits),
         vk_builds_pending());
  }
  // Stored on each profiled call, also when no line was logged; otherwise the next hitch would be
  // charged with the work of all the frames since the last line.
  hitch_last_ns = now_ns;
  hitch_exec = exec;
  hitch_wait = wait;
  hitch_present = present;
  hitch_draws = draws;
  hitch_submits = submits;
}
