// The frame pacer (see pace.h).
#include "nvn/present/pace.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "nvn/interp/interp_sched.h"
#include "nvn/present/output_scale.h"
#include "nvn/present/slow_frame.h"
#include "nvn/queue/interp_time.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_diag.h"
#include "core/frames/rt_hitch.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

// Decides once per present whether the game should run in its 30 fps mode, published as
// g_pace_slow. pace_frame samples running clocks and counters, and pace_step turns them into
// per-frame differences, estimates what the frame would cost at 60 fps and records it in a ring of
// 60 frames. Enough expensive or late frames spread over the ring start a hold, and a long enough
// run of headroom ends it. Hitches open a grace in which frames stay out of the ring. Setting
// changes and requests to try 60 arrive through atomics that the next pace_step consumes.
RT_LOG_DEFINE(plog, "[pace] ");

extern thread_local uint64_t g_blocked_ns;
extern thread_local uint64_t g_submit_ns;
extern thread_local uint64_t g_gpu_wait_ns;
extern thread_local uint64_t g_rq_wait_ns;
extern thread_local uint64_t g_rq_lock_ns;
extern thread_local uint64_t g_present_ns;
extern thread_local uint64_t g_hooks_ns;
// The vsync count of the display service; absent in programs without it.
extern std::atomic<uint64_t> g_vsync_count __attribute__((weak));

