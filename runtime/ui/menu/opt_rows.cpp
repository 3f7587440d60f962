// Option rows (see opt_rows.h).
#include "ui/menu/opt_rows.h"

#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "hle/input/bind_capture.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/menu_pages.h"
#include "ui/menu/menu_sfx.h"
#include "ui/toolkit/plastic.h"
#include "ui/toolkit/ui_confirm.h"
#include "ui/toolkit/ui_text.h"

namespace {

// Factor that design measures are multiplied by to get pixels; opt_begin stores it, and the rows
// and helpers read it for the rest of the page.
float g_scale = 1.0f;
// Row height in font sizes. opt_begin puts it back to 1.9 for each page, so opt_compact lasts
// until the next opt_begin.
float g_row_h = 1.9f;
int g_indent = 0;
int g_child_depth = 0;
// Rail that ties child rows to their parent: opt_child_begin takes the start from the parent's
// rectangle, row() moves g_rail_end down to the row it draws, and opt_child_end paints the result.
float g_rail_top = 0, g_rail_x = 0, g_rail_stub = 0, g_rail_end = 0;
bool g_rail_on = false;
// 0 while the left pane's rows are drawn, 1 after opt_split. It is stored with each row so that
// opt_nav_step can stay within one pane.
int g_pane = 0;
// g_pane_focus says that a row drawn since the pane or list was opened has the focus, which
// decides where the right stick scrolls. g_stick_used stops a second window from scrolling in the
// same page draw.
bool g_pane_focus = false, g_stick_used = false;

// Descriptions picked up while the rows are drawn. The g_left_ pair keeps the left pane's answers
// once opt_split starts collecting again for the right pane; g_desc_shown outlives the frame, so
// the text stays when nothing replaces it.
std::string g_desc_hover, g_desc_focus, g_desc_first, g_left_hover, g_left_focus, g_desc_shown;
bool g_hov_set = false, g_foc_set = false, g_left_hov_set = false, g_left_foc_set = false;
// Tallest description measured in this draw, the same from the draw before, and the wrap width
// used to measure. opt_list_begin needs the height before its rows exist, so it works with the
// previous draw's value.
float g_desc_max = 0, g_desc_max_last = 0, g_desc_w = 0;
bool g_listed = false;
// The light is outside the page's rows this frame (on the tab bar).
bool g_light_away = false;

// Registry of the rows drawn since opt_frame_reset. This vector and the three below are parallel:
// row() pushes to all four together, so one index fits them all.
std::vector<std::string> g_rows;
std::vector<int> g_row_pane;
// Per row of the last draw: the confirmation it answers (-1 none) and
// whether it is an answer that loses progress.
std::vector<int> g_row_confirm;
std::vector<bool> g_row_loses;
// How often an ID has been used since opt_begin, so that rows sharing a label still get IDs of
// their own.
std::map<ImGuiID, int> g_ids;
int g_row_first = -1, g_row_focus = -1;

// A request waits in g_focus_req until opt_begin turns it into g_take_first, which the first
// suitable row then consumes.
bool g_focus_req = false, g_take_first = false;
int g_focus_row = -1;
// The registry label of the last enabled row the light was on, on this
// page: where the focus returns when it was lost.
std::string g_last_lit;
bool g_focus_next_row = false;

// One-shot marks for the next row. row() reads and clears them, and its early return while
// collecting clears them too; a mark left standing would land on the row after.
bool g_next_disabled = false, g_next_mark = false, g_next_warn = false, g_row_button = false, g_next_own = false;
bool g_next_loses = false;
// The confirmation being drawn (opt_confirm_begin ... opt_confirm_end).
bool g_confirm_on = false, g_confirm_keys = false;
// The ID goes up with each confirmation, so answers of two confirmations in one registry are told
// apart; the answer number restarts at 0 in each.
int g_confirm_id = -1, g_confirm_answer = 0;
bool g_label_shown = false, g_value_shown = false, g_lr_row = false;
// 0 for a full row, 1 when the next row is the left half of a pair, 2 when it is the right half.
int g_half = 0;
char g_next_needs[256] = "";

float g_value_x = 0, g_value_cy = 0;
bool g_held = false, g_focused_lr = false;
// ID of the text row that is open for typing, 0 for none; the countdown is the number of frames
// that still ask for the keyboard focus.
ImGuiID g_text_editing = 0;
int g_text_countdown = 0;
// While set, row() appends its text here and draws nothing.
std::vector<OptLine> *g_collect = nullptr;
int g_collect_indent = 0;
std::string g_page_id;
bool g_page_new = false;

ImGuiID g_tab_ids[16];
int g_ntab_ids = 0;
bool g_click_silent = false, g_off_press = false;

const float kArrowW = 0.42f;

bool pressed_any(std::initializer_list<ImGuiKey> keys, bool repeat) {
  for (ImGuiKey k : keys)
    if (ImGui::IsKeyPressed(k, repeat)) return true;
  return false;
}

// The pointer moved since the last frame, its first position after none
// (the menu opened under a resting pointer, then it moved) included, which
// ImGui's own MouseDelta leaves at zero.
bool pointer_moved(void) {
  // The state is kept per frame, so every call within one frame gets the same answer, however many
  // rows ask.
  static ImGuiContext *ctx = nullptr;
  static int frame = -1;
  static ImVec2 last(-FLT_MAX, -FLT_MAX);
  static bool moved = false;
  const ImVec2 p = ImGui::GetIO().MousePos;
  // A new ImGui context takes the current position as its starting point, so the switch itself
  // does not count as a move.
  if (ctx != GImGui) {
    ctx = GImGui;
    frame = ImGui::GetFrameCount();
    last = p;
    moved = false;
  } else if (frame != ImGui::GetFrameCount()) {
    frame = ImGui::GetFrameCount();
    // A position that is not valid is still stored in `last`, so the first valid one after it
    // differs and counts as a move.
    moved = ImGui::IsMousePosValid(&p) && (p.x != last.x || p.y != last.y);
    last = p;
  }
  return moved;
}

// The row the focus is on is lit: with the keys' cursor shown, or under the
// pointer that clicked it (a click hides the cursor). Hover alone lights
// nothing, so the pointer and the keys never light two rows.
bool row_lit(bool focused, bool hovered) { return focused && (GImGui->NavCursorVisible || hovered); }

// Works on ImGui's last item, so it has to run before another item is submitted. It shows the
// keys' cursor as well, because row_lit() would otherwise leave an unhovered row dark.
void focus_last_item(bool scroll_keep) {
  ImGuiContext &g = *GImGui;
  ImGui::SetFocusID(g.LastItemData.ID, g.CurrentWindow);
  g.NavCursorVisible = true;
  if (scroll_keep) ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleEdgeY);
}

