// Text input, on-screen keyboard and pad glue (see ui_text.h).
#include "ui/toolkit/ui_text.h"

#include <SDL3/SDL.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hle/input/bind_tables.h"
#include "hle/input/input_state.h"
#include "core/data/settings.h"
#include "ui/i18n/i18n.h"
#include "ui/toolkit/plastic.h"

namespace {

struct osk_state {
  int state = 0;
  ImGuiID field = 0;
  char *dest = nullptr;
  size_t capacity = 0;
  ImGuiInputTextFlags flags = 0;
  char text[128] = "";
  char title[96] = "";
  bool first = false;
  bool nav_off = false;
  int result = 0;
  ImGuiID result_field = 0;
  int result_frame = 0;
} s;

std::atomic<bool> s_cancel_req{false};
bool s_cancelled_now = false;
bool s_pad = false;
bool s_upper = true;
int g_last_pad = 0;
int s_sent[26] = {};

const char *const kRowsUpper[4] = {"ABCDEFGHIJ", "KLMNOPQRST", "UVWXYZ-.'!", "0123456789"};
const char *const kRowsLower[4] = {"abcdefghij", "klmnopqrst", "uvwxyz-.'!", "0123456789"};
// The symbols page: what a path, an address or a name needs that the
// letter pages lack, the path's own characters first.
const char *const kRowsSymbols[4] = {"/_~-.,:;!?", "@$%&*+=()'", "[]{}<>\"\\|^", "0123456789"};
bool s_symbols = false;

void append(char *text, int max_len, char c) {
  const size_t n = strlen(text);
  if (int(n) >= max_len) return;
  text[n] = c;
  text[n + 1] = 0;
}

void delete_last(char *text) {
  size_t n = strlen(text);
  if (n == 0) return;
  n--;
  while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) n--;
  text[n] = 0;
}

bool swap_faces(int joystick) {
  return input_menu_family(SDL_JoystickID(joystick)) != PAD_FAMILY_NINTENDO && g_settings.face_buttons_by_label;
}

// The test hook: "label:count[:edit]".
struct field_focus {
  std::string label;
  int count = 0;
  bool edit = false;
  bool on = false;
};
const field_focus &focus_hook(void) {
  static const field_focus f = [] {
    field_focus r;
    const char *e = getenv("CORVHOST_FIELD_FOCUS");
    if (!e || !*e) return r;
    std::string v = e;
    const size_t c = v.find(':');
    if (c == std::string::npos) return r;
    r.label = v.substr(0, c);
    r.count = atoi(v.c_str() + c + 1);
    r.edit = v.find(":edit", c + 1) != std::string::npos;
    r.on = true;
    return r;
  }();
  return f;
}

