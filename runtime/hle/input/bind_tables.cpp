/*
 * Holds which pad input or key drives each game slot and which pad buttons open the menu, and
 * answers lookups, edits and saves on those tables. The live tables are atomics, so readers take
 * no lock; every edit stores into them, drops the slot's leftover settings line and records an
 * outcome that callers can poll. Loading takes the lines it can parse into the tables and keeps
 * the rest as text. Saving writes the slots that differ from the defaults, then the kept lines.
 * Face buttons pass through one swap when stored and the same swap when read, so the tables hold
 * Nintendo positions whatever pad is in use.
 */
#include "hle/input/bind_tables.h"

#include <SDL3/SDL.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hle/input/input_state.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(blog, "[input] ")

const int16_t k_def_pad[BIND_GAME_SLOTS] = {
    PAD_IN_EAST,      PAD_IN_SOUTH,     PAD_IN_NORTH,     PAD_IN_WEST,     PAD_IN_LSTICK,   PAD_IN_RSTICK,
    PAD_IN_LSHOULDER, PAD_IN_RSHOULDER, PAD_IN_LTRIGGER,  PAD_IN_RTRIGGER, PAD_IN_START,    PAD_IN_BACK,
    PAD_IN_DPAD_LEFT, PAD_IN_DPAD_UP,   PAD_IN_DPAD_RIGHT, PAD_IN_DPAD_DOWN};
// Indexed by slot in the order of kSlotKey. These are SDL scancodes, and 0 in the live copy means
// that the slot has no key.
const uint16_t k_def_key[BIND_KEY_SLOTS] = {14, 13, 15, 12, 9,  98, 20, 8,  30, 32, 40, 42,
                                            80, 82, 79, 81, 26, 22, 4,  7,  96, 93, 92, 94};
// A second of -1 makes a one-button shortcut; a first of -1 means the shortcut is empty.
const bind_shortcut k_def_menu[2] = {{PAD_IN_GUIDE, -1}, {PAD_IN_BACK, PAD_IN_START}};

// Starts equal to k_def_pad and has to stay in step with it: bind_settings_save leaves out slots
// that match the defaults, so a loaded file only gives the right result on top of these same
// values.
std::atomic<int16_t> g_bind_pad[BIND_GAME_SLOTS] = {
    PAD_IN_EAST,      PAD_IN_SOUTH,     PAD_IN_NORTH,     PAD_IN_WEST,     PAD_IN_LSTICK,   PAD_IN_RSTICK,
    PAD_IN_LSHOULDER, PAD_IN_RSHOULDER, PAD_IN_LTRIGGER,  PAD_IN_RTRIGGER, PAD_IN_START,    PAD_IN_BACK,
    PAD_IN_DPAD_LEFT, PAD_IN_DPAD_UP,   PAD_IN_DPAD_RIGHT, PAD_IN_DPAD_DOWN};
std::atomic<uint16_t> g_bind_key[BIND_KEY_SLOTS] = {14, 13, 15, 12, 9,  98, 20, 8,  30, 32, 40, 42,
                                                    80, 82, 79, 81, 26, 22, 4,  7,  96, 93, 92, 94};
std::atomic<int8_t> g_bind_menu[2][2] = {{PAD_IN_GUIDE, -1}, {PAD_IN_BACK, PAD_IN_START}};

