// Text input and pad-to-UI glue: a text field that opens an on-screen
// keyboard when a pad activates it, the keyboard's key grid and window, the
// SDL pad button to ImGui key mapping with the confirm/cancel choice of the
// controller family, and small queries for the menus.
// The thread that draws the ImGui frame, except osk_cancel (any thread).
#pragma once

#include <imgui.h>

#include <cstddef>

bool ui_input_text(const char *label, char *buf, size_t capacity, ImGuiInputTextFlags flags, const char *hint,
                   const char *keyboard_title);
void osk_draw(ImFont *font, float scale);
// One frame of the key grid: 1 OK, -1 cancel, 0 continue.
int osk_keys(char *text, size_t capacity, int max_len, bool first_frame, float scale, ImFont *font, bool start_upper,
             bool touch_layout);
bool osk_is_open(void);
void osk_cancel(void);
bool ui_input_text_cancelled(void);
bool ui_text_busy(void);
bool ui_text_typed_into(void);
void ui_typing_pad(bool on);
bool ui_typing_by_pad(void);
void ui_text_inline(bool on);
bool ui_text_field_rect(ImVec2 *min, ImVec2 *max);
// The ImGui key of an SDL gamepad button event (0 none); a release sends the
// key its press sent.
int ui_pad_key(int joystick, int button, bool down);
void ui_pad_release_all(ImGuiIO &io);
int ui_pad_family(void);
const char *ui_pad_confirm_label(void);
const char *ui_pad_back_label(void);
const char *ui_pad_start_label(void);
// Where a wrapped line of `text` ends at `width` pixels in `font` at `size`
// (ImFont::CalcWordWrapPosition's answer, which ImGui asks this for while
// this unit is linked): Latin text breaks at blanks, Chinese and Japanese
// between their characters, never before closing punctuation or a small
// kana, never after opening punctuation; no line starts with a dash set
// with spaces.
const char *ui_wrap_position(ImFont *font, float size, const char *text, const char *end, float width);
