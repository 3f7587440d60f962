// The menu's answers and its light end to end: vellrun as a real child
// process with the test game under a private Xvfb on lavapipe with
// validation (synchronization validation on), at render scale 2 with the
// recorder thread on and off. Keys come through the X server (xdotool) and
// the window is read back from it (x11grab) where the run is driven from
// outside; pad presses, pointer moves and captures come from the host input
// script where the moment matters (a scripted run keeps the UI's clock at
// one 60 Hz step a frame, so "at once" and "after a rest" mean the same
// frames on any machine). What the menu did is read from its log, the
// focus log and the captures' pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "support/child_log_follow.h"
#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "runtime/ui/menu/menu_test_run.h"
#include "runtime/ui/menu/window_grab.h"

namespace {

using menu_test::validation_messages;
using testsupport::count;

float luma(const test_png &p, int x, int y) {
  const uint32_t w = p.word(x, y);
  return 0.299f * float(w & 0xFF) + 0.587f * float((w >> 8) & 0xFF) + 0.114f * float((w >> 16) & 0xFF);
}

// Places on the 1280 x 720 window (scale 2/3), inside pills and clear of
// their labels: the bar's entries, and the Video page's rows between their
// labels and values.
const int kBarY = 62, kSettingsX = 70, kResetX = 156;
const int kRowX = 450, kFullscreenY = 263, kShowFpsY = 315;
const int kLanguageY = 211, kPauseY = 263, kBackgroundY = 315;  // the General page's rows

class Popups : public vellrun_process_test, public testing::WithParamInterface<const char *> {
 protected:
  Popups() : vellrun_process_test("menu-popups-") {}
  std::string ini() const { return root_ + "/corvhost.ini"; }
  testsupport::child_result play(const std::vector<std::string> &more) {
    std::vector<std::string> e = {"CORVHOST_WINDOW=1280x720", "CORVHOST_SCALE=2", "CORVHOST_SETTINGS=" + ini(),
                                  "TESTGAME_SCENARIO=pad", "TESTGAME_COLOUR=1", GetParam()};
    e.insert(e.end(), more.begin(), more.end());
    return testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
  }
  bool shot(const char *name, test_png &out) { return test_png_load(root_ + "/build/" + name + ".png", out); }
};

// The keyboard through the X server. After a Reset asked and cancelled, F1
// opens the bar on Settings again, not on Reset one Enter away; in the
// Reset popup the first Down moves nothing, so Enter answers Cancel. The
// run ends through Quit, which Enter answers only once the light has rested
// on it (the run reports when).
TEST_P(Popups, TheBarOpensOnSettingsAndTheFirstDownInTheResetPopupIsNoAnswer) {
  const std::string display = "DISPLAY=" + xvfb_display() + " ";
  std::atomic<bool> ended{false};
  bool grabbed = false, quit_sent = false;
  std::thread driver([&] {
    testsupport::log_follow log(root_ + "/child-stderr.txt", ended);
    int x = 0, y = 0;
    if (!window_grab::corner(root_, &x, &y)) return;
    if (!window_grab::sh(display + "xdotool search --sync --name 'Vellmark Zazere' windowfocus --sync >/dev/null 2>&1"))
      return;
    if (!log.wait_shown(3)) return;
    auto key = [&](const char *name) {
      window_grab::sh(display + "xdotool key " + name + " >/dev/null 2>&1");
      return log.key_taken(name, "up", 6);
    };
    for (const char *k : {"F1", "Right", "Return", "Down", "Return", "F1", "F1"})
      if (!key(k)) return;
    grabbed = window_grab::grab(root_, x, y, "reopened");
    for (const char *k : {"Right", "Right", "Return", "Right", "Right"})
      if (!key(k)) return;
    if (!log.wait_for("[menu] confirm: \"Quit\" answers now", nullptr, 30)) return;
    // The program ends with this key: no frames follow it.
    window_grab::sh(display + "xdotool key Return >/dev/null 2>&1");
    quit_sent = log.wait_for("[frame] key Return up after ");
  });
  // The game would play far longer than the steps take: it ends early
  // only because Quit was answered.
  const testsupport::child_result r = play({"TESTGAME_PAD_FRAMES=2000", "CORVHOST_FRAME_LOG=1"});
  ended = true;
  driver.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_EQ(count(r.err, "[menu] reset:"), 0) << "Down moved the light onto Reset\n" << r.err;
  EXPECT_TRUE(quit_sent) << r.err;
  EXPECT_EQ(count(r.err, "[menu] quit: to the desktop"), 1) << r.err;
  EXPECT_EQ(count(r.err, "testgame: nvn: 2000 frames presented"), 0) << r.err;
  ASSERT_TRUE(grabbed) << r.err;
  test_png reopened;
  ASSERT_TRUE(test_png_load(root_ + "/reopened.png", reopened));
  EXPECT_GT(luma(reopened, kSettingsX, kBarY), luma(reopened, kResetX, kBarY) + 20) << "the bar opened on Reset";
}

// A settings page's rows have one light for the keys and the pointer,
// through the X server: with the light on the General page's Language row,
// the pointer moved onto "Allow background inputs" takes the light there
// (Language goes dark), and Enter switches that setting, not the language.
// The run ends through Quit.
TEST_P(Popups, ThePointerMovesTheRowsOneLightAndEnterActsOnTheLitRow) {
  testsupport::spit(ini(), "language = en-US\nbackground_input = 0\n");
  const std::string display = "DISPLAY=" + xvfb_display() + " ";
  std::atomic<bool> ended{false};
  bool grabbed = false, quit_sent = false;
  std::thread driver([&] {
    testsupport::log_follow log(root_ + "/child-stderr.txt", ended);
    int x = 0, y = 0;
    if (!window_grab::corner(root_, &x, &y)) return;
    if (!window_grab::sh(display + "xdotool search --sync --name 'Vellmark Zazere' windowfocus --sync >/dev/null 2>&1"))
      return;
    if (!log.wait_shown(3)) return;
    auto key = [&](const char *name) {
      window_grab::sh(display + "xdotool key " + name + " >/dev/null 2>&1");
      return log.key_taken(name, "up", 6);
    };
    auto point = [&](int px, int py) {
      window_grab::sh(display + "xdotool mousemove " + std::to_string(x + px) + " " + std::to_string(y + py));
      return log.wait_shown(log.shown() + 6);
    };
    if (!point(5, 5)) return;
    // The bar's Settings, then from the tab bar down onto Language.
    for (const char *k : {"F1", "Return", "Down"})
      if (!key(k)) return;
    if (!point(kRowX + 90, kBackgroundY)) return;
    grabbed = window_grab::grab(root_, x, y, "pointed");
    for (const char *k : {"Return", "Escape", "Right", "Right", "Return", "Right", "Right"})
      if (!key(k)) return;
    if (!log.wait_for("[menu] confirm: \"Quit\" answers now", nullptr, 30)) return;
    window_grab::sh(display + "xdotool key Return >/dev/null 2>&1");
    quit_sent = log.wait_for("[frame] key Return up after ");
  });
  const testsupport::child_result r = play({"TESTGAME_PAD_FRAMES=3000", "CORVHOST_FRAME_LOG=1"});
  ended = true;
  driver.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_TRUE(quit_sent) << r.err;
  EXPECT_EQ(menu_test::setting(ini(), "background_input"), "1") << "Enter did not act on the pointed row";
  EXPECT_EQ(menu_test::setting(ini(), "language"), "en-US") << "Enter acted on the row the keys had lit";
  ASSERT_TRUE(grabbed) << r.err;
  test_png pointed;
  ASSERT_TRUE(test_png_load(root_ + "/pointed.png", pointed));
  EXPECT_GT(luma(pointed, kRowX, kBackgroundY), luma(pointed, kRowX, kLanguageY) + 20) << "the pointed row is not lit";
  EXPECT_LT(luma(pointed, kRowX, kLanguageY), luma(pointed, kRowX, kPauseY) + 20) << "Language is lit too";
}

// The pad through the host script. The bar's Reset (or Quit, two steps
// right) opens its popup on Cancel; what follows is each case's. A
// progress-losing answer is reached only across, one step per fresh press
// (a held Right stops on the first such answer), never by Down, and
// confirm answers with it only after the light rested on it.
TEST_P(Popups, AnAnswerThatLosesProgressTakesADeliberateMoveAndAMomentsRest) {
  const std::string reset_popup = "20:sdlpad:guide:1,30:sdlpad:dpad_right:1,40:sdlpad:east:1,";
  const std::string quit_popup = "20:sdlpad:guide:1,30:sdlpad:dpad_right:1,35:sdlpad:dpad_right:1,45:sdlpad:east:1,";
  const struct {
    const char *name;
    std::string script;
    int resets;
    const char *quit;  // the Quit popup's answer logged, "" none
  } cases[] = {
      {"Down, then confirm", reset_popup + "60:sdlpad:dpad_down:1,70:sdlpad:east:1", 0, ""},
      {"Down held, then confirm", reset_popup + "60:sdlpad:dpad_down:40,110:sdlpad:east:1", 0, ""},
      {"Right and confirm at once", reset_popup + "60:sdlpad:dpad_right:1,64:sdlpad:east:1", 0, ""},
      {"Right, a rest, confirm", reset_popup + "60:sdlpad:dpad_right:1,100:sdlpad:east:1", 1, ""},
      {"Right held, a rest, confirm", quit_popup + "60:sdlpad:dpad_right:60,150:sdlpad:east:1", 0,
       "[menu] quit: back to the start screen"},
      {"Right twice, a rest, confirm", quit_popup + "60:sdlpad:dpad_right:1,70:sdlpad:dpad_right:1,110:sdlpad:east:1",
       0, "[menu] quit: to the desktop"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::child_result r =
        play({"TESTGAME_PAD_FRAMES=200", "CORVHOST_FRAME_LOG=1", "CORVHOST_HOST_INPUT=" + c.script});
    EXPECT_EQ(validation_messages(r.err), "");
    EXPECT_EQ(count(r.err, "[menu] reset: the game boots again"), c.resets) << r.err;
    EXPECT_EQ(count(r.err, "[menu] quit:"), *c.quit ? 1 : 0) << r.err;
    if (*c.quit) EXPECT_EQ(count(r.err, c.quit), 1) << r.err;
    // Back to the start screen ends a run that may not show it (code 3).
    EXPECT_EQ(r.code, std::string(c.quit).find("start screen") != std::string::npos ? 3 : 0) << r.err;
  }
}

// The guard of the Reset popup's Reset shows, in English and in Japanese:
// lit by the pad's Right on frame 60, a bar in it fills over the next 24
// frames, so a picture half-way differs from one once it is full. Confirm
// pressed before then resets nothing, and the picture says so at once: the
// button flashes and a hint shows under the popup.
TEST_P(Popups, TheGuardOfResetFillsAndAnEarlyConfirmIsSeen) {
  const std::string reset_popup = "20:sdlpad:guide:1,30:sdlpad:dpad_right:1,40:sdlpad:east:1,60:sdlpad:dpad_right:1,";
  // Where the popup and the line under it lie (fractions of the window).
  auto changed = [](const test_png &a, const test_png &b) {
    int n = 0;
    for (int y = int(0.3f * a.h); y < int(0.8f * a.h); y++)
      for (int x = int(0.25f * a.w); x < int(0.75f * a.w); x++) n += a.word(x, y) != b.word(x, y);
    return n;
  };
  for (const char *lang : {"en-US", "ja"}) {
    SCOPED_TRACE(lang);
    const testsupport::child_result r = play(
        {"TESTGAME_PAD_FRAMES=120", "CORVHOST_FRAME_LOG=1", std::string("CORVHOST_MENU_LANG=") + lang,
         "CORVHOST_HOST_INPUT=" + reset_popup + "70:shot:mid,100:shot:armed,105:sdlpad:dpad_left:1"});
    ASSERT_EQ(r.code, 0) << r.err;
    const testsupport::child_result early = play(
        {"TESTGAME_PAD_FRAMES=120", "CORVHOST_FRAME_LOG=1", std::string("CORVHOST_MENU_LANG=") + lang,
         "CORVHOST_HOST_INPUT=" + reset_popup + "66:sdlpad:east:1,70:shot:early"});
    ASSERT_EQ(early.code, 0) << early.err;
    EXPECT_EQ(validation_messages(r.err) + validation_messages(early.err), "");
    test_png mid, armed, refused;
    for (auto [name, png] : {std::pair{"mid", &mid}, {"armed", &armed}, {"early", &refused}})
      ASSERT_TRUE(shot(name, *png)) << name;
    EXPECT_GT(changed(mid, armed), 150) << "the guard looks the same half-way and full";
    EXPECT_GT(changed(mid, refused), 3000) << "the early confirm changed nothing on the screen";
    EXPECT_EQ(count(early.err, "[menu] confirm: \"" + std::string(std::string(lang) == "ja" ? "リセット" : "Reset") +
                                   "\" not answered yet"),
              1)
        << early.err;
    EXPECT_EQ(count(early.err, "[menu] reset:"), 0) << early.err;
  }
}

// "Reset to vanilla?" opens from the pad and the keys as from the pointer:
// the settings window's corner button is a stop of the light, Up from the
// tab bar, and confirm presses it; the popup opens on Cancel.
TEST_P(Popups, TheResetToVanillaCornerIsReachedByThePadAndTheKeys) {
  const std::string settings = "20:sdlpad:guide:1,30:sdlpad:east:1,";
  const struct {
    const char *name;
    std::string script;
  } cases[] = {
      {"the pad", settings + "45:sdlpad:dpad_up:1,55:sdlpad:east:1,80:shot:asked,85:sdlpad:east:1"},
      {"the keys", settings + "45:sdlkey:up,55:sdlkey:return,80:shot:asked,85:sdlkey:return"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::child_result r =
        play({"TESTGAME_PAD_FRAMES=110", "CORVHOST_FRAME_LOG=1", "CORVHOST_HOST_INPUT=" + c.script});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(validation_messages(r.err), "");
    EXPECT_EQ(count(r.err, "[menu] reset to vanilla cancelled"), 1) << r.err;
    EXPECT_EQ(count(r.err, "[menu] reset to vanilla\n"), 0) << r.err;
  }
}

// A click on the dimmed game beside the settings window, or a finger's tap
// there, leaves the light on its row, and the next Up moves it from there
// to the row above (the focus log checks the move), not to a disabled row
// below nor to the tab bar.
TEST_P(Popups, AClickBesideTheSettingsWindowKeepsItsLightAndUpMovesOnFromIt) {
  const std::string walk =
      "20:sdlpad:guide:1,30:sdlpad:east:1,45:sdlpad:rshoulder:1,55:sdlpad:rshoulder:1,65:sdlpad:dpad_down:1,"
      "75:sdlpad:dpad_down:1,85:sdlpad:dpad_down:1,100:shot:lit,";
  const struct {
    const char *name, *touch;
  } cases[] = {{"pointer", "105:mouse:@6/6,106:mouse:click,"},
               {"finger", "105:touch:down@0.005/0.008,106:touch:up@0.005/0.008,"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = walk + c.touch + "120:shot:clicked,130:sdlpad:dpad_up:1,145:shot:up";
    const testsupport::child_result r =
        play({"TESTGAME_PAD_FRAMES=160", "CORVHOST_MENU_FOCUS_LOG=1", "CORVHOST_HOST_INPUT=" + script});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(validation_messages(r.err), "");
    test_png lit, clicked, up;
    for (auto [name, png] : {std::pair{"lit", &lit}, {"clicked", &clicked}, {"up", &up}})
      ASSERT_TRUE(shot(name, *png)) << name << "\n" << r.err;
    EXPECT_EQ(count(r.err, "[menu] focus check: Down on Video from \"Fullscreen\" -> \"Show FPS\""), 1) << r.err;
    EXPECT_GT(luma(lit, kRowX, kShowFpsY), luma(lit, kRowX, kFullscreenY) + 20);
    EXPECT_GT(luma(clicked, kRowX, kShowFpsY), luma(clicked, kRowX, kFullscreenY) + 20) << "the light went";
    EXPECT_EQ(
        count(r.err, "[menu] focus check: Up on Video from \"Show FPS\" -> \"Fullscreen\" (want \"Fullscreen\") OK"), 1)
        << r.err;
    EXPECT_GT(luma(up, kRowX, kFullscreenY), luma(up, kRowX, kShowFpsY) + 20);
  }
}

// On the tab bar the light and the page agree: Up from the General page's
// top row lights the General tab, Right lights Controls and shows its page,
// the page R1 then L1 show on the Controls tab.
TEST_P(Popups, RightOnTheTabBarShowsThePageOfTheTabItLights) {
  const std::string script =
      "20:sdlpad:guide:1,30:sdlpad:east:1,45:shot:general,50:sdlpad:dpad_down:1,60:sdlpad:dpad_up:1,"
      "75:sdlpad:dpad_right:1,90:shot:right,100:sdlpad:rshoulder:1,110:sdlpad:lshoulder:1,125:shot:stepped";
  const testsupport::child_result r = play(
      {"TESTGAME_PAD_FRAMES=140", "CORVHOST_MENU_FOCUS_LOG=1", "CORVHOST_HOST_INPUT=" + script});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  test_png general, right, stepped;
  for (auto [name, png] : {std::pair{"general", &general}, {"right", &right}, {"stepped", &stepped}})
    ASSERT_TRUE(shot(name, *png)) << name << "\n" << r.err;
  EXPECT_EQ(count(r.err, "[menu] focus check: Up from the top row on General"), 1) << r.err;
  // The rows pane of the page: Controls' rows after Right, as after R1, L1.
  int as_stepped = 0, as_general = 0;
  for (int y = 200; y < 640; y += 2)
    for (int x = 190; x < 600; x += 2) {
      as_stepped += right.word(x, y) == stepped.word(x, y);
      as_general += right.word(x, y) == general.word(x, y);
    }
  const int all = 220 * 205;
  EXPECT_GT(as_stepped, all * 95 / 100) << "Right lit Controls but left another page";
  EXPECT_LT(as_general, all * 80 / 100) << "the General page stayed";
}

// Esc in the settings window's "Reset to vanilla?" closes the popup only:
// the settings window stays, a second Esc goes back to the bar and a third
// closes the menu.
TEST_P(Popups, EscInTheResetToVanillaPopupClosesOnlyThePopup) {
  const std::string script =
      "40:sdlkey:escape,55:shot:after,65:sdlkey:escape,80:shot:bar,90:sdlkey:escape,105:shot:closed";
  const testsupport::child_result r =
      play({"TESTGAME_PAD_FRAMES=120", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_VANILLA=open",
            "CORVHOST_HOST_INPUT=" + script});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_EQ(count(r.err, "[menu] reset to vanilla cancelled"), 1) << r.err;
  test_png after, bar, closed;
  for (auto [name, png] : {std::pair{"after", &after}, {"bar", &bar}, {"closed", &closed}})
    ASSERT_TRUE(shot(name, *png)) << name << "\n" << r.err;
  // The settings window covers the middle; the bar does not, but its pill
  // covers the top left.
  EXPECT_NE(after.word(640, 400), closed.word(640, 400)) << "the first Esc left the settings window";
  EXPECT_EQ(bar.word(640, 400), closed.word(640, 400));
  EXPECT_NE(bar.word(kSettingsX, kBarY), closed.word(kSettingsX, kBarY));
}

INSTANTIATE_TEST_SUITE_P(Recorder, Popups, testing::Values("CORVHOST_VK_RECORDER=1", "CORVHOST_VK_RECORDER=0"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param).back() == '1' ? "on" : "off";
                         });

}  // namespace
