/*
 * Turns SDL keyboard and gamepad events, plus injected test input, into the button and axis values
 * in g_input. Events enter through input_handle_event, which updates the held keys or the active
 * pad under g_lock, records quick presses in the latches and then recomputes the shared state from
 * scratch. Test input takes the same recompute step but skips the latches. One pad at a time is
 * active; the others stay open so that their events can take over. The functions in the unnamed
 * namespace that touch pads or keys expect g_lock to be held already, and as the mutex is not
 * recursive they must not call the public functions that take it.
 */
#include "hle/input/input_state.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hle/input/bind_tables.h"
#include "hle/input/input_rumble.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(ilog, "[input] ")

input_shared g_input;
// Requests of the keyboard; the present path reads and clears them.
uint8_t g_debug_frame_request = 0;
uint8_t g_interp_ring_request = 0;
bool (*g_input_menu_open_hook)(void) = nullptr;
bool (*g_input_menu_captured_hook)(void) = nullptr;

// Without a hook installed the menu counts as closed.
bool input_menu_open(void) { return g_input_menu_open_hook && g_input_menu_open_hook(); }
bool input_menu_captured(void) { return g_input_menu_captured_hook && g_input_menu_captured_hook(); }

namespace {

enum : int {
  SC_BACKSLASH = 49,
  SC_F9 = 66,
  SC_F10 = 67,
  AXIS_SWITCH = 24000,  // a stick pushed this far on another pad may take over
  AXIS_IDLE = 8000,     // the active pad counts as idle within this
  MAX_PADS = 16,
};

// Guards the pad, the tables of open pads, held keys and test input, and the
// recomputation of the shared state from them: the main thread handles
// events, and the per-frame step on a guest thread merges test input.
std::mutex g_lock;
// Points at a pad owned by g_open, so it must be cleared before that entry is closed.
SDL_Gamepad *g_pad = nullptr;
SDL_JoystickID g_pad_id = 0;
struct open_pad {
  SDL_JoystickID id;
  SDL_Gamepad *pad;
};
// A slot is free when its pad is null; the id alone says nothing.
open_pad g_open[MAX_PADS] = {};
uint8_t keys_down[BIND_SCANCODES] = {};
// Kept apart from keys_down so that input_reset can forget the real keys while scripted ones stay
// held.
uint8_t test_keys[BIND_SCANCODES] = {};
uint32_t test_pad = 0;
int32_t test_lx = 0, test_ly = 0;
// Last known pressed state of the left and right trigger, used to turn a stream of axis values
// into single press and release edges.
bool trigger_held[2] = {};
bool g_started = false;

const char *family_name(int f) { return f == PAD_FAMILY_XBOX ? "Xbox" : f == PAD_FAMILY_PLAYSTATION ? "PlayStation" : "Nintendo"; }

bool key_held(int slot) {
  const int k = g_bind_key[slot].load(std::memory_order_relaxed);
  // Scancode 0 and values outside the table count as unbound, which also keeps the array index in
  // range.
  return k >= 1 && k < BIND_SCANCODES && (keys_down[k] || test_keys[k]);
}

// Keyboard state from held keys; returns the new game-button set.
uint64_t recompute_keyboard(void) {
  uint64_t bits = 0;
  for (int i = 0; i < BIND_GAME_SLOTS; i++)
    if (key_held(i)) bits |= uint64_t{1} << i;
  // Opposite directions held together cancel to 0; otherwise the result is full deflection, 32767
  // or -32767. Slots 16 to 23 are the stick directions.
  auto axis = [](int plus, int minus) { return (int32_t(key_held(plus)) - int32_t(key_held(minus))) * 32767; };
  g_input.key_buttons.exchange(bits);
  g_input.key_lx.exchange(axis(19, 18));
  g_input.key_ly.exchange(axis(16, 17));
  g_input.key_rx.exchange(axis(23, 22));
  g_input.key_ry.exchange(axis(20, 21));
  return bits;
}

void recompute_pad(void) {
  uint32_t mask = test_pad;
  // During a host test the real pad is ignored altogether, so only test_pad and the test stick
  // reach the state.
  const bool live = g_pad && !input_host_test();
  if (live) {
    for (int b = 0; b < BIND_PAD_BUTTONS; b++)
      if (SDL_GetGamepadButton(g_pad, SDL_GamepadButton(b))) mask |= 1u << b;
    // Triggers are axes in SDL; past the threshold they become bits in the same mask, so they can
    // be bound like buttons.
    if (SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) > BIND_TRIGGER_THRESHOLD) mask |= 1u << PAD_IN_LTRIGGER;
    if (SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) > BIND_TRIGGER_THRESHOLD) mask |= 1u << PAD_IN_RTRIGGER;
  }
  uint64_t bits = 0;
  for (int i = 0; i < BIND_GAME_SLOTS; i++) {
    // Goes from slot to input rather than the other way, so one pad input may drive several game
    // slots. An unbound or out-of-range input yields no bit.
    const int p = bind_pad_host(i);
    if (p >= 0 && p < BIND_PAD_INPUTS && (mask >> p & 1u)) bits |= uint64_t{1} << i;
  }
  g_input.pad_buttons.exchange(bits);
  if (live) {
    g_input.pad_lx.exchange(SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_LEFTX));
    // SDL reports stick down as positive, while the shared state has up as positive. Negating in
    // 32 bits matters at the end of the range: -32768 becomes 32768, which 16 bits could not hold.
    g_input.pad_ly.exchange(-int32_t(SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_LEFTY)));
    g_input.pad_rx.exchange(SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_RIGHTX));
    g_input.pad_ry.exchange(-int32_t(SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_RIGHTY)));
  } else {
    g_input.pad_lx.exchange(test_lx);
    g_input.pad_ly.exchange(test_ly);
    g_input.pad_rx.exchange(0);
    g_input.pad_ry.exchange(0);
  }
}