namespace {

constexpr double kMs = 1e6;
constexpr uint64_t kSecond = 1000000000ull;
// Must equal the text output_scale_log passes to pace_hitch, since pace_step recognises a scale
// change by comparing the strings.
const char kScaleChange[] = "a render scale change";

struct pace_state {
  // Published.
  std::atomic<int> ncpu{0};
  // -1 until the first timed GPU frame, which pace_step reads as no GPU timing.
  std::atomic<double> gpu_avg{-1.0};
  std::atomic<uint8_t> try_60{0};
  // Clock time of the latest hitch; 0 means there has been none.
  std::atomic<uint64_t> hitch_at{0};
  char hitch_why[64] = "";
  // Holds the caller's pointer, not a copy, so the word must live until the next pace_step; string
  // literals do.
  std::atomic<const char *> reset_what{nullptr};
  pace_hud_info hud{};
  int hud_write = 0;
  // Decisions.
  bool first = true;
  uint64_t last_now = 0, last_blocked = 0, last_game = 0, last_render = 0, last_replay = 0;
  int64_t last_gpu = -1;
  uint64_t last_counters[6] = {};
  double avg = -1, rc_avg = -1;
  // Bits per frame: 1 over, 2 busy, 4 over by CPU time. nover, nbusy and ncpu are running counts
  // of these bits and must change together with the ring.
  uint8_t over[60] = {};
  float recent[60] = {};
  int nover = 0, nbusy = 0, idx = 0;
  // Set when a hold began with fewer than 12 busy frames, so mainly because frames were shown
  // late. The GPU limits for leaving such a hold are stricter.
  bool late_hold = false;
  // Grows 1, 2, 4, 8, 16 as returns to 60 fail quickly, and lengthens the headroom needed before
  // the next return.
  int backoff = 1;
  uint64_t back_at = 0;
  // The last return to 60 was asked for through pace_try_60, so its failure does not raise the
  // back-off.
  bool try_back = false;
  // Average GPU time at the last return to 60; after a failed return, it is the mark the GPU has
  // to beat.
  double gpu_back = -1;
  int cpu_clear = 0, clear = 0, calm = 0;
  bool gpu_said = false, bunch_said = false, dyn_said = false;
  uint64_t scene = 0;
  // Hitches.
  uint64_t grace_of = 0, grace_began = 0;
  int ign_n = 0, ign_all = 0, ign_late = 0, ign_busy = 0;
  char ign_why[64] = "";
  int settled = 0;
  uint64_t settled_of = 0;
  bool scale_settled = false;
  // Test switches.
  bool switches_read = false;
  bool decisions = true;
  long spike_ms = 0, spike_every = 60, spike_from = 2700, spike_until = 0;
  bool spike_idle = false;
  bool log_pace = false;
  uint64_t presents = 0;
};
pace_state g;
std::mutex hitch_lock;
uint64_t (*g_clock)(void) = plat_now_ns;

long env_long(const char *name, long fallback) {
  const char *v = getenv(name);
  return v && *v ? atol(v) : fallback;
}

void read_switches(void) {
  if (g.switches_read) return;
  g.switches_read = true;
  g.spike_ms = env_long("CORVHOST_SPIKE_MS", 0);
  g.spike_every = env_long("CORVHOST_SPIKE_EVERY", 60);
  // The interval is a divisor in pace_frame, so zero and negative values fall back to 60.
  if (g.spike_every < 1) g.spike_every = 60;
  g.spike_from = env_long("CORVHOST_SPIKE_FROM", 2700);
  g.spike_until = env_long("CORVHOST_SPIKE_UNTIL", 0);
  g.spike_idle = env_long("CORVHOST_SPIKE_IDLE", 0) != 0;
  const char *p = getenv("CORVHOST_PACE");
  // Decisions stop when the variable is set to 0 or to text that does not start with a number;
  // unset or empty leaves them on.
  g.decisions = !(p && *p && atoi(p) == 0);
  const char *l = getenv("CORVHOST_LOG_PACE");
  g.log_pace = l && *l;
}

// The counts go with the rings because they are only ever adjusted by differences. The zeros also
// delay a new hold: the median cannot reach 13 until at least 30 new frames are in.
void clear_rings(void) {
  memset(g.over, 0, sizeof g.over);
  memset(g.recent, 0, sizeof g.recent);
  g.nover = g.nbusy = g.idx = 0;
  g.ncpu.store(0, std::memory_order_relaxed);
}

void clear_headroom(void) { g.cpu_clear = g.clear = g.calm = 0; }

void hitch_now(const char *why, uint64_t now) {
  std::lock_guard<std::mutex> hold(hitch_lock);
  snprintf(g.hitch_why, sizeof g.hitch_why, "%s", why);
  // The time is stored after the text, with release order, so a reader that sees the new time also
  // finds the reason written. A clock value of 0 becomes 1, as 0 means no hitch.
  g.hitch_at.store(now ? now : 1, std::memory_order_release);
}

uint64_t fnv_scene(const char *level, uint64_t zone) {
  uint64_t h = 0x14650fb0739d0383ull;
  for (const char *p = level ? level : ""; *p; p++) {
    h ^= uint8_t(*p);
    h *= 0x100000001b3ull;
  }
  // 0 is reserved for no gameplay. The product is 0 only when h equals zone, because the
  // multiplier is odd, and that case returns 1 instead.
  return h == zone ? 1 : (h ^ zone) * 0x100000001b3ull;
}

double median60(void) { return pace_median60(g.recent); }

// Counts how many of the four 15-frame quarters hold at least one over frame. idx is the slot
// written next and so the oldest, which makes quarter 0 the oldest frames.
int quarters(void) {
  int q = 0;
  for (int k = 0; k < 4; k++) {
    bool any = false;
    for (int i = 0; i < 15; i++) any = any || (g.over[(g.idx + k * 15 + i) % 60] & 1);
    q += any;
  }
  return q;
}

}  // namespace

// The two middle values of the sorted ring are the 31st smallest and the
// largest of the 30 below it: a partition finds both without a full sort.
double pace_median60(const float recent[60]) {
  float s[60];
  // nth_element reorders its input, so it works on a copy and the ring keeps its frame order.
  memcpy(s, recent, sizeof s);
  std::nth_element(s, s + 30, s + 60);
  const float lower = *std::max_element(s, s + 30);
  return (double(lower) + double(s[30])) / 2.0;
}

void pace_hitch(const char *reason) { hitch_now(reason, g_clock()); }

namespace {
// The layers below report their hitches through the core's hook.
struct hitch_hook {
  // Runs during static initialisation, so the hook is in place before main.
  hitch_hook() { g_hitch_hook = pace_hitch; }
} g_hitch_hook_set;
}  // namespace

