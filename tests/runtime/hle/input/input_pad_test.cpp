// A virtual SDL gamepad as the player's pad: each button and stick through
// the bindings into the game's pad record, rebinding by capture, the
// quick-press latch, rumble values reaching the device's rumble callback, and
// which pad is active as pads come and go.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cpu.h"
#include "hle/input/bind_capture.h"
#include "hle/input/bind_tables.h"
#include "hle/input/hle_hid_npad.h"
#include "hle/input/input_clock.h"
#include "hle/input/input_cursor.h"
#include "hle/input/input_rumble.h"
#include "hle/input/input_script.h"
#include "hle/input/input_state.h"
#include "core/frames/rt_display.h"
#include "runtime/hle/input/input_test_stubs.h"
#include "runtime/core/ipc/ipc_test_util.h"
#include "core/data/settings.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

namespace {

uint64_t g_ms = 10000;
uint64_t now_ms(void) { return g_ms; }

struct rumble_log {
  std::vector<std::pair<uint16_t, uint16_t>> sent;
};

bool SDLCALL on_rumble(void *user, Uint16 lo, Uint16 hi) {
  static_cast<rumble_log *>(user)->sent.push_back({lo, hi});
  return true;
}

// One virtual gamepad: 26 buttons and 6 axes mapped one to one onto SDL's
// gamepad buttons and axes.
struct vpad {
  SDL_JoystickID id = 0;
  SDL_Joystick *joy = nullptr;
  rumble_log rumble;
  vpad(const char *name, uint16_t vendor = 0, uint16_t product = 0) {
    SDL_VirtualJoystickDesc d;
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    d.naxes = 6;
    d.nbuttons = 26;
    d.button_mask = (1u << 26) - 1u;
    d.axis_mask = 0x3F;
    d.vendor_id = vendor;
    d.product_id = product;
    d.name = name;
    d.userdata = &rumble;
    d.Rumble = on_rumble;
    id = SDL_AttachVirtualJoystick(&d);
    joy = id ? SDL_OpenJoystick(id) : nullptr;
    trigger(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 0);
    trigger(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 0);
  }
  ~vpad() { unplug(); }
  void unplug() {
    if (joy) SDL_CloseJoystick(joy);
    if (id) SDL_DetachVirtualJoystick(id);
    joy = nullptr;
    id = 0;
  }
  void button(int b, bool down) { SDL_SetJoystickVirtualButton(joy, b, down); }
  void stick(SDL_GamepadAxis a, int16_t v) { SDL_SetJoystickVirtualAxis(joy, a, v); }
  // A trigger's 0..32767 on the joystick's full range.
  void trigger(SDL_GamepadAxis a, int t) { SDL_SetJoystickVirtualAxis(joy, a, int16_t((t > 0 ? 2 * t + 1 : 2 * t) - 32768)); }
};

// The main loop's part: every event to a running capture first, then to the
// input state.
void pump(void) {
  SDL_PumpEvents();
  SDL_Event e;
  while (SDL_PollEvent(&e))
    if (!bind_capture_event(&e)) input_handle_event(&e);
}

SDL_Event key(SDL_Scancode sc, bool down) {
  SDL_Event e = {};
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.scancode = sc;
  e.key.down = down;
  return e;
}

// The game's poll of pad `id` into guest memory `mem` (64 bytes): the record
// GetNpadState writes.
hid_pad_record poll_at(uint8_t *mem, uint32_t id) {
  memcpy(mem + 48, &id, 4);
  guest_context ctx = {};
  ctx.x[0] = reinterpret_cast<uint64_t>(mem);
  ctx.x[1] = reinterpret_cast<uint64_t>(mem + 48);
  hid_state_fullkey(&ctx);
  hid_pad_record r;
  memcpy(&r, mem, sizeof r);
  return r;
}
hid_pad_record poll(uint32_t id = 0) { return poll_at(ipct::scratch(64, 0xCC), id); }

class VirtualPad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError(); }
  static void TearDownTestSuite() { SDL_Quit(); }
  void SetUp() override {
    input_state_reset_for_test();
    input_reboot_reset();  // no Plus or tap an earlier case left for the next poll
    bind_reset_for_test();
    g_settings = settings_t{};
    g_ms = 10000;
    input_clock_set(now_ms);
    g_test_window_focused.store(true);
    g_present_count.store(1);
    input_rumble_reset();
  }
  void TearDown() override {
    bind_capture_cancel();
    input_state_reset_for_test();
    pump();
    input_clock_set(nullptr);
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
  }
  // Drains the latches a poll leaves behind: the next frame, two polls.
  void next_frame() {
    g_present_count.fetch_add(1);
    poll();
    g_present_count.fetch_add(1);
    poll();
  }
};

