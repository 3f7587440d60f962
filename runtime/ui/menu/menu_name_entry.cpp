// The name entry (see menu_name_entry.h).
#include "ui/menu/menu_name_entry.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hle/services/hle_nvn_boot.h"
#include "hle/input/input_state.h"
#include "core/kernel/kernel_thread.h"
#include "nvn/vulkan/present/vk_present.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_style.h"
#include "ui/toolkit/plastic.h"
#include "ui/toolkit/ui_text.h"

char g_kbd_text[96];
int g_kbd_max = 8;
std::mutex g_kbd_lock;

namespace {

// The request the window was last drawn for, and whether a pad was used
// then. A new request counts as the window's first frame even when no frame
// was drawn between the last request's end and this one (a confirm from the
// event filter, a reboot), so the field always takes the keyboard focus.
uint32_t g_request = 0, drawn_request = 0;
uint8_t was_pad = 0;

// Bytes of the UTF-8 sequence `p` starts with, 0 when it is not a valid
// sequence (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF) or is a control byte, which a name never holds (the field's
// filter refuses them as typed; a game's initial text could still bring one).
int utf8_sequence(const unsigned char *p) {
  const unsigned char c = p[0];
  if (c < 0x20) return 0;
  if (c < 0x80) return 1;
  int n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < n; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// The field's filter: no control characters, and a text that grew past
// the limit is cut while ImGui still holds it, so what is shown is what the
// game gets.
//
// Taking the keyboard focus selects the whole text; the game's initial text
// is a name to edit, so the cursor goes to its end instead.
bool place_cursor = false;

int field_callback(ImGuiInputTextCallbackData *data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) return data->EventChar < 0x20 ? 1 : 0;
  if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways) {
    if (place_cursor) {
      place_cursor = false;
      data->CursorPos = data->SelectionStart = data->SelectionEnd = data->BufTextLen;
    }
    return 0;
  }
  const int limit = *static_cast<const int *>(data->UserData);
  utf16_cut(data->Buf, limit);
  const int len = int(strlen(data->Buf));
  if (len != data->BufTextLen) {
    data->BufTextLen = len;
    data->BufDirty = true;
    data->CursorPos = std::min(data->CursorPos, len);
    data->SelectionStart = std::min(data->SelectionStart, len);
    data->SelectionEnd = std::min(data->SelectionEnd, len);
  }
  return 0;
}

}  // namespace

int utf16_cut(char *text, int limit) {
  unsigned char *p = reinterpret_cast<unsigned char *>(text);
  int count = 0;
  size_t at = 0;
  while (p[at]) {
    const int n = utf8_sequence(p + at);
    const int units = n == 4 ? 2 : 1;
    if (n == 0 || count + units > limit) break;
    count += units;
    at += size_t(n);
  }
  p[at] = 0;
  return count;
}

int kbd_cut(int limit) { return utf16_cut(g_kbd_text, limit); }

bool menu_keyboard_run(const char *initial, int max_len, char *out, int out_size) {
  {
    std::lock_guard<std::mutex> hold(g_kbd_lock);
    snprintf(g_kbd_text, sizeof g_kbd_text, "%s", initial ? initial : "");
    g_kbd_max = max_len >= 1 && max_len <= 23 ? max_len : 8;
    g_request++;
  }
  input_reset();
  g_kbd.store(1);
  if (const char *automatic = getenv("CORVHOST_KBD_AUTO")) {
    std::lock_guard<std::mutex> hold(g_kbd_lock);
    snprintf(g_kbd_text, sizeof g_kbd_text, "%s", automatic);
    g_kbd.store(2);
  }
  while (g_kbd.load() == 1 && g_rt_unwind.load() == 0) {
    const uint64_t start = SDL_GetTicks();
    backend_represent();
    const uint64_t took = SDL_GetTicks() - start;
    if (took <= 15) SDL_Delay(uint32_t(16 - took));
  }
  bool entered;
  {
    // The presenting thread may still be inside a frame that saw g_kbd at
    // 1: the lock waits for it to finish editing.
    std::lock_guard<std::mutex> hold(g_kbd_lock);
    kbd_cut(g_kbd_max);
    entered = g_kbd.load() == 2 && g_kbd_text[0] != 0;
    if (entered && out && out_size > 0) snprintf(out, size_t(out_size), "%s", g_kbd_text);
  }
  g_kbd.store(0);
  input_reset();
  return entered;
}

namespace {
// The console's software keyboard shows this name entry.
struct swkbd_hook {
  swkbd_hook() { g_swkbd_entry_hook = menu_keyboard_run; }
} g_swkbd_hook;
}  // namespace

void name_entry_draw(float s) {
  std::lock_guard<std::mutex> hold(g_kbd_lock);
  if (g_kbd.load() != 1) return;
  const uint8_t pad = g_last_pad.load();
  const bool first = drawn_request != g_request || pad != was_pad;
  drawn_request = g_request;
  was_pad = pad;

  const ImGuiIO &io = ImGui::GetIO();
  const PlasticTheme &theme = plastic_theme();
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize,
                                                ImGui::GetColorU32(ImVec4(0, 0, 0, theme.dim)));
  const float w = std::min(0.9f * io.DisplaySize.x, 1100 * s);
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(w, 0), ImVec2(w, FLT_MAX));
  if (first) ImGui::SetNextWindowFocus();
  // The entry stands in front of the game as a popup does: an opaque panel
  // with its content inside the rim.
  const ImGuiWindow *last = ImGui::FindWindowByName("##kbd");
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, plastic_panel_padding(last ? last->Size : ImVec2(w, 0)));
  plastic_opaque_next();
  ImGui::Begin("##kbd", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleVar();
  ImFont *big = g_menu_font_big ? g_menu_font_big : g_font_big;
  if (big) ImGui::PushFont(big, big->LegacySize);
  ImGui::PushStyleColor(ImGuiCol_Text, theme.packed[8]);
  ImGui::TextUnformatted(L("Enter your name"));
  ImGui::PopStyleColor();
  if (big) ImGui::PopFont();

  if (pad) {
    const int r = osk_keys(g_kbd_text, sizeof g_kbd_text, g_kbd_max, first, s, big, true, false);
    kbd_cut(g_kbd_max);
    if (r == 1) g_kbd.store(2);
    if (r == -1) g_kbd.store(3);
  } else {
    // The field holds at most the limit's worth of four-byte characters;
    // a text longer than that (an initial text) is cut first.
    const size_t room = std::min(size_t(4 * g_kbd_max + 1), sizeof g_kbd_text);
    kbd_cut(g_kbd_max);
    if (first) {
      ImGui::SetKeyboardFocusHere();
      place_cursor = true;
    }
    if (big) ImGui::PushFont(big, big->LegacySize);
    ImGui::SetNextItemWidth(-1);
    ImGui::InputText("##name", g_kbd_text, room, ImGuiInputTextFlags_CallbackCharFilter | ImGuiInputTextFlags_CallbackEdit |
                         ImGuiInputTextFlags_CallbackAlways,
                     field_callback, &g_kbd_max);
    if (big) ImGui::PopFont();
    const int len = kbd_cut(g_kbd_max);
    ImGui::TextDisabled(L("Enter  confirm      Esc  cancel      (%d / %d)"), len, g_kbd_max);
  }
  ImGui::End();
}
