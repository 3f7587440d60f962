// The per-frame step with the scripts of the environment (see this test's
// CMake entry): the host script's pushed events, held keys and window
// requests, the binding script's captures, the game script with its anchor,
// and what scripted runs drop of real input.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <string>
#include <vector>

#include "hle/input/bind_capture.h"
#include "hle/input/bind_tables.h"
#include "hle/input/input_script.h"
#include "hle/input/input_state.h"
#include "runtime/hle/input/input_test_stubs.h"

namespace {

// Empties the whole SDL queue but returns only the kinds listed here, in queue order. Window and
// device notices that SDL posts by itself are thrown away, so they can't upset the exact event
// lists the tests compare.
std::vector<SDL_Event> drain(void) {
  std::vector<SDL_Event> out;
  SDL_Event e;
  while (SDL_PollEvent(&e))
    if (e.type == SDL_EVENT_KEY_DOWN || e.type == SDL_EVENT_KEY_UP || e.type == SDL_EVENT_TEXT_INPUT ||
        e.type == SDL_EVENT_MOUSE_MOTION || e.type == SDL_EVENT_MOUSE_BUTTON_DOWN ||
        e.type == SDL_EVENT_MOUSE_BUTTON_UP || e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN ||
        e.type == SDL_EVENT_GAMEPAD_BUTTON_UP)
      out.push_back(e);
  return out;
}

// One line per event, as the checks below spell them.
std::string describe(const SDL_Event &e) {
  // Events the script pushed must carry INPUT_TEST_MARKER. For keys and text a missing marker adds
  // " UNMARKED" to the line, so the comparison with the expected list fails and shows which event
  // lacked it.
  char b[128];
  switch (e.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
      snprintf(b, sizeof b, "key %s %s%s%s", e.type == SDL_EVENT_KEY_DOWN ? "down" : "up",
               SDL_GetScancodeName(e.key.scancode), e.key.mod & SDL_KMOD_SHIFT ? " shift" : "",
               e.key.which == INPUT_TEST_MARKER ? "" : " UNMARKED");
      break;
    case SDL_EVENT_TEXT_INPUT:
      // A text event has no device field, so its windowID carries the marker.
      snprintf(b, sizeof b, "text %s%s", e.text.text, e.text.windowID == INPUT_TEST_MARKER ? "" : " UNMARKED");
      break;
    case SDL_EVENT_MOUSE_MOTION:
      snprintf(b, sizeof b, "motion %.0f,%.0f by %.0f,%.0f", e.motion.x, e.motion.y, e.motion.xrel, e.motion.yrel);
      break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
      snprintf(b, sizeof b, "click %s %.0f,%.0f", e.type == SDL_EVENT_MOUSE_BUTTON_DOWN ? "down" : "up", e.button.x,
               e.button.y);
      break;
    default:
      // Reached only by gamepad button events as long as drain() returns no other kinds. A kind
      // added there needs its own case here, or it would be printed from the wrong union member.
      snprintf(b, sizeof b, "pad %s %d", e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN ? "down" : "up", e.gbutton.button);
  }
  return b;
}

class Scripts : public ::testing::Test {
 protected:
  // SDL is started once for the whole suite, because the cases share its event queue. That is why
  // SetUp has to clean up between them.
  static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) << SDL_GetError(); }
  static void TearDownTestSuite() { SDL_Quit(); }
  void SetUp() override {
    input_script_reset_for_test();
    input_state_reset_for_test();
    bind_reset_for_test();
    g_window_shot_request[0] = 0;  // a screenshot an earlier case asked for and nobody took
    // Comes last, so events left by an earlier case or posted during the resets don't count as
    // output of this one.
    drain();
  }
};

