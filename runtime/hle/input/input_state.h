// Host input state: the main thread turns SDL keyboard and gamepad events
// into the game buttons and stick axes that the game's pad record is built
// from, chooses the active pad among the connected ones and its controller
// family, keeps two latches so that a quick press is never lost between two
// of the game's polls, sets SDL's background-events hint and loads extra
// gamepad mappings. Test input from scripts is merged in here.
//
// Game-button sets: bits 0..15 are the game's buttons in binding-slot order.
// Axes are -32768..32767 with y up positive.
#pragma once

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdint>

// What guest threads read; the main thread writes each with one atomic store.
struct input_shared {
  std::atomic<int32_t> pad_family{0};
  std::atomic<uint64_t> key_buttons{0}, pad_buttons{0};
  std::atomic<int32_t> key_lx{0}, key_ly{0}, key_rx{0}, key_ry{0};
  std::atomic<int32_t> pad_lx{0}, pad_ly{0}, pad_rx{0}, pad_ry{0};
  // Pressed since the game last saw them held; pressed and released before
  // the game saw them.
  std::atomic<uint64_t> press_unseen{0}, tap_buttons{0};
  std::atomic<uint8_t> pad_stale{0};
};
extern input_shared g_input;

// Events that scripts push carry this in their device (or window) field.
enum : uint32_t { INPUT_TEST_MARKER = 0x7E57 };

// ---- Events and polls (main thread) ----
void input_handle_event(const SDL_Event *event);
// After each wait of the window loop: a stale pad is read again, and its held
// buttons come back only with its next event.
void input_pad_poll(void);
// The menu opened, closed or took over input: latches, vibration values and
// held keys are dropped.
void input_reset(void);

// ---- Pads and families ----
// SDL joystick id of the active pad, 0 when none.
SDL_JoystickID input_active_pad(void);
// The active pad (main thread).
SDL_Gamepad *input_active_gamepad(void);
extern "C" bool input_gamepad_connected(void);
// 0 Nintendo (SDL labels south "B"), 2 PlayStation ("Cross"), else 1 Xbox.
int input_family_of_type(SDL_GamepadType type);
// CORVHOST_PAD_TYPE ("xbox", "playstation" or "ps", any other value
// Nintendo), read once; else the active pad's family.
int input_pad_family(void);
// Family for the menus' button icons: the prompts setting, else
// CORVHOST_PAD_TYPE, else the pad's own, else bind_label_family().
int input_menu_family(SDL_JoystickID id);
// CORVHOST_HOST_INPUT is set: host input comes from the script only.
bool input_host_test(void);

// ---- SDL set-up ----
// SDL's background joystick events follow the background_input setting.
void input_apply_background(void);
// Mappings from gamecontrollerdb.txt in the working folder (the data root).
void input_load_user_mappings(void);

// ---- Scripted test input, merged into the state ----
// Held test keys (512 scancodes), pad inputs (bits 0..27) and left stick; the
// keyboard or pad state is recomputed when they changed.
void input_test_set(const uint8_t keys[512], uint32_t pad, int32_t lx, int32_t ly);

// ---- Requests of the keyboard for the present path ----
// F9 (read and cleared by the present path) and F10 or backslash.
extern uint8_t g_debug_frame_request;
extern uint8_t g_interp_ring_request;

extern "C" int rt_hook(void);

// ---- The overlay menu, as the input layer sees it ----
// Set by the menu when it is linked; unset, no menu is ever open.
//   open: the menu is open (rumble stays silent)
//   captured: the menu holds the input, open or with its keyboard up (the
//   game then sees scripted input only)
extern bool (*g_input_menu_open_hook)(void);
extern bool (*g_input_menu_captured_hook)(void);
bool input_menu_open(void);
bool input_menu_captured(void);

// For tests: closes every pad and forgets all state.
void input_state_reset_for_test(void);
