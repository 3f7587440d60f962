// The GPU budget of in-betweens (see interp_sched.h): how many of the wanted
// in-betweens fit the GPU and render-thread time a game frame leaves, with
// trials after a run of refused frames and a retreat when the game falls
// behind.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nvn/interp/interp_replay.h"
#include "nvn/interp/interp_sched.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_diag.h"
#include "platform/rt_log.h"

// Decides, once per call, how many of the wanted in-betweens may be made. interp_gpu_allowed
// normally divides the time left over by the measured cost of one in-between. When that gives none
// for long enough, it tries one anyway and judges the result by late frames and frame rate: a
// trial that holds is kept and may grow, and one that fails is ended with a longer wait before the
// next. The state lives in one unlocked global, and measurements come through the callbacks set
// with interp_budget_use, each with a fallback when null.
RT_LOG_DEFINE(ilog, "[interp] ");

namespace {

constexpr double kMs = 1e6;

// GPU budget.
// What the budget reads of the pacer and the render queue; the present path
// names the real ones, tests their own.
interp_budget_inputs in{};
uint64_t now_ns(void) { return in.now ? in.now() : plat_now_ns(); }
// Negative means not known; interp_gpu_allowed then skips the time calculation and returns its
// limit.
double gpu_frame_ms(void) { return in.gpu_frame_ms ? in.gpu_frame_ms() : -1; }
bool slow_now(void) { return in.slow && in.slow(); }
uint64_t render_cpu(void) { return in.render_cpu ? in.render_cpu() : 0; }

struct budget_state {
  uint64_t prev_call = 0;
  char level[64] = "";
  // state is 0 when the time calculation decides, 1 during a trial and 2 once a trial was kept.
  // wait counts calls in a row without budget, and a trial starts when it reaches wait_for.
  int wait_for = 60, wait = 0, state = 0;
  // made is the count handed out in states 1 and 2 and cap the most it may grow to; on is the last
  // calculated count, used for hysteresis.
  int n = 0, nlate = 0, made = 0, cap = 0, on = 0;
  bool slow_at_start = false;
  uint64_t window_start = 0;
  uint64_t prev_cpu = 0, prev_replay = 0;
  double avg = -1;
  int logs_fail = 0, logs_kept = 0;
};
budget_state bs;


void restart_window(uint64_t now) {
  bs.n = bs.nlate = 0;
  bs.window_start = now;
}

}  // namespace

// Counts extra frames over a base of 60: 120 and 144 give 1, 165 gives 2, and 240 or more gives 3.
// A rate of 90 would round up to 2, but is under 100 and gives 0.
int interp_mids_for_rate(double rate) {
  const long k = std::lround(rate / 60);
  if (rate < 100 || k <= 1) return 0;
  return int(std::min(k, 4L)) - 1;
}

void interp_budget_use(const interp_budget_inputs *inputs) {
  in = *inputs;
  interp_game_gpu_ms = in.gpu_frame_ms;
}