// Line breaking for CJK text. Chinese and Japanese have no blanks between
// words: a line may end between any two of their characters, except that
// no line starts with closing punctuation (。、」) or a small kana, and none
// ends with opening punctuation (「（). Latin text breaks at blanks and after
// the punctuation ImGui breaks after, as before, but not at the blank before
// a dash set with spaces.
bool is_cjk(uint32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

bool in(uint32_t c, std::initializer_list<uint32_t> set) {
  for (uint32_t x : set)
    if (c == x) return true;
  return false;
}

bool wrap_no_start(uint32_t c) {
  if (c >= 0x31F0 && c <= 0x31FF) return true;  // small katakana extensions
  if (c >= 0xFF67 && c <= 0xFF70) return true;  // half-width small kana and the prolonged-sound mark
  return in(c, {')', ']', '}', ',', '.', ':', ';', '!', '?', '%', 0x00B0, 0x00BB, 0x2019, 0x201D, 0x2025, 0x2026,
                0x2030, 0x2032, 0x2033, 0x203C, 0x2047, 0x2048, 0x2049, 0x2103, 0x3001, 0x3002, 0x3005, 0x3009,
                0x300B, 0x300D, 0x300F, 0x3011, 0x3015, 0x3017, 0x3019, 0x301B, 0x301C, 0x301E, 0x301F, 0x303B,
                0x3041, 0x3043, 0x3045, 0x3047, 0x3049, 0x3063, 0x3083, 0x3085, 0x3087, 0x308E, 0x3095, 0x3096,
                0x309B, 0x309C, 0x309D, 0x309E, 0x30A0, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30C3, 0x30E3,
                0x30E5, 0x30E7, 0x30EE, 0x30F5, 0x30F6, 0x30FB, 0x30FC, 0x30FD, 0x30FE, 0xFE50, 0xFE51, 0xFE52,
                0xFF01, 0xFF05, 0xFF09, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF5D, 0xFF5E, 0xFF60,
                0xFF61, 0xFF63, 0xFF64, 0xFF65, 0xFF9E, 0xFF9F});
}

bool wrap_no_end(uint32_t c) {
  return in(c, {'(', '[', '{', 0x00AB, 0x2018, 0x201C, 0x3008, 0x300A, 0x300C, 0x300E, 0x3010, 0x3014, 0x3016,
                0x3018, 0x301A, 0x301D, 0xFF08, 0xFF3B, 0xFF5B, 0xFF5F, 0xFF62});
}

bool is_blank(uint32_t c) { return c == ' ' || c == '\t' || c == 0x3000; }

// The code point at `s` (U+FFFD for a broken sequence) and the byte after it.
const char *decode(const char *s, const char *end, uint32_t *out) {
  unsigned int c = static_cast<unsigned char>(*s);
  if (c < 0x80) {
    *out = c;
    return s + 1;
  }
  const int n = ImTextCharFromUtf8(&c, s, end);
  *out = c;
  return s + (n > 0 ? n : 1);
}

// Whether blanks then a dash set with spaces ("word — word", "a – b") follow
// `s`: the dash stays on the line of the word before it, so no line starts
// with it.
bool spaced_dash_after(const char *s, const char *end) {
  uint32_t c = ' ';
  while (s < end && is_blank(c)) s = decode(s, end, &c);
  if (c != 0x2014 && c != 0x2013) return false;
  if (s >= end) return true;
  decode(s, end, &c);
  return is_blank(c) || c == '\n';
}

// ImFont::CalcWordWrapPosition's contract: the end of the line that fits
// in `width` (at most `end`); a line always takes at least one character.
const char *wrap_position(ImFont *font, float size, const char *text, const char *end, float width) {
  ImFontBaked *baked = font->GetFontBaked(size);
  const float scale = size / baked->Size;
  float line = 0, blanks = 0;
  const char *brk = nullptr, *prev_at = nullptr;
  uint32_t prev = 0;
  bool have_prev = false, prev_blank = false;
  for (const char *s = text; s < end;) {
    uint32_t c = 0;
    const char *next = decode(s, end, &c);
    if (c == '\n') return s;
    if (c == '\r') {
      s = next;
      continue;
    }
    const float w = baked->GetCharAdvance(ImWchar(c <= 0xFFFF ? c : 0xFFFD)) * scale;
    if (is_blank(c)) {
      if (have_prev && !prev_blank && !spaced_dash_after(next, end)) brk = s;
      blanks += w;
      prev_blank = true;
    } else {
      if (have_prev && !prev_blank && !wrap_no_end(prev) && !wrap_no_start(c) &&
          (is_cjk(prev) || is_cjk(c) || in(prev, {'.', ',', ';', '!', '?', '"'})))
        brk = s;
      // A spaced dash after the line's only word hangs past the width
      // rather than start the next line.
      const bool hang = !brk && prev_blank && (c == 0x2014 || c == 0x2013) && spaced_dash_after(prev_at, end);
      if (line + blanks + w > width && !hang) {
        if (brk) return brk;
        // A run with no place to break is cut where it overflows, but still
        // not before closing punctuation.
        if (prev_at && prev_at > text && (wrap_no_start(c) || wrap_no_end(prev))) return prev_at;
        return s > text ? s : next;
      }
      line += blanks + w;
      blanks = 0;
      prev_blank = false;
    }
    have_prev = true;
    prev = c;
    prev_at = s;
    s = next;
  }
  return end;
}

// Every wrapped text of the UI (descriptions, popups, the start screen)
// breaks by these rules.
struct wrap_hook {
  wrap_hook() { GImGuiCorvWrapHook = wrap_position; }
} g_wrap_hook;

}  // namespace

const char *ui_wrap_position(ImFont *font, float size, const char *text, const char *end, float width) {
  return wrap_position(font, size, text, end, width);
}

