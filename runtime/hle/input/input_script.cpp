/*
 * Plays input scripts from environment variables, frame by frame. The presenting thread calls
 * input_frame, which records the frame number, parses the scripts on first use and then runs the
 * host, binding, virtual pad and game scripts in that order. The host script pushes SDL events
 * bearing INPUT_TEST_MARKER or sets held input through input_test_set; the game script's result
 * goes into the atomics of g_script, which input_script_state reads. input_event pins named
 * anchors to the last frame number, and game_script passes the chosen anchor on to the parser.
 * input_user_blocked tells marked events from the user's own.
 */
#include "hle/input/input_script.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cpu.h"
#include "hle/input/bind_capture.h"
#include "hle/input/bind_tables.h"
#include "hle/input/hle_hid_npad.h"
#include "hle/input/input_clock.h"
#include "hle/input/input_rumble.h"
#include "hle/input/input_script_parse.h"
#include "hle/input/input_state.h"
#include "core/fatal/rt_diag.h"
#include "platform/rt_log.h"
#include "core/kernel/rt_time.h"

RT_LOG_DEFINE(slog, "[input] ")
RT_LOG_DEFINE(plog, "[pad] ")

input_script_pad g_script;
// Width in the high 16 bits, height in the low 16; 0 can mean no request because both are at least
// 1.
std::atomic<uint32_t> g_window_resize_request{0};
std::atomic<uint64_t> g_window_move_request{0};
// The first byte doubles as the flag: it is written last, so a nonzero value means the rest of the
// path is in place.
char g_window_shot_request[256] = {};

