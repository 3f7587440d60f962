// What the frame-rate corner and the performance overlay cost per frame: one
// ImGui frame (new frame, the drawing, render) with each, against the same
// frame drawing the Audio page, the smallest page of the settings window.
// Above 1: the overlay's frame is cheaper than that page's.
#include <imgui.h>

#include "settings.h"
#include "support/bench_ratio.h"
#include "ui/menu_pages.h"
#include "ui/menu_tabs.h"
#include "ui/opt_rows.h"

namespace {

template <typename F>
void frames(benchmark::State &state, F body) {
  ImGuiContext *ctx = ImGui::CreateContext();
  ImGuiIO &io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1920, 1080);
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
  for (auto _ : state) {
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    body();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  ImGui::DestroyContext(ctx);
}

void BM_AudioPage(benchmark::State &state) {
  frames(state, [] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##menu", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
    opt_frame_reset();
    audio_page(1.0f);
    ImGui::End();
  });
}

void BM_Overlay(benchmark::State &state, bool advanced) {
  g_settings.show_fps = 1;
  g_settings.fps_advanced = advanced ? 1 : 0;
  frames(state, [] { fps_corner_draw(1.0f); });
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("frame/audio page", BM_AudioPage);
  benchmark::RegisterBenchmark("frame/counter", BM_Overlay, false);
  benchmark::RegisterBenchmark("frame/performance overlay", BM_Overlay, true);
  bench_ratio_main(argc, argv, {{"frame/audio page", "frame/counter"}, {"frame/audio page", "frame/performance overlay"}});
  return 0;
}