TEST_F(Scripts, HostScriptPushesMarkedEventsHoldsKeysAndAsksForWindowChanges) {
  std::vector<std::string> seen;
  // Bit f is set when button bit 0 is held through the keyboard after frame f. The frames must
  // stay below 64 for this to fit.
  uint64_t k_frames = 0;
  for (uint64_t f = 1; f <= 16; f++) {
    input_frame(f);
    for (const SDL_Event &e : drain()) seen.push_back("@" + std::to_string(f) + " " + describe(e));
    if (g_input.key_buttons.load() & 1) k_frames |= uint64_t{1} << f;
    if (f == 8) EXPECT_EQ(g_window_shot_request[0], 0) << "a path out of build/ was taken";
  }
  // The order matters within a frame too: a typed character is key down, text, key up, while
  // Return gives no text. The relative motion on frame 4 is measured from the last scripted
  // position, 100,50 to 105,45. The two-frame holds starting on frame 10 are released on frame 12.
  const std::vector<std::string> want = {
      "@1 key down A shift", "@1 text A", "@1 key up A shift", "@1 key down B", "@1 text b", "@1 key up B",
      "@1 key down Return",  "@1 key up Return",
      "@2 motion 100,50 by 100,50",  // from the unset test position (SDL's 0,0)
      "@3 click down 100,50", "@3 click up 100,50",
      "@4 motion 105,45 by 5,-5",
      "@10 key down F", "@11 pad down 3", "@12 key up F", "@12 pad up 3",
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(k_frames, uint64_t{1} << 13 | uint64_t{1} << 14);
  // One 32-bit word holds both sizes, 640 in the upper half and 360 in the lower.
  EXPECT_EQ(g_window_resize_request.load(), 640u << 16 | 360u);
  // Each coordinate is stored with 0x8000 added so that negative ones fit an unsigned 16-bit
  // field: -10 becomes 0x7FF6 and 20 becomes 0x8014. Bit 63 is set besides.
  EXPECT_EQ(g_window_move_request.load(), uint64_t{1} << 63 | uint64_t(0x8000 - 10) << 16 | uint64_t(0x8000 + 20));
  EXPECT_STREQ(g_window_shot_request, "build/title.png");
}

// Follows captures over 310 frames by looking at the binding tables on the frames around each
// change. The checks depend on each other, since a later capture starts from the bindings an
// earlier one left.
TEST_F(Scripts, BindingScriptCapturesAtItsFramesAndFeedsTheInputNinetyFramesLater) {
  testing::internal::CaptureStderr();
  for (uint64_t f = 1; f <= 310; f++) {
    input_frame(f);
    if (f == 90) EXPECT_EQ(g_bind_pad[0].load(), PAD_IN_EAST);  // still waiting for the input
    if (f == 91) {
      // A captured input that another slot already holds is swapped, not shared: slot 0 takes
      // north and slot 2 ends up with the east that slot 0 gave up.
      EXPECT_EQ(g_bind_pad[0].load(), PAD_IN_NORTH);
      EXPECT_EQ(g_bind_pad[2].load(), PAD_IN_EAST);
    }
    if (f == 191) {
      // The chord shortcut 2 held moves over; shortcut 2 gets guide.
      EXPECT_EQ(g_bind_menu[0][0].load(), PAD_IN_BACK);
      EXPECT_EQ(g_bind_menu[0][1].load(), PAD_IN_START);
      EXPECT_EQ(g_bind_menu[1][0].load(), PAD_IN_GUIDE);
    }
    if (f == 291) EXPECT_EQ(g_bind_key[16].load(), SDL_SCANCODE_T);
    if (f == 300) EXPECT_TRUE(bind_is_default(BIND_DEV_PAD));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[input] test: capture pad a\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[input] controller Open menu 1 -> back+start (swapped)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[input] test: clear menu2 -> 1\n"), std::string::npos) << log;
  // The guide input seen on frame 191 is gone after the clear; -1 marks an empty place.
  EXPECT_EQ(g_bind_menu[1][0].load(), -1);
  // Only the return value is wanted, hence the null outputs. No capture may outlast the script.
  EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr));
}

// A scripted run's deadlines count presented frames at 60 Hz: a capture
// lasts its five seconds as 300 frames however long the frames take (here
// they take no time at all, so the real clock would keep it running). The
// frames start past the environment's scripts, which capture on their own.
TEST_F(Scripts, AScriptedRunsCaptureDeadlineCountsFrames) {
  // Sets the current frame before the capture begins, so its 300 frames run from 1000 to 1300.
  input_frame(1000);
  bind_capture_begin(BIND_DEV_KEY, 0);
  int left = 0;
  for (uint64_t f = 1001; f <= 1299; f++) {
    input_frame(f);
    ASSERT_TRUE(bind_capture_active(nullptr, nullptr, &left)) << "frame " << f;
  }
  // Still the value from frame 1299, when one frame, about 16 ms, remains. The limit of two
  // frames, 33 ms in whole numbers, leaves room for rounding.
  EXPECT_LE(left, 2 * 1000 / 60);
  // The state is checked only after both frames, so the test doesn't fix which of the two ends the
  // capture.
  input_frame(1300);
  input_frame(1301);
  EXPECT_FALSE(bind_capture_active(nullptr, nullptr, &left));
  // Leaves no capture open for the next case, even when the check above has failed.
  bind_capture_cancel();
}