namespace {

// ---- Anchors ----
struct anchor {
  char name[SCRIPT_ANCHOR_NAME];
  // The frame of the first matching text, or -1 while nothing has matched.
  std::atomic<int32_t> frame{-1};
};
anchor g_anchor[SCRIPT_ANCHORS];
std::atomic<int> g_nanchor{0};
std::once_flag g_anchor_once;
std::vector<std::string> g_anchor_names;  // set once, under the once-guard
std::atomic<int64_t> g_last_frame{0};

// A scripted run measures the input layer's deadlines (a binding capture's
// five seconds, rumble pulses) in presented frames at 60 Hz, as the UI's
// clock does, so that a script means the same on a loaded machine: a
// capture the script cancels 25 frames after starting it must not have timed
// out first because those frames took seconds. The clock goes on from the
// real one at the frame it was installed.
std::atomic<int64_t> g_script_clock_base{0};
std::atomic<int64_t> g_script_clock_frame{0};
uint64_t script_clock_ms(void) {
  // Time follows the frame count alone: 25 frames after the clock was installed it has advanced 25
  // * 1000 / 60 = 416 ms, however long those frames really took.
  const int64_t frames = g_last_frame.load() - g_script_clock_frame.load();
  return uint64_t(g_script_clock_base.load() + frames * 1000 / 60);
}

void anchors_once(void) {
  std::call_once(g_anchor_once, [] {
    g_anchor_names = script_anchor_names(getenv("CORVHOST_INPUT"));
    for (size_t i = 0; i < g_anchor_names.size(); i++) {
      snprintf(g_anchor[i].name, sizeof g_anchor[i].name, "%s", g_anchor_names[i].c_str());
      g_anchor[i].frame.store(-1);
    }
    // The count is stored last, so a thread that reads it nonzero finds the names already filled
    // in.
    g_nanchor.store(int(g_anchor_names.size()));
  });
}

// ---- The per-frame state of the scripts (the presenting thread) ----
struct frame_state {
  // Parsing happens once per frame_state; a fresh one, as the test reset assigns, makes the next
  // frame read the environment again.
  bool read = false;
  std::vector<host_token> host;
  std::vector<bind_token> bind;
  bool vpad_read = false;
  std::vector<vpad_token> vpad;
  // Nonzero while the virtual pad is attached; vpad_script uses it to tell whether to plug in or
  // unplug.
  SDL_JoystickID vpad_id = 0;
  SDL_Joystick *vpad_joy = nullptr;
  // A negative mouse_x means that no absolute position has been scripted yet, and mouse_token then
  // asks SDL for the pointer's place.
  float mouse_x = -1.0f, mouse_y = 0.0f;
};
std::mutex g_frame_lock;  // input_frame runs on one thread; tests reset it from another
frame_state g_fs;

// Start 10 with count 3 covers frames 10, 11 and 12, and count 0 covers none. Comparing the
// difference avoids an overflow of start + count when the count is huge.
bool open_window(uint64_t start, uint64_t count, uint64_t frame) { return frame >= start && frame - start < count; }

// The window under the mouse comes first, then the one with the keyboard; 0 when neither exists,
// as when the whole program is in the background.
SDL_WindowID focus_window(void) {
  SDL_Window *w = SDL_GetMouseFocus();
  if (!w) w = SDL_GetKeyboardFocus();
  return w ? SDL_GetWindowID(w) : 0;
}

void push_key(SDL_Scancode sc, bool down, SDL_Keymod mod) {
  SDL_Event e = {};
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.windowID = focus_window();
  e.key.which = INPUT_TEST_MARKER;
  e.key.scancode = sc;
  e.key.key = SDL_GetKeyFromScancode(sc, mod, false);
  e.key.mod = mod;
  e.key.down = down;
  SDL_PushEvent(&e);
}

// The text of a pushed text-input event must outlive the queue: one fixed
// string per 7-bit character.
struct char_texts {
  char text[128][2];
  char_texts() {
    for (int i = 0; i < 128; i++) text[i][0] = char(i), text[i][1] = 0;
  }
};
const char_texts k_char_texts;

void push_text(char c) {
  SDL_Event e = {};
  e.type = SDL_EVENT_TEXT_INPUT;
  // A text event has no `which` field, so the marker travels in windowID, and input_user_blocked
  // looks for it there.
  e.text.windowID = INPUT_TEST_MARKER;
  e.text.text = k_char_texts.text[static_cast<unsigned char>(c) & 0x7F];
  SDL_PushEvent(&e);
}

void push_motion(float x, float y, float dx, float dy) {
  SDL_Event e = {};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.windowID = focus_window();
  e.motion.which = INPUT_TEST_MARKER;
  e.motion.x = x;
  e.motion.y = y;
  e.motion.xrel = dx;
  e.motion.yrel = dy;
  SDL_PushEvent(&e);
}

void push_click(float x, float y, bool down) {
  SDL_Event e = {};
  e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
  e.button.windowID = focus_window();
  e.button.which = INPUT_TEST_MARKER;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.down = down;
  e.button.clicks = 1;
  e.button.x = x;
  e.button.y = y;
  SDL_PushEvent(&e);
}

SDL_Event pad_button_event(int button, bool down) {
  SDL_Event e = {};
  e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
  e.gbutton.which = INPUT_TEST_MARKER;
  e.gbutton.button = uint8_t(button);
  e.gbutton.down = down;
  return e;
}

SDL_Event pad_axis_event(SDL_GamepadAxis axis, int16_t value) {
  SDL_Event e = {};
  e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
  e.gaxis.which = INPUT_TEST_MARKER;
  e.gaxis.axis = uint8_t(axis);
  e.gaxis.value = value;
  return e;
}

SDL_Event key_event(SDL_Scancode sc) {
  SDL_Event e = {};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.which = INPUT_TEST_MARKER;
  e.key.scancode = sc;
  e.key.key = SDL_GetKeyFromScancode(sc, SDL_KMOD_NONE, false);
  e.key.down = true;
  return e;
}

// Each character becomes key down, text input and key up, in the order a real keyboard gives. A
// name in braces, such as {Return}, presses that SDL key without any text. An unknown name is
// skipped with its braces, while a brace that is never closed, or closes after more than 31
// characters, is typed as it stands.
void type_text(const std::string &text) {
  slog("test: typing \"%s\"\n", text.c_str());
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '{') {
      const size_t close = text.find('}', i + 1);
      if (close != std::string::npos && close - i - 1 <= 31) {
        const std::string name = text.substr(i + 1, close - i - 1);
        const SDL_Scancode sc = SDL_GetScancodeFromName(name.c_str());
        if (sc != SDL_SCANCODE_UNKNOWN) {
          push_key(sc, true, SDL_KMOD_NONE);
          push_key(sc, false, SDL_KMOD_NONE);
        }
        i = close;
        continue;
      }
    }
    // Only 7-bit characters have a string in k_char_texts, so the bytes of a longer UTF-8
    // character are passed over.
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    SDL_Keymod mod = SDL_KMOD_NONE;
    // Letters are looked up in lower case, the form SDL's key codes use, so Shift has to be added
    // by hand for capitals. A character with no key on the current layout still sends its text
    // event.
    const SDL_Scancode sc = SDL_GetScancodeFromKey(SDL_Keycode(tolower(static_cast<unsigned char>(c))), &mod);
    if (isupper(static_cast<unsigned char>(c))) mod = SDL_Keymod(mod | SDL_KMOD_LSHIFT);
    if (sc != SDL_SCANCODE_UNKNOWN) push_key(sc, true, mod);
    push_text(c);
    if (sc != SDL_SCANCODE_UNKNOWN) push_key(sc, false, mod);
  }
}

