// The menu's pages and overlays without a GPU: the live preview's state
// machine driven by keys and clicks over a page of its own, the Video and
// General pages' rows read back in collect mode, the General page's saves,
// and the performance overlay's figures against the pacer's record of the
// same frame. Each test builds ImGui frames in a context of its own.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nvn/present/pace.h"
#include "core/data/settings.h"
#include "support/test_tmp.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_pages.h"
#include "runtime/ui/menu/menu_test_frame.h"
#include "ui/menu/opt_rows.h"
#include "support/own_process.h"

namespace {

// A context whose preview is closed again when it goes.
struct Context : menu_test::Context {
  using menu_test::Context::Context;
  // A derived destructor body runs before its base's, so the preview is closed while the base
  // Context still stands. The preview's state is not held in the context, and a preview left open
  // would carry over into the next test.
  ~Context() { preview_reset(); }
};
using menu_test::frame;

// ---------------------------------------------------------------------------
// Live preview over a page with one preview row.

const char *kNames[] = {"One", "Two", "Three"};
// State of the one previewed row: test_page reads the switches on each frame and the preview
// writes `value` through the pointer it is given. open_on puts all of it back to these defaults,
// so a test that needs `note` sets it after opening.
struct {
  int value = 0;
  bool draw = true, disabled = false, wrap = false;
  const char *note = nullptr;
} g_row;

// The page handed to preview_draw, built anew on each frame. With `draw` off it leaves "Row" out
// while the preview is still open on that label, which is how a vanished row is staged.
void test_page() {
  opt_begin("##preview_test", 1.0f);
  static bool other = false;
  opt_toggle("Other", &other, false, "");  // a plain row before it
  if (g_row.draw) {
    // The caption and note are set before the row they belong to; the caption then takes the place
    // of "The description." in the preview.
    preview_text("The caption.", g_row.note);
    // This applies to the next row, so nothing may be drawn between it and opt_preview.
    if (g_row.disabled) opt_disable_next();
    opt_preview("Row", &g_row.value, kNames, 3, 0, "The description.", g_row.wrap, true);
  }
  opt_end();
}

// Latches the close report: once a frame of pframe has returned true it stays true until a test
// clears it. A test can therefore send several keys and look at the end.
bool g_closed = false;
void pframe() {
  // preview_draw stands left of the ||, so it still runs after g_closed has become true; with the
  // operands swapped the short circuit would stop drawing the preview.
  frame([] { g_closed = preview_draw(1.0f, ImGui::GetFont(), nullptr, test_page) || g_closed; });
}

// Press and release each get a frame of their own. The release frame makes a repeat of the same
// key, as in "RBB", count as a new press rather than a held key.
void key(ImGuiKey k) {
  ImGui::GetIO().AddKeyEvent(k, true);
  pframe();
  ImGui::GetIO().AddKeyEvent(k, false);
  pframe();
}

// Three frames: the pointer arrives, the button goes down, the button comes up. ImGui settles what
// is hovered from the position, so the move comes before the press, and a click is completed on
// the release.
void click(ImVec2 at) {
  ImGuiIO &io = ImGui::GetIO();
  io.AddMousePosEvent(at.x, at.y);
  pframe();
  io.AddMouseButtonEvent(0, true);
  pframe();
  io.AddMouseButtonEvent(0, false);
  pframe();
}

// Resets the row first, since assigning {} afterwards would wipe the values just set. The frame
// drawn at the end gives preview_peek something to report before the first input.
void open_on(int value, bool wrap = false, bool disabled = false) {
  g_row = {};
  g_row.value = value;
  g_row.wrap = wrap;
  g_row.disabled = disabled;
  g_closed = false;
  preview_open("Row", -1);
  pframe();
}

// One row of the key table: start value, keys to send, and the state expected after the last of
// them.
struct KeyCase {
  const char *what;
  int start;
  bool wrap;
  const char *keys;  // R right, L left, B back, A activate
  int want_value;
  bool want_active, want_confirm;
};

class PreviewKeys : public testing::TestWithParam<KeyCase> {};

// Plays the whole key string and checks the end state. For "RBRA" from 0: R sets 1, B raises the
// question with Yes selected, R moves to No, and A answers it, so the value is 0 again and the
// preview is closed.
TEST_P(PreviewKeys, KeysChangeTheSettingAtOnceAndLeavingAsksOrRestores) {
  const KeyCase c = GetParam();
  Context ctx;
  open_on(c.start, c.wrap);
  ASSERT_TRUE(preview_active());
  // Each letter is one full press and release; a letter other than R, L or B is sent as Enter.
  for (const char *k = c.keys; *k; k++)
    key(*k == 'R' ? ImGuiKey_RightArrow : *k == 'L' ? ImGuiKey_LeftArrow : *k == 'B' ? ImGuiKey_Escape : ImGuiKey_Enter);
  EXPECT_EQ(g_row.value, c.want_value) << c.what;
  const preview_view v = preview_peek();
  EXPECT_EQ(v.active, c.want_active) << c.what;
  // The confirm flag counts only while the preview is active, so what it holds after closing does
  // not matter here.
  EXPECT_EQ(v.active && v.confirm, c.want_confirm) << c.what;
  // The close report must agree with the state: a preview that is gone has said so in one of the
  // frames, and one still open never has.
  EXPECT_EQ(g_closed, !c.want_active) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreviewKeys,
    testing::Values(KeyCase{"a step shows at once", 0, false, "R", 1, true, false},
                    KeyCase{"back with a changed value asks", 0, false, "RB", 1, true, true},
                    KeyCase{"back on the question restores", 0, false, "RBB", 0, false, false},
                    KeyCase{"the question defaults to Yes, which keeps", 0, false, "RBA", 1, false, false},
                    KeyCase{"No restores", 0, false, "RBRA", 0, false, false},
                    KeyCase{"stepping away and back leaves without asking", 1, false, "RLB", 1, false, false},
                    KeyCase{"Apply keeps and closes", 0, false, "RRA", 2, false, false},
                    KeyCase{"without wrap Left on the first value stays", 0, false, "L", 0, true, false},
                    KeyCase{"with wrap Left on the first value selects the last", 0, true, "L", 2, true, false},
                    KeyCase{"with wrap Right on the last selects the first", 2, true, "R", 0, true, false}),
    [](const testing::TestParamInfo<KeyCase> &p) { return "case" + std::to_string(p.index); });

// Clicks go to the centres the preview reports: 0 and 1 are the left and right chevrons, 2 Return,
// 3 Reset to default, 4 Yes, 5 No and 6 Apply. A negative x marks a control that is not drawn.
TEST(Preview, ResetToDefaultAndTheChevronsWorkByClickAndTheValueTextFollows) {
  Context ctx;
  // Starting on the last entry, away from the default 0, gives Reset a visible effect.
  open_on(2);
  preview_view v = preview_peek();
  EXPECT_EQ(v.value, "Three");
  EXPECT_EQ(v.desc, "The caption.") << "the caption stands in for the description";
  ASSERT_GE(v.hit_center[3].x, 0) << "Reset to default is drawn";
  click(v.hit_center[3]);
  EXPECT_EQ(g_row.value, 0) << "Reset to default";
  EXPECT_TRUE(preview_active());
  v = preview_peek();
  EXPECT_EQ(v.value, "One");
  click(v.hit_center[1]);
  EXPECT_EQ(g_row.value, 1) << "the right chevron";
  // The centres are read again before the click, because the bar has been redrawn with another
  // value since `v` was taken.
  click(preview_peek().hit_center[0]);
  EXPECT_EQ(g_row.value, 0) << "the left chevron";
  // Back to the default: Reset does nothing now.
  click(preview_peek().hit_center[3]);
  EXPECT_EQ(g_row.value, 0);
  // Apply by click closes and keeps.
  key(ImGuiKey_RightArrow);
  click(preview_peek().hit_center[6]);
  EXPECT_FALSE(preview_active());
  EXPECT_EQ(g_row.value, 1);
}

TEST(Preview, TheQuestionIsAnsweredByClickingYesOrNo) {
  Context ctx;
  // Both answers run in one context, so the second round also shows that a preview can be opened
  // again after it closed. The step from 0 to 1 makes the question appear; Yes keeps 1 and No
  // brings back 0.
  for (int answer : {4, 5}) {
    open_on(0);
    key(ImGuiKey_RightArrow);
    click(preview_peek().hit_center[2]);  // Return
    const preview_view v = preview_peek();
    ASSERT_TRUE(v.confirm);
    EXPECT_LT(v.hit_center[3].x, 0) << "Reset is not drawn under the question";
    click(v.hit_center[answer]);
    EXPECT_FALSE(preview_active());
    EXPECT_EQ(g_row.value, answer == 4 ? 1 : 0) << (answer == 4 ? "Yes" : "No");
  }
}

// The last value with wrap on leaves each control a move it could make: Right and the right
// chevron to 0, Left to 1, Reset to 0. The value must still be 2 and the preview open, so being
// disabled does not close it.
TEST(Preview, ADisabledRowIgnoresKeysChevronsAndReset) {
  Context ctx;
  open_on(2, true, true);
  key(ImGuiKey_RightArrow);
  key(ImGuiKey_LeftArrow);
  click(preview_peek().hit_center[1]);
  click(preview_peek().hit_center[3]);
  EXPECT_EQ(g_row.value, 2);
  EXPECT_TRUE(preview_active());
  EXPECT_TRUE(preview_peek().value == "Three");
}

// open_on is not used here because it would turn `draw` back on and spend the first frame.
TEST(Preview, ARowThePageNoLongerDrawsClosesItAtTheFirstFrame) {
  Context ctx;
  g_row = {};
  g_row.draw = false;
  g_closed = false;
  preview_open("Row", 3);
  // The result is assigned, not latched, so this very frame has to report the close.
  frame([] { g_closed = preview_draw(1.0f, ImGui::GetFont(), nullptr, test_page); });
  EXPECT_TRUE(g_closed);
  EXPECT_FALSE(preview_active());
}

// The note is hidden on the frame in which the value changes and returns on the next: "One
// (1280×720)", then "Two", then "Two (1280×720)".
TEST(Preview, TheNoteShowsAfterTheValueOnlyWhileItIsNotBeingChanged) {
  Context ctx;
  open_on(0);
  g_row.note = "1280×720";
  pframe();
  EXPECT_EQ(preview_peek().value, "One (1280×720)");
  // The key events are sent by hand because key() also draws the release frame, by which time the
  // note is back and the state between could not be seen.
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, true);
  pframe();
  EXPECT_EQ(preview_peek().value, "Two") << "the frame that changed the value";
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, false);
  pframe();
  EXPECT_EQ(preview_peek().value, "Two (1280×720)");
}