TEST_F(Scripts, GameScriptAnchorPinsOnTheFileTheGameOpens) {
  testing::internal::CaptureStderr();
  // One bit per frame, as in the host script test, which limits the loop to frames below 64.
  uint64_t a = 0, plus = 0;
  for (uint64_t f = 1; f <= 60; f++) {
    input_frame(f);
    // Sent after input_frame(10), so the anchor is pinned at frame 10. Plus then shows up 30
    // frames later, on 40 and 41; pinning again at frame 12 would move it to 42 and 43.
    if (f == 10) input_event("romfs:/data/title.arc");
    if (f == 12) input_event("romfs:/data/title.arc");  // pinned once only
    uint64_t b = 0;
    int32_t lx = 0, ly = 0;
    input_script_state(&b, &lx, &ly);
    if (b & 1) a |= uint64_t{1} << f;
    if (b & 1u << 10) plus |= uint64_t{1} << f;
  }
  // A is held before the anchor is pinned. From then on plain tokens no longer apply.
  EXPECT_EQ(a, uint64_t{1} << 3 | uint64_t{1} << 4);
  EXPECT_EQ(plus, uint64_t{1} << 40 | uint64_t{1} << 41);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("[input] anchor @title at frame 10 (romfs:/data/title.arc)\n") != std::string::npos, true) << log;
  // Searches on from one character past the first match, so a second log line for the same anchor
  // fails the test.
  EXPECT_EQ(log.find("anchor @title", log.find("anchor @title") + 1), std::string::npos) << log;
}

TEST_F(Scripts, ScriptedRunsDropRealInputButNotTheirOwn) {
  struct tc {
    SDL_EventType type;
    bool marked;
    bool dropped;
  };
  // The marker rescues keys, text, mouse buttons and gamepad axes. Wheel and raw joystick events
  // are dropped even with it, and window and quit events pass without it, so a scripted run can
  // still be resized and closed.
  const tc cases[] = {
      {SDL_EVENT_KEY_DOWN, false, true},          {SDL_EVENT_KEY_DOWN, true, false},
      {SDL_EVENT_KEY_UP, false, true},            {SDL_EVENT_TEXT_INPUT, false, true},
      {SDL_EVENT_TEXT_INPUT, true, false},        {SDL_EVENT_MOUSE_MOTION, false, true},
      {SDL_EVENT_MOUSE_BUTTON_DOWN, true, false}, {SDL_EVENT_GAMEPAD_BUTTON_DOWN, false, true},
      {SDL_EVENT_GAMEPAD_AXIS_MOTION, true, false}, {SDL_EVENT_MOUSE_WHEEL, true, true},
      {SDL_EVENT_GAMEPAD_ADDED, false, true},     {SDL_EVENT_JOYSTICK_BUTTON_DOWN, true, true},
      {SDL_EVENT_WINDOW_RESIZED, false, false},   {SDL_EVENT_QUIT, false, false},
  };
  for (const tc &c : cases) {
    SDL_Event e = {};
    e.type = c.type;
    if (c.marked) {
      if (c.type == SDL_EVENT_TEXT_INPUT)
        e.text.windowID = INPUT_TEST_MARKER;
      else
        e.key.which = INPUT_TEST_MARKER;  // the device field of every input event
      if (c.type == SDL_EVENT_MOUSE_BUTTON_DOWN) e.button.which = INPUT_TEST_MARKER;
      // Gamepad and joystick events have no windowID in front of their device field, so it lies at
      // another offset in the SDL_Event union than the keyboard's and needs its own store.
      if (c.type == SDL_EVENT_GAMEPAD_AXIS_MOTION) e.gaxis.which = INPUT_TEST_MARKER;
      if (c.type == SDL_EVENT_JOYSTICK_BUTTON_DOWN) e.jbutton.which = INPUT_TEST_MARKER;
    }
    EXPECT_EQ(input_user_blocked(&e), c.dropped) << c.type << (c.marked ? " marked" : "");
  }
}

}  // namespace
