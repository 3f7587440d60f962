// The overlay menu end to end: vellrun as a real child process with the test
// game under a private Xvfb on lavapipe with validation (synchronization
// validation on). Keyboard input comes through the X server (xdotool); pad
// input is pushed as SDL events by the host input script. Window captures are
// checked by pixels and the settings file on disk after the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/child_log_follow.h"
#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "runtime/ui/menu/menu_test_run.h"

namespace {

using menu_test::setting;
using menu_test::validation_messages;
using testsupport::count;

// The game's pad buttons of every frame it reported, in order.
std::vector<unsigned long long> pad_frames(const std::string &log) {
  std::vector<unsigned long long> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("testgame: pad frame ");
    if (at == std::string::npos) continue;
    int frame = 0;
    unsigned long long buttons = 0;
    if (sscanf(line.c_str() + at, "testgame: pad frame %d buttons %llx", &frame, &buttons) == 2)
      out.push_back(buttons);
  }
  return out;
}

float luma(const test_png &p, int x, int y) {
  const uint32_t w = p.word(x, y);
  return 0.299f * float(w & 0xFF) + 0.587f * float((w >> 8) & 0xFF) + 0.114f * float((w >> 16) & 0xFF);
}

// Runs a shell command; true when it exits 0.
bool sh(const std::string &cmd) { return system(cmd.c_str()) == 0; }

class Menu : public vellrun_process_test, public testing::WithParamInterface<const char *> {
 protected:
  Menu() : vellrun_process_test("menu-run-") {}
  std::string ini() const { return root_ + "/corvhost.ini"; }
  testsupport::child_result play(const std::vector<std::string> &more) {
    std::vector<std::string> e = {"CORVHOST_WINDOW=1280x720", "CORVHOST_SCALE=2", "CORVHOST_SETTINGS=" + ini(),
                                  GetParam()};
    e.insert(e.end(), more.begin(), more.end());
    return testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
  }
  bool shot(const char *name, test_png &out) { return test_png_load(root_ + "/build/" + name + ".png", out); }
};

// Keys through the X server while the game reads its pad each frame: the
// held key K (the game's first button) reaches the game until F1 opens the
// menu; while the menu is open the game reads zero, even for a fresh press
// of K; after F1 closes it a fresh press reaches the game again. F11 flips
// the fullscreen setting with the menu closed. Esc then opens the menu and
// the keys walk the bar to Quit and confirm it once the light has rested on
// it (the run reports when): the program ends with 0.
TEST_P(Menu, WhileOpenTheGameReadsNoInputAndEveryKeyGoesToTheMenu) {
  const std::string display = "DISPLAY=" + xvfb_display() + " ";
  std::atomic<bool> ended{false};
  std::thread driver([&] {
    testsupport::log_follow log(root_ + "/child-stderr.txt", ended);
    if (!sh(display + "xdotool search --sync --name 'Vellmark Zazere' windowfocus --sync >/dev/null 2>&1")) return;
    // The game reads its pad once it presents; each step is sent once the
    // window took the one before and the game has played frames with it,
    // so no two steps fall into one of the game's readings.
    if (!log.wait_shown(3)) return;
    struct step {
      const char *what, *key, *edge;
    };
    for (const step &s : std::initializer_list<step>{
             {"keydown k", "K", "down"}, {"key F1", "F1", "up"},     {"keyup k", "K", "up"},
             {"keydown k", "K", "down"}, {"key F1", "F1", "up"},     {"keyup k", "K", "up"},
             {"keydown k", "K", "down"}, {"keyup k", "K", "up"},     {"key F11", "F11", "up"},
             {"key Escape", "Escape", "up"}, {"key Right", "Right", "up"}, {"key Right", "Right", "up"},
             {"key Return", "Return", "up"}, {"key Right", "Right", "up"}, {"key Right", "Right", "up"}}) {
      sh(display + "xdotool " + s.what + " >/dev/null 2>&1");
      if (!log.key_taken(s.key, s.edge, 6)) return;
    }
    if (!log.wait_for("[menu] confirm: \"Quit\" answers now")) return;
    sh(display + "xdotool key Return >/dev/null 2>&1");
  });
  const testsupport::child_result r =
      play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=1000000", "CORVHOST_FRAME_LOG=1"});
  ended = true;
  driver.join();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_EQ(count(r.err, "[menu] quit: to the desktop"), 1) << r.err;
  const std::vector<unsigned long long> frames = pad_frames(r.err);
  ASSERT_GE(frames.size(), 100u) << r.err;
  // Runs of equal readings: pressed, zero (the menu open), pressed, zero.
  std::string shape;
  for (unsigned long long b : frames)
    if (shape.empty() || shape.back() != (b != 0 ? '1' : '0')) shape += b != 0 ? '1' : '0';
  EXPECT_EQ(shape, "01010") << "the game's readings (1 pressed, 0 nothing)\n" << r.err;
  EXPECT_EQ(setting(ini(), "fullscreen"), "1") << "F11 flipped and saved the setting";
}