// ---------------------------------------------------------------------------
// The Video page, read back in collect mode (disabled rows are not listed).

// The pages are read in English (the binary's host language is Portuguese).
void english_settings() {
  // The reset comes first, as it would otherwise undo the language choice. Labels are compared as
  // English text below, so this must run before the rows are drawn.
  settings_reset_for_test();
  g_settings.language = 2;
}

// Draws the Video page in an ordinary frame with collecting switched on around it, so the rows
// land in `lines` as label and value. Since disabled rows are left out, a missing label means
// disabled or not offered.
std::vector<OptLine> video_rows() {
  std::vector<OptLine> lines;
  frame([&] {
    opt_collect_begin(&lines);
    tab_display();
    opt_collect_end();
  });
  return lines;
}

// Returns the first line with this label, or nullptr. The pointer leads into the caller's vector
// and is good only as long as that vector is unchanged.
const OptLine *find(const std::vector<OptLine> &lines, const char *label) {
  for (const OptLine &l : lines)
    if (l.label == label) return &l;
  return nullptr;
}

// A render setup and whether the Upscaler and Resolution rows should be enabled under it.
struct UpscalerCase {
  const char *what;
  int resolution;
  bool dynamic, integrated;
  int window_h;
  bool want_upscaler, want_resolution;
};

