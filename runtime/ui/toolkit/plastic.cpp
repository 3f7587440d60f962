// The plastic look, ImGui side (see plastic.h).
#include "ui/toolkit/plastic.h"

#include <imgui_impl_vulkan.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/overlay/plastic_vk.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "ui/i18n/i18n.h"

namespace {

ImVec4 rgb(int r, int g, int b, float a) { return ImVec4(float(r) / 255.0f, float(g) / 255.0f, float(b) / 255.0f, a); }

PlasticTheme make_theme(void) {
  PlasticTheme t{};
  // Entries 8, 9, 12 and 14 copy earlier ones, so their sources have to be assigned first.
  t.col[0] = rgb(67, 49, 16, 0.78f);
  t.col[1] = rgb(79, 64, 23, 0.78f);
  t.col[2] = rgb(61, 50, 19, 0.72f);
  t.col[3] = rgb(79, 82, 49, 1);
  t.col[4] = rgb(170, 155, 103, 1);
  t.col[5] = rgb(131, 96, 68, 1);
  t.col[6] = rgb(229, 197, 137, 1);
  t.col[7] = rgb(110, 82, 32, 1);
  t.col[8] = t.col[6];
  t.col[9] = t.col[5];
  t.col[10] = rgb(138, 58, 44, 1);
  t.col[11] = rgb(117, 86, 59, 1);
  t.col[12] = t.col[6];
  t.col[13] = rgb(201, 168, 110, 1);
  t.col[14] = t.col[4];
  t.col[15] = rgb(236, 215, 142, 1);
  const ImU32 packed[10] = {0xffdcf3ff, 0xff91b6c9, 0xff10243a, 0xffdcf3ff, 0xff89c5e5,
                            0xffdcf3ff, 0xffb0edff, 0xff8ca4f2, 0xff8ed7ec, 0xff9adcf0};
  memcpy(t.packed, packed, sizeof packed);
  t.rim_width = 4.0f;
  t.rim_shade = 0.08f;
  t.pill_gloss = 0.18f;
  t.patch_size = 150.0f;
  t.dim = 0.45f;
  t.glare = 0.14f;
  return t;
}

// Frame constants.
float g_fbs = 1.0f;
// Framebuffer size in pixels, the limit to which draw_cb clamps its scissor.
float g_fb[2] = {0, 0};
// Sent with each piece: framebuffer width and height, then the pointer in framebuffer pixels, or
// -1, -1 without a pointer.
float g_f0[4] = {0, 0, -1, -1};
// Also sent with each piece: the UI scale in framebuffer pixels, the glare strength, and 1 when a
// scene view was bound this frame.
float g_f1[4] = {1, 0, 0, 0};
bool g_piece_ok = false;
bool g_widgets = false;
// One-shot request, cleared by the next window panel that frame_hook draws; tooltips and plain
// child windows leave it pending.
bool g_opaque_next = false;
bool g_lit_next = false;
int g_init = -1;  // -1 not tried, 0 failed, 1 built

// Read from the environment once. An unset, empty or non-numeric value gives 1, as does anything
// below 1.
int perf_repeat(void) {
  static const int n = [] {
    const char *e = getenv("CORVHOST_UI_PERF_REPEAT");
    const int v = e && *e ? atoi(e) : 1;
    return v < 1 ? 1 : v;
  }();
  return n;
}

// Runs while the ImGui Vulkan backend renders the draw list, not when the piece is queued. It
// turns the piece from ImGui units into framebuffer pixels with the constants
// plastic_frame_begin_vk stored, then records the draw into the backend's command buffer.
void draw_cb(const ImDrawList *, const ImDrawCmd *cmd) {
  if (!g_piece_ok || !cmd->UserCallbackData) return;
  const auto *rs = static_cast<const ImGui_ImplVulkan_RenderState *>(ImGui::GetPlatformIO().Renderer_RenderState);
  if (!rs) return;
  // The command's clip rectangle becomes the scissor. Vulkan does not allow negative scissor
  // offsets, so it is clamped to the framebuffer: a left edge of -10 becomes 0.
  const float x0 = std::clamp(cmd->ClipRect.x * g_fbs, 0.0f, g_fb[0]);
  const float y0 = std::clamp(cmd->ClipRect.y * g_fbs, 0.0f, g_fb[1]);
  const float x1 = std::clamp(cmd->ClipRect.z * g_fbs, 0.0f, g_fb[0]);
  const float y1 = std::clamp(cmd->ClipRect.w * g_fbs, 0.0f, g_fb[1]);
  if (x1 <= x0 || y1 <= y0) return;
  plastic_piece pc;
  // Copied out instead of cast, because ImGui keeps callback data in a byte buffer that promises
  // no alignment for the struct.
  memcpy(&pc, cmd->UserCallbackData, sizeof pc);
  float push[kPlasticPushBytes / 4];
  // The block is 28 floats: rectangle, two colours, p, q and the two frame constants, four each.
  // Only lengths are multiplied by g_fbs; gloss, kind and the other ratios go through unchanged.
  // The order has to match what the shader reads.
  for (int i = 0; i < 4; i++) push[i] = pc.rect[i] * g_fbs;
  memcpy(push + 4, pc.col, 16);
  memcpy(push + 8, pc.col2, 16);
  push[12] = pc.p[0] * g_fbs;
  push[13] = pc.p[1] * g_fbs;
  push[14] = pc.p[2];
  push[15] = pc.p[3];
  // For a slab q[1] is the patch size, a length that needs scaling. For a pill it is the rim
  // shade, a plain ratio.
  const bool slab = int(pc.p[3]) == PLASTIC_SLAB;
  push[16] = pc.q[0] * g_fbs;
  push[17] = slab ? pc.q[1] * g_fbs : pc.q[1];
  push[18] = pc.q[2];
  push[19] = pc.q[3];
  memcpy(push + 20, g_f0, 16);
  memcpy(push + 24, g_f1, 16);
  vk_plastic_draw(rs->CommandBuffer, push, kPlasticPushBytes, int(x0), int(y0), int(x1 - x0), int(y1 - y0), g_fb[0],
                  g_fb[1], g_f1[2] > 0.5f, perf_repeat());
}

ImVec4 with_alpha(ImVec4 c, float a) { return ImVec4(c.x, c.y, c.z, a); }

// The panel's size factor: a small panel has all its sizes at 70 %.
float panel_k(ImVec2 size, float s) { return 420 * s > std::min(size.x, size.y) ? 0.7f : 1.0f; }

// The slab and the ring around it. A popup's slab is opaque: what lies
// behind it (a settings page, its text) must not show through its words.
void panel(ImDrawList *dl, ImVec2 min, ImVec2 max, float s, bool opaque) {
  const PlasticTheme &t = plastic_theme();
  const float k = panel_k(ImVec2(max.x - min.x, max.y - min.y), s);
  // draw_cb takes its scissor from the current clip rectangle, so the window's own clipping would
  // otherwise cut the panel.
  dl->PushClipRectFullScreen();
  plastic_add(dl, min, max, 26 * s * k, opaque ? with_alpha(t.col[0], 1) : t.col[0], PLASTIC_SLAB, 14 * s * k, 0.3f,
              opaque ? with_alpha(t.col[1], 1) : t.col[1], 0, t.patch_size * s);
  // The ring starts 7 s k inside the edge and is 13 s k wide, which gives the 20 s k that
  // plastic_panel_padding_at counts on. Change these numbers together.
  const float in = 7 * s * k;
  plastic_add(dl, ImVec2(min.x + in, min.y + in), ImVec2(max.x - in, max.y - in), 20 * s * k, t.col[3], PLASTIC_RING,
              7 * s * k, 1.0f, t.col[4], 13 * s * k, 0);
  dl->PopClipRect();
}

// Returns true when it has drawn the frame and false when it has drawn nothing. Kind 1 is a window
// background; kind 0 is a widget frame, recognised only by comparing its colour with the current
// style colours. If two style groups share a colour, the first test wins: button, then header,
// then input frame.
bool frame_hook(ImDrawList *dl, const ImVec2 &min, const ImVec2 &max, ImU32 col, float rounding, int kind,
                int flags) {
  if (!g_widgets) return false;
  ImGuiContext &g = *GImGui;
  const float d = ImGui::GetFontSize() / 18.0f;
  const PlasticTheme &t = plastic_theme();
  if (kind == 1) {
    if (flags & ImGuiWindowFlags_Tooltip) return false;
    // A child window gets no panel of its own unless it is also a popup.
    if ((flags & ImGuiWindowFlags_ChildWindow) && !(flags & ImGuiWindowFlags_Popup)) return false;
    panel(dl, min, max, d, (flags & ImGuiWindowFlags_Popup) || g_opaque_next);
    g_opaque_next = false;
    return true;
  }
  if (kind != 0) return false;
  const bool navlit = g.NavId != 0 && g.NavId == g.LastItemData.ID && g.NavCursorVisible;
  const float h = max.y - min.y;
  float r = rounding > 0 ? 1.25f * rounding : 10.0f * d;
  // Half the height is the largest radius that fits: a rounding of 12 grows to 15, but a frame 24
  // high brings it back to 12.
  r = std::min(r, 0.5f * h);
  // The alpha of the incoming colour is kept and multiplied in below, so buttons and input frames
  // still fade with the style's alpha.
  const float col_a = float((col >> IM_COL32_A_SHIFT) & 0xff) / 255.0f;
  auto is = [&](ImGuiCol a, ImGuiCol b, ImGuiCol c) {
    return col == ImGui::GetColorU32(a) || col == ImGui::GetColorU32(b) || col == ImGui::GetColorU32(c);
  };
  if (is(ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive)) {
    // Hovered and held buttons arrive in a colour other than the plain one, which is what marks
    // them as lit. The one-shot flag is cleared by whichever button comes next, even one that was
    // lit anyway.
    const bool lit = col != ImGui::GetColorU32(ImGuiCol_Button) || navlit || g_lit_next;
    g_lit_next = false;
    const ImVec4 c = lit ? t.col[8] : t.col[5];
    plastic_pill(dl, ImVec2(min.x + 1, min.y + 1), ImVec2(max.x - 1, max.y - 2 * d), r, with_alpha(c, c.w * col_a),
                 lit ? 6 * d : 4.5f * d, lit ? 1.0f : 0.7f, d, lit);
    // A dark label on the lit pill.
    if (lit) GImGuiCorvButtonText = t.packed[2];
    return true;
  }
  if (is(ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive)) {
    const bool lit = col != ImGui::GetColorU32(ImGuiCol_Header) || navlit;
    plastic_pill(dl, min, max, r, lit ? t.col[7] : t.col[5], 3.5f * d, 0.6f, d, lit);
    return true;
  }
  if (is(ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive)) {
    const float fr = std::min(12 * d, r);
    plastic_add(dl, min, max, fr, with_alpha(t.col[2], t.col[2].w * col_a), PLASTIC_INSET, std::min(6 * d, 0.3f * h),
                0, ImVec4(0, 0, 0, 0), 0, 0);
    // ActiveId is 0 while nothing is active, so without the test for a nonzero ID an item that has
    // none would get the outline.
    if (navlit || (g.LastItemData.ID != 0 && g.LastItemData.ID == g.ActiveId))
      dl->AddRect(min, max, ImGui::ColorConvertFloat4ToU32(t.col[6]), fr, 0, 2.5f * d);
    return true;
  }
  return false;
}

// A round button: a pill under an invisible button, with a close cross or a
// reset arrow drawn on it.
bool round_button(const char *id, float size, float s, bool reset) {
  // ImGui's own focus outline is made transparent, as the lit pill already shows the focus.
  ImGui::PushStyleColor(ImGuiCol_NavCursor, ImVec4(0, 0, 0, 0));
  const bool pressed = ImGui::InvisibleButton(id, ImVec2(size, size));
  ImGui::PopStyleColor();
  ImGuiContext &g = *GImGui;
  const bool lit = ImGui::IsItemHovered() || (ImGui::IsItemFocused() && g.NavCursorVisible);
  const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const PlasticTheme &t = plastic_theme();
  plastic_pill(dl, mn, mx, size / 2, lit ? t.col[6] : t.col[5], 6 * s, 1.0f, s, lit);
  const ImU32 gc = lit ? t.packed[2] : t.packed[0];
  const float th = (lit ? 3.0f : 2.6f) * s * 1.5f;
  if (!reset) {
    const float in = 0.32f * size;
    const ImVec2 a(mn.x + in, mn.y + in - s), b(mx.x - in, mx.y - in - s);
    dl->AddLine(a, b, gc, th);
    dl->AddLine(ImVec2(a.x, b.y), ImVec2(b.x, a.y), gc, th);
  } else {
    const ImVec2 c((mn.x + mx.x) / 2, (mn.y + mx.y) / 2 - s);
    const float r = 0.2f * size, a = 1.7f * th;
    // Screen y points down, so the arc starts at the top and runs counterclockwise for about 279
    // degrees, leaving a gap at the upper right. The triangle sits at the starting point and
    // points into that gap.
    dl->PathArcTo(c, r, -1.5707963f, -6.4403f, 24);
    dl->PathStroke(gc, 0, th);
    dl->AddTriangleFilled(ImVec2(c.x + 0.9f * a, c.y - r), ImVec2(c.x - 0.2f * a, c.y - r - a),
                          ImVec2(c.x - 0.2f * a, c.y - r + a), gc);
  }
  return pressed;
}

// A corner button that leaves the window's layout as it found it.
bool corner_button(const char *id, float size, float s, int slot, bool reset, float inset) {
  ImGuiWindow *w = ImGui::GetCurrentWindow();
  // Placing the button moves the layout cursor and can grow the content size. Putting the saved
  // layout state back afterwards lets the button be added at any point in the window without
  // shifting what follows.
  const ImGuiWindowTempData saved = w->DC;
  if (inset < 0) inset = 34 * s;
  // Slots count leftwards from the right edge. With s = 1, size 40 and a window 800 wide, slot 0
  // starts at x = 726 and slot 1 at 674.
  ImGui::SetCursorScreenPos(ImVec2(w->Pos.x + w->Size.x - inset - size - float(slot) * (size + 12 * s), w->Pos.y + inset));
  const bool pressed = round_button(id, size, s, reset);
  if (reset) {
    ImGuiContext &g = *GImGui;
    if (ImGui::IsItemHovered() || (ImGui::IsItemFocused() && g.NavCursorVisible)) ImGui::SetTooltip("%s", L("Reset to vanilla"));
  }
  w->DC = saved;
  return pressed;
}

}  // namespace

