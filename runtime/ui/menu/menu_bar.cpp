// The menu bar and its confirmation popups (see menu_bar.h).
#include "ui/menu/menu_bar.h"

#include <SDL3/SDL.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/boot/rt_reboot.h"
#include "ui/menu/menu_sfx.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_style.h"
#include "ui/menu/menu_tabs.h"
#include "ui/toolkit/plastic.h"
#include "ui/toolkit/ui_confirm.h"
#include "ui/toolkit/ui_text.h"

RT_LOG_DEFINE(mlog, "[menu] ");

namespace {

// Written by the main thread when a shortcut opens the menu, read and
// moved by the presenting thread.
std::atomic<int> g_bar_cur{0};
// Index 3 is the close button, which is drawn without a label, so loops over the labels stop at 3.
const char *const g_bar_names[4] = {"Settings", "Reset", "Quit", ""};
// Start time of the slide-in; negative means the next menu_bar_draw starts it.
double g_bar_t0 = -1.0;
ImVec2 last_mouse(-1, -1);
// The bar entry waiting for confirmation: 1 for Reset, 2 for Quit, -1 for none.
int g_ask = -1;
std::string g_notice;
// Whether dismissing the notice closes the menu as well.
bool g_notice_closes = false;

bool pressed(std::initializer_list<ImGuiKey> keys, bool repeat) {
  for (ImGuiKey k : keys)
    if (ImGui::IsKeyPressed(k, repeat)) return true;
  return false;
}

// One width for a row of buttons: at least `min_w`, else the widest label.
float buttons_width(float min_w, std::initializer_list<const char *> labels, float s) {
  // Takes the English texts and translates them itself, unlike confirm_buttons, which expects
  // translated labels.
  float w = min_w;
  for (const char *l : labels)
    w = fmaxf(w, ImGui::CalcTextSize(L(l)).x + 2 * ImGui::GetStyle().FramePadding.x + 16 * s);
  return w;
}

// A popup opens with its safe button focused, and that focus must show at
// once: with the cursor hidden the focused button looks like the others.
void focus_here_shown(void) {
  // The focus goes to the next widget submitted, so this has to be called just before the button.
  ImGui::SetKeyboardFocusHere();
  ImGui::SetNavCursorVisible(true);
}

// While a refused early press shows, its hint sits just under the popup,
// on the dimmed screen, so the popup keeps its size.
void refusal_hint(void) {
  const float k = ui_confirm_refusal();
  if (k <= 0) return;
  // Recovers the interface scale from the font size: 34 gives 1, 51 gives 1.5.
  const float s = ImGui::GetFontSize() / 34.0f;
  const char *hint = ui_confirm_hint();
  const ImVec2 ts = ImGui::CalcTextSize(hint);
  const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
  const ImVec2 p(wp.x + 0.5f * (ws.x - ts.x), wp.y + ws.y + 14 * s);
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const ImGuiIO &io = ImGui::GetIO();
  // Replaces the popup's own clip rectangle, which would cut off everything below the window's
  // edge.
  dl->PushClipRect(ImVec2(0, 0), io.DisplaySize, false);
  // Opaque until k falls under a third, then fading: k = 0.2 gives 153. The background stays a
  // little more transparent, at most 220.
  const int alpha = int(255 * fminf(1.0f, 3 * k));
  dl->AddRectFilled(ImVec2(p.x - 16 * s, p.y - 8 * s), ImVec2(p.x + ts.x + 16 * s, p.y + ts.y + 8 * s),
                    IM_COL32(30, 20, 12, alpha * 220 / 255), 0.5f * ts.y + 8 * s);
  // Keeps the theme colour's low 24 bits and puts the fading alpha in the top byte.
  dl->AddText(p, (plastic_theme().packed[8] & 0x00ffffffu) | (ImU32(alpha) << 24), hint);
  dl->PopClipRect();
}

// The answers of a confirmation whose other answers lose progress, as
// buttons in a row: the guarded light of ui_confirm.h, moved across with
// Left and Right (never by Up or Down); the buttons take no part in ImGui's
// navigation. Returns the index answered, or -1.
int confirm_buttons(std::initializer_list<const char *> labels, std::initializer_list<bool> loses, int safe,
                    float width) {
  // `labels` and `loses` must be equally long, and `safe` must be an index into them. The popup's
  // ID tells ui_confirm_begin which confirmation is being shown.
  const ImGuiID popup = ImGui::GetCurrentWindow()->ID;
  const bool keys = ui_confirm_begin(popup, safe, ImGui::IsWindowAppearing(), "[menu] ");
  const int n = int(labels.size());
  const bool *loss = loses.begin();
  const char *const *label = labels.begin();
  const int was = ui_confirm_lit();
  int lit = was;
  // The light stops at the ends and doesn't wrap, so Right on the last answer stays there.
  if (keys) lit = std::clamp(lit + ui_confirm_fresh_step(true), 0, n - 1);
  const bool mouse_moved = ImGui::GetIO().MouseDelta.x != 0 || ImGui::GetIO().MouseDelta.y != 0;
  int answer = -1;
  const ImVec4 plain = ImGui::GetStyleColorVec4(ImGuiCol_Button);
  for (int i = 0; i < n; i++) {
    if (i) ImGui::SameLine();
    // One light: the lit answer is drawn lit, the others stay plain under
    // a resting pointer until it moves onto them.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, plain);
    // Both pushed colours are popped right after the button, so they touch only this one.
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, plain);
    // Drawing uses the light as it was when the frame began; a move made in this frame shows in
    // the next.
    if (i == was) plastic_lit_next();
    if (ImGui::Button(label[i], ImVec2(width, 0))) answer = i;
    ImGui::PopStyleColor(2);
    if (i == was) {
      // These calls describe the item submitted last, so they must directly follow the button.
      const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      ui_confirm_draw(ImGui::GetWindowDrawList(), a, b, fminf(ImGui::GetStyle().FrameRounding, 0.5f * (b.y - a.y)),
                      ImGui::GetFontSize() / 34.0f, loss[i]);
    }
    // Only a moving pointer takes the light, so one left resting on a button doesn't undo a key
    // press.
    if (ImGui::IsItemHovered() && mouse_moved) lit = i;
  }
  if (lit != was) {
    ui_confirm_light(lit, label[lit]);
    menu_sfx_play(0);
  }
  // A click has already set the answer and comes first. A key answers for the light's new place,
  // and ui_confirm_key_answers is told whether that answer loses progress.
  if (answer < 0 && ui_confirm_key_answers(keys, loss[lit], label[lit])) answer = lit;
  if (ui_confirm_refused_now()) menu_sfx_play_ex(3, 1.0f, 0.7f);  // the refusal: Back's sound, lower
  refusal_hint();
  return answer;
}