namespace {

// These strings are the tail of the settings keys, so renaming one turns existing lines for that
// slot into kept text that no longer binds anything. The position is the slot number: the 16
// buttons first, then the eight stick directions that only the keyboard binds, then the two menu
// shortcuts.
const char *const kSlotKey[BIND_SLOTS] = {
    "a",     "b",     "x",     "y",       "lstick", "rstick", "l",     "r",     "zl",
    "zr",    "plus",  "minus", "left",    "up",     "right",  "down",  "ls_up", "ls_down",
    "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right", "menu1", "menu2"};
const char *const kSlotName[BIND_SLOTS] = {
    "A",           "B",           "X",          "Y",
    "Left stick press", "Right stick press", "L", "R",
    "ZL",          "ZR",          "Plus",       "Minus",
    "D-pad Left",  "D-pad Up",    "D-pad Right", "D-pad Down",
    "Left stick Up", "Left stick Down", "Left stick Left", "Left stick Right",
    "Right stick Up", "Right stick Down", "Right stick Left", "Right stick Right",
    "Open menu",   "Open menu"};

// Indexed by input number and written as the value of a settings line. The SDL buttons come first
// and the two triggers last, which lets pad_button_from_name reject triggers with one range check.
const char *const kPadName[BIND_PAD_INPUTS] = {
    "south",    "east",     "west",       "north",     "back",      "guide",    "start",
    "lstick",   "rstick",   "lshoulder",  "rshoulder", "dpad_up",   "dpad_down", "dpad_left",
    "dpad_right", "misc1",  "rpaddle1",   "lpaddle1",  "rpaddle2",  "lpaddle2", "touchpad",
    "misc2",    "misc3",    "misc4",      "misc5",     "misc6",     "ltrigger", "rtrigger"};

// Labels by family: Nintendo, Xbox, PlayStation.
const char *const kPadLabel[BIND_PAD_INPUTS][3] = {
    {"B", "A", "Cross"},
    {"A", "B", "Circle"},
    {"Y", "X", "Square"},
    {"X", "Y", "Triangle"},
    {"Minus", "View", "Create"},
    {"Home", "Xbox", "PS"},
    {"Plus", "Menu", "Options"},
    {"Left stick press", "LS (press)", "L3"},
    {"Right stick press", "RS (press)", "R3"},
    {"L", "LB", "L1"},
    {"R", "RB", "R1"},
    {"D-pad Up", "D-pad Up", "D-pad Up"},
    {"D-pad Down", "D-pad Down", "D-pad Down"},
    {"D-pad Left", "D-pad Left", "D-pad Left"},
    {"D-pad Right", "D-pad Right", "D-pad Right"},
    {"Capture", "Share", "Mute"},
    {"Right paddle 1", "Paddle P1", "Right back button"},
    {"Left paddle 1", "Paddle P3", "Left back button"},
    {"Right paddle 2", "Paddle P2", "Right Fn"},
    {"Left paddle 2", "Paddle P4", "Left Fn"},
    {"Touchpad", "Touchpad", "Touchpad"},
    {"Misc 2", "Misc 2", "Misc 2"},
    {"Misc 3", "Misc 3", "Misc 3"},
    {"Misc 4", "Misc 4", "Misc 4"},
    {"Misc 5", "Misc 5", "Misc 5"},
    {"Misc 6", "Misc 6", "Misc 6"},
    {"ZL", "LT", "L2"},
    {"ZR", "RT", "R2"},
};

// The last outcome. bind_result bumps the serial after the other fields and bind_last_result reads
// it before them, so a reader that sees a new serial sees fields at least as new as that serial.
std::atomic<int32_t> res_kind{0}, res_dev{-1}, res_slot{-1}, res_other{-1};
std::atomic<uint32_t> res_serial{0};

// Lines of the settings file that no table took, in file order: binding
// lines this build cannot read (a newer slot or key name) and lines the
// settings reader does not know either. They are written back on every save
// so that nothing the player or a newer version wrote is lost.
std::mutex g_kept_lock;
std::vector<std::pair<std::string, std::string>> g_kept;

// Holds at most one entry per key: a repeated key overwrites the value but keeps its first place
// in the order. forget_line relies on this when it stops at its first match.
void keep_line(const char *key, const char *value) {
  std::lock_guard<std::mutex> hold(g_kept_lock);
  for (auto &kv : g_kept)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  g_kept.emplace_back(key, value);
}

// Called whenever a slot gets a value from the player or a readable line. Without it, a slot set
// back to its default would write no line of its own, and the stale kept line would be saved in
// its place.
void forget_line(const std::string &key) {
  std::lock_guard<std::mutex> hold(g_kept_lock);
  for (size_t i = 0; i < g_kept.size(); i++)
    if (g_kept[i].first == key) {
      g_kept.erase(g_kept.begin() + long(i));
      return;
    }
}

// The key of a slot's settings line for a device.
std::string line_key(int device, int slot) {
  // Slot 0 gives "bind_key_a" for the keyboard and "bind_pad_a" for the pad. The menu shortcuts
  // exist only for the pad, so slot 24 is "bind_pad_menu1" for either device.
  return std::string(device == BIND_DEV_KEY && slot < BIND_KEY_SLOTS ? "bind_key_" : "bind_pad_") + kSlotKey[slot];
}

// South and east trade places on a non-Nintendo pad when the player asked
// for face buttons by their labels.
bool label_swap(void) { return g_settings.face_buttons_by_label && input_pad_family() != PAD_FAMILY_NINTENDO; }

// Its own inverse, so the same call turns a pressed button into its stored form and a stored one
// back into the button to read. With the swap on, a press of south is stored as east, and
// bind_pad_host later turns that east into south again.
int swap_face(int input) {
  if (!label_swap()) return input;
  return input == PAD_IN_SOUTH ? PAD_IN_EAST : input == PAD_IN_EAST ? PAD_IN_SOUTH : input;
}

bind_shortcut shortcut(int index) {
  return {g_bind_menu[index][0].load(std::memory_order_relaxed), g_bind_menu[index][1].load(std::memory_order_relaxed)};
}

void set_shortcut(int index, bind_shortcut s) {
  g_bind_menu[index][0].store(s.first, std::memory_order_relaxed);
  g_bind_menu[index][1].store(s.second, std::memory_order_relaxed);
}

const char *key_text(int scancode) { return bind_key_label(scancode); }

const char *input_text(int device, int input) {
  if (device == BIND_DEV_KEY) return key_text(input);
  const char *n = bind_pad_name(input);
  return n ? n : "(none)";
}

int slot_input(int device, int slot) {
  return device == BIND_DEV_KEY ? g_bind_key[slot].load(std::memory_order_relaxed)
                                : g_bind_pad[slot].load(std::memory_order_relaxed);
}

void set_slot_input(int device, int slot, int input) {
  if (device == BIND_DEV_KEY)
    g_bind_key[slot].store(uint16_t(input), std::memory_order_relaxed);
  else
    g_bind_pad[slot].store(int16_t(input), std::memory_order_relaxed);
}

// A pad input name of an SDL button (0..25) or -1.
int pad_button_from_name(const char *name) {
  const int p = bind_pad_from_name(name);
  return p >= 0 && p < BIND_PAD_BUTTONS ? p : -1;
}

// Takes "none", one button name or two joined by "+". False leaves the shortcut as it was, and the
// caller then keeps the line as text.
bool load_shortcut(int index, const char *value) {
  if (strcmp(value, "none") == 0) {
    set_shortcut(index, {-1, -1});
  } else {
    char a[24] = {}, b[24] = {};
    // "back+start" gives n = 2 and both names, "guide" gives n = 1, and an empty value or one
    // starting with "+" gives less than 1. Spaces around the "+" are not trimmed, so "back +
    // start" matches no name. The width 23 leaves room for the NUL in the 24-byte buffers.
    const int n = sscanf(value, "%23[^+]+%23s", a, b);
    if (n < 1) return false;
    const int first = pad_button_from_name(a);
    const int second = n >= 2 ? pad_button_from_name(b) : -1;
    if (first < 0 || (n >= 2 && second < 0)) return false;
    set_shortcut(index, {int8_t(first), int8_t(second)});
  }
  // A file that clears both shortcuts would leave no way to open the menu.
  if (shortcut(0).first < 0 && shortcut(1).first < 0) {
    // Both return to the defaults, not only the one just read, so a shortcut cleared by an earlier
    // line comes back as well.
    set_shortcut(0, k_def_menu[0]);
    set_shortcut(1, k_def_menu[1]);
  }
  return true;
}

// Whether the binding line was taken into a table.
bool load_binding(const char *key, const char *value) {
  // The caller has already checked the prefix. "bind_pad_" and "bind_key_" are both nine
  // characters long, so key + 9 is the slot name in either branch.
  if (strncmp(key, "bind_pad_", 9) == 0) {
    const char *name = key + 9;
    // The fifth character picks the shortcut: '1' - '1' is 0 for menu1 and '2' - '1' is 1 for
    // menu2.
    if (strcmp(name, "menu1") == 0 || strcmp(name, "menu2") == 0) return load_shortcut(name[4] - '1', value);
    const int slot = bind_slot_from_name(name);
    const int input = bind_pad_from_name(value);
    // The stick directions have valid slot names but no pad binding, so a line such as
    // "bind_pad_ls_up" is refused here and kept as text. A pad slot has no "none" value either,
    // unlike a key slot.
    if (slot < 0 || slot >= BIND_GAME_SLOTS || input < 0) return false;
    g_bind_pad[slot].store(int16_t(input), std::memory_order_relaxed);
    return true;
  }
  const int slot = bind_slot_from_name(key + 9);
  if (slot < 0 || slot >= BIND_KEY_SLOTS) return false;
  if (strcmp(value, "none") == 0) {
    g_bind_key[slot].store(0, std::memory_order_relaxed);
    return true;
  }
  const SDL_Scancode sc = SDL_GetScancodeFromName(value);
  if (sc == SDL_SCANCODE_UNKNOWN || int(sc) >= BIND_SCANCODES) return false;
  g_bind_key[slot].store(uint16_t(sc), std::memory_order_relaxed);
  return true;
}

// Writes nothing for a shortcut that equals its default. Otherwise it also adds the key to
// `written`, which stops bind_settings_save from writing a kept line with the same key after it.
void write_shortcut(FILE *f, int index, std::vector<std::string> &written) {
  const bind_shortcut s = shortcut(index), d = k_def_menu[index];
  if (s.first == d.first && s.second == d.second) return;
  const char *which = index == 0 ? "menu1" : "menu2";
  written.push_back(std::string("bind_pad_") + which);
  if (s.first < 0) {
    fprintf(f, "bind_pad_%s = none\n", which);
    return;
  }
  const bool chord = s.second >= 0;
  fprintf(f, "bind_pad_%s = %s%s%s\n", which, bind_pad_name(s.first), chord ? "+" : "",
          chord ? bind_pad_name(s.second) : "");
}

}  // namespace

