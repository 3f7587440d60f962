// The virtual-pad script (see this test's CMake entry): a virtual SDL
// gamepad plugged in by the per-frame step, its buttons, stick and trigger
// reaching the game's pad record through the ordinary pad path, unplugged
// and plugged in again; real input passes while CORVHOST_NO_USER_INPUT is 0.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstring>
#include <string>

#include "cpu.h"
#include "hle/input/bind_capture.h"
#include "hle/input/hle_hid_npad.h"
#include "hle/input/input_script.h"
#include "hle/input/input_state.h"
#include "core/frames/rt_display.h"
#include "runtime/hle/input/input_test_stubs.h"
#include "runtime/core/ipc/ipc_test_util.h"

namespace {

hid_pad_record poll(void) {
  uint8_t *mem = ipct::scratch(64, 0);
  guest_context ctx = {};
  ctx.x[0] = reinterpret_cast<uint64_t>(mem);
  ctx.x[1] = reinterpret_cast<uint64_t>(mem + 48);
  hid_state_fullkey(&ctx);
  hid_pad_record r;
  memcpy(&r, mem, sizeof r);
  return r;
}

TEST(VirtualPadScript, PlugsInDrivesThePadRecordAndUnplugs) {
  ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
  testing::internal::CaptureStderr();
  uint64_t a = 0, zl = 0, left = 0, active = 0;
  for (uint64_t f = 1; f <= 16; f++) {
    input_frame(f);
    g_present_count.store(f);
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PollEvent(&e))
      if (!input_user_blocked(&e) && !bind_capture_event(&e)) input_handle_event(&e);
    const hid_pad_record r = poll();
    if (r.buttons & 1) a |= uint64_t{1} << f;
    if (r.buttons & 1u << 8) zl |= uint64_t{1} << f;
    if (r.lx == -32767) left |= uint64_t{1} << f;
    if (input_active_pad()) active |= uint64_t{1} << f;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  const uint64_t held = uint64_t{7} << 2;  // frames 2..4
  EXPECT_EQ(a, held);
  EXPECT_EQ(zl, held);
  EXPECT_EQ(left, held);
  EXPECT_EQ(active, (uint64_t{0x1FF} << 1) | (uint64_t{0xF} << 13));  // 1..9, then 13..16
  for (const char *line : {"[input] virtual gamepad plugged in (frame 1): ok\n",
                           "[input] gamepad: Virtual test gamepad\n",
                           "[input] virtual gamepad unplugged (frame 10)\n",
                           "[input] virtual gamepad plugged in (frame 13): ok\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;

  // CORVHOST_NO_USER_INPUT=0 lets real input through although CORVHOST_INPUT is set.
  SDL_Event k = {};
  k.type = SDL_EVENT_KEY_DOWN;
  EXPECT_FALSE(input_user_blocked(&k));
  input_script_reset_for_test();
  input_state_reset_for_test();
  SDL_Quit();
}

}  // namespace
