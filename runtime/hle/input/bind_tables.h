// The player's bindings: which gamepad input drives each of the game's
// buttons, which key drives each game button and stick direction, and the two
// pad shortcuts that open the overlay menu; their defaults, names and labels
// for each controller family, the assignment rules (an input already in use
// trades places), the outcome record the Controls page shows, and the
// binding lines of the settings file.
//
// Slots 0..15 are the game's buttons in the order of the game's button bits,
// 16..23 the keyboard's stick directions, 24 and 25 the menu shortcuts.
// Pad inputs 0..25 are SDL's gamepad buttons in SDL's order, 26 and 27 the
// two trigger axes counted as buttons.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

enum : int {
  BIND_SLOTS = 26,
  BIND_GAME_SLOTS = 16,
  BIND_KEY_SLOTS = 24,
  BIND_SLOT_MENU1 = 24,
  BIND_SLOT_MENU2 = 25,
  BIND_PAD_INPUTS = 28,
  BIND_PAD_BUTTONS = 26,
  BIND_SCANCODES = 512,
  BIND_CAPTURE_MS = 5000,
  // A trigger counts as pressed above this value.
  BIND_TRIGGER_THRESHOLD = 16000,
};

// Pad inputs (SDL's gamepad buttons, then the triggers).
enum : int {
  PAD_IN_SOUTH = 0,
  PAD_IN_EAST = 1,
  PAD_IN_WEST = 2,
  PAD_IN_NORTH = 3,
  PAD_IN_BACK = 4,
  PAD_IN_GUIDE = 5,
  PAD_IN_START = 6,
  PAD_IN_LSTICK = 7,
  PAD_IN_RSTICK = 8,
  PAD_IN_LSHOULDER = 9,
  PAD_IN_RSHOULDER = 10,
  PAD_IN_DPAD_UP = 11,
  PAD_IN_DPAD_DOWN = 12,
  PAD_IN_DPAD_LEFT = 13,
  PAD_IN_DPAD_RIGHT = 14,
  PAD_IN_LTRIGGER = 26,
  PAD_IN_RTRIGGER = 27,
};

// Devices of a binding.
enum : int { BIND_DEV_PAD = 0, BIND_DEV_KEY = 1 };

// Controller families: they decide labels and the face-button swap.
enum : int { PAD_FAMILY_NINTENDO = 0, PAD_FAMILY_XBOX = 1, PAD_FAMILY_PLAYSTATION = 2 };

// Outcomes of a binding change, as the Controls page reports them.
enum : int {
  BIND_RESULT_ASSIGNED = 1,
  BIND_RESULT_SWAPPED = 2,
  BIND_RESULT_CANCELLED = 3,
  BIND_RESULT_TIMED_OUT = 4,
  BIND_RESULT_RESET = 5,
  BIND_RESULT_REFUSED_GAME_BUTTON = 6,
  BIND_RESULT_REFUSED_LAST_SHORTCUT = 7,
  BIND_RESULT_SHORTCUT_CLEARED = 8,
};

// A menu shortcut: one pad input (second -1) or a chord of two; first -1 =
// cleared.
struct bind_shortcut {
  int8_t first, second;
};

// The tables. The controller table holds positions as on a Nintendo pad (the
// default binds game A to the east button); read it through bind_pad_host.
// Other threads read them while the main thread and the settings reader
// write them, so each entry is one atomic word.
extern std::atomic<int16_t> g_bind_pad[BIND_GAME_SLOTS];
extern std::atomic<uint16_t> g_bind_key[BIND_KEY_SLOTS];  // SDL scancodes, 0 none
extern std::atomic<int8_t> g_bind_menu[2][2];             // {first, second} of each shortcut
extern const int16_t k_def_pad[BIND_GAME_SLOTS];
extern const uint16_t k_def_key[BIND_KEY_SLOTS];
extern const bind_shortcut k_def_menu[2];

// ---- Names and labels ----
// Exact settings names: slot 0..25 and pad input 0..27, or -1.
int bind_slot_from_name(const char *name);
int bind_pad_from_name(const char *name);
// Settings names; null outside the range.
const char *bind_slot_key(int slot);
const char *bind_pad_name(int input);
// Display name of a slot; "?" outside 0..25.
const char *bind_input_name(int slot);
// Label of a pad input for a family (1 Xbox, 2 PlayStation, anything else
// Nintendo); "(none)" outside 0..27.
const char *bind_pad_label(int input, int family);
// SDL's scancode name; "(none)" for 0 or above 511, "(unnamed key)" when SDL
// has no name for it.
const char *bind_key_label(int scancode);
// Family for labels: the active pad's unless Nintendo, else the first listed
// gamepad's, else Nintendo.
int bind_label_family(void);

// ---- Tables ----
// Back to the defaults: the keyboard table, or the controller table with both
// shortcuts.
void bind_reset(int device);
bool bind_is_default(int device);
// Slots 24 and 25 compare the shortcut, whatever the device.
bool bind_is_default_slot(int device, int slot);
// Pad input of game slot 0..15 after the face-button swap; -1 otherwise.
int bind_pad_host(int slot);
// The same, for the game library.
extern "C" int bind_prompt_host(int slot);
// True when pressing `button` (with `held`, the pad inputs held, the pressed
// one included) completes a menu shortcut.
bool bind_menu_pressed(int button, uint32_t held);
// True when `button` alone is one of the shortcuts.
bool bind_menu_single(int button);
// Clears shortcut 0 or 1 unless the other is already cleared; whether it did.
bool bind_menu_clear(int index);
// Whether a game slot is bound to the pad input (after the face-button swap).
bool bind_is_game_button(int input);

// Assigns one input (pad input or scancode) to a slot of a device's table;
// another slot holding the same input gets this slot's old value.
void bind_assign(int device, int slot, int input);
// Assigns shortcut 0 or 1: one button (b -1) or a chord.
void bind_menu_assign(int index, int a, int b);

// ---- Outcome record ----
// Publishes an outcome: kind, device, slot, other, then the serial.
void bind_result(int kind, int device, int slot, int other);
// The last outcome's kind (0 before the first); any out pointer may be null.
int bind_last_result(int *device, int *slot, int *other, uint32_t *serial);

// ---- Settings lines (the settings file's hooks, set at static construction) ----
// Every line the settings reader does not know. Binding lines set the
// tables; lines no table takes (a slot, value or key this build does not
// know) are kept and written back as they stood.
void bind_settings_load(const char *key, const char *value);
// The bindings that differ from the defaults, then the kept lines.
void bind_settings_save(FILE *f);

// For tests: the tables back to the defaults and no kept lines.
void bind_reset_for_test(void);
