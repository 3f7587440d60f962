// The output scale: render sizes, allocation scales and destinations over
// resolution modes, window sizes, forced scales and dynamic factors; the
// side scales of ambient-occlusion and shadow targets; the change reports
// to the pacer and the scale log.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nvn/present/dynres.h"
#include "nvn/present/output_scale.h"
#include "nvn/present/pace.h"
#include "present_stubs.h"
#include "present_test_util.h"
#include "core/data/settings.h"

namespace {

// The state under test is global and outlives a test, so every case starts here. It puts the
// settings back to their defaults, which is why the tests assign g_settings and g_gpu_integrated
// only after calling it; values set earlier would be lost.
void fresh(void) {
  settings_reset_for_test();
  g_gpu_integrated = false;
  output_scale_reset_for_test();
  dynres_reset_for_test();
  pace_reset_for_test();
  g_stub_menu_open = false;
}

// One present's inputs and what must come out. The three strings are the values of CORVHOST_SCALE,
// CORVHOST_DYN_TEST and CORVHOST_WIDE_TEST, null where a case gives none. The render size is in
// pixels, the allocation scale is relative to 1920x1080, and dst is x, y, width and height inside
// the window.
struct scale_case {
  const char *name;
  int resolution;
  bool dynamic, integrated;
  double w, h;
  const char *forced, *dyn_test, *wide;
  int render_w, render_h;
  double alloc_x, alloc_y;
  double dst[4];
};

TEST(OutputScale, ModesWindowsAndFactors) {
  // Allocation scales are the target size over 1920x1080: a 2560x1440 window gives 4/3, while 50 %
  // of 1280x720 gives 640x360, so 1/3. The destination is the largest 16:9 area, centred: in
  // 1920x1200 it is 1080 lines high with (1200 - 1080) / 2 = 60 above it. In the 100x50 window
  // 16:9 is 88.9 pixels wide, a scale of 0.046, so the lower limit of 0.1 applies to the render
  // size (192x108) but not to the destination.
  const scale_case cases[] = {
      {"window size, 2560x1440", 0, false, false, 2560, 1440, nullptr, nullptr, nullptr, 2560, 1440, 4.0 / 3, 4.0 / 3,
       {0, 0, 2560, 1440}},
      {"8x 1080p", 8, false, false, 2560, 1440, nullptr, nullptr, nullptr, 15360, 8640, 8, 8, {0, 0, 2560, 1440}},
      // 16384 / (10 x 1920) = 0.8533: both axes keep the image's shape.
      {"forced 10 is limited to 16384 wide", 0, false, false, 1920, 1080, "10", nullptr, nullptr, 16384, 9216,
       16384.0 / 1920, 16384.0 / 1920, {0, 0, 1920, 1080}},
      {"forced 0 is no force", 4, false, false, 1920, 1080, "0", nullptr, nullptr, 7680, 4320, 4, 4,
       {0, 0, 1920, 1080}},
      {"1x on an integrated GPU is 2/3", 1, false, true, 1920, 1080, nullptr, nullptr, nullptr, 1280, 720, 2.0 / 3,
       2.0 / 3, {0, 0, 1920, 1080}},
      {"1x on a discrete GPU", 1, false, false, 1920, 1080, nullptr, nullptr, nullptr, 1920, 1080, 1, 1,
       {0, 0, 1920, 1080}},
      {"2x only the mode 1 exception", 2, false, true, 1280, 720, nullptr, nullptr, nullptr, 3840, 2160, 2, 2,
       {0, 0, 1280, 720}},
      {"75 %", 10, false, false, 1920, 1080, nullptr, nullptr, nullptr, 1440, 810, 0.75, 0.75, {0, 0, 1920, 1080}},
      {"25 %", 11, false, false, 1920, 1080, nullptr, nullptr, nullptr, 480, 270, 0.25, 0.25, {0, 0, 1920, 1080}},
      {"50 %", 12, false, false, 1280, 720, nullptr, nullptr, nullptr, 640, 360, 1.0 / 3, 1.0 / 3,
       {0, 0, 1280, 720}},
      {"an unknown mode is the window size", 13, false, false, 1280, 720, nullptr, nullptr, nullptr, 1280, 720,
       2.0 / 3, 2.0 / 3, {0, 0, 1280, 720}},
      {"a taller window letterboxes", 0, false, false, 1920, 1200, nullptr, nullptr, nullptr, 1920, 1080, 1, 1,
       {0, 60, 1920, 1080}},
      {"a wider window pillarboxes", 0, false, false, 2560, 1080, nullptr, nullptr, nullptr, 1920, 1080, 1, 1,
       {320, 0, 1920, 1080}},
      {"a tiny window keeps a scale of 0.1", 0, false, false, 100, 50, nullptr, nullptr, nullptr, 192, 108, 0.1, 0.1,
       {(100 - 1920 * 50.0 / 1080) / 2, 0, 1920 * 50.0 / 1080, 50}},
      {"dynamic at the first present draws everything", 0, true, false, 1920, 1080, nullptr, nullptr, nullptr, 1920,
       1080, 1, 1, {0, 0, 1920, 1080}},
      {"dynamic whatever the resolution says", 8, true, false, 1280, 720, nullptr, nullptr, nullptr, 1280, 720,
       2.0 / 3, 2.0 / 3, {0, 0, 1280, 720}},
      {"a pinned factor draws part of the targets", 0, true, false, 1920, 1080, nullptr, "0.5", nullptr, 960, 540, 1, 1,
       {0, 0, 1920, 1080}},
      {"a wide target test", 0, false, false, 1920, 1080, nullptr, nullptr, "2", 1920, 1080, 1, 1,
       {0, 270, 1920, 540}},
  };
  // Each case runs as a first present after a full reset, so the order of the table doesn't
  // matter.
  for (const scale_case &c : cases) {
    SCOPED_TRACE(c.name);
    env_scope env({{"CORVHOST_SCALE", c.forced}, {"CORVHOST_DYN_TEST", c.dyn_test}, {"CORVHOST_WIDE_TEST", c.wide}});
    fresh();
    g_settings.resolution = c.resolution;
    g_settings.dynamic_resolution = c.dynamic;
    g_gpu_integrated = c.integrated;
    output_scale_result r{};
    log_capture lc;
    // The -1 values mean that no GPU times are known. With a single present the dynamic factor has
    // had no chance to move, so the unpinned dynamic cases expect the full size.
    const double h = output_scale(c.w, c.h, 0, 10.0, -1, -1, &r);
    lc.stop();
    EXPECT_EQ(g_render_w, c.render_w);
    EXPECT_EQ(g_render_h, c.render_h);
    // The return value is the render height, which has to agree with the globals and with
    // output_scale_render_size() below.
    EXPECT_EQ(h, double(c.render_h));
    int w2, h2;
    output_scale_render_size(&w2, &h2);
    EXPECT_EQ(w2, c.render_w);
    EXPECT_EQ(h2, c.render_h);
    EXPECT_NEAR(r.alloc_x, c.alloc_x, 1e-9);
    EXPECT_NEAR(r.alloc_y, c.alloc_y, 1e-9);
    // A pinned factor shrinks only the part of the targets that is drawn: at 0.5 the allocation
    // stays at 1.0 while the render scale becomes 0.5, that is 960x540 inside 1920x1080. Without
    // one both scales are the same.
    const double d = c.dyn_test ? atof(c.dyn_test) : 1.0;
    EXPECT_NEAR(r.render_x, c.alloc_x * d, 1e-9);
    EXPECT_NEAR(r.render_y, c.alloc_y * d, 1e-9);
    // This holds for the wide target test too: there only the destination changes shape, to 1920 /
    // (2 x 16/9) = 540 lines, starting at (1080 - 540) / 2 = 270.
    EXPECT_EQ(r.aspect, 1.0);
    EXPECT_NEAR(r.dst_x, c.dst[0], 1e-9);
    EXPECT_NEAR(r.dst_y, c.dst[1], 1e-9);
    EXPECT_NEAR(r.dst_w, c.dst[2], 1e-9);
    EXPECT_NEAR(r.dst_h, c.dst[3], 1e-9);
    // Dynamic mode is active unless the factor is pinned.
    EXPECT_EQ(g_dyn_active != 0, c.dynamic && !c.dyn_test);
    EXPECT_EQ(output_scale_dynamic_state() != 0, c.dynamic && !c.dyn_test);
  }
}

// Two presents of the same window differ in the setting alone, so it is the second output_scale()
// call that has to notice the switch and clear both the active flag and the reported state.
TEST(OutputScale, LeavingDynamicModeStopsIt) {
  fresh();
  g_settings.dynamic_resolution = 1;
  output_scale_result r{};
  output_scale(1920, 1080, 0, 1.0, -1, -1, &r);
  EXPECT_EQ(g_dyn_active, 1);
  g_settings.dynamic_resolution = 0;
  log_capture lc;
  output_scale(1920, 1080, 0, 1.1, -1, -1, &r);
  EXPECT_EQ(g_dyn_active, 0);
  EXPECT_EQ(output_scale_dynamic_state(), 0);
}

// The strings are environment values, null where a case gives none; base is the argument of
// output_scale_ao(). The last four fields are the expected answers of the four side-scale
// functions.
struct side_case {
  const char *name;
  const char *ao_scale, *ao_scaled, *shadow_scale, *bias_raw;
  int ambient_occlusion, shadows;
  float base;
  float ao, shadow, slope;
  bool shadow_off;
};

TEST(OutputScale, SideScales) {
  // High ambient occlusion is twice the base, kept between 1 and 2: 0.4 gives 0.8 and so 1, 0.75
  // gives 1.5, and 1.5 gives 3 and so 2. A forced scale may pass that limit (3 is taken) and also
  // beats CORVHOST_AO_SCALED, but a value out of range falls back to the setting, as 0.4 for
  // shadows falls back to the 2x of setting 3. The slope follows the shadow scale unless the raw
  // bias is asked for.
  const side_case cases[] = {
      {"defaults", nullptr, nullptr, nullptr, nullptr, 0, 2, 1.0f, 1.0f, 1.0f, 1.0f, false},
      {"high AO at a low base stays at 1", nullptr, nullptr, nullptr, nullptr, 1, 2, 0.4f, 1.0f, 1.0f, 1.0f, false},
      {"high AO follows twice the base", nullptr, nullptr, nullptr, nullptr, 1, 2, 0.75f, 1.5f, 1.0f, 1.0f, false},
      {"high AO is at most 2", nullptr, nullptr, nullptr, nullptr, 1, 2, 1.5f, 2.0f, 1.0f, 1.0f, false},
      {"AO off keeps 1", nullptr, nullptr, nullptr, nullptr, 2, 2, 1.5f, 1.0f, 1.0f, 1.0f, false},
      {"CORVHOST_AO_SCALE in range wins", "3", "1", nullptr, nullptr, 1, 2, 1.0f, 3.0f, 1.0f, 1.0f, false},
      {"CORVHOST_AO_SCALE out of range", "5", nullptr, nullptr, nullptr, 0, 2, 1.0f, 1.0f, 1.0f, 1.0f, false},
      {"CORVHOST_AO_SCALED: no AO targets", nullptr, "1", nullptr, nullptr, 1, 2, 1.0f, 0.0f, 1.0f, 1.0f, false},
      {"shadows off", nullptr, nullptr, nullptr, nullptr, 0, 0, 1.0f, 1.0f, 1.0f, 1.0f, true},
      {"shadows 0.5x", nullptr, nullptr, nullptr, nullptr, 0, 1, 1.0f, 1.0f, 0.5f, 0.5f, false},
      {"shadows 2x", nullptr, nullptr, nullptr, nullptr, 0, 3, 1.0f, 1.0f, 2.0f, 2.0f, false},
      {"shadows 4x", nullptr, nullptr, nullptr, nullptr, 0, 5, 1.0f, 1.0f, 4.0f, 4.0f, false},
      {"an unknown shadow setting", nullptr, nullptr, nullptr, nullptr, 0, 7, 1.0f, 1.0f, 1.0f, 1.0f, false},
      {"CORVHOST_SHADOW_SCALE in range", nullptr, nullptr, "0.5", nullptr, 0, 5, 1.0f, 1.0f, 0.5f, 0.5f, false},
      {"CORVHOST_SHADOW_SCALE below range", nullptr, nullptr, "0.4", nullptr, 0, 3, 1.0f, 1.0f, 2.0f, 2.0f, false},
      {"raw bias keeps a slope of 1", nullptr, nullptr, "3", "1", 0, 2, 1.0f, 1.0f, 3.0f, 1.0f, false},
  };
  for (const side_case &c : cases) {
    SCOPED_TRACE(c.name);
    env_scope env({{"CORVHOST_AO_SCALE", c.ao_scale},
                   {"CORVHOST_AO_SCALED", c.ao_scaled},
                   {"CORVHOST_SHADOW_SCALE", c.shadow_scale},
                   {"CORVHOST_SHADOW_BIAS_RAW", c.bias_raw}});
    fresh();
    g_settings.ambient_occlusion = c.ambient_occlusion;
    g_settings.shadows = c.shadows;
    EXPECT_FLOAT_EQ(output_scale_ao(c.base), c.ao);
    EXPECT_FLOAT_EQ(output_scale_shadow(), c.shadow);
    EXPECT_FLOAT_EQ(output_scale_shadow_slope(), c.slope);
    // With shadows off the scale and slope still read 1.0, so this flag is the only answer that
    // tells the two states apart.
    EXPECT_EQ(output_scale_shadow_off(), c.shadow_off);
  }
}

// The first two calls show that the second argument may be 1 or 0. Each call after them changes
// one argument of a matching call, so every condition is shown to reject a target by itself.
TEST(OutputScale, ShadowMapIsOneShapeOnly) {
  EXPECT_TRUE(output_scale_is_shadow_map(1, 1, 2048, 2048, 53, true));
  EXPECT_TRUE(output_scale_is_shadow_map(1, 0, 2048, 2048, 53, true));
  EXPECT_FALSE(output_scale_is_shadow_map(4, 1, 2048, 2048, 53, true));
  EXPECT_FALSE(output_scale_is_shadow_map(1, 2, 2048, 2048, 53, true));
  EXPECT_FALSE(output_scale_is_shadow_map(1, 1, 1024, 2048, 53, true));
  EXPECT_FALSE(output_scale_is_shadow_map(1, 1, 2048, 2047, 53, true));
  EXPECT_FALSE(output_scale_is_shadow_map(1, 1, 2048, 2048, 54, true));
  EXPECT_FALSE(output_scale_is_shadow_map(1, 1, 2048, 2048, 53, false));
}

// A changed setting tells the pacer, which says so at its next present.
TEST(OutputScale, SettingChangesReachThePacer) {
  // The word is what the pacer's log line must carry; reported tells whether a line is expected at
  // all.
  struct change {
    const char *word;
    void (*apply)(void);
    bool reported;
  };
  // The lambdas capture nothing, since they have to convert to plain function pointers. That is
  // why the last one declares a result of its own.
  const change changes[] = {
      {"resolution", [] { g_settings.resolution = 2; }, true},
      {"upscaler", [] { g_settings.upscaler = 0; }, true},
      {"anti-aliasing", [] { g_settings.antialias = 1; }, true},
      // The FPS target counts only with dynamic resolution on.
      {"FPS target", [] { g_settings.fps_target = 1; }, false},
      {"FPS target", [] {
         // The target counts only in dynamic mode, so one present runs with the mode on before the
         // target changes. Although the resolution and the mode changed too, the checks below
         // accept a single report, the one for the FPS target.
         g_settings.dynamic_resolution = 1;
         g_settings.resolution = 9;
         output_scale_result r{};
         output_scale(1920, 1080, 0, 0.5, -1, -1, &r);
         g_settings.fps_target = 1;
       }, true},
  };
  for (const change &c : changes) {
    SCOPED_TRACE(c.word);
    fresh();
    output_scale_result r{};
    log_capture lc;
    // The first pace_step() only starts the pacer's clocks, and the first output_scale() sees the
    // settings before the change. The second output_scale() can then find the difference, and the
    // pacer prints it at its next step, one 60 Hz frame (16.67 ms) later.
    pace_input in{};
    in.now = 1000000000ull;
    pace_step(in);
    output_scale(1920, 1080, 0, 1.0, -1, -1, &r);
    c.apply();
    output_scale(1920, 1080, 0, 1.1, -1, -1, &r);
    in.now += 16666667;
    pace_step(in);
    const std::string &log = lc.stop();
    const std::string line = std::string("[pace] ") + c.word + " setting changed: back-off cleared, trying 60\n";
    EXPECT_EQ(count_of(log, line), c.reported ? 1 : 0) << log;
    // Counting the bare phrase as well catches a report under another setting's word, which the
    // exact line above would miss.
    EXPECT_EQ(count_of(log, "setting changed"), c.reported ? 1 : 0) << log;
  }
}

// Frame 1 repeats frame 0's drawable and scale, so it must leave no line; frames 0, 2 and 3 leave
// one each.
TEST(OutputScale, LogSaysEachChangeAndStopsAt200) {
  fresh();
  log_capture lc;
  output_scale_result r{};
  output_scale(1920, 1080, 0, 1.0, -1, -1, &r);
  output_scale_log(0, 1920, 1080, r);
  output_scale_log(1, 1920, 1080, r);
  output_scale(1280, 720, 0, 1.0, -1, -1, &r);
  output_scale_log(2, 1280, 720, r);
  // The drawable alone changing is logged too.
  output_scale_log(3, 1281, 720, r);
  // The width alternates between 1280 and 1281, starting with a change from frame 3's 1281, so
  // each of the 300 rounds is a change. With the 3 lines before them that would make 303, which
  // shows the limit of 200 at work.
  for (int i = 0; i < 300; i++) {
    output_scale(1280 + (i % 2), 720, 0, 1.0, -1, -1, &r);
    output_scale_log(4 + i, 1280 + (i % 2), 720, r);
  }
  const std::string &log = lc.stop();
  EXPECT_EQ(count_of(log, "[scale] frame 0 drawable 1920x1080 -> render scale 1.000x1.000 (reshape 0)\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[scale] frame 1 "), 0) << log;
  EXPECT_EQ(count_of(log, "[scale] frame 2 drawable 1280x720 -> render scale 0.667x0.667 (reshape 0)\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[scale] frame 3 drawable 1281x720 -> render scale 0.667x0.667 (reshape 0)\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[scale] "), 200) << log.substr(0, 2000);
}

// Equal splits make the sums easy to check: 600 presents of 2 ms are still held together as 1200
// ms.
TEST(OutputScale, SplitSumsRestartAfter600Presents) {
  fresh();
  dyn_split s{};
  s.game_ms = 2;
  s.window_ms = 1;
  s.counts = 1;
  for (int i = 0; i < 600; i++) output_scale_note_split(s);
  dyn_split_sums t = output_scale_split_take();
  EXPECT_EQ(t.presents, 600);
  EXPECT_DOUBLE_EQ(t.sum.game_ms, 1200);
  // The 601st present starts the sums again, so only that one is left, with its 1 ms of window
  // time.
  for (int i = 0; i < 601; i++) output_scale_note_split(s);
  t = output_scale_split_take();
  EXPECT_EQ(t.presents, 1);
  EXPECT_DOUBLE_EQ(t.sum.window_ms, 1);
  // Taking the sums also empties them, so a second take with no present in between finds none.
  EXPECT_EQ(output_scale_split_take().presents, 0);
}

}  // namespace