// Takes "@x/y" for an absolute move, "click" for a left click on the spot, or "dx/dy" for a
// relative move. With the pointer at 90/50, "@100/50" reports position 100/50 and a movement of
// 10/0. Relative moves update the tracked position only once an absolute move has set one; until
// then each starts from SDL's own mouse state.
void mouse_token(const std::string &arg) {
  float x = g_fs.mouse_x, y = g_fs.mouse_y;
  if (x < 0.0f) SDL_GetMouseState(&x, &y);
  float a = 0.0f, b = 0.0f;
  if (arg[0] == '@') {
    if (sscanf(arg.c_str() + 1, "%f/%f", &a, &b) != 2) return;
    g_fs.mouse_x = a;
    g_fs.mouse_y = b;
    push_motion(a, b, a - x, b - y);
  } else if (arg == "click") {
    push_click(x, y, true);
    push_click(x, y, false);
  } else if (sscanf(arg.c_str(), "%f/%f", &a, &b) == 2) {
    if (g_fs.mouse_x >= 0.0f) {
      g_fs.mouse_x += a;
      g_fs.mouse_y += b;
    }
    push_motion(x + a, y + b, a, b);
  }
}

// An event kind of the host script at its frame(s); false for a held kind.
bool host_event(const host_token &t, uint64_t frame) {
  const std::string &k = t.kind;
  // The end frame is the first one after the window: a key with start 10 and count 3 goes down at
  // frame 10 and up at frame 13.
  const bool at_start = frame == t.start, at_end = frame == t.start + t.count;
  if (k == "resize") {
    unsigned w = 0, h = 0;
    if (at_start && sscanf(t.arg.c_str(), "%ux%u", &w, &h) == 2 && w >= 1 && w <= 65535 && h >= 1 && h <= 65535) {
      slog("test: window to %ux%u\n", w, h);
      g_window_resize_request.store(w << 16 | h);
    }
  } else if (k == "move") {
    int x = 0, y = 0;
    if (at_start && sscanf(t.arg.c_str(), "%d/%d", &x, &y) == 2 && x >= -32767 && x <= 32767 && y >= -32767 &&
        y <= 32767) {
      slog("test: window moved to %d,%d\n", x, y);
      // Bit 63 marks a request, which keeps 0 free for none. Adding 32768 makes both coordinates
      // nonnegative, so -10,20 is packed as 32758 and 32788; the range check above keeps each
      // within its 16 bits.
      g_window_move_request.store(uint64_t{1} << 63 | uint64_t(x + 0x8000) << 16 | uint64_t(y + 0x8000));
    }
  } else if (k == "shot") {
    if (at_start) {
      // The request names a file the present path writes: only a plain name
      // inside build/, never a path that leaves it.
      if (!script_shot_name_ok(t.arg.c_str())) {
        RT_LOG_CAPPED(10, slog, "test: screenshot name \"%.64s\" refused (a plain file name, up to 245 bytes)\n",
                      t.arg.c_str());
      } else {
        char path[256];
        snprintf(path, sizeof path, "build/%s.png", t.arg.c_str());
        // Copying strlen(path) bytes from the second character on includes the terminator. The
        // first byte follows with release order, so a reader that loads it with acquire order sees
        // the complete path. A 245-byte name gives 6 + 245 + 4 characters and a terminator,
        // exactly 256.
        memcpy(g_window_shot_request + 1, path + 1, strlen(path));
        __atomic_store_n(&g_window_shot_request[0], path[0], __ATOMIC_RELEASE);
      }
    }
  } else if (k == "mouse") {
    if (at_start && !t.arg.empty()) mouse_token(t.arg);
  } else if (k == "sdlkey") {
    const SDL_Scancode sc = SDL_GetScancodeFromName(t.arg.c_str());
    // This pushes real key events at the two edges, unlike the held kind "key", which host_script
    // turns into a state table.
    if (sc != SDL_SCANCODE_UNKNOWN && (at_start || at_end)) push_key(sc, at_start, SDL_KMOD_NONE);
  } else if (k == "sdlaxis") {
    char name[32] = {};
    int v = 0;
    if ((at_start || at_end) && sscanf(t.arg.c_str(), "%31[a-z]=%d", name, &v) == 2) {
      const SDL_GamepadAxis axis = SDL_GetGamepadAxisFromString(name);
      if (axis != SDL_GAMEPAD_AXIS_INVALID) {
        // The value is clamped before it is narrowed, since 40000 would otherwise wrap to a
        // negative push. At the end frame the axis goes back to 0.
        SDL_Event e = pad_axis_event(axis, int16_t(at_start ? (v < -32768 ? -32768 : v > 32767 ? 32767 : v) : 0));
        SDL_PushEvent(&e);
      }
    }
  } else if (k == "sdlpad") {
    const int p = bind_pad_from_name(t.arg.c_str());
    if (p >= 0 && p < BIND_PAD_BUTTONS && (at_start || at_end)) {
      SDL_Event e = pad_button_event(p, at_start);
      SDL_PushEvent(&e);
    }
  } else if (k == "touch") {
    // One touch-screen finger, "down@x/y", "move@x/y" or "up@x/y", at
    // fractions of the window, as SDL reports it.
    char what[8] = {};
    float x = 0, y = 0;
    if (at_start && sscanf(t.arg.c_str(), "%7[a-z]@%f/%f", what, &x, &y) == 3) {
      const std::string w = what;
      SDL_Event e = {};
      // Words other than "down" and "up" are all sent as motion.
      e.type = w == "down" ? SDL_EVENT_FINGER_DOWN : w == "up" ? SDL_EVENT_FINGER_UP : SDL_EVENT_FINGER_MOTION;
      e.tfinger.timestamp = SDL_GetTicksNS();
      e.tfinger.touchID = INPUT_TEST_MARKER;
      e.tfinger.fingerID = 1;
      e.tfinger.x = x;
      e.tfinger.y = y;
      e.tfinger.pressure = w == "up" ? 0.0f : 1.0f;
      e.tfinger.windowID = focus_window();
      SDL_PushEvent(&e);
    }
  } else if (k == "type") {
    if (at_start) type_text(t.arg);
  } else {
    return false;
  }
  // An event kind is reported as handled on frames where it does nothing too, or host_script would
  // go on to read its argument as a pad button.
  return true;
}