// Scrolls the current window with the right stick, at most once a frame.
void stick_scroll(void) {
  ImGuiWindow *w = ImGui::GetCurrentWindow();
  if (w->ScrollMax.y <= 0 || g_stick_used) return;
  // A window that has items the navigation can reach scrolls only when one of the rows has the
  // focus. Without such items, as in a pane of plain text, the stick scrolls it directly.
  if (!g_pane_focus && (w->DC.NavLayersActiveMaskNext != 0 || w->DC.NavLayersActiveMask != 0)) return;
  const float v = ImGui::GetKeyData(ImGuiKey_GamepadRStickDown)->AnalogValue -
                  ImGui::GetKeyData(ImGuiKey_GamepadRStickUp)->AnalogValue;
  if (fabsf(v) <= 0.18f) return;
  // Rescales what lies beyond the dead zone to 0..1 and squares it below for fine control near the
  // centre. At v = 0.59, t is 0.41 / 0.82 = 0.5 and the speed 26 * 0.25 + 2 = 8.5 font sizes a
  // second.
  const float t = fminf((fabsf(v) - 0.18f) / 0.82f, 1.0f);
  const float speed = (26 * t * t + 2) * ImGui::GetFontSize();
  float y = w->Scroll.y + (v > 0 ? 1 : -1) * speed * ImGui::GetIO().DeltaTime;
  ImGui::SetScrollY(ImClamp(y, 0.0f, w->ScrollMax.y));
  g_stick_used = true;
}

// Used when row() returns early while collecting; in a normal draw row() clears the marks one by
// one as it reads them.
void clear_one_shots(void) {
  g_next_own = g_row_button = g_next_warn = g_next_mark = g_next_disabled = g_next_loses = false;
  g_half = 0;
}

// Draws the label within `room`: at its size when it fits, else shrunk (to
// 78 % at the least), else in two lines at the shrunk size when it has a
// blank to break at and the row is tall enough, and only then cut.
void draw_label(ImDrawList *dl, ImVec2 pos, float room, float row_h, ImU32 col, const std::string &text) {
  ImFont *font = ImGui::GetFont();
  const float F = ImGui::GetFontSize();
  float width = ImGui::CalcTextSize(text.c_str()).x;
  // With no room at all the text is drawn whole, since there is no sensible size to shrink it to.
  if (room <= 0 || width <= room) {
    dl->AddText(font, F, pos, col, text.c_str());
    return;
  }
  // With F = 20 and room for 90, a text 100 wide gets size 18; one 200 wide would need 9 and is
  // held at 15.6, so it goes on to the two-line or cut form.
  const float size = fmaxf(0.78f * F, F * room / width);
  // Moves smaller text down by about half the height it lost, so it stays level with full-size
  // text in the row.
  const ImVec2 p(pos.x, pos.y + 0.55f * (F - size));
  auto fits = [&](const std::string &part) { return font->CalcTextSizeA(size, FLT_MAX, 0, part.c_str()).x <= room; };
  if (fits(text)) {
    dl->AddText(font, size, p, col, text.c_str());
    return;
  }
  // Two lines: the longest first line that fits, broken at a blank.
  const float line_h = 0.78f * F;
  // Two lines take 1.56 font sizes. A row of 1.9 offers 0.95 * 1.9 = 1.8 and has space for them; a
  // compact row of 1.4 offers 1.33 and does not.
  if (2 * line_h <= 0.95f * row_h) {
    for (size_t at = text.rfind(' '); at != std::string::npos && at > 0; at = text.rfind(' ', at - 1)) {
      const std::string first = text.substr(0, at), second = text.substr(at + 1);
      if (!fits(first)) continue;
      // Breaking at an earlier blank would only make the second line longer, so the search ends
      // here and the text is cut instead.
      if (!fits(second)) break;
      const float mid = pos.y + 0.5f * F;
      dl->AddText(font, line_h, ImVec2(pos.x, mid - line_h), col, first.c_str());
      dl->AddText(font, line_h, ImVec2(pos.x, mid), col, second.c_str());
      return;
    }
  }
  std::string cut = text;
  while (!cut.empty()) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character, so
    // the cut never leaves half a character. If nothing fits beside the dots, `cut` ends up empty
    // and the dots stand alone.
    size_t n = cut.size() - 1;
    while (n > 0 && (uint8_t(cut[n]) & 0xC0) == 0x80) n--;
    cut.resize(n);
    if (fits(cut + "...")) break;
  }
  if (getenv("CORVHOST_I18N_MISSING")) {
    // Remembers the texts already reported, as the label is drawn again in each frame.
    static std::set<std::string> told;
    if (told.insert(text).second) fprintf(stderr, "[i18n] cut: \"%s\"\n", text.c_str());
  }
  dl->AddText(font, size, p, col, (cut + "...").c_str());
}