// A walk with the pad alone: the pad's menu shortcut opens the bar, the
// D-pad moves its selection, confirm opens the settings window, R1 steps
// through the tabs, Down enters the Audio page and Right raises the volume;
// Down and Up move between the rows and up to the tab bar (the focus log
// checks each); Back twice closes the menu. Each press lasts one frame, so
// that a slow frame cannot make ImGui repeat it. Captures are checked by
// pixels and the settings file holds the new volume after the run.
TEST_P(Menu, APadWalkChangesTheVolumeAndTheFileHoldsItAfterClose) {
  const std::string script =
      "20:sdlpad:guide:1,45:shot:bar,50:sdlpad:dpad_right:1,60:shot:bar_reset,70:sdlpad:dpad_left:1,"
      "80:sdlpad:east:1,100:shot:general,110:sdlpad:rshoulder:1,120:shot:controls,130:sdlpad:rshoulder:1,"
      "140:shot:video,150:sdlpad:rshoulder:1,160:shot:audio,170:sdlpad:rshoulder:1,180:sdlpad:dpad_down:1,"
      "195:sdlpad:dpad_right:1,210:shot:volume,212:sdlpad:dpad_down:1,217:sdlpad:dpad_up:1,222:sdlpad:dpad_up:1,"
      "230:sdlpad:south:1,240:shot:bar_again,250:sdlpad:south:1,270:shot:closed";
  const testsupport::child_result r =
      play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=290", "CORVHOST_MENU_FOCUS_LOG=1",
            "CORVHOST_HOST_INPUT=" + script});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");

  test_png bar, bar_reset, general, controls, video, audio, volume, bar_again, closed;
  for (auto [name, png] : {std::pair{"bar", &bar}, {"bar_reset", &bar_reset}, {"general", &general},
                           {"controls", &controls}, {"video", &video}, {"audio", &audio}, {"volume", &volume},
                           {"bar_again", &bar_again}, {"closed", &closed}})
    ASSERT_TRUE(shot(name, *png)) << name << "\n" << r.err;
  ASSERT_EQ(bar.w, 1280);

  // Points inside the pills, clear of their labels (1280 x 720, scale 2/3;
  // the settings window's content sits inside its rim).
  const int bar_y = 62, settings_x = 70, reset_x = 156;
  const int tab_y = 141, video_x = 383, audio_x = 458;
  const int row_x = 373, volume_y = 224, output_y = 276;
  // The bar's selected entry is the lit pill: Settings first, then Reset.
  EXPECT_GT(luma(bar, settings_x, bar_y), luma(bar, reset_x, bar_y) + 20);
  EXPECT_GT(luma(bar_reset, reset_x, bar_y), luma(bar_reset, settings_x, bar_y) + 20);
  // The settings window covers the middle of the screen; the bar is gone.
  EXPECT_NE(general.word(640, 400), bar.word(640, 400));
  // Each tab shows its own page, and R1 lit the Video, then the Audio tab.
  EXPECT_FALSE(general.px == controls.px);
  EXPECT_FALSE(controls.px == video.px);
  EXPECT_GT(luma(video, video_x, tab_y), luma(video, audio_x, tab_y) + 20);
  EXPECT_GT(luma(audio, audio_x, tab_y), luma(audio, video_x, tab_y) + 20);
  // Down lit the first row (Volume) and Right changed it; the Output row
  // below stays plain.
  EXPECT_LT(std::abs(luma(audio, row_x, volume_y) - luma(audio, row_x, output_y)), 8);
  EXPECT_GT(luma(volume, row_x, volume_y), luma(volume, row_x, output_y) + 20);
  EXPECT_FALSE(audio.px == volume.px);
  // Back from the settings window shows the bar again; Back on the bar closes
  // the menu and the game image is all that is left.
  EXPECT_TRUE(bar_again.word(640, 400) == bar.word(640, 400));
  EXPECT_EQ(closed.word(60, 56), closed.word(1200, 700));

  EXPECT_EQ(setting(ini(), "volume"), "1.05") << "the file after the run";
  // Every vertical move reached the row it should: into the page, down,
  // up, and up from the top row to the tab bar.
  for (const char *move : {"first Down on Audio", "Down on Audio from \"Volume\" -> \"Output\"",
                           "Up on Audio from \"Output\" -> \"Volume\"",
                           "Up from the top row on Audio from \"Volume\" -> the tab bar"})
    EXPECT_EQ(count(r.err, std::string("[menu] focus check: ") + move), 1) << move << "\n" << r.err;
  EXPECT_EQ(count(r.err, "[menu] focus check:"), 4) << r.err;
  EXPECT_EQ(count(r.err, ") FAIL"), 0) << r.err;
}

