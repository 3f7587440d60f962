// Live preview: one video option tried over the running game. The bar never
// owns the setting: each frame it runs the page that holds the row invisibly
// (collect mode), and the row hands its value over through preview_row,
// which applies the pending step there. So the setting changes exactly where
// the page would change it, with the page's own side effects.
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/i18n/i18n.h"
#include "ui/menu/menu_pages.h"
#include "ui/menu/menu_sfx.h"
#include "ui/menu/menu_style.h"
#include "ui/menu/menu_tabs.h"
#include "ui/menu/opt_rows.h"
#include "ui/toolkit/plastic.h"

namespace {

// State of the single preview, kept in P between frames and rebuilt whole by preview_open. Input
// handling leaves requests in it, preview_row carries them out during the scan and copies back
// what the row reported, and draw_bar only reads the result.
struct PreviewState {
  bool active = false;
  bool scanning = false;
  bool seen = false;
  std::string label;
  int32_t row = -1;
  // Stays -1 until the first scan finds the row, then holds the index that cancelling goes back
  // to.
  int32_t initial = -1;
  int32_t cur = 0;
  int32_t count = 0;
  int32_t def = 0;
  bool wrap = false;
  bool disabled = false;
  // A pending move of -1 or +1 and, in pick, a pending absolute index. Both last until the next
  // matching preview_row, where pick wins over step.
  int32_t step = 0;
  int32_t pick = -1;
  std::string value;
  std::string desc;
  // The caption and note are one-shot: preview_text fills them and the next preview_row empties
  // them, whether or not it is the previewed row.
  std::string caption;
  std::string note;
  bool confirm = false;
  // Answer lit in the question: 0 is Yes, 1 is No.
  int32_t choice = 0;
};
PreviewState P;

float g_inset_l = 0, g_inset_r = 0, g_inset_b = 0;
bool g_top = false;

// 0 left chevron, 1 right chevron, 2 Return, 3 Reset to default, 4 Yes, 5 No,
// 6 Apply. Kept across frames: a click hits what the last frame drew.
ImRect g_hit[7] = {ImRect(-1, -1, -1, -1), ImRect(-1, -1, -1, -1), ImRect(-1, -1, -1, -1), ImRect(-1, -1, -1, -1),
                   ImRect(-1, -1, -1, -1), ImRect(-1, -1, -1, -1), ImRect(-1, -1, -1, -1)};

const ImU32 kDim = 0xc8748a96;
const ImU32 kShadow = 0x78000000;

bool pressed_any(std::initializer_list<ImGuiKey> keys, bool repeat) {
  for (ImGuiKey k : keys)
    if (ImGui::IsKeyPressed(k, repeat)) return true;
  return false;
}

ImVec4 alpha(ImVec4 c, float a) { return ImVec4(c.x, c.y, c.z, a); }

// Text with its drop shadow; `bold` draws a second copy a little to the right.
void shadowed(ImDrawList *dl, ImFont *font, float size, ImVec2 p, ImU32 col, const char *text, float o, bool bold,
              float wrap = 0) {
  // The shadow goes first so that the text covers it.
  dl->AddText(font, size, ImVec2(p.x + o, p.y + o), kShadow, text, nullptr, wrap);
  dl->AddText(font, size, p, col, text, nullptr, wrap);
  if (bold) dl->AddText(font, size, ImVec2(p.x + 0.6f * o, p.y), col, text, nullptr, wrap);
}

// The order of `tip` and `open` gives the direction: a tip left of the open end points left, a tip
// right of it points right.
void chevron(ImDrawList *dl, float tip, float open, float cy, float hh, ImU32 col, float th) {
  const ImVec2 pts[3] = {ImVec2(open, cy - hh), ImVec2(tip, cy), ImVec2(open, cy + hh)};
  dl->AddPolyline(pts, 3, col, 0, th);
}

struct button_style {
  ImFont *font;
  float B, hb, s;
};

// One button of the bar; `arrow` adds the back arrow before the text. Returns
// its width; the hit rectangle is stored under `hit`.
float bar_button(ImDrawList *dl, const button_style &st, float x, float top, const char *text, bool enabled,
                 bool selected, bool arrow, int hit, bool right_aligned) {
  // Translated before upper-casing, and measured in that final form, so the width fits the text
  // that is drawn.
  const std::string up = i18n_upper(L(text));
  const float B = st.B, hb = st.hb, s = st.s;
  const float tw = st.font->CalcTextSizeA(B, FLT_MAX, 0, up.c_str()).x;
  // 0.8 B of padding on each side, plus 0.85 B for the arrow: with B = 20 and a text 100 wide, an
  // arrow button is 100 + 32 + 17 = 149 wide.
  const float w = tw + 1.6f * B + (arrow ? 0.85f * B : 0);
  // For a right-aligned button the caller passes the right edge as x.
  if (right_aligned) x -= w;
  const ImRect r(x, top, x + w, top + hb);
  // Stored for disabled buttons too, so preview_draw has to check again whether the action is
  // allowed.
  g_hit[hit] = r;
  const bool mouse_in = r.Contains(ImGui::GetIO().MousePos);
  const bool lit = enabled && (selected || mouse_in);
  const PlasticTheme &t = plastic_theme();
  ImVec4 col = lit ? t.col[6] : t.col[9];
  if (!enabled) col.w *= 0.5f;
  plastic_pill(dl, r.Min, r.Max, 0.5f * hb, col, lit ? 7 * s : 5 * s, 1.0f, s, lit);
  const ImU32 tc = !enabled ? kDim : t.packed[lit ? 2 : 3];
  float tx = x + 0.8f * B;
  const float ty = top + (hb - B) / 2 - s;
  if (arrow) {
    const float ay = ty + 0.55f * B, th = fmaxf(2.6f * s, 1.5f);
    dl->AddLine(ImVec2(tx, ay), ImVec2(tx + 0.55f * B, ay), tc, th);
    const ImVec2 head[3] = {ImVec2(tx + 0.24f * B, ay - 0.24f * B), ImVec2(tx, ay), ImVec2(tx + 0.24f * B, ay + 0.24f * B)};
    dl->AddPolyline(head, 3, tc, 0, th);
    tx += 0.85f * B;
  }
  dl->AddText(st.font, B, ImVec2(tx, ty), tc, up.c_str());
  return w;
}

void draw_bar(float s, ImFont *font, ImFont *big) {
  const ImGuiIO &io = ImGui::GetIO();
  const float W = io.DisplaySize.x, H = io.DisplaySize.y;
  const float F = ImGui::GetFontSize();
  const float T = 1.2f * F, B = 0.95f * F, hb = 1.75f * B, p = fmaxf(48 * s, 20.0f);
  // The larger side inset is applied on both sides, which keeps the bar centred. At W = 1920, s =
  // 1 and no insets the margin is max(18, 96) = 96.
  const float m = fmaxf(fmaxf(g_inset_l, g_inset_r) + 18 * s, 0.05f * W);
  const float x1 = m + p, x2 = W - m - p;
  const float dsize = 0.9f * F;
  const float dh = P.desc.empty() ? 0 : font->CalcTextSizeA(dsize, FLT_MAX, x2 - x1, P.desc.c_str()).y;
  // The layout is worked out from the bottom edge upwards, so a longer description raises the
  // panel's top and leaves the buttons in place.
  float bottom = H - 18 * s - g_inset_b;
  float btop = bottom - 0.7f * p - hb;
  float sep = btop - 0.6f * F;
  float dtop = sep - 0.6f * F - dh;
  float ttop = dtop - 0.3f * F - T;
  float ptop = ttop - 0.6f * p;
  // For the top placement the finished layout is shifted as one block until the panel starts at 18
  // * s: with s = 1 and ptop = 700, d is -682 for each edge.
  if (g_top) {
    const float d = 18 * s - ptop;
    bottom += d, btop += d, sep += d, dtop += d, ttop += d, ptop += d;
  }
  const PlasticTheme &t = plastic_theme();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  dl->PushClipRectFullScreen();
  plastic_add(dl, ImVec2(m, ptop), ImVec2(W - m, bottom), 26 * s, alpha(t.col[0], 0.62f), PLASTIC_SLAB, 10 * s, 0.3f,
              alpha(t.col[1], 0.62f), 0, t.patch_size * s);
  plastic_add(dl, ImVec2(m + 6 * s, ptop + 6 * s), ImVec2(W - m - 6 * s, bottom - 6 * s), 20 * s, t.col[3],
              PLASTIC_RING, 6 * s, 1.0f, t.col[4], 10 * s, 0);

  // Title and the value between its chevrons.
  const float o = fmaxf(0.05f * T, 1.0f);
  shadowed(dl, big, T, ImVec2(x1, ttop), t.packed[8], i18n_upper(L(P.label.c_str())).c_str(), o, false);
  const float cy = ttop + 0.55f * T;
  // The value row is laid out from right to left: the right chevron stays at x2 and a wider value
  // pushes the left chevron further left.
  const float r_open = x2 - 0.11f * T;
  const float vw = big->CalcTextSizeA(T, FLT_MAX, 0, P.value.c_str()).x;
  const float v_end = r_open - 0.55f * T;
  const float v_start = v_end - vw;
  const float l_tip = v_start - 0.55f * T - 0.11f * T;
  const float l_open = l_tip + 0.11f * T;
  // A value that differs from the default gets its own colour; a disabled row is dimmed either
  // way.
  const ImU32 vcol = P.disabled ? kDim : t.packed[P.cur == P.def ? 5 : 6];
  shadowed(dl, big, T, ImVec2(v_start, ttop), vcol, P.value.c_str(), o, true);
  // The click areas reach well past the thin chevron lines, about 0.9 T wide and T high.
  g_hit[0] = ImRect(l_tip - 0.5f * T, cy - 0.5f * T, l_tip + 0.41f * T, cy + 0.5f * T);
  g_hit[1] = ImRect(r_open - 0.3f * T, cy - 0.5f * T, r_open + 0.61f * T, cy + 0.5f * T);
  // With wrap on, both ends stay open because preview_row carries the step round.
  const bool can_l = !P.disabled && (P.cur > 0 || P.wrap);
  const bool can_r = !P.disabled && (P.cur < P.count - 1 || P.wrap);
  const ImVec2 mouse = io.MousePos;
  auto chev_col = [&](bool can, int hit) {
    if (!can) return kDim;
    return g_hit[hit].Contains(mouse) ? ImGui::GetColorU32(t.col[6]) : t.packed[9];
  };
  const float hh = 0.22f * T, th = fmaxf(2.6f * s, 1.5f);
  chevron(dl, l_tip, l_open, cy, hh, chev_col(can_l, 0), th);
  chevron(dl, x2, r_open, cy, hh, chev_col(can_r, 1), th);

  if (!P.desc.empty())
    shadowed(dl, font, dsize, ImVec2(x1, dtop), t.packed[1], P.desc.c_str(), fmaxf(0.045f * F, 1.0f), false,
             x2 - x1);

  // The engraved separator.
  dl->AddLine(ImVec2(x1, sep), ImVec2(x2, sep), 0x6e000000, 1.5f * s);
  ImVec4 rim = t.col[14];
  rim.w *= 0.45f;
  dl->AddLine(ImVec2(x1, sep + 1.5f * s), ImVec2(x2, sep + 1.5f * s), ImGui::GetColorU32(rim), 1.2f * s);

  // The normal buttons and the question's buttons replace each other, so old rectangles must go or
  // a click could hit a button that is no longer drawn. The empty rectangle at -1 contains no
  // point, and preview_peek reports it as absent.
  for (int i = 2; i < 7; i++) g_hit[i] = ImRect(-1, -1, -1, -1);
  const button_style st{font, B, hb, s};
  if (!P.confirm) {
    bar_button(dl, st, x1, btop, "Return", true, false, true, 2, false);
    const float aw = bar_button(dl, st, x2, btop, "Apply", true, false, false, 6, true);
    // Placed by the width Apply really took, since translated texts differ in length.
    bar_button(dl, st, x2 - aw - 0.6f * F, btop, "Reset to default", P.cur != P.def && !P.disabled, false, false, 3,
               true);
  } else {
    const float qs = 1.05f * B;
    const char *q = L("Save changes?");
    const float qw = font->CalcTextSizeA(qs, FLT_MAX, 0, q).x;
    shadowed(dl, font, qs, ImVec2(x1, btop + (hb - qs) / 2), t.packed[0], q, fmaxf(0.05f * qs, 1.0f), true);
    const float yx = x1 + qw + 1.2f * F;
    const float yw = bar_button(dl, st, yx, btop, "Yes", true, P.choice == 0, false, 4, false);
    bar_button(dl, st, yx + yw + 0.6f * F, btop, "No", true, P.choice == 1, false, 5, false);
  }
  dl->PopClipRect();
}

// Shared by the scan window and the bar's window. Neither takes mouse input; clicks are matched
// against g_hit instead.
const ImGuiWindowFlags kScanFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                                    ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                                    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavInputs;

}  // namespace