// The horizontal and vertical extent of the vertices added to `dl` since `from`.
OptRowBox::Box drawn_box(const ImDrawList *dl, int from) {
  // Starts inside out, so the first vertex sets all four sides. If nothing was added, the box
  // stays inverted (x0 > x1), which is how a caller can tell an empty one.
  OptRowBox::Box b{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (int i = from; i < dl->VtxBuffer.Size; i++) {
    const ImVec2 v = dl->VtxBuffer[i].pos;
    b.x0 = fminf(b.x0, v.x);
    b.y0 = fminf(b.y0, v.y);
    b.x1 = fmaxf(b.x1, v.x);
    b.y1 = fmaxf(b.y1, v.y);
  }
  return b;
}

// Extents of the last row drawn, in screen coordinates, handed out by opt_last_row_box. A
// collecting pass leaves it as it was.
OptRowBox g_last_box;

// One row: 0 nothing, -1 / +1 a step, 2 activated.
int row(const char *label, const char *value, bool changed, const char *desc, bool upper, bool lr, bool link) {
  const float s = g_scale;
  // Copied now because the mark is cleared further down, while the drawing at the end still
  // depends on it.
  const bool disabled = g_next_disabled;
  const std::string shown_value = g_value_shown ? std::string(value ? value : "") : std::string(L_line(value ? value : ""));
  std::string description = L(desc ? desc : "");
  if (g_next_needs[0] && disabled)
    description = description.empty() ? std::string(g_next_needs) : std::string(g_next_needs) + " " + description;
  // Cleared even when the row is enabled and the text was not used, so it cannot turn up on a
  // later row.
  g_next_needs[0] = 0;
  const std::string shown_label = g_label_shown ? std::string(label) : std::string(L(label));
  // opt_toggle sets g_lr_row so that its row counts as one stepped with left and right, for sounds
  // and for opt_focused_lr, while no arrows are drawn.
  const bool lr_flag = lr || g_lr_row;
  g_lr_row = g_label_shown = g_value_shown = false;

  // Collecting leaves before any ImGui call or registry entry, so it adds no item and disturbs no
  // focus. Rows that are disabled, marked as own, or without a value are left out of the list.
  if (g_collect) {
    if (!disabled && !g_next_own && !shown_value.empty())
      g_collect->push_back(OptLine{shown_label, shown_value, changed, g_indent});
    clear_one_shots();
    return 0;
  }

  const ImGuiID id = ImGui::GetID(label);
  // The first row with a label has n = 0 and keeps the plain ID. A second one has n = 1, pushes
  // that number too and is registered as "label #2". The ID therefore depends on the order of rows
  // with equal labels.
  const int n = g_ids[id]++;
  ImGui::PushID(label);
  if (n > 0) ImGui::PushID(n);

  const int half = g_half;
  // The left half arms the right half for the row that follows, which then clears the state.
  g_half = half == 1 ? 2 : 0;
  if (half == 2)
    ImGui::SameLine(0, -1);
  else if (g_indent > 0)
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 28 * g_indent * s);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float F = ImGui::GetFontSize();
  const float h = F * g_row_h;
  float w = ImGui::GetContentRegionAvail().x;
  // Both halves and the gap fill the line: with 410 available and a spacing of 10, the left half
  // gets 200 and the right half takes the remaining 200.
  if (half == 1) w = (w - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
  // The middle of the pill, which is drawn from 1 to 3 scaled pixels inside the row. Each child
  // row overwrites it, so the rail ends at the last one.
  if (g_child_depth > 0) g_rail_end = pos.y + 0.5f * h - s;

  // ImGui's own focus frame is made invisible; the pill's colour shows the light instead.
  ImGui::PushStyleColor(ImGuiCol_NavCursor, ImVec4(0, 0, 0, 0));
  bool pressed = ImGui::InvisibleButton("##row", ImVec2(w, h), ImGuiButtonFlags_EnableNav);
  ImGui::PopStyleColor();
  ImGuiContext &g = *GImGui;
  const ImGuiID item = g.LastItemData.ID;
  // Taken before the row is pushed below, so it is this row's own place in the registry.
  const int index = int(g_rows.size());

  const bool loses = g_next_loses;
  g_next_loses = false;
  // Counts disabled answers as well, so an answer's number follows from its position and does not
  // shift when another is disabled.
  const int answer = g_confirm_on ? g_confirm_answer++ : -1;
  if (g_take_first && !disabled && !loses) {
    g_take_first = false;
    focus_last_item(false);
    // Within the first windowful the pane goes right to the top, so titles above the row stay in
    // view; a row further down is scrolled to the top edge.
    if (ImGui::GetCursorPosY() < ImGui::GetWindowHeight())
      ImGui::SetScrollY(0);
    else
      ImGui::SetScrollHereY(0);
  }
  if (g_focus_next_row && !disabled) {
    g_focus_next_row = false;
    focus_last_item(true);
  }
  if (g_focus_row == index) {
    g_focus_row = -1;
    focus_last_item(true);
  }
  if (g_row_first < 0 && !disabled && !loses) g_row_first = index;
  // Asked after the focus requests above, so a row that has just taken the focus is treated as
  // focused in this same frame.
  const bool focused = ImGui::IsItemFocused();
  if (focused) {
    g_row_focus = index;
    g_pane_focus = true;
  }

  char reg[300];
  if (n > 0)
    snprintf(reg, sizeof reg, "%s #%d", label, n + 1);
  else
    snprintf(reg, sizeof reg, "%s", label);
  // The registered name is the untranslated label, so finding a row again does not depend on the
  // language.
  g_rows.push_back(reg);
  g_row_pane.push_back(g_pane);
  g_row_confirm.push_back(answer >= 0 ? g_confirm_id : -1);
  g_row_loses.push_back(loses);
  const bool marked = g_next_mark, warned = g_next_warn;
  g_next_own = g_next_warn = g_next_mark = g_next_disabled = false;

  const bool hovered = ImGui::IsItemHovered();
  // One light for the pointer and the keys: the pointer moving onto a row
  // moves the focus there, so Enter acts on the row it lights; a pointer
  // resting on a row the keys have left lights nothing (next frame's draw
  // shows the move).
  if (hovered && !focused && pointer_moved()) focus_last_item(false);
  // Keys act on the row only while their cursor is shown. After a click the row can have the focus
  // without catching the arrow keys.
  const bool navfoc = focused && g.NavCursorVisible;
  int click_side = 0;
  // Laid out from the right edge E: right arrow, gap, value, gap, left arrow. With F = 20 and a
  // value 100 wide, xR = E - 8.4 and xL = E - 8.4 - 11 - 100 - 11 - 8.4 = E - 138.8.
  const float E = pos.x + w - 30 * s;
  const float xR = E - kArrowW * F;
  const float value_w = shown_value.empty() ? 0 : ImGui::CalcTextSize(shown_value.c_str()).x;
  const float xL = xR - 0.55f * F - value_w - 0.55f * F - kArrowW * F;
  if (lr && !shown_value.empty() && hovered) {
    const float mx = ImGui::GetIO().MousePos.x;
    // The target reaches 0.55 font sizes past both sides of the arrow; 0.97 is the arrow's width
    // of 0.42 plus that margin.
    if (mx >= xL - 0.55f * F && mx <= xL + 0.97f * F)
      click_side = -1;
    else if (mx >= xR - 0.55f * F && mx <= xR + 0.97f * F)
      click_side = 1;
  }
  int result = 0;
  // Tells a key or pad activation from a mouse click, since ImGui sets this ID for navigation
  // input and `pressed` covers both.
  bool activated = g.NavActivatePressedId == item && item != 0;
  bool guarded = false;  // the lit answer of a confirmation
  if (answer >= 0 && !disabled) {
    // An answer of a confirmation: the light is the focus, and a key
    // answers only as the guarded light allows (a click always does).
    if (focused) ui_confirm_light(answer, reg);
    guarded = ui_confirm_lit() == answer;
    if (guarded) ui_confirm_rested(loses, reg);
    // Both flags are dropped together, because `pressed` is also true for a key activation and
    // would still give result 2 below. A mouse click leaves `activated` false and goes through.
    if (activated && !(guarded && ui_confirm_key_answers(g_confirm_keys, loses, reg))) {
      activated = pressed = false;
      if (ui_confirm_refused_now()) {
        g_off_press = true;  // no "activated" sound for what did not happen
        menu_sfx_play_ex(3, 1.0f, 0.7f);  // the refusal: Back's sound, lower
      }
    }
    // While a refused press shows, the description says what to do.
    if (guarded && loses && ui_confirm_refusal() > 0)
      description = std::string(ui_confirm_hint()) + (description.empty() ? "" : "\n\n" + description);
  }
  if (disabled) {
    // A press on a disabled row mutes the click sound that menu_sfx_frame would play for it.
    if ((hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left, false)) || activated) g_off_press = true;
    g_held = false;
  } else {
    // Stepped rows play a sound when their value changes, so the general click sound is held back.
    // A link changes no value and keeps the click sound.
    if (lr_flag && !link && (pressed || activated)) g_click_silent = true;
    result = pressed ? 2 : 0;
    g_held = false;
    // Arrow keys are looked at after activation, and right after left, so the later one wins if
    // several arrive in one frame.
    if (navfoc) {
      const ImGuiKey lefts[] = {ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow};
      const ImGuiKey rights[] = {ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow};
      for (ImGuiKey k : lefts)
        if (ImGui::IsKeyPressed(k, true)) result = -1;
      for (ImGuiKey k : rights)
        if (ImGui::IsKeyPressed(k, true)) result = 1;
      for (int i = 0; i < 3; i++) {
        // After a full second of holding, opt_int may take larger steps.
        if (ImGui::GetKeyData(lefts[i])->DownDuration > 1.0f || ImGui::GetKeyData(rights[i])->DownDuration > 1.0f)
          g_held = true;
        // Owning the keys keeps ImGui's navigation from also moving the focus sideways while the
        // value is stepped.
        ImGui::SetKeyOwner(lefts[i], item);
        ImGui::SetKeyOwner(rights[i], item);
      }
    }
  }
  if (navfoc) {
    for (ImGuiKey k : {ImGuiKey_GamepadDpadDown, ImGuiKey_GamepadLStickDown, ImGuiKey_DownArrow})
      ImGui::SetKeyOwner(k, item);
    // Down is claimed always, Up only when this pane has a row above. On the top row Up stays with
    // ImGui, so the light can leave the rows upwards; opt_nav_step returns false in the matching
    // case.
    bool earlier = false;
    for (int i = 0; i < index; i++)
      if (g_row_pane[size_t(i)] == g_pane) earlier = true;
    if (earlier)
      for (ImGuiKey k : {ImGuiKey_GamepadDpadUp, ImGuiKey_GamepadLStickUp, ImGuiKey_UpArrow}) ImGui::SetKeyOwner(k, item);
    g_desc_focus = description;
    g_foc_set = true;
    g_focused_lr = lr_flag && !disabled;
    // A losing answer is never where a lost focus comes back to.
    if (!disabled && !loses) g_last_lit = reg;
  }
  if (hovered) {
    g_desc_hover = description;
    g_hov_set = true;
    if (g_desc_first.empty() && !description.empty()) g_desc_first = description;
  }
  // Measured at the size opt_desc_text draws with. g_desc_w is 0 until opt_list_begin has run on
  // this page, so before that nothing is measured.
  if (!description.empty() && g_desc_w > 0) {
    const ImVec2 sz = ImGui::GetFont()->CalcTextSizeA(1.3f * F, FLT_MAX, g_desc_w, description.c_str());
    g_desc_max = fmaxf(g_desc_max, sz.y);
  }

  // The pill.
  const PlasticTheme &t = plastic_theme();
  // Worked out again after the focus may have moved, and with the same rule opt_radio uses, so
  // pill and ring agree.
  const bool lit = row_lit(focused, hovered);
  const bool button = g_row_button;
  g_row_button = false;
  ImVec4 col;
  if (lit && warned && !disabled) {
    // A lit warning keeps its red, brighter: the light never hides that
    // the row destroys something.
    const ImVec4 w = t.col[10];
    col = ImVec4(fminf(w.x * 1.45f, 1.0f), fminf(w.y * 1.45f, 1.0f), fminf(w.z * 1.45f, 1.0f), w.w);
  } else if (lit)
    col = disabled ? t.col[7] : t.col[6];
  else {
    // A mark outranks a warning, and a warning outranks the button look.
    col = marked ? t.col[7] : warned ? t.col[10] : button ? t.col[9] : t.col[5];
    if (disabled) col.w *= 0.5f;
  }
  const float depth = lit ? 7 * s : button ? 6 * s : 3.5f * s;
  ImDrawList *dl = ImGui::GetWindowDrawList();
  plastic_pill(dl, ImVec2(pos.x + 3 * s, pos.y + s), ImVec2(pos.x + w - 8 * s, pos.y + h - 3 * s), 0.5f * h, col, depth,
               lit || button ? 1.0f : 0.6f, s, lit && !disabled);
  if (guarded)
    ui_confirm_draw(dl, ImVec2(pos.x + 3 * s, pos.y + s), ImVec2(pos.x + w - 8 * s, pos.y + h - 3 * s), 0.5f * h, s,
                    loses);

  // Lit rows use one highlight ink and unlit buttons the other; a lit, enabled warning takes the
  // buttons' ink because its pill keeps the warning colour.
  const ImU32 hl = t.packed[lit && !(warned && !disabled) ? 2 : 3];
  ImU32 c_label = t.packed[0], c_value = t.packed[changed ? 6 : 5], c_mark = t.packed[9];
  if (disabled)
    c_label = c_value = c_mark = t.packed[1];
  else if (button || lit)
    c_label = c_value = c_mark = hl;
  const float ty = pos.y + (h - F) / 2 - s;
  const float cy = ty + 0.52f * F;
  float value_end = E;
  // Remembers the vertex count, so that drawn_box can measure just what is added from here on.
  const int side_from = dl->VtxBuffer.Size;
  if (lr && !shown_value.empty()) {
    const float hh = 0.75f * kArrowW * F;
    dl->AddTriangleFilled(ImVec2(xR, cy - hh), ImVec2(xR + kArrowW * F, cy), ImVec2(xR, cy + hh), c_mark);
    dl->AddTriangleFilled(ImVec2(xL + kArrowW * F, cy - hh), ImVec2(xL, cy), ImVec2(xL + kArrowW * F, cy + hh),
                          c_mark);
    value_end = xR - 0.55f * F;
    // A click on an arrow turns the activation (2) into a step of -1 or +1; elsewhere on the row
    // it stays 2.
    if (pressed && click_side != 0) result = click_side;
  }
  if (link) {
    const ImVec2 pts[3] = {ImVec2(E - 0.2f * F, cy - 0.22f * F), ImVec2(E, cy), ImVec2(E - 0.2f * F, cy + 0.22f * F)};
    dl->AddPolyline(pts, 3, c_mark, 0, 2.6f * s);
    // Right opens a link like an activation. No item was activated as far as ImGui knows, so
    // menu_sfx_frame would stay silent and the sound is played here.
    if (result == 1) {
      result = 2;
      menu_sfx_play(2);
    }
    value_end = E - 0.75f * F;
  }
  g_value_x = 0;
  if (!shown_value.empty()) {
    g_value_x = value_end - value_w;
    dl->AddText(ImVec2(g_value_x, ty), c_value, shown_value.c_str());
  }
  g_value_cy = cy;

  g_last_box.side = drawn_box(dl, side_from);

  // The label ends before whatever the row draws on its right: the left
  // arrow of a row stepped with arrows, else its value or link mark.
  const float label_x = pos.x + 0.66f * h;
  const bool has_side = !shown_value.empty() || lr || link;
  const float side_x = lr && !shown_value.empty() ? xL : shown_value.empty() ? value_end : g_value_x;
  const float room = side_x - label_x - (has_side ? 0.7f : 0.2f) * F;
  const int label_from = dl->VtxBuffer.Size;
  draw_label(dl, ImVec2(label_x, ty), room, h, c_label, upper ? i18n_upper(shown_label.c_str()) : shown_label);
  g_last_box.label = drawn_box(dl, label_from);
  g_last_box.row = OptRowBox::Box{pos.x, pos.y, pos.x + w, pos.y + h};

  // Undoes the one or two IDs pushed at the top. Drawing went through the draw list, so ImGui's
  // last item is still this row's button, which opt_radio, opt_child_begin and opt_focus_item rely
  // on.
  ImGui::PopID();
  if (n > 0) ImGui::PopID();
  return result;
}