// ---- Names and labels ----

int bind_slot_from_name(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < BIND_SLOTS; i++)
    if (strcmp(name, kSlotKey[i]) == 0) return i;
  return -1;
}

int bind_pad_from_name(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < BIND_PAD_INPUTS; i++)
    if (strcmp(name, kPadName[i]) == 0) return i;
  return -1;
}

const char *bind_slot_key(int slot) { return slot >= 0 && slot < BIND_SLOTS ? kSlotKey[slot] : nullptr; }

const char *bind_pad_name(int input) { return input >= 0 && input < BIND_PAD_INPUTS ? kPadName[input] : nullptr; }

const char *bind_input_name(int slot) { return slot >= 0 && slot < BIND_SLOTS ? kSlotName[slot] : "?"; }

// A family other than Xbox or PlayStation falls back to the Nintendo column.
const char *bind_pad_label(int input, int family) {
  if (input < 0 || input >= BIND_PAD_INPUTS) return "(none)";
  const int f = family == PAD_FAMILY_XBOX ? 1 : family == PAD_FAMILY_PLAYSTATION ? 2 : 0;
  return kPadLabel[input][f];
}

const char *bind_key_label(int scancode) {
  if (scancode <= 0 || scancode >= BIND_SCANCODES) return "(none)";
  // SDL gives an empty string, not null, for a scancode it has no name for, hence the test of the
  // first character.
  const char *n = SDL_GetScancodeName(SDL_Scancode(scancode));
  return n && *n ? n : "(unnamed key)";
}