TEST_F(VirtualPad, EachGameButtonAndStickThroughTheBindingsToThePadRecord) {
  vpad pad("Virtual pad one");
  ASSERT_NE(pad.joy, nullptr) << SDL_GetError();
  pump();
  ASSERT_EQ(input_active_pad(), pad.id);
  ASSERT_TRUE(input_gamepad_connected());
  EXPECT_EQ(poll().buttons, 0u);

  for (int slot = 0; slot < BIND_GAME_SLOTS; slot++) {
    SCOPED_TRACE(bind_input_name(slot));
    const int in = k_def_pad[slot];
    const SDL_GamepadAxis trig = in == PAD_IN_LTRIGGER ? SDL_GAMEPAD_AXIS_LEFT_TRIGGER : SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
    if (in >= BIND_PAD_BUTTONS)
      pad.trigger(trig, 30000);
    else
      pad.button(in, true);
    pump();
    EXPECT_EQ(poll().buttons, uint64_t{1} << slot);
    if (in >= BIND_PAD_BUTTONS)
      pad.trigger(trig, 0);
    else
      pad.button(in, false);
    pump();
    next_frame();
    EXPECT_EQ(poll().buttons, 0u);
  }

  // Sticks: y is up positive for the game; direction bits beyond 16000 only.
  struct tc {
    int16_t lx, ly, rx, ry;  // SDL's values (y down)
    int32_t glx, gly, grx, gry;
    uint64_t bits;
  };
  const tc sticks[] = {
      {20000, -20000, 0, 0, 20000, 20000, 0, 0, 1u << 18 | 1u << 17},
      {16000, 16000, -16000, -16000, 16000, -16000, -16000, 16000, 0},
      {16001, 16001, -16001, -16001, 16001, -16001, -16001, 16001, 1u << 18 | 1u << 19 | 1u << 20 | 1u << 21},
      {-32768, 32767, 0, 0, -32767, -32767, 0, 0, 1u << 16 | 1u << 19},
      // At the ends of the game's range and one inside them: kept as they are.
      {-32766, 32766, -32767, -32767, -32766, -32766, -32767, 32767, 1u << 16 | 1u << 19 | 1u << 20 | 1u << 21},
      {32766, -32767, 32766, -32766, 32766, 32767, 32766, 32766, 1u << 18 | 1u << 17 | 1u << 22 | 1u << 21},
      // Last: the keyboard's stick below adds to a pad at rest.
      {0, -32768, -32768, -32768, 0, 32767, -32767, 32767, 1u << 17 | 1u << 20 | 1u << 21},
  };
  for (const tc &c : sticks) {
    SCOPED_TRACE(c.lx);
    pad.stick(SDL_GAMEPAD_AXIS_LEFTX, c.lx);
    pad.stick(SDL_GAMEPAD_AXIS_LEFTY, c.ly);
    pad.stick(SDL_GAMEPAD_AXIS_RIGHTX, c.rx);
    pad.stick(SDL_GAMEPAD_AXIS_RIGHTY, c.ry);
    pump();
    const hid_pad_record r = poll();
    EXPECT_EQ(r.lx, c.glx);
    EXPECT_EQ(r.ly, c.gly);
    EXPECT_EQ(r.rx, c.grx);
    EXPECT_EQ(r.ry, c.gry);
    EXPECT_EQ(r.buttons, c.bits);
    EXPECT_EQ(r.attributes, 1u);
  }

  // The keyboard's stick adds to the pad's, and the sum stays in range.
  SDL_Event a = key(SDL_SCANCODE_A, true);  // ls_left
  input_handle_event(&a);
  EXPECT_EQ(poll().lx, -32767);
  a = key(SDL_SCANCODE_D, true);  // ls_right too: the keyboard's x is 0
  input_handle_event(&a);
  EXPECT_EQ(g_input.key_lx.load(), 0);

  // Another pad id is not connected and carries only the sampling number.
  const hid_pad_record first = poll(0);
  const hid_pad_record other = poll(1);
  EXPECT_EQ(other.sampling, first.sampling + 1);
  EXPECT_EQ(other.buttons, 0u);
  EXPECT_EQ(other.lx, 0);
  EXPECT_EQ(other.attributes, 0u);
}