// Game slots driven by a pad input.
uint64_t pad_bits(int input) {
  uint64_t bits = 0;
  for (int i = 0; i < BIND_GAME_SLOTS; i++)
    if (bind_pad_host(i) == input) bits |= uint64_t{1} << i;
  return bits;
}

// The quick-press latches: a press stays unseen until the game's poll sees
// it held; released while still unseen, it becomes a tap the poll reports.
void latch_press(uint64_t bits) {
  if (bits) g_input.press_unseen.fetch_or(bits);
}

void latch_release(uint64_t bits) {
  if (!bits) return;
  // A failed exchange reloads cur, so after the loop it holds the value just before the bits were
  // cleared. Only bits still set there become taps; those the poll had already seen are not
  // reported twice.
  uint64_t cur = g_input.press_unseen.load();
  while (!g_input.press_unseen.compare_exchange_weak(cur, cur & ~bits)) {
  }
  if (cur & bits) g_input.tap_buttons.fetch_or(cur & bits);
}

SDL_Gamepad *find_open(SDL_JoystickID id) {
  for (const open_pad &o : g_open)
    if (o.pad && o.id == id) return o.pad;
  return nullptr;
}

SDL_Gamepad *open_gamepad(SDL_JoystickID id) {
  // Asking again for an open pad returns the same handle, so SDL's open count stays at one per
  // table entry.
  if (SDL_Gamepad *p = find_open(id)) return p;
  SDL_Gamepad *p = SDL_OpenGamepad(id);
  if (!p) return nullptr;
  for (open_pad &o : g_open)
    if (!o.pad) {
      o = {id, p};
      return p;
    }
  // The table is full: the pad is closed again because nothing would be left to close it later.
  SDL_CloseGamepad(p);
  return nullptr;
}

void close_gamepad(SDL_JoystickID id) {
  for (open_pad &o : g_open)
    if (o.pad && o.id == id) {
      SDL_CloseGamepad(o.pad);
      o = {};
    }
}

void set_family(int family) {
  // The exchange returns the old family, so the log line appears only on a real change.
  if (g_input.pad_family.exchange(family) != family) ilog("button prompts: %s controller\n", family_name(family));
}