class VideoRows : public testing::TestWithParam<UpscalerCase> {};

// Upscaling needs a picture smaller than the window: 1x gives 1080 lines, which fill a 1080 window
// but not a 1440 one, while an integrated GPU's 720 fall short of 1080. Dynamic resolution enables
// Upscaler whatever the fixed mode is, and disables Resolution because the height is no longer the
// user's choice.
TEST_P(VideoRows, TheUpscalerRowIsEnabledOnlyWhenTheGameRendersBelowTheWindow) {
  const UpscalerCase c = GetParam();
  Context ctx;
  english_settings();
  g_settings.resolution = c.resolution;
  g_settings.dynamic_resolution = c.dynamic;
  g_gpu_integrated = c.integrated;
  g_win_px_h = c.window_h;
  const std::vector<OptLine> lines = video_rows();
  EXPECT_EQ(find(lines, "Upscaler") != nullptr, c.want_upscaler) << c.what;
  EXPECT_EQ(find(lines, "Resolution") != nullptr, c.want_resolution) << c.what;
  // These two are globals outside g_settings, so the settings reset does not cover them and they
  // are put back by hand for the tests that follow.
  g_gpu_integrated = false;
  g_win_px_h = 1;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoRows,
    testing::Values(UpscalerCase{"1x on a 1080-pixel window", 1, false, false, 1080, false, true},
                    UpscalerCase{"1x on a 1440-pixel window", 1, false, false, 1440, true, true},
                    UpscalerCase{"1x on an integrated GPU renders 720 high", 1, false, true, 1080, true, true},
                    UpscalerCase{"50% always", 12, false, false, 400, true, true},
                    UpscalerCase{"Match display", 0, false, false, 720, false, true},
                    UpscalerCase{"dynamic resolution: Upscaler on, Resolution off", 4, true, false, 4320, true,
                                 false}),
    [](const testing::TestParamInfo<UpscalerCase> &p) { return "case" + std::to_string(p.index); });

