// The binding tables, their capture and their settings lines: the defaults,
// names and labels as the Controls page shows them, the swap of an input that
// is already in use, the face-button swap on non-Nintendo pads, the menu
// shortcuts' rules, and the round trip through a real settings file.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hle/input/bind_capture.h"
#include "hle/input/bind_tables.h"
#include "hle/input/input_clock.h"
#include "hle/input/input_state.h"
#include "core/data/settings.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

namespace {

uint64_t g_fake_ms = 1000;
uint64_t fake_now(void) { return g_fake_ms; }

struct result {
  int kind, dev, slot, other;
};
result last(void) {
  result r{};
  r.kind = bind_last_result(&r.dev, &r.slot, &r.other, nullptr);
  return r;
}

SDL_Event key(SDL_Scancode sc, bool down = true, bool repeat = false) {
  SDL_Event e = {};
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.scancode = sc;
  e.key.down = down;
  e.key.repeat = repeat;
  return e;
}
SDL_Event button(int b, bool down) {
  SDL_Event e = {};
  e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
  e.gbutton.button = uint8_t(b);
  e.gbutton.down = down;
  return e;
}
SDL_Event axis(SDL_GamepadAxis a, int16_t v) {
  SDL_Event e = {};
  e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
  e.gaxis.axis = uint8_t(a);
  e.gaxis.value = v;
  return e;
}

class Bindings : public ::testing::Test {
 protected:
  void SetUp() override {
    bind_reset_for_test();
    bind_capture_cancel();
    g_settings.face_buttons_by_label = 0;
    g_input.pad_family.store(PAD_FAMILY_NINTENDO);
    g_fake_ms = 1000;
    input_clock_set(fake_now);
  }
  void TearDown() override {
    bind_capture_cancel();
    input_clock_set(nullptr);
    bind_reset_for_test();
  }
  void feed(std::initializer_list<SDL_Event> events) {
    for (const SDL_Event &e : events) EXPECT_TRUE(bind_capture_event(&e)) << e.type;
  }
};

TEST_F(Bindings, SlotsPadInputsAndKeysHaveTheirNamesAndDefaults) {
  struct row {
    int slot;
    const char *key, *name;
    int scancode;
    const char *pad;  // default pad input, null for keyboard-only slots
  };
  const row rows[] = {
      {0, "a", "A", 14, "east"},
      {1, "b", "B", 13, "south"},
      {3, "y", "Y", 12, "west"},
      {5, "rstick", "Right stick press", 98, "rstick"},
      {8, "zl", "ZL", 30, "ltrigger"},
      {11, "minus", "Minus", 42, "back"},
      {15, "down", "D-pad Down", 81, "dpad_down"},
      {16, "ls_up", "Left stick Up", 26, nullptr},
      {23, "rs_right", "Right stick Right", 94, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(bind_slot_from_name(r.key), r.slot);
    EXPECT_STREQ(bind_input_name(r.slot), r.name);
    EXPECT_EQ(g_bind_key[r.slot].load(), r.scancode);
    if (r.pad) EXPECT_EQ(g_bind_pad[r.slot].load(), bind_pad_from_name(r.pad));
  }
  EXPECT_EQ(bind_slot_from_name("menu2"), 25);
  EXPECT_STREQ(bind_input_name(24), "Open menu");
  EXPECT_STREQ(bind_input_name(26), "?");
  EXPECT_EQ(bind_slot_from_name("A"), -1);  // settings names are exact
  EXPECT_EQ(bind_pad_from_name("rtrigger"), 27);
  EXPECT_EQ(bind_pad_from_name("guide"), 5);
  EXPECT_EQ(bind_pad_from_name("Guide"), -1);

  struct label {
    int input, family;
    const char *text;
  };
  const label labels[] = {
      {0, 0, "B"},       {0, 1, "A"},          {0, 2, "Cross"},     {5, 0, "Home"}, {5, 1, "Xbox"},
      {5, 2, "PS"},      {16, 1, "Paddle P1"}, {19, 2, "Left Fn"},  {26, 2, "L2"},  {27, 1, "RT"},
      {1, 7, "A"},  // an unknown family labels as Nintendo
      {28, 0, "(none)"}, {-1, 1, "(none)"},
  };
  for (const label &l : labels) EXPECT_STREQ(bind_pad_label(l.input, l.family), l.text) << l.input << "/" << l.family;

  // Key labels are SDL's scancode names.
  EXPECT_STREQ(bind_key_label(14), "K");
  EXPECT_STREQ(bind_key_label(98), "Keypad 0");
  EXPECT_STREQ(bind_key_label(0), "(none)");
  EXPECT_STREQ(bind_key_label(512), "(none)");
  EXPECT_STREQ(bind_key_label(SDL_SCANCODE_RESERVED), "(unnamed key)");
  EXPECT_TRUE(bind_is_default(BIND_DEV_PAD));
  EXPECT_TRUE(bind_is_default(BIND_DEV_KEY));
}

TEST_F(Bindings, AnInputInUseTradesPlacesAndTheLogNamesTheOtherSlot) {
  testing::internal::CaptureStderr();
  bind_assign(BIND_DEV_PAD, 0, PAD_IN_SOUTH);  // A to south, where B is
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_bind_pad[0].load(), PAD_IN_SOUTH);
  EXPECT_EQ(g_bind_pad[1].load(), PAD_IN_EAST);
  const result r = last();
  EXPECT_EQ(r.kind, BIND_RESULT_SWAPPED);
  EXPECT_EQ(r.slot, 0);
  EXPECT_EQ(r.other, 1);
  EXPECT_EQ(log, "[input] controller A -> south (swapped with B)\n[input]   B -> east\n");
  EXPECT_FALSE(bind_is_default(BIND_DEV_PAD));
  EXPECT_FALSE(bind_is_default_slot(BIND_DEV_PAD, 0));
  EXPECT_TRUE(bind_is_default_slot(BIND_DEV_PAD, 2));

  // A free key is simply taken.
  testing::internal::CaptureStderr();
  bind_assign(BIND_DEV_KEY, 16, SDL_SCANCODE_T);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[input] keyboard Left stick Up -> T\n");
  EXPECT_EQ(last().kind, BIND_RESULT_ASSIGNED);
  EXPECT_EQ(last().other, -1);

  testing::internal::CaptureStderr();
  bind_reset(BIND_DEV_PAD);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[input] controller bindings reset to the defaults\n");
  EXPECT_TRUE(bind_is_default(BIND_DEV_PAD));
  EXPECT_FALSE(bind_is_default(BIND_DEV_KEY));  // the keyboard keeps its own change
  EXPECT_EQ(last().kind, BIND_RESULT_RESET);
  EXPECT_EQ(last().slot, -1);
}

TEST_F(Bindings, FaceButtonsByLabelSwapSouthAndEastOnNonNintendoPads) {
  struct tc {
    uint8_t by_label;
    int family;
    int host_a;  // the pad input that drives the game's A
  };
  for (tc c : {tc{0, PAD_FAMILY_XBOX, PAD_IN_EAST}, tc{1, PAD_FAMILY_NINTENDO, PAD_IN_EAST},
               tc{1, PAD_FAMILY_XBOX, PAD_IN_SOUTH}, tc{1, PAD_FAMILY_PLAYSTATION, PAD_IN_SOUTH}}) {
    g_settings.face_buttons_by_label = c.by_label;
    g_input.pad_family.store(c.family);
    EXPECT_EQ(bind_pad_host(0), c.host_a) << int(c.by_label) << " " << c.family;
    EXPECT_EQ(bind_prompt_host(0), c.host_a);
    EXPECT_EQ(bind_pad_host(2), PAD_IN_NORTH);  // other inputs never move
  }
  EXPECT_EQ(bind_pad_host(16), -1);

  // Capturing A on an Xbox pad by the button labelled A (south) keeps what the
  // default already holds.
  g_settings.face_buttons_by_label = 1;
  g_input.pad_family.store(PAD_FAMILY_XBOX);
  bind_capture_begin(BIND_DEV_PAD, 0);
  feed({button(PAD_IN_SOUTH, true)});
  EXPECT_EQ(last().kind, BIND_RESULT_ASSIGNED);
  EXPECT_EQ(g_bind_pad[0].load(), PAD_IN_EAST);
  EXPECT_EQ(bind_pad_host(0), PAD_IN_SOUTH);
  EXPECT_TRUE(bind_is_default(BIND_DEV_PAD));
}

TEST_F(Bindings, MenuShortcutsMatchSinglesAndChordsAndRefuseWhatWouldBreakPlay) {
  const uint32_t back = 1u << PAD_IN_BACK, start = 1u << PAD_IN_START;
  struct tc {
    int button;
    uint32_t held;
    bool pressed;
  };
  for (tc c : {tc{PAD_IN_GUIDE, 1u << PAD_IN_GUIDE, true}, tc{PAD_IN_START, back | start, true},
               tc{PAD_IN_BACK, back | start, true}, tc{PAD_IN_START, start, false}, tc{PAD_IN_EAST, 2, false}})
    EXPECT_EQ(bind_menu_pressed(c.button, c.held), c.pressed) << c.button << " " << c.held;
  EXPECT_TRUE(bind_menu_single(PAD_IN_GUIDE));
  EXPECT_FALSE(bind_menu_single(PAD_IN_START));

  // Chord by capture: back then start, in either order stored low first.
  bind_capture_begin(BIND_DEV_PAD, BIND_SLOT_MENU1);
  feed({button(PAD_IN_START, true), button(PAD_IN_START, true), button(PAD_IN_BACK, true)});
  EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr));
  // The other shortcut held this chord: it takes shortcut 1's old value.
  EXPECT_EQ(last().kind, BIND_RESULT_SWAPPED);
  EXPECT_EQ(last().other, BIND_SLOT_MENU2);
  EXPECT_EQ(g_bind_menu[0][0].load(), PAD_IN_BACK);
  EXPECT_EQ(g_bind_menu[0][1].load(), PAD_IN_START);
  EXPECT_EQ(g_bind_menu[1][0].load(), PAD_IN_GUIDE);
  EXPECT_EQ(g_bind_menu[1][1].load(), -1);

  // A lone button that drives a game button is refused and changes nothing;
  // inputs above the SDL buttons are ignored.
  bind_capture_begin(BIND_DEV_PAD, BIND_SLOT_MENU2);
  feed({button(40, true), button(PAD_IN_EAST, true), button(PAD_IN_EAST, false)});
  EXPECT_EQ(last().kind, BIND_RESULT_REFUSED_GAME_BUTTON);
  EXPECT_EQ(last().slot, BIND_SLOT_MENU2);
  EXPECT_EQ(g_bind_menu[1][0].load(), PAD_IN_GUIDE);
  bind_capture_begin(BIND_DEV_PAD, BIND_SLOT_MENU2);
  feed({button(15, true), button(15, false)});  // misc1 drives no game button
  EXPECT_EQ(last().kind, BIND_RESULT_ASSIGNED);
  EXPECT_FALSE(bind_menu_single(PAD_IN_GUIDE));
  EXPECT_EQ(g_bind_menu[1][0].load(), 15);
  EXPECT_EQ(g_bind_menu[1][1].load(), -1);

  // Clearing: one may go, never both.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(bind_menu_clear(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[input] controller Open menu 1 cleared\n");
  EXPECT_EQ(last().kind, BIND_RESULT_SHORTCUT_CLEARED);
  EXPECT_FALSE(bind_menu_pressed(PAD_IN_START, back | start));
  EXPECT_FALSE(bind_menu_clear(1));
  EXPECT_EQ(last().kind, BIND_RESULT_REFUSED_LAST_SHORTCUT);
  EXPECT_EQ(last().slot, BIND_SLOT_MENU2);
  EXPECT_TRUE(bind_menu_pressed(15, 1u << 15));
}