void use_pad(SDL_JoystickID id, const char *suffix) {
  // Does nothing for id 0, for a device that is not a gamepad and for the pad already active, so
  // callers need not check first.
  if (!id || !SDL_IsGamepad(id) || (g_pad && g_pad_id == id)) return;
  SDL_Gamepad *p = open_gamepad(id);
  if (!p) return;
  // Runs while g_pad still names the old pad, so the rumble code is handed the one being left.
  input_rumble_pad_changed(g_pad);
  g_pad = p;
  g_pad_id = id;
  const char *name = SDL_GetGamepadName(p);
  ilog("gamepad: %s%s\n", name ? name : "(unnamed)", suffix);
  set_family(input_family_of_type(SDL_GetGamepadType(p)));
  recompute_pad();
}

// No game button held on the active pad and its sticks near the middle.
bool active_idle(void) {
  if (!g_pad) return true;
  // Only buttons bound to a game slot show up here; holding an unbound one does not keep the pad
  // active.
  if (g_input.pad_buttons.load()) return false;
  for (SDL_GamepadAxis a : {SDL_GAMEPAD_AXIS_LEFTX, SDL_GAMEPAD_AXIS_LEFTY, SDL_GAMEPAD_AXIS_RIGHTX,
                            SDL_GAMEPAD_AXIS_RIGHTY}) {
    const int v = SDL_GetGamepadAxis(g_pad, a);
    if (v <= -AXIS_IDLE || v >= AXIS_IDLE) return false;
  }
  return true;
}

void start_once(void) {
  if (g_started) return;
  // Pads connected before the first event are picked up here. All are opened, because SDL sends
  // button and axis events only for open gamepads, and the first in the list becomes active.
  g_started = true;
  int n = 0;
  SDL_JoystickID *ids = SDL_GetGamepads(&n);
  for (int i = 0; ids && i < n; i++) open_gamepad(ids[i]);
  if (ids && n > 0) use_pad(ids[0], "");
  SDL_free(ids);
}

void key_event(const SDL_KeyboardEvent &k) {
  const int sc = int(k.scancode);
  // Auto-repeat is filtered out so that holding the key makes one request.
  if (k.down && !k.repeat) {
    // Taken by the thread that runs the frames (an atomic exchange there).
    if (sc == SC_F9) __atomic_store_n(&g_debug_frame_request, uint8_t{1}, __ATOMIC_RELEASE);
    if (sc == SC_F10 || sc == SC_BACKSLASH) g_interp_ring_request = 1;
  }
  // Comparing the whole button set before and after finds the edges. A repeat, or a key whose slot
  // a test key already holds, changes nothing and so latches nothing.
  const uint64_t before = g_input.key_buttons.load();
  if (sc >= 0 && sc < BIND_SCANCODES) keys_down[sc] = k.down ? 1 : 0;
  const uint64_t after = recompute_keyboard();
  latch_press(after & ~before);
  latch_release(before & ~after);
}

void button_event(const SDL_GamepadButtonEvent &b) {
  const bool marked = b.which == INPUT_TEST_MARKER;
  const bool host_test = input_host_test();
  // Any button press on another pad switches at once, unlike a stick, which must wait for the
  // active pad to be idle. The event then continues below with the new g_pad_id, so the switching
  // press itself also counts.
  if (b.down && !marked && !host_test && b.which != g_pad_id) use_pad(b.which, " (switched)");
  if (!marked && b.which != g_pad_id) return;
  // Under a host test only events carrying the marker reach the latches.
  if (host_test && !marked) return;
  const uint64_t bits = pad_bits(b.button);
  if (b.down)
    latch_press(bits);
  else
    latch_release(bits);
}