// Stored numbers with no list entry must still show a valid one: resolution 7 reads as "Match
// display", FPS target 5 as "60" and minimum 10 as "540p".
TEST(Video, StoredValuesReadBackToTheirListEntries) {
  Context ctx;
  english_settings();
  g_default_res_mode = 0;
  g_settings.resolution = 7;   // not in the list
  g_settings.fps_target = 5;   // neither 1 nor 2
  g_settings.dynamic_min = 10; // neither 360 nor 720
  g_settings.upscaler = 1;     // any non-zero
  // The page is read twice because the rows exclude each other: FPS target and Minimum resolution
  // are listed with dynamic resolution on, Resolution with it off.
  g_settings.dynamic_resolution = 1;
  std::vector<OptLine> lines = video_rows();
  g_settings.dynamic_resolution = 0;
  std::vector<OptLine> off = video_rows();
  const OptLine *res = find(off, "Resolution");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->value, "Match display");
  EXPECT_FALSE(res->changed) << "the automatic mode is 0";
  ASSERT_NE(find(lines, "FPS target"), nullptr);
  EXPECT_EQ(find(lines, "FPS target")->value, "60");
  EXPECT_EQ(find(lines, "Minimum resolution")->value, "540p");
  EXPECT_EQ(find(lines, "Upscaler")->value, "AMD FSR 1");
  EXPECT_EQ(find(off, "FPS target"), nullptr) << "needs Dynamic resolution";
}

TEST(Video, ShowFpsTurnedOnUsesTheChosenCornerAndAnOutOfRangeCornerIsMended) {
  Context ctx;
  english_settings();
  // Corner 4 differs from the fallback 1, so the value found in show_fps below can only have come
  // from here.
  g_settings.fps_corner = 4;
  auto rows = [] {
    opt_frame_reset();
    tab_display();
  };
  frame(rows);  // the window appears (and takes ImGui's first focus)
  opt_focus_row(2);  // Aspect ratio, Fullscreen, Show FPS
  // Two frames let the requested focus settle; the assertion after them stops the test if the key
  // press would go to another row.
  frame(rows);
  frame(rows);
  ASSERT_EQ(opt_focused_row(), 2);
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, true);
  frame(rows);
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, false);
  frame(rows);
  EXPECT_EQ(g_settings.show_fps, 4);
  // No key is pressed for this part: drawing the page is enough to replace a corner outside 1 to 4
  // with 1.
  g_settings.fps_corner = 9;
  frame(rows);
  EXPECT_EQ(g_settings.fps_corner, 1);
}

