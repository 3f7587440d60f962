// Output scale (see output_scale.h).
#include "nvn/present/output_scale.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nvn/present/dynres.h"
#include "nvn/present/pace.h"
#include "nvn/vulkan/textures/side_scale.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

// Turns the settings and the drawable size into an allocation scale, the share of it that is drawn
// and a centred destination rectangle. output_scale first compares the settings with those of the
// previous call, so the pacer and the dynamic-resolution controller hear of a change before the
// controller takes its step, and then publishes the render size and factor that the query
// functions return. output_scale_log takes the finished result and turns a changed scale into a
// hitch for the pacer. The split sums are a separate accumulator, emptied by
// output_scale_split_take.
RT_LOG_DEFINE(slog, "[scale] ");

int32_t g_render_w = 1920, g_render_h = 1080;
double g_dyn = 1.0, g_dyn_floor = 0.5;
uint8_t g_dyn_active = 0;

namespace {

// Switches, read once (output_scale_reset_for_test reads them again).
struct switches {
  bool read = false;
  double forced = 0, dyn_test = 0, wide = 0;
};
switches sw;

const switches &sws(void) {
  if (!sw.read) {
    const char *e = getenv("CORVHOST_SCALE");
    sw.forced = e && *e ? atof(e) : 0;
    e = getenv("CORVHOST_DYN_TEST");
    sw.dyn_test = e && *e ? atof(e) : 0;
    e = getenv("CORVHOST_WIDE_TEST");
    sw.wide = e && *e ? atof(e) : 0;
    sw.read = true;
  }
  return sw;
}

// The settings of the previous call, for the change reports.
struct seen {
  bool valid = false;
  int mode = 0, upscaler = 0, antialias = 0, fps_target = 0;
};
seen prev;

// The log's memory.
struct log_state {
  bool any = false;
  double rx = 0, ry = 0, w = 0, h = 0;
  int changes = 0, logged = 0;
};
log_state lg;

dyn_split_sums sums{};

}  // namespace

double output_scale(double width, double height, int reshape, double now_s, double game_ms, double window_ms,
                    output_scale_result *out) {
  (void)reshape;
  const switches &s = sws();
  const settings_t &st = g_settings;
  const int mode = st.dynamic_resolution ? 9 : st.resolution;
  if (prev.valid && prev.mode == 9 && mode != 9) g_dyn_active = 0;

  // The first call only records the settings, so start-up is not reported as a change. An FPS
  // target change counts only with dynamic resolution on, because pace_target_30 ignores the
  // target otherwise.
  if (prev.valid) {
    if (mode != prev.mode) pace_settings_changed("resolution");
    if (st.upscaler != prev.upscaler) {
      pace_settings_changed("upscaler");
      dynres_window_cost_changed();
    }
    if (st.antialias != prev.antialias) {
      pace_settings_changed("anti-aliasing");
      dynres_window_cost_changed();
    }
    if (st.fps_target != prev.fps_target && st.dynamic_resolution) pace_settings_changed("FPS target");
  }
  prev.valid = true;
  prev.mode = mode;
  prev.upscaler = st.upscaler;
  prev.antialias = st.antialias;
  prev.fps_target = st.fps_target;

  const double rw = width / 1920.0, rh = height / 1080.0;
  // The smaller ratio keeps the whole image inside the window: 1280 x 800 gives 0.667 and 0.741,
  // so 0.667. If the width ratio is NaN, the height ratio is used.
  const double base = std::isnan(rw) ? rh : std::min(rw, rh);

  double sc = base, d = 1.0;
  bool pinned = false;
  if (s.forced > 0) {
    sc = s.forced;
  } else if (mode >= 1 && mode <= 8) {
    sc = mode == 1 && g_gpu_integrated ? 2.0 / 3.0 : double(mode);
  } else if (mode == 9) {
    sc = base;
    if (s.dyn_test > 0) {
      d = s.dyn_test;
      pinned = true;
    } else {
      d = dynres_step(width, height, now_s, game_ms, window_ms);
    }
    g_dyn = d;
  } else if (mode == 10) {
    sc = base * 0.75;
  } else if (mode == 11) {
    sc = base * 0.25;
  } else if (mode == 12) {
    sc = base * 0.5;
  }

  const double m = std::max(sc, 0.1);
  // One shared factor keeps both sides within 16384 pixels without changing the shape. A forced
  // scale of 10 gives k = 0.853 and a width of 16384; mode 8 is 15360 wide, so k is above 1 and
  // the scale stays.
  const double k = std::min(16384.0 / (m * 1920.0), 16384.0 / (m * 1080.0));
  out->alloc_x = k < 1 ? m * k : m;
  out->alloc_y = std::min(k, 1.0) * m;
  // The allocation does not depend on d, so a step of the dynamic factor changes only the drawn
  // part.
  out->render_x = out->alloc_x * d;
  out->render_y = out->alloc_y * d;
  out->aspect = 1.0;
  g_render_w = int32_t(std::lround(out->render_x * 1920.0));
  g_render_h = int32_t(std::lround(out->render_y * 1080.0));

  double dw = 1920.0 * base, dh = 1080.0 * base;
  if (s.wide > 0) {
    const double c = std::min(height / 1080.0, width / (s.wide * 1920.0));
    dw = s.wide * 1920.0 * c;
    dh = 1080.0 * c;
  }
  out->dst_w = dw;
  out->dst_h = dh;
  out->dst_x = (width - dw) / 2.0;
  out->dst_y = (height - dh) / 2.0;

  // A pinned factor reports state 0, so the pacer does not leave late frames to a controller that
  // is not being stepped.
  if (mode == 9) g_dyn_active = pinned ? 0 : 1;
  return double(g_render_h);
}

