// The slow-frame report (see slow_frame.h).
#include "nvn/present/slow_frame.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/submit/slow_count.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "core/fatal/rt_diag.h"
#include "platform/rt_log.h"

// Compares the counters of two successive presents and, when the time between them is over the
// limit, writes what grew in between as one log line. slow_frame_present takes a snapshot, brings
// the level and the minute's window up to date, then has log_line subtract g.prev from the
// snapshot. g.prev is replaced last, because the line still needs the old one. A slow frame that
// gets no line is counted in the window, and close_window reports the counts at a later present.
RT_LOG_DEFINE(slog, "[slow] ")

extern thread_local uint64_t g_rq_wait_ns;
// Thread-local, so the figures are those of the thread that presents. rq_wait_item adds the replay
// share of a fence wait here as well as to g_rq_wait_ns, so the two waits in a line can overlap
// and do not add up.
extern thread_local uint64_t g_blocked_ns;
extern thread_local uint64_t g_present_ns;

namespace {

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSecond = 1000 * kMs;
constexpr int kLinesPerMinute = 20;

struct snapshot {
  uint64_t pipes, pipe_ns, hits, progs, prog_ns, tr, tr_ns, uploads, upload_bytes, hashes;
  uint64_t submissions, gpu_wait_ns, heap_imports;
  uint64_t render_cpu, game_cpu, rq_wait, blocked, present;
};

struct report_state {
  // -1 until the first present has read the environment.
  int64_t limit = -1;  // ns; 0 off
  uint64_t last = 0, frames = 0;
  snapshot prev{};
  char level[64] = "";
  uint64_t changed_at = 0;
  bool win_open = false;
  uint64_t win_start = 0, win_lines = 0, win_busy = 0, win_load = 0;
};
report_state g;

uint64_t load(const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); }

snapshot take(uint64_t game_cpu) {
  snapshot s{};
  s.pipes = load(g_slow.n_pipes);
  s.pipe_ns = load(g_slow.pipe_ns);
  s.hits = load(g_slow.n_hits);
  s.progs = load(g_slow.n_progs);
  s.prog_ns = load(g_slow.prog_ns);
  s.tr = load(g_slow.n_tr);
  s.tr_ns = load(g_slow.tr_ns);
  s.uploads = load(g_slow.n_uploads);
  s.upload_bytes = load(g_slow.upload_bytes);
  s.hashes = load(g_slow.n_hashes);
  renderer_slow_counters(&s.submissions, &s.gpu_wait_ns, &s.heap_imports);
  // The last value the render thread published, which can trail its real CPU time a little; it
  // stays 0 when items run inline.
  s.render_cpu = rq_render_cpu_ns();
  s.game_cpu = game_cpu;
  s.rq_wait = g_rq_wait_ns;
  s.blocked = g_blocked_ns;
  s.present = g_present_ns;
  return s;
}

// A counter's growth; a counter that went backwards grew by nothing.
uint64_t grew(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }
double ms(uint64_t ns) { return double(ns) / double(kMs); }
const char *plural(uint64_t n) { return n == 1 ? "" : "s"; }

// Reads the level name; a new one restarts the two seconds of loading.
void level_check(uint64_t now) {
  const char *name = game_level_name();
  if (!name) name = "";
  // Compares only the 63 characters that g.level can hold. A longer name compared whole would
  // differ from its cut copy at each check and restart the two seconds again and again.
  if (strncmp(name, g.level, sizeof g.level - 1) == 0) return;
  snprintf(g.level, sizeof g.level, "%s", name);
  g.changed_at = now;
}

// The game-state hooks may not know whether the game is in play: their
// answer then is "not in play" with the level name "-". A report that took
// that for loading would never say anything, so an unknown state counts as
// play.
bool in_play(void) { return game_in_play() != 0 || strcmp(g.level, "-") == 0; }