// Closes what opt_begin opened, the spacing style first and then the child window, and settles the
// description before the right pane is drawn. Both opt_end and opt_split start with it.
void left_pane_end(void) {
  ImGui::PopStyleVar();
  // Room under the last row, so a list scrolled to its end does not leave
  // that row touching the pane's edge.
  ImGui::Dummy(ImVec2(1, 8 * g_scale));
  // Test scrolling of a page's rows, as a fraction of their scroll range:
  // the rows are the part of a page that scrolls.
  static const char *const scroll = getenv("CORVHOST_MENU_SCROLL");
  if (scroll) ImGui::SetScrollY(float(atof(scroll)) * ImGui::GetScrollMaxY());
  if (g_pane_focus) stick_scroll();
  ImGui::EndChild();
  // The description is the lit row's; a hovered one stands in only while
  // no row has the focus. While the light is outside the rows (on a tab)
  // the pane tells of no row.
  if (!g_desc_focus.empty())
    g_desc_shown = g_desc_focus;
  else if (g_light_away)
    g_desc_shown.clear();
  else if (!g_desc_hover.empty())
    g_desc_shown = g_desc_hover;
  else if (g_desc_shown.empty())
    g_desc_shown = g_desc_first;
}

// Opens the right pane beside the left one. The caller ends the child; g_pane_focus is cleared so
// that the left pane's focus does not make this one scroll.
void right_pane_begin(const char *id, ImGuiWindowFlags flags) {
  const float s = g_scale;
  g_pane_focus = false;
  ImGui::SameLine(0, 0);
  const ImVec2 c = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  avail.y = fmaxf(avail.y - 24 * s, 1.0f);  // as the left pane (opt_begin)
  plastic_well(ImGui::GetWindowDrawList(), ImVec2(c.x + 18 * s, c.y - 6 * s),
               ImVec2(c.x + avail.x + 6 * s, c.y + avail.y + 6 * s), s);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 24 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14 * s, 6 * s));
  ImGui::BeginChild(id, ImVec2(0, avail.y), ImGuiChildFlags_AlwaysUseWindowPadding, flags);
  // The padding is read when the child begins, so it can be popped at once and does not reach
  // windows nested inside.
  ImGui::PopStyleVar();
}

}  // namespace

