// Settings tabs and the Audio page (see menu_tabs.h).
#include "ui/menu/menu_tabs.h"

#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/rt_log.h"
#include "core/data/settings.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/menu_controls.h"
#include "ui/menu/menu_pages.h"
#include "ui/menu/menu_sfx.h"
#include "ui/menu/menu_style.h"
#include "ui/menu/opt_rows.h"
#include "ui/toolkit/plastic.h"
#include "ui/toolkit/ui_text.h"

namespace {

// Draws the settings tabs with the page under them and steers the keyboard and gamepad focus
// between tab bar, option rows and corner button. menu_tabs_draw swaps in the style and fonts
// around tabs_body, which reads the input, settles the selected tab, draws the bar and then the
// page. Since input comes first, it is judged by the focus that the previous draw left in
// focused_tab and the option rows. Key handlers don't switch tabs themselves: they leave a tab id
// in g_tab_request and a focus wish in g_focus_tab, which later steps of the draw carry out.
struct tab {
  const char *label;
  int id;
  bool enabled;
};

// Starts as an id that no tab has, so the first draw falls back to the first tab in the list.
int g_tab = -1000;
int g_shown_tab = -1000;
// -2 means no request, because -1 is already the id of TAB_SYSTEM.
int g_tab_request = -2;
// -1 means none and only ids from 0 up are taken over, so System can't be requested this way.
int g_tab_request_ext = -1;
// A tab id, or -99 for no wish, -100 for whichever tab is selected when the bar is drawn, -1 for
// the first tab.
int g_focus_tab = -99;
// Counts the draws for which the wish in g_focus_tab has been applied; it must go back to 0 with
// each new wish.
int g_focus_frames = 0;
// True after a page change or a focus request: the next Down then enters the page at its first
// row, wherever the light is.
bool g_page_fresh = false;
// Set together with g_page_fresh but read only by the focus log, which clears it at its own pace.
bool g_page_fresh_seen = false;
bool g_page_focus_next = false;
// The tab that had the focus in the last draw of the bar, -99 for none.
int focused_tab = -99;
// Whether the focus was in the page at the end of the last draw; tells draw_tab_bar that a newly
// focused tab was reached from the page.
bool nav_in_page = false;
bool opened = false;

RT_LOG_DEFINE(flog, "[menu] ");

// The focus log for tests: each vertical move on the shown page is checked a
// few draws later against the row it should reach.
struct focus_check {
  int draws = 0;  // 0: nothing pending
  std::string move, page, from, want;
} g_check;

bool focus_log_on(void) {
  // Read once per process. The variable only has to exist; its value doesn't matter.
  static const bool on = getenv("CORVHOST_MENU_FOCUS_LOG") != nullptr;
  return on;
}

std::string quoted(const char *label) { return std::string("\"") + label + "\""; }

// Where the focus is now: a row, a tab, or nowhere in the page.
std::string focus_place(void) {
  const int row = opt_focused_row();
  if (row >= 0) return quoted(opt_row_label(row));
  // Anything but a focused row reads as the tab bar, even no focus at all. The words must match
  // the ones wanted for "Up from the top row", since the check compares strings.
  return "the tab bar";
}

// With `repeat` a held key counts again at ImGui's repeat rate: used for moving the light, not for
// the tab shoulder keys.
bool pressed(std::initializer_list<ImGuiKey> keys, bool repeat) {
  for (ImGuiKey k : keys)
    if (ImGui::IsKeyPressed(k, repeat)) return true;
  return false;
}

// The order here is the order on screen, the order in which keys step, and decides the fallback
// tab, index 0. Labels stay untranslated until drawing.
std::vector<tab> tab_list(bool extra) {
  std::vector<tab> t;
  if (extra) t.push_back({"System", TAB_SYSTEM, true});
  t.push_back({"General", TAB_GENERAL, true});
  t.push_back({"Controls", TAB_CONTROLS, true});
  t.push_back({"Video", TAB_VIDEO, true});
  t.push_back({"Audio", TAB_AUDIO, true});
  return t;
}

// Turns an id into a position, or -1. The two differ: TAB_GENERAL is 11 but sits at 0, or at 1
// behind System.
int find(const std::vector<tab> &tabs, int id) {
  int at = -1;
  for (size_t i = 0; i < tabs.size(); i++)
    if (tabs[i].id == id) at = int(i);
  return at;
}

void draw_tab_bar(const std::vector<tab> &tabs, float s, bool extra) {
  const float F = ImGui::GetFontSize();
  const float gap = 8 * s, th = 20 * s + F;
  float labels = 0;
  for (const tab &t : tabs) labels += ImGui::CalcTextSize(L(t.label)).x;
  const float n = float(tabs.size());
  const float room = ImGui::GetContentRegionAvail().x - 4 * s;
  float pad = 20 * s, ratio = 1.0f;
  // Too wide a bar first gives up padding. With s = 1, four tabs, labels of 400 and room for 500,
  // the full width is 400 + 160 + 24 = 584, so pad drops from 20 to (500 - 400 - 24) / 8 = 9.5.
  if (labels + n * 2 * pad + (n - 1) * gap > room) pad = fmaxf((room - labels - (n - 1) * gap) / (2 * n), 3 * s);
  // Only when the padding has hit its floor of 3 does the text shrink too. With room for 400 in
  // the same example the width is still 448, so the ratio becomes (400 - 24 - 24) / 400 = 0.88; it
  // stops at 0.6.
  if (labels + n * 2 * pad + (n - 1) * gap > room)
    ratio = fmaxf((room - n * 2 * pad - (n - 1) * gap) / labels, 0.6f);
  // Without System the first tab is General. With it, the first tab's own id is -1, so the wish
  // already names it.
  if (!extra && g_focus_tab == -1) g_focus_tab = TAB_GENERAL;
  if (g_focus_tab == -1 && !tabs.empty()) g_focus_tab = tabs[0].id;
  const PlasticTheme &th_ = plastic_theme();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  ImGuiContext &g = *GImGui;
  focused_tab = -99;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  float x = origin.x + 2 * s;
  for (const tab &t : tabs) {
    const char *label = L(t.label);
    const float w = ImGui::CalcTextSize(label).x * ratio + 2 * pad;
    ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
    ImGui::PushID(t.id + 2);
    // Hides ImGui's focus ring on the tab; the raised, recoloured pill shows the focus.
    ImGui::PushStyleColor(ImGuiCol_NavCursor, ImVec4(0, 0, 0, 0));
    // The button acts on mouse down. EnableNav is needed because ImGui leaves invisible buttons
    // out of keyboard and gamepad navigation by default.
    const bool press = ImGui::InvisibleButton("##tab", ImVec2(w, th),
                                              ImGuiButtonFlags(ImGuiButtonFlags_PressedOnClick) | ImGuiButtonFlags_EnableNav);
    ImGui::PopStyleColor();
    ImGui::PopID();
    const bool want = g_focus_tab == t.id || (g_focus_tab == -100 && t.id == g_tab);
    // Applied on three draws in a row (counter 0, 1, 2); the end of this method then drops the
    // wish.
    if (want && g_focus_frames < 3) {
      // LastItemData is still the button above, so no other item may come in between.
      // IsItemFocused below already sees the new focus.
      ImGui::SetFocusID(g.LastItemData.ID, g.CurrentWindow);
      g.NavCursorVisible = true;
    }
    const bool hov = ImGui::IsItemHovered();
    const bool foc = ImGui::IsItemFocused();
    if (foc) focused_tab = t.id;
    // Up from the page's top row lands on whichever tab lies above it; the
    // selected tab takes the focus instead.
    if (foc && nav_in_page && t.id != g_tab && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
      g_focus_tab = -100;
      g_focus_frames = 0;
      // Cleared so that one arrival from the page is redirected once.
      nav_in_page = false;
    }
    if (press && t.enabled) g_tab = t.id;
    const bool sel = t.id == g_tab;
    const bool raised = sel || ((hov || foc) && t.enabled);
    ImVec4 col = sel ? th_.col[12] : (hov || foc) ? th_.col[13] : th_.col[11];
    if (sel && (hov || foc)) col = ImVec4(col.x * 0.88f, col.y * 0.88f, col.z * 0.88f, col.w);
    if (!t.enabled) col.w *= 0.45f;
    const float off = raised ? 0 : 2 * s;
    plastic_pill(dl, ImVec2(x, origin.y + off), ImVec2(x + w, origin.y + th + off), 0.5f * th, col,
                 raised ? 7 * s : 4 * s, raised ? 1.0f : 0.55f, s, raised);
    const float lift = sel ? 2 * s : 1 * s;
    const float fs = F * ratio;
    dl->AddText(nullptr, fs, ImVec2(x + pad, origin.y + off + (th - fs) * 0.5f - lift),
                th_.packed[sel ? 2 : !t.enabled ? 1 : 0], label);
    menu_sfx_tab_item();
    x += w + gap;
  }
  // Counted once per draw of the whole bar, not once per tab.
  if (g_focus_tab != -99 && ++g_focus_frames >= 3) g_focus_tab = -99;
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + th + 2 * s));
}

}  // namespace

