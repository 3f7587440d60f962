// Rumble and lights. The game drives the two vibration devices (left and
// right) of its one controller through the "hid" service; their values are
// stored here and turned, on the main thread, into SDL rumble commands for
// the active host pad: two motor strengths scaled by the player's strength
// setting, silenced whenever the game is not being shown or played. A
// running rumble lasts at most 250 ms past its last refresh, so a pad falls
// silent by itself when updates stop.
#pragma once

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdint>

// The guest's vibration value: amplitudes and frequencies of two bands.
struct vibration_value {
  float low_amp, low_freq, high_amp, high_freq;
};
static_assert(sizeof(vibration_value) == 16, "the guest's 16-byte layout");

// What reads return when nothing may be read.
extern const vibration_value k_vibration_neutral;

// The device index (0 left, 1 right) of a vibration device handle, or -1
// for an invalid handle.
int input_vibration_device(uint32_t handle);

// ---- From the "hid" service (any guest thread) ----
void input_rumble_send(uint32_t handle, const vibration_value &value);
vibration_value input_rumble_get(uint32_t handle);
// Forbidding also zeroes both values.
void input_rumble_permit(bool allowed);
bool input_rumble_permitted(void);

// For the game library: at least these strengths (0..65535) for `ms`.
extern "C" void input_rumble_pulse(uint32_t low, uint32_t high, uint32_t ms);

// ---- Main thread ----
// Turns the stored values into the active pad's rumble; for every SDL event
// and after every wait.
void input_rumble_poll(void);
// The window closes: values and the frame stamp zeroed, the pad stopped.
void input_rumble_stop(void);
// Reset hook: as the stop, then vibration permitted again.
void input_rumble_reset(void);
// The active pad changes or goes: stop `old` (when given) and forget what
// was sent to it.
void input_rumble_pad_changed(SDL_Gamepad *old);
// Zeroes both stored values (menu open and close, name entry, pad gone).
void input_rumble_clear_values(void);
// Pad lights: hooks of the main loop; there are no lights to drive.
void input_led_poll(void);
void input_led_stop(void);

// ---- The per-frame step ----
// The last presented frame's time (input_now_ms); 0 = none since the stop.
void input_rumble_frame(uint64_t now_ms);