// ---------------------------------------------------------------------------
// The General page.

class General : public testing::Test {
 protected:
  // Points the settings at a file in a fresh directory before resetting them, so the saves made by
  // the page land there and can be read back.
  void SetUp() override {
    dir_ = test_tmp_make("menu-general-");
    ASSERT_FALSE(dir_.empty());
    setenv("CORVHOST_SETTINGS", (dir_ + "/corvhost.ini").c_str(), 1);
    settings_reset_for_test();
  }
  // Settings, the remembered menu language and the environment variable all outlive the test, so
  // each is cleared; otherwise later tests would start in Japanese or write to a removed
  // directory.
  void TearDown() override {
    settings_reset_for_test();
    i18n_forget_language_for_test();
    unsetenv("CORVHOST_SETTINGS");
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Reads the file from disk on each call, so it shows what has been saved by that moment. A file
  // that does not exist yet gives an empty string.
  std::string file() const {
    std::ifstream f(dir_ + "/corvhost.ini");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

// The test binary runs with LANGUAGE=pt_BR (see CMakeLists.txt).
TEST_F(General, AutoNamesTheHostLanguageAndAChangeSavesAndSwitchesTheMenuAtOnce) {
  Context ctx;
  std::vector<OptLine> lines;
  frame([&] {
    opt_collect_begin(&lines);
    general_draw(1.0f);
    opt_collect_end();
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].value.find("(Português (Brasil))"), std::string::npos) << lines[0].value;
  EXPECT_STREQ(settings_language(), "en-US") << "the game stays English for Portuguese (Brasil)";

  auto rows = [] {
    opt_frame_reset();
    general_draw(1.0f);
  };
  opt_focus_row(0);
  // The first frame shows the page and the second lets the focus request take hold before the key
  // is sent.
  frame(rows);
  frame(rows);
  ASSERT_EQ(opt_focused_row(), 0);
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, true);
  frame(rows);
  // The release is only queued here; the next frame drawn below takes it in, ahead of the second
  // Right press.
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, false);
  EXPECT_EQ(g_settings.language, 1);
  EXPECT_NE(file().find("language = ja\n"), std::string::npos) << "saved at once:\n" << file();
  EXPECT_STREQ(L("Settings"), "設定") << "the menu speaks Japanese from the next frame";

  // The focus toggles save too, and background input goes to SDL at once.
  opt_focus_row(2);
  frame(rows);
  frame(rows);
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, true);
  frame(rows);
  ImGui::GetIO().AddKeyEvent(ImGuiKey_RightArrow, false);
  frame(rows);
  EXPECT_EQ(g_settings.background_input, 0);
  EXPECT_NE(file().find("background_input = 0\n"), std::string::npos) << file();
}

// ---------------------------------------------------------------------------
// The frame-rate corner and the performance overlay.

uint64_t g_now = 0;
// The pacer's clock during the overlay test. It moves only when present() moves it, which makes
// the measured times exact.
uint64_t fake_now(void) { return g_now; }

// One present of `ms` with the game busy for a third of it.
void present(double ms, pace_input &in) {
  // Milliseconds to nanoseconds: 20 ms gives d = 20,000,000. The three busy counters are running
  // totals, so each present adds its share: 6,666,666 for the game, 5,000,000 for rendering and
  // 10,000,000 for the GPU. g_now is set together with in.now so that both clocks agree when
  // pace_step runs.
  const uint64_t d = uint64_t(ms * 1e6);
  in.now += d;
  g_now = in.now;
  in.game_cpu += d / 3;
  in.render_cpu += d / 4;
  in.gpu += int64_t(d / 2);
  pace_step(in);
}