const PlasticTheme &plastic_theme(void) {
  static const PlasticTheme t = make_theme();
  return t;
}

// The hook stays installed either way; while g_widgets is false it declines every frame.
void plastic_widgets(bool on) {
  GImGuiCorvFrameHook = frame_hook;
  g_widgets = on;
}

bool plastic_ready(void) { return g_piece_ok; }

// Has to run before the frame's draw data is rendered, because draw_cb reads these constants at
// that point. Initialisation is tried once; after a failure g_piece_ok stays false and queued
// pieces draw nothing.
void plastic_frame_begin_vk(void *scene_view, const float *scene_uv, float fb_w, float fb_h, ImVec2 mouse,
                            float ui_scale) {
  if (g_init < 0) g_init = vk_plastic_init() ? 1 : 0;
  g_piece_ok = g_init == 1;
  if (!g_piece_ok) return;
  const float dw = ImGui::GetIO().DisplaySize.x;
  // Framebuffer pixels per ImGui unit: 3840 pixels over a display width of 1920 give 2. A display
  // width of zero falls back to 1.
  g_fbs = dw > 0 ? fb_w / dw : 1.0f;
  g_fb[0] = fb_w;
  g_fb[1] = fb_h;
  const bool pointer = mouse.x >= 0 && mouse.y >= 0;
  g_f0[0] = fb_w;
  g_f0[1] = fb_h;
  g_f0[2] = pointer ? mouse.x * g_fbs : -1.0f;
  g_f0[3] = pointer ? mouse.y * g_fbs : -1.0f;
  g_f1[0] = ui_scale * g_fbs;
  g_f1[1] = plastic_theme().glare;
  // Cleared each frame, so a frame without a scene view does not claim the background of an
  // earlier one.
  g_f1[2] = 0;
  g_f1[3] = 0;
  if (scene_view) {
    vk_plastic_bg(static_cast<VkImageView>(scene_view), scene_uv);
    g_f1[2] = 1;
  }
}