TEST_F(VirtualPad, RebindingByCaptureMovesTheGameButtonToThePressedInput) {
  vpad pad("Virtual pad one");
  pump();
  bind_capture_begin(BIND_DEV_PAD, 0);  // A
  pad.button(PAD_IN_NORTH, true);
  pump();
  EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr));
  EXPECT_EQ(g_bind_pad[0].load(), PAD_IN_NORTH);
  EXPECT_EQ(g_bind_pad[2].load(), PAD_IN_EAST);  // X took A's old input
  // The press that made the binding went to the capture, not the game; the
  // next pad event brings the held button back.
  pad.button(PAD_IN_NORTH, false);
  pump();
  next_frame();
  pad.button(PAD_IN_NORTH, true);
  pump();
  EXPECT_EQ(poll().buttons, 1u);
  pad.button(PAD_IN_NORTH, false);
  pad.button(PAD_IN_EAST, true);
  pump();
  next_frame();
  EXPECT_EQ(poll().buttons, 1u << 2);
}

TEST_F(VirtualPad, APressReleasedBetweenTwoPollsReachesTheGameUntilTheNextFrame) {
  vpad pad("Virtual pad one");
  pump();
  poll();
  pad.button(PAD_IN_EAST, true);
  pump();
  pad.button(PAD_IN_EAST, false);
  pump();
  EXPECT_EQ(g_input.pad_buttons.load(), 0u);
  EXPECT_EQ(poll().buttons, 1u);
  EXPECT_EQ(poll().buttons, 1u);  // the same frame: still reported
  g_present_count.fetch_add(1);
  EXPECT_EQ(poll().buttons, 0u);

  // A key tapped the same way.
  SDL_Event k = key(SDL_SCANCODE_K, true);
  input_handle_event(&k);
  k = key(SDL_SCANCODE_K, false);
  input_handle_event(&k);
  EXPECT_EQ(poll().buttons, 1u);
  // A press the game has seen held is no tap when released.
  k = key(SDL_SCANCODE_J, true);
  input_handle_event(&k);
  g_present_count.fetch_add(1);
  EXPECT_EQ(poll().buttons, 2u);
  k = key(SDL_SCANCODE_J, false);
  input_handle_event(&k);
  EXPECT_EQ(poll().buttons, 0u);

  // After a reset (the menu closed) a button still held stays away until the
  // pad's next event.
  pad.button(PAD_IN_SOUTH, true);
  pump();
  EXPECT_EQ(poll().buttons, 2u);
  input_reset();
  input_pad_poll();
  EXPECT_EQ(poll().buttons & 2u, 0u);
  pad.button(PAD_IN_WEST, true);
  pump();
  EXPECT_EQ(poll().buttons, 2u | 8u);
}