void heading(const char *text) {
  // With neither big font loaded, ImGui gets a null font and size 0, which keeps the current font
  // and size.
  ImFont *f = g_menu_font_big ? g_menu_font_big : g_font_big;
  ImGui::PushFont(f, f ? f->LegacySize : 0.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme().packed[8]);
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A pressed button by the test hook's name, once the popup was shown 30 frames.
const char *ask_hook(void) {
  // The environment is read once, on the first call; null when the variable isn't set.
  static const char *v = getenv("CORVHOST_MENU_ASK");
  return v;
}

// Entries 1 and 2 only record the question: ask_popup opens the popup and carries out the answer.
// Any entry other than 0, 1 and 2 closes the menu.
void activate(int entry) {
  if (entry == 0) {
    menu_tabs_open_settings();
    g_page.store(0);
    menu_sfx_play(2);
  } else if (entry == 1 || entry == 2) {
    menu_tabs_focus(false);
    g_ask = entry;
    menu_sfx_play(2);
  } else {
    set_open(false);
  }
}

void draw_pill_entry(ImDrawList *dl, ImVec2 a, ImVec2 b, bool selected, bool hovered, float s) {
  const PlasticTheme &t = plastic_theme();
  ImVec4 col = selected ? t.col[12] : hovered ? t.col[7] : t.col[11];
  // Selection wins over hovering, so a selected entry shows the pointer only by turning 12%
  // darker.
  if (selected && hovered) col = ImVec4(col.x * 0.88f, col.y * 0.88f, col.z * 0.88f, col.w);
  // An unselected pill sits 2 * s lower, which makes the selected one look raised; menu_bar_draw
  // shifts the labels to match.
  const float off = selected ? 0 : 2 * s;
  plastic_pill(dl, ImVec2(a.x, a.y + off), ImVec2(b.x, b.y + off), 0.5f * (b.y - a.y), col, selected ? 7 * s : 4 * s,
               selected ? 1.0f : 0.55f, s, selected);
}

void ask_popup(float s) {
  if (g_ask < 0) return;
  // g_ask drives the popup: as long as it is set, a popup closed in some other way is opened
  // again.
  if (!ImGui::IsPopupOpen("##ask")) ImGui::OpenPopup("##ask");
  const ImGuiIO &io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  static int shown_frames = 0;
  if (!plastic_popup_modal("##ask", ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoNav)) {
    // No EndPopup on this path, because ImGui wants it only after a popup that began. The count
    // restarts for the next opening.
    shown_frames = 0;
    return;
  }
  if (ImGui::IsWindowAppearing()) shown_frames = 0;
  shown_frames++;
  heading(g_ask == 2 ? L("Quit") : L("Reset Game"));
  ImGui::TextUnformatted(L("Progress since your last save is lost."));
  // Measured over the labels of both questions, so their buttons have the same width.
  const float w = buttons_width(260 * s, {"Cancel", "Reset", "Return to Launcher", "Quit"}, s);
  // Non-null in the 30th frame only, so a hooked answer is given once per opening.
  const char *hook = shown_frames == 30 ? ask_hook() : nullptr;
  const auto hooked = [&](const char *name) { return hook && strcmp(hook, name) == 0; };
  enum { CANCEL, LAUNCHER, QUIT, RESET } pick = CANCEL;
  int answer;
  if (g_ask == 2) {
    answer = confirm_buttons({L("Cancel"), L("Return to Launcher"), L("Quit")}, {false, true, true}, 0, w);
    if (hooked("launcher")) answer = 1;
    // Meaningful only when answer is above 0, which the branches below test first: 1 is the
    // launcher, 2 is quitting.
    pick = answer == 1 ? LAUNCHER : QUIT;
  } else {
    answer = confirm_buttons({L("Cancel"), L("Reset")}, {false, true}, 0, w);
    if (hooked("reset")) answer = 1;
    pick = RESET;
  }
  // Comes after the buttons, so Back or Escape turns any answer given in the same frame into
  // Cancel.
  if (hooked("cancel") || pressed({ImGuiKey_GamepadFaceRight, ImGuiKey_Escape}, false)) answer = 0;
  if (answer == 0)
    menu_sfx_play(3);
  else if (answer > 0)
    menu_sfx_play(2);
  if (answer > 0 && pick == LAUNCHER) {
    mlog("quit: back to the start screen\n");
    // Each way out saves the settings before it asks for the restart or the quit.
    settings_save();
    rt_request_reboot(REBOOT_TITLE);
    set_open(false);
  } else if (answer > 0 && pick == QUIT) {
    mlog("quit: to the desktop\n");
    settings_save();
    SDL_Event quit;
    SDL_zero(quit);
    quit.type = SDL_EVENT_QUIT;
    // SDL copies the event into its queue, so the local variable may go out of scope; the
    // program's event handling then sees an ordinary quit.
    SDL_PushEvent(&quit);
  } else if (answer > 0) {
    mlog("reset: the game boots again\n");
    settings_save();
    rt_request_reboot(REBOOT_BOOT);
    set_open(false);
  }
  if (answer >= 0) {
    ImGui::CloseCurrentPopup();
    // Without this the next frame would open the popup again. An answer of -1 skips the block and
    // leaves the question standing.
    g_ask = -1;
  }
  ImGui::EndPopup();
}

void notice_popup(float s) {
  // The text itself is the open state: the popup comes back every frame until g_notice is cleared.
  if (g_notice.empty()) return;
  if (!ImGui::IsPopupOpen("##notice")) ImGui::OpenPopup("##notice");
  if (!plastic_popup_modal("##notice", ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize)) return;
  heading(L("Couldn't save"));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 820 * s);
  ImGui::TextUnformatted(L("The game may say it saved, but it didn't. Your previous save is unchanged."));
  ImGui::TextUnformatted(L("Make sure this folder can be written to and the disk has free space:"));
  ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme().packed[1]);
  ImGui::TextUnformatted(g_notice.c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  // Only in the first frame, so that the focus isn't pulled back later.
  if (ImGui::IsWindowAppearing()) focus_here_shown();
  if (ImGui::Button(L("OK"), ImVec2(260 * s, 0)) || pressed({ImGuiKey_GamepadFaceRight, ImGuiKey_Escape}, false)) {
    ImGui::CloseCurrentPopup();
    g_notice.clear();
    // Tested before the flag is cleared, because the flag belongs to the notice just dismissed.
    if (g_notice_closes) set_open(false);
    g_notice_closes = false;
  }
  ImGui::EndPopup();
}

}  // namespace