// Logs the average GPU time of the window about every 240 successful readings, if the environment
// variable exists with any value. The counters are cumulative, so the first reading only serves as
// the base and each report then moves the base forward.
void plastic_perf_note_vk(bool menu_open) {
  static const bool on = getenv("CORVHOST_UI_PERF") != nullptr;
  if (!on) return;
  static bool have_base = false;
  static uint64_t base[4];
  static int calls = 0, open_calls = 0;
  uint64_t now[4];
  if (!vk_gpu_split_ns(now)) return;
  if (!have_base) {
    memcpy(base, now, sizeof base);
    have_base = true;
    return;
  }
  calls++;
  open_calls += menu_open ? 1 : 0;
  if (calls < 240) return;
  // Guards the division when no new frame was counted. A difference of 480,000,000 ns over 240
  // frames prints as 2.000 ms.
  if (now[3] > base[3]) {
    const double frames = double(now[3] - base[3]);
    fprintf(stderr, "[plastic] perf: menu %s repeat %d: window GPU %.3f ms avg (%.0f frames)\n",
            open_calls == calls ? "open" : open_calls == 0 ? "closed" : "mixed", perf_repeat(),
            double(now[1] - base[1]) / 1e6 / frames, frames);
  }
  memcpy(base, now, sizeof base);
  calls = open_calls = 0;
}

