// The menu's tests without a GPU: an ImGui context of their own with one
// full-screen window per frame.
#pragma once

#include <imgui.h>

#include <functional>

#include "ui/menu/menu_style.h"

namespace menu_test {

struct Context {
  ImGuiContext *ctx;
  explicit Context(ImVec2 size = ImVec2(1280, 720)) {
    ctx = ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = size;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures | ImGuiBackendFlags_HasGamepad;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  }
  // The menu's fonts live in this context's atlas: a test that loaded them
  // leaves no pointer into it for the next test's context.
  ~Context() {
    ImGui::DestroyContext(ctx);
    g_font = g_font_big = g_menu_font = g_menu_font_big = nullptr;
  }
};

// One frame of a full-screen window drawing `body`.
inline void frame(const std::function<void()> &body) {
  ImGuiIO &io = ImGui::GetIO();
  io.DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
  body();
  ImGui::End();
  ImGui::Render();
}

}  // namespace menu_test