// Builds the held state from nothing on each frame, so a key or button is released simply by its
// window ending. Overlapping keys and buttons add up, while the last open "lstick" token wins.
void host_script(uint64_t frame) {
  if (g_fs.host.empty()) return;
  uint8_t keys[BIND_SCANCODES] = {};
  uint32_t pad = 0;
  int32_t lx = 0, ly = 0;
  for (const host_token &t : g_fs.host) {
    if (host_event(t, frame)) continue;
    if (!open_window(t.start, t.count, frame)) continue;
    if (t.kind == "key") {
      const SDL_Scancode sc = SDL_GetScancodeFromName(t.arg.c_str());
      if (sc != SDL_SCANCODE_UNKNOWN && int(sc) < BIND_SCANCODES) keys[sc] = 1;
    } else if (t.kind == "lstick") {
      int x = 0, y = 0;
      if (sscanf(t.arg.c_str(), "%d/%d", &x, &y) == 2) {
        lx = x;
        ly = y;
      }
    } else {
      // Kinds not matched so far are treated as pad input, with the name in the argument.
      const int p = bind_pad_from_name(t.arg.c_str());
      if (p >= 0) pad |= 1u << p;
    }
  }
  // Called even when no window is open, because the empty state is what releases the previous
  // frame's input.
  input_test_set(keys, pad, lx, ly);
}