// Starts a page: rows follow, then either opt_end, or opt_split with more rows and opt_split_end.
// One of those two has to close it, because the ID pushed here is popped there.
void opt_begin(const char *id, float scale, bool) {
  const float s = g_scale = scale;
  pointer_moved();  // follows the pointer in every frame a page is drawn
  g_take_first = g_focus_req;
  // Drops a move ImGui still has pending, which could otherwise take the focus away from the row
  // about to receive it.
  if (g_focus_req) ImGui::NavMoveRequestCancel();
  g_focus_req = false;
  g_indent = g_child_depth = 0;
  g_next_needs[0] = 0;
  g_desc_hover.clear();
  g_desc_focus.clear();
  g_hov_set = g_foc_set = g_left_hov_set = g_left_foc_set = false;
  g_row_h = 1.9f;
  g_listed = false;
  // Has to be saved before the reset below; opt_list_begin reserves space from it.
  g_desc_max_last = g_desc_max;
  g_desc_max = 0;
  // Another page ID means that the remembered row, the description and its measurements belong to
  // a different page, so they are dropped and the rows start at the top.
  g_page_new = g_page_id != id;
  if (g_page_new) {
    g_page_id = id;
    g_last_lit.clear();
    g_desc_shown.clear();
    g_desc_max_last = 0;
    g_desc_w = 0;
  }
  const ImVec2 c = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // The wells reach 6 s past their panes; the panes stop that much short of
  // the page's bottom, so the wells end above the window's rim instead of
  // covering it and leaving a bright piece of it between them.
  avail.y = fmaxf(avail.y - 24 * s, 1.0f);
  const float w = 0.48f * avail.x;
  plastic_well(ImGui::GetWindowDrawList(), ImVec2(c.x - 6 * s, c.y - 6 * s),
               ImVec2(c.x + w + 6 * s, c.y + avail.y + 6 * s), s);
  ImGui::PushID(id);
  // Flattened navigation lets the focus pass between these rows and the items of the parent
  // window.
  ImGui::BeginChild("##rows", ImVec2(w, avail.y), ImGuiChildFlags_NavFlattened);
  if (g_page_new) ImGui::SetScrollY(0);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4 * s));
  g_desc_first.clear();
  g_ids.clear();
  g_pane = 0;
  g_stick_used = g_pane_focus = false;
}

void opt_end(void) {
  left_pane_end();
  // The description pane takes no part in navigation, so the focus cannot get lost in it; the
  // right stick still scrolls it.
  right_pane_begin("##desc", ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus);
  opt_desc_text();
  stick_scroll();
  ImGui::EndChild();
  ImGui::PopID();
}

// Turns the right pane into a second set of rows. The left pane's hover and focus are set aside,
// and the collecting starts afresh so that the two can be ranked in opt_desc_text.
void opt_split(void) {
  left_pane_end();
  g_left_hover = g_desc_hover;
  g_left_focus = g_desc_focus;
  g_left_hov_set = g_hov_set;
  g_left_foc_set = g_foc_set;
  g_desc_hover.clear();
  g_desc_focus.clear();
  g_hov_set = g_foc_set = false;
  right_pane_begin("##right", 0);
  g_pane = 1;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4 * g_scale));
  g_indent = 0;
}

// Counterpart of opt_split: pops its spacing, then closes the child and the page ID of opt_begin.
void opt_split_end(void) {
  ImGui::PopStyleVar();
  stick_scroll();
  ImGui::EndChild();
  ImGui::PopID();
}

void opt_desc_text(void) {
  // With a list on the right, rows on both sides can offer text. Focus goes before hover and the
  // right pane before the left; otherwise the last text stays. Without a list, left_pane_end has
  // already chosen.
  if (g_listed) {
    if (g_foc_set)
      g_desc_shown = g_desc_focus;
    else if (g_left_foc_set)
      g_desc_shown = g_left_focus;
    else if (g_light_away)
      g_desc_shown.clear();
    else if (g_hov_set)
      g_desc_shown = g_desc_hover;
    else if (g_left_hov_set)
      g_desc_shown = g_left_hover;
    else if (g_desc_shown == g_desc_first)
      g_desc_shown.clear();
  }
  ImGui::PushFont(nullptr, GImGui->FontSizeBase * 1.3f);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(g_desc_shown.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

// Opens a list that grows with its rows up to a limit, leaving room below for the description. To
// be called between opt_split and opt_split_end, with opt_list_end closing it.
void opt_list_begin(void) {
  const float s = g_scale;
  ImGuiWindow *win = ImGui::GetCurrentWindow();
  // Leaves out the scrollbar's width even while none is shown, so the measured wrapping does not
  // change when one appears.
  g_desc_w = ImGui::GetContentRegionAvail().x - (win->ScrollbarY ? 0 : ImGui::GetStyle().ScrollbarSize);
  g_listed = true;
  const float d = fmaxf(g_desc_max_last, 2.6f * ImGui::GetFontSize());
  const float avail = ImGui::GetContentRegionAvail().y;
  // What is left after the description, the divider and the spacings, but at least 35 %. At scale
  // 1 with 600 available, a description of 200 and a spacing of 4, the list gets 600 - 226 = 374;
  // a description of 450 would leave 124, so it gets 210.
  const float hmax = fmaxf(avail - (d + 14 * s + 2 * ImGui::GetStyle().ItemSpacing.y + 4 * s), 0.35f * avail);
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, hmax));
  ImGui::BeginChild("##list", ImVec2(0, 0), ImGuiChildFlags_NavFlattened | ImGuiChildFlags_AutoResizeY);
  // From here the flag speaks for the list alone, and opt_list_end scrolls it only if one of its
  // rows has the focus.
  g_pane_focus = false;
}

