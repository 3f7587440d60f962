// The overlay renderer on a rotated swapchain: viewport and scissors of the
// changed ImGui backend for a pre-rotation of 1 and 3 quarter turns (the
// commands it records are caught on their way to the driver), and the image
// it draws with a rotating vertex shader, turned back, equal to the upright
// one. Rendered into images of the swapped extent, as a rotated swapchain's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <vk_mem_alloc.h>

#include <cstdlib>
#include <vector>

#include "nvn/vulkan/overlay/vk_imgui.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "runtime/nvn/vulkan/present/vk_window_fixture.h"

namespace {

bool g_catch = false;
std::vector<VkRect2D> g_scissors;
std::vector<VkViewport> g_viewports;

}  // namespace

// The program's own definitions come first; they note what ImGui's backend
// sets and pass it on to the loader's.
extern "C" VKAPI_ATTR void VKAPI_CALL vkCmdSetScissor(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                                      const VkRect2D *rects) {
  static auto next = reinterpret_cast<PFN_vkCmdSetScissor>(dlsym(RTLD_NEXT, "vkCmdSetScissor"));
  if (g_catch) g_scissors.insert(g_scissors.end(), rects, rects + count);
  next(cb, first, count, rects);
}
extern "C" VKAPI_ATTR void VKAPI_CALL vkCmdSetViewport(VkCommandBuffer cb, uint32_t first, uint32_t count,
                                                       const VkViewport *vps) {
  static auto next = reinterpret_cast<PFN_vkCmdSetViewport>(dlsym(RTLD_NEXT, "vkCmdSetViewport"));
  if (g_catch) g_viewports.insert(g_viewports.end(), vps, vps + count);
  next(cb, first, count, vps);
}

namespace {

// ImGui's vertex stage with the rotation (cos, sin) after scale and
// translate.
const char *kRotatingVert = R"(#version 450
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec2 aUV;
layout(location = 2) in vec4 aColor;
layout(push_constant) uniform P { vec2 uScale; vec2 uTranslate; vec2 uRot; } pc;
layout(location = 0) out struct { vec4 Color; vec2 UV; } Out;
void main() {
  Out.Color = aColor;
  Out.UV = aUV;
  vec2 p = aPos * pc.uScale + pc.uTranslate;
  gl_Position = vec4(pc.uRot.x * p.x - pc.uRot.y * p.y, pc.uRot.y * p.x + pc.uRot.x * p.y, 0, 1);
}
)";

constexpr int W = 1920, H = 1080;

class Rotated : public ::testing::Test {
 protected:
  // ImGui and its backend are made once, with the window, and go with the
  // back end after the program's last case: a later round of the suite
  // finds them as the first made them.
  static void SetUpTestSuite() {
    const std::string err = window_start("640x360");
    ASSERT_TRUE(err.empty()) << err;
    window_end_with_program(imgui_end);
    ASSERT_TRUE(started_ || !spv_) << "ImGui's backend did not start in an earlier round";
    if (started_) return;
    size_t words = 0;
    spv_ = vk_glsl_to_spirv(kRotatingVert, VK_SPIRV_VERTEX, "imgui_rotating.vert", &words);
    ASSERT_NE(spv_, nullptr);
    // Before the backend makes its pipeline.
    ImGui_ImplVulkan_SetVertexShader(spv_, words * 4);
    ctx_ = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().Fonts->AddFontDefault();
    ASSERT_TRUE(vk_imgui_backend_init());
    started_ = true;
  }
  static void imgui_end() {
    if (started_) vk_imgui_backend_shutdown();
    if (ctx_) ImGui::DestroyContext(ctx_);
    ImGui_ImplVulkan_SetVertexShader(nullptr, 0);
    free(spv_);
  }

