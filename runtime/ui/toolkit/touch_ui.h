// One finger on a touch screen as ImGui input: a tap clicks, a finger held
// still hovers, a drag scrolls the window under it along the dominant axis,
// and a fast release coasts. Feed every finger event, run frame_step with the
// frame time, call ImGui::NewFrame, then scroll_apply with the result.
#pragma once

#include <imgui.h>

#include <cstdint>

union SDL_Event;

struct TouchUi {
  uint64_t finger = 0;
  bool down = false;
  bool dragging = false;
  bool flinging = false;
  int32_t click = 0;
  ImVec2 start = ImVec2(0, 0);
  ImVec2 last = ImVec2(0, 0);
  float pending = 0;
  float velocity = 0;
  uint64_t last_ns = 0;
  uint64_t hover_at = 0;
  bool hovering = false;
  int32_t axis = 0;
  ImGuiID window = 0;

  static ImGuiID scroll_window_id(float x, float y, int axis);
  void scroll_apply(float d) const;
  // `px_w` and `px_h`: the window's size in pixels. `now_ns` is SDL's clock.
  void finger_event(const SDL_Event &event, ImGuiIO &io, float px_w, float px_h, uint64_t now_ns);
  float frame_step(ImGuiIO &io, float dt, uint64_t now_ns);
};