// A click on the dimmed area around the settings window, with the pointer's
// first movement, takes ImGui's focus away from every window; the settings
// window takes it back, so Esc still leaves it for the bar and a second Esc
// closes the menu.
TEST_P(Menu, AClickOnTheDimmedAreaLeavesEscWorking) {
  const std::string script =
      "25:shot:settings,30:mouse:@6/6,31:mouse:click,45:sdlkey:escape,60:shot:bar,70:sdlkey:escape,"
      "85:shot:closed";
  const testsupport::child_result r = play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=100",
                                            "CORVHOST_MENU_AT=10", "CORVHOST_HOST_INPUT=" + script});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  test_png settings, bar, closed;
  ASSERT_TRUE(shot("settings", settings)) << r.err;
  ASSERT_TRUE(shot("bar", bar)) << r.err;
  ASSERT_TRUE(shot("closed", closed)) << r.err;
  // The settings window covers the middle; on the bar the game shows there
  // undimmed, as it does once the menu is closed.
  EXPECT_NE(bar.word(640, 400), settings.word(640, 400)) << "Esc left the settings window";
  EXPECT_EQ(bar.word(640, 400), closed.word(640, 400));
  EXPECT_NE(bar.word(70, 62), closed.word(70, 62)) << "the second Esc closed the bar";
}

// The Reset confirmation opens with Cancel focused, and the focus shows at
// once: Cancel is the lit button before any key was pressed; one Right moves
// the light to Reset. Nothing is pressed, so the game is not reset.
TEST_P(Menu, TheConfirmationShowsWhichButtonHasTheFocus) {
  const testsupport::child_result r =
      play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=90", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=10",
            "CORVHOST_HOST_INPUT=30:shot:on_cancel,40:sdlpad:dpad_right:1,55:shot:on_reset"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_EQ(count(r.err, "[menu] reset:"), 0) << r.err;
  test_png on_cancel, on_reset;
  ASSERT_TRUE(shot("on_cancel", on_cancel)) << r.err;
  ASSERT_TRUE(shot("on_reset", on_reset)) << r.err;
  // The two buttons of the popup in the middle (1280 x 720), clear of
  // their labels' middle.
  auto button = [](const test_png &p, int cx) {
    float sum = 0;
    int n = 0;
    for (int y = 394; y < 414; y++)
      for (int x = cx - 70; x < cx - 30; x++, n++) sum += luma(p, x, y);
    return sum / float(n);
  };
  const int cancel_x = 548, reset_x = 730;
  EXPECT_GT(button(on_cancel, cancel_x), button(on_cancel, reset_x) + 30) << "Cancel looks like Reset";
  EXPECT_GT(button(on_reset, reset_x), button(on_reset, cancel_x) + 30);
}

