// Option rows: the immediate-mode widget layer of every settings page. A page
// is a scrolling pane of full-width pill rows (label left, value right) beside
// a description pane. The rows move the keyboard and pad focus themselves and
// turn Left/Right on the focused row into value steps.
//
// Calling order of a page: opt_nav_step (optional) and opt_frame_reset, then
// opt_begin, rows, opt_end (or opt_split ... opt_split_end).
// UI thread only; one page is drawn at a time.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>
#include <vector>

struct OptLine {
  std::string label;
  std::string value;
  bool changed;
  int indent;
};

// Where the last row drawn put its parts, measured from the vertices it
// added (screen pixels): its label, what it draws on its right (arrows,
// value, link mark; empty, x0 > x1, when nothing) and the row itself.
struct OptRowBox {
  struct Box {
    float x0, y0, x1, y1;
  };
  Box label, side, row;
};
OptRowBox opt_last_row_box(void);

// Page structure.
void opt_begin(const char *id, float scale, bool unused = false);
void opt_end(void);
void opt_split(void);
void opt_split_end(void);
void opt_desc_text(void);
void opt_list_begin(void);
void opt_list_end(void);
void opt_section(const char *title);
void opt_child_begin(bool on);
void opt_child_end(void);
void opt_indent(int d);
void opt_compact(void);
void opt_pair_next(void);
void opt_last_value_pos(float *x, float *cy);

// One-shot modifiers of the next row.
void opt_disable_next(void);
void opt_mark_next(void);
void opt_warn_next(void);
void opt_button_next(void);
void opt_own_next(void);
void opt_needs_next(const char *name, const char *value);
void opt_shown_next(void);

// A confirmation drawn as rows (deleting the game files): the rows between
// opt_confirm_begin and opt_confirm_end are its answers, the one at index
// `safe` (from 0) the safe answer, each after opt_loses_next() one that
// loses progress. Their light is guarded as ui_confirm.h tells: Up or Down
// reach a losing answer only by a fresh press from the answer beside it,
// and a key answers with it only once the light rested there; the first
// frame takes no key answer. `tag` prefixes its frame-log lines.
void opt_confirm_begin(int safe, const char *tag);
void opt_loses_next(void);
void opt_confirm_end(void);
// Back (Esc, the pad's B) was pressed for the confirmation drawn in this
// frame (from its second frame on): the caller closes the confirmation,
// and only that; the press is taken, so the window under it stays.
bool opt_confirm_back(void);

// Rows.
bool opt_toggle(const char *label, bool *v, bool def, const char *desc);
bool opt_choice(const char *label, int *v, const char **names, int count, int def, const char *desc, bool wrap);
bool opt_preview(const char *label, int *v, const char **names, int count, int def, const char *desc, bool wrap,
                 bool preview);
bool opt_slider(const char *label, float *v, float min, float max, float step, float def, const char *fmt,
                const char *desc);
bool opt_int(const char *label, int *v, int min, int max, int step, int def, const char *fmt, const char *desc,
             const char *min_text);
bool opt_button(const char *label, const char *desc);
bool opt_radio(const char *label, bool on, const char *desc);
bool opt_action(const char *label, const char *value, const char *desc, bool button, bool changed);
bool opt_link(const char *label, const char *desc, const char *value);
bool opt_text(const char *label, char *buf, size_t size, const char *placeholder, const char *desc);
bool opt_text_editing(const char *label);

// Focus and queries.
void opt_focus_first(bool on);
void opt_focus_row(int index);
bool opt_focus_first_left(void);
void opt_focus_next_row(void);
void opt_focus_item(void);
bool opt_nav_step(int dir);
// When nothing has the focus (it was lost to a click or a window change):
// requests it for the last enabled row the light was on in the last draw
// of this page, else for its first enabled row. False when the page has
// no row to take it.
bool opt_focus_restore(void);
// The row opt_focus_restore would focus, -1 none.
int opt_restore_row(void);
void opt_frame_reset(void);
// The light is on something outside the rows (the tab bar) in this frame:
// the description pane tells of no row. Cleared by opt_frame_reset.
void opt_light_away(void);
int opt_row_count(void);
const char *opt_row_label(int index);
int opt_first_row(void);
int opt_focused_row(void);
bool opt_in_right(void);
bool opt_focused_lr(void);
bool opt_item_nav_focused(void);
bool opt_pressed_back(void);
bool opt_pressed_left(void);

// Collect mode: rows neither draw nor react and are listed instead.
void opt_collect_begin(std::vector<OptLine> *out);
void opt_collect_end(void);
bool opt_collecting(void);

// Menu sounds of the frame: 0 focus moved, 1 value changed or tab switched,
// 2 activated, 3 back.
void menu_sfx_tab_item(void);
void menu_sfx_click_silent(void);
void menu_sfx_frame(bool allow_back);