void opt_list_end(void) {
  const float s = g_scale;
  if (g_pane_focus) stick_scroll();
  ImGui::EndChild();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImDrawList *dl = ImGui::GetWindowDrawList();
  // A dark line with a lighter one just under it reads as an engraved groove. Both are drawn
  // directly, so the Dummy below has to reserve the 14 scaled pixels that opt_list_begin counted
  // on.
  dl->AddLine(ImVec2(p.x + 4 * s, p.y + 6 * s), ImVec2(p.x + w - 4 * s, p.y + 6 * s), IM_COL32(0, 0, 0, 0x6e), 1.5f * s);
  ImVec4 c = plastic_theme().col[14];
  c.w *= 0.45f;
  dl->AddLine(ImVec2(p.x + 4 * s, p.y + 7.5f * s), ImVec2(p.x + w - 4 * s, p.y + 7.5f * s), ImGui::GetColorU32(c),
              1.2f * s);
  ImGui::Dummy(ImVec2(0, 14 * s));
}

void opt_section(const char *title) {
  if (g_collect) return;
  // No gap above a title that is the first thing in the pane.
  if (ImGui::GetCursorPosY() > ImGui::GetStyle().WindowPadding.y + 1) ImGui::Dummy(ImVec2(0, 10 * g_scale));
  ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme().packed[4]);
  ImGui::TextUnformatted(i18n_upper(L(title)).c_str());
  ImGui::PopStyleColor();
}

// Call it right after the parent row, whose rectangle is still ImGui's last item. Nested calls
// only count the depth, so the outermost parent owns the rail.
void opt_child_begin(bool on) {
  if (g_collect) return;
  if (g_child_depth++ == 0) {
    ImGuiContext &g = *GImGui;
    const ImRect r = g.LastItemData.Rect;
    g_rail_top = r.GetCenter().y - g_scale;
    g_rail_x = r.Min.x - 4 * g_scale;
    g_rail_stub = r.Min.x + 1.5f * g_scale;
    g_rail_end = g_rail_top;
    g_rail_on = on;
  }
}

void opt_child_end(void) {
  if (g_collect || g_child_depth <= 0) return;
  // Draws once the outermost level closes, and not at all when no child row was drawn, as the end
  // then still equals the top.
  if (--g_child_depth != 0 || !(g_rail_top < g_rail_end)) return;
  const float s = g_scale;
  const float t = fmaxf(2 * s, 1.0f);
  ImVec4 c = g_rail_on ? plastic_theme().col[15] : plastic_theme().col[14];
  if (!g_rail_on) c.w *= 0.5f;
  float x = floorf(g_rail_x), top = floorf(g_rail_top), end = floorf(g_rail_end);
  // A line with an odd width is moved half a pixel so its edges fall on pixel borders: at scale
  // 1.5 the width is 3 and the shift applies, at scale 1 it is 2 and none is needed.
  if (int(roundf(t)) % 2 == 1) x += 0.5f, top += 0.5f, end += 0.5f;
  ImDrawList *dl = ImGui::GetWindowDrawList();
  ImVec2 cmin = dl->GetClipRectMin(), cmax = dl->GetClipRectMax();
  // The rail lies 4 scaled pixels left of the parent row, where the pane's clipping could cut it
  // off, so the clip area is widened on that side.
  dl->PushClipRect(ImVec2(cmin.x - 6 * s, cmin.y), cmax, false);
  const ImU32 col = ImGui::GetColorU32(c);
  dl->AddLine(ImVec2(x, top), ImVec2(x, end), col, t);
  dl->AddLine(ImVec2(x - 0.5f * t, top), ImVec2(g_rail_stub, top), col, t);
  dl->AddLine(ImVec2(x - 0.5f * t, end), ImVec2(g_rail_stub, end), col, t);
  dl->PopClipRect();
}

// Relative, and held at 0 if more is taken away than was added.
void opt_indent(int d) { g_indent = g_indent + d < 0 ? 0 : g_indent + d; }
void opt_compact(void) { g_row_h = 1.4f; }
// Applies to the next two rows: the first takes the left half, the second is placed beside it.
void opt_pair_next(void) { g_half = 1; }
OptRowBox opt_last_row_box(void) { return g_last_box; }

void opt_last_value_pos(float *x, float *cy) {
  *x = g_value_x;
  *cy = g_value_cy;
}

// Call before the row. It is still drawn and can hold the focus, so its description can be read,
// but it returns 0.
void opt_disable_next(void) { g_next_disabled = true; }
void opt_mark_next(void) { g_next_mark = true; }
void opt_warn_next(void) { g_next_warn = true; }
void opt_loses_next(void) { g_next_loses = true; }

// The rows up to opt_confirm_end become answers numbered from 0, and `safe` is passed on to
// ui_confirm_begin. The return value is kept because row() and opt_confirm_back need to know
// whether keys may answer.
void opt_confirm_begin(int safe, const char *tag) {
  if (g_collect) return;
  g_confirm_keys = ui_confirm_begin(ImGui::GetID("##confirm"), safe, false, tag);
  g_confirm_on = true;
  g_confirm_id++;
  g_confirm_answer = 0;
}

void opt_confirm_end(void) { g_confirm_on = false; }

bool opt_confirm_back(void) {
  if (g_collect || !g_confirm_keys || !opt_pressed_back()) return false;
  // The press is the confirmation's: nothing under it (the window it sits
  // in) sees it in this frame.
  const ImGuiID owner = ImGui::GetID("##confirm");
  // Locking makes checks that name no owner fail too, so a later opt_pressed_back in this frame
  // returns false and menu_sfx_frame does not play the sound a second time.
  ImGui::SetKeyOwner(ImGuiKey_Escape, owner, ImGuiInputFlags_LockThisFrame);
  ImGui::SetKeyOwner(ImGuiKey_GamepadFaceRight, owner, ImGuiInputFlags_LockThisFrame);
  menu_sfx_play(3);
  return true;
}

void opt_light_away(void) { g_light_away = true; }
void opt_button_next(void) { g_row_button = true; }
void opt_own_next(void) { g_next_own = true; }
void opt_shown_next(void) { g_label_shown = g_value_shown = true; }
// Puts the reason in front of the row's description. It shows only together with opt_disable_next;
// an enabled row discards it.
void opt_needs_next(const char *name, const char *value) {
  if (value)
    snprintf(g_next_needs, sizeof g_next_needs, L("Needs %s set to %s."), L(name), L(value));
  else
    snprintf(g_next_needs, sizeof g_next_needs, L("Needs %s."), L(name));
}