void menu_tabs_focus(bool first_tab) {
  g_focus_tab = first_tab ? -1 : -100;
  g_focus_frames = 0;
  g_page_fresh = g_page_fresh_seen = true;
}

void menu_tabs_open_settings(void) {
  // Passes `opened` before setting it, so only the first call in the process asks for the first
  // tab.
  menu_tabs_focus(!opened);
  opened = true;
}

void menu_tabs_request(int tab) { g_tab_request_ext = tab; }
void menu_tabs_show(int tab) {
  g_tab = tab;
  // A request still waiting would otherwise replace this tab at the next draw.
  g_tab_request_ext = -1;
}
int menu_tabs_selected(void) { return g_tab; }

// With page -1000 this draws the bar and the selected tab's page. Another value draws that page
// alone: no bar, no tab keys, no corner button. A non-null `extra` adds the System tab and draws
// its content.
void tabs_body(float s, void (*extra)(float), int page) {
  const std::vector<tab> tabs = tab_list(extra != nullptr);
  const bool all = page == -1000;
  int cur = find(tabs, g_tab);
  // The selected tab may be gone: if System was chosen with `extra` set and this draw has none,
  // the first tab takes over.
  if (cur < 0 || !tabs[size_t(cur)].enabled) cur = 0;

  static const int cycle = [] {
    const char *e = getenv("CORVHOST_MENU_TAB_CYCLE");
    return e ? atoi(e) : 0;
  }();
  static int cycle_draws = 0, cycle_next = 1;
  // With the variable at 60, draws 60, 120 and 180 request the tabs at 1, 2 and 3 of a list of
  // four, then it stops. Text that isn't a number gives 0, which turns it off.
  if (cycle > 0 && cycle_next < int(tabs.size()) && ++cycle_draws % cycle == 0)
    g_tab_request_ext = tabs[size_t(cycle_next++)].id;

  // Taken over before the keys are read, so a key step in the same draw wins over the outside
  // request.
  if (g_tab_request_ext >= 0) {
    g_tab_request = g_tab_request_ext;
    g_tab_request_ext = -1;
  }
  const bool popup = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  const bool typing = ui_text_busy();
  bool stepped = false;
  // While a popup is open or text is being typed, these keys belong there.
  if (all && !popup && !typing) {
    int dir = 0;
    if (pressed({ImGuiKey_GamepadR1, ImGuiKey_E}, false)) dir = 1;
    if (pressed({ImGuiKey_GamepadL1, ImGuiKey_Q}, false)) dir = -1;
    if (dir != 0) {
      // Steps over disabled tabs and ends at either end of the bar without wrapping round.
      for (int i = cur + dir; i >= 0 && i < int(tabs.size()); i += dir)
        if (tabs[size_t(i)].enabled) {
          g_tab_request = tabs[size_t(i)].id;
          g_focus_tab = tabs[size_t(i)].id;
          g_focus_frames = 0;
          menu_sfx_play(1);
          // Keeps the handlers below from using the same key press a second time.
          stepped = true;
          break;
        }
    }
  }
  // Left and Right on the lit tab move the light along the tab bar, and the
  // page follows it: the lit tab and the page shown never disagree. The
  // bar steps itself (as R1 and L1 do) instead of letting ImGui move the
  // focus alone.
  ImGuiContext &g = *GImGui;
  // The window's "Reset to vanilla" corner button, drawn in this window
  // before the tabs, takes no part in ImGui's navigation: the tab bar
  // makes it a stop of the light itself. Up from a tab or Right past the
  // last one reach it, Down or Left go back to the selected tab; Tab
  // reaches it after the last row and Shift+Tab before the first tab.
  const ImGuiID corner = all ? ImGui::GetID("##reset") : 0;
  ImGuiWindow *const nav_window = ImGui::GetCurrentWindow();
  // The test of `all` matters: without it corner is 0, which is also NavId when nothing has the
  // focus.
  const bool on_corner = all && g.NavId == corner && g.NavWindow == nav_window;
  // ImGui marks only its own navigation's items alive; the corner is drawn
  // in this window every frame, so the light on it is not a lost focus.
  if (on_corner) g.NavIdIsAlive = true;
  // Ctrl and Alt are left out, as those combinations aren't plain Tab moves; Ctrl+Tab is ImGui's
  // window switcher.
  const bool tab_key = ImGui::IsKeyPressed(ImGuiKey_Tab, true) && !ImGui::GetIO().KeyCtrl && !ImGui::GetIO().KeyAlt;
  const bool tab_back = tab_key && ImGui::GetIO().KeyShift, tab_fwd = tab_key && !ImGui::GetIO().KeyShift;
  const auto light_corner = [&] {
    // ImGui has queued a move of its own for the same key; it would carry the light on from the
    // corner.
    ImGui::NavMoveRequestCancel();
    ImGui::SetFocusID(corner, nav_window);
    g.NavCursorVisible = true;
    // A leftover wish would make the tab bar pull the focus back later in this draw.
    g_focus_tab = -99;
    menu_sfx_play(0);
    stepped = true;
  };
  // Moves only the light, not the selection. The focus arrives when draw_tab_bar runs further down
  // in the same draw.
  const auto light_tab = [&](int id) {
    ImGui::NavMoveRequestCancel();
    g_focus_tab = id;
    g_focus_frames = 0;
    menu_sfx_play(0);
    stepped = true;
  };
  const int first_tab = find(tabs, tabs.empty() ? -99 : tabs[0].id);
  if (all && !popup && !typing && !stepped && on_corner) {
    const bool down = pressed({ImGuiKey_GamepadDpadDown, ImGuiKey_GamepadLStickDown, ImGuiKey_DownArrow}, true);
    const bool left = pressed({ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow}, true);
    const bool other = pressed({ImGuiKey_GamepadDpadUp, ImGuiKey_GamepadLStickUp, ImGuiKey_UpArrow,
                                ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow},
                               true);
    if (down || left) {
      light_tab(-100);
    } else if (tab_fwd && first_tab >= 0) {
      // Tab runs on from the corner to the first tab; Shift+Tab below goes the other way, to the
      // last row.
      light_tab(tabs[size_t(first_tab)].id);
    } else if (tab_back && opt_row_count() > 0) {
      ImGui::NavMoveRequestCancel();
      opt_focus_row(opt_row_count() - 1);
      menu_sfx_play(0);
      stepped = true;
    } else if (other) {
      ImGui::NavMoveRequestCancel();  // nothing lies above it or past it
      stepped = true;
    }
  } else if (all && !popup && !typing && !stepped) {
    const bool on_tab = focused_tab != -99 && g.NavCursorVisible;
    const bool up = pressed({ImGuiKey_GamepadDpadUp, ImGuiKey_GamepadLStickUp, ImGuiKey_UpArrow}, true);
    const bool right = pressed({ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow}, true);
    const bool last_tab = !tabs.empty() && focused_tab == tabs.back().id;
    // Without the first test a page with no rows would pass as being on its last row, as -1 equals
    // 0 - 1.
    const bool last_row = opt_focused_row() >= 0 && opt_focused_row() == opt_row_count() - 1;
    if ((on_tab && (up || (right && last_tab))) || (tab_back && focused_tab != -99 && find(tabs, focused_tab) == first_tab) ||
        (tab_fwd && last_row))
      light_corner();
  }
  if (all && !popup && !typing && !stepped && focused_tab != -99 && g.NavCursorVisible) {
    int dir = 0;
    if (pressed({ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow}, true)) dir = 1;
    if (pressed({ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow}, true)) dir = -1;
    const int from = find(tabs, focused_tab);
    if (dir != 0 && from >= 0) {
      // Cancelled even when no tab lies that way, so Left on the first tab keeps the light where
      // it is.
      ImGui::NavMoveRequestCancel();
      for (int i = from + dir; i >= 0 && i < int(tabs.size()); i += dir)
        if (tabs[size_t(i)].enabled) {
          g_tab_request = tabs[size_t(i)].id;
          g_focus_tab = tabs[size_t(i)].id;
          g_focus_frames = 0;
          menu_sfx_play(1);
          stepped = true;
          break;
        }
    }
  }
  bool down = false, up = false;
  // Up and Down are read for a page shown alone too, unlike the tab keys above.
  if (!popup && !typing) {
    down = pressed({ImGuiKey_GamepadDpadDown, ImGuiKey_GamepadLStickDown, ImGuiKey_DownArrow}, true);
    up = pressed({ImGuiKey_GamepadDpadUp, ImGuiKey_GamepadLStickUp, ImGuiKey_UpArrow}, true);
  }
  // After a click the player has picked a place, so Down no longer jumps to the first row.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) g_page_fresh = false;
  bool entered = false;
  // Runs before the move is carried out, while the row state still tells where it started. One
  // check at a time may be pending.
  if (focus_log_on() && (down || up) && !stepped && g_check.draws == 0) {
    const int row = opt_focused_row(), first = opt_first_row(), count = opt_row_count();
    const bool from_tab = focused_tab != -99 && g.NavCursorVisible;
    const bool lost = row < 0 && focused_tab == -99 && !g_page_fresh_seen && (g.NavId == 0 || !g.NavWindow);
    const char *label = L(tabs[size_t(cur)].label);
    focus_check c;
    c.page = label;
    c.from = row >= 0 ? quoted(opt_row_label(row)) : from_tab ? "tab " + std::to_string(focused_tab) : "the tab bar";
    if (lost) {
      c.move = down ? "Down with the focus lost" : "Up with the focus lost";
      c.from = "nowhere";
      if (opt_restore_row() >= 0) c.want = quoted(opt_row_label(opt_restore_row()));
    } else if (down && (g_page_fresh_seen || row < 0)) {
      c.move = g_page_fresh_seen ? "first Down" : "Down from the tab bar";
      g_page_fresh_seen = false;
      if (first < 0)
        flog("focus check: first Down on %s SKIP (no option rows)\n", label);
      else
        c.want = quoted(opt_row_label(first));
    } else if (down) {
      c.move = "Down";
      // Down on the last row should stay there: with 5 rows, row 4 wants row 4.
      c.want = quoted(opt_row_label(row + 1 < count ? row + 1 : row));
    } else if (row > 0) {
      c.move = "Up";
      c.want = quoted(opt_row_label(row - 1));
    } else if (row == 0) {
      c.move = "Up from the top row";
      c.want = "the tab bar";
    }
    if (!c.want.empty()) {
      // The count drops at the end of this same draw, so the result is judged on the third draw,
      // this one included.
      c.draws = 3;
      g_check = c;
    }
  }
  if (down && !stepped && ((focused_tab != -99 && g.NavCursorVisible) || g_page_fresh)) {
    ImGui::NavMoveRequestCancel();
    g_page_fresh = false;
    // A wish still pending would draw the light back to the tab bar.
    g_focus_tab = -99;
    opt_focus_first(true);
    entered = true;
  } else {
    opt_focus_first(false);
  }
  // Focus is never lost: when neither a row nor a tab has it (a click took
  // it, a window came and went), Up or Down brings it back to the last row
  // the light was on, not wherever ImGui's own move would land.
  const bool lost = opt_focused_row() < 0 && focused_tab == -99 && (g.NavId == 0 || !g.NavWindow);
  // Tries to restore a lost focus first, then an ordinary step by one row. ImGui's own move is
  // cancelled only if one of them took the key; otherwise it goes ahead.
  if (!entered && !stepped && (down || up) && lost && opt_focus_restore())
    ImGui::NavMoveRequestCancel();
  else if (!entered && !stepped && (down || up) && opt_nav_step(down ? 1 : -1))
    ImGui::NavMoveRequestCancel();
  opt_frame_reset();
  if (g_tab_request != -2) {
    const int at = find(tabs, g_tab_request);
    // A request for a tab that isn't in the list or is disabled is dropped and the selection
    // stays.
    if (at >= 0 && tabs[size_t(at)].enabled) g_tab = g_tab_request;
    g_tab_request = -2;
    if (find(tabs, g_tab) < 0) g_tab = tabs[size_t(cur)].id;
  }
  if (find(tabs, g_tab) < 0) g_tab = tabs[size_t(cur)].id;

  if (all) draw_tab_bar(tabs, s, extra != nullptr);
  // With the light on a tab or the corner, the page's description pane
  // tells of none of its rows.
  if (all && (focused_tab != -99 || (g.NavId == corner && g.NavWindow == nav_window)))
    opt_light_away();
  // Read after the bar is drawn, so a tab clicked in this draw already shows its page.
  const int shown = all ? g_tab : page;
  if (shown != g_shown_tab) {
    g_shown_tab = shown;
    g_page_fresh = g_page_fresh_seen = true;
    g_page_focus_next = false;
  }
  ImGui::Dummy(ImVec2(0, 4 * s));
  // NavFlattened lets ImGui's navigation treat the page's rows and the tabs above as one window,
  // so the focus can cross between them.
  ImGui::BeginChild("##page", ImVec2(0, 0), ImGuiChildFlags_NavFlattened);
  if (g_page_focus_next) {
    g_page_focus_next = false;
    // Gives the focus to the next item submitted, the first one of the page; hence before the page
    // is drawn.
    ImGui::SetKeyboardFocusHere();
  }
  switch (shown) {
    case TAB_SYSTEM:
      if (extra) extra(s);
      break;
    case TAB_VIDEO: video_page(s); break;
    case TAB_AUDIO: audio_page(s); break;
    case TAB_CONTROLS: controls_page(s); break;
    case TAB_GENERAL: general_page(s); break;
    default: break;
  }
  if (entered && opt_focus_first_left()) g_page_focus_next = true;
  if (g_check.draws > 0 && --g_check.draws == 0) {
    const std::string to = focus_place();
    flog("focus check: %s on %s from %s -> %s (want %s) %s\n", g_check.move.c_str(), g_check.page.c_str(),
         g_check.from.c_str(), to.c_str(), g_check.want.c_str(), to == g_check.want ? "OK" : "FAIL");
  }
  // Has to come before EndChild: until then the current window is the page itself, and the focus
  // may be in it or in a child of it.
  nav_in_page = opt_focused_row() >= 0 ||
                (g.NavWindow && ImGui::IsWindowChildOf(g.NavWindow, ImGui::GetCurrentWindow(), false));
  ImGui::EndChild();
}