void pace_settings_changed(const char *word) {
  const char *text = nullptr;
  if (strcmp(word, "resolution") == 0) text = "a resolution setting change";
  if (strcmp(word, "upscaler") == 0) text = "an upscaler setting change";
  if (strcmp(word, "anti-aliasing") == 0) text = "an anti-aliasing setting change";
  if (!text) text = "an FPS target setting change";
  pace_hitch(text);
  interp_budget_reset();
  // The next pace_step takes the word and does the reset itself, so the decision fields are not
  // touched from here.
  g.reset_what.store(word, std::memory_order_release);
}

void pace_try_60(void) { g.try_60.store(1, std::memory_order_release); }
int pace_cpu_frames(void) { return g.ncpu.load(std::memory_order_relaxed); }
bool pace_target_30(void) { return g_settings.fps_target == 1 && g_settings.dynamic_resolution; }
double pace_gpu_frame_ms(void) { return g.gpu_avg.load(std::memory_order_relaxed); }

void pace_hud(pace_hud_info *out) {
  *out = g.hud;
  // The ring oldest first.
  const int n = g.hud.count;
  // Adding 120 keeps the index from going negative: with 3 periods stored and hud_write at 3 it
  // reads slots 0 to 2, and with a full ring and hud_write at 5 it starts at slot 5, the oldest.
  for (int i = 0; i < n; i++) out->periods[i] = g.hud.periods[(g.hud_write - n + i + 120) % 120];
  out->holding = pace_is_slow();
}

