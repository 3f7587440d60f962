// The Controls page and the name entry end to end: vellrun as a real child
// process with the test game under a private Xvfb on lavapipe with
// validation (synchronization validation on), at render scale 2 with the
// recorder thread on and off. The name entry is typed through the X server
// (xdotool) while the game's thread waits in its software-keyboard call,
// and the window is captured from the X server meanwhile (ffmpeg's x11grab):
// the game presents nothing then, so every change on screen is a frame the
// wait presented. The Controls page is driven by the host input script.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_log_follow.h"
#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "runtime/ui/menu/window_grab.h"

namespace {

using testsupport::count;

std::string validation_messages(const std::string &log) {
  std::string bad;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("[vk] Validation", 0) == 0 &&
        line.find("UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout") == std::string::npos)
      bad += line + "\n";
  return bad;
}

// The text after `prefix` up to the end of its line, "" when absent.
std::string line_after(const std::string &log, const std::string &prefix) {
  const size_t at = log.find(prefix);
  if (at == std::string::npos) return "";
  const size_t from = at + prefix.size();
  return log.substr(from, log.find('\n', from) - from);
}

// The game's pad buttons by frame.
std::map<int, unsigned long long> pad_frames(const std::string &log) {
  std::map<int, unsigned long long> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("testgame: pad frame ");
    int frame = 0;
    unsigned long long buttons = 0;
    if (at != std::string::npos && sscanf(line.c_str() + at, "testgame: pad frame %d buttons %llx", &frame, &buttons) == 2)
      out[frame] = buttons;
  }
  return out;
}