TEST_F(Bindings, CaptureTakesTheNextFittingInputAndEndsOnEscapeOrTimeout) {
  // Slots a device cannot bind are ignored.
  for (auto [dev, slot] : {std::pair<int, int>{BIND_DEV_KEY, 24}, {BIND_DEV_PAD, 16}, {2, 0}}) {
    bind_capture_begin(dev, slot);
    EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr)) << dev << " " << slot;
  }
  int dev = 0, slot = 0, left = 0;
  EXPECT_FALSE(bind_capture_active(&dev, &slot, &left));
  EXPECT_EQ(dev, -1);
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(left, 0);
  SDL_Event mouse = {};
  mouse.type = SDL_EVENT_MOUSE_MOTION;

  // A game slot ignores guide, F1, repeats and key releases; Escape cancels.
  bind_capture_begin(BIND_DEV_PAD, 3);
  ASSERT_TRUE(bind_capture_active(&dev, &slot, &left));
  EXPECT_EQ(dev, BIND_DEV_PAD);
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(left, 5000);
  EXPECT_FALSE(bind_capture_event(&mouse));
  feed({button(PAD_IN_GUIDE, true), key(SDL_SCANCODE_F1), key(SDL_SCANCODE_K), key(SDL_SCANCODE_K, false),
        axis(SDL_GAMEPAD_AXIS_LEFTX, 32000), axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16000)});
  EXPECT_TRUE(bind_capture_active(nullptr, nullptr, nullptr));
  feed({key(SDL_SCANCODE_ESCAPE, true, true)});  // a repeat changes nothing
  EXPECT_TRUE(bind_capture_active(nullptr, nullptr, nullptr));
  feed({key(SDL_SCANCODE_ESCAPE)});
  EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr));
  EXPECT_EQ(last().kind, BIND_RESULT_CANCELLED);
  EXPECT_EQ(last().slot, 3);
  EXPECT_TRUE(bind_is_default(BIND_DEV_PAD));
  EXPECT_FALSE(bind_capture_event(&mouse));  // nothing is consumed without a capture

  // A trigger past its threshold binds as a button.
  bind_capture_begin(BIND_DEV_PAD, 3);
  feed({axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 16001)});
  EXPECT_EQ(g_bind_pad[3].load(), PAD_IN_RTRIGGER);
  EXPECT_EQ(g_bind_pad[9].load(), PAD_IN_WEST);  // ZR had it: swapped
  EXPECT_EQ(last().kind, BIND_RESULT_SWAPPED);

  // The keyboard: F9 and F11 are the runtime's; the next other key binds.
  bind_capture_begin(BIND_DEV_KEY, 20);
  feed({key(SDL_SCANCODE_F9), key(SDL_SCANCODE_F11), button(PAD_IN_SOUTH, true), key(SDL_SCANCODE_G)});
  EXPECT_EQ(g_bind_key[20].load(), SDL_SCANCODE_G);
  EXPECT_EQ(last().kind, BIND_RESULT_ASSIGNED);

  // No input within 5 seconds: the capture ends when it is next asked about.
  bind_capture_begin(BIND_DEV_KEY, 0);
  g_fake_ms += 4999;
  ASSERT_TRUE(bind_capture_active(nullptr, nullptr, &left));
  EXPECT_EQ(left, 1);
  g_fake_ms += 2;
  EXPECT_FALSE(bind_capture_active(&dev, nullptr, nullptr));
  EXPECT_EQ(dev, -1);
  EXPECT_EQ(last().kind, BIND_RESULT_TIMED_OUT);
  EXPECT_EQ(last().dev, BIND_DEV_KEY);
  uint32_t s1 = 0, s2 = 0;
  bind_last_result(nullptr, nullptr, nullptr, &s1);
  bind_capture_cancel();  // nothing runs: no new result
  bind_last_result(nullptr, nullptr, nullptr, &s2);
  EXPECT_EQ(s1, s2);
}