// While the menu holds the input the game sees only scripted input and the
// movie player's Plus; the Plus lasts 10 presented frames.
TEST_F(VirtualPad, MenuHoldingTheInputLeavesScriptsAndPlus) {
  vpad pad("Virtual pad one");
  pump();
  pad.button(PAD_IN_EAST, true);
  pad.stick(SDL_GAMEPAD_AXIS_LEFTX, 20000);
  pump();
  SDL_Event k = key(SDL_SCANCODE_J, true);
  input_handle_event(&k);
  g_script.buttons.store(1u << 3);
  g_script.lx.store(1000);
  hid_pad_record r = poll();
  EXPECT_EQ(r.buttons, 1u | 2u | 8u | 1u << 18);
  EXPECT_EQ(r.lx, 21000);
  EXPECT_EQ(input_buttons_now(), 1u | 2u | 8u);

  g_test_menu_captured.store(true);
  r = poll();
  EXPECT_EQ(r.buttons, 8u);
  EXPECT_EQ(r.lx, 1000);
  EXPECT_EQ(input_buttons_now(), 8u);
  g_inject_plus = 1;
  for (uint64_t f = 0; f < 12; f++) {
    EXPECT_EQ(poll().buttons, f < 10 ? 8u | 1u << 10 : 8u) << f;
    g_present_count.fetch_add(1);
  }
  EXPECT_EQ(g_inject_plus, 0);
  g_test_menu_captured.store(false);
  g_script.buttons.store(0);
  g_script.lx.store(0);
}

TEST_F(VirtualPad, VibrationValuesReachTheDeviceRumbleScaledAndSilencedWhenNotPlaying) {
  vpad pad("Virtual pad one");
  pump();
  const uint32_t left = 0x03, right = 0x10003;
  auto frame = [] { input_rumble_frame(input_now_ms()); };
  auto last = [&] { return pad.rumble.sent.empty() ? std::pair<uint16_t, uint16_t>{1, 1} : pad.rumble.sent.back(); };

  frame();
  input_rumble_send(left, {0.5f, 160.0f, 0.0f, 320.0f});
  input_rumble_send(right, {0.25f, 160.0f, 0.0f, 320.0f});
  input_rumble_poll();
  EXPECT_EQ(last(), (std::pair<uint16_t, uint16_t>{32768, 0}));

  g_settings.rumble_strength = 50;
  input_rumble_poll();
  EXPECT_EQ(last(), (std::pair<uint16_t, uint16_t>{16384, 0}));
  g_settings.rumble_strength = 100;

  struct amp {
    float a;
    uint16_t want;
  };
  for (amp c : {amp{NAN, 0}, amp{INFINITY, 0}, amp{-1.0f, 0}, amp{1.5f, 65535}, amp{0.75f, 49151}}) {
    input_rumble_send(left, {0.0f, 160.0f, c.a, 320.0f});
    input_rumble_send(right, {0.0f, 160.0f, 0.0f, 320.0f});
    input_rumble_poll();
    EXPECT_EQ(last().second, c.want) << c.a;
  }

  // Forbidden by the game: silent, and reads give the neutral value.
  input_rumble_permit(false);
  input_rumble_poll();
  EXPECT_EQ(last(), (std::pair<uint16_t, uint16_t>{0, 0}));
  const vibration_value n = input_rumble_get(left);
  EXPECT_EQ(memcmp(&n, &k_vibration_neutral, sizeof n), 0);
  input_rumble_permit(true);

  // Window in the background, and no frame for 251 ms: silence, values gone.
  for (int why = 0; why < 2; why++) {
    SCOPED_TRACE(why);
    input_rumble_send(left, {0.5f, 160.0f, 0.0f, 320.0f});
    frame();
    input_rumble_poll();
    EXPECT_EQ(last().first, 32768);
    if (why == 0)
      g_test_window_focused.store(false);
    else
      g_ms += 251;
    input_rumble_poll();
    EXPECT_EQ(last(), (std::pair<uint16_t, uint16_t>{0, 0}));
    g_test_window_focused.store(true);
    frame();
    input_rumble_poll();
    const vibration_value v = input_rumble_get(left);
    EXPECT_EQ(v.low_amp, 0.0f);
  }

  // Invalid handles are dropped.
  const size_t before = pad.rumble.sent.size();
  for (uint32_t h : {0x02u, 0x103u, 0x20003u, 0x1000003u}) input_rumble_send(h, {1.0f, 160.0f, 1.0f, 320.0f});
  input_rumble_poll();
  EXPECT_EQ(pad.rumble.sent.size(), before);
  EXPECT_EQ(input_vibration_device(0x3000001u), 1);
  EXPECT_EQ(input_vibration_device(0x10005u), 1);
}