  // One frame: red everywhere but clipped to (10, 20, 100, 50), and a green
  // block at (300, 200)-(500, 260), drawn for `quarters` into an image of
  // the rotated extent; returns its pixels turned back upright (RGBA).
  std::vector<uint8_t> draw(int quarters) {
    ImGuiIO &io = ImGui::GetIO();
    io.DisplaySize = ImVec2(W, H);
    io.DeltaTime = 1.0f / 60;
    ImGui_ImplVulkan_NewFrame();
    ImGui::NewFrame();
    ImDrawList *dl = ImGui::GetForegroundDrawList();
    dl->PushClipRect(ImVec2(10, 20), ImVec2(110, 70));
    dl->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), IM_COL32(255, 0, 0, 255));
    dl->PopClipRect();
    dl->AddRectFilled(ImVec2(300, 200), ImVec2(500, 260), IM_COL32(0, 255, 0, 255));
    ImGui::Render();

    const uint32_t iw = quarters & 1 ? H : W, ih = quarters & 1 ? W : H;
    const VkFormat fmt = VkFormat(g_vk.sc_format);
    VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = fmt;
    ii.extent = {iw, ih, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage img;
    VmaAllocation alloc;
    EXPECT_EQ(vmaCreateImage(g_vk.vma, &ii, &ai, &img, &alloc, nullptr), VK_SUCCESS);
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    EXPECT_EQ(vkCreateImageView(g_vk.dev, &vi, nullptr, &view), VK_SUCCESS);

    VkCommandBuffer cb = vk_frame_cmd();
    vk_image_init_layout(cb, img, VK_IMAGE_ASPECT_COLOR_BIT);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {iw, ih}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    vkCmdBeginRendering(cb, &ri);
    g_scissors.clear();
    g_viewports.clear();
    g_catch = true;
    ImGui_ImplVulkan_SetPreRotation(quarters);
    ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), cb);
    ImGui_ImplVulkan_SetPreRotation(0);
    g_catch = false;
    vkCmdEndRendering(cb);
    std::vector<uint8_t> raw;
    EXPECT_TRUE(window_read(img, iw, ih, 4, raw));
    std::vector<uint8_t> upright(size_t(W) * H * 4);
    vk_sc_shot_pixels(raw.data(), iw, ih, g_vk.sc_format, quarters, upright.data());
    vkDestroyImageView(g_vk.dev, view, nullptr);
    vmaDestroyImage(g_vk.vma, img, alloc);
    return upright;
  }
  static uint32_t *spv_;
  static ImGuiContext *ctx_;
  static bool started_;
};
uint32_t *Rotated::spv_ = nullptr;
ImGuiContext *Rotated::ctx_ = nullptr;
bool Rotated::started_ = false;

bool same(const VkRect2D &a, const VkRect2D &b) {
  return a.offset.x == b.offset.x && a.offset.y == b.offset.y && a.extent.width == b.extent.width &&
         a.extent.height == b.extent.height;
}

TEST_F(Rotated, ViewportAndScissorsFollowTheQuarterTurns) {
  draw(0);  // uploads the font atlas
  struct {
    int quarters;
    VkRect2D clip;  // of (10, 20, 100, 50)
    VkRect2D full;
    float vw, vh;
  } cases[] = {
      {0, {{10, 20}, {100, 50}}, {{0, 0}, {W, H}}, W, H},
      {1, {{H - 70, 10}, {50, 100}}, {{0, 0}, {H, W}}, H, W},
      {3, {{20, W - 110}, {50, 100}}, {{0, 0}, {H, W}}, H, W},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.quarters);
    draw(c.quarters);
    ASSERT_GE(g_scissors.size(), 3u);
    ASSERT_FALSE(g_viewports.empty());
    EXPECT_EQ(g_viewports[0].width, c.vw);
    EXPECT_EQ(g_viewports[0].height, c.vh);
    bool found = false;
    for (const VkRect2D &r : g_scissors) found |= same(r, c.clip);
    EXPECT_TRUE(found) << "the clipped rectangle's scissor";
    EXPECT_TRUE(same(g_scissors.back(), c.full)) << "the scissor left behind covers the whole target";
  }
}

TEST_F(Rotated, ARotatedImageTurnedBackIsTheUprightOne) {
  draw(0);
  const std::vector<uint8_t> up = draw(0);
  auto px = [](const std::vector<uint8_t> &im, int x, int y) { return &im[(size_t(y) * W + x) * 4]; };
  for (int q : {1, 3}) {
    SCOPED_TRACE(q);
    const std::vector<uint8_t> r = draw(q);
    const int points[][2] = {{12, 22}, {108, 68}, {60, 45}, {8, 45}, {112, 45}, {60, 18}, {60, 72},
                             {302, 202}, {498, 258}, {400, 230}, {298, 230}, {400, 262}, {1900, 1000}};
    for (const auto &p : points)
      for (int c = 0; c < 3; c++)
        EXPECT_EQ(px(r, p[0], p[1])[c], px(up, p[0], p[1])[c]) << p[0] << "," << p[1] << " channel " << c;
  }
  // And the upright image is what was drawn.
  EXPECT_EQ(px(up, 60, 45)[0], 255);
  EXPECT_EQ(px(up, 112, 45)[0], 0);
  EXPECT_EQ(px(up, 400, 230)[1], 255);
}

}  // namespace