// Compares the overlay with pace_hud's record instead of fixed percentages. No present comes
// between a draw and the record it is compared with, so both describe the same frame.
TEST(Overlay, ItsFiguresAreThePacersRecordOfTheSameFrameAndTheGraphScrolls) {
  Context ctx(ImVec2(1280, 720));
  settings_reset_for_test();
  pace_reset_for_test();
  pace_clock_for_test(fake_now);
  g_settings.show_fps = 1;
  g_settings.fps_advanced = 1;
  pace_input in{};
  in.now = 1000000000ull;
  in.render_cpu = 1;
  in.gameplay = true;
  in.level = "-";
  for (int i = 0; i < 10; i++) present(20, in);
  const float s = 720.0f / 1080;
  auto draw = [&] { frame([&] { fps_corner_draw(s); }); };
  draw();
  pace_hud_info rec{};
  pace_hud(&rec);
  fps_overlay_view v = fps_overlay_peek();
  EXPECT_EQ(v.presents, rec.presents);
  EXPECT_EQ(v.last_ms, rec.cost_ms);
  EXPECT_EQ(v.game_pct, rec.game_cpu_pct);
  EXPECT_EQ(v.render_pct, rec.render_cpu_pct);
  EXPECT_EQ(v.gpu_pct, rec.gpu_pct);
  char want[96];
  snprintf(want, sizeof want, "%.1f / %.1f ms", rec.cost_ms, 16.7);
  EXPECT_STREQ(v.header, want);
  EXPECT_EQ(v.graph_samples, rec.count);
  EXPECT_FLOAT_EQ(v.graph_last, 20.0f);
  // A slow frame enters at the right; once 120 are held the oldest leave.
  present(50, in);
  draw();
  v = fps_overlay_peek();
  EXPECT_FLOAT_EQ(v.graph_last, 50.0f);
  // `rec` was filled before the 50 ms present and has not been refreshed, hence the one extra
  // sample.
  EXPECT_EQ(v.graph_samples, rec.count + 1);
  for (int i = 0; i < 130; i++) present(20, in);
  draw();
  v = fps_overlay_peek();
  // 10 + 1 + 130 = 141 presents have been made, but the graph keeps the newest 120. The last slot,
  // periods[119], is therefore the most recent one.
  EXPECT_EQ(v.graph_samples, 120);
  pace_hud(&rec);
  EXPECT_EQ(v.presents, rec.presents);
  EXPECT_FLOAT_EQ(v.graph_last, rec.periods[119]);
  // Takes the fake clock out again, so that later tests do not run on a time that stands still.
  pace_clock_for_test(nullptr);
  pace_reset_for_test();
  settings_reset_for_test();
}

// A window height and the scale the overlay should choose for itself at that height.
struct ScaleCase {
  float height;
  float want_k;
};
class OverlayScale : public testing::TestWithParam<ScaleCase> {};

// The menu scale passed in has a floor of 0.45, which both 248 and 200 reach (248 / 1080 is about
// 0.23). The overlay still has to tell them apart: k stays 1.5 at 248 but drops to 180 / 148.5,
// about 1.212, at 200.
TEST_P(OverlayScale, TheOverlaysOwnScaleFollowsTheWindowHeight) {
  const ScaleCase c = GetParam();
  Context ctx(ImVec2(c.height * 16 / 9, c.height));
  settings_reset_for_test();
  g_settings.show_fps = 1;
  g_settings.fps_advanced = 1;
  const float s = fmaxf(c.height / 1080, 0.45f);
  frame([&] { fps_corner_draw(s); });
  EXPECT_NEAR(fps_overlay_peek().k, c.want_k, 1e-3) << c.height;
  settings_reset_for_test();
}

INSTANTIATE_TEST_SUITE_P(Table, OverlayScale,
                         testing::Values(ScaleCase{248, 1.5f}, ScaleCase{1080, 1.5f}, ScaleCase{2160, 1.5f},
                                         ScaleCase{200, 180.0f / 148.5f}));

// The stored show_fps value and the edges it should stick to; 7 stands for a value outside the
// four corners.
struct CornerCase {
  int show_fps;
  bool right, bottom;
};
class Corner : public testing::TestWithParam<CornerCase> {};

