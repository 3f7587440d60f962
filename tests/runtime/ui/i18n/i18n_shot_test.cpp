// The menu languages on screen: the overlay renderer's scripted frame draws
// texts of the Japanese, Korean, Simplified Chinese and Russian tables in the
// standard font, on lavapipe under Xvfb with the validation layer, after the
// atlas was rebuilt for each language the way the menu frame does it. The
// window captures show real glyphs: ink in the text colour over a real share
// of each text's box, and a picture unlike the fallback glyph repeated.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cpu.h"
#include "nvn/vulkan/overlay/vk_imgui.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "runtime/nvn/vulkan/present/vk_window_fixture.h"
#include "runtime/ui/toolkit/overlay_window_fixture.h"
#include "support/test_png.h"
#include "support/test_tmp.h"
#include "ui/i18n/i18n.h"
#include "ui/i18n/i18n_fonts.h"
#include "ui/menu/menu_style.h"


namespace {

ImGuiContext *g_ctx = nullptr;
bool g_draw = false;

// The texts drawn, and where ImGui put them.
const char *const k_texts[] = {"Settings", "Volume", "Reset to vanilla?"};
constexpr int k_lines = 3;
std::string g_shown[2][k_lines];  // [0] the translations, [1] the fallback glyph as often
ImVec2 g_pos[2][k_lines], g_size[2][k_lines];

size_t code_points(const std::string &s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void scripted_frame() {
  ImGui::SetNextWindowPos(ImVec2(20, 20));
  ImGui::SetNextWindowSize(ImVec2(760, 560));
  ImGui::Begin("texts", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PushFont(g_font, 34);
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < k_lines; ++i) {
      g_pos[k][i] = ImGui::GetCursorScreenPos();
      g_size[k][i] = ImGui::CalcTextSize(g_shown[k][i].c_str());
      ImGui::TextUnformatted(g_shown[k][i].c_str());
    }
  ImGui::PopFont();
  ImGui::End();
}

}  // namespace

// The overlay the present path draws, set where the menu sets its own.
static void overlay_render(VkCommandBuffer cb, uint32_t width, uint32_t height) {
  if (!g_draw) return;
  if (!g_ctx) {
    g_ctx = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    load_fonts();
    style_init();
    ASSERT_TRUE(vk_imgui_backend_init());
  }
  ImGuiIO &io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));
  io.DeltaTime = 1.0f / 60;
  io.MousePos = ImVec2(-1, -1);
  ImGui_ImplVulkan_NewFrame();
  ImGui::NewFrame();
  scripted_frame();
  ImGui::Render();
  vk_imgui_record(ImGui::GetDrawData(), cb);
}
const bool g_render_hook_set = (g_menu_render_hook = overlay_render, true);

namespace {

class LanguageShot : public overlay_window_test {
 protected:
  LanguageShot() : overlay_window_test("i18n-shot-") {}
  void reset() override {
    g_draw = false;
    unsetenv("CORVHOST_MENU_LANG");
  }
  // A black game frame, cleared on the GPU.
  vktex::tex_handle black() {
    rq_drain();
    vktex::desc d;
    d.width = 800;
    d.height = 600;
    auto t = vktex::make(d);
    vk_texture *b = tex_backend(t.get());
    EXPECT_NE(b, nullptr);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    const VkClearColorValue c{{0, 0, 0, 1}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rec_CmdClearColorImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    vk_full_barrier(cb);
    renderer_flush();
    return t;
  }
  test_png shot(texture_host *t, const char *name) { return window_present_shot<test_png>(dir_, t, name); }
};

// Ink of a text box: pixels whose red channel is over half-way from the
// window background to the text colour.
std::vector<bool> ink(const test_png &s, ImVec2 pos, ImVec2 size, float bg, float text) {
  std::vector<bool> out;
  for (int y = int(pos.y); y < int(pos.y + size.y); y++)
    for (int x = int(pos.x); x < int(pos.x + size.x); x++) out.push_back(s.at(x, y)[0] > (bg + text) / 2);
  return out;
}

TEST_F(LanguageShot, JapaneseKoreanChineseAndRussianTextsShowTheirGlyphs) {
  auto t = black();
  g_draw = true;
  for (const char *code : {"ja", "ko", "zh-Hans", "ru"}) {
    SCOPED_TRACE(code);
    setenv("CORVHOST_MENU_LANG", code, 1);
    i18n_forget_language_for_test();
    for (int i = 0; i < k_lines; ++i) g_shown[0][i] = L(k_texts[i]);
    shot(t.get(), (std::string(code) + "-warm.png").c_str());  // the first frame makes the context
    // The menu frame's check: the atlas was built for another language.
    rq_drain();
    if (i18n_fonts_stale(ImGui::GetIO().Fonts)) {
      load_fonts();
      vk_imgui_fonts_rebuild();
    }
    char fallback[8] = {};
    ImTextCharToUtf8(fallback, g_font->FallbackChar);
    for (int i = 0; i < k_lines; ++i) {
      g_shown[1][i].clear();
      for (size_t n = code_points(g_shown[0][i]); n > 0; --n) g_shown[1][i] += fallback;
    }
    shot(t.get(), (std::string(code) + "-upload.png").c_str());
    const test_png s = shot(t.get(), (std::string(code) + ".png").c_str());
    // The window background right of the first text; the style's text colour.
    const float bg = s.at(700, int(g_pos[0][0].y + g_size[0][0].y / 2))[0], text = 0.96f * 255;
    for (int i = 0; i < k_lines; ++i) {
      SCOPED_TRACE(g_shown[0][i]);
      EXPECT_NE(g_shown[0][i], k_texts[i]) << "the table translates it";
      const std::vector<bool> real = ink(s, g_pos[0][i], g_size[0][i], bg, text);
      const std::vector<bool> stand_in = ink(s, g_pos[1][i], g_size[1][i], bg, text);
      int on = 0;
      for (bool b : real) on += b;
      ASSERT_FALSE(real.empty());
      EXPECT_GT(double(on) / real.size(), 0.06) << "too little ink for glyphs";
      EXPECT_LT(double(on) / real.size(), 0.60) << "filled boxes, not glyphs";
      // Missing glyphs would each be drawn as the fallback glyph: the same
      // picture as the fallback repeated, box for box.
      int differ = 0;
      const size_t n = std::min(real.size(), stand_in.size());
      for (size_t p = 0; p < n; ++p) differ += real[p] != stand_in[p];
      EXPECT_TRUE(g_size[0][i].x != g_size[1][i].x || differ > on / 5)
          << "the text looks like its fallback glyphs (" << differ << " of " << on << " ink pixels differ)";
    }
  }
}

}  // namespace