bool ui_input_text(const char *label, char *buf, size_t capacity, ImGuiInputTextFlags flags, const char *hint,
                   const char *keyboard_title) {
  ImGuiContext &g = *GImGui;
  const field_focus &hook = focus_hook();
  static int hook_calls = 0, hook_scroll = 0;
  bool hook_now = false;
  if (hook.on && hook.label == label && ++hook_calls == hook.count) {
    hook_now = true;
    fprintf(stderr, "[osk] test: %s field %s\n", hook.edit ? "typing in" : "cursor on", label);
    hook_scroll = 10;
    if (hook.edit) ImGui::SetKeyboardFocusHere();
  }
  std::string before = hook.on && hook.label == label ? std::string(buf) : std::string();
  bool edited = hint ? ImGui::InputTextWithHint(label, hint, buf, capacity, flags)
                     : ImGui::InputText(label, buf, capacity, flags);
  const ImGuiID id = g.LastItemData.ID;
  if (hook_now && !hook.edit) {
    ImGui::SetFocusID(id, g.CurrentWindow);
    g.NavCursorVisible = true;
  }
  if (hook_scroll > 0 && hook.label == label) {
    hook_scroll--;
    ImGui::SetScrollHereY(0.5f);
  }
  if (hook.on && hook.label == label && before != buf)
    fprintf(stderr, "[osk] test: %s = \"%s\"%s\n", label, buf, ImGui::IsItemActive() ? " (typing)" : "");

  s_cancelled_now = false;
  if (s.result != 0 && s.result_field == id && g.FrameCount - s.result_frame <= 1) {
    if (s.result == 1) edited = true;
    if (s.result == -1) s_cancelled_now = true;
    s.result = 0;
    s.result_field = 0;
  }
  // ImGui does not start editing a field on the pad's activate button (it
  // only does for Enter), so the activation itself is what counts here.
  const bool from_pad = (g.NavActivateId == id && g.NavInputSource == ImGuiInputSource_Gamepad) ||
                        (ImGui::IsItemActivated() && g.ActiveIdSource == ImGuiInputSource_Gamepad);
  if (s.state == 1 && s.field == id && ImGui::IsItemActive()) {
    ImGui::ClearActiveID();
    g.PlatformImeData.WantTextInput = false;
  }
  if (from_pad && !(flags & ImGuiInputTextFlags_ReadOnly) && s.state == 0) {
    ImGui::ClearActiveID();
    g.PlatformImeData.WantTextInput = false;
    // A cancel asked for while no keyboard was open (a reset of the menu)
    // is for that moment only: it must not close this new keyboard.
    s_cancel_req.store(false);
    s.state = 1;
    s.first = true;
    s.result = 0;
    s.field = id;
    s.dest = buf;
    s.capacity = capacity;
    s.flags = flags;
    snprintf(s.text, sizeof s.text, "%s", buf);
    snprintf(s.title, sizeof s.title, "%s",
             keyboard_title && *keyboard_title ? keyboard_title : hint && *hint ? hint : L("Enter text"));
    return false;
  }
  return edited;
}