// A finger on a touch screen, as SDL reports it: a tap on the bar's close
// button closes the menu (the touch handling turns it into a click over the
// next frames), and the game image is all that is left.
TEST_P(Menu, ATapOnTheCloseButtonClosesTheMenu) {
  const std::string script =
      "25:shot:bar,30:touch:down@0.964/0.065,31:touch:up@0.964/0.065,50:shot:closed";
  const testsupport::child_result r = play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=70", "CORVHOST_MENU_AT=10",
                                            "CORVHOST_MENU_BAR=0", "CORVHOST_HOST_INPUT=" + script});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  test_png bar, closed;
  ASSERT_TRUE(shot("bar", bar)) << r.err;
  ASSERT_TRUE(shot("closed", closed)) << r.err;
  EXPECT_NE(bar.word(70, 62), closed.word(70, 62)) << "the bar is still shown";
  EXPECT_EQ(closed.word(60, 56), closed.word(1200, 700));
}

// CORVHOST_MENU_SCROLL scrolls the rows of the shown page: the Video page,
// longer than its pane, shows other rows at its end than at its top; the
// description pane on the right stays.
TEST_P(Menu, TheScrollSwitchScrollsThePagesRows) {
  test_png top, end;
  for (auto [value, png] : {std::pair{"0", &top}, {"1", &end}}) {
    const testsupport::child_result r =
        play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=60", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=0",
              std::string("CORVHOST_MENU_SCROLL=") + value, "CORVHOST_HOST_INPUT=40:shot:page"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(shot("page", *png)) << r.err;
  }
  // The rows pane is the left half of the settings window below its tabs.
  int rows = 0, right = 0;
  for (int y = 200; y < 660; y++) {
    for (int x = 180; x < 600; x++) rows += top.word(x, y) != end.word(x, y);
    for (int x = 720; x < 1100; x++) right += top.word(x, y) != end.word(x, y);
  }
  EXPECT_GT(rows, 5000) << "the rows did not move";
  EXPECT_EQ(right, 0);
}

// "Reset to vanilla?" from the settings window's corner button: Reset sets
// the original 16:9 aspect and saves it; Cancel keeps the player's choice.
TEST_P(Menu, ResetToVanillaInGameSetsTheOriginalAspectOrCancels) {
  for (const auto &[answer, line, aspect] :
       {std::tuple{"reset", "[menu] reset to vanilla\n", "original"},
        {"cancel", "[menu] reset to vanilla cancelled", "unlocked"}}) {
    testsupport::spit(ini(), "aspect = unlocked\naspect_asked = 1\n");
    const testsupport::child_result r =
        play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=90", "CORVHOST_MENU_AT=10",
              std::string("CORVHOST_MENU_VANILLA=") + answer});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.err, line), 1) << answer << "\n" << r.err;
    EXPECT_EQ(setting(ini(), "aspect"), aspect) << answer;
  }
}

// A save that failed while the menu was open: the menu goes back to its bar
// and shows "Couldn't save" over it; Esc closes the notice only, and the bar
// stays until a second Esc.
TEST_P(Menu, ASaveFailureNoticeShowsOverTheBarAndEscClosesItFirst) {
  const testsupport::child_result r =
      play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=110", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_NOTICE=1",
            "CORVHOST_HOST_INPUT=30:shot:notice,40:sdlkey:escape,55:shot:bar,65:sdlkey:escape,80:shot:closed"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  test_png notice, bar, closed;
  ASSERT_TRUE(shot("notice", notice)) << r.err;
  ASSERT_TRUE(shot("bar", bar)) << r.err;
  ASSERT_TRUE(shot("closed", closed)) << r.err;
  // The notice sits in the middle of the screen over the bar.
  EXPECT_NE(notice.word(640, 360), bar.word(640, 360)) << "no notice";
  EXPECT_EQ(bar.word(640, 360), closed.word(640, 360));
  EXPECT_NE(bar.word(70, 62), closed.word(70, 62)) << "the first Esc closed the menu too";
}