// Any result flips the value, so left, right and activation do the same.
bool opt_toggle(const char *label, bool *v, bool def, const char *desc) {
  g_lr_row = true;
  if (row(label, *v ? "On" : "Off", *v != def, desc, false, false, false) == 0) return false;
  *v = !*v;
  menu_sfx_play(1);
  return true;
}

bool opt_choice(const char *label, int *v, const char **names, int count, int def, const char *desc, bool wrap) {
  return opt_preview(label, v, names, count, def, desc, wrap, false);
}

bool opt_preview(const char *label, int *v, const char **names, int count, int def, const char *desc, bool wrap,
                 bool preview) {
  // A stored value outside the list is shown as the first name, and stepping starts from there.
  const int index = *v >= 0 && *v < count ? *v : 0;
  // Read before row() clears the mark, since preview_row needs it as an argument.
  const bool disabled = g_next_disabled;
  if (preview && preview_scanning()) {
    g_next_disabled = false;
    return preview_row(label, v, names, count, def, desc, wrap, disabled);
  }
  const int at = int(g_rows.size());
  const int r = row(label, names[index], index != def, desc, false, !preview, preview);
  if (preview) {
    // Passes the row's index when the keys opened the preview and -1 when the pointer did.
    if (r == 2 && !g_collect) preview_open(label, g_row_focus == at && GImGui->NavCursorVisible ? at : -1);
    return false;
  }
  if (r == 0) return false;
  // With four names and index 3, activation gives 4, which wraps to 0 if `wrap` is set and is held
  // at 3 otherwise. Right is always held at 3, and then nothing is reported as changed.
  int n = r == 2 ? index + 1 : index + r;
  if (wrap && r == 2)
    n %= count;
  else
    n = ImClamp(n, 0, count - 1);
  if (n == index) return false;
  menu_sfx_play(1);
  *v = n;
  return true;
}

bool opt_slider(const char *label, float *v, float min, float max, float step, float def, const char *fmt,
                const char *desc) {
  char text[64];
  snprintf(text, sizeof text, L(fmt), double(*v));
  g_value_shown = true;
  // The tolerance of a hundredth of a step keeps rounding errors from marking a default value as
  // changed.
  const int r = row(label, text, fabsf(*v - def) > 0.01f * step, desc, false, true, false);
  if (r == 0) return false;
  // Snaps to the grid before stepping: with a step of 0.05, 0.52 becomes 0.50 and then 0.55 to the
  // right or 0.45 to the left.
  float n = roundf(*v / step) * step + (r == 2 ? step : float(r) * step);
  // Activation past the maximum goes round to the minimum, so a slider can be worked with one
  // button; left and right stop at the ends.
  if (r == 2 && n > max + 0.01f * step) n = min;
  n = ImClamp(n, min, max);
  if (fabsf(n - *v) > 0.01f * step) menu_sfx_play(1);
  *v = n;
  return true;
}

// Steps like opt_slider but in whole numbers, and returns true only when the value changed.
// `min_text`, if given, replaces the number at the minimum.
bool opt_int(const char *label, int *v, int min, int max, int step, int def, const char *fmt, const char *desc,
             const char *min_text) {
  char text[96];
  if (min_text && *v == min)
    snprintf(text, sizeof text, "%s", L(min_text));
  else
    snprintf(text, sizeof text, L(fmt), *v);
  g_value_shown = true;
  const int r = row(label, text, *v != def, desc, false, true, false);
  if (r == 0) return false;
  int d = r == 2 ? step : r * step;
  // Holding speeds up long ranges only: 0 to 100 by 1 spans more than 40 steps and moves by 10,
  // while 0 to 100 by 5 has 20 steps and keeps moving by 5.
  if (g_held && (max - min) > 40 * step) d *= 10;
  int n = *v + d;
  if (r == 2 && n > max) n = min;
  n = ImClamp(n, min, max);
  if (n == *v) return false;
  menu_sfx_play(1);
  *v = n;
  return true;
}

bool opt_button(const char *label, const char *desc) {
  g_row_button = true;
  return row(label, "", false, desc, false, false, false) == 2;
}

bool opt_radio(const char *label, bool on, const char *desc) {
  // Saved because row() clears the mark and the ring's colour is chosen afterwards.
  const bool disabled = g_next_disabled;
  const int r = row(label, "", false, desc, false, false, false);
  if (g_collect) return false;
  ImGuiContext &g = *GImGui;
  const ImRect rect = g.LastItemData.Rect;
  const float s = g_scale, F = ImGui::GetFontSize(), rad = 0.32f * F;
  const bool lit = row_lit(ImGui::IsItemFocused(), ImGui::IsItemHovered());
  const PlasticTheme &t = plastic_theme();
  const ImVec2 c(rect.Max.x - 16 * s - rad, rect.GetCenter().y);
  ImDrawList *dl = ImGui::GetWindowDrawList();
  dl->AddCircle(c, rad, t.packed[disabled ? 1 : lit ? 2 : 9], 0, 2.2f * s);
  if (on) dl->AddCircleFilled(c, 0.55f * rad, lit ? t.packed[2] : ImGui::GetColorU32(t.col[6]));
  // Choosing the option that is already on reports nothing.
  return r == 2 && !on;
}

bool opt_action(const char *label, const char *value, const char *desc, bool button, bool changed) {
  // An earlier opt_button_next stands; otherwise the button look is given only to a row without a
  // value. `button` also puts the label in capitals, with or without a value.
  if (!g_row_button) g_row_button = (!value || !*value) ? button : false;
  return row(label, value ? value : "", changed, desc, button, false, false) == 2;
}

bool opt_link(const char *label, const char *desc, const char *value) {
  return row(label, value ? value : "", false, desc, false, false, true) == 2;
}

bool opt_text(const char *label, char *buf, size_t size, const char *placeholder, const char *desc) {
  const ImGuiID id = ImGui::GetID(label);
  // Shown as a plain row until it is activated; the input field takes its place from the next
  // frame. While collecting it stays a row even if it is being edited, so its value gets listed.
  if (g_text_editing != id || g_collect) {
    g_value_shown = true;
    if (row(label, buf[0] ? buf : L(placeholder), false, desc, false, false, false) == 2 && !g_collect) {
      g_text_editing = id;
      g_text_countdown = 2;
    }
    return false;
  }
  ImGui::PushID(label);
  ImGui::SetNextItemWidth(-1);
  // The focus is requested in two frames because the field becomes active only after the request.
  // Until the count reaches 0, an inactive field is not taken as abandoned.
  if (g_text_countdown > 0) {
    ImGui::SetKeyboardFocusHere();
    g_text_countdown--;
  }
  const bool r = ui_input_text("##text", buf, size, ImGuiInputTextFlags_EnterReturnsTrue, L(placeholder), L(label));
  // The field does not go through row(), so it has to supply the description itself.
  if (ImGui::IsItemFocused()) {
    g_desc_focus = L(desc ? desc : "");
    g_foc_set = true;
  }
  // Editing ends on Enter, on cancel, or when the field is no longer active; an open on-screen
  // keyboard keeps it going, as the field may be inactive meanwhile.
  if (r || ui_input_text_cancelled() || (g_text_countdown == 0 && !ImGui::IsItemActive() && !osk_is_open()))
    g_text_editing = 0;
  ImGui::PopID();
  return r;
}