// A tap latched for the rest of its frame belongs to the boot that saw it:
// a reboot within that frame drops it.
TEST_F(VirtualPad, ARebootDropsATapLatchedForTheOldBoot) {
  SDL_Event k = key(SDL_SCANCODE_K, true);
  input_handle_event(&k);
  k = key(SDL_SCANCODE_K, false);
  input_handle_event(&k);
  EXPECT_EQ(poll().buttons, 1u) << "the tap";
  EXPECT_EQ(poll().buttons, 1u) << "latched for the rest of the frame";
  input_reboot_reset();
  EXPECT_EQ(poll().buttons, 0u);
}

TEST_F(VirtualPad, HotPlugChoosesTheActivePadAndItsFamily) {
  vpad one("Virtual pad one");
  pump();
  ASSERT_EQ(input_active_pad(), one.id);
  EXPECT_EQ(input_pad_family(), PAD_FAMILY_XBOX);  // a standard pad labels south "A"

  testing::internal::CaptureStderr();
  vpad two("Virtual pad two", 0x054c, 0x09cc);  // a PlayStation pad
  pump();
  EXPECT_EQ(input_active_pad(), one.id);  // plugging in does not take over
  // A stick pushed on the second pad takes over only while the first is idle.
  one.button(PAD_IN_EAST, true);
  pump();
  two.stick(SDL_GAMEPAD_AXIS_LEFTX, 30000);
  pump();
  EXPECT_EQ(input_active_pad(), one.id);
  one.button(PAD_IN_EAST, false);
  pump();
  next_frame();  // the game saw the press released as a tap
  two.stick(SDL_GAMEPAD_AXIS_LEFTX, 0);
  pump();
  two.stick(SDL_GAMEPAD_AXIS_LEFTX, 24000);  // not beyond 24000
  pump();
  EXPECT_EQ(input_active_pad(), one.id);
  two.stick(SDL_GAMEPAD_AXIS_LEFTX, 24001);
  pump();
  EXPECT_EQ(input_active_pad(), two.id);
  EXPECT_EQ(input_pad_family(), PAD_FAMILY_PLAYSTATION);
  // A button on the first switches back.
  one.button(PAD_IN_SOUTH, true);
  pump();
  EXPECT_EQ(input_active_pad(), one.id);
  EXPECT_EQ(poll().buttons, 2u);
  one.button(PAD_IN_SOUTH, false);
  pump();
  // Unplugging the active pad makes the other one active.
  one.unplug();
  pump();
  EXPECT_EQ(input_active_pad(), two.id);
  two.unplug();
  pump();
  EXPECT_EQ(input_active_pad(), 0u);
  EXPECT_FALSE(input_gamepad_connected());
  const std::string log = testing::internal::GetCapturedStderr();
  const std::vector<std::string> order = {
      "[input] gamepad: Virtual pad two (switched)\n", "[input] button prompts: PlayStation controller\n",
      "[input] gamepad: Virtual pad one (switched)\n", "[input] button prompts: Xbox controller\n",
      "[input] gamepad: Virtual pad two\n",            "[input] button prompts: PlayStation controller\n",
      "[input] button prompts: Nintendo controller\n",
  };
  size_t at = 0;
  for (const std::string &l : order) {
    const size_t f = log.find(l, at);
    ASSERT_NE(f, std::string::npos) << "missing or out of order: " << l << log;
    at = f + l.size();
  }
  EXPECT_EQ(input_pad_family(), PAD_FAMILY_NINTENDO);
}

