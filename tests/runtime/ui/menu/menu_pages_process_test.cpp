// The menu's pages end to end: vellrun as a real child process with the test
// game's graphics scene under a private Xvfb on lavapipe with validation.
// The live preview is opened on a Video row, driven by pushed pad events,
// and window captures taken before and after each step are compared by
// pixels over the game's part of the picture; the settings file is read
// after the run. The General page's language change is checked the same
// way, and the performance overlay by its place on the captures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "runtime/ui/menu/menu_test_run.h"

namespace {

using menu_test::setting;
using menu_test::validation_messages;
using testsupport::count;

// Pixels that differ by more than `tol` in any channel inside [x0, x1) x [y0, y1).
int differing(const test_png &a, const test_png &b, int x0, int y0, int x1, int y1, int tol = 8) {
  int n = 0;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      const uint32_t p = a.word(x, y), q = b.word(x, y);
      for (int c = 0; c < 24; c += 8)
        if (std::abs(int((p >> c) & 0xFF) - int((q >> c) & 0xFF)) > tol) {
          n++;
          break;
        }
    }
  return n;
}

class Pages : public vellrun_process_test, public testing::WithParamInterface<const char *> {
 protected:
  Pages() : vellrun_process_test("menu-pages-") {}
  std::string ini() const { return root_ + "/corvhost.ini"; }
  void write_ini(const std::string &text) {
    std::ofstream f(ini());
    f << text;
  }
  // The scene at 1280 x 720; the run ends with a capture at `last`.
  testsupport::child_result play(const std::string &script, int last, const std::vector<std::string> &more) {
    std::vector<std::string> e = {"CORVHOST_WINDOW=1280x720",
                                  "CORVHOST_SETTINGS=" + ini(),
                                  "TESTGAME_SCENARIO=scene",
                                  "CORVHOST_SYNC_SHADERS=1",
                                  "CORVHOST_HOST_INPUT=" + script,
                                  "CORVHOST_WINDOW_SHOT=" + std::to_string(last),
                                  "CORVHOST_SHOT_PATH=" + root_ + "/build/last.png",
                                  "CORVHOST_EXIT_AFTER_SHOT=1",
                                  GetParam()};
    e.insert(e.end(), more.begin(), more.end());
    return testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
  }
  bool shot(const char *name, test_png &out) { return test_png_load(root_ + "/build/" + name + ".png", out); }
};

// The game's part of the picture that neither the preview bar nor the
// corner covers: the top half, right of the frame-rate corner.
const int kX0 = 300, kY0 = 0, kX1 = 1280, kY1 = 330;

