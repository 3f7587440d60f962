/*
 * Merges the game's vibration values, a timed pulse and the player's settings into SDL rumble
 * commands. Guest threads store values under a spin lock, while the pulse and the time of the last
 * frame travel in atomics. On the main thread input_rumble_poll reads them all, decides whether
 * the pad must be silent, and sends a command only when the strengths change or a refresh is due.
 * It relies on input_rumble_frame being called for presented frames, since a stale stamp silences
 * the pad.
 */
#include "hle/input/input_rumble.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hle/input/input_clock.h"
#include "hle/input/input_script.h"
#include "hle/input/input_state.h"
#include "core/loader/hle_registry.h"
#include "core/frames/rt_display.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(rlog, "[rumble] ")

const vibration_value k_vibration_neutral = {0.0f, 160.0f, 0.0f, 320.0f};

namespace {

// RESEND_MS must stay well below RUMBLE_MS, or a steady rumble would break off between two
// refreshes.
enum : uint64_t { FRAME_STALE_MS = 250, RESEND_MS = 100, RUMBLE_MS = 250 };

// The values and the permission: written on guest threads, read on the main
// thread, always under the lock.
SDL_SpinLock g_lock = 0;
vibration_value g_values[2] = {};
bool g_allowed = true;

// Both strengths share one word, so a reader cannot pair the low motor of one pulse with the high
// motor of another.
std::atomic<uint32_t> g_pulse_amp{0};  // low motor << 16 | high motor
std::atomic<uint64_t> g_pulse_until{0};
std::atomic<uint64_t> g_frame_ms{0};

// What the main loop last sent or decided (main thread only).
uint16_t g_last_lo = 0, g_last_hi = 0;
uint64_t g_last_ms = 0;
bool g_warned = false;

struct locked {
  locked() { SDL_LockSpinlock(&g_lock); }
  ~locked() { SDL_UnlockSpinlock(&g_lock); }
};

// Maps 0..1 to the motor range with rounding, so 0.5 gives 32768. NaN and infinities count as 0,
// because converting them to an integer would be undefined.
uint16_t strength(float a) {
  if (!std::isfinite(a) || a <= 0.0f) return 0;
  if (a >= 1.0f) return 65535;
  return uint16_t(double(a) * 65535.0 + 0.5);
}

void zero_values_locked(void) { memset(g_values, 0, sizeof g_values); }

void send(SDL_Gamepad *pad, uint16_t lo, uint16_t hi, uint32_t ms, uint64_t now) {
  if (!SDL_RumbleGamepad(pad, lo, hi, ms) && !g_warned) {
    rlog("unavailable: %s\n", SDL_GetError());
    g_warned = true;
  }
  // Stamped after a failure too, so unchanged strengths are retried at the refresh pace and not on
  // each poll.
  g_last_ms = now;
}

}  // namespace

int input_vibration_device(uint32_t handle) {
  // Two fixed handles are taken whole; others are split into bytes. 0x00010003 has type 3, pad 0
  // and index 1, so it is device 1, while 0x00020003 is refused for its index.
  if (handle == 0x3000000u || handle == 0x3000001u) return int(handle & 1u);
  const uint32_t type = handle & 0xFFu, pad = handle >> 8 & 0xFFu, index = handle >> 16 & 0xFFu, top = handle >> 24;
  if ((type == 3 || type == 4 || type == 5) && pad == 0 && top == 0 && index <= 1) return int(index);
  return -1;
}

void input_rumble_send(uint32_t handle, const vibration_value &value) {
  const int d = input_vibration_device(handle);
  if (d < 0) return;
  locked hold;
  // Values sent while vibration is forbidden are dropped, so permitting it again starts from zero
  // and not from an old value.
  if (g_allowed) g_values[d] = value;
}

vibration_value input_rumble_get(uint32_t handle) {
  const int d = input_vibration_device(handle);
  if (d < 0) return k_vibration_neutral;
  locked hold;
  return g_allowed ? g_values[d] : k_vibration_neutral;
}