// A Nintendo answer from input_pad_family is not taken as final: the first connected gamepad, if
// there is one, decides instead. This affects labels only; label_swap asks input_pad_family
// directly.
int bind_label_family(void) {
  const int active = input_pad_family();
  if (active != PAD_FAMILY_NINTENDO) return active;
  int n = 0;
  SDL_JoystickID *ids = SDL_GetGamepads(&n);
  int family = PAD_FAMILY_NINTENDO;
  if (ids && n > 0) family = input_family_of_type(SDL_GetGamepadTypeForID(ids[0]));
  // The list from SDL_GetGamepads belongs to the caller, and SDL_free accepts the null that a
  // failed call returns.
  SDL_free(ids);
  return family;
}

// ---- Tables ----

void bind_reset(int device) {
  // Any device other than the keyboard resets the pad table and both menu shortcuts. The keys are
  // collected so that the kept lines of those slots go too; otherwise they would return with the
  // next save.
  std::vector<std::string> keys;
  if (device == BIND_DEV_KEY) {
    for (int i = 0; i < BIND_KEY_SLOTS; i++) {
      g_bind_key[i].store(k_def_key[i], std::memory_order_relaxed);
      keys.push_back(line_key(BIND_DEV_KEY, i));
    }
  } else {
    for (int i = 0; i < BIND_GAME_SLOTS; i++) {
      g_bind_pad[i].store(k_def_pad[i], std::memory_order_relaxed);
      keys.push_back(line_key(BIND_DEV_PAD, i));
    }
    set_shortcut(0, k_def_menu[0]);
    set_shortcut(1, k_def_menu[1]);
    keys.push_back(line_key(BIND_DEV_PAD, BIND_SLOT_MENU1));
    keys.push_back(line_key(BIND_DEV_PAD, BIND_SLOT_MENU2));
  }
  for (const std::string &k : keys) forget_line(k);
  blog("%s bindings reset to the defaults\n", device == BIND_DEV_KEY ? "keyboard" : "controller");
  bind_result(BIND_RESULT_RESET, device, -1, -1);
}