TEST_P(Corner, TheCounterSitsInItsCornerAndAnUnknownValueMeansTopLeft) {
  const CornerCase c = GetParam();
  for (int advanced : {0, 1}) {
    Context ctx(ImVec2(1280, 720));
    settings_reset_for_test();
    g_settings.show_fps = c.show_fps;
    g_settings.fps_advanced = uint8_t(advanced);
    const float s = 720.0f / 1080, m = 16 * s;
    // The window sizes itself in its first frames.
    for (int i = 0; i < 3; i++) frame([&] { fps_corner_draw(s); });
    const fps_overlay_view &v = fps_overlay_peek();
    const float x = c.right ? 1280 - m - v.size.x : m, y = c.bottom ? 720 - m - v.size.y : m;
    EXPECT_NEAR(v.pos.x, x, 1) << c.show_fps << " advanced " << advanced;
    EXPECT_NEAR(v.pos.y, y, 1) << c.show_fps << " advanced " << advanced;
    EXPECT_GT(v.size.x, 20);
    settings_reset_for_test();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Corner,
                         testing::Values(CornerCase{1, false, false}, CornerCase{2, true, false},
                                         CornerCase{3, false, true}, CornerCase{4, true, true},
                                         CornerCase{7, false, false}));

// The shown rate is the average of the last 60 menu frames, taken at most
// every 0.5 s (and at once when the clock goes back).
// The rolling average and its last update are kept for the process: the case
// runs in a process of its own.
TEST(Overlay, TheShownRateHoldsForHalfASecondAndAveragesTheLastSixtyFrames) {
  // The first sample is shown at once as 60. The next fourteen end at 100.42, still inside the
  // half second, so they are stored without being shown.
  testsupport::in_own_process([] {
    Context ctx;
    fps_average_note(100.0, 1.0f / 60);
    EXPECT_NEAR(fps_shown(true), 60, 1e-3);
    // Slower frames within the next half second leave the shown value alone.
    for (int i = 1; i <= 14; i++) fps_average_note(100.0 + 0.03 * i, 1.0f / 30);
    EXPECT_NEAR(fps_shown(true), 60, 1e-3);
    // 0.6 s after the last update the average is taken anew: one frame of 1/60 s and fifteen of
    // 1/30 s make 16 frames in about 0.517 s, or roughly 31 a second.
    fps_average_note(100.6, 1.0f / 30);
    EXPECT_NEAR(fps_shown(true), 16 / (1.0 / 60 + 15.0 / 30), 0.01) << "16 samples";
    // Sixty more of 1/30 s fill the ring: the 1/60 sample has left it.
    for (int i = 0; i < 59; i++) fps_average_note(100.7 + 0.001 * i, 1.0f / 30);
    // The 59 samples before this one end at 100.758, too soon after 100.6 to update; this one is
    // the sixtieth and triggers the average over a ring of nothing but 1/30 s.
    fps_average_note(102.0, 1.0f / 30);
    EXPECT_NEAR(fps_shown(true), 30, 0.01);
    // The earlier time updates the rate without a wait. The new 0.1 s sample pushes out one of
    // 1/30 s, leaving 60 frames in about 2.067 s, or roughly 29 a second.
    fps_average_note(50.0, 0.1f);
    EXPECT_NEAR(fps_shown(true), 60 / (59.0 / 30 + 0.1), 0.01) << "a clock that went back updates at once";
  });
}

// The name is cut at the first bracket or comma. What is left may have up to 24 characters; a
// longer one keeps its first 21 and gets "...", which again makes 24. An empty name stays empty.
TEST(Overlay, TheSystemLineShortensTheOsName) {
  const struct {
    const char *os, *want;
  } cases[] = {
      {"Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64, x86_64)", "Debian GNU/Linux 12"},
      {"Ubuntu 24.04.1 LTS, kernel", "Ubuntu 24.04.1 LTS"},
      {"A Very Long Distribution Name Indeed", "A Very Long Distribut..."},
      {"Exactly twenty-four char", "Exactly twenty-four char"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[64];
    fps_os_short(c.os, out);
    EXPECT_STREQ(out, c.want) << c.os;
  }
}

}  // namespace