void input_rumble_permit(bool allowed) {
  locked hold;
  g_allowed = allowed;
  if (!allowed) zero_values_locked();
}

bool input_rumble_permitted(void) {
  locked hold;
  return g_allowed;
}

extern "C" void input_rumble_pulse(uint32_t low, uint32_t high, uint32_t ms) {
  // Without the clamp a large high strength would spill into the low motor's half of the word.
  if (low > 65535) low = 65535;
  if (high > 65535) high = 65535;
  g_pulse_amp.store(low << 16 | high);
  g_pulse_until.store(input_now_ms() + ms);
}

void input_rumble_frame(uint64_t now_ms) { g_frame_ms.store(now_ms); }

void input_rumble_clear_values(void) {
  locked hold;
  zero_values_locked();
}

void input_rumble_poll(void) {
  const uint64_t now = input_now_ms();
  SDL_Gamepad *pad = input_active_gamepad();
  uint16_t lo = 0, hi = 0;
  // Silent while the game is not being shown or played: no frame for a
  // while (a loading stall), no pad, a scripted run, rumble off, the menu
  // open, or the window in the background.
  const bool silent = now > g_frame_ms.load() + FRAME_STALE_MS || !pad || input_host_test() || !g_settings.rumble ||
                      input_menu_open() || !rt_window_focused();
  bool allowed = false;
  if (silent) {
    // The values are dropped, not just muted: after the menu closes the pad stays quiet until the
    // game sends new ones.
    input_rumble_clear_values();
  } else {
    locked hold;
    allowed = g_allowed;
    // The stronger of the two devices drives each motor; frequencies have no
    // counterpart on a host pad.
    if (allowed) {
      lo = std::max(strength(g_values[0].low_amp), strength(g_values[1].low_amp));
      hi = std::max(strength(g_values[0].high_amp), strength(g_values[1].high_amp));
    }
  }
  if (allowed) {
    if (now < g_pulse_until.load()) {
      // A pulse only raises the motors, so a stronger rumble from the game is kept.
      const uint32_t amp = g_pulse_amp.load();
      lo = std::max<uint16_t>(lo, uint16_t(amp >> 16));
      hi = std::max<uint16_t>(hi, uint16_t(amp & 0xFFFFu));
    }
    const int pct = g_settings.rumble_strength;
    if (pct >= 1 && pct <= 99) {
      // At 50 percent 65535 becomes 32767; the 32-bit product leaves room for the multiplication.
      lo = uint16_t(uint32_t(lo) * uint32_t(pct) / 100u);
      hi = uint16_t(uint32_t(hi) * uint32_t(pct) / 100u);
    }
  }
  if (pad) {
    if (lo == g_last_lo && hi == g_last_hi) {
      // Steady strengths are sent again after 100 ms because each command runs for 250 ms; steady
      // silence needs no command.
      if ((lo || hi) && now - g_last_ms >= RESEND_MS) send(pad, lo, hi, RUMBLE_MS, now);
    } else {
      send(pad, lo, hi, lo || hi ? RUMBLE_MS : 0, now);
    }
  }
  g_last_lo = lo;
  g_last_hi = hi;
}

void input_rumble_stop(void) {
  input_rumble_clear_values();
  // A zero stamp keeps later polls silent until another frame is presented.
  g_frame_ms.store(0);
  if (SDL_Gamepad *pad = input_active_gamepad()) SDL_RumbleGamepad(pad, 0, 0, 0);
  g_last_lo = g_last_hi = 0;
}

void input_rumble_reset(void) {
  input_rumble_stop();
  input_rumble_permit(true);
}
RT_RESET_HOOK(input_rumble_reset, RESET_INPUT_RUMBLE);

void input_rumble_pad_changed(SDL_Gamepad *old) {
  if (old) SDL_RumbleGamepad(old, 0, 0, 0);
  // With nothing remembered, a rumble still running counts as a change at the next poll and
  // reaches the new pad at once.
  g_last_lo = g_last_hi = 0;
  g_last_ms = 0;
  g_warned = false;
}

void input_led_poll(void) {}
void input_led_stop(void) {}