void menu_tabs_draw(float scale, ImFont *font, ImFont *big, bool, void (*extra)(float), int page) {
  // Kept in a local rather than g_style_saved, so this also works between menu_style_begin and
  // menu_style_end.
  ImGuiStyle saved = ImGui::GetStyle();
  style_init();
  style_parchment(ImGui::GetStyle());
  ImGui::GetStyle().ScaleAllSizes(scale);
  ImFont *const sf = g_font, *const sb = g_font_big;
  // Page code draws with these globals, so they point at the caller's fonts for the length of the
  // call.
  g_font = font;
  g_font_big = big;
  tabs_body(scale, extra, page);
  g_font = sf;
  g_font_big = sb;
  ImGui::GetStyle() = saved;
}

void audio_page(float) {
  static const char *const outputs[] = {"Stereo", "5.1"};
  // 34 px is the standard font's size, so the rows are at scale 1 there and at 0.5 with a 17 px
  // font.
  const float rs = ImGui::GetFontSize() / 34.0f;
  opt_begin("##audio", rs);
  opt_section("Volume");
  // Stored as a factor, shown as a percentage: 0.8 is 80 and the top of 200 is stored as 2.
  // Rounding keeps float leftovers out of the %g text.
  float shown = roundf(g_settings.volume * 100);
  if (opt_slider("Volume", &shown, 0, 200, 5, 100, "%g%%", "The game's volume. 100% is normal, higher is louder."))
    g_settings.volume = shown / 100;
  int out = g_settings.audio_output;
  if (opt_choice("Output", &out, const_cast<const char **>(outputs), 2, 0,
                 "Stereo for speakers and headphones. 5.1 sends the game's surround mix to a 5.1 system.", true))
    g_settings.audio_output = out;
  // The settings are ints and the rows edit a bool, so each toggle works on a copy and writes back
  // only on a change.
  bool movie = g_settings.movie_audio != 0;
  if (opt_toggle("Movie audio", &movie, true, "Sound in the opening and ending movies. Changes the next time a movie plays."))
    g_settings.movie_audio = movie ? 1 : 0;
  opt_section("Effects");
  bool reverb = g_settings.reverb != 0;
  if (opt_toggle("Enable reverb", &reverb, true, "The game's echo in caves, dungeons and big rooms."))
    g_settings.reverb = reverb ? 1 : 0;
  opt_end();
}