// Only records the request. Value, count and default arrive with the first scan in preview_draw,
// and a label that no row matches closes the preview in that same frame.
void preview_open(const char *label, int row) {
  P = PreviewState{};
  P.active = true;
  P.label = label ? label : "";
  P.row = row;
  P.initial = P.cur = -1;
  P.pick = -1;
}

// Drops the preview without putting the initial value back: whatever was applied last stays.
void preview_reset(void) { P.active = false; }
bool preview_active(void) { return P.active; }
const char *preview_label(void) { return P.active ? P.label.c_str() : ""; }
bool preview_scanning(void) { return P.scanning; }

// Ignored outside the scan, so an ordinary run of the page leaves no text behind for a later
// preview.
void preview_text(const char *caption, const char *note) {
  if (!P.scanning) return;
  P.caption = caption ? caption : "";
  P.note = note ? note : "";
}

bool preview_row(const char *label, int *v, const char **names, int count, int def, const char *desc, bool wrap,
                 bool disabled) {
  // Taken before the label is compared, so a caption meant for another row is used up there and
  // cannot stick to the previewed row further down.
  const std::string caption = std::move(P.caption), note = std::move(P.note);
  P.caption.clear();
  P.note.clear();
  // An empty list must stop here, as the wrap below divides by count and names[index] needs at
  // least one entry.
  if (!P.active || !label || P.label != label || count <= 0) return false;
  P.seen = true;
  // An out-of-range value is treated as index 0 but not written back: with count 3, *v = 7 shows
  // entry 0 and stays 7 until a step or pick moves it.
  int index = *v >= 0 && *v < count ? *v : 0;
  // Recorded before the pending request is applied, so cancelling also undoes the very first step.
  if (P.initial < 0) P.initial = index;
  bool changed = false;
  if (disabled) {
    // Requests are dropped on a disabled row; otherwise they would fire once the row became
    // available again.
    P.step = 0;
    P.pick = -1;
  } else {
    int n = index;
    if (P.pick >= 0) {
      n = P.pick < count ? P.pick : index;
    } else if (P.step != 0) {
      n = index + P.step;
      // With count 4 and index 0, a step of -1 gives (-1 + 4) % 4 = 3 when wrapping and 0 when
      // clamped.
      n = wrap ? (n + count) % count : ImClamp(n, 0, count - 1);
    }
    P.step = 0;
    P.pick = -1;
    // True is returned just for a real move, so a step against the end of a clamped list reports
    // no change to the page.
    if (n != index) {
      *v = n;
      index = n;
      changed = true;
    }
  }
  P.cur = index;
  P.count = count;
  P.def = def;
  P.wrap = wrap;
  P.disabled = disabled;
  P.value = L_line(names[index]);
  // The note was set before the value moved and belongs to the old one, so it is left out in the
  // frame of the change.
  if (!note.empty() && !changed) P.value += " (" + note + ")";
  P.desc = !caption.empty() ? L(caption.c_str()) : desc ? L(desc) : "";
  return changed;
}

