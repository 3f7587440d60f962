// The overlay renderer and the plastic pieces in the window pass: a scripted
// ImGui frame (a window, text, a button, an uploaded image) drawn by the
// present path over a game frame, on lavapipe under Xvfb with the
// validation layer, checked by pixels in window captures; the plastic
// pieces' shading at chosen pixels over a bright and a dark game image; the
// hook points switching stock widgets to pieces on screen; and the small
// copy of the game image the background pipeline makes.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cpu.h"
#include "nvn/vulkan/overlay/plastic_vk.h"
#include "nvn/vulkan/overlay/vk_imgui.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "runtime/nvn/vulkan/present/vk_window_fixture.h"
#include "runtime/ui/toolkit/overlay_window_fixture.h"
#include "support/test_png.h"
#include "support/test_tmp.h"
#include "ui/menu/menu_style.h"
#include "ui/toolkit/plastic.h"


namespace {

using image = test_png;  // a window capture

// The test's UI frame, drawn by the present path through its menu hook.
std::function<void()> g_content;
bool g_look = false;
bool g_scene = false;  // make the plastic look's small copy of the game image
ImGuiContext *g_ctx = nullptr;

float smoothstep(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

::testing::AssertionResult near(const uint8_t *px, float r, float g, float b, float tol) {
  const float d = std::max({std::fabs(px[0] - r), std::fabs(px[1] - g), std::fabs(px[2] - b)});
  if (d <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << int(px[0]) << ", " << int(px[1]) << ", " << int(px[2])
                                       << ") is not near (" << r << ", " << g << ", " << b << ") within " << tol;
}

class Overlay : public overlay_window_test {
 protected:
  Overlay() : overlay_window_test("overlay-") {}
  void reset() override {
    g_content = nullptr;
    g_look = g_scene = false;
  }
  // A game image of one colour per quadrant (top left, top right, bottom
  // left, bottom right), uploaded and finished.
  vktex::tex_handle game(const uint8_t q[4][3], int w = 800, int h = 600) {
    rq_drain();
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const uint8_t *c = q[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
        uint8_t *p = &px[(size_t(y) * w + x) * 4];
        p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
      }
    vktex::desc d;
    d.width = uint32_t(w);
    d.height = uint32_t(h);
    auto t = vktex::make(d);
    vk_texture *b = tex_backend(t.get());
    EXPECT_NE(b, nullptr);
    const vk_slice s = vk_transient_copy(px.data(), px.size(), 16);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VkBufferImageCopy region{};
    region.bufferOffset = s.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {uint32_t(w), uint32_t(h), 1};
    rec_CmdCopyBufferToImage(cb, s.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    vk_full_barrier(cb);
    renderer_flush();
    return t;
  }
  vktex::tex_handle solid(uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t q[4][3] = {{r, g, b}, {r, g, b}, {r, g, b}, {r, g, b}};
    return game(q);
  }
  image shot(texture_host *t, const char *name) { return window_present_shot<image>(dir_, t, name); }
};

// Screen rectangles the scripted frame reports.
ImVec2 g_text_pos, g_text_size, g_button_min, g_button_max, g_image_min, g_window_min, g_window_max;
uint64_t g_image_tex = 0;

// A window with text in the standard font, a button and an uploaded image.
void scripted_window() {
  if (!g_image_tex) {
    // 8 x 8: magenta with a green top-left quarter.
    std::vector<uint8_t> px(8 * 8 * 4);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        uint8_t *p = &px[(y * 8 + x) * 4];
        const bool green = x < 4 && y < 4;
        p[0] = green ? 0 : 255, p[1] = green ? 255 : 0, p[2] = green ? 0 : 255, p[3] = 255;
      }
    g_image_tex = vk_imgui_texture_rgba(px.data(), 8, 8);
    ASSERT_NE(g_image_tex, 0u);
  }
  ImGui::SetNextWindowPos(ImVec2(60, 50));
  ImGui::SetNextWindowSize(ImVec2(520, 420));
  ImGui::Begin("scripted", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
  g_window_min = ImGui::GetWindowPos();
  g_window_max = ImVec2(g_window_min.x + 520, g_window_min.y + 420);
  ImGui::PushFont(g_font, 34);
  g_text_pos = ImGui::GetCursorScreenPos();
  g_text_size = ImGui::CalcTextSize("HELLO");
  ImGui::TextUnformatted("HELLO");
  ImGui::PopFont();
  ImGui::Button("OK", ImVec2(200, 70));
  g_button_min = ImGui::GetItemRectMin();
  g_button_max = ImGui::GetItemRectMax();
  ImGui::Image(ImTextureRef(ImTextureID(g_image_tex)), ImVec2(64, 64));
  g_image_min = ImGui::GetItemRectMin();
  ImGui::End();
}

}  // namespace

// The overlay the present path draws: the test's scripted frame, set where
// the menu sets its own.
static void overlay_render(VkCommandBuffer cb, uint32_t width, uint32_t height) {
  if (!g_content) return;
  if (!g_ctx) {
    g_ctx = ImGui::CreateContext();
    IMGUI_CHECKVERSION();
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
  plastic_widgets(g_look);
  g_content();
  ImGui::Render();
  VkImageView scene = g_scene ? g_vk_scene_view.load() : VK_NULL_HANDLE;
  plastic_frame_begin_vk(scene, g_vk_scene_uv, float(width), float(height), ImVec2(-1, -1), 1.0f);
  vk_imgui_record(ImGui::GetDrawData(), cb);
}
const bool g_render_hook_set = (g_menu_render_hook = overlay_render, true);

TEST_F(Overlay, TheRendererMatchesTheDeviceDecisions) {
  g_content = [] {};
  auto t = solid(40, 80, 120);
  shot(t.get(), "init.png");
  EXPECT_EQ(corv_imgui_dyn_vertex, int(g_vk.dyn_vertex));
  const char *dyn = getenv("CORVHOST_VK_DYN_VERTEX");
  if (dyn && atoi(dyn) == 0) EXPECT_EQ(g_vk.dyn_vertex, 0) << "the variant without dynamic vertex input";
}

TEST_F(Overlay, AScriptedFrameShowsLegibleTextAButtonAndAnImageWhereImGuiPlacedThem) {
  g_content = scripted_window;
  auto t = solid(40, 80, 120);
  shot(t.get(), "warm.png");  // the first frame uploads the font atlas
  const image s = shot(t.get(), "frame.png");
  ASSERT_EQ(s.w, 800);
  // The game image beside the window (shown at 16:9, between black bars).
  const uint8_t *bg = s.at(700, 300);
  EXPECT_TRUE(near(bg, 40, 80, 120, 3));
  // The window background: WindowBg (0.06, 0.09, 0.08) at alpha 0.94.
  EXPECT_TRUE(near(s.at(int(g_window_max.x) - 20, int(g_window_max.y) - 20), (0.06f * 0.94f + 0.06f * 40 / 255.f) * 255,
                   (0.09f * 0.94f + 0.06f * 80 / 255.f) * 255, (0.08f * 0.94f + 0.06f * 120 / 255.f) * 255, 3));
  // The button's fill, left of its label.
  EXPECT_TRUE(near(s.at(int(g_button_min.x) + 12, int((g_button_min.y + g_button_max.y) / 2)), 0.14f * 255, 0.22f * 255,
                   0.18f * 255, 3));
  // Glyph coverage: the text box holds strokes of the style's text colour
  // over the window's background (every pixel on the line between the two,
  // at its coverage), over a real share of the box; the first strokes begin
  // at the text's left edge.
  const float text[3] = {0.96f * 255, 0.94f * 255, 0.88f * 255};
  const uint8_t *wb = s.at(int(g_text_pos.x + g_text_size.x) + 30, int(g_text_pos.y + g_text_size.y / 2));
  int bright = 0, total = 0, first_x = 10000;
  for (int y = int(g_text_pos.y); y < int(g_text_pos.y + g_text_size.y); y++)
    for (int x = int(g_text_pos.x); x < int(g_text_pos.x + g_text_size.x); x++) {
      const uint8_t *p = s.at(x, y);
      total++;
      const float a = (p[0] - wb[0]) / (text[0] - wb[0]);
      if (a < 0.05f) continue;
      EXPECT_TRUE(near(p, wb[0] + a * (text[0] - wb[0]), wb[1] + a * (text[1] - wb[1]), wb[2] + a * (text[2] - wb[2]), 6))
          << x << "," << y;
      if (a > 0.5f) {
        bright++;
        first_x = std::min(first_x, x);
      }
    }
  ASSERT_GT(total, 0);
  EXPECT_GT(double(bright) / total, 0.10) << "too little ink for \"HELLO\" at 34 px";
  EXPECT_LT(double(bright) / total, 0.60) << "a filled box, not glyphs";
  EXPECT_LE(first_x, int(g_text_pos.x) + 6);
  // "HELLO" has a gap between the H's strokes: a column inside the H with no ink
  // half-way up would mean the letters ran together or are missing.
  const int mid_y = int(g_text_pos.y + g_text_size.y * 0.3f);
  int runs = 0;
  bool in = false;
  for (int x = int(g_text_pos.x); x < int(g_text_pos.x + g_text_size.x); x++) {
    const bool ink = s.at(x, mid_y)[0] > (wb[0] + text[0]) / 2;
    if (ink && !in) runs++;
    in = ink;
  }
  EXPECT_GE(runs, 5) << "strokes of H, E, L, L, O across the upper half";
  // The uploaded image, scaled to 64 x 64: green top-left, magenta elsewhere.
  EXPECT_TRUE(near(s.at(int(g_image_min.x) + 10, int(g_image_min.y) + 10), 0, 255, 0, 2));
  EXPECT_TRUE(near(s.at(int(g_image_min.x) + 50, int(g_image_min.y) + 50), 255, 0, 255, 2));

  // A language switch rebuilds the atlas and the GPU's copy of it: the next
  // frame draws the same text from the new textures.
  rq_drain();
  load_fonts();
  vk_imgui_fonts_rebuild();
  const image r = shot(t.get(), "rebuilt.png");
  int same = 0;
  for (int y = int(g_text_pos.y); y < int(g_text_pos.y + g_text_size.y); y++)
    for (int x = int(g_text_pos.x); x < int(g_text_pos.x + g_text_size.x); x++)
      same += std::abs(r.at(x, y)[0] - s.at(x, y)[0]) <= 2;
  EXPECT_EQ(same, total) << "the rebuilt atlas draws the text as before";
}

TEST_F(Overlay, WithTheLookOnTheSameWidgetsAreDrawnAsPlasticPieces) {
  g_content = scripted_window;
  auto t = solid(40, 80, 120);
  g_look = false;
  shot(t.get(), "warm.png");
  const image off = shot(t.get(), "off.png");
  g_look = true;
  const image on = shot(t.get(), "on.png");
  const int bx = int(g_button_min.x) + 12, by = int((g_button_min.y + g_button_max.y) / 2);
  const int wx = int(g_window_min.x) + 200, wy = int(g_window_max.y) - 60;
  EXPECT_TRUE(near(off.at(bx, by), 0.14f * 255, 0.22f * 255, 0.18f * 255, 3));
  // The button is a pill of the theme's colour 5 (131, 96, 68), shaded; the
  // window a slab of colour 0 or 1 at alpha 0.78 over the game.
  const uint8_t *b = on.at(bx, by);
  EXPECT_FALSE(near(b, 0.14f * 255, 0.22f * 255, 0.18f * 255, 10));
  EXPECT_GT(b[0], b[2] + 30) << "a warm pill";
  const uint8_t *w = on.at(wx, wy);
  EXPECT_FALSE(near(w, off.at(wx, wy)[0], off.at(wx, wy)[1], off.at(wx, wy)[2], 10));
  EXPECT_GT(w[0], w[2]) << "the warm slab over the blue game";
  // The text is drawn in both.
  EXPECT_GT(on.at(int(g_text_pos.x) + 2, int(g_text_pos.y + g_text_size.y / 2))[0] +
                on.at(int(g_text_pos.x) + 3, int(g_text_pos.y + g_text_size.y / 2))[0],
            300);
}

// Pieces on the foreground list at fixed places, at scale 1, without a pointer.
const ImVec2 kWellMin(100, 100), kWellMax(300, 200);
const ImVec2 kPillMin(100, 300), kPillMax(300, 340);
const ImVec2 kPanelMin(400, 100), kPanelMax(760, 400);
void pieces() {
  ImDrawList *dl = ImGui::GetForegroundDrawList();
  plastic_well(dl, kWellMin, kWellMax, 1.0f);
  plastic_pill(dl, kPillMin, kPillMax, 20, plastic_theme().col[5], 6, 1.0f, 1.0f, false);
  plastic_panel(dl, kPanelMin, kPanelMax, 1.0f);
}

TEST_F(Overlay, PiecesShadeAsTheModelSaysAtChosenPixels) {
  g_content = pieces;
  g_scene = true;
  const PlasticTheme &th = plastic_theme();
  struct Case {
    const char *name;
    uint8_t game;
    bool copy;       // the small copy of the game image is made
    float glare[3];  // what the glare guard leaves of a light piece
  };
  // A bright game (luma 0.78) leaves the pieces alone; over a dark one (luma
  // 0.08) they come down by the glare strength, warmer; without a copy the
  // brightness is taken as 1.
  const float g = th.glare;
  const Case cases[] = {{"bright game", 200, true, {1, 1, 1}},
                        {"dark game", 20, true, {1 - g, (1 - g) * 0.975f, (1 - g) * 0.93f}},
                        {"dark game without a copy", 20, false, {1, 1, 1}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_scene = c.copy;
    auto t = solid(c.game, c.game, c.game);
    shot(t.get(), "warm.png");
    const image s = shot(t.get(), "pieces.png");
    ASSERT_TRUE(plastic_ready());
    const uint8_t *bgp = s.at(20, 500);
    const float bg = bgp[0];
    EXPECT_NEAR(bg, c.game, 3);
    // Well centre: flat, lit straight on, no inner shadow or lip reaches it:
    // the well's colour at its alpha over the game.
    const ImVec4 wc = th.col[2];
    const uint8_t *w = s.at(200, 150);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(w[i], (&wc.x)[i] * c.glare[i] * wc.w * 255 + bg * (1 - wc.w), 3) << "channel " << i;
    // Under the pill: only its drop shadow, offset by 0.55 depth, darkening
    // the game by sh = (1 - smoothstep(-0.7 depth, 1.6 depth, distance)) * 0.42.
    const float depth = 6, py = 342.5f;
    const float sh = (1 - smoothstep(-0.7f * depth, 1.6f * depth, py - (kPillMax.y + 0.55f * depth))) * 0.42f;
    const uint8_t *under = s.at(200, 342);
    EXPECT_NEAR(under[0], bg * (1 - sh), 3);
    EXPECT_LT(under[0], bg - 20 * (c.game > 100)) << "visibly shadowed over the bright game";
    // Past the shadow's reach the game is untouched.
    EXPECT_NEAR(s.at(200, 340 + 3 + int(2.6f * depth) + 2)[0], bg, 3);
    // The pill's top rim, 2.5 px inside: the rim colour (theme 14) lit by
    // its upward normal: x (0.80 + 0.30 diff / L.z), about 1.2.
    const ImVec4 rc = th.col[14];
    const uint8_t *rim = s.at(200, 302);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(rim[i], std::min(255.0f, (&rc.x)[i] * 1.2f * c.glare[i] * 255), 8) << "channel " << i;
    // The pill's body is its own warm colour (131, 96, 68), not the rim's.
    const uint8_t *body = s.at(200, 325);
    EXPECT_GT(body[0], body[2] + 25);
    EXPECT_LT(std::abs(body[0] - rim[0]) + std::abs(body[2] - rim[2]), 400);
    // The panel's slab covers its centre; its ring band lies 7 px in.
    const uint8_t *slab = s.at(580, 250);
    EXPECT_GT(slab[0], slab[2]) << "the warm slab";
    const uint8_t *ring = s.at(int(kPanelMin.x) + 7 + 6, 250);
    EXPECT_GT(ring[1], ring[2]) << "the olive ring";
  }
}

TEST_F(Overlay, TheSmallCopyIsTheAverageOfTheGameImage) {
  g_content = [] {};
  g_scene = true;
  const uint8_t q[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  auto t = game(q, 640, 480);
  shot(t.get(), "copy.png");
  std::vector<uint8_t> copy;
  ASSERT_NE(vk_plastic_bg_image(), VK_NULL_HANDLE);
  ASSERT_TRUE(window_read(vk_plastic_bg_image(), 64, 32, 4, copy));
  auto texel = [&](int x, int y) { return &copy[(size_t(y) * 64 + x) * 4]; };
  // Away from the seams each texel sees one quadrant.
  EXPECT_TRUE(near(texel(10, 6), 255, 0, 0, 2));
  EXPECT_TRUE(near(texel(53, 6), 0, 255, 0, 2));
  EXPECT_TRUE(near(texel(10, 25), 0, 0, 255, 2));
  EXPECT_TRUE(near(texel(53, 25), 255, 255, 255, 2));
  EXPECT_EQ(texel(5, 5)[3], 255);
  // And the copy's mean is the image's.
  double sum[3] = {0, 0, 0};
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 64; x++)
      for (int c = 0; c < 3; c++) sum[c] += texel(x, y)[c];
  for (int c = 0; c < 3; c++) EXPECT_NEAR(sum[c] / (64 * 32), 255.0 * (c == 2 ? 0.5 : 0.5), 2) << "channel " << c;
}
