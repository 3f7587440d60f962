// The game's pad as its SDK's nn::hid functions see it: the five
// GetNpadState variants fill the 40-byte pad record from the host input
// state, the scripts, a latch for presses released before the game saw them
// and a Plus press the movie player asks for; the style-set query and update
// event, and the vibration-device calls. The game is given one controller,
// pad id 0, in the full-key style.
#pragma once

#include <cstdint>

#include "cpu.h"

// The pad record every GetNpadState variant writes (little-endian).
struct hid_pad_record {
  int64_t sampling;
  uint64_t buttons;
  int32_t lx, ly, rx, ry;
  uint32_t attributes;  // 1: connected (pad id 0)
  uint32_t zero;
};
static_assert(sizeof(hid_pad_record) == 40, "the SDK's full-key state layout");

// Button bits 16..23: stick directions past half a push.
enum : int { HID_STICK_DIRECTION = 16000, HID_PLUS_BIT = 10, HID_PLUS_FRAMES = 10 };

// The HLE entries (x0.. arguments, x0 result).
void hid_state_fullkey(guest_context *ctx);
void hid_state_dual(guest_context *ctx);
void hid_state_left(guest_context *ctx);
void hid_state_handheld(guest_context *ctx);
void hid_state_right(guest_context *ctx);
void hid_style_set(guest_context *ctx);
void hid_bind_style_event(guest_context *ctx);
void hid_init_vibration(guest_context *ctx);
void hid_vibration_handles(guest_context *ctx);
void hid_vibration_info(guest_context *ctx);

// Buttons from keyboard and pad (unless the menu holds the input) and the
// scripted ones; the movie player decides on skipping with it.
uint64_t input_buttons_now(void);
// Set above 0 by the movie player: the game sees Plus for 10 frames.
extern int32_t g_inject_plus;
// Guest address of the game's controller object (the pad id's address minus
// 8), 0 until the game first polls.
uint64_t hid_controller_object(void);
// Reset hook: forgets the controller object, a pending Plus and a latched
// tap.
void input_reboot_reset(void);