// A slot the device does not have counts as default, so callers need no range check of their own.
// The menu slots are compared whatever the device is.
bool bind_is_default_slot(int device, int slot) {
  if (slot == BIND_SLOT_MENU1 || slot == BIND_SLOT_MENU2) {
    const bind_shortcut s = shortcut(slot - BIND_SLOT_MENU1), d = k_def_menu[slot - BIND_SLOT_MENU1];
    return s.first == d.first && s.second == d.second;
  }
  if (device == BIND_DEV_KEY) return slot < 0 || slot >= BIND_KEY_SLOTS || g_bind_key[slot].load() == k_def_key[slot];
  return slot < 0 || slot >= BIND_GAME_SLOTS || g_bind_pad[slot].load() == k_def_pad[slot];
}

bool bind_is_default(int device) {
  if (device == BIND_DEV_KEY) {
    for (int i = 0; i < BIND_KEY_SLOTS; i++)
      if (!bind_is_default_slot(device, i)) return false;
    return true;
  }
  for (int i = 0; i < BIND_GAME_SLOTS; i++)
    if (!bind_is_default_slot(device, i)) return false;
  return bind_is_default_slot(device, BIND_SLOT_MENU1) && bind_is_default_slot(device, BIND_SLOT_MENU2);
}

// The input to read for a game slot on the pad in use, after the label swap, or -1 for a slot out
// of range. The swap is worked out on each call, so a change of pad or setting takes effect
// without touching the table.
int bind_pad_host(int slot) {
  if (slot < 0 || slot >= BIND_GAME_SLOTS) return -1;
  return swap_face(g_bind_pad[slot].load(std::memory_order_relaxed));
}

extern "C" int bind_prompt_host(int slot) { return bind_pad_host(slot); }

// `button` is the one that just went down and `held` has one bit per button number. A chord fires
// on whichever of its buttons comes second: for {4, 6}, pressing 6 needs bit 4 set in `held`, and
// pressing 4 needs bit 6.
bool bind_menu_pressed(int button, uint32_t held) {
  for (int i = 0; i < 2; i++) {
    const bind_shortcut s = shortcut(i);
    if (s.first < 0) continue;
    if (s.second < 0) {
      if (button == s.first) return true;
      continue;
    }
    const int other = button == s.first ? s.second : button == s.second ? s.first : -1;
    if (other >= 0 && (held >> other & 1u)) return true;
  }
  return false;
}