// The frame-rate corner alone: once its text was the same for three frames,
// the previous frame is recorded again instead of being built, until the
// shown rate changes (at most twice a second), so most frames are reused.
// CORVHOST_OVERLAY_CACHE=0 builds every frame.
TEST_P(Menu, AnUnchangedCornerIsRecordedAgainUnlessTheSwitchIsOff) {
  for (const bool cache : {true, false}) {
    testsupport::spit(ini(), "show_fps = 1\n");
    const testsupport::child_result r =
        play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=120", "CORVHOST_OVERLAY_LOG=1",
              std::string("CORVHOST_OVERLAY_CACHE=") + (cache ? "1" : "0")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(validation_messages(r.err), "");
    const int built = count(r.err, "[menu] overlay frame: built"), reused = count(r.err, "[menu] overlay frame: reused");
    EXPECT_GE(built, 3) << cache;
    if (cache)
      EXPECT_GT(reused, built) << built << " built";
    else
      EXPECT_EQ(reused, 0);
    EXPECT_GE(built + reused, 100) << "one overlay frame per presented image";
  }
}

// A settings page's two wells end above the window's bright bottom rim, so
// the rim reads as one line: between the wells (where no well's shadow
// falls) it is no brighter than under them. Checked at the Video page's end,
// where its last row sits.
TEST_P(Menu, TheRimUnderAPageIsOneLineWithNoBrightPieceBetweenThePanes) {
  const testsupport::child_result r =
      play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=60", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=0",
            "CORVHOST_MENU_SCROLL=1", "CORVHOST_HOST_INPUT=40:shot:page"});
  ASSERT_EQ(r.code, 0) << r.err;
  test_png page;
  ASSERT_TRUE(shot("page", page)) << r.err;
  // The gap between the panes is near the middle of the 1000-pixel window
  // (x 140 to 1140), right of the rows' scroll bar; the rim is the window's
  // last bright rows.
  for (int y = 640; y < 712; y++) {
    float gap = 0;
    for (int x = 620; x < 646; x++) gap = std::max(gap, luma(page, x, y));
    const float under = std::min(luma(page, 400, y), luma(page, 900, y));
    EXPECT_LT(gap, under + 40) << "row " << y << ": the gap shows " << gap << ", the panes " << under;
  }
}

// Reset and Quit after their confirmation, and cancelling keeps the game.
TEST_P(Menu, ResetRebootsTheGameAfterItsConfirmation) {
  // The Reset popup opens at frame 10 and its Reset button is pressed 30
  // frames later: the game starts its scenario a second time and runs it
  // to its end.
  const testsupport::child_result r = play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=120",
                                            "CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=10", "CORVHOST_MENU_ASK=reset"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "[menu] reset: the game boots again"), 1) << r.err;
  EXPECT_EQ(count(r.err, "testgame: pad scenario, 120 frames"), 2) << r.err;
  EXPECT_GT(pad_frames(r.err).size(), 120u) << r.err;
}

TEST_P(Menu, CancellingTheQuitConfirmationKeepsTheGameRunning) {
  const testsupport::child_result r =
      play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=120", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=9",
            "CORVHOST_MENU_ASK=cancel"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "[menu] quit:"), 0) << r.err;
  EXPECT_EQ(pad_frames(r.err).size(), 120u) << "the game ran to its end";
}

TEST_P(Menu, QuitEndsTheProgramWithExitCodeZeroAfterItsConfirmation) {
  // The Quit popup opens at frame 10; Right moves from Cancel over "Return
  // to Launcher" to "Quit", which confirm presses once the light rested on
  // it.
  const testsupport::child_result r =
      play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=1000000", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=9",
            "CORVHOST_HOST_INPUT=40:sdlpad:dpad_right:1,50:sdlpad:dpad_right:1,90:sdlpad:east:1"});
  // The game would run far past the run's time limit: the program ended
  // because Quit was confirmed.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "[menu] quit: to the desktop"), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Recorder, Menu, testing::Values("CORVHOST_VK_RECORDER=1", "CORVHOST_VK_RECORDER=0"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param).back() == '1' ? "on" : "off";
                         });

}  // namespace