// Hands events straight to the binding capture, not through SDL's queue. "wait" sends nothing and
// so leaves the capture to end by itself; names that are not recognized are ignored.
void bind_feed(const bind_token &t) {
  if (t.input == "wait") return;
  if (t.input == "esc" || t.device == "key") {
    const SDL_Scancode sc = t.input == "esc" ? SDL_SCANCODE_ESCAPE : SDL_GetScancodeFromName(t.input.c_str());
    if (sc == SDL_SCANCODE_UNKNOWN) return;
    SDL_Event e = key_event(sc);
    bind_capture_event(&e);
    return;
  }
  const size_t plus = t.input.find('+');
  if (plus != std::string::npos) {
    const int a = bind_pad_from_name(t.input.substr(0, plus).c_str());
    const int b = bind_pad_from_name(t.input.substr(plus + 1).c_str());
    if (a < 0 || b < 0) return;
    // Both buttons go down before either comes up, so the capture sees them held together as a
    // chord.
    for (SDL_Event e : {pad_button_event(a, true), pad_button_event(b, true), pad_button_event(a, false),
                        pad_button_event(b, false)})
      bind_capture_event(&e);
    return;
  }
  const int p = bind_pad_from_name(t.input.c_str());
  if (p >= 0 && p < BIND_PAD_BUTTONS) {
    for (SDL_Event e : {pad_button_event(p, true), pad_button_event(p, false)}) bind_capture_event(&e);
  } else if (p == PAD_IN_LTRIGGER || p == PAD_IN_RTRIGGER) {
    // Triggers are axes in SDL, not buttons, so a press is sent as a full deflection.
    SDL_Event e = pad_axis_event(p == PAD_IN_LTRIGGER ? SDL_GAMEPAD_AXIS_LEFT_TRIGGER : SDL_GAMEPAD_AXIS_RIGHT_TRIGGER,
                                 32767);
    bind_capture_event(&e);
  }
}

// A token usually acts twice: a capture begins at its frame and the input follows later. "reset"
// and "clear" act once, at their frame, and start no capture.
void bind_script(uint64_t frame) {
  for (const bind_token &t : g_fs.bind) {
    const int slot = bind_slot_from_name(t.slot.c_str());
    if (t.device == "reset") {
      if (frame == t.frame) bind_reset(t.slot == "key" ? BIND_DEV_KEY : BIND_DEV_PAD);
    } else if (t.input == "clear") {
      if (frame == t.frame && (slot == BIND_SLOT_MENU1 || slot == BIND_SLOT_MENU2))
        slog("test: clear %s -> %d\n", t.slot.c_str(), bind_menu_clear(slot - BIND_SLOT_MENU1) ? 1 : 0);
    } else if (frame == t.frame) {
      slog("test: capture %s %s\n", t.device.c_str(), t.slot.c_str());
      bind_capture_begin(t.device == "key" ? BIND_DEV_KEY : BIND_DEV_PAD, slot);
    } else if (frame == t.frame + 90) {
      // The input comes 90 frames after the capture began, 1.5 seconds at 60 Hz, which is inside
      // the capture's five-second limit.
      bind_feed(t);
    }
  }
}