// Several guest threads poll the pad at once: a tap taken by one of them is
// reported to whichever polls next in that frame, never lost between them.
TEST(PadPolls, ConcurrentPollsShareTheLatchedTaps) {
  input_state_reset_for_test();
  bind_reset_for_test();
  g_present_count.store(1);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen_frame{0};  // the latest frame in which a poll saw A
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    uint8_t *mem = ipct::scratch(64);
    threads.emplace_back([&, mem] {
      while (!stop.load()) {
        if (!(poll_at(mem, 0).buttons & 1)) continue;
        // Read after the poll: never older than the frame the poll ran in.
        const uint64_t f = g_present_count.load();
        uint64_t cur = seen_frame.load();
        while (cur < f && !seen_frame.compare_exchange_weak(cur, f)) {
        }
      }
    });
  }
  int lost = 0;
  for (uint64_t round = 1; round <= 300; round++) {
    const uint64_t frame = g_present_count.fetch_add(1) + 1;
    SDL_Event k = key(SDL_SCANCODE_K, true);
    input_handle_event(&k);
    k = key(SDL_SCANCODE_K, false);
    input_handle_event(&k);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_frame.load() < frame && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (seen_frame.load() < frame) lost++;
  }
  stop.store(true);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(lost, 0);
}

// The cursor hides for the keyboard and pads and comes back with the mouse.
TEST(Cursor, HidesForKeysAndPadsAndShowsForTheMouse) {
  input_cursor_reset_for_test();
  auto ev = [](SDL_EventType type) {
    SDL_Event e = {};
    e.type = type;
    return e;
  };
  SDL_Event e = key(SDL_SCANCODE_LSHIFT, true);
  input_cursor_event(&e);
  EXPECT_FALSE(input_cursor_hidden()) << "a modifier alone";
  e = ev(SDL_EVENT_GAMEPAD_AXIS_MOTION);
  e.gaxis.value = 12000;
  input_cursor_event(&e);
  EXPECT_FALSE(input_cursor_hidden()) << "a stick barely moved";
  e.gaxis.value = -12001;
  input_cursor_event(&e);
  EXPECT_TRUE(input_cursor_hidden());
  // 6 pixels of movement keep it hidden, the 7th shows it.
  e = ev(SDL_EVENT_MOUSE_MOTION);
  e.motion.xrel = 3;
  e.motion.yrel = -3;
  input_cursor_event(&e);
  EXPECT_TRUE(input_cursor_hidden());
  e.motion.xrel = 0;
  e.motion.yrel = 1;
  input_cursor_event(&e);
  EXPECT_FALSE(input_cursor_hidden());
  for (SDL_EventType show : {SDL_EVENT_MOUSE_WHEEL, SDL_EVENT_MOUSE_BUTTON_DOWN}) {
    e = key(SDL_SCANCODE_K, true);
    input_cursor_event(&e);
    ASSERT_TRUE(input_cursor_hidden());
    e = ev(show);
    input_cursor_event(&e);
    EXPECT_FALSE(input_cursor_hidden()) << show;
  }
  e = ev(SDL_EVENT_GAMEPAD_BUTTON_DOWN);
  input_cursor_event(&e);
  EXPECT_TRUE(input_cursor_hidden());
  input_cursor_reset_for_test();
}

// Extra mappings from gamecontrollerdb.txt in the data root, and the
// background-events hint from the setting.
TEST(SdlSetUp, UserMappingsAndBackgroundEvents) {
  ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
  test_tmp_dir dir("input-map-");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  testing::internal::CaptureStderr();
  input_load_user_mappings();  // no file: nothing
  testsupport::spit("gamecontrollerdb.txt",
                    "# a comment\n"
                    "03000000de000000ad00000000000000,Test mapped pad,a:b0,b:b1,x:b2,y:b3,platform:Linux,\n"
                    "03000000de000000ae00000000000000,Other mapped pad,a:b1,b:b0,platform:Linux,\n");
  input_load_user_mappings();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[input] gamecontrollerdb.txt: 2 controller mapping(s) added\n");
  char *m = SDL_GetGamepadMappingForGUID(SDL_StringToGUID("03000000de000000ad00000000000000"));
  ASSERT_NE(m, nullptr);
  EXPECT_NE(std::string(m).find("Test mapped pad"), std::string::npos) << m;
  SDL_free(m);
  ASSERT_EQ(chdir(here), 0);

  g_settings.background_input = 0;
  input_apply_background();
  EXPECT_STREQ(SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), "0");
  g_settings.background_input = 1;
  input_apply_background();
  EXPECT_STREQ(SDL_GetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), "1");
  SDL_Quit();
}

}  // namespace