// Lines as the settings reader hands them over.
TEST_F(Bindings, SettingsLinesSetTheTablesOrChangeNothing) {
  struct tc {
    const char *key, *value;
    int slot;       // slot whose value is checked
    int want;       // its pad input or scancode after the line
  };
  const tc cases[] = {
      {"bind_pad_a", "north", 0, PAD_IN_NORTH},
      {"bind_pad_b", "nonesuch", 1, PAD_IN_SOUTH},
      {"bind_pad_ls_up", "north", 16, -2},  // keyboard-only slot: nothing (checked below)
      {"bind_key_a", "none", 0, 0},
      {"bind_key_ls_left", "Keypad 7", 18, SDL_SCANCODE_KP_7},
      {"bind_key_x", "No Such Key", 2, 15},
      {"bind_key_menu1", "K", 2, 15},
  };
  for (const tc &c : cases) {
    bind_settings_load(c.key, c.value);
    if (c.want == -2) continue;
    const int got = strncmp(c.key, "bind_key_", 9) == 0 ? g_bind_key[c.slot].load() : g_bind_pad[c.slot].load();
    EXPECT_EQ(got, c.want) << c.key << " = " << c.value;
  }
  EXPECT_EQ(g_bind_pad[0].load(), PAD_IN_NORTH);

  bind_settings_load("bind_pad_menu1", "ltrigger");  // triggers cannot open the menu
  bind_settings_load("bind_pad_menu2", "start+bogus");
  EXPECT_EQ(g_bind_menu[0][0].load(), PAD_IN_GUIDE);
  EXPECT_EQ(g_bind_menu[1][0].load(), PAD_IN_BACK);
  bind_settings_load("bind_pad_menu2", "start+back");  // kept in the order written
  EXPECT_EQ(g_bind_menu[1][0].load(), PAD_IN_START);
  EXPECT_EQ(g_bind_menu[1][1].load(), PAD_IN_BACK);
  bind_settings_load("bind_pad_menu1", "none");
  EXPECT_EQ(g_bind_menu[0][0].load(), -1);
  bind_settings_load("bind_pad_menu2", "none");  // both cleared: both defaults
  EXPECT_EQ(g_bind_menu[0][0].load(), PAD_IN_GUIDE);
  EXPECT_EQ(g_bind_menu[1][0].load(), PAD_IN_BACK);
  EXPECT_EQ(g_bind_menu[1][1].load(), PAD_IN_START);
}