void axis_event(const SDL_GamepadAxisEvent &a) {
  const bool host_test = input_host_test();
  // The high limit of 24000 keeps a drifting stick from stealing control, and active_idle keeps a
  // pad in use from losing it.
  if (!host_test && (a.value > AXIS_SWITCH || a.value < -AXIS_SWITCH) && a.which != g_pad_id && active_idle())
    use_pad(a.which, " (switched)");
  if (a.which != g_pad_id || host_test) return;
  // Sticks need no latch; the caller's recompute_pad reads their current position.
  if (a.axis != SDL_GAMEPAD_AXIS_LEFT_TRIGGER && a.axis != SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) return;
  const int t = a.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER ? 0 : 1;
  const bool pressed = a.value > BIND_TRIGGER_THRESHOLD;
  // A trigger sends many values while it moves; only crossing the threshold passes this point.
  if (pressed == trigger_held[t]) return;
  trigger_held[t] = pressed;
  const uint64_t bits = pad_bits(t == 0 ? PAD_IN_LTRIGGER : PAD_IN_RTRIGGER);
  if (pressed)
    latch_press(bits);
  else
    latch_release(bits);
}

void pad_removed(SDL_JoystickID id) {
  // The active pad is let go of before its handle is closed below, so nothing here can use a
  // closed handle.
  if (g_pad && id == g_pad_id) {
    SDL_RumbleGamepad(g_pad, 0, 0, 0);
    g_pad = nullptr;
    g_pad_id = 0;
    trigger_held[0] = trigger_held[1] = false;
    input_rumble_clear_values();
    input_rumble_pad_changed(nullptr);
  }
  close_gamepad(id);
  if (!g_pad) {
    int n = 0;
    SDL_JoystickID *ids = SDL_GetGamepads(&n);
    for (int i = 0; ids && i < n; i++)
      if (ids[i] != id) {
        use_pad(ids[i], "");
        if (g_pad) break;
      }
    SDL_free(ids);
  }
  set_family(g_pad ? input_family_of_type(SDL_GetGamepadType(g_pad)) : PAD_FAMILY_NINTENDO);
}

}  // namespace

void input_handle_event(const SDL_Event *event) {
  if (!event) return;
  std::lock_guard<std::mutex> hold(g_lock);
  start_once();
  switch (event->type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
      key_event(event->key);
      // Keyboard state is already recomputed in key_event, so the pad step after the switch is not
      // needed.
      return;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
      button_event(event->gbutton);
      break;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
      axis_event(event->gaxis);
      break;
    case SDL_EVENT_GAMEPAD_ADDED:
      open_gamepad(event->gdevice.which);
      // A newly connected pad becomes active only when there is none; otherwise it waits, opened,
      // for a press or a strong stick push.
      if (!g_pad) use_pad(event->gdevice.which, "");
      break;
    case SDL_EVENT_GAMEPAD_REMOVED:
      pad_removed(event->gdevice.which);
      break;
    default:
      return;
  }
  recompute_pad();
}

void input_pad_poll(void) {
  // Taking the flag with an exchange means one reset causes one refresh, and other polls return
  // without the lock.
  if (!g_input.pad_stale.exchange(0)) return;
  std::lock_guard<std::mutex> hold(g_lock);
  recompute_pad();
  g_input.pad_buttons.exchange(0);
}

void input_reset(void) {
  g_input.pad_stale.exchange(1);
  g_input.press_unseen.exchange(0);
  g_input.tap_buttons.exchange(0);
  input_rumble_clear_values();
  std::lock_guard<std::mutex> hold(g_lock);
  // A key still physically held counts again at its next key-down event, repeats included.
  memset(keys_down, 0, sizeof keys_down);
  recompute_keyboard();
}

SDL_JoystickID input_active_pad(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_pad ? g_pad_id : 0;
}

SDL_Gamepad *input_active_gamepad(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_pad;
}

extern "C" bool input_gamepad_connected(void) { return input_active_gamepad() != nullptr; }

int input_family_of_type(SDL_GamepadType type) {
  // Decides by what is printed on the south button: B means Nintendo, a cross PlayStation, and the
  // rest, unknown types included, falls to Xbox.
  switch (SDL_GetGamepadButtonLabelForType(type, SDL_GAMEPAD_BUTTON_SOUTH)) {
    case SDL_GAMEPAD_BUTTON_LABEL_B:
      return PAD_FAMILY_NINTENDO;
    case SDL_GAMEPAD_BUTTON_LABEL_CROSS:
      return PAD_FAMILY_PLAYSTATION;
    default:
      return PAD_FAMILY_XBOX;
  }
}

