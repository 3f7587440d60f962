// The dynamic-resolution controller (see dynres.h).
#include "nvn/present/dynres.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nvn/present/output_scale.h"
#include "nvn/present/pace.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

// Chooses the render scale of the game from frame times and GPU milliseconds. dynres_step takes
// the time between two calls as a frame time, so it has to run once a frame; it follows window
// size, settings and menu, then adds a sample. About every quarter second decide turns the samples
// into averages, starts or ends a 30 fps hold, probes for 60 fps, and lowers or raises the factor
// by votes. All state sits in d without a lock, so the calls must not overlap. The clock is in
// seconds, durations and costs are in milliseconds.
RT_LOG_DEFINE(dlog, "[dynres] ");

// While this is null the menu counts as closed.
bool (*g_dynres_menu_open_hook)(void) = nullptr;

namespace {

// Holds and rates are counted in 60 Hz refreshes of 16.67 ms, so a hold of 2 is 33.3 ms, or 30
// fps.
constexpr double kVsync = 1000.0 / 60.0;
constexpr double kStep = 0.05;

// Everything the controller remembers between calls. A value of -1 means not measured or not
// running, and times such as -100 or -1e9 lie far enough back that every "how long ago" test
// starts out as long past.
struct dyn_state {
  double factor = 1.0, floor = 0.5;
  double prev_lines = -1, prev_floor = -1;
  bool started = false;
  // Holds.
  double hold_dt = 0, hold_w = -1, ref_g = -1, floor_g = -1;
  // Set by a resize during a hold: the next valid game time, measured at the new size, becomes
  // ref_g.
  bool ref_pending = false;
  int met_votes = 0, up_votes = 0, hold_miss = 0;
  // Probes.
  bool probing = false, pace_probe = false;
  // probe_wait is the pause in seconds before the next try at 60 fps. It doubles with each failure
  // up to 60 (10, 20, 40, 60) and returns to 10 when a probe holds.
  double probe_start = -100, probe_from = 1.0, probe_at = 0, probe_wait = 10, probe_fail_at = -1000,
         probe_fail_gw = 0, probe_ok_at = -100;
  int probe_good = 0;
  // Raise and lower timing.
  double raise_at = 0, raise_wait = 1, last_raise = -100, last_lower = -100, cool_until = 0;
  // Votes.
  uint8_t down_hist = 0;  // 4 bits, newest in bit 0
  int down_hist_n = 0;
  int fast_votes = 0;
  double down_gw[4] = {};
  int down_gw_n = 0;
  int good = 0;
  int jhist[4] = {}, lhist[4] = {};
  // Paced mode and its ceilings.
  bool paced = false;
  // Until pc_until no raise may reach pc_ceil, the factor at which frames last came late in paced
  // mode. pc_ref_f and pc_ref_g are the factor chosen below it and the game time seen there, which
  // can lift the ceiling early.
  double pc_ceil = 2.0, pc_until = -1e9, pc_set_at = -1e9, pc_hit_at = -1e9, pc_wait = 10, pc_ref_f = -1,
         pc_ref_g = -1;
  bool pc_checked = false;
  double pc_ok_f = -1, pc_ok_g = -1, pc_ok_at = -1e9;
  // The same kind of ceiling for paced mode while 30 fps is held, kept apart because a factor too
  // high for 60 may be fine at 30.
  double h_ceil = 2.0, h_until = -1e9, h_wait = 10, h_hit_at = -1e9, h_step_at = -1e9;
  double pace_hold_at = -1;
  // FPS target 30.
  bool target30 = false;
  // t30_cap is the most GPU time the game may use under the 30 fps target, 0 for no cap. t30_at is
  // the last time frames were not on time.
  double t30_cap = 0, t30_at = 0, t30_wait = 4, t30_off_at = -1e9;
  int t30_late = 0, t30_limits = 0;
  // Futile lowering.
  double chk_from = -1, chk_gw = 0, chk_pred = 0, chain_from = -1, chain_at = -1e9, futile_at = -1e9;
  int futile = 0;
  int oor = 0;  // decisions in a row with 60 out of reach
  // Window GPU time last measured, [0] with the factor below 1.0 and [1] at 1.0. They are kept
  // apart because the window step can cost more when it has to upscale.
  double w_below[2] = {-1, -1};
  double prev_G = -1, prev_W = -1;
  // The factor in use just before the 30 fps target began its hold; paced mode goes back to it
  // when the target is switched off.
  double f60 = -1;
  double up_at = -100, up_f = 1.0;
  // The sample window.
  float times[64] = {};
  int n = 0;
  double t0 = 0, last_call = -1;
  double gsum = 0, wsum = 0;
  int gcount = 0;
  bool menu_was_open = false;
  bool cost_changed = false;
  // Switches.
  bool switches_read = false, no_gpu = false, log_all = false;
};
dyn_state d;

// Puts a factor on the 0.05 grid, or on the floor when it is within half a step of it. The floor
// itself may lie off the grid: with a floor of 0.5, 0.72 becomes 0.70 and 0.52 becomes 0.5.
double snap(double x) {
  if (x <= d.floor + 0.025 - 1e-6) return d.floor;
  return std::min(1.0, std::max(d.floor, std::round(x / kStep) * kStep));
}

// Rounds down to the grid. The small addition keeps a value such as 0.7, whose quotient may come
// out just under 14, from losing a whole step.
double grid_floor(double x) { return std::floor(x / kStep + 1e-6) * kStep; }

bool holding(void) { return d.hold_dt > 0; }
int hold_vsyncs(void) { return int(std::lround(d.hold_dt / kVsync)); }
bool upscaler_on(void) { return g_settings.upscaler == 2; }

void restart_samples(double now) {
  d.n = 0;
  d.t0 = now;
  d.gsum = d.wsum = 0;
  d.gcount = 0;
}

// Starts a hold with G as the reference for both ref_g and floor_g. Later the floor's cost is
// predicted as G * floor_g / ref_g, so the ratio of the two matters and not their size. The votes
// restart because they were cast against the old rate.
void set_hold(int vsyncs, double G, double W) {
  d.hold_dt = vsyncs * kVsync;
  d.hold_w = W;
  d.ref_g = d.floor_g = G;
  d.met_votes = d.up_votes = d.hold_miss = 0;
}

void end_hold(void) {
  d.hold_dt = 0;
  d.met_votes = d.up_votes = d.hold_miss = 0;
}

// Carries the load change since the last reference over to the floor's cost. With ref_g 10,
// floor_g 6 and a new G of 12, floor_g becomes 7.2 and ref_g 12. A missing G (-1) changes nothing.
void rescale_ref(double G) {
  if (d.ref_g > 0 && G > 0) d.floor_g *= G / d.ref_g;
  if (G > 0) d.ref_g = G;
}

void clear_votes(void) {
  d.down_hist = 0;
  d.down_hist_n = 0;
  d.down_gw_n = 0;
  d.good = 0;
}

// The window GPU ms expected at factor f from the current factor c.
double window_cost(double f, double c, double W) {
  // The window cost changes only when a move crosses 1.0. Without a measurement for the other
  // side, the upscaler is assumed to double the window time below 1.0.
  const bool f_full = f >= 0.999999, c_full = c >= 0.999999;
  if (f_full == c_full) return W;
  if (f_full) return d.w_below[1] >= 0 ? d.w_below[1] : upscaler_on() ? W / 2 : W;
  return d.w_below[0] >= 0 ? d.w_below[0] : upscaler_on() ? 2 * W : W;
}

// One step down from c, allowing for the extra window cost of leaving 1.0.
double step_down(double c, double Gp, double Wp) {
  const double r = snap(c - kStep);
  if (Gp > 0 && c >= 0.999999) {
    const double at_full = d.w_below[1] >= 0 ? d.w_below[1] : Wp;
    const double e = window_cost(r, 1.0, Wp) - at_full;
    if (e > 0) {
      // Game time goes with the square of the factor, so the step must save e on top of its own
      // share: Gp * h * h + e = Gp * r * r. With Gp 10, r 0.95 and e 1 this gives sqrt(0.9025 -
      // 0.1) = 0.896, so 0.85 instead of 0.95. The drop is limited to 0.3.
      const double v = r * r - e / Gp;
      const double h = v <= 0 ? d.floor : std::floor(std::sqrt(v) / kStep + 1e-6) * kStep;
      return snap(std::max(h, c - 0.3));
    }
  }
  return r;
}

// In paced mode the next raise waits 2 s, or 4 s when the factor is within a step of a ceiling set
// in the last two minutes, so that late frames can show up before another step.
void note_raise(double now) {
  d.up_at = now;
  d.up_f = d.factor;
  if (d.paced) {
    const bool near = std::fabs(d.factor - d.pc_ceil) <= 0.050001 && now - d.pc_set_at < 120;
    d.raise_at = std::max(d.raise_at, now + (near ? 4.0 : 2.0));
  }
}

// Puts v in front, drops the oldest of four entries and returns the sum of those left.
int push4(int *hist, int v) {
  memmove(hist + 1, hist, sizeof(int) * 3);
  hist[0] = v;
  return hist[0] + hist[1] + hist[2] + hist[3];
}

// The figures of one decision.
struct figures {
  int frames, spikes, kept, j, late;
  double median, T, G, W, GW;
  bool valid;
};

// Condenses the sample window. Frames over three times the median are spikes and stay out of the
// mean T, so one loading hitch can't lower the factor. It needs at least one sample; decide runs
// with four or more.
figures take_figures(void) {
  figures f{};
  f.frames = d.n;
  float s[64];
  memcpy(s, d.times, sizeof(float) * d.n);
  std::sort(s, s + d.n);
  f.median = d.n % 2 ? s[d.n / 2] : (double(s[d.n / 2 - 1]) + s[d.n / 2]) / 2.0;
  double sum = 0;
  for (int i = 0; i < d.n; i++) {
    const double t = d.times[i];
    if (t > 3 * f.median) {
      f.spikes++;
      continue;
    }
    f.kept++;
    sum += t;
    // 25 ms is one and a half refreshes, so j counts the frames that missed a refresh at 60 fps.
    // late is the same idea for a hold, 41.7 ms at 30 fps.
    if (t >= 25.0) f.j++;
    if (holding() && t >= 1.25 * d.hold_dt) f.late++;
  }
  f.T = f.kept ? sum / f.kept : f.median;
  // GPU figures count when at least half the frames brought one; otherwise G, W and GW are all -1
  // and the decision rests on frame times.
  f.valid = d.gcount > 0 && 2 * d.gcount >= d.n;
  f.G = f.valid ? d.gsum / d.gcount : -1;
  f.W = f.valid ? d.wsum / d.gcount : -1;
  f.GW = f.valid ? f.G + f.W : -1;
  return f;
}

double budget_now(const figures &f) {
  // 87% of the frame: 14.5 ms at 60 fps and 29.0 ms in a 30 fps hold. A cap of 18.4 ms on the game
  // with a window step of 4 ms brings the latter down to 22.4.
  double b = holding() ? 0.87 * d.hold_dt : 14.5;
  if (d.t30_cap > 0 && f.valid) b = std::min(b, f.W + d.t30_cap);
  return b;
}

// One decision over the sample window. The order matters: the steps up to 10 may start or end a
// hold, and the budget and votes of step 13 depend on it. new_hold keeps step 13 from raising, or
// counting a miss, on figures taken before the hold began.
void decide(double now) {
  const figures f = take_figures();
  const double G = f.G, W = f.W, GW = f.GW, T = f.T;
  const double old = d.factor;
  bool new_hold = false;

  // 1. FPS target 30.
  const bool t30 = pace_target_30();
  if (t30 && f.valid && hold_vsyncs() < 2) {
    if (!holding()) d.f60 = d.factor;
    set_hold(2, G, W);
    d.t30_cap = 0;
    d.t30_wait = 4;
    d.t30_off_at = -1e9;
    d.t30_late = 0;
    d.t30_at = now;
    new_hold = true;
    dlog("FPS target 30: holding 30 fps (game %.1f + window %.1f ms at %.2f)\n", G, W, d.factor);
  }

  // 2. The pacer's hold.
  if (!holding() && !t30) {
    const bool slow = pace_is_slow();
    if (slow && d.pace_hold_at < 0) d.pace_hold_at = now;
    if (!slow && d.pace_hold_at >= 0) {
      // The time the pacer spent at 30 fps tells nothing about 60, so it is added to a ceiling
      // that is still running.
      if (now < d.pc_until) d.pc_until += now - d.pace_hold_at;
      d.pace_hold_at = -1;
      note_raise(now);
    }
  }

  // 3. A changed window cost.
  if (d.cost_changed) {
    d.cost_changed = false;
    d.w_below[0] = d.w_below[1] = -1;
    if (holding()) {
      dlog("window step setting changed: hold at %.0f fps ended\n", 1000.0 / d.hold_dt);
      end_hold();
      d.probe_wait = 10;
    }
  }

  // 4. Window costs and the hold's window time.
  if (f.valid) {
    // Windows with spikes, and in paced mode those with late frames, would store a distorted
    // window cost.
    if (f.spikes == 0 && (f.j == 0 || !d.paced)) d.w_below[d.factor >= 0.999999 ? 1 : 0] = W;
    if (holding()) {
      if (d.hold_w < 0 || (t30 && std::fabs(W - d.hold_w) > std::max(0.25 * d.hold_w, 1.0))) d.hold_w = W;
      if (d.ref_pending && G > 0) {
        d.ref_g = G;
        d.ref_pending = false;
      }
    }
  }

  // 5. A faster rate while holding.
  if (holding() && f.valid && G > 0 && !new_hold) {
    const int nv = hold_vsyncs();
    const double B = (nv - 1) * kVsync;
    const bool met = nv >= 3 && T <= 1.05 * B && GW <= 0.9 * 0.87 * B;
    d.met_votes = met ? d.met_votes + 1 : 0;
    // The game's time at the floor under the present load, scaled from the pair kept since the
    // hold began.
    const double pred = d.ref_g > 0 ? G * d.floor_g / d.ref_g : G;
    // From a 30 fps hold the limit is 11.6 ms, 80% of the 14.5 ms budget at 60. The margin and the
    // eight votes in a row keep the hold from ending on a brief light scene.
    const bool fits = W + pred <= (nv == 2 ? 11.6 : 0.8 * 0.87 * B);
    d.up_votes = fits ? d.up_votes + 1 : 0;
    const bool by_met = d.met_votes >= 4, by_fit = d.up_votes >= 8;
    const bool time = now >= d.probe_at || (by_met && d.probe_wait <= 10);
    if ((by_met || by_fit) && time && !(nv == 2 && t30)) {
      if (nv == 2) {
        dlog("the floor would fit 60 fps now (game %.1f ms at %.2f: ~%.1f at %.2f, window %.1f): looking for it\n", G,
             d.factor, pred, d.floor, W);
        // The factor stays as it is here; with the hold gone, the budget falls to 14.5 ms and step
        // 13 lowers it if need be.
        end_hold();
        d.probing = true;
        d.pace_probe = false;
        d.probe_start = now;
        d.probe_from = d.factor;
        d.probe_good = 0;
        pace_try_60();
      } else {
        const double lowered = grid_floor(std::sqrt(std::max(0.9 * 0.87 * B - W, 0.0) / G) * d.factor);
        const double nf = std::max(d.floor, std::min(d.factor, lowered));
        const double g_now = G;
        set_hold(nv - 1, G, W);
        new_hold = true;
        d.probe_at = now + d.probe_wait;
        if (by_met)
          dlog("frames already meet %.0f fps (every %.1f ms, game %.1f + window %.1f ms at %.2f): holding %.0f fps\n",
               1000.0 / B, T, G, W, d.factor, 1000.0 / B);
        else
          dlog("the floor would fit %.0f fps now (game %.1f ms at %.2f: ~%.1f at %.2f, window %.1f): holding %.0f "
               "fps, %.2f -> %.2f\n",
               1000.0 / B, G, d.factor, pred, d.floor, W, 1000.0 / B, d.factor, nf);
        if (nf != d.factor) {
          d.factor = nf;
          rescale_ref(g_now);
        }
      }
    }
  }

  // 6. Held at 30 while the floor would fit: the GPU's clock may be down.
  const bool paced30 = d.paced && f.valid && hold_vsyncs() == 2;
  if (hold_vsyncs() == 2 && !t30 && !new_hold) {
    const double pred = f.valid ? (d.ref_g > 0 ? W + G * d.floor_g / d.ref_g : GW) : -1;
    const bool cond = (pred >= 0 && pred < 0.7 * d.hold_dt) || paced30;
    // Without paced mode a new try needs either two minutes since the last failure, which must
    // have been no worse than about one refresh of GPU time, or a prediction at least 10% below
    // the cost that failed.
    const bool allowed = paced30 || (now - d.probe_fail_at > 120 && d.probe_fail_gw <= 16.675) ||
                         (pred >= 0 && pred < 0.9 * d.probe_fail_gw);
    if (cond && now >= d.probe_at && allowed) {
      dlog("held at 30 with the GPU %.0f%% busy at the floor (game %.1f + window %.1f ms at %.2f): its clock may be "
           "down, trying 60 at %.2f\n",
           pred >= 0 ? pred / d.hold_dt * 100.0 : 0.0, G, W, d.factor, d.floor);
      pace_try_60();
      end_hold();
      d.probing = true;
      d.pace_probe = false;
      d.probe_start = now;
      d.probe_from = d.factor;
      d.probe_good = 0;
      // The probe starts from the floor, the cheapest factor, and probe_from remembers the way
      // back.
      d.factor = d.floor;
    }
  }

  // 7. The pacer holds 30 while probing: the probe failed.
  if (d.probing && pace_is_slow() && now - d.probe_start > 4) {
    d.probe_wait = std::min(2 * d.probe_wait, 60.0);
    d.probe_fail_at = now;
    d.probe_fail_gw = f.valid ? GW : d.probe_fail_gw;
    if (!d.pace_probe) {
      dlog("60 fps didn't fit at %.2f: back to %.2f\n", d.factor, d.probe_from);
      d.factor = d.probe_from;
    }
    d.probing = false;
    d.probe_at = now + d.probe_wait;
  }

  // 8. Paced mode: try 60 after the pacer held 30 for a while.
  if (d.paced && pace_is_slow() && d.pace_hold_at >= 0 && now - d.pace_hold_at >= d.probe_wait &&
      now >= d.probe_at && !d.probing && pace_cpu_frames() <= 5) {
    dlog("the frame pacer has held 30 fps for %.0f s (game %.1f + window %.1f ms at %.2f): trying 60 at %.2f%s\n",
         now - d.pace_hold_at, G, W, d.factor, d.factor, "");
    pace_try_60();
    d.probing = true;
    d.pace_probe = true;
    d.probe_start = now;
    d.probe_from = d.factor;
    d.probe_good = 0;
    d.probe_at = now + d.probe_wait;
  }

  // 9. FPS target 30: a cap on the game's GPU time.
  if (hold_vsyncs() == 2 && t30 && !paced30) {
    // A late frame counts against the GPU only if the GPU was busy for more than 40% of the hold,
    // 13.3 ms at 30 fps; a nearly idle GPU wouldn't gain from a smaller image.
    const bool late_dec = f.valid && GW > 0.4 * d.hold_dt && T > 1.06 * d.hold_dt && f.spikes == 0;
    d.t30_late = late_dec ? d.t30_late + 1 : 0;
    if (d.t30_late >= 3 && now >= d.cool_until && f.valid) {
      // A cap is 92% of the present game time, and while one is in force it can only tighten: G 20
      // gives 18.4, and a later G of 18 gives 16.6.
      const double cap = d.t30_cap > 0 ? std::min(0.92 * G, d.t30_cap) : 0.92 * G;
      if (d.t30_cap <= 0) {
        // Frames late again within 15 s of lifting the cap mean it was lifted too soon, so the
        // next one stays twice as long, at most 60 s.
        if (now - d.t30_off_at < 15)
          d.t30_wait = std::min(2 * d.t30_wait, 60.0);
        else if (now - d.t30_off_at > 30)
          d.t30_wait = 4;
        dlog("FPS target 30: frames every %.1f ms with game %.1f + window %.1f ms at %.2f: game kept under %.1f ms "
             "(lifted after %.0f s on time)\n",
             T, G, W, d.factor, cap, d.t30_wait);
      } else {
        dlog("FPS target 30: frames every %.1f ms with game %.1f + window %.1f ms at %.2f: game kept under %.1f ms\n", T,
             G, W, d.factor, cap);
      }
      d.t30_cap = cap;
      d.t30_limits++;
      d.t30_late = 0;
    }
    if (late_dec || T > 1.02 * d.hold_dt) d.t30_at = now;
    if (d.t30_cap > 0 && now - d.t30_at >= d.t30_wait) {
      dlog("FPS target 30: frames on time for %.0f s, the cap (game %.1f ms) lifted\n", now - d.t30_at, d.t30_cap);
      d.t30_cap = 0;
      d.t30_off_at = now;
    }
  }

  // Worked out after the steps above because a hold or cap they set changes it; step 10 does it
  // again when it starts a hold.
  double budget = budget_now(f);

  // 10. 60 out of reach.
  const int vs = int(std::floor(T / kVsync + 0.1));
  // Already at the floor, over budget and at two refreshes a frame, with the frame at least a
  // quarter longer than the GPU work: 20 ms of work shown every 33.3 ms. Lowering can't help any
  // more, so after four such decisions in a row a steady 30 replaces missed 60s.
  if (!holding() && d.factor <= d.floor + 1e-6 && f.valid && GW > 14.5 && vs >= 2 && T >= 1.25 * GW &&
      now - d.probe_start >= 1.5) {
    if (++d.oor >= 4) {
      d.oor = 0;
      set_hold(2, G, W);
      new_hold = true;
      if (d.probing) {
        d.probe_wait = std::min(2 * d.probe_wait, 60.0);
        if (now - d.probe_start < 8) {
          d.probe_fail_gw = GW;
          d.probe_fail_at = now;
          if (d.factor < d.probe_from) {
            dlog("60 fps didn't fit: back to %.2f\n", d.probe_from);
            d.factor = d.probe_from;
          }
        }
        // A probe that ends here has failed. A hold needed within 30 s of a successful probe also
        // doubles the wait, so that the rate doesn't flip back and forth.
        d.probing = false;
      } else if (now - d.probe_ok_at < 30) {
        d.probe_wait = std::min(2 * d.probe_wait, 60.0);
      }
      d.probe_at = now + d.probe_wait;
      budget = budget_now(f);
      if (W >= 6.667 || W >= G)
        dlog("window step %.1f ms is the limit (game %.1f ms at %.2f, a frame every %.1f ms): 60 fps out of reach, "
             "holding %.0f fps; the factor goes up while G + W fits %.1f ms\n",
             W, G, d.factor, T, 1000.0 / d.hold_dt, budget);
      else
        dlog("game %.1f + window %.1f ms at %.2f (a frame every %.1f ms): 60 fps out of reach, holding %.0f fps; the "
             "factor goes up while G + W fits %.1f ms\n",
             G, W, d.factor, T, 1000.0 / d.hold_dt, budget);
    }
  } else {
    d.oor = 0;
  }

  // 11. A probe that holds.
  if (d.probing && !holding()) {
    // A pace probe is judged by late frames, as its GPU times are not trusted to predict 60 fps;
    // the others must fit 14.5 ms. Four good decisions confirm either kind.
    const bool good = d.pace_probe ? f.j < 2 && !pace_is_slow() : f.valid && GW <= 14.5;
    if (good && T < 20) d.probe_good++;
    if (d.probe_good >= 4 || (d.pace_probe && now - d.probe_start > 8 && !pace_is_slow())) {
      d.probing = false;
      d.probe_ok_at = now;
      d.probe_wait = 10;
      d.probe_good = 0;
    }
  }

  // 12. Futile lowering: the saving predicted from the last lowering did not come.
  if (d.chk_from > 0) {
    if (d.factor >= d.chk_from - 1e-9) {
      d.chk_from = -1;
    } else if (f.spikes == 0 && !holding() && f.valid) {
      // Step 13.8 left the cost before the lowering and the one predicted after it. From 0.80 to
      // 0.75 with game 14 and window 4 ms the prediction is 12.3 + 4, a saving of 1.7 ms; less
      // than 0.56 ms really saved counts as futile.
      const double predicted = d.chk_gw - d.chk_pred, real = d.chk_gw - GW;
      const double from = d.chk_from;
      d.chk_from = -1;
      if (now - d.futile_at > 120) d.futile = 0;
      if (predicted >= 0.5 && real < 0.33 * predicted && f.j < 2) {
        d.futile++;
        d.futile_at = now;
        char line[320];
        snprintf(line, sizeof line,
                 "%.2f -> %.2f saved %.1f of a predicted %.1f ms (gpu %.1f -> %.1f ms = game %.1f + window %.1f, "
                 "frames every %.1f ms)",
                 from, d.factor, real, predicted, d.chk_gw, GW, G, W, T);
        if (d.futile == 1) {
          dlog("%s\n", line);
        } else {
          // A second futile lowering, with neither a useful one nor a raise between them and at
          // most two minutes apart, turns paced mode on for good: only dynres_reset_for_test
          // clears it. The factor returns to where the run of lowerings began, since those steps
          // gained nothing.
          d.paced = true;
          if (d.chain_from > 0) d.factor = std::max(d.factor, d.chain_from);
          dlog("%s: the GPU's clock follows the load, back to %.2f; from now on down only when frames come late\n", line,
               d.factor);
        }
      } else if (f.j < 2) {
        d.futile = 0;
      }
    }
  }

  // 13. Lower or raise.
  const bool P = d.paced && f.valid && !holding();
  const bool pacer_busy = pace_is_slow() || (d.pace_probe && d.probing && now - d.probe_start < 1);
  const bool cpu_bound = (holding() || pace_is_slow()) && pace_cpu_frames() > 5;
  const bool paced30_now = d.paced && f.valid && hold_vsyncs() == 2;
  // Late frames under a hold or a busy pacer are entered as 0, so they can't count against the
  // factor once 60 fps is back.
  const int lh = push4(d.jhist, pacer_busy || holding() ? 0 : f.j);
  const int late_hist = push4(d.lhist, holding() ? f.late : 0);
  bool vote;
  if (paced30_now)
    vote = (late_hist > 2 && f.late >= 1) || (f.late > 1 && f.frames - 1 < 6 * f.late);
  else if (!P)
    vote = f.valid ? GW > budget : T > 17.4;
  else if (!pacer_busy)
    vote = GW > 0.8 * budget && ((f.j > 1 && f.frames - 1 < 6 * f.j) || (f.j >= 1 && lh > 2));
  else
    vote = false;
  const bool lower =
      (f.valid && holding() && T > 1.2 * d.hold_dt && GW > 0.8 * budget) || (vote && !cpu_bound);

  bool do_lower = false, frozen = false;
  if (holding() && f.valid) {
    d.hold_miss = lower && !new_hold ? d.hold_miss + 1 : 0;
    // At the floor there is nothing left to lower. After six misses in a row this decision is
    // skipped altogether, raising included, and the count starts again.
    if (d.factor <= d.floor + 1e-6 && d.hold_miss > 5) {
      d.hold_miss = 0;
      frozen = true;
    } else if (d.hold_miss >= 4 && d.factor > d.floor + 1e-6) {
      // A hold lowers only after four misses in a row, slower than at 60 fps, where two votes out
      // of four can do.
      do_lower = true;
      d.hold_miss = 0;
    }
  } else if (!holding()) {
    if (P && pacer_busy) {
      d.down_hist = 0;
      d.down_hist_n = 0;
    } else {
      // A softer vote than lower: load above 80% of the budget is enough to enter the history, but
      // lowering still requires lower to be true now.
      const bool dvote = lower || (f.valid && !cpu_bound && (pace_is_slow() ? T > 20 && GW > budget : GW > 0.8 * budget));
      d.down_hist = uint8_t(((d.down_hist << 1) | (dvote ? 1 : 0)) & 0xF);
      if (d.down_hist_n < 4) d.down_hist_n++;
      const bool fast = f.valid ? GW > budget / 0.87 : T > 20;
      d.fast_votes = fast ? d.fast_votes + 1 : 0;
      if (f.valid) {
        memmove(d.down_gw + 1, d.down_gw, sizeof(double) * 3);
        d.down_gw[0] = GW;
        if (d.down_gw_n < 4) d.down_gw_n++;
      }
      int votes = 0;
      for (int i = 0; i < 4; i++) votes += (d.down_hist >> i) & 1;
      bool mean_high = false;
      if (!P && d.down_gw_n == 4)
        mean_high = (d.down_gw[0] + d.down_gw[1] + d.down_gw[2] + d.down_gw[3]) / 4 > 0.95 * budget;
      // Three ways to confirm: two votes in the last four decisions, two in a row over a full
      // refresh (16.7 ms at 60), or a four-decision mean above 95% of the budget.
      do_lower = lower && d.factor > d.floor + 1e-6 && (votes >= 2 || d.fast_votes >= 2 || mean_high);
    }
  }

  if (P && f.j == 0 && !do_lower && f.spikes == 0) {
    // The last point known to be on time in paced mode; 13.5 and 13.6 compare later trouble with
    // it.
    d.pc_ok_f = d.factor;
    d.pc_ok_g = G;
    d.pc_ok_at = now;
  }

  bool raised = false;
  if (do_lower && !frozen) {
    // 13.5 The target.
    double target = d.factor - kStep;
    if (f.valid && G > 0) {
      const double Wp = d.prev_W >= 0 ? (W + d.prev_W) / 2 : W;
      const double Gp = d.prev_G > 0 ? (G + d.prev_G) / 2 : G;
      const double Wt = window_cost(d.factor - kStep, d.factor, W);
      // x is the allowed share of the present pixel count, hence the square root below. With
      // budget 14.5, window 3, game 16 and factor 0.90: 11.5 / 20 = 0.575, its root 0.758 times
      // 0.90 is 0.68, so the target is 0.65.
      const double x = std::max((holding() ? 0.9 : 1.0) * budget - Wt, 0.0) / (holding() ? Gp : Gp / 0.8);
      if (d.t30_cap > 0 || P || paced30_now || GW <= 1.15 * budget) {
        // step_down uses the game time only when leaving 1.0. A recent on-time figure, scaled to
        // full size, is preferred to one taken while frames are late.
        const double Gs = P && now - d.pc_ok_at < 4 && d.pc_ok_f > 0 ? d.pc_ok_g / (d.pc_ok_f * d.pc_ok_f) : Gp;
        target = step_down(d.factor, Gs, Wp);
        // More than about half the frames are late at the very factor that was last on time, so
        // the load has jumped and one step is too little. Two steps are allowed, or three when
        // three quarters are late, but no further than the GPU time calls for.
        if (P && std::fabs(d.pc_ok_f - d.factor) < 1e-6 && d.t30_cap <= 0 && f.frames - 1 < 2 * f.j &&
            now - d.last_raise >= 4) {
          const double a = 4 * f.j >= 3 * f.frames ? snap(d.factor - 3 * kStep) : d.factor - 2 * kStep;
          const double b = grid_floor(std::sqrt(std::max(budget - Wt, 0.0) / (G / 0.8)) * d.factor);
          target = std::min(target, std::max(a, b));
        }
      } else {
        double q = grid_floor(std::sqrt(x) * d.factor);
        if (std::fabs(q - d.floor) <= 0.025) q = d.floor;
        // At least one step, at most 0.3, so a single heavy window can't drop the image all the
        // way.
        target = std::max(d.factor - 0.3, std::min(q, d.factor - kStep));
      }
    }
    // 13.6 Paced ceilings.
    if (P) {
      // Frames still late within 3 s of the last ceiling, at a factor already below it, are taken
      // as its aftermath: no second lowering.
      if (now - d.pc_set_at < 3 && d.factor < d.pc_ceil) {
        if (!d.pc_checked) {
          d.pc_checked = true;
          if (d.factor <= d.pc_ok_f && now - d.pc_ok_at < 4 && d.pc_ok_f > 0 &&
              G > 1.08 * d.pc_ok_g * std::min(std::pow(d.factor / d.pc_ok_f, 2) / 0.9025, 1.0))
            dlog("paced: frames late at %.2f too (game %.1f ms against %.1f on time at %.2f %.1f s ago): the fallout, "
                 "holding %.2f under the ceiling %.2f\n",
                 d.factor, G, d.pc_ok_g, d.pc_ok_f, now - d.pc_ok_at, d.factor, d.pc_ceil);
        }
        d.pc_hit_at = now;
        do_lower = false;
      } else {
        // A ceiling needed again while the last one runs, or within 30 s of its end, lasts twice
        // as long, up to 60 s.
        if (now - d.pc_until < 30)
          d.pc_wait = std::min(2 * d.pc_wait, 60.0);
        else if (now - d.pc_hit_at > 120)
          d.pc_wait = 10;
        d.pc_ceil = d.factor;
        d.pc_set_at = now;
        d.pc_until = now + d.pc_wait;
        d.pc_ref_f = std::max(target, d.floor);
        d.pc_ref_g = -1;
        d.pc_checked = false;
        dlog("paced: frames late at %.2f, raises stay under it for %.0f s\n", d.factor, d.pc_wait);
      }
    }
    // 13.7 The paced 30 hold's ceiling.
    if (paced30_now && do_lower) {
      if (now - d.h_step_at < 3) {
        do_lower = false;
        d.h_hit_at = now;
      } else {
        if (now - d.h_until < 30)
          d.h_wait = std::min(2 * d.h_wait, 60.0);
        else if (now - d.h_hit_at > 120)
          d.h_wait = 10;
        d.h_ceil = d.factor;
        d.h_until = now + d.h_wait;
        d.h_step_at = now;
        dlog("paced: frames late at %.2f at %.0f fps (%d of %d a vsync late), raises stay under it for %.0f s\n",
             d.factor, 1000.0 / d.hold_dt, f.late, f.frames, d.h_wait);
      }
    }
    // 13.8 Apply.
    if (do_lower) {
      const double before = d.factor;
      d.factor = std::max(target, d.floor);
      clear_votes();
      // A lowering within 10 s of a raise means the raise was too early, so the next wait doubles,
      // up to 16 s. Step 13.9 resets it to 1 s once 30 s pass without a lowering.
      if (!P && now - d.last_raise < 10) d.raise_wait = std::min(2 * d.raise_wait, 16.0);
      d.raise_at = now + d.raise_wait;
      d.last_lower = now;
      // A run of lowerings keeps its first factor unless 5 s pass between steps or frames were
      // late, in which case the run starts here.
      if (d.chain_from < 0 || now - d.chain_at > 5 || f.j > 0) d.chain_from = before;
      d.chain_at = now;
      if (f.valid && !holding() && !d.paced && d.t30_cap <= 0 && f.j <= 1) {
        // Leaves the prediction for step 12. Holds, caps, paced mode and windows with several late
        // frames are left out, as they would blur the comparison.
        d.chk_from = before;
        d.chk_gw = d.prev_G > 0 && d.prev_W >= 0 ? (GW + d.prev_G + d.prev_W) / 2 : GW;
        d.chk_pred = G * std::pow(d.factor / before, 2) + W;
      }
    }
  } else if (!frozen && !new_hold && d.factor < 1.0) {
    // 13.9 Raise.
    double cand = snap(d.factor + kStep);
    double Wc = window_cost(cand, d.factor, W);
    if (cand < 1.0 && f.valid && G > 0) {
      const double W1 = d.w_below[1] >= 0 ? d.w_below[1] : upscaler_on() ? W / 2 : W;
      // Full size can be cheaper than the next step because it saves the upscaling. At 0.90 with
      // game 8 and window 4 ms, or 2 at full size, 0.95 costs 8.9 + 4 = 12.9 but 1.0 costs 9.9 + 2
      // = 11.9, so the raise goes straight to 1.0.
      if (G * std::pow(cand / d.factor, 2) + Wc >= G / (d.factor * d.factor) + W1) {
        cand = 1.0;
        Wc = W1;
      }
    }
    bool fits;
    if (!f.valid)
      fits = T < 16.9;
    else if (P)
      fits = lh < 2 && f.median < 17.2;
    else if (paced30_now)
      fits = late_hist < 2 && 1.03 * d.hold_dt > f.median;
    else if (holding())
      fits = G * std::pow(cand / d.factor, 2) + Wc <= 0.9 * budget;
    else
      fits = G * std::pow(cand / d.factor, 2) / 0.8 + Wc <= budget;
    // Four fitting decisions are needed. One that fits but has a spike neither counts nor clears
    // the earlier ones.
    if (fits && f.spikes == 0)
      d.good++;
    else if (!fits)
      d.good = 0;
    if (P && std::fabs(d.factor - d.pc_ref_f) < 1e-6 && f.spikes == 0 && f.j == 0 && f.valid) {
      // The reference is taken 4 s after the last late frames, when the lower factor has settled.
      // A game time 10% below it then shows a lighter scene, and the ceiling goes early.
      if (d.pc_ref_g < 0 && now - d.pc_hit_at >= 4) {
        d.pc_ref_g = G;
      } else if (d.pc_ref_g > 0 && G < 0.9 * d.pc_ref_g && now < d.pc_until) {
        dlog("paced: game %.1f -> %.1f ms at %.2f, the ceiling %.2f is lifted\n", d.pc_ref_g, G, d.factor, d.pc_ceil);
        d.pc_until = now;
      }
    }
    const bool under_pc = P && now < d.pc_until && d.pc_ceil <= cand + 1e-9;
    const bool under_h = paced30_now && now < d.h_until && d.h_ceil <= cand + 1e-9;
    if (now >= d.raise_at && fits && d.good >= 4 && !under_pc && !under_h) {
      d.factor = cand;
      raised = true;
      clear_votes();
      d.raise_at = now + d.raise_wait;
      d.last_raise = now;
      d.futile = 0;
      d.chain_from = -1;
      note_raise(now);
    } else if (now - d.last_lower > 30) {
      d.raise_wait = 1;
    }
  }

  // 14. Snap and log.
  d.factor = snap(d.factor);
  const bool changed = std::fabs(d.factor - old) > 1e-9;
  if (changed && holding()) rescale_ref(G);
  // Frames already under way still carry the old factor's cost, so the samples of the next quarter
  // second are dropped.
  if (changed) d.cool_until = now + 0.25;
  if (changed || d.log_all) {
    const dyn_split_sums s = output_scale_split_take();
    char hold[32] = "", split[320] = "";
    if (holding()) snprintf(hold, sizeof hold, ", holding %.0f fps", 1000.0 / d.hold_dt);
    if (s.presents > 0) {
      const double n = s.presents;
      // Time inside the frame's GPU span that neither the game nor the window step accounts for.
      const double gap = (s.sum.span_ms - s.sum.game_ms - s.sum.window_ms) / n;
      snprintf(split, sizeof split,
               "; per frame: gpu game %.1f + window %.1f%s, span %.1f, gap %.1f ms; cpu waits slot %.1f acquire %.1f "
               "present %.1f other %.1f ms",
               s.sum.game_ms / n, s.sum.window_ms / n, s.sum.counts ? "" : " (not counted)", s.sum.span_ms / n, gap,
               s.sum.slot_ms / n, s.sum.acquire_ms / n, s.sum.present_ms / n, s.sum.other_ms / n);
    }
    dlog("%.2f -> %.2f (frame %.1f ms, median %.1f, %d spike%s left out, gpu %.1f ms = game %.1f + window %.1f, budget "
         "%.1f%s, next raise in %.0f s%s%s)\n",
         old, d.factor, T, f.median, f.spikes, f.spikes == 1 ? "" : "s", GW, G, W, budget, hold,
         std::max(0.0, d.raise_at - now), "", split);
  }
  (void)raised;
  // After a change G belongs to another factor and must not be averaged with the next one.
  d.prev_G = changed ? -1 : G;
  d.prev_W = W;
}

}  // namespace