void menu_bar_restart_slide(void) { g_bar_t0 = -1.0; }
void menu_bar_select(int entry) { g_bar_cur = entry; }
int menu_bar_selected(void) { return g_bar_cur; }
// Takes the same path as choosing the entry on the bar, so 1 and 2 still ask for confirmation.
void menu_bar_ask(int entry) {
  g_bar_cur = entry;
  activate(entry);
}
// A second notice replaces one still showing, both its path and whether it closes the menu.
void menu_bar_notice(const std::string &path, bool closes) {
  g_notice = path;
  g_notice_closes = closes;
}
bool menu_bar_notice_shown(void) { return !g_notice.empty(); }

void menu_bar_draw(float s) {
  const ImGuiIO &io = ImGui::GetIO();
  const double now = ImGui::GetTime();
  if (g_bar_t0 < 0) g_bar_t0 = now;
  const float k = fminf(float(now - g_bar_t0) / 0.18f, 1.0f);
  // Cubic ease-out over 0.18 seconds: halfway through the time, e is already 0.875. The window
  // starts at -H, just above the screen, and comes to rest at 12 * s.
  const float e = 1 - (1 - k) * (1 - k) * (1 - k);
  ImFont *font = g_menu_font ? g_menu_font : ImGui::GetFont();
  ImGui::PushFont(font, font->LegacySize);
  const float F = ImGui::GetFontSize();
  // With s = 1 and a 34 pixel font, an entry is 54 high and the bar 114.
  const float h = 20 * s + F;
  const float H = 2 * 30 * s + h;
  ImGui::SetNextWindowPos(ImVec2(12 * s, 12 * s - (12 * s + H) * (1 - e)));
  ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x - 24 * s, H));
  ImGui::Begin("##bar", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);

  // Runs before the popups are drawn at the end of this function. The Escape that dismisses a
  // popup therefore meets this test while the popup still counts as open, and can't close the menu
  // as well.
  if (!ui_text_busy() && g_ask < 0 && g_notice.empty()) {
    if (pressed({ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow}, true) ||
        pressed({ImGuiKey_GamepadR1, ImGuiKey_E}, false)) {
      g_bar_cur = (g_bar_cur + 1) % 4;
      menu_sfx_play(0);
    } else if (pressed({ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow}, true) ||
               pressed({ImGuiKey_GamepadL1, ImGuiKey_Q}, false)) {
      // Adding 3 modulo 4 steps left without going negative: 0 becomes 3, the close button.
      g_bar_cur = (g_bar_cur + 3) % 4;
      menu_sfx_play(0);
    }
    if (pressed({ImGuiKey_GamepadFaceDown, ImGuiKey_Enter, ImGuiKey_KeypadEnter, ImGuiKey_Space}, false))
      activate(g_bar_cur);
    else if (pressed({ImGuiKey_GamepadFaceRight, ImGuiKey_Escape}, false))
      set_open(false);
  }
  // The selection follows the pointer only in frames where it moved; otherwise a resting mouse
  // would keep overriding the pad and the keys.
  const bool mouse_moved = io.MousePos.x != last_mouse.x || io.MousePos.y != last_mouse.y;
  last_mouse = io.MousePos;

  // Entries: shrink the padding, then the labels, to fit beside the close button.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // Leaves room for the close button and the gap before it.
  const float avail = ImGui::GetContentRegionAvail().x - h - 10 * s;
  float labels = 0;
  for (int i = 0; i < 3; i++) labels += ImGui::CalcTextSize(L(g_bar_names[i])).x;
  float pad = 22 * s, ratio = 1.0f;
  const float gaps = 2 * 10 * s;
  // The 6 stands for two sides of three entries. With s = 1, labels of 600 and avail 700, the
  // total of 752 is too wide, so pad drops from 22 to 13.3.
  if (labels + 6 * pad + gaps > avail) pad = fmaxf((avail - labels - gaps) / 6, 8 * s);
  // Reached when the smallest padding is still too wide: labels of 700 in 700 leave pad at 8 and
  // scale the text to 0.9. Below 0.6 it shrinks no further.
  if (labels + 6 * pad + gaps > avail) ratio = fmaxf((avail - 6 * pad - gaps) / labels, 0.6f);
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const PlasticTheme &t = plastic_theme();
  float x = origin.x;
  const float y = origin.y + (ImGui::GetContentRegionAvail().y - h) * 0.5f;
  for (int i = 0; i < 3; i++) {
    const char *label = L(g_bar_names[i]);
    const float lw = ImGui::CalcTextSize(label).x * ratio;
    const float w = lw + 2 * pad;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    // The three buttons share one label, so the index has to tell their IDs apart.
    ImGui::PushID(i);
    const bool clicked = ImGui::InvisibleButton("##entry", ImVec2(w, h));
    const bool hov = ImGui::IsItemHovered();
    ImGui::PopID();
    if (hov && mouse_moved && g_bar_cur != i && g_ask < 0) {
      g_bar_cur = i;
      menu_sfx_play(0);
    }
    const bool sel = g_bar_cur == i;
    draw_pill_entry(dl, ImVec2(x, y), ImVec2(x + w, y + h), sel, hov, s);
    // Together with off, this puts a selected label 2 * s above the middle of its entry and an
    // unselected one 1 * s below it.
    const float lift = sel ? 2 * s : 1 * s;
    const float off = sel ? 0 : 2 * s;
    dl->AddText(font, F * ratio, ImVec2(x + pad, y + (h - F * ratio) * 0.5f - lift + off), t.packed[sel ? 2 : 0],
                label);
    if (clicked && g_ask < 0 && g_notice.empty()) {
      g_bar_cur = i;
      activate(i);
    }
    x += w + 10 * s;
  }
  // The close button at the right end.
  const float cx = origin.x + ImGui::GetContentRegionAvail().x - h;
  // Drawn before the button so that it lies behind it and shows as a rim 5 * s wide.
  if (g_bar_cur == 3)
    plastic_pill(dl, ImVec2(cx - 5 * s, y - 5 * s), ImVec2(cx + h + 5 * s, y + h + 5 * s), 0.5f * h + 5 * s, t.col[12],
                 7 * s, 1.0f, s, true);
  ImGui::SetCursorScreenPos(ImVec2(cx, y));
  const bool close = plastic_close_button(h, s);
  if (ImGui::IsItemHovered() && mouse_moved && g_bar_cur != 3 && g_ask < 0) {
    g_bar_cur = 3;
    menu_sfx_play(0);
  }
  ImGui::End();
  ImGui::PopFont();
  // Ignored while a question or a notice is up, like the clicks on the entries.
  if (close && g_ask < 0 && g_notice.empty()) set_open(false);

  // The bar's font was popped with its window; the popups are windows of their own and need it
  // again.
  ImGui::PushFont(font, font->LegacySize);
  ask_popup(s);
  notice_popup(s);
  ImGui::PopFont();
  menu_sfx_idle_check();
}