namespace {
// CORVHOST_PAD_TYPE's family, -1 when it is not set.
int env_family(void) {
  // Read once, at the first call; later changes to the variable have no effect. Unrecognised
  // non-empty text selects the Nintendo family.
  static const int family = [] {
    const char *e = getenv("CORVHOST_PAD_TYPE");
    if (!e || !*e) return -1;
    if (strcmp(e, "xbox") == 0) return int(PAD_FAMILY_XBOX);
    if (strcmp(e, "playstation") == 0 || strcmp(e, "ps") == 0) return int(PAD_FAMILY_PLAYSTATION);
    return int(PAD_FAMILY_NINTENDO);
  }();
  return family;
}
}  // namespace

int input_pad_family(void) {
  const int e = env_family();
  return e >= 0 ? e : g_input.pad_family.load();
}

int input_menu_family(SDL_JoystickID id) {
  const int p = g_settings.prompts;
  // The player's setting comes first, then the environment, then the given pad, and last the
  // binding labels. Settings 1 to 3 map to families 0 to 2; other values mean automatic.
  if (p >= 1 && p <= 3) return p - 1;
  const int e = env_family();
  if (e >= 0) return e;
  if (id && SDL_IsGamepad(id)) return input_family_of_type(SDL_GetGamepadTypeForID(id));
  return bind_label_family();
}

bool input_host_test(void) {
  // Fixed at the first call, so the variable must be set before any input is handled.
  static const bool on = [] {
    const char *e = getenv("CORVHOST_HOST_INPUT");
    return e && *e;
  }();
  return on;
}

void input_apply_background(void) {
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, g_settings.background_input ? "1" : "0");
}

void input_load_user_mappings(void) {
  const char *path = "gamecontrollerdb.txt";
  struct stat st;
  // The file is optional and looked up in the working directory; if it is missing or not a regular
  // file, nothing is logged.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const int n = SDL_AddGamepadMappingsFromFile(path);
  if (n >= 0)
    ilog("gamecontrollerdb.txt: %d controller mapping(s) added\n", n);
  else
    ilog("gamecontrollerdb.txt: %s\n", SDL_GetError());
}

void input_test_set(const uint8_t keys[BIND_SCANCODES], uint32_t pad, int32_t lx, int32_t ly) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Recomputing only on a change makes it cheap to pass the same state every frame.
  if (memcmp(test_keys, keys, sizeof test_keys) != 0) {
    memcpy(test_keys, keys, sizeof test_keys);
    recompute_keyboard();
  }
  if (pad != test_pad || lx != test_lx || ly != test_ly) {
    test_pad = pad;
    test_lx = lx;
    test_ly = ly;
    recompute_pad();
  }
}

extern "C" int rt_hook(void) { return 0; }

void input_state_reset_for_test(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Handles are closed before the table is wiped, since the table holds the only record of which
  // pads are open.
  for (open_pad &o : g_open)
    if (o.pad) SDL_CloseGamepad(o.pad);
  memset(g_open, 0, sizeof g_open);
  g_pad = nullptr;
  g_pad_id = 0;
  // Lets the next event list and open the connected pads again.
  g_started = false;
  memset(keys_down, 0, sizeof keys_down);
  memset(test_keys, 0, sizeof test_keys);
  test_pad = 0;
  test_lx = test_ly = 0;
  trigger_held[0] = trigger_held[1] = false;
  g_input.pad_family.store(0);
  for (auto *a : {&g_input.key_buttons, &g_input.pad_buttons, &g_input.press_unseen, &g_input.tap_buttons}) a->store(0);
  for (auto *a : {&g_input.key_lx, &g_input.key_ly, &g_input.key_rx, &g_input.key_ry, &g_input.pad_lx, &g_input.pad_ly,
                  &g_input.pad_rx, &g_input.pad_ry})
    a->store(0);
  g_input.pad_stale.store(0);
}