void pace_step(const pace_input &in) {
  read_switches();
  const uint64_t now = in.now;
  slow_frame_present(now, in.game_cpu);
  const bool first = g.first;
  const uint64_t period = first ? 0 : now - g.last_now;
  const uint64_t blocked = first ? 0 : in.blocked - g.last_blocked;
  const uint64_t game = first ? 0 : in.game_cpu - g.last_game;
  // A render CPU clock of 0 means unknown, so both this sample and the previous one must be
  // non-zero for a difference.
  const bool render_known = in.render_cpu != 0 && g.last_render != 0;
  int64_t render = render_known ? int64_t(in.render_cpu - g.last_render) : 0;
  // Replay time is taken out so that it does not count as the cost of rendering the game's own
  // frame.
  if (render_known && in.replay > g.last_replay) render -= int64_t(in.replay - g.last_replay);
  if (render < 0) render = 0;
  const double gpu_ms = in.gpu >= 0 && g.last_gpu >= 0 ? double(in.gpu - g.last_gpu) / kMs : -1.0;
  const uint64_t counters[6] = {in.rq_wait, in.gpu_wait, in.submit, in.present, in.hooks, in.rq_lock};
  uint64_t dc[6];
  for (int i = 0; i < 6; i++) dc[i] = counters[i] - g.last_counters[i];
  g.first = false;
  g.last_now = now;
  g.last_blocked = in.blocked;
  g.last_game = in.game_cpu;
  g.last_render = in.render_cpu;
  g.last_replay = in.replay;
  g.last_gpu = in.gpu;
  memcpy(g.last_counters, counters, sizeof counters);

  // Handled before the long-frame return below, so a reset is not lost when the change itself
  // stalls the frame. The exchange consumes the word even while decisions are off.
  if (const char *what = g.reset_what.exchange(nullptr, std::memory_order_acq_rel); what && g.decisions) {
    plog("%s setting changed: back-off cleared, trying 60\n", what);
    g_pace_slow.store(0);
    g.backoff = 1;
    g.back_at = 0;
    clear_headroom();
    g.scene = 0;
    clear_rings();
  }
  // The exchange comes first in the condition, so a request made while nothing is held is dropped
  // rather than kept for a later hold.
  if (g.try_60.exchange(0, std::memory_order_acq_rel) && g.decisions && pace_is_slow()) {
    plog("dynamic resolution looks for 60: trying 60\n");
    g_pace_slow.store(0);
    g.back_at = now;
    g.try_back = true;
    g.gpu_back = g.gpu_avg.load();
    clear_headroom();
    clear_rings();
    hitch_now("a try at 60", now);
  }
  // The first frame has no earlier sample to compare with, and a frame above 100 ms is a stall
  // that says nothing about steady cost. Both return before the averages and rings are touched;
  // the stall also opens a grace.
  if (first || period > 100 * 1000000ull) {
    clear_headroom();
    g.scene = 0;
    if (!first) {
      char why[64];
      snprintf(why, sizeof why, "a %.0f ms frame", double(period) / kMs);
      hitch_now(why, now);
    }
    return;
  }

  const double period_ms = double(period) / kMs, game_ms = double(game) / kMs, render_ms = double(render) / kMs;
  const uint64_t busy_ns = period > blocked ? period - blocked : 0;
  const double busy_ms = double(busy_ns) / kMs;
  // Estimates the cost at 60 fps from a frame longer than 25 ms by taking off half its game CPU
  // time, but at most half its busy time. With 18 ms busy and 12 ms of game CPU, the cost is 18 -
  // 6 = 12 ms.
  const double discount = period > 25 * 1000000ull ? std::min(game_ms / 2, busy_ms / 2) : 0.0;
  double cost = busy_ms - discount;
  const bool holding = pace_is_slow();
  // During a hold the render thread can be the real limit, so its time replaces a lower cost: 14
  // ms of render CPU turns the 12 ms above into 14.
  if (holding && render_known && render_ms > cost && render_ms < 60) cost = render_ms;
  g.avg = g.avg < 0 ? cost : g.avg + (cost - g.avg) * 0.05;
  if (gpu_ms >= 0) {
    // With the clamp, one outlier can raise the average by at most 5 ms.
    const double x = std::min(gpu_ms, 100.0);
    const double a = g.gpu_avg.load();
    g.gpu_avg.store(a < 0 ? x : a + (x - a) * 0.05);
  }
  if (render_known) g.rc_avg = g.rc_avg < 0 ? render_ms : g.rc_avg + (render_ms - g.rc_avg) * 0.05;

  if (period > 0) {
    pace_hud_info &h = g.hud;
    const bool start = h.presents == 0;
    h.presents++;
    h.periods[g.hud_write] = float(period_ms);
    g.hud_write = (g.hud_write + 1) % 120;
    if (h.count < 120) h.count++;
    auto ma = [start](double &x, double v) { x = start ? v : x + (v - x) * 0.05; };
    ma(h.fps, 1000.0 / period_ms);
    ma(h.game_cpu_pct, game_ms / period_ms * 100.0);
    if (render_known)
      ma(h.render_cpu_pct, render_ms / period_ms * 100.0);
    else
      h.render_cpu_pct = -1;
    if (gpu_ms >= 0) ma(h.gpu_pct, gpu_ms / period_ms * 100.0);
    ma(h.cost_ms, std::max(gpu_ms, std::max(game_ms, render_ms)));
  }

  if (g.log_pace)
    plog("period %.2f blocked %.2f busy %.2f cost %.2f ms (queue wait %.2f, cpu %.2f, render cpu %.2f, gpu %.2f, gpu "
         "wait %.2f, submit %.2f, present %.2f, hooks %.2f, lock %.2f)%s\n",
         period_ms, double(blocked) / kMs, busy_ms, cost, double(dc[0]) / kMs, game_ms, render_ms, gpu_ms,
         double(dc[1]) / kMs, double(dc[2]) / kMs, double(dc[3]) / kMs, double(dc[4]) / kMs, double(dc[5]) / kMs,
         in.gameplay ? "" : " (no gameplay)");

  // 25 ms lies midway between one and two 60 Hz intervals. During a hold or with the 30 fps
  // target, long periods are expected, so they are not late.
  const bool late = !holding && !pace_target_30() && period >= 25 * 1000000ull && in.gameplay;
  const bool busy = cost > 16.2;
  const bool over = late || busy;
  if (over) g_pace_over.fetch_add(1, std::memory_order_relaxed);
  const bool cpu_over = (render_known && g.rc_avg > 16.2) || game_ms - discount > 16.2;

  // Hitches and the grace after them.
  uint64_t hitch_at = g.hitch_at.load(std::memory_order_acquire);
  char hitch_why[64];
  {
    std::lock_guard<std::mutex> hold(hitch_lock);
    memcpy(hitch_why, g.hitch_why, sizeof hitch_why);
  }
  const bool scale_hitch = strcmp(hitch_why, kScaleChange) == 0;
  // A new hitch starts the count of good frames again.
  if (hitch_at && g.settled_of != hitch_at) {
    g.settled_of = hitch_at;
    g.settled = 0;
    g.scale_settled = false;
  }
  // Good frames are counted in total since the hitch, not in a row; a bad frame between them does
  // not reset the count.
  if (!busy && !late) {
    g.settled++;
    if (scale_hitch && g.settled >= 10) g.scale_settled = true;
  }
  // Each hitch gives one second of grace. After a scale change it lasts until 10 good frames have
  // passed, up to 4 seconds: reached at 0.6 s it still ends at 1 s, reached at 2.3 s it ends
  // there.
  const bool in_grace = hitch_at && (now - hitch_at < kSecond ||
                                     (scale_hitch && !g.scale_settled && now - hitch_at < 4 * kSecond));
  if (in_grace) {
    // A hitch inside a running grace replaces the reason and start time for the log, while the
    // counts of left-out frames go on.
    if (g.grace_of != hitch_at) {
      g.grace_of = hitch_at;
      g.grace_began = hitch_at;
      snprintf(g.ign_why, sizeof g.ign_why, "%s", hitch_why);
    }
    g.ign_all++;
    if (over) g.ign_n++;
    if (late) g.ign_late++;
    if (busy) g.ign_busy++;
    return;
  }
  if (g.ign_all > 0) {
    if (g.ign_n > 0) {
      const double lasted = double(now - g.grace_began) / 1e9;
      char tail[64] = "";
      if (lasted > 1.1) {
        if (g.scale_settled)
          snprintf(tail, sizeof tail, " (%.1f s until frames settled)", lasted);
        else
          snprintf(tail, sizeof tail, " (%.1f s, frames still late)", lasted);
      }
      plog("left out %d of %d frames after %s%s: %d late, %d busy\n", g.ign_n, g.ign_all, g.ign_why, tail, g.ign_late,
           g.ign_busy);
    }
    g.ign_n = g.ign_all = g.ign_late = g.ign_busy = 0;
  }

  // The 60-frame rings.
  const uint8_t bits = uint8_t((over ? 1 : 0) | (busy ? 2 : 0) | (cpu_over ? 4 : 0));
  const uint8_t old = g.over[g.idx];
  // The new frame's bit replaces that of the frame 60 back: a good frame over an old over frame
  // adds 0 - 1 = -1.
  g.nover += (bits & 1) - (old & 1);
  g.nbusy += ((bits >> 1) & 1) - ((old >> 1) & 1);
  g.ncpu.store(g.ncpu.load() + ((bits >> 2) & 1) - ((old >> 2) & 1), std::memory_order_relaxed);
  g.over[g.idx] = bits;
  // A late frame counts with its whole period if that is longer: 33.3 ms shown at a cost of 9 ms
  // is recorded as 33.3, so the median reflects missed frames.
  g.recent[g.idx] = float(late && period_ms > cost ? period_ms : cost);
  g.idx = (g.idx + 1) % 60;
  // The rings are filled even with decisions off, so pace_cpu_frames keeps answering.
  if (!g.decisions) return;

  // Most frames decide nothing that needs the median: found only when asked.
  double median_memo = -1;
  bool median_known = false;
  auto median = [&] {
    if (!median_known) {
      median_memo = median60();
      median_known = true;
    }
    return median_memo;
  };
  // The quarters matter only once 12 of the 60 frames are over.
  const int q = g.nover >= 12 ? quarters() : 0;
  const int ncpu = g.ncpu.load();

  if (!holding && g.backoff >= 2 && now - g.back_at > 60 * kSecond) {
    g.backoff = 1;
    plog("a minute at 60: headroom needed back to normal\n");
  }
  bool left_to_dyn = false;
  if (g.nover < 12) {
    g.bunch_said = g.dyn_said = false;
  } else if (!holding && median() >= 13) {
    if (q < 4 && !g.bunch_said) {
      g.bunch_said = true;
      plog("%d of the last 60 frames over 16.2 ms busy or shown late (%d by busy time), but bunched in %d of 4 "
           "quarters: not holding (yet)\n",
           g.nover, g.nbusy, q);
    }
    // State 2 means the dynamic factor can still go down. That only helps the GPU, so with 12 or
    // more frames over by CPU time the hold is not put off.
    if (output_scale_dynamic_state() == 2 && ncpu < 12) {
      left_to_dyn = true;
      if (!g.dyn_said) {
        g.dyn_said = true;
        plog("%d of the last 60 frames over 16.2 ms busy or shown late (%d by busy time, %d by CPU time): the GPU's, "
             "left to dynamic resolution (above its floor)\n",
             g.nover, g.nbusy, ncpu);
      }
    }
  }

  // A hold needs 12 over frames, at least one in each quarter, and a median of 13 ms. One burst of
  // 12 frames touches at most two quarters and does not start it.
  if (g.nover >= 12 && q == 4 && median() >= 13 && !holding && !left_to_dyn) {
    g_pace_slow.store(1);
    // The rings are kept here, so the expensive frames must first leave them before the maximum
    // can fall under 14.5 and headroom can count.
    clear_headroom();
    g.gpu_said = false;
    g.late_hold = g.nbusy < 12;
    // A hold within 20 seconds of a return that the pacer chose itself means it came back too
    // early, so the next one needs more proof.
    if (g.back_at && now - g.back_at < 20 * kSecond && !g.try_back) g.backoff = std::min(g.backoff * 2, 16);
    g.try_back = false;
    const char *why = ncpu >= 12 ? " - the CPU's" : output_scale_dynamic_state() == 1 ? " - dynamic resolution at its floor" : "";
    plog("frames don't fit 60 fps (%d of the last 60 over 16.2 ms busy or shown late, %d by busy time, %d by CPU "
         "time, median %.1f): holding the game's 30 fps mode%s%s\n",
         g.nover, g.nbusy, ncpu, median(), why, g.backoff >= 2 ? " (backing off)" : "");
    return;
  }
  if (!holding) return;

  float mx = 0;
  for (float v : g.recent) mx = std::max(mx, v);
  const uint64_t scene = in.gameplay ? fnv_scene(in.level, in.zone) : 0;
  // Headroom must be shown within one scene, so a new level or zone, or leaving gameplay, starts
  // the counts again.
  if (scene != g.scene) {
    g.scene = scene;
    clear_headroom();
  }
  const double gpu_avg = g.gpu_avg.load();
  const double limit = g.late_hold ? 13.0 : 15.0;
  // Without GPU timing the GPU cannot be judged: the CPU's figures decide.
  const bool gpu_timed = gpu_avg >= 0;
  const bool under = !gpu_timed || gpu_avg < limit;
  bool headroom = under;
  // After a failed return the GPU must have become cheaper: a return made at 14 ms needs an
  // average of 12 or less. After a hold for late frames it must be below 10 ms.
  if (gpu_timed && g.backoff > 1)
    headroom = headroom && (g.late_hold ? gpu_avg < 10.0 : (g.gpu_back >= 0 && gpu_avg <= g.gpu_back - 2.0));
  g.cpu_clear = scene && mx < 14.5 && g.avg < 11.0 ? g.cpu_clear + 1 : 0;
  // The back-off lengthens this only up to 4, so 60, 120 and then 240 frames.
  const int needed = std::min(g.backoff, 4) * 60;
  if (g.cpu_clear >= needed && !headroom && !g.gpu_said) {
    g.gpu_said = true;
    char before[64] = "";
    if (under && !g.late_hold && g.gpu_back >= 0) snprintf(before, sizeof before, " (%.1f before the failed return)", g.gpu_back);
    plog("%d gameplay frames with clear CPU headroom (%.1f ms a frame at 60 on average), but the GPU takes %.1f ms a "
         "frame%s: %s\n",
         g.cpu_clear, g.avg, gpu_avg, before, under ? "backing off, waiting for enough headroom" : "staying at 30");
  }
  g.clear = headroom && g.cpu_clear > 0 ? g.clear + 1 : 0;
  // The looser way out allows up to 4 over frames in the ring and does not ask for the extra GPU
  // margin, but takes longer: 150 frames at back-off 1 and 2400 at 16.
  g.calm = scene && under && g.nover < 5 && median() < 13.5 ? g.calm + 1 : 0;
  if (g.clear >= needed || g.calm >= 150 * g.backoff) {
    const bool by_clear = g.clear >= needed;
    char gpu[32];
    if (gpu_timed)
      snprintf(gpu, sizeof gpu, ", gpu %.1f ms", gpu_avg);
    else
      snprintf(gpu, sizeof gpu, ", gpu not timed");
    plog("%d frames with %s headroom on gameplay frames (%.1f ms a frame at 60 on average, median %.1f, at most "
         "%.1f%s): back to the game's own choice\n",
         by_clear ? g.clear : g.calm, by_clear ? "clear" : "enough", g.avg, median(), double(mx), gpu);
    g_pace_slow.store(0);
    // Starts both the 20 seconds in which a new hold counts as a failed return and the 60 seconds
    // after which the back-off is cleared.
    g.back_at = now;
    g.try_back = false;
    g.gpu_back = gpu_avg;
    clear_headroom();
    // Frames measured at 30 fps must not be judged as frames at 60, so the ring starts empty.
    clear_rings();
  }
}