bool opt_text_editing(const char *label) { return g_text_editing != 0 && g_text_editing == ImGui::GetID(label); }

void opt_focus_first(bool on) { g_focus_req = on; }
void opt_focus_row(int index) { g_focus_row = index; }
// Withdraws the waiting focus requests and tells whether one for the first row was among them.
bool opt_focus_first_left(void) {
  const bool was = g_take_first || g_focus_req;
  g_take_first = g_focus_req = false;
  g_focus_row = -1;
  return was;
}
void opt_focus_next_row(void) { g_focus_next_row = true; }
void opt_focus_item(void) { focus_last_item(true); }

// Moves the light by one row from the registry of the last draw; the move takes effect when row()
// reaches that index. False means that no move was set up.
bool opt_nav_step(int dir) {
  if (g_row_focus < 0 || g_row_focus >= int(g_rows.size())) return false;
  const int pane = g_row_pane[size_t(g_row_focus)];
  // A confirmation's answer that loses progress takes the light only from
  // the answer beside it and by a fresh press: a held key, its repeats and
  // a move from outside the confirmation pass over it.
  const bool fresh = ui_confirm_fresh_step(false) == dir;
  bool passed = false;
  for (int i = g_row_focus + dir; i >= 0 && i < int(g_rows.size()); i += dir) {
    // Rows of the other pane are stepped over: with panes 0, 1, 0 and the focus on the first row,
    // a step down goes to the third.
    if (g_row_pane[size_t(i)] != pane) continue;
    const int group = g_row_confirm[size_t(i)];
    if (g_row_loses[size_t(i)] &&
        !(fresh && i == g_row_focus + dir && group >= 0 && group == g_row_confirm[size_t(g_row_focus)])) {
      passed = true;
      continue;
    }
    g_focus_row = i;
    return true;
  }
  // Nothing past it: the light stays (ImGui's own move would land on it).
  if (passed || dir > 0) {
    // Requests the row that already has the light. This covers the lower end, and a losing answer
    // that was passed over with nothing behind it.
    g_focus_row = g_row_focus;
    return true;
  }
  return false;
}
// Looks the row up by name rather than index, so it is still found after rows were added or
// removed above it. If it is gone, the first enabled row that loses nothing is used, or -1 if
// there is none.
int opt_restore_row(void) {
  for (size_t i = 0; i < g_rows.size(); i++)
    if (g_rows[i] == g_last_lit) return int(i);
  return g_row_first;
}

bool opt_focus_restore(void) {
  const int row = opt_restore_row();
  if (row < 0) return false;
  g_focus_row = row;
  return true;
}

// Has to run before the rows of a frame are drawn; otherwise they are appended to the old ones and
// the indices no longer fit.
void opt_frame_reset(void) {
  g_light_away = false;
  g_rows.clear();
  g_row_pane.clear();
  g_row_confirm.clear();
  g_row_loses.clear();
  g_row_focus = g_row_first = -1;
}

int opt_row_count(void) { return int(g_rows.size()); }
// The pointer leads into the registry and holds only until rows are added or cleared. An index out
// of range gives an empty text.
const char *opt_row_label(int index) {
  return index >= 0 && index < int(g_rows.size()) ? g_rows[size_t(index)].c_str() : "";
}
int opt_first_row(void) { return g_row_first; }
int opt_focused_row(void) { return g_row_focus; }
bool opt_in_right(void) { return g_row_focus >= 0 && g_row_focus < int(g_row_pane.size()) && g_row_pane[size_t(g_row_focus)] == 1; }
bool opt_focused_lr(void) { return g_focused_lr; }
bool opt_item_nav_focused(void) { return ImGui::IsItemFocused() && GImGui->NavCursorVisible; }
bool opt_pressed_back(void) {
  return ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) || ImGui::IsKeyPressed(ImGuiKey_Escape, false);
}
bool opt_pressed_left(void) {
  return pressed_any({ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow}, true);
}

// Runs the page's row calls as a listing into `out`. Indentation is counted from 0 during that
// time, and opt_collect_end restores the page's own.
void opt_collect_begin(std::vector<OptLine> *out) {
  g_collect = out;
  g_collect_indent = g_indent;
  g_indent = 0;
}
void opt_collect_end(void) {
  g_collect = nullptr;
  g_indent = g_collect_indent;
}
bool opt_collecting(void) { return g_collect != nullptr; }

void menu_sfx_tab_item(void) {
  // Remembers the tab just submitted, so that menu_sfx_frame gives it the tab sound. Tabs beyond
  // the sixteenth get the ordinary click sound.
  if (g_ntab_ids < 16) g_tab_ids[g_ntab_ids++] = GImGui->LastItemData.ID;
}
void menu_sfx_click_silent(void) { g_click_silent = true; }

// Picks at most one general sound a frame: Back first, then an activation or click, then a move of
// the focus. It belongs after the rows and tabs, since it uses up the flags and IDs they left.
void menu_sfx_frame(bool allow_back) {
  static ImGuiContext *seen_ctx = nullptr;
  static ImGuiID seen_nav = 0;
  const bool silent = g_click_silent, off = g_off_press;
  g_click_silent = g_off_press = false;
  ImGuiContext &g = *GImGui;
  // In a new context the first focus is not a move, so the remembered one is forgotten.
  if (seen_ctx != &g) {
    seen_ctx = &g;
    seen_nav = 0;
  }
  int dev = 0, slot = 0, ms = 0;
  const bool capture = bind_capture_active(&dev, &slot, &ms);
  if (!capture && !ui_text_busy()) {
    if (allow_back && opt_pressed_back()) {
      menu_sfx_play(3);
    } else {
      ImGuiID item = 0;
      if (!off && !silent) {
        item = g.NavActivatePressedId;
        // A mouse press is matched with the item hovered in the frame before; scrollbars are
        // excluded because dragging one activates nothing.
        if (item == 0 && ImGui::IsMouseClicked(ImGuiMouseButton_Left, false) && g.HoveredIdPreviousFrame != 0) {
          item = g.HoveredIdPreviousFrame;
          if (ImGuiWindow *w = g.HoveredWindow)
            if (item == ImGui::GetWindowScrollbarID(w, ImGuiAxis_X) || item == ImGui::GetWindowScrollbarID(w, ImGuiAxis_Y))
              item = 0;
        }
      }
      if (item != 0) {
        bool tab = false;
        for (int i = 0; i < g_ntab_ids; i++) tab |= g_tab_ids[i] == item;
        menu_sfx_play(tab ? 1 : 2);
      } else if (g.NavCursorVisible && g.NavId != 0 && seen_nav != 0 && g.NavId != seen_nav) {
        menu_sfx_play(0);
      }
    }
  }
  // Updated even while sounds are held back, so a move made during a capture or text entry is not
  // sounded afterwards.
  seen_nav = g.NavId;
  g_ntab_ids = 0;
  menu_sfx_idle_check();
}