void preview_safe_area(float left, float, float right, float bottom) {
  g_inset_l = left;
  g_inset_r = right;
  g_inset_b = bottom;
}

void preview_place_top(bool top) { g_top = top; }

// The order within a frame matters: input becomes a pending step or pick, the scan applies it
// through the page, then the bar is drawn, so the new value shows in the same frame. A closing
// frame still scans first, which is how a cancelled change gets undone.
bool preview_draw(float scale, ImFont *font, ImFont *big, void (*page)()) {
  if (!P.active) return false;
  if (!font) font = ImGui::GetFont();
  if (!big) big = font;
  const ImGuiIO &io = ImGui::GetIO();
  // Left and right repeat while held; confirm and back do not, so one long press cannot also
  // answer the question it opened.
  const bool left = pressed_any({ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow}, true);
  const bool right = pressed_any({ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow}, true);
  const bool activate =
      pressed_any({ImGuiKey_GamepadFaceDown, ImGuiKey_Enter, ImGuiKey_KeypadEnter, ImGuiKey_Space}, false);
  const bool back = pressed_any({ImGuiKey_GamepadFaceRight, ImGuiKey_Escape}, false);
  int hit = -1;
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left, false))
    for (int i = 6; i >= 0 && hit < 0; i--)
      if (g_hit[i].Contains(io.MousePos)) hit = i;

  // Test hook, used once per process: when a scan has recorded the initial value, it steps the
  // option by one and opens the question.
  static const bool confirm_hook = getenv("CORVHOST_PREVIEW_CONFIRM") != nullptr;
  static bool confirm_done = false;
  if (confirm_hook && !confirm_done && P.initial >= 0) {
    confirm_done = true;
    P.step = 1;
    P.confirm = true;
    P.choice = 0;
  }

  bool closing = false;
  if (P.confirm) {
    if (left || right) {
      P.choice ^= 1;
      menu_sfx_play(0);
    }
    int decide = -1;
    if (hit == 4 || hit == 5) {
      P.choice = hit - 4;
      decide = P.choice;
    } else if (activate) {
      decide = P.choice;
    }
    // The change is already live, so Yes has nothing to apply; No picks the initial index for the
    // scan below to restore.
    if (decide >= 0) {
      menu_sfx_play(2);
      if (decide == 1) P.pick = P.initial;
      closing = true;
    } else if (back) {
      // Backing out of the question counts as No.
      P.pick = P.initial;
      closing = true;
    }
  } else {
    if (!P.disabled) {
      if (left || hit == 0) {
        P.step = -1;
        menu_sfx_play(1);
      } else if (right || hit == 1) {
        P.step = 1;
        menu_sfx_play(1);
      }
    }
    if (hit == 3 && !P.disabled && P.cur != P.def) {
      P.pick = P.def;
      menu_sfx_play(2);
    }
    // Apply closes at once and keeps the current value without asking.
    if (activate || hit == 6) {
      menu_sfx_play(2);
      closing = true;
    } else if (back || hit == 2) {
      if (hit == 2) menu_sfx_play(3);
      // P.cur is still last frame's value, so a step or pick requested in this same frame has to
      // count as a change too.
      if (P.cur == P.initial && P.step == 0 && P.pick < 0) {
        closing = true;
      } else {
        P.confirm = true;
        P.choice = 0;
      }
    }
  }

  // The page underneath must not see the bar's Left and Right.
  const ImGuiID owner = ImGui::GetID("##preview_lr");
  for (ImGuiKey k : {ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadDpadRight, ImGuiKey_LeftArrow, ImGuiKey_RightArrow})
    ImGui::SetKeyOwner(k, owner);

  // The scan: the page runs off screen in collect mode, so its rows neither
  // draw nor react; the previewed row applies the pending step or pick.
  static std::vector<OptLine> scratch;
  scratch.clear();
  ImGui::SetNextWindowPos(ImVec2(-20000, -20000));
  ImGui::SetNextWindowSize(ImVec2(0.8f * io.DisplaySize.x, 0.8f * io.DisplaySize.y));
  ImGui::Begin("##preview_scan", nullptr, kScanFlags | ImGuiWindowFlags_NoNavFocus);
  ImGui::PushFont(font, font->LegacySize);
  P.scanning = true;
  P.seen = false;
  opt_collect_begin(&scratch);
  if (page) page();
  opt_collect_end();
  P.scanning = false;
  ImGui::PopFont();
  ImGui::End();

  // Tested after the scan so a pending restore has been applied. It also closes when the page no
  // longer offered the row or reset the preview while running.
  if (!P.seen || closing || !P.active) {
    P.active = false;
    P.confirm = false;
    if (P.row >= 0) opt_focus_row(P.row);
    return true;
  }

  // The bar's window covers the whole display from (0, 0), so draw_bar can work in screen
  // coordinates.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##preview", nullptr, kScanFlags);
  ImGui::PushFont(font, font->LegacySize);
  draw_bar(scale, font, big);
  ImGui::PopFont();
  ImGui::End();
  return false;
}

// On another tab no page runs, so the scan does not find the row and preview_draw closes the
// preview.
void preview_page(void) {
  if (menu_tabs_selected() == TAB_VIDEO) tab_display();
}

// Also returns true in the frame in which the preview closes, since that frame was still the
// preview's.
bool menu_preview_frame(float scale, ImFont *font, ImFont *big) {
  preview_place_top(false);
  if (!preview_active()) return false;
  preview_draw(scale, font, big, preview_page);
  return true;
}

preview_view preview_peek(void) {
  preview_view v{P.active, P.confirm, P.choice, P.cur, P.initial, P.count, P.def, P.value, P.desc, {}};
  for (int i = 0; i < 7; i++) v.hit_center[i] = g_hit[i].Min.x < 0 ? ImVec2(-1, -1) : g_hit[i].GetCenter();
  return v;
}