int16_t clamp16(long v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Closes the handle before the device behind it is detached. Either may be absent, which lets this
// also clean up after an open that failed and serve the test reset when nothing was plugged in.
void vpad_detach(void) {
  if (g_fs.vpad_joy) SDL_CloseJoystick(g_fs.vpad_joy);
  if (g_fs.vpad_id) SDL_DetachVirtualJoystick(g_fs.vpad_id);
  g_fs.vpad_joy = nullptr;
  g_fs.vpad_id = 0;
}

// Keeps a virtual SDL gamepad in step with its script. Once there is a script the pad is plugged
// in on any frame outside an "unplug" window, even with no button or axis token open, and its
// whole state is rewritten each frame, so input whose window has ended falls back to released.
void vpad_script(uint64_t frame) {
  if (g_fs.vpad.empty()) return;
  bool unplug = false;
  uint32_t buttons = 0;
  int16_t axes[6] = {0, 0, 0, 0, 0, 0};
  static const char *const kAxis[6] = {"leftx", "lefty", "rightx", "righty", "ltrigger", "rtrigger"};
  for (const vpad_token &t : g_fs.vpad) {
    if (!open_window(t.start, t.count, frame)) continue;
    if (t.item == "unplug") {
      unplug = true;
      continue;
    }
    const size_t eq = t.item.find('=');
    if (eq != std::string::npos) {
      const std::string name = t.item.substr(0, eq);
      for (int a = 0; a < 6; a++)
        if (name == kAxis[a]) axes[a] = clamp16(strtol(t.item.c_str() + eq + 1, nullptr, 10));
      continue;
    }
    const int p = bind_pad_from_name(t.item.c_str());
    if (p >= 0 && p < BIND_PAD_BUTTONS) buttons |= 1u << p;
  }
  // Unplugging overrides other tokens of the frame. The first frame after the window attaches a
  // new device, which exercises the handling of a pad that comes back.
  if (unplug) {
    if (g_fs.vpad_id) {
      slog("virtual gamepad unplugged (frame %llu)\n", static_cast<unsigned long long>(frame));
      vpad_detach();
    }
    return;
  }
  if (!g_fs.vpad_id) {
    SDL_VirtualJoystickDesc d;
    // This clears the description and sets its version, so it has to run before the fields are
    // filled in.
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    d.naxes = 6;
    d.nbuttons = BIND_PAD_BUTTONS;
    d.button_mask = (1u << BIND_PAD_BUTTONS) - 1u;
    d.axis_mask = (1u << 6) - 1u;
    d.name = "Virtual test gamepad";
    g_fs.vpad_id = SDL_AttachVirtualJoystick(&d);
    g_fs.vpad_joy = g_fs.vpad_id ? SDL_OpenJoystick(g_fs.vpad_id) : nullptr;
    const bool ok = g_fs.vpad_joy != nullptr;
    slog("virtual gamepad plugged in (frame %llu): %s\n", static_cast<unsigned long long>(frame),
         ok ? "ok" : SDL_GetError());
    if (!ok) {
      // Clearing the id as well makes the next frame try again from the start.
      vpad_detach();
      return;
    }
  }
  for (int b = 0; b < BIND_PAD_BUTTONS; b++) SDL_SetJoystickVirtualButton(g_fs.vpad_joy, b, buttons >> b & 1u);
  for (int a = 0; a < 4; a++) SDL_SetJoystickVirtualAxis(g_fs.vpad_joy, a, axes[a]);
  // Triggers run 0 (released) .. 32767 (pressed); the joystick's full range
  // puts released at -32768.
  for (int a = 4; a < 6; a++) {
    const int t = axes[a];
    // Stretches the trigger's half range over the full one: 0 gives -32768, 16384 gives 1 and
    // 32767 gives 32767. The added 1 is what lets a full press reach the top value.
    SDL_SetJoystickVirtualAxis(g_fs.vpad_joy, a, int16_t((t > 0 ? 2 * t + 1 : 2 * t) - 32768));
  }
}

// Works out the game's scripted buttons and sticks for this frame and publishes them field by
// field. Without CORVHOST_INPUT it leaves g_script untouched. Text beyond SCRIPT_TEXT_MAX - 1
// characters is cut off.
void game_script(uint64_t frame) {
  const char *env = getenv("CORVHOST_INPUT");
  if (!env) return;
  static char copy[SCRIPT_TEXT_MAX];
  snprintf(copy, sizeof copy, "%s", env);
  int last = -1;
  int64_t at = 0;
  const int n = g_nanchor.load();
  for (int i = 0; i < n; i++) {
    const int32_t f = g_anchor[i].frame.load();
    if (f >= 0) {
      // The highest pinned index wins, not the latest frame: with anchor 0 at frame 900 and anchor
      // 2 at frame 400, the script gets anchor 2 and frame 400.
      last = i;
      at = f;
    }
  }
  const script_pad st = script_game_state(copy, frame, g_anchor_names, last, at);
  g_script.buttons.store(st.buttons);
  g_script.lx.store(st.lx);
  g_script.ly.store(st.ly);
  g_script.rx.store(st.rx);
  g_script.ry.store(st.ry);
}

template <typename T>
T peek(uint64_t addr) {
  T v = 0;
  if (addr >= GUEST_LO && addr + sizeof(T) <= GUEST_HI) memcpy(&v, guest_ptr(addr), sizeof(T));
  return v;
}

// Logs the game's pad structures on every 600th frame, about ten seconds apart at 60 Hz. It needs
// a nonempty CORVHOST_DUMP_PAD and a controller object, which is 0 until the game first polls.
void pad_dump(uint64_t frame) {
  const uint64_t ctl = hid_controller_object();
  const char *env = getenv("CORVHOST_DUMP_PAD");
  if (!ctl || !env || !*env || frame % 600 != 0) return;
  const uint64_t mgr = ctl - 0x98;
  plog("mgr %llx 4e0=%u 4e4=%u 4e8=%u 548=%#x 54c..=%02x %02x %02x 56c=%02x\n", static_cast<unsigned long long>(mgr),
       peek<uint32_t>(mgr + 0x4e0), peek<uint32_t>(mgr + 0x4e4), peek<uint32_t>(mgr + 0x4e8),
       peek<uint32_t>(mgr + 0x548), peek<uint8_t>(mgr + 0x54c), peek<uint8_t>(mgr + 0x54d), peek<uint8_t>(mgr + 0x54e),
       peek<uint8_t>(mgr + 0x56c));
  // The player entries lie 16 bytes apart from the start of mgr, so nine of them end at 0x90,
  // ahead of the controller object at 0x98. The controller slots follow from there at steps of
  // 0x48.
  for (int i = 0; i < 9; i++) {
    const uint64_t slot = ctl + 0x48 * uint64_t(i);
    const uint64_t player = peek<uint64_t>(mgr + 16 * uint64_t(i));
    plog(" ctl%d id %#x style %#x btn %#x conn %d %d | player %llx [8]=%u\n", i, peek<uint32_t>(slot + 8),
         peek<uint32_t>(slot + 0x0c), peek<uint32_t>(slot + 0x14), peek<uint8_t>(slot + 0x44),
         peek<uint8_t>(slot + 0x45), static_cast<unsigned long long>(player),
         player ? peek<uint32_t>(player + 8) : 0u);
  }
}

}  // namespace

