// Touch scrolling (see touch_ui.h).
#include "ui/toolkit/touch_ui.h"

#include <SDL3/SDL.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>

namespace {

constexpr uint64_t kHoverNs = 150000000ull;
// A release this long after the last drag motion does not coast, so a finger that stops before
// lifting leaves the list where it is.
constexpr uint64_t kFlingRecentNs = 80000000ull;

// Sideways overflow counts only where the window asked for a horizontal scrollbar; vertical
// overflow is enough by itself.
bool scrolls(const ImGuiWindow *w, int axis) {
  if (axis == 0) return w->ScrollMax.x > 0 && (w->Flags & ImGuiWindowFlags_HorizontalScrollbar);
  return w->ScrollMax.y > 0;
}

void hide_mouse(ImGuiIO &io) { io.AddMousePosEvent(-FLT_MAX, -FLT_MAX); }

}  // namespace

ImGuiID TouchUi::scroll_window_id(float x, float y, int axis) {
  ImGuiWindow *hovered = nullptr, *under = nullptr;
  ImGui::FindHoveredWindowEx(ImVec2(x, y), true, &hovered, &under);
  if (!hovered) return 0;
  ImGuiContext &g = *GImGui;
  // While a popup is open, windows outside its Begin stack must not scroll behind it.
  if (g.OpenPopupStack.Size > 0) {
    ImGuiWindow *popup = g.OpenPopupStack.back().Window;
    if (!popup || !ImGui::IsWindowWithinBeginStackOf(hovered, popup)) return 0;
  }
  // Climbs from a child that cannot scroll on this axis to the nearest parent that can; 0 means
  // none was found.
  ImGuiWindow *w = hovered;
  while (!scrolls(w, axis) && (w->Flags & ImGuiWindowFlags_ChildWindow) && w->ParentWindow) w = w->ParentWindow;
  return scrolls(w, axis) ? w->ID : 0;
}

// Content follows the finger: at scroll 100, d = 30 gives 70. The window is looked up by ID again
// because it is kept across frames.
void TouchUi::scroll_apply(float d) const {
  if (d == 0 || window == 0) return;
  ImGuiWindow *w = ImGui::FindWindowByID(window);
  if (!w) return;
  const float max = axis == 0 ? w->ScrollMax.x : w->ScrollMax.y;
  if (max <= 0) return;
  const float cur = axis == 0 ? w->Scroll.x : w->Scroll.y;
  const float n = ImClamp(cur - d, 0.0f, max);
  if (axis == 0)
    ImGui::SetScrollX(w, n);
  else
    ImGui::SetScrollY(w, n);
}

void TouchUi::finger_event(const SDL_Event &ev, ImGuiIO &io, float px_w, float px_h, uint64_t now_ns) {
  io.AddMouseSourceEvent(ImGuiMouseSource_TouchScreen);
  const SDL_TouchFingerEvent &f = ev.tfinger;
  const ImVec2 p(f.x * px_w, f.y * px_h);
  bool ended = false;
  if (ev.type == SDL_EVENT_FINGER_DOWN) {
    // A second finger is ignored until the first one lifts.
    if (down) return;
    finger = f.fingerID;
    down = true;
    dragging = flinging = false;
    pending = velocity = 0;
    start = last = p;
    last_ns = f.timestamp;
    hover_at = now_ns + kHoverNs;
    hovering = false;
    ended = true;
  } else if (f.fingerID != finger || !down) {
    return;
  } else if (ev.type == SDL_EVENT_FINGER_MOTION) {
    if (!dragging) {
      const float dx = p.x - start.x, dy = p.y - start.y;
      // Both axes use 1.5% of the height, 15 pixels at 1000, so a slightly shaky tap stays a tap.
      if (fabsf(dy) <= 0.015f * px_h && fabsf(dx) <= 0.015f * px_h) return;
      axis = fabsf(dx) <= fabsf(dy) ? 1 : 0;
      window = scroll_window_id(start.x, start.y, axis);
      if (window == 0 && axis == 0) {
        axis = 1;
        window = scroll_window_id(start.x, start.y, axis);
      }
      dragging = true;
      // Drops the travel spent reaching the threshold, so the content does not jump when the drag
      // starts.
      last = p;
      if (hovering) hide_mouse(io);
      hovering = false;
    }
    const float delta = axis == 0 ? p.x - last.x : p.y - last.y;
    pending += delta;
    // Skips equal timestamps, which would divide by zero. From rest, 10 pixels in 10 ms is 1000
    // px/s and moves the smoothed velocity to 400.
    if (f.timestamp > last_ns)
      velocity = 0.4f * delta / (float(f.timestamp - last_ns) / 1e9f) + 0.6f * velocity;
    last = p;
    last_ns = f.timestamp;
    return;
  } else if (ev.type == SDL_EVENT_FINGER_UP) {
    if (!dragging) {
      io.AddMousePosEvent(p.x, p.y);
      click = 3;
    }
    down = false;
    flinging = dragging && fabsf(velocity) > 300 && now_ns - last_ns < kFlingRecentNs;
    ended = true;
  } else {
    down = false;
    flinging = false;
    ended = true;
  }
  // A pending tap keeps its position until frame_step has released the button.
  if (ended && !flinging && click == 0) hide_mouse(io);
}

float TouchUi::frame_step(ImGuiIO &io, float dt, uint64_t now_ns) {
  ImGuiContext &g = *GImGui;
  if (down && !dragging && !hovering && click == 0 && now_ns >= hover_at) {
    g.NavHighlightItemUnderNav = false;
    io.AddMousePosEvent(start.x, start.y);
    hovering = true;
  }
  // A tap is spread over three frames, so ImGui sees the pointer over the item before the press,
  // and the press before the release.
  if (click == 3) {
    click = 2;
    g.NavHighlightItemUnderNav = false;
  } else if (click == 2) {
    click = 1;
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, true);
  } else if (click == 1) {
    click = 0;
    io.AddMouseButtonEvent(ImGuiMouseButton_Left, false);
    if (!down) hide_mouse(io);
  }
  float d = pending;
  pending = 0;
  // At 1000 px/s a 16 ms frame scrolls 16 pixels and leaves about 938; below 60 the coasting ends.
  if (flinging) {
    d += velocity * dt;
    velocity *= expf(-4 * dt);
    if (fabsf(velocity) < 60) {
      flinging = false;
      hide_mouse(io);
    }
  }
  return d;
}