// Must be called every frame while the popup may be open. Returns true only in the frame where
// Reset is confirmed; in_game changes nothing but the log line.
bool vanilla_popup(float s, bool in_game) {
  static const char *hook = getenv("CORVHOST_MENU_VANILLA");
  static int calls = 0;
  calls++;
  if (hook && calls == 1) ImGui::OpenPopup("##vanilla");
  bool reset = false;
  if (!plastic_popup_modal("##vanilla", ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                            ImGuiWindowFlags_NoNav))
    return false;
  heading(L("Reset to vanilla?"));
  ImGui::TextUnformatted(L("This resets your settings to the vanilla game experience.\nYour controls stay as they are."));
  const float w = buttons_width(220 * s, {"Reset", "Cancel"}, s);
  // Counts calls since the program started: the hook opens the popup on call 1 and answers on call
  // 31.
  const bool hook_now = hook && calls == 31;
  // Reset throws the player's settings away: the same guarded answers as
  // the game's Reset, Cancel on the left where every confirmation has it,
  // starting on Cancel.
  int answer = confirm_buttons({L("Cancel"), L("Reset")}, {false, true}, 0, w);
  if (hook_now && strcmp(hook, "reset") == 0) answer = 1;
  if ((hook_now && strcmp(hook, "cancel") == 0) || pressed({ImGuiKey_GamepadFaceRight, ImGuiKey_Escape}, false))
    answer = 0;
  if (answer == 1) {
    ImGui::CloseCurrentPopup();
    g_settings.aspect = 1;
    mlog("reset to vanilla%s\n", in_game ? "" : " (start screen)");
    // Saved before true is returned, so the caller learns of the reset when the settings are
    // already written.
    settings_save();
    reset = true;
  } else if (answer == 0) {
    mlog("reset to vanilla cancelled\n");
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
  return reset;
}

bool menu_reset_corner(float x, float scale, ImFont *font, ImFont *big) {
  // The heading and the menu's style use these globals, so the caller's fonts stand in for the
  // duration of the call and are put back before the single return.
  ImFont *const saved_font = g_font, *const saved_big = g_font_big;
  g_font = font;
  g_font_big = big;
  menu_style_begin(scale);
  ImGui::SetCursorPosX(x);
  // The popup is opened and drawn at the same ID level, as ImGui requires to match the two.
  if (plastic_reset_corner(44 * scale, scale)) ImGui::OpenPopup("##vanilla");
  const bool r = vanilla_popup(scale, false);
  menu_style_end();
  g_font = saved_font;
  g_font_big = saved_big;
  return r;
}

void menu_bar_picture(float width, float scale) {
  const float F = ImGui::GetFontSize();
  float natural = 0;
  // Per entry, 44 for padding and 10 for the gap; the next line adds both margins and the close
  // button.
  for (int i = 0; i < 3; i++) natural += ImGui::CalcTextSize(L(g_bar_names[i])).x + 54 * scale;
  natural += 60 * scale + F + 20 * scale;
  // Only shrinks: a natural width of 800 in 600 gives 0.75, and a wider space leaves the picture
  // at full size.
  const float k = fminf(width / natural, 1.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float H = (2 * 30 + 20) * scale * k + F * k;
  // Reserves the layout space; the rest goes straight to the draw list, so the picture takes no
  // clicks and no focus.
  ImGui::Dummy(ImVec2(width, H));
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const PlasticTheme &t = plastic_theme();
  plastic_panel(dl, p, ImVec2(p.x + width, p.y + H), scale * k);
  const float h = (20 * scale + F) * k;
  const float y = p.y + (H - h) * 0.5f;
  float x = p.x + 30 * scale * k;
  for (int i = 0; i < 3; i++) {
    const char *label = L(g_bar_names[i]);
    const float w = ImGui::CalcTextSize(label).x * k + 44 * scale * k;
    const bool sel = i == 0;
    plastic_pill(dl, ImVec2(x, y), ImVec2(x + w, y + h), 0.5f * h, sel ? t.col[12] : t.col[11], sel ? 7 : 4,
                 sel ? 1.0f : 0.55f, scale * k, sel);
    dl->AddText(nullptr, F * k, ImVec2(x + 22 * scale * k, y + (h - F * k) * 0.5f), t.packed[sel ? 2 : 0], label);
    x += w + 10 * scale * k;
  }
  const float cx = p.x + width - 30 * scale * k - h;
  plastic_pill(dl, ImVec2(cx, y), ImVec2(cx + h, y + h), 0.5f * h, t.col[5], 4, 0.55f, scale * k, false);
  // The cross is two diagonals, inset by 32% of the button's height on each side.
  const float in = 0.32f * h, th = 2.6f * 1.5f * scale * k;
  dl->AddLine(ImVec2(cx + in, y + in), ImVec2(cx + h - in, y + h - in), t.packed[0], th);
  dl->AddLine(ImVec2(cx + h - in, y + in), ImVec2(cx + in, y + h - in), t.packed[0], th);
}
