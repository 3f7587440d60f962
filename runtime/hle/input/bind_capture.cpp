#include "hle/input/bind_capture.h"

#include <atomic>

#include "hle/input/bind_tables.h"
#include "hle/input/input_clock.h"

namespace {

// Each a separate word: the device is published last when a capture begins
// and cleared first when it ends, so whoever sees a running capture sees its
// slot and deadline, and no table changes while another thread still takes
// the capture for running.
std::atomic<int32_t> cap_dev{-1}, cap_slot{-1}, cap_first{-1};
std::atomic<int64_t> cap_deadline{-1};

enum : int { SC_ESCAPE = 41, SC_F1 = 58, SC_F9 = 66, SC_F11 = 68 };

// Ends the capture if it still runs; whether this call ended it.
bool end_capture(void) {
  int32_t dev = cap_dev.load();
  while (dev != -1)
    if (cap_dev.compare_exchange_weak(dev, -1)) return true;
  return false;
}

bool shortcut_slot(int slot) { return slot == BIND_SLOT_MENU1 || slot == BIND_SLOT_MENU2; }

void key_down(const SDL_KeyboardEvent &k, int dev, int slot) {
  if (k.repeat) return;
  const int sc = int(k.scancode);
  if (sc == SC_ESCAPE) {
    bind_capture_cancel();
    return;
  }
  if (dev != BIND_DEV_KEY || sc < 1 || sc >= BIND_SCANCODES || sc == SC_F1 || sc == SC_F9 || sc == SC_F11) return;
  if (end_capture()) bind_assign(BIND_DEV_KEY, slot, sc);
}

void pad_axis(const SDL_GamepadAxisEvent &a, int dev, int slot) {
  if (dev != BIND_DEV_PAD || shortcut_slot(slot) || a.value <= BIND_TRIGGER_THRESHOLD) return;
  if (a.axis != SDL_GAMEPAD_AXIS_LEFT_TRIGGER && a.axis != SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) return;
  if (end_capture())
    bind_assign(BIND_DEV_PAD, slot, a.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER ? PAD_IN_LTRIGGER : PAD_IN_RTRIGGER);
}

void pad_button_down(int button, int dev, int slot) {
  if (dev != BIND_DEV_PAD) return;
  if (!shortcut_slot(slot)) {
    // The guide button opens the menu; it never drives a game button.
    if (button == PAD_IN_GUIDE || button >= BIND_PAD_BUTTONS) return;
    if (end_capture()) bind_assign(BIND_DEV_PAD, slot, button);
    return;
  }
  if (button >= BIND_PAD_BUTTONS) return;
  int32_t first = -1;
  if (cap_first.compare_exchange_strong(first, button)) return;
  if (first == button) return;
  if (end_capture()) bind_menu_assign(slot - BIND_SLOT_MENU1, first, button);
}

void pad_button_up(int button, int dev, int slot) {
  if (dev != BIND_DEV_PAD || !shortcut_slot(slot) || button != cap_first.load()) return;
  if (!end_capture()) return;
  // A shortcut that is one game button alone would open the menu whenever
  // the player presses that button in play.
  if (bind_is_game_button(button)) {
    bind_result(BIND_RESULT_REFUSED_GAME_BUTTON, BIND_DEV_PAD, slot, -1);
    return;
  }
  bind_menu_assign(slot - BIND_SLOT_MENU1, button, -1);
}

}  // namespace

void bind_capture_begin(int device, int slot) {
  const bool ok = device == BIND_DEV_KEY ? slot >= 0 && slot < BIND_KEY_SLOTS
                  : device == BIND_DEV_PAD ? (slot >= 0 && slot < BIND_GAME_SLOTS) || shortcut_slot(slot)
                                           : false;
  if (!ok) return;
  cap_first.store(-1);
  cap_deadline.store(int64_t(input_now_ms()) + BIND_CAPTURE_MS);
  cap_slot.store(slot);
  cap_dev.store(device);
}

void bind_capture_cancel(void) {
  const int slot = cap_slot.load();
  int32_t dev = cap_dev.load();
  while (dev != -1)
    if (cap_dev.compare_exchange_weak(dev, -1)) {
      bind_result(BIND_RESULT_CANCELLED, dev, slot, -1);
      return;
    }
}

bool bind_capture_active(int *device, int *slot, int *ms_left) {
  int32_t dev = cap_dev.load();
  const int32_t s = cap_slot.load();
  const int64_t left = cap_deadline.load() - int64_t(input_now_ms());
  if (dev != -1 && left < 0) {
    if (cap_dev.compare_exchange_strong(dev, -1)) bind_result(BIND_RESULT_TIMED_OUT, dev, s, -1);
    dev = -1;
  }
  const bool running = dev != -1;
  if (device) *device = running ? dev : -1;
  if (slot) *slot = running ? s : -1;
  if (ms_left) *ms_left = running ? int(left) : 0;
  return running;
}

bool bind_capture_event(const SDL_Event *event) {
  const int dev = cap_dev.load();
  if (dev == -1 || !event) return false;
  const int slot = cap_slot.load();
  switch (event->type) {
    case SDL_EVENT_KEY_DOWN:
      key_down(event->key, dev, slot);
      return true;
    case SDL_EVENT_KEY_UP:
    case SDL_EVENT_TEXT_INPUT:
      return true;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
      pad_axis(event->gaxis, dev, slot);
      return true;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
      pad_button_down(event->gbutton.button, dev, slot);
      return true;
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
      pad_button_up(event->gbutton.button, dev, slot);
      return true;
    default:
      return false;
  }
}
