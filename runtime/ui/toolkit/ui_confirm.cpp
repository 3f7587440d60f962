// The guarded light of a progress-losing confirmation (see ui_confirm.h).
#include "ui/toolkit/ui_confirm.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/rt_log.h"
#include "ui/i18n/i18n.h"
#include "ui/toolkit/ui_text.h"

// Long enough that a quick move and Enter, or an Enter meant for what was
// there before, does not answer; short enough not to feel like a wait.
const double ui_confirm_dwell = 0.4;
// Long enough to be seen after the key comes up, short enough to be gone
// before the player's next try.
const double ui_confirm_sign = 0.6;

namespace {

struct confirm_light {
  ImGuiID owner = 0;
  int lit = 0;
  int frame = -10;  // the last frame the confirmation was drawn
  double since = 0;
  bool armed_told = false;
  double refused = -1;   // when a key came too early, -1 never
  int refused_frame = -10;
  const char *tag = "";
} g_c;

bool frame_log(void) {
  static const bool on = [] {
    const char *v = getenv("CORVHOST_FRAME_LOG");
    return v && *v && strcmp(v, "0") != 0;
  }();
  return on;
}

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...) {
  if (!frame_log()) return;
  va_list ap;
  va_start(ap, fmt);
  rt_log_vwrite(g_c.tag, fmt, ap);
  va_end(ap);
}

bool pressed(std::initializer_list<ImGuiKey> keys) {
  for (ImGuiKey k : keys)
    if (ImGui::IsKeyPressed(k, false)) return true;
  return false;
}

}  // namespace

bool ui_confirm_begin(ImGuiID owner, int safe, bool appearing, const char *tag) {
  const int frame = ImGui::GetFrameCount();
  const bool fresh = appearing || owner != g_c.owner || g_c.frame != frame - 1;
  if (fresh) {
    g_c = confirm_light{};
    g_c.owner = owner;
    g_c.lit = safe;
    g_c.since = ImGui::GetTime();
  }
  g_c.frame = frame;
  g_c.tag = tag ? tag : "";
  // The press that opened the confirmation is no answer to it: keys count
  // from its second frame.
  return !fresh && !ui_text_busy();
}

int ui_confirm_lit(void) { return g_c.lit; }

void ui_confirm_light(int index, const char *label) {
  if (index == g_c.lit) return;
  g_c.lit = index;
  g_c.since = ImGui::GetTime();
  g_c.armed_told = false;
  g_c.refused = -1;
  log_line("confirm: light on \"%s\"\n", label);
}

bool ui_confirm_rested(bool loses, const char *label) {
  if (!loses) return true;
  const bool rested = ImGui::GetTime() - g_c.since >= ui_confirm_dwell;
  if (rested && !g_c.armed_told) {
    g_c.armed_told = true;
    log_line("confirm: \"%s\" answers now\n", label);
  }
  return rested;
}

bool ui_confirm_answer_key(void) {
  return pressed({ImGuiKey_GamepadFaceDown, ImGuiKey_Enter, ImGuiKey_KeypadEnter, ImGuiKey_Space});
}

bool ui_confirm_key_answers(bool keys, bool loses, const char *label) {
  const bool rested = ui_confirm_rested(loses, label);
  if (!keys || !ui_confirm_answer_key()) return false;
  if (!rested) {
    g_c.refused = ImGui::GetTime();
    g_c.refused_frame = ImGui::GetFrameCount();
    log_line("confirm: \"%s\" not answered yet\n", label);
  }
  return rested;
}

int ui_confirm_fresh_step(bool across) {
  if (across) {
    if (pressed({ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadLStickRight, ImGuiKey_RightArrow})) return 1;
    if (pressed({ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadLStickLeft, ImGuiKey_LeftArrow})) return -1;
  } else {
    if (pressed({ImGuiKey_GamepadDpadDown, ImGuiKey_GamepadLStickDown, ImGuiKey_DownArrow})) return 1;
    if (pressed({ImGuiKey_GamepadDpadUp, ImGuiKey_GamepadLStickUp, ImGuiKey_UpArrow})) return -1;
  }
  return 0;
}

float ui_confirm_fill(bool loses) {
  if (!loses) return 1.0f;
  const double t = (ImGui::GetTime() - g_c.since) / ui_confirm_dwell;
  return t >= 1 ? 1.0f : t <= 0 ? 0.0f : float(t);
}

float ui_confirm_refusal(void) {
  if (g_c.refused < 0) return 0.0f;
  const double t = (ImGui::GetTime() - g_c.refused) / ui_confirm_sign;
  return t >= 1 ? 0.0f : float(1 - (t < 0 ? 0 : t));
}

bool ui_confirm_refused_now(void) { return g_c.refused >= 0 && g_c.refused_frame == ImGui::GetFrameCount(); }

void ui_confirm_draw(ImDrawList *dl, ImVec2 a, ImVec2 b, float radius, float s, bool loses) {
  if (!loses) return;
  const float h = b.y - a.y;
  // The bar runs along the lower part of the face, between the rounded
  // ends, and stays full once armed: armed and not yet look different.
  const float inset = fmaxf(radius, 0.25f * h);
  const float x0 = a.x + inset, x1 = b.x - inset;
  const float th = fmaxf(0.13f * h, 3 * s), y1 = b.y - 0.16f * h, y0 = y1 - th;
  const float fill = ui_confirm_fill(true);
  dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), IM_COL32(40, 12, 8, 150), 0.5f * th);
  if (fill > 0) {
    const ImU32 col = fill >= 1 ? IM_COL32(255, 236, 170, 255) : IM_COL32(255, 150, 90, 235);
    dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x0 + (x1 - x0) * fill, y1), col, 0.5f * th);
  }
  // A refused press flashes the whole face, fading as its sign does.
  const float flash = ui_confirm_refusal();
  if (flash > 0) {
    const int alpha = int(200 * flash);
    dl->AddRectFilled(a, b, IM_COL32(255, 90, 60, alpha), radius);
    dl->AddRect(a, b, IM_COL32(255, 240, 200, alpha), radius, 0, 3 * s);
  }
}

const char *ui_confirm_hint(void) { return L("Wait until the button fills, then press again."); }