// Anti-aliasing at render scale 2: Right turns SMAA on over the running
// game, Back asks "Save changes?", Back again restores it on screen and, once
// the menu closes, on disk.
TEST_P(Pages, PreviewTriesSmaaOverTheGameAndLeavingWithoutSavingRestoresIt) {
  write_ini("antialias = off\n");
  const testsupport::child_result r = play(
      "30:shot:before,40:sdlpad:dpad_right:1,60:shot:smaa,70:sdlpad:south:1,85:shot:ask,95:sdlpad:south:1,"
      "115:shot:settings,125:sdlpad:south:1,140:sdlpad:south:1",
      170,
      {"CORVHOST_SCALE=2", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=0", "CORVHOST_PREVIEW=Anti-aliasing"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  test_png before, smaa, ask, settings, last;
  for (auto [name, png] :
       {std::pair{"before", &before}, {"smaa", &smaa}, {"ask", &ask}, {"settings", &settings}, {"last", &last}})
    ASSERT_TRUE(shot(name, *png)) << name << "\n" << r.err;
  ASSERT_EQ(before.w, 1280);
  // SMAA changed the game's edges at once; the question changed nothing of the game.
  EXPECT_GT(differing(before, smaa, kX0, kY0, kX1, kY1), 50);
  EXPECT_EQ(differing(smaa, ask, kX0, kY0, kX1, kY1), 0);
  // The bar's lower part shows the question instead of the buttons.
  EXPECT_GT(differing(smaa, ask, 0, 560, 1280, 720), 200);
  // Back to the settings window, then the menu closed: the game looks as
  // before SMAA and the file holds the old value.
  EXPECT_NE(settings.word(640, 400), before.word(640, 400));
  EXPECT_EQ(differing(before, last, kX0, kY0, kX1, kY1), 0);
  EXPECT_EQ(setting(ini(), "antialias"), "off");
}

// Resolution from 2x (render scale 2 on this window) down to 25 % with the
// pad, one step a press, Apply and close: the renderer's scale follows each
// step in the same run and stays at the applied one, and the file holds the
// new mode. (The test scene draws into the window's own texture, which is
// not scaled, so this setting shows in the renderer's log, not in pixels.)
TEST_P(Pages, PreviewAppliesAResolutionThatTheRendererUsesAtOnceAndTheFileKeeps) {
  write_ini("resolution = 2x\n");
  std::string script = "30:shot:before";
  for (int f = 40; f <= 80; f += 10) script += "," + std::to_string(f) + ":sdlpad:dpad_left:1";
  script += ",110:sdlpad:east:1,125:sdlpad:south:1,140:sdlpad:south:1";
  const testsupport::child_result r =
      play(script, 170, {"CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=0", "CORVHOST_PREVIEW=Resolution"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  // Every scale the renderer took, in order.
  std::vector<std::string> scales;
  std::istringstream in(r.err);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("-> render scale ");
    if (at != std::string::npos) scales.push_back(line.substr(at + 16, 11));
  }
  const std::vector<std::string> want = {"2.000x2.000", "1.000x1.000", "0.667x0.667", "0.500x0.500", "0.333x0.333",
                                         "0.167x0.167"};
  EXPECT_EQ(scales, want) << "2x, 1x, Match display, 75 %, 50 %, 25 % of 720 / 1080, and no other\n" << r.err;
  EXPECT_EQ(setting(ini(), "resolution"), "25%");
}

// The General page's first row steps the language to Japanese: the file
// holds it at once (the menu is still open) and the menu redraws in it.
TEST_P(Pages, ALanguageChangeSavesAtOnceAndTheMenuRedrawsInJapanese) {
  write_ini("language = en-US\n");
  const testsupport::child_result r =
      play("30:shot:english,40:sdlpad:dpad_down:1,55:sdlpad:dpad_left:1,75:shot:japanese", 80,
           {"CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=11"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  test_png english, japanese;
  ASSERT_TRUE(shot("english", english)) << r.err;
  ASSERT_TRUE(shot("japanese", japanese)) << r.err;
  // Left from English (2) is Japanese (1); the run ended with the menu open.
  EXPECT_EQ(setting(ini(), "language"), "ja");
  // The title "Settings" becomes a two-glyph Japanese title: the text
  // colour covers another set of pixels in the title's place.
  EXPECT_GT(differing(english, japanese, 60, 20, 400, 90), 100);
}

// With fps_advanced the overlay sits in the top left corner over the game;
// the simple counter sits bottom right.
TEST_P(Pages, ThePerformanceOverlayAndTheCounterSitInTheirCorners) {
  write_ini("show_fps = top_left\nfps_advanced = 1\n");
  testsupport::child_result r = play("", 40, {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  test_png overlay, counter, plain;
  ASSERT_TRUE(shot("last", overlay)) << r.err;
  write_ini("show_fps = bottom_right\n");
  r = play("", 40, {});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(shot("last", counter)) << r.err;
  write_ini("show_fps = off\n");
  r = play("", 40, {});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(shot("last", plain)) << r.err;
  // The overlay covers a tall box at the top left (graph, bars and rows),
  // nothing at the bottom right.
  EXPECT_GT(differing(plain, overlay, 0, 0, 260, 200), 5000);
  EXPECT_EQ(differing(plain, overlay, 900, 500, 1280, 720), 0);
  EXPECT_GT(differing(plain, counter, 1160, 640, 1280, 720), 300);
  EXPECT_EQ(differing(plain, counter, 0, 0, 400, 300), 0);
}

// The start screen's settings use the same preview: SETTINGS, the Video tab,
// its first row activated and Right pressed shows the bar over the title
// picture in place of the panel; Back, Yes and Back again keep the value and
// the closing panel writes it.
class StartScreenPreview : public vellrun_process_test {
 protected:
  StartScreenPreview() : vellrun_process_test("menu-pages-start-") {}
  testsupport::child_result run(const std::string &keys, int frame, const std::string &shot) {
    std::vector<std::string> e = env({"CORVHOST_NO_UPDATE_CHECK=1", "CORVHOST_LAUNCHER_SHOT=" + std::to_string(frame),
                                      "CORVHOST_SHOT_PATH=" + shot, "CORVHOST_LAUNCHER_KEYS=" + keys});
    std::erase_if(e, [](const std::string &v) { return v.rfind("CORVHOST_NO_LAUNCHER=", 0) == 0; });
    return testsupport::run_child(VELLRUN, {}, e, root_, root_, 120);
  }
};

// The title picture is blue where the panel and the bar are dark brown.
bool blue(const test_png &p, int x, int y) {
  const uint32_t w = p.word(x, y);
  return int((w >> 16) & 0xFF) > int(w & 0xFF) + 40;
}

TEST_F(StartScreenPreview, TheBarReplacesThePanelAndTheKeptValueIsSaved) {
  const std::string to_row = "5:down,9:enter,20:right,25:right,30:right,35:enter,45:down,55:enter,65:right";
  const std::string bar_shot = root_ + "/bar.png", panel_shot = root_ + "/panel.png";
  testsupport::child_result r = run(to_row, 80, bar_shot);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  test_png bar, panel;
  ASSERT_TRUE(test_png_load(bar_shot, bar)) << r.err;
  EXPECT_TRUE(blue(bar, 640, 300)) << "no panel over the middle";
  EXPECT_FALSE(blue(bar, 640, 620)) << "the bar at the bottom";
  r = run(to_row + ",75:esc,85:enter,95:esc", 115, panel_shot);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(test_png_load(panel_shot, panel)) << r.err;
  EXPECT_TRUE(blue(panel, 640, 620)) << "the settings closed: the main menu";
  EXPECT_EQ(setting(root_ + "/corvhost.ini", "aspect"), "original");
}

INSTANTIATE_TEST_SUITE_P(Recorder, Pages, testing::Values("CORVHOST_VK_RECORDER=1", "CORVHOST_VK_RECORDER=0"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param).back() == '1' ? "on" : "off";
                         });

}  // namespace
