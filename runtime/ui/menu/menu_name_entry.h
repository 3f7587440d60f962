// The name entry: when the game asks its software keyboard for a text, the
// game's thread waits in menu_keyboard_run while the last game image is
// shown again with a name-entry window over it. The window is drawn by the
// menu frame on the presenting thread; Return, keypad Enter and the pad's
// Start confirm and Esc cancels in the menu's event filter (g_kbd).
#pragma once

#include <mutex>

// The text being edited (UTF-8, zero-terminated) and its limit in UTF-16
// code units (1..23). The presenting thread edits the text under
// g_kbd_lock while g_kbd is 1; the waiting thread reads it under the same
// lock once g_kbd has left 1, so it never reads a half-edited text.
extern char g_kbd_text[96];
extern int g_kbd_max;
extern std::mutex g_kbd_lock;

// Shows the name entry until it is confirmed or cancelled (or a reboot
// starts) and returns whether a non-empty text was confirmed; only then is
// the text written to `out` (cut to `out_size` bytes). Blocks the calling
// guest thread; `max_len` outside 1..23 means 8.
bool menu_keyboard_run(const char *initial, int max_len, char *out, int out_size);
// Cuts g_kbd_text in place before the first invalid UTF-8 sequence or control
// byte, or before the
// first character that would pass `limit` UTF-16 code units (characters
// outside the Basic Multilingual Plane count 2); returns the length kept.
int kbd_cut(int limit);
// Cuts `text` the same way (kbd_cut works on g_kbd_text through it).
int utf16_cut(char *text, int limit);
// The window, drawn by the menu frame while g_kbd is 1.
void name_entry_draw(float scale);