void input_frame(uint64_t frame) {
  input_rumble_frame(input_now_ms());
  // Stored before the scripts run, because script_clock_ms computes the time from it and
  // input_event pins anchors to it.
  g_last_frame.store(int64_t(frame));
  anchors_once();
  rt_ticks_present();
  pad_dump(frame);
  watch_arm();
  std::lock_guard<std::mutex> hold(g_frame_lock);
  if (!g_fs.read) {
    g_fs.read = true;
    g_fs.host = script_host_tokens(getenv("CORVHOST_HOST_INPUT"));
    if (!g_fs.host.empty()) {
      // The base and the frame must be set before the clock is installed: its first reading then
      // equals the real time, whereas a reader in between would see time counted from 0. A clock
      // that a test has already set stays in place.
      g_script_clock_base.store(int64_t(input_now_ms()));
      g_script_clock_frame.store(int64_t(frame));
      input_clock_set_if_unset(script_clock_ms);
    }
    g_fs.bind = script_bind_tokens(getenv("CORVHOST_BIND_TEST"));
  }
  host_script(frame);
  bind_script(frame);
  if (!g_fs.vpad_read) {
    g_fs.vpad_read = true;
    g_fs.vpad = script_vpad_tokens(getenv("CORVHOST_VPAD"));
  }
  vpad_script(frame);
  game_script(frame);
}