// now is in seconds; a negative game_ms means no GPU time for this frame. Returns the factor, from
// the floor to 1.0, and publishes it in g_dyn and the floor in g_dyn_floor.
double dynres_step(double width, double height, double now, double game_ms, double window_ms) {
  if (!d.switches_read) {
    d.switches_read = true;
    const char *e = getenv("CORVHOST_DYN_NO_GPU");
    d.no_gpu = e && *e && atoi(e) != 0;
    e = getenv("CORVHOST_LOG_DYNRES");
    d.log_all = e && *e;
  }
  const double G = d.no_gpu ? -1 : game_ms, W = window_ms;

  // 1. Window lines and the floor.
  const double rw = width / 1920.0, rh = height / 1080.0;
  // The tighter side of the window decides, measured against 1920x1080, so a wide window counts by
  // its height.
  const double base = std::isnan(rw) ? rh : std::min(rw, rh);
  const double L = 1080.0 * base;
  const int dm = g_settings.dynamic_min;
  const double m = dm == 720 || dm == 360 ? dm : 540;
  // The lowest render height as a share of the window: 540 lines give 0.5 at 1080 and 0.25 at
  // 2160, and a window smaller than the minimum gives 1.0.
  const double floor = std::min(1.0, m / std::max(L, 1.0));

  // 2. A resize keeps the render height.
  if (d.prev_lines >= 0 && std::fabs(L - d.prev_lines) > 0.5) {
    const double old = d.factor, old_lines = d.prev_lines;
    const double old_floor_h = d.floor * old_lines;
    d.floor = floor;
    // 0.80 of 1080 lines is 864, so at 1440 lines the factor becomes 0.60. The new floor has to be
    // in place first, because snap reads it.
    d.factor = snap(old_lines * old / L);
    if (holding()) {
      const double ratio = old_floor_h > 0 ? floor * L / old_floor_h : 1.0;
      d.floor_g *= ratio * ratio;
      d.ref_pending = true;
      d.met_votes = d.up_votes = d.hold_miss = 0;
      d.hold_w = -1;
      d.probe_at = std::max(d.probe_at, now + d.probe_wait);
    }
    clear_votes();
    d.prev_G = -1;
    d.chk_from = -1;
    // Window costs, votes and waits were measured at the old size and say nothing about the new
    // one.
    d.w_below[0] = d.w_below[1] = -1;
    d.raise_wait = 1;
    d.raise_at = now + 1;
    d.last_lower = d.last_raise = -100;
    d.cool_until = now + 1;
    restart_samples(now);
    dlog("window %.0f -> %.0f lines: %.2f -> %.2f (render height %.0f -> %.0f)%s\n", old_lines, L, old, d.factor,
         old_lines * old, L * d.factor, holding() ? ", the hold goes on" : "");
  } else if (d.prev_floor >= 0 && std::fabs(floor - d.prev_floor) > 1e-9) {
    // 3. A new floor alone.
    d.floor = floor;
    if (d.factor < floor)
      d.factor = floor;
    else if (d.factor - floor <= 0.025)
      d.factor = snap(d.factor);
  } else {
    d.floor = floor;
  }
  d.prev_lines = L;
  d.prev_floor = floor;
  g_dyn_floor = floor;

  // 4. Start-up switches.
  if (!d.started) {
    d.started = true;
    const char *e = getenv("CORVHOST_DYN_PACED");
    if (e && *e && atoi(e) != 0) {
      d.paced = true;
      dlog("paced from the start: down when frames come late, up when they're on time\n");
    }
    e = getenv("CORVHOST_DYN_START");
    // Clamped to 1.0 here and to the floor by snap, so a value out of range, or text that reads as
    // 0, still gives a usable factor.
    if (e && *e) d.factor = snap(std::min(atof(e), 1.0));
    restart_samples(now);
  }

  // 5. FPS target 30 switched off while holding.
  const bool t30 = pace_target_30();
  if (d.target30 && !t30 && holding()) {
    const double before = d.factor;
    // Paced mode doesn't lower on GPU time alone, so it returns to the factor that worked at 60.
    // If a ceiling is still running, it goes one step under it instead.
    if (d.paced && d.f60 > 0) d.factor = d.f60;
    const char *why = "";
    if (d.paced && now < d.pc_until && d.factor >= d.pc_ceil - 1e-9) {
      d.factor = snap(d.pc_ceil - kStep);
      why = " (under the 60 ceilings)";
    } else if (d.factor != before) {
      why = " (the factor at 60 before)";
    }
    const bool same = d.factor == before;
    dlog("FPS target 60 here: hold at %.0f fps ended%s%.2f%s\n", 1000.0 / d.hold_dt, same ? " at " : ", back to ",
         d.factor, same ? "" : why);
    end_hold();
    d.probing = false;
    note_raise(now);
    restart_samples(now);
    output_scale_split_take();
    d.cool_until = now + 1;
  }
  d.target30 = t30;

  // 6. The menu.
  const bool menu = g_dynres_menu_open_hook && g_dynres_menu_open_hook();
  if (menu) {
    if (!d.menu_was_open) dlog("menu open: held at %.2f\n", d.factor);
    d.menu_was_open = true;
    // Menu frames say nothing about the game's load. The window stays empty and last_call moves
    // on, so the time in the menu never shows up as one long frame.
    restart_samples(now);
    output_scale_split_take();
    d.last_call = now;
    g_dyn = d.factor;
    return d.factor;
  }
  if (d.menu_was_open) {
    d.menu_was_open = false;
    dlog("menu closed: %.2f, deciding again in %.0f s\n", d.factor, 1.0);
    clear_votes();
    d.chk_from = -1;
    d.met_votes = d.up_votes = d.hold_miss = 0;
    d.t30_late = 0;
    d.cool_until = now + 1;
  }

  // 7. Sampling.
  const double ft = d.last_call >= 0 ? (now - d.last_call) * 1000.0 : 16.7;
  d.last_call = now;
  // A gap of more than 250 ms is a pause or a load, not a frame; its GPU time is left out as well.
  if (ft <= 250.0) {
    if (d.n == 0) d.t0 = now;
    if (d.n < 64) d.times[d.n++] = float(ft);
    if (G >= 0) {
      d.gsum += G;
      d.wsum += std::max(W, 0.0);
      d.gcount++;
    }
  }

  // 8. A decision.
  if (d.n >= 64 || (d.n >= 4 && now - d.t0 >= 0.25)) {
    if (now >= d.cool_until) decide(now);
    restart_samples(now);
  }
  g_dyn = d.factor;
  return d.factor;
}

// Only sets a flag; the next decision drops the measured costs and ends a hold.
void dynres_window_cost_changed(void) { d.cost_changed = true; }
double dynres_hold_ms(void) { return d.hold_dt; }
// out[0] is the cost below 1.0 and out[1] the cost at 1.0, each -1 until measured.
void dynres_window_costs(double out[2]) {
  out[0] = d.w_below[0];
  out[1] = d.w_below[1];
}
bool dynres_paced(void) { return d.paced; }
bool dynres_probing(void) { return d.probing; }

// Rebuilding the object in place restores every initial value. The switches are read from the
// environment again at the next step; g_dyn keeps its last value until then.
void dynres_reset_for_test(void) {
  d.~dyn_state();
  new (&d) dyn_state();
}