double output_scale_dynamic_factor(void) { return g_dyn; }

void output_scale_render_size(int *width, int *height) {
  *width = g_render_w;
  *height = g_render_h;
}

int output_scale_dynamic_state(void) {
  if (!g_dyn_active) return 0;
  // The 1e-6 margin lets a factor that differs from the floor only by rounding count as being at
  // it.
  if (dynres_hold_ms() > 0 || g_dyn <= g_dyn_floor + 1e-6) return 1;
  return 2;
}

void output_scale_note_split(const dyn_split &split) {
  // Tested before adding, so the 601st present starts a new sum.
  if (sums.presents >= 600) sums = dyn_split_sums{};
  dyn_split &a = sums.sum;
  a.game_ms += split.game_ms;
  a.window_ms += split.window_ms;
  a.span_ms += split.span_ms;
  a.frames += split.frames;
  a.slot_ms += split.slot_ms;
  a.acquire_ms += split.acquire_ms;
  a.present_ms += split.present_ms;
  a.other_ms += split.other_ms;
  // The flag is not summed: the latest present's value stands for the whole run.
  a.counts = split.counts;
  sums.presents++;
}

dyn_split_sums output_scale_split_take(void) {
  const dyn_split_sums s = sums;
  sums = dyn_split_sums{};
  return s;
}

void output_scale_log(uint64_t frame, double width, double height, const output_scale_result &r) {
  if (lg.any && r.render_x == lg.rx && r.render_y == lg.ry && width == lg.w && height == lg.h) return;
  const bool first = !lg.any;
  lg.any = true;
  lg.rx = r.render_x;
  lg.ry = r.render_y;
  lg.w = width;
  lg.h = height;
  if (lg.logged < 200) {
    lg.logged++;
    slog("frame %llu drawable %.0fx%.0f -> render scale %.3fx%.3f (reshape %d)\n", (unsigned long long)frame, width,
         height, r.render_x, r.render_y, r.aspect != 1.0 ? 1 : 0);
  }
  // Outside the log limit, so the pacer still hears of changes after 200 lines. The text must stay
  // equal to kScaleChange in pace.cpp, which grants it a longer grace.
  if (!first) pace_hitch("a render scale change");
}

void output_scale_reset_for_test(void) {
  sw = switches{};
  prev = seen{};
  lg = log_state{};
  sums = dyn_split_sums{};
  side_scale_reset_for_test();
  g_render_w = 1920;
  g_render_h = 1080;
  g_dyn = 1.0;
  g_dyn_floor = 0.5;
  g_dyn_active = 0;
}
