// The light of a confirmation whose answers may lose progress (the game's
// Reset and Quit, "Reset to vanilla?", deleting the game files), shared by
// the menu's popups (their buttons) and the settings pages' option rows.
//
// The light starts on the safe answer. A key reaches an answer that loses
// progress only by a fresh press towards it from the answer beside it: a
// held key moves once, its repeats never carry onto it. A key (Enter,
// Space, the pad's confirm) answers with such an answer only once the light
// has rested on it for ui_confirm_dwell seconds of the UI's clock, and the
// press that opened the confirmation is no answer at all. The pointer
// lights what it moves onto, and a click answers at once.
//
// The guard shows: a lit losing answer fills over its dwell (a bar along
// its face, full once a key answers with it), and a key pressed before
// that flashes the answer and puts up a hint for ui_confirm_sign seconds,
// so an early press reads as "not yet", not as a dropped key.
//
// UI thread; one confirmation is shown at a time (the menu and the start
// screen never draw together).
#pragma once

#include <imgui.h>

extern const double ui_confirm_dwell;
extern const double ui_confirm_sign;

// Begins a frame of the confirmation named `owner`, logging with `tag`
// ("[menu] ") when CORVHOST_FRAME_LOG is on. A confirmation that was not
// drawn in the previous frame, another owner, or `appearing` starts over
// with the light on `safe`. True when keys count in this frame (not in the
// first one, nor while text is being typed).
bool ui_confirm_begin(ImGuiID owner, int safe, bool appearing, const char *tag);
// The answer the light is on.
int ui_confirm_lit(void);
// Moves the light to `index` (its rest starts over); `label` names it in
// the log.
void ui_confirm_light(int index, const char *label);
// True when a key may answer with the lit answer now: a safe one always,
// one that `loses` progress once the light rested on it.
bool ui_confirm_rested(bool loses, const char *label);
// A key that answers (Enter, Space, the pad's confirm) was pressed this
// frame, without repeat.
bool ui_confirm_answer_key(void);
// A key answer with the lit answer now: an answer key pressed, keys count
// and the answer rested. An answer key too early is logged and ignored.
bool ui_confirm_key_answers(bool keys, bool loses, const char *label);
// -1 or +1 for a fresh press of Left or Right (`across`) or of Up or Down,
// 0 otherwise.
int ui_confirm_fresh_step(bool across);
// How far the lit answer's guard has run, 0 to 1: 1 for a safe answer and
// once a losing one answers keys.
float ui_confirm_fill(bool loses);
// The sign of a key pressed too early on the lit answer: 1 at the press,
// fading to 0 over ui_confirm_sign seconds; 0 when there was none.
float ui_confirm_refusal(void);
// A key pressed too early was refused in this frame (for its sound).
bool ui_confirm_refused_now(void);
// Draws the guard onto the lit answer's face, the box from `a` to `b` with
// corners of `radius` (`s` the UI scale): the fill of a losing answer and
// the flash of a refusal. Nothing for a safe answer.
void ui_confirm_draw(ImDrawList *dl, ImVec2 a, ImVec2 b, float radius, float s, bool loses);
// The hint shown with a refusal (in the menu language).
const char *ui_confirm_hint(void);