bool bind_menu_single(int button) {
  for (int i = 0; i < 2; i++) {
    const bind_shortcut s = shortcut(i);
    if (s.first >= 0 && s.second < 0 && s.first == button) return true;
  }
  return false;
}

// Refuses when the other shortcut is already empty, so that one way to open the menu always
// remains after a clear.
bool bind_menu_clear(int index) {
  if (index != 0 && index != 1) return false;
  const int slot = BIND_SLOT_MENU1 + index;
  if (shortcut(1 - index).first < 0) {
    bind_result(BIND_RESULT_REFUSED_LAST_SHORTCUT, BIND_DEV_PAD, slot, -1);
    return false;
  }
  set_shortcut(index, {-1, -1});
  forget_line(line_key(BIND_DEV_PAD, slot));
  blog("controller Open menu %d cleared\n", index + 1);
  bind_result(BIND_RESULT_SHORTCUT_CLEARED, BIND_DEV_PAD, slot, -1);
  return true;
}

// Compares after the label swap, so `input` is the button as the pad reports it and not the form
// held in the table.
bool bind_is_game_button(int input) {
  for (int i = 0; i < BIND_GAME_SLOTS; i++)
    if (bind_pad_host(i) == input) return true;
  return false;
}

// No two slots should end up on the same input: a slot that already has it receives this slot's
// previous input. With keys 14 in slot 0 and 13 in slot 1, assigning 13 to slot 0 leaves 13 and
// 14.
void bind_assign(int device, int slot, int input) {
  const int n = device == BIND_DEV_KEY ? BIND_KEY_SLOTS : BIND_GAME_SLOTS;
  if (slot < 0 || slot >= n) return;
  if (device != BIND_DEV_KEY) input = swap_face(input);
  // Read before the loop, because it is what the other slot receives and the store further down
  // overwrites it.
  const int previous = slot_input(device, slot);
  int other = -1;
  // Runs to the end instead of stopping at the first match, since a settings file can put one
  // input in several slots. Each of them gets the previous input, and `other` reports the last
  // one.
  for (int i = 0; i < n; i++) {
    if (i == slot || slot_input(device, i) != input) continue;
    set_slot_input(device, i, previous);
    forget_line(line_key(device, i));
    other = i;
  }
  set_slot_input(device, slot, input);
  forget_line(line_key(device, slot));
  const char *dev = device == BIND_DEV_KEY ? "keyboard" : "controller";
  if (other >= 0) {
    blog("%s %s -> %s%s%s%s\n", dev, bind_input_name(slot), input_text(device, input), " (swapped with ",
         bind_input_name(other), ")");
    blog("  %s -> %s\n", bind_input_name(other), input_text(device, previous));
  } else {
    blog("%s %s -> %s%s%s%s\n", dev, bind_input_name(slot), input_text(device, input), "", "", "");
  }
  bind_result(other >= 0 ? BIND_RESULT_SWAPPED : BIND_RESULT_ASSIGNED, device, slot, other);
}

void bind_menu_assign(int index, int a, int b) {
  if (index != 0 && index != 1) return;
  // A chord is stored with the lower button number first, so the order in which the two were
  // pressed does not matter: 6 then 4 and 4 then 6 both become {4, 6} and compare equal to each
  // other.
  const bind_shortcut now = b < 0 ? bind_shortcut{int8_t(a), -1}
                                  : bind_shortcut{int8_t(a < b ? a : b), int8_t(a < b ? b : a)};
  const bind_shortcut previous = shortcut(index), theirs = shortcut(1 - index);
  const bool swapped = theirs.first == now.first && theirs.second == now.second;
  // If the other shortcut already is this one, it takes over the previous value, which may be
  // empty. The menu stays reachable because the new value has at least one button.
  if (swapped) {
    set_shortcut(1 - index, previous);
    forget_line(line_key(BIND_DEV_PAD, BIND_SLOT_MENU1 + 1 - index));
  }
  set_shortcut(index, now);
  forget_line(line_key(BIND_DEV_PAD, BIND_SLOT_MENU1 + index));
  const bool chord = now.second >= 0;
  blog("controller Open menu %d -> %s%s%s%s\n", index + 1, bind_pad_name(now.first), chord ? "+" : "",
       chord ? bind_pad_name(now.second) : "", swapped ? " (swapped)" : "");
  bind_result(swapped ? BIND_RESULT_SWAPPED : BIND_RESULT_ASSIGNED, BIND_DEV_PAD, BIND_SLOT_MENU1 + index,
              swapped ? BIND_SLOT_MENU1 + 1 - index : -1);
}

