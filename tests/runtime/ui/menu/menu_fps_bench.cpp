// What the frame-rate corner and the performance overlay cost per frame: one
// ImGui frame (new frame, the drawing, render) with each, against the same
// frame drawing the Audio page, the smallest page of the settings window.
// Above 1: the overlay's frame is cheaper than that page's. Each is also set
// against the plain ImGui form of what it shows: a corner window with one
// Text line for the counter; for the overlay a window with its header, nine
// Text rows, a PlotLines graph of 120 frame times and three ProgressBar load
// bars.
#include <imgui.h>

#include "core/data/settings.h"
#include "support/bench_ratio.h"
#include "ui/menu/menu_pages.h"
#include "ui/menu/menu_tabs.h"
#include "ui/menu/opt_rows.h"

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

constexpr ImGuiWindowFlags kPlainFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                         ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs;

void BM_PlainCounter(benchmark::State &state) {
  double rate = 59.9;
  frames(state, [&] {
    ImGui::SetNextWindowPos(ImVec2(16, 16));
    ImGui::Begin("##plain fps", nullptr, kPlainFlags);
    ImGui::Text("%.0f fps", rate);
    ImGui::End();
    benchmark::DoNotOptimize(rate);
  });
}

void BM_PlainOverlay(benchmark::State &state) {
  float times[120];
  for (int i = 0; i < 120; i++) times[i] = 16.7f + float(i % 7);
  frames(state, [&] {
    ImGui::SetNextWindowPos(ImVec2(16, 16));
    ImGui::Begin("##plain overlay", nullptr, kPlainFlags);
    ImGui::Text("%.0f fps   %.1f / %.1f ms", 59.9, 16.4, 16.7);
    ImGui::PlotLines("##times", times, 120, 0, nullptr, 0.0f, 41.7f, ImVec2(375, 57));
    for (const char *bar : {"Game", "Render", "GPU"}) {
      ImGui::TextUnformatted(bar);
      ImGui::SameLine();
      ImGui::ProgressBar(0.42f, ImVec2(-1, 0));
    }
    for (int r = 0; r < 9; r++) ImGui::Text("Row %d  %dx%d  %.1f GB", r, 1920, 1080, 1.5);
    ImGui::Text("%s \xC2\xB7 %s \xC2\xB7 %s", "llvmpipe", "Vulkan", "Debian 12");
    ImGui::End();
  });
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::RegisterBenchmark("frame/audio page", BM_AudioPage);
  benchmark::RegisterBenchmark("frame/counter", BM_Overlay, false);
  benchmark::RegisterBenchmark("frame/performance overlay", BM_Overlay, true);
  benchmark::RegisterBenchmark("frame/plain counter", BM_PlainCounter);
  benchmark::RegisterBenchmark("frame/plain overlay", BM_PlainOverlay);
  bench_ratio_main(argc, argv,
                   {{"frame/audio page", "frame/counter"},
                    {"frame/audio page", "frame/performance overlay"},
                    {"frame/plain counter", "frame/counter"},
                    {"frame/plain overlay", "frame/performance overlay"}});
  return 0;
}