// Queues a piece in ImGui units; draw_cb draws it later in draw list order, so pieces added later
// lie on top. Empty or inverted rectangles are dropped.
void plastic_add(ImDrawList *dl, ImVec2 min, ImVec2 max, float rounding, ImVec4 col, int kind, float depth,
                 float gloss, ImVec4 col2, float q0, float q1) {
  if (min.x >= max.x || min.y >= max.y) return;
  const plastic_piece p{{min.x, min.y, max.x, max.y},
                        {col.x, col.y, col.z, col.w},
                        {col2.x, col2.y, col2.z, col2.w},
                        {rounding, depth, gloss, float(kind)},
                        {q0, q1, 0, 0}};
  // Passing a size makes ImGui copy the piece into the draw list, so the local may go out of scope
  // before rendering.
  dl->AddCallback(draw_cb, const_cast<plastic_piece *>(&p), sizeof p);
  // The piece changes the Vulkan state, so the backend must restore its own before ordinary ImGui
  // commands follow.
  dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

void plastic_pill(ImDrawList *dl, ImVec2 min, ImVec2 max, float rounding, ImVec4 col, float depth, float gloss_k,
                  float rim_k, bool lit) {
  if (min.x >= max.x || min.y >= max.y) return;
  const PlasticTheme &t = plastic_theme();
  const ImVec4 rim = lit ? t.col[15] : t.col[14];
  // The rim takes the fill's alpha so both fade together, and its width is capped at 12 % of the
  // height: 4 becomes 2.4 on a pill 20 high.
  plastic_add(dl, min, max, rounding, col, PLASTIC_PILL, depth, t.pill_gloss * gloss_k, with_alpha(rim, col.w),
              std::min(t.rim_width * rim_k, 0.12f * (max.y - min.y)), t.rim_shade);
}

void plastic_panel(ImDrawList *dl, ImVec2 min, ImVec2 max, float s) { panel(dl, min, max, s, false); }

// With s = 1, a panel of 800 by 600 gets 34 and 32. One of 300 by 300 has its ring shrunk to 14
// and gets 28 and 26, since the added air does not shrink.
ImVec2 plastic_panel_padding_at(ImVec2 size, float s) {
  // The ring's inner edge lies 20 s k inside the panel's edge, and the
  // content keeps some air from it.
  const float rim = 20 * s * panel_k(size, s);
  return ImVec2(rim + 14 * s, rim + 12 * s);
}

ImVec2 plastic_panel_padding(ImVec2 size) {
  // The frame hook draws a window's panel at d = font size / 18.
  return plastic_panel_padding_at(size, ImGui::GetFontSize() / 18.0f);
}

bool plastic_popup_modal(const char *id, ImGuiWindowFlags flags) {
  // Padding must be set before the window begins, when its new size is not known yet, so the last
  // known size is used. A popup never shown before counts as size zero and gets the small panel's
  // padding at first.
  const ImGuiWindow *last = ImGui::FindWindowByName(id);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, plastic_panel_padding(last ? last->Size : ImVec2(0, 0)));
  const bool open = ImGui::BeginPopupModal(id, nullptr, flags);
  ImGui::PopStyleVar();
  return open;
}