// The line's parts: " " before the first, ", " before the others, each only
// while the buffer has room.
struct line_text {
  char buf[640];
  size_t at = 0;
  int parts = 0;
  void raw(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (at + 1 >= sizeof buf) return;
    va_list ap;
    va_start(ap, fmt);
    const int w = vsnprintf(buf + at, sizeof buf - at, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote, so a cut text stops at the
    // terminator: at 600 with 60 wanted gives 639, not 660.
    if (w > 0) at = at + size_t(w) < sizeof buf ? at + size_t(w) : sizeof buf - 1;
  }
  void part(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (at + 1 >= sizeof buf) return;
    raw("%s", parts++ ? ", " : " ");
    va_list ap;
    va_start(ap, fmt);
    const int w = vsnprintf(buf + at, sizeof buf - at, fmt, ap);
    va_end(ap);
    if (w > 0) at = at + size_t(w) < sizeof buf ? at + size_t(w) : sizeof buf - 1;
  }
};

void log_line(uint64_t frame_ns, const snapshot &s, uint64_t longest, const char *kind) {
  const snapshot &p = g.prev;
  line_text t;
  t.raw("frame %llu %llu ms in %s:", (unsigned long long)renderer_present_count(),
        (unsigned long long)(frame_ns / kMs), g.level);
  const uint64_t pipes = grew(s.pipes, p.pipes), hits = grew(s.hits, p.hits);
  if (pipes) {
    t.part("%llu pipeline%s built (%.0f ms", (unsigned long long)pipes, plural(pipes), ms(grew(s.pipe_ns, p.pipe_ns)));
    if (hits) t.raw(", %llu from cache", (unsigned long long)hits);
    t.raw(")");
  }
  if (const uint64_t n = grew(s.progs, p.progs))
    t.part("%llu program%s compiled (%.0f ms)", (unsigned long long)n, plural(n), ms(grew(s.prog_ns, p.prog_ns)));
  if (const uint64_t n = grew(s.tr, p.tr))
    t.part("%llu shader%s translated (%.0f ms)", (unsigned long long)n, plural(n), ms(grew(s.tr_ns, p.tr_ns)));
  if (const uint64_t n = grew(s.uploads, p.uploads)) {
    const uint64_t bytes = grew(s.upload_bytes, p.upload_bytes);
    // From 1 MB up the size is shown in MB; below that KB are rounded up, so 1500 bytes read as 2
    // KB and a small upload never as 0.
    if (bytes >= (1u << 20))
      t.part("%llu texture upload%s %.1f MB", (unsigned long long)n, plural(n), double(bytes) / double(1u << 20));
    else
      t.part("%llu texture upload%s %llu KB", (unsigned long long)n, plural(n), (unsigned long long)((bytes + 1023) / 1024));
  }
  if (const uint64_t n = grew(s.hashes, p.hashes))
    t.part("%llu full texture hash%s", (unsigned long long)n, n == 1 ? "" : "es");
  if (const uint64_t n = grew(s.heap_imports, p.heap_imports))
    t.part("%llu heap import%s", (unsigned long long)n, plural(n));
  const uint64_t subs = grew(s.submissions, p.submissions);
  t.part("%llu submission%s", (unsigned long long)subs, plural(subs));
  t.part("gpu wait %.0f ms", ms(grew(s.gpu_wait_ns, p.gpu_wait_ns)));
  // With no earlier reading the difference would be the thread's whole CPU time so far, not this
  // frame's.
  if (p.render_cpu) t.part("render cpu %.0f ms", ms(grew(s.render_cpu, p.render_cpu)));
  t.part("game cpu %.0f ms", ms(grew(s.game_cpu, p.game_cpu)));
  t.part("queue wait %.0f ms", ms(grew(s.rq_wait, p.rq_wait)));
  t.part("vsync/pace wait %.0f ms", ms(grew(s.blocked, p.blocked)));
  const uint64_t present = grew(s.present, p.present);
  if (present >= kMs) t.part("present %.0f ms", ms(present));
  if (longest >= 5 * kMs) t.part("render thread longest: %s %.0f ms", kind ? kind : "?", ms(longest));
  slog("%s\n", t.buf);
}

void close_window(uint64_t now) {
  // The minute runs from the first slow frame, and only a present can close it, so the summary may
  // come later than 60 s.
  if (!g.win_open || now - g.win_start < 60 * kSecond) return;
  const uint64_t unlogged = g.win_busy + g.win_load;
  if (unlogged) {
    char why[128] = "";
    if (g.win_busy)
      snprintf(why, sizeof why, "%llu past the limit of %d lines", (unsigned long long)g.win_busy, kLinesPerMinute);
    if (g.win_load) {
      // Appends to the first reason if there is one, as in "3 past the limit of 20 lines, 5 during
      // loads".
      const size_t n = strlen(why);
      snprintf(why + n, sizeof why - n, "%s%llu during loads", n ? ", " : "", (unsigned long long)g.win_load);
    }
    slog("%llu more slow frame%s in the last minute, not logged (%s)\n", (unsigned long long)unlogged,
         plural(unlogged), why);
  }
  g.win_open = false;
  g.win_start = g.win_lines = g.win_busy = g.win_load = 0;
}

}  // namespace

void slow_frame_present(uint64_t now, uint64_t game_cpu) {
  if (g.limit < 0) {
    const char *v = getenv("CORVHOST_SLOW_FRAME_MS");
    // Unset or empty means 50; text that is not a number gives 0 from atol and so turns the report
    // off.
    const long limit_ms = v && *v ? atol(v) : 50;
    g.limit = limit_ms > 0 ? int64_t(limit_ms) * int64_t(kMs) : 0;
  }
  if (g.limit == 0) return;
  const snapshot s = take(game_cpu);
  // The render thread's longest item is asked at every present, so that a
  // line names one of its own frame, not the longest since the last line.
  const char *kind = nullptr;
  const uint64_t longest = rq_render_longest(&kind);
  // The first present has no predecessor and counts as 0 ns, which is never slow.
  const uint64_t frame_ns = g.last ? now - g.last : 0;
  g.last = now;
  // The name is looked at on one present in 16, and again below for a slow frame, so that its
  // decision rests on the current level.
  if (g.frames++ % 16 == 0) level_check(now);
  // Closed before this frame is judged, so a slow frame after the minute opens a new window
  // instead of joining the old counts.
  close_window(now);
  if (frame_ns > uint64_t(g.limit)) {
    level_check(now);
    if (!g.win_open) {
      g.win_open = true;
      g.win_start = now;
    }
    // A level change noticed at this very present makes the difference 0, so the frame counts as
    // loading and uses up none of the 20 lines.
    if (in_play() && now - g.changed_at >= 2 * kSecond) {
      if (g.win_lines < kLinesPerMinute) {
        g.win_lines++;
        log_line(frame_ns, s, longest, kind);
      } else {
        g.win_busy++;
      }
    } else {
      g.win_load++;
    }
  }
  // Stored after fast frames too, so that the next difference covers one frame only.
  g.prev = s;
}

void slow_frame_reset_for_test(void) { g = report_state{}; }