int interp_gpu_allowed(int wanted, double interval_ms) {
  static const bool budget_on = [] {
    const char *v = getenv("CORVHOST_INTERP_GPU_BUDGET");
    return !(v && strcmp(v, "0") == 0);
  }();
  if (!budget_on || wanted <= 0) return wanted;
  const double I = std::clamp(interval_ms, 16.667, 50.0);
  // Longer intervals lower the limit: 3 wanted at 16.667 ms stay 3, but at 33.3 ms round(4 * 0.5)
  // - 1 leaves 1. It never drops below 1 here.
  const int limit = std::min(wanted, std::max(int(std::lround((wanted + 1) * 16.667 / I)), 2) - 1);
  const uint64_t now = now_ns();
  const double dt = bs.prev_call ? double(now - bs.prev_call) / kMs : 0;
  bs.prev_call = now;
  const bool slow = slow_now();
  // A gap over 100 ms weighs 5, enough to fail a trial or a kept state by itself.
  int late = dt > 100 ? 5 : (slow ? dt > 50 : dt > 25) ? 1 : 0;
  const char *level = game_level_name();
  const bool level_changed = strncmp(level ? level : "", bs.level, sizeof bs.level - 1) != 0;
  if (level_changed) snprintf(bs.level, sizeof bs.level, "%s", level ? level : "");
  if (level_changed || interp_budget_reset_take() || dt > 1000) {
    bs.wait_for = 60;
    bs.wait = 0;
    if (dt > 1000) {
      restart_window(now);
      late = 0;
    }
  }
  const uint64_t cpu = render_cpu();
  const uint64_t replay = interp_replay_ns(now);
  if (cpu && bs.prev_cpu && cpu > bs.prev_cpu && dt < 100) {
    // Replay time is taken out, so that the average holds the render thread's own work and not the
    // cost of the in-betweens.
    const double grown = double(cpu - bs.prev_cpu) - double(replay - bs.prev_replay);
    const double x = std::max(0.0, grown) / kMs;
    bs.avg = bs.avg < 0 ? x : bs.avg + 0.1 * (x - bs.avg);
  }
  bs.prev_cpu = cpu;
  bs.prev_replay = replay;

  if (bs.state != 0) {
    bs.n++;
    bs.nlate += late;
    const bool turned_slow = slow && !bs.slow_at_start;
    bool bad = bs.nlate > (bs.state == 1 ? 4 : 2) || turned_slow;
    double fps = 0;
    if (bs.n >= 120) {
      const double secs = double(now - bs.window_start) / 1e9;
      fps = secs > 0 ? bs.n / secs : 1e9;
      if (fps < (slow ? 28.5 : 57)) bad = true;
    }
    // A kept count of 2 or more gives up one in-between at a time, and the lowered cap stops it
    // from growing back.
    if (bs.state == 2 && bs.made >= 2 && bad && !turned_slow) {
      bs.made--;
      bs.cap = bs.made;
      restart_window(now);
      return std::min(bs.made, limit);
    }
    if (bad) {
      // Doubles the wait after each failure, 60, 120, 240, then 480 at most.
      bs.wait_for = std::min(2 * bs.wait_for, 480);
      if (bs.logs_fail++ < 20)
        ilog("in-betweens %s: the game fell behind (%d late frames in %d, %.1f/s), off - next try in %d frames\n",
             bs.state == 1 ? "tried" : "kept", bs.nlate, bs.n, fps, bs.wait_for);
      bs.state = 0;
      bs.wait = 0;
      bs.on = 0;
    } else if (bs.n < 120) {
      return std::min(bs.made, limit);
    } else {
      if (bs.state == 1) {
        if (bs.logs_kept++ < 20) ilog("in-betweens tried with the GPU budget at none: the game held its rate, kept\n");
        bs.wait_for = 60;
      }
      if (bs.made < bs.cap) bs.made++;
      bs.state = 2;
      restart_window(now);
      return std::min(bs.made, limit);
    }
  }

  const double g = gpu_frame_ms();
  double replay_ms, compose_ms, game_ms;
  interp_img_averages(&replay_ms, &compose_ms, &game_ms);
  if (replay_ms < 0 || g < 0) return limit;
  if (g > 0 && game_ms > 0) replay_ms *= std::clamp(g / game_ms, 0.25, 4.0);
  const double per = std::max(compose_ms, 0.0) + replay_ms;
  if (per <= 0) return limit;
  // Hysteresis against flicker: at 16.667 ms with 11.5 ms of GPU time and 3 ms per in-between,
  // 0.85 leaves 2.7 ms and gives none, while 0.92 leaves 3.8 ms and keeps one that is already on.
  const double factor = bs.on > 0 ? 0.92 : 0.85;
  const double budget = I * factor - g;
  int k = budget > 0 ? int(budget / per) : 0;
  const double cpu_ms = interp_img_cpu_ms();
  if (bs.avg >= 0 && cpu_ms > 0) {
    const double left = I * factor - bs.avg;
    k = std::min(k, left > 0 ? int(left / cpu_ms) : 0);
  }
  k = std::min(k, limit);
  bs.on = k;
  if (k > 0) {
    bs.wait = 0;
    return k;
  }
  if (++bs.wait < bs.wait_for) return 0;
  bs.state = 1;
  restart_window(now);
  bs.slow_at_start = slow;
  bs.made = 1;
  bs.cap = limit;
  return 1;
}

// Leaves the input callbacks in place, and takes any pending reset request so that it cannot reach
// the next test.
void interp_budget_reset_for_test(void) {
  bs = budget_state{};
  interp_budget_reset_take();
  interp_img_reset();
}