// ---- Outcome record ----

void bind_result(int kind, int device, int slot, int other) {
  res_kind.store(kind);
  res_dev.store(device);
  res_slot.store(slot);
  res_other.store(other);
  res_serial.fetch_add(1);
}

int bind_last_result(int *device, int *slot, int *other, uint32_t *serial) {
  if (serial) *serial = res_serial.load();
  if (device) *device = res_dev.load();
  if (slot) *slot = res_slot.load();
  if (other) *other = res_other.load();
  return res_kind.load();
}

// ---- Settings lines ----

void bind_settings_load(const char *key, const char *value) {
  // A line that was taken also removes a kept one with its key, so an unreadable "bind_pad_a"
  // followed by a readable one is not written back. Every other line is kept, including those that
  // are not bindings.
  const bool binding = strncmp(key, "bind_pad_", 9) == 0 || strncmp(key, "bind_key_", 9) == 0;
  if (binding && load_binding(key, value)) {
    forget_line(key);
    return;
  }
  keep_line(key, value);
}

void bind_settings_save(FILE *f) {
  std::vector<std::string> written;
  for (int i = 0; i < BIND_GAME_SLOTS; i++) {
    const int p = g_bind_pad[i].load(std::memory_order_relaxed);
    // A slot at its default gets no line.
    if (p == k_def_pad[i]) continue;
    fprintf(f, "bind_pad_%s = %s\n", kSlotKey[i], bind_pad_name(p) ? bind_pad_name(p) : "south");
    written.push_back(line_key(BIND_DEV_PAD, i));
  }
  write_shortcut(f, 0, written);
  write_shortcut(f, 1, written);
  for (int i = 0; i < BIND_KEY_SLOTS; i++) {
    const int k = g_bind_key[i].load(std::memory_order_relaxed);
    if (k == k_def_key[i]) continue;
    fprintf(f, "bind_key_%s = %s\n", kSlotKey[i], k == 0 ? "none" : bind_key_label(k));
    written.push_back(line_key(BIND_DEV_KEY, i));
  }
  // Kept lines come last, and one whose key was written above is skipped so that the file never
  // gets two values for it.
  std::lock_guard<std::mutex> hold(g_kept_lock);
  for (const auto &kv : g_kept) {
    bool dup = false;
    for (const std::string &w : written) dup = dup || w == kv.first;
    if (!dup) fprintf(f, "%s = %s\n", kv.first.c_str(), kv.second.c_str());
  }
}

namespace {
// The settings reader hands over the lines it does not know and writes the
// bindings' lines after its own.
struct settings_lines {
  // Runs during static initialisation, so both hooks are set without any start-up call.
  settings_lines() {
    g_settings_bind_load_hook = bind_settings_load;
    g_settings_bind_save_hook = bind_settings_save;
  }
} g_settings_lines;
}  // namespace

// Unlike bind_reset it covers both devices, empties all kept lines, logs nothing and leaves the
// outcome record and its serial as they were.
void bind_reset_for_test(void) {
  for (int i = 0; i < BIND_GAME_SLOTS; i++) g_bind_pad[i].store(k_def_pad[i]);
  for (int i = 0; i < BIND_KEY_SLOTS; i++) g_bind_key[i].store(k_def_key[i]);
  set_shortcut(0, k_def_menu[0]);
  set_shortcut(1, k_def_menu[1]);
  std::lock_guard<std::mutex> hold(g_kept_lock);
  g_kept.clear();
}