// A real settings file through the settings reader and writer.
TEST_F(Bindings, SettingsFileRoundTripKeepsBindingAndUnknownLines) {
  test_tmp_dir dir("input-bind-");
  ASSERT_FALSE(dir.path.empty());
  const std::string path = dir.path + "/corvhost.ini";
  setenv("CORVHOST_SETTINGS", path.c_str(), 1);

  auto binding_lines = [](const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
      const size_t nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      if (line.rfind("bind_", 0) == 0 || line.rfind("future_", 0) == 0) out.push_back(line);
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  };

  // The defaults write no binding line at all.
  settings_reset_for_test();
  settings_save();
  EXPECT_EQ(binding_lines(testsupport::slurp(path)), std::vector<std::string>{});

  testsupport::spit(path,
                    "rumble = 1\n"
                    "bind_pad_a = south\n"
                    "future_setting = 7, 8\n"
                    "bind_pad_menu2 = misc1\n"
                    "bind_key_ls_up = Up\n"
                    "bind_key_rs_left = none\n"
                    "bind_pad_future_slot = east\n"
                    "bind_key_b = Not A Key\n");
  settings_reset_for_test();
  bind_reset_for_test();
  settings_load();
  EXPECT_EQ(g_bind_pad[0].load(), PAD_IN_SOUTH);
  EXPECT_EQ(g_bind_key[16].load(), SDL_SCANCODE_UP);
  settings_save();
  const std::vector<std::string> want = {
      "bind_pad_a = south",       "bind_pad_menu2 = misc1",       "bind_key_ls_up = Up",
      "bind_key_rs_left = none",  "future_setting = 7, 8",        "bind_pad_future_slot = east",
      "bind_key_b = Not A Key",
  };
  EXPECT_EQ(binding_lines(testsupport::slurp(path)), want);

  // Read again, saved again: the same file.
  const std::string first = testsupport::slurp(path);
  settings_reset_for_test();
  bind_reset_for_test();
  settings_load();
  settings_save();
  EXPECT_EQ(testsupport::slurp(path), first);

  // A line the tables now take replaces the kept one of the same key.
  bind_assign(BIND_DEV_KEY, 1, SDL_SCANCODE_H);
  settings_save();
  const std::string after = testsupport::slurp(path);
  EXPECT_NE(after.find("bind_key_b = H\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("Not A Key"), std::string::npos) << after;
  unsetenv("CORVHOST_SETTINGS");
  settings_reset_for_test();
}

}  // namespace