// Must be called from the same thread every time: the counters are thread-local and the CPU clock
// is the calling thread's, so differences between threads would mean nothing.
uint64_t pace_frame(void) {
  read_switches();
  const uint64_t f = g.presents++;
  if (g.spike_ms > 0 && long(f) >= g.spike_from && (g.spike_until == 0 || long(f) < g.spike_until) &&
      (long(f) + 1) % g.spike_every == 0) {
    const uint64_t t0 = plat_now_ns();
    plat_sleep_until_ns(t0 + uint64_t(g.spike_ms) * 1000000ull);
    // Counting the sleep as blocked makes the frame late but not busy; without it the spike counts
    // as busy time.
    if (g.spike_idle) g_blocked_ns += plat_now_ns() - t0;
  }
  pace_input in{};
  in.now = g_clock();
  in.blocked = g_blocked_ns;
  in.game_cpu = plat_thread_cpu_ns();
  in.render_cpu = rq_render_cpu_ns();
  in.replay = interp_replay_ns(in.now);
  in.gpu = pace_gpu_ns();
  in.gameplay = game_in_play() && world_on_screen();
  in.level = game_level_name();
  in.zone = game_camera_zone();
  in.rq_wait = g_rq_wait_ns;
  in.gpu_wait = g_gpu_wait_ns;
  in.submit = g_submit_ns;
  in.present = g_present_ns;
  in.hooks = g_hooks_ns;
  in.rq_lock = g_rq_lock_ns;
  pace_step(in);
  // The symbol is weak, so its address is null in a program that does not define it and must be
  // tested before the load.
  return &g_vsync_count ? g_vsync_count.load(std::memory_order_relaxed) : 0;
}

void pace_reset_for_test(void) {
  g.~pace_state();
  // The atomics make the state non-assignable, so it is destroyed and built again in place. The
  // test clock is not part of it and stays set.
  new (&g) pace_state();
  g_pace_slow.store(0);
  g_pace_over.store(0);
}

void pace_clock_for_test(uint64_t (*now)(void)) { g_clock = now ? now : plat_now_ns; }