std::string file_text(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

float luma(const test_png &p, int x, int y) {
  const uint32_t w = p.word(x, y);
  return 0.299f * float(w & 0xFF) + 0.587f * float((w >> 8) & 0xFF) + 0.114f * float((w >> 16) & 0xFF);
}

using window_grab::sh;

// The entry's brown panel over the game's blue in the middle of the window.
int red_over_blue(const test_png &p, int x, int y) {
  const uint32_t w = p.word(x, y);
  return int(w & 0xFF) - int((w >> 16) & 0xFF);
}

// Pixels of the entry's field that differ between two grabs.
int field_changed(const test_png &a, const test_png &b) {
  int changed = 0;
  for (int y = 330; y < 400; y += 2)
    for (int x = 300; x < 980; x += 2) changed += a.word(x, y) != b.word(x, y);
  return changed;
}

class Pages : public vellrun_process_test, public testing::WithParamInterface<const char *> {
 protected:
  Pages() : vellrun_process_test("pages-run-") {}
  std::string ini() const { return root_ + "/corvhost.ini"; }
  testsupport::child_result play(const std::vector<std::string> &more) {
    std::vector<std::string> e = {"CORVHOST_WINDOW=1280x720", "CORVHOST_SCALE=2", "CORVHOST_SETTINGS=" + ini(),
                                  "CORVHOST_FRAME_LOG=1", GetParam()};
    e.insert(e.end(), more.begin(), more.end());
    const testsupport::child_result r = testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
    ended_ = true;
    return r;
  }
  std::string display() const { return "DISPLAY=" + xvfb_display() + " "; }
  bool window_at(int *x, int *y) { return window_grab::corner(root_, x, y); }
  bool grab(int x, int y, const char *name) { return window_grab::grab(root_, x, y, name); }
  // Waits for the window and the game's question, grabs the entry, types
  // `text` and grabs again, then presses `finish`. Each step waits for the
  // run to report what it needs: the entry open, the keys taken, and frames
  // shown after them (at most three are in flight, so a few more put the
  // awaited one on the screen).
  void drive_name(const std::string &text, const char *finish) {
    testsupport::log_follow log(root_ + "/child-stderr.txt", ended_);
    int x = 0, y = 0;
    if (!window_at(&x, &y)) return;
    // xdotool types a character the keymap lacks by mapping a spare key for
    // the moment of the press; a runtime that reads the event after the map
    // is put back sees another letter. Mapped beforehand, the key stays put.
    sh(display() + "xmodmap -e 'keycode 248 = ediaeresis Ediaeresis' >/dev/null 2>&1");
    sh(display() + "xdotool search --sync --name 'Vellmark Zazere' windowfocus --sync >/dev/null 2>&1");
    // The game asks after its 20th frame; the entry has the keyboard and is
    // on the screen a few frames after it opened.
    grabbed_ = log.wait_for("[swkbd] name entry opens") && log.wait_shown(log.shown() + 8) && grab(x, y, "asked");
    sh(display() + "xdotool type --delay 120 '" + text + "' >/dev/null 2>&1");
    // The typed letters show once the waiting loop has presented after the
    // last of them (an ASCII letter, which the window names in capitals).
    const std::string last(1, char(toupper(static_cast<unsigned char>(text.back()))));
    grabbed_ = grabbed_ && log.key_taken(last, "up", 8) && grab(x, y, "typed");
    sh(display() + "xdotool key " + finish + " >/dev/null 2>&1");
  }
  bool grabbed_ = false;
  std::atomic<bool> ended_{false};
};

// The game asks for a name with "Li" and a limit of 5; the player types
// past the limit and confirms with Return. The game gets the first five
// characters as UTF-8, exactly; while it waited, the dimmed game image and
// the entry kept being presented and showed each typed letter.
TEST_P(Pages, ATypedNameComesBackToTheGameExactlyWithinItsLimit) {
  std::thread driver([&] { drive_name("Zo\xC3\xAB" "abc", "Return"); });
  const testsupport::child_result r = play({"TESTGAME_SCENARIO=name", "TESTGAME_COLOUR=1", "TESTGAME_NAME_MAX=5",
                                            "TESTGAME_NAME_INITIAL=Li", "TESTGAME_NAME_FRAMES=40"});
  driver.join();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_EQ(line_after(r.err, "[swkbd] name entry (max 5, initial \"Li\"): "), "entered \"LiZo\xC3\xAB\"") << r.err;
  EXPECT_EQ(line_after(r.err, "testgame: name entry bytes "), "[4c695a6fc3ab]") << r.err;
  // The game's thread stood still at its question, then presented on.
  EXPECT_NE(r.err.find("testgame: name entry gave \"LiZo\xC3\xAB\" after frame 20"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "testgame: nvn: 40 frames presented"), 1) << r.err;

  ASSERT_TRUE(grabbed_);
  test_png asked, typed;
  ASSERT_TRUE(test_png_load(root_ + "/asked.png", asked));
  ASSERT_TRUE(test_png_load(root_ + "/typed.png", typed));
  // The game's colour (luma 119) is dimmed behind the entry, in the corner.
  EXPECT_LT(luma(asked, 40, 40), 100);
  EXPECT_GT(luma(asked, 40, 40), 15);
  EXPECT_EQ(asked.word(40, 40), typed.word(40, 40));
  // The entry's field in the middle changed between the two grabs: the
  // letters were drawn by frames presented during the wait.
  EXPECT_GT(field_changed(asked, typed), 40) << "the typed letters appeared in the field";
  // The entry's brown panel over the game's blue.
  EXPECT_GT(red_over_blue(asked, 640, 300), 20);
  EXPECT_LT(red_over_blue(asked, 40, 40), -20);
}

// Esc cancels: the game gets its initial text back. (The entry is drawn
// over the game's last image, so the game shows one: its window texture.)
TEST_P(Pages, EscCancelsTheNameEntryAndTheGameKeepsItsInitialText) {
  std::thread driver([&] { drive_name("xyz", "Escape"); });
  const testsupport::child_result r = play({"TESTGAME_SCENARIO=name", "TESTGAME_COLOUR=1", "TESTGAME_NAME_MAX=8",
                                            "TESTGAME_NAME_INITIAL=Li", "TESTGAME_NAME_FRAMES=30"});
  driver.join();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_EQ(line_after(r.err, "[swkbd] name entry (max 8, initial \"Li\"): "), "cancelled \"Li\"") << r.err;
  EXPECT_EQ(line_after(r.err, "testgame: name entry bytes "), "[4c69]") << r.err;
}

// The Controls page's sub-page opens on the keyboard at the Buttons with A
// focused. Return starts a capture of A, Esc cancels it, Return starts it
// again and J (B's key) takes A: the two trade places, the page says so and
// the settings file holds it. The game read J as B before and reads it as A
// after the menu closed.
TEST_P(Pages, RebindingAButtonOnTheControlsPageChangesWhatTheGameReads) {
  const std::string script =
      "1:key:J:6,40:shot:sub,45:sdlkey:Return:1,60:shot:capture,70:sdlkey:Escape:1,85:shot:cancelled,"
      "90:sdlkey:Return:1,110:sdlkey:J:1,125:shot:swapped,140:sdlkey:F1:1,170:key:J:10";
  const testsupport::child_result r =
      play({"TESTGAME_SCENARIO=pad", "TESTGAME_PAD_FRAMES=200", "CORVHOST_MENU_AT=10", "CORVHOST_MENU_TAB=8",
            "CORVHOST_CONTROLS_SUB=buttons:key:right", "CORVHOST_HOST_INPUT=" + script});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  const std::map<int, unsigned long long> frames = pad_frames(r.err);
  ASSERT_TRUE(frames.count(4) && frames.count(175)) << r.err;
  EXPECT_EQ(frames.at(4), 0x2ull) << "J is B's key at first";
  EXPECT_EQ(frames.at(175), 0x1ull) << "J drives A after the rebinding";
  EXPECT_EQ(count(r.err, "[input] keyboard A -> J"), 1) << "one assignment: the first capture was cancelled\n" << r.err;
  EXPECT_EQ(count(r.err, "[menu] controls: Swapped. B is on K now."), 1) << r.err;
  const std::string file = file_text(ini());
  EXPECT_NE(file.find("bind_key_a"), std::string::npos) << file;
  EXPECT_NE(file.find("bind_key_b"), std::string::npos) << file;

  test_png sub, capture, cancelled, swapped;
  for (auto [name, png] :
       {std::pair{"sub", &sub}, {"capture", &capture}, {"cancelled", &cancelled}, {"swapped", &swapped}})
    ASSERT_TRUE(test_png_load(root_ + "/build/" + name + ".png", *png)) << name << "\n" << r.err;
  // The capture shows its countdown on the row; cancelling puts the old
  // value back, pixel for pixel; the swap changes it again.
  EXPECT_FALSE(sub.px == capture.px);
  EXPECT_TRUE(sub.px == cancelled.px);
  EXPECT_FALSE(sub.px == swapped.px);
}

// The start screen lends its settings the same Controls page: there the
// capture takes its keys before the screen does, and Back is the page's
// while it steps back. Keys come through the X server: SETTINGS, two tabs
// on to Controls (its sub-page opens on the keyboard with A focused), a
// capture of A cancelled with Esc, a second one given J; then Esc back to
// the category, Esc out of the sub-page, Esc out of the settings, and QUIT
// from the main menu, which only the third Esc reaches.
// The settings panel is warm brown where the bare start screen shows the
// title's blue.
bool warm_panel(const test_png &p) {
  const uint32_t w = p.word(p.w / 2, p.h * 3 / 4);
  return int(w & 0xFF) > int((w >> 16) & 0xFF) + 10;
}

class StartPages : public vellrun_process_test {
 protected:
  StartPages() : vellrun_process_test("start-pages-") {}
};

TEST_F(StartPages, TheStartScreensControlsPageCapturesAndStepsBackBeforeItsSettingsClose) {
  const std::string ini = root_ + "/corvhost.ini", display = "DISPLAY=" + xvfb_display() + " ";
  bool grabbed = true;
  std::atomic<bool> ended{false};
  std::thread driver([&] {
    testsupport::log_follow log(root_ + "/child-stderr.txt", ended);
    int x = 0, y = 0;
    if (!window_grab::corner(root_, &x, &y)) return;
    sh(display + "xdotool search --sync --name 'Vellmark Zazere' windowfocus --sync >/dev/null 2>&1");
    // The start screen is up once it has shown a few frames.
    if (!log.wait_shown(3)) return;
    // Each key, its name as the window reports it, and the grab taken after
    // it ("" none). Each key is sent once the window has taken the one
    // before and built frames with it: keys taken in one go would reach the
    // page before the capture the first of them starts.
    struct step {
      const char *key, *name, *grab;
    };
    const step keys[] = {{"Down", "Down", ""},        {"Return", "Return", ""},       {"e", "E", ""},
                         {"e", "E", ""},              {"Return", "Return", ""},       {"Escape", "Escape", "cancelled"},
                         {"Return", "Return", ""},    {"j", "J", ""},                 {"Escape", "Escape", "row"},
                         {"Escape", "Escape", "sub"}, {"Escape", "Escape", "settings"}, {"Down", "Down", ""},
                         {"Return", "Return", ""}};
    for (const step &k : keys) {
      sh(display + "xdotool key " + k.key + " >/dev/null 2>&1");
      // The last key (QUIT) ends the run.
      if (&k == &keys[std::size(keys) - 1]) break;
      // At most three frames are in flight: three more shown frames put the
      // key's own on the screen.
      if (!log.key_taken(k.name, "up", *k.grab ? 8 : 4)) {
        grabbed = false;
        return;
      }
      if (*k.grab) grabbed = window_grab::grab(root_, x, y, k.grab) && grabbed;
    }
  });
  std::vector<std::string> e = env({"CORVHOST_NO_UPDATE_CHECK=1", "CORVHOST_WINDOW=1280x720", "CORVHOST_SETTINGS=" + ini,
                                    "CORVHOST_CONTROLS_SUB=buttons:key:right", "CORVHOST_FRAME_LOG=1"});
  std::erase_if(e, [](const std::string &v) { return v.rfind("CORVHOST_NO_LAUNCHER=", 0) == 0; });
  const testsupport::child_result r = testsupport::run_child(VELLRUN, {}, e, root_, root_, 120);
  ended = true;
  driver.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_EQ(count(r.err, "[input] keyboard A -> J"), 1) << r.err;
  EXPECT_EQ(count(r.err, "[menu] controls: Swapped. B is on K now."), 1) << r.err;
  EXPECT_EQ(count(r.err, "[launcher] QUIT"), 1) << r.err;
  EXPECT_NE(file_text(ini).find("bind_key_a"), std::string::npos);
  // The settings panel (warm brown where the bare screen is the title's
  // blue) stays through the first three Escapes and goes with the fourth.
  ASSERT_TRUE(grabbed);
  for (auto [name, panel] : {std::pair{"cancelled", true}, {"row", true}, {"sub", true}, {"settings", false}}) {
    test_png p;
    ASSERT_TRUE(test_png_load(root_ + "/" + name + ".png", p)) << name;
    EXPECT_EQ(warm_panel(p), panel) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Recorder, Pages, testing::Values("CORVHOST_VK_RECORDER=1", "CORVHOST_VK_RECORDER=0"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           return std::string(p.param).back() == '1' ? "on" : "off";
                         });

}  // namespace