void plastic_opaque_next(void) { g_opaque_next = true; }
void plastic_lit_next(void) { g_lit_next = true; }

void plastic_panel_full(ImDrawList *dl, ImVec2 min, ImVec2 max, float s) {
  const PlasticTheme &t = plastic_theme();
  dl->PushClipRectFullScreen();
  // Reaching 60 s past the given rectangle puts the slab's rounded corners outside it, so the area
  // is covered to its edges.
  plastic_add(dl, ImVec2(min.x - 60 * s, min.y - 60 * s), ImVec2(max.x + 60 * s, max.y + 60 * s), 26 * s, t.col[0],
              PLASTIC_SLAB, 14 * s, 0.3f, t.col[1], 0, t.patch_size * s);
  dl->PopClipRect();
}

void plastic_well(ImDrawList *dl, ImVec2 min, ImVec2 max, float s) {
  dl->PushClipRectFullScreen();
  plastic_add(dl, min, max, 16 * s, plastic_theme().col[2], PLASTIC_INSET, 8 * s, 0, ImVec4(0, 0, 0, 0), 0, 0);
  dl->PopClipRect();
}

// Computes the filled part of a bar between x0 and x1. A value of 0 or more is the fraction done;
// a negative one is the phase of a moving block for work of unknown length. On false nothing is to
// be drawn and the outputs are untouched.
bool plastic_progress_span(float f, float x0, float x1, float h, float *out_a, float *out_b) {
  const float w = x1 - x0;
  if (h <= 0 || h >= w) return false;
  float a, b;
  if (f >= 0) {
    a = 0;
    b = f;
  } else {
    // The block is 30 % wide and its start runs from -0.3 to 1, so it slides in on the left and
    // out on the right. For f = -0.5 it covers 0.35 to 0.65.
    const float t = std::fmod(-f, 1.0f) * 1.3f - 0.3f;
    a = std::max(t, 0.0f);
    b = t + 0.3f;
  }
  b = std::clamp(b, 0.0f, 1.0f);
  if (a >= b) return false;
  float s = x0 + a * w, e = x0 + b * w;
  // The span is at least h long so that its round ends fit: 2 % of a bar 100 long and 10 high
  // becomes 0 to 10. Near the right end it is shifted back instead, which cannot pass x0 because h
  // is less than the width.
  e = std::max(s + h, e);
  if (e > x1) {
    s -= e - x1;
    e = x1;
  }
  *out_a = s;
  *out_b = e;
  return true;
}