int osk_keys(char *text, size_t capacity, int max_len, bool first_frame, float scale, ImFont *font, bool start_upper,
             bool touch_layout) {
  (void)start_upper;
  ImGuiIO &io = ImGui::GetIO();
  const int maxl = max_len > 0 && size_t(max_len) < capacity ? max_len : int(capacity) - 1;
  const ImGuiID owner = ImGui::GetID("##oskkeys");
  ImGui::SetKeyOwner(ImGuiKey_GamepadFaceRight, owner);
  for (ImWchar c : io.InputQueueCharacters)
    if (c >= 32 && c <= 126) append(text, maxl, char(c));
  io.InputQueueCharacters.resize(0);
  if (ImGui::IsKeyPressed(ImGuiKey_Backspace, true) ||
      ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, ImGuiInputFlags_Repeat, owner))
    delete_last(text);
  int key_result = 0;
  if (ImGui::IsKeyPressed(ImGuiKey_GamepadStart, false))
    key_result = 1;
  else if (ImGui::IsKeyPressed(ImGuiKey_Escape, false))
    key_result = -1;
  else if (ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false))
    key_result = 1;

  if (font) ImGui::PushFont(font, font->LegacySize);
  char shown[130];
  snprintf(shown, sizeof shown, "%s_", text);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(shown);
  ImGui::PopTextWrapPos();
  if (font) ImGui::PopFont();

  const ImGuiStyle &st = ImGui::GetStyle();
  // The keys fill the width they are given: the widest row is ten keys, or
  // in the pad layout the bottom row, eleven keys wide (Space takes three);
  // they never grow taller than the screen's height holds. In the pad
  // layout the ten letter keys of a row share the bottom row's width, so
  // every row ends at the panel's right edge.
  const float across = touch_layout ? 10.0f : 11.0f;
  const float unit = fmaxf(70 * scale, (ImGui::GetContentRegionAvail().x - (across - 1) * st.ItemSpacing.x) / across);
  const float key = fminf(unit, (0.62f * io.DisplaySize.y - 4 * st.ItemSpacing.y) / 5);
  const float unit_w = touch_layout ? key : unit;
  const float letter_w = touch_layout ? key : (11 * unit_w + 10 * st.ItemSpacing.x - 9 * st.ItemSpacing.x) / 10;
  int result = 0;
  // A keyboard opens on its letters.
  if (first_frame) s_symbols = false;
  const char *const *rows = s_symbols ? kRowsSymbols : s_upper ? kRowsUpper : kRowsLower;
  for (int r = 0; r < 4; r++) {
    for (int i = 0; i < 10; i++) {
      if (i) ImGui::SameLine();
      char label[16];
      snprintf(label, sizeof label, "%c##k%d_%d", rows[r][i], r, i);
      if (ImGui::Button(label, ImVec2(letter_w, key))) append(text, maxl, rows[r][i]);
      if (first_frame && r == 0 && i == 0 && (!touch_layout || s_pad)) {
        ImGui::SetKeyboardFocusHere(-1);
        ImGui::SetFocusID(GImGui->LastItemData.ID, GImGui->CurrentWindow);
        GImGui->NavCursorVisible = true;
      }
    }
  }
  const float w2 = 2 * unit_w + st.ItemSpacing.x;
  const float w3 = 3 * unit_w + 2 * st.ItemSpacing.x;
  // The pad layout's words are translated; the touch layout keeps them short.
  // The case key and the symbols key share the width of two keys; on the
  // symbols page the case key goes back to the letters it names. Their ids
  // stay as their labels change, so the pad's light stays on them.
  const char *case_label = s_symbols ? (s_upper ? "ABC###case" : "abc###case") : s_upper ? "abc###case" : "ABC###case";
  if (ImGui::Button(case_label, ImVec2(unit_w, key))) {
    if (s_symbols) s_symbols = false;
    else s_upper = !s_upper;
  }
  ImGui::SameLine();
  if (ImGui::Button("#+=###symbols", ImVec2(unit_w, key))) s_symbols = !s_symbols;
  ImGui::SameLine();
  if (ImGui::Button((touch_layout ? "Space" : L("Space")), ImVec2(touch_layout ? w2 : w3, key)) && text[0]) append(text, maxl, ' ');
  ImGui::SameLine();
  if (ImGui::Button((touch_layout ? "Delete" : L("Delete")), ImVec2(w2, key))) delete_last(text);
  ImGui::SameLine();
  if (ImGui::Button((touch_layout ? "Cancel" : L("Cancel")), ImVec2(w2, key))) result = -1;
  ImGui::SameLine();
  if (touch_layout) ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.8f, 0.6f, 0.15f, 0.85f));
  if (ImGui::Button((touch_layout ? "OK" : L("OK")), ImVec2(w2, key))) result = 1;
  if (touch_layout) ImGui::PopStyleColor();
  // The counter counts characters, as the player sees them, not bytes.
  int len = 0;
  for (const char *p = text; *p; p++) len += (uint8_t(*p) & 0xC0) != 0x80;
  if (touch_layout && !s_pad)
    ImGui::TextDisabled("Tap the letters, then OK      (%d / %d)", len, maxl);
  else
    ImGui::TextDisabled(L("%s  type      %s  delete      %s  OK      (%d / %d)"), ui_pad_confirm_label(),
                        ui_pad_back_label(), ui_pad_start_label(), len, maxl);
  return result != 0 ? result : key_result;
}