// Pins each anchor whose name occurs anywhere in the text to the last presented frame. Later
// matches do not move a pinned anchor, so the first occurrence counts, and null text is ignored.
void input_event(const char *text) {
  if (!text) return;
  anchors_once();
  const int n = g_nanchor.load();
  for (int i = 0; i < n; i++) {
    anchor &a = g_anchor[i];
    if (a.frame.load() >= 0 || !strstr(text, a.name)) continue;
    int32_t unpinned = -1;
    const int32_t f = int32_t(g_last_frame.load());
    // Two threads may report matching texts at the same moment; the exchange lets one of them pin
    // the anchor and write the log line.
    if (a.frame.compare_exchange_strong(unpinned, f)) slog("anchor @%s at frame %ld (%s)\n", a.name, long(f), text);
  }
}

namespace {
// The file system's RomFS reads reach the anchors through the diagnostics'
// read hook.
struct romfs_anchors {
  // Installing the hook from a static object's constructor needs no call from the start-up code.
  romfs_anchors() { g_romfs_anchor_hook = input_event; }
} g_romfs_anchors;
}  // namespace

// True for an event the user caused during a scripted run, which would disturb the script. The
// decision is made at the first call and kept. A nonempty CORVHOST_NO_USER_INPUT settles it alone,
// so "0" lets the user play along with a script; otherwise any of the listed variables being
// nonempty turns blocking on.
bool input_user_blocked(const SDL_Event *event) {
  static const bool on = [] {
    bool block = false;
    const char *v = getenv("CORVHOST_NO_USER_INPUT");
    if (v && *v) {
      block = atoi(v) != 0;
    } else {
      for (const char *name : {"CORVHOST_INPUT", "CORVHOST_DOORJUMP_TEST", "CORVHOST_PLACE", "CORVHOST_HOST_INPUT",
                               "CORVHOST_BIND_TEST"}) {
        const char *e = getenv(name);
        block = block || (e && *e);
      }
    }
    if (block) slog("scripted run: keyboard, mouse and controllers ignored\n");
    return block;
  }();
  if (!on || !event) return false;
  switch (event->type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
      return event->key.which != INPUT_TEST_MARKER;
    case SDL_EVENT_TEXT_INPUT:
      return event->text.windowID != INPUT_TEST_MARKER;
    case SDL_EVENT_MOUSE_MOTION:
      return event->motion.which != INPUT_TEST_MARKER;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
      return event->button.which != INPUT_TEST_MARKER;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
      return event->gaxis.which != INPUT_TEST_MARKER;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
      return event->gbutton.which != INPUT_TEST_MARKER;
    case SDL_EVENT_TEXT_EDITING:
    case SDL_EVENT_MOUSE_WHEEL:
    case SDL_EVENT_GAMEPAD_ADDED:
    case SDL_EVENT_JOYSTICK_AXIS_MOTION:
    case SDL_EVENT_JOYSTICK_BUTTON_DOWN:
    case SDL_EVENT_JOYSTICK_BUTTON_UP:
    case SDL_EVENT_JOYSTICK_ADDED:
      // The scripts here push none of these kinds themselves, so no marker is checked. The arrival
      // of the virtual pad is held back with them, and CORVHOST_VPAD does not by itself turn
      // blocking on.
      return true;
    default:
      // Other kinds pass, among them quit and window events, so a scripted run can still be
      // closed.
      return false;
  }
}

// Each pointer may be null when the caller does not want that value. The fields are loaded one by
// one, so a call during game_script can mix two frames.
extern "C" void input_script_state(uint64_t *buttons, int32_t *lx, int32_t *ly) {
  if (buttons) *buttons = g_script.buttons.load();
  if (lx) *lx = g_script.lx.load();
  if (ly) *ly = g_script.ly.load();
}

void input_script_reset_for_test(void) {
  std::lock_guard<std::mutex> hold(g_frame_lock);
  // Must come before frame_state is replaced, or the device's id and handle would be lost while it
  // is still attached.
  vpad_detach();
  g_fs = frame_state();
  // Only the pinned frames are forgotten; the names were set under the once-guard and stay for the
  // life of the process.
  for (anchor &a : g_anchor) a.frame.store(-1);
  g_script.buttons.store(0);
  g_script.lx.store(0);
  g_script.ly.store(0);
  g_script.rx.store(0);
  g_script.ry.store(0);
}