void plastic_progress(ImDrawList *dl, ImVec2 min, ImVec2 max, float f, float s) {
  const PlasticTheme &t = plastic_theme();
  const float h = max.y - min.y;
  dl->PushClipRectFullScreen();
  plastic_add(dl, min, max, 0.5f * h, t.col[2], PLASTIC_INSET, std::min(8 * s, 0.35f * h), 0, ImVec4(0, 0, 0, 0), 0, 0);
  dl->PopClipRect();
  const float i = std::max(3 * s, 0.14f * h);
  const ImVec2 a0(min.x + i, min.y + i), a1(max.x - i, max.y - i);
  float fa, fb;
  // The empty trough is already queued here, so a bar at zero still shows.
  if (!plastic_progress_span(f, a0.x, a1.x, a1.y - a0.y, &fa, &fb)) return;
  const float fh = a1.y - a0.y;
  plastic_pill(dl, ImVec2(fa, a0.y), ImVec2(fb, a1.y), fh / 2, t.col[6], 4 * s, 1.0f, s, true);
}

void plastic_progress_bar(float f, ImVec2 size, const char *text, float s) {
  const float w = size.x > 0 ? size.x : ImGui::GetContentRegionAvail().x;
  const float h = size.y > 0 ? size.y : ImGui::GetFrameHeight();
  const float reserved = text && *text ? ImGui::CalcTextSize(text).x + 16 * s : 0;
  // Read before Dummy, which reserves the layout space and moves the cursor on.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(w, h));
  ImDrawList *dl = ImGui::GetWindowDrawList();
  // The text's width plus a gap of 16 s comes off the bar: with s = 1, a text 40 wide leaves 144
  // of 200.
  plastic_progress(dl, p, ImVec2(p.x + w - reserved, p.y + h), f, s);
  if (reserved > 0)
    dl->AddText(ImVec2(p.x + w - reserved + 16 * s, p.y + (h - ImGui::GetTextLineHeight()) / 2),
                plastic_theme().packed[0], text);
}

// Drawn at the layout cursor, unlike the corner variants. They share the ID "##close", so use one
// of them per window or ID scope.
bool plastic_close_button(float size, float s) { return round_button("##close", size, s, false); }
bool plastic_close_corner(float size, float s) { return corner_button("##close", size, s, 0, false, -1); }
bool plastic_close_pane(float size, float s) { return corner_button("##close", size, s, 0, false, -1); }
// Slot 1 keeps the reset button left of a close button of the same size and inset.
bool plastic_reset_corner(float size, float s) { return corner_button("##reset", size, s, 1, true, -1); }
bool plastic_close_corner_inset(float size, float s, float inset) {
  return corner_button("##close", size, s, 0, false, inset);
}
bool plastic_reset_corner_inset(float size, float s, float inset) {
  return corner_button("##reset", size, s, 1, true, inset);
}