void osk_draw(ImFont *font, float scale) {
  if (s.state != 1) return;
  ImGuiContext &g = *GImGui;
  ImGuiIO &io = ImGui::GetIO();
  const bool cancel = s_cancel_req.exchange(false);
  if (!ImGui::IsPopupOpen("##osk")) {
    ImGui::OpenPopup("##osk");
    s.first = true;
    if (io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) {
      io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
      s.nav_off = true;
    }
  }
  g.PlatformImeData.WantTextInput = true;
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(fminf(1100 * scale, 0.9f * io.DisplaySize.x), 0));
  int answer = 0;
  bool shown = false;
  if (plastic_popup_modal("##osk", ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    shown = true;
    if (font) ImGui::PushFont(font, font->LegacySize);
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme().packed[8]);
    ImGui::TextUnformatted(s.title);
    ImGui::PopStyleColor();
    if (font) ImGui::PopFont();
    if (!cancel) {
      const int maxl = int(s.capacity < 128 ? s.capacity : 128) - 1;
      answer = osk_keys(s.text, sizeof s.text, maxl, s.first, scale, font, true, false);
    }
    s.first = false;
    if (answer != 0 || cancel) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  if (answer == 0 && !cancel && shown) return;
  if (answer == 1) {
    snprintf(s.dest, s.capacity, "%s", s.text);
    if (s.flags & ImGuiInputTextFlags_CharsUppercase)
      for (char *p = s.dest; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 32);
  }
  s.result = answer == 1 ? 1 : -1;
  s.result_field = s.field;
  s.result_frame = g.FrameCount;
  s.state = 0;
  if (s.nav_off) io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  s.nav_off = false;
}

bool osk_is_open(void) { return s.state == 1; }
void osk_cancel(void) { s_cancel_req.store(true); }
bool ui_input_text_cancelled(void) { return s_cancelled_now; }
bool ui_text_busy(void) {
  if (s.state == 1) return true;
  if (!GImGui) return false;
  return ImGui::GetIO().WantTextInput || GImGui->PlatformImeData.WantTextInput;
}
bool ui_text_typed_into(void) { return s.state == 0 && GImGui && ImGui::GetIO().WantTextInput; }
void ui_typing_pad(bool on) { s_pad = on; }
bool ui_typing_by_pad(void) { return s_pad; }
void ui_text_inline(bool) {}
bool ui_text_field_rect(ImVec2 *, ImVec2 *) { return false; }

int ui_pad_key(int joystick, int button, bool down) {
  if (button < 0 || button > 25) return 0;
  if (down) g_last_pad = joystick;
  if (!down && s_sent[button] != 0) {
    const int k = s_sent[button];
    s_sent[button] = 0;
    return k;
  }
  const bool swap = swap_faces(joystick);
  int key = 0;
  switch (button) {
    case SDL_GAMEPAD_BUTTON_SOUTH: key = swap ? ImGuiKey_GamepadFaceDown : ImGuiKey_GamepadFaceRight; break;
    case SDL_GAMEPAD_BUTTON_EAST: key = swap ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown; break;
    case SDL_GAMEPAD_BUTTON_WEST: key = ImGuiKey_GamepadFaceLeft; break;
    case SDL_GAMEPAD_BUTTON_NORTH: key = ImGuiKey_GamepadFaceUp; break;
    case SDL_GAMEPAD_BUTTON_BACK: key = ImGuiKey_GamepadBack; break;
    case SDL_GAMEPAD_BUTTON_START: key = ImGuiKey_GamepadStart; break;
    case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER: key = ImGuiKey_GamepadL1; break;
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER: key = ImGuiKey_GamepadR1; break;
    case SDL_GAMEPAD_BUTTON_DPAD_UP: key = ImGuiKey_GamepadDpadUp; break;
    case SDL_GAMEPAD_BUTTON_DPAD_DOWN: key = ImGuiKey_GamepadDpadDown; break;
    case SDL_GAMEPAD_BUTTON_DPAD_LEFT: key = ImGuiKey_GamepadDpadLeft; break;
    case SDL_GAMEPAD_BUTTON_DPAD_RIGHT: key = ImGuiKey_GamepadDpadRight; break;
    default: key = 0;
  }
  if (down) s_sent[button] = key;
  return key;
}

void ui_pad_release_all(ImGuiIO &io) {
  io.ClearEventsQueue();
  io.ClearInputKeys();
}

int ui_pad_family(void) { return input_menu_family(SDL_JoystickID(g_last_pad)); }

const char *ui_pad_confirm_label(void) {
  const bool swap = swap_faces(g_last_pad);
  return L(bind_pad_label(swap ? PAD_IN_SOUTH : PAD_IN_EAST, ui_pad_family()));
}
const char *ui_pad_back_label(void) {
  const bool swap = swap_faces(g_last_pad);
  return L(bind_pad_label(swap ? PAD_IN_EAST : PAD_IN_SOUTH, ui_pad_family()));
}
const char *ui_pad_start_label(void) { return L(bind_pad_label(PAD_IN_START, ui_pad_family())); }
