// The window's decisions that need no window: swapchain image count, format
// and present mode, rectangles on a pre-rotated swapchain, the capture's
// pixel conversion, the window size and focus switches, and what the present
// draw decides about the game image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/textures/vk_textures.h"

namespace {

// The count is one more than the surface's minimum, held to the surface's maximum and to 8. A
// maximum of 0 is Vulkan's way of saying there is no upper limit, so {2, 0} gives 3, while {2, 2}
// stays at 2. The limit of 8 applies even to a minimum of 9.
TEST(SwapchainRules, ImageCount) {
  struct row {
    uint32_t min, max, want;
  };
  const row rows[] = {{2, 0, 3}, {3, 0, 4}, {8, 0, 8}, {9, 0, 8}, {2, 2, 2}, {3, 3, 3}, {1, 4, 2}, {7, 16, 8}};
  for (const row &r : rows) EXPECT_EQ(vk_sc_image_count(r.min, r.max), r.want) << r.min << " " << r.max;
}

TEST(SwapchainRules, Format) {
  const VkSurfaceFormatKHR with[] = {{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                     {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  // The preferred format wins although it is listed second, so the choice does not depend on the
  // driver's order.
  EXPECT_EQ(vk_sc_choose_format(with, 2).format, VK_FORMAT_B8G8R8A8_UNORM);
  // The right format in another colour space does not count.
  const VkSurfaceFormatKHR other_space[] = {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT},
                                            {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT}};
  // With no match on both format and colour space, the first listed entry is taken as it is, here
  // the HDR one.
  EXPECT_EQ(vk_sc_choose_format(other_space, 2).format, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
  // Only the first 64 listed formats are looked at.
  std::vector<VkSurfaceFormatKHR> many(65, {VK_FORMAT_R8G8B8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR});
  // Index 64 is the 65th entry, the first one past the limit, so the preferred format here goes
  // unnoticed and the result falls back to entry 0.
  many[64] = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  EXPECT_EQ(vk_sc_choose_format(many.data(), 65).format, VK_FORMAT_R8G8B8A8_SRGB);
}

TEST(SwapchainRules, PresentMode) {
  const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
  const VkPresentModeKHR fifo_mailbox[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  const VkPresentModeKHR fifo[] = {VK_PRESENT_MODE_FIFO_KHR};
  struct row {
    const char *name;
    const char *wanted;
    bool interpolating;
    // The list arrives as a bare pointer, so `n` must match the length of the array it points to:
    // 3 for `all`, 2 for `fifo_mailbox`, 1 for `fifo`.
    const VkPresentModeKHR *modes;
    uint32_t n;
    VkPresentModeKHR want;
  };
  // A non-empty switch decides first, and interpolation counts when there is none. Without either,
  // mailbox is taken if offered. Each path that cannot have its mode ends at FIFO, which Vulkan
  // requires a surface to support. "immediate" without that mode therefore gives FIFO even though
  // mailbox is in the list.
  const row rows[] = {
      {"default", nullptr, false, all, 3, VK_PRESENT_MODE_MAILBOX_KHR},
      {"interpolating", nullptr, true, all, 3, VK_PRESENT_MODE_FIFO_KHR},
      {"empty switch is no switch", "", false, all, 3, VK_PRESENT_MODE_MAILBOX_KHR},
      {"immediate", "immediate", false, all, 3, VK_PRESENT_MODE_IMMEDIATE_KHR},
      {"immediate not offered", "immediate", false, fifo_mailbox, 2, VK_PRESENT_MODE_FIFO_KHR},
      {"mailbox wins over interpolation", "mailbox", true, all, 3, VK_PRESENT_MODE_MAILBOX_KHR},
      {"anything else is fifo", "vsync", false, all, 3, VK_PRESENT_MODE_FIFO_KHR},
      {"mailbox not offered", nullptr, false, fifo, 1, VK_PRESENT_MODE_FIFO_KHR},
  };
  for (const row &r : rows) EXPECT_EQ(vk_sc_choose_mode(r.wanted, r.interpolating, r.modes, r.n), r.want) << r.name;
  EXPECT_STREQ(vk_sc_mode_name(VK_PRESENT_MODE_FIFO_RELAXED_KHR), "fifo-relaxed");
  EXPECT_STREQ(vk_sc_mode_name(VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR), "other present mode");
}

TEST(SwapchainRules, RectanglesOnAPreRotatedSwapchain) {
  // vk_sc_rect takes the window size from g_vk, not from its arguments. The turned rows below are
  // worked out from 1280 x 720 and fail with any other size.
  g_vk.win_w = 1280;
  g_vk.win_h = 720;
  struct row {
    int32_t rot;
    VkRect2D want;
  };
  // The window rectangle (100, 50, 300, 200).
  const row rows[] = {{0, {{100, 50}, {300, 200}}}, {1, {{720 - 50 - 200, 100}, {200, 300}}},
                      {3, {{50, 1280 - 300 - 100}, {200, 300}}}};
  // Both quarter turns swap width and height. Turn 1 measures x from the window's bottom edge, 720
  // - 50 - 200 = 470, and takes y from the window's x, 100. Turn 3 takes x from the window's y,
  // 50, and measures y from the right edge, 1280 - 300 - 100 = 880.
  for (const row &r : rows) {
    g_vk.prerotation = r.rot;
    const VkRect2D got = vk_sc_rect(100, 50, 300, 200);
    EXPECT_EQ(got.offset.x, r.want.offset.x) << r.rot;
    EXPECT_EQ(got.offset.y, r.want.offset.y) << r.rot;
    EXPECT_EQ(got.extent.width, r.want.extent.width) << r.rot;
    EXPECT_EQ(got.extent.height, r.want.extent.height) << r.rot;
    // The viewport must cover the same turned rectangle as vk_sc_rect, or drawing and scissor
    // would part on a rotated swapchain.
    const VkViewport vp = vk_sc_viewport(100, 50, 300, 200);
    EXPECT_EQ(vp.x, float(r.want.offset.x));
    EXPECT_EQ(vp.y, float(r.want.offset.y));
    EXPECT_EQ(vp.width, float(r.want.extent.width));
    EXPECT_EQ(vp.height, float(r.want.extent.height));
    EXPECT_EQ(vp.minDepth, 0.0f);
    EXPECT_EQ(vp.maxDepth, 1.0f);
  }
  // g_vk is shared by the whole program, so the turn is undone for later cases. EXPECT failures do
  // not leave the function, so this line is still reached after one.
  g_vk.prerotation = 0;
}

// Captured pixels: B8G8R8A8 swapped to RGBA, other formats kept, alpha
// always opaque, a quarter-turned swapchain turned back.
TEST(SwapchainRules, CapturedPixels) {
  // A 3 x 2 image, each pixel (x, y, 10 + x + 3y, 0x11).
  auto image = [](uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(w * h * 4);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) {
        uint8_t *q = &p[(y * w + x) * 4];
        // The first two bytes hold the pixel's own position, so an output pixel tells which source
        // pixel it was copied from.
        q[0] = uint8_t(x);
        q[1] = uint8_t(y);
        q[2] = uint8_t(10 + x + 3 * y);
        // An alpha other than 255 makes the conversion's forced opaque alpha visible.
        q[3] = 0x11;
      }
    return p;
  };
  const std::vector<uint8_t> src = image(3, 2);
  std::vector<uint8_t> out(3 * 2 * 4);
  // Pixel (1, 1) starts at byte (1 * 3 + 1) * 4 = 16 and holds (1, 1, 14, 0x11). Swapping its
  // first and third bytes and filling alpha gives (14, 1, 1, 255).
  vk_sc_shot_pixels(src.data(), 3, 2, VK_FORMAT_B8G8R8A8_UNORM, 0, out.data());
  EXPECT_EQ(out[4 * 4 + 0], 14);  // pixel (1, 1): red came from byte 2
  EXPECT_EQ(out[4 * 4 + 1], 1);
  EXPECT_EQ(out[4 * 4 + 2], 1);
  EXPECT_EQ(out[4 * 4 + 3], 255);
  // The sRGB variant has the same byte order and needs the same swap: pixel (0, 0) has 10 in byte
  // 2, which moves to byte 0.
  vk_sc_shot_pixels(src.data(), 3, 2, VK_FORMAT_B8G8R8A8_SRGB, 0, out.data());
  EXPECT_EQ(out[0], 10);
  vk_sc_shot_pixels(src.data(), 3, 2, VK_FORMAT_R8G8B8A8_UNORM, 0, out.data());
  EXPECT_EQ(out[4 * 4 + 0], 1);
  EXPECT_EQ(out[4 * 4 + 2], 14);
  EXPECT_EQ(out[4 * 4 + 3], 255);
  // A quarter-turned swapchain of 3 x 2 shows a 2 x 3 window: each window
  // pixel comes from where vk_sc_rect puts a one-pixel rectangle.
  g_vk.win_w = 2;
  g_vk.win_h = 3;
  for (int32_t rot : {1, 3}) {
    // vk_sc_rect reads the turn from g_vk while vk_sc_shot_pixels gets it as an argument; both
    // must have the same value for the comparison to mean anything.
    g_vk.prerotation = rot;
    vk_sc_shot_pixels(src.data(), 3, 2, VK_FORMAT_R8G8B8A8_UNORM, rot, out.data());
    for (int32_t y = 0; y < 3; y++)
      for (int32_t x = 0; x < 2; x++) {
        // For window pixel (0, 0), turn 1 gives source (3 - 0 - 1, 0) = (2, 0) and turn 3 gives
        // (0, 2 - 0 - 1) = (0, 1).
        const VkRect2D r = vk_sc_rect(x, y, 1, 1);
        // The output is laid out as the window, so its rows are 2 pixels long, not the source's 3.
        const uint8_t *q = &out[(y * 2 + x) * 4];
        EXPECT_EQ(q[0], r.offset.x) << rot << " " << x << "," << y;
        EXPECT_EQ(q[1], r.offset.y) << rot << " " << x << "," << y;
      }
  }
  g_vk.prerotation = 0;
}

TEST(WindowRules, SizeAndFocus) {
  int w = 0, h = 0;
  ui_window_size(nullptr, &w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  ui_window_size("1920x1080", &w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  // Text that is no size brings back the default width, replacing the 1920 left in `w` by the call
  // before.
  ui_window_size("wide", &w, &h);
  EXPECT_EQ(w, 1280);
  ui_window_size("0x100", &w, &h);
  EXPECT_EQ(w, 1280) << "a zero size is no size";
  // Scripted runs do not take focus unless told to.
  EXPECT_FALSE(ui_window_quiet(nullptr, false));
  EXPECT_TRUE(ui_window_quiet(nullptr, true));
  // An explicit "1" or "0" overrides the second argument, which decides when the switch is null or
  // empty.
  EXPECT_TRUE(ui_window_quiet("1", false));
  EXPECT_FALSE(ui_window_quiet("0", true));
  EXPECT_TRUE(ui_window_quiet("", true)) << "an empty switch counts as unset";
}

// One row of inputs, up to `rcas_pass`, followed by the plan expected from them. The rows are
// filled by position, so a field added or moved here shifts the values in each row.
struct plan_case {
  const char *name;
  uint8_t scalable;
  float render_x, alloc_x;
  uint32_t width, height, format;
  float w, h;
  float src[4];
  int antialias, upscaler;
  bool rcas_pass;
  // The drawn size is the texture size times render scale over allocation scale: 1920 * 0.5 / 1.0
  // = 960. The output size is the target size divided by the sampled share, so a crop of 0.5 into
  // 1920 gives 3840; each side is limited to 16384 on its own.
  uint32_t rw, rh, out_w, out_h;
  // `sharpen` means that the present draw sharpens FSR's output itself. It is false under FSR when
  // a crop or `rcas_pass` calls for a separate pass.
  bool smaa, fsr, sharpen;
  // Without FSR the source rectangle shrinks to the drawn part, 0.5 for a half-scaled texture.
  // With FSR it stays whole, because FSR's output holds nothing but the drawn part.
  float want_src[4];
  VkFormat view;
};

TEST(PresentDrawRules, WhatTheDrawDecides) {
  // FSR needs growth of more than one pixel, and one axis is enough: 1280 x 720 to 1281 x 721 does
  // not start it, 1282 x 720 does.
  const plan_case cases[] = {
      {"plain copy", 0, 1, 1, 1920, 1080, VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080, {0, 0, 1, 1}, 0, 0, false, 1920, 1080,
       1920, 1080, false, false, false, {0, 0, 1, 1}, VK_FORMAT_R8G8B8A8_UNORM},
      {"sRGB is sampled as UNORM", 0, 1, 1, 64, 64, VK_FORMAT_B8G8R8A8_SRGB, 64, 64, {0, 0, 1, 1}, 0, 0, false, 64, 64,
       64, 64, false, false, false, {0, 0, 1, 1}, VK_FORMAT_B8G8R8A8_UNORM},
      {"FSR's output is the drawn part of a scaled texture", 1, 0.5f, 1.0f, 1920, 1080, VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080,
       {0, 0, 1, 1}, 0, 2, false, 960, 540, 1920, 1080, false, true, true, {0, 0, 1, 1},
       VK_FORMAT_R8G8B8A8_UNORM},
      {"a scaled texture's drawn part is sampled without FSR", 1, 0.5f, 1.0f, 1920, 1080, VK_FORMAT_R8G8B8A8_UNORM,
       1920, 1080, {0, 0, 1, 1}, 1, 0, false, 960, 540, 1920, 1080, true, false, false, {0, 0, 0.5f, 0.5f},
       VK_FORMAT_R8G8B8A8_UNORM},
      {"an allocation scale of 0 counts as all", 1, 0.5f, 0.0f, 100, 100, VK_FORMAT_R8G8B8A8_UNORM, 100, 100,
       {0, 0, 1, 1}, 0, 0, false, 100, 100, 100, 100, false, false, false, {0, 0, 1, 1}, VK_FORMAT_R8G8B8A8_UNORM},
      {"FSR needs more than one pixel of growth", 0, 1, 1, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1281, 721,
       {0, 0, 1, 1}, 0, 2, false, 1280, 720, 1281, 721, false, false, false, {0, 0, 1, 1}, VK_FORMAT_R8G8B8A8_UNORM},
      {"FSR with two pixels", 0, 1, 1, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1282, 720, {0, 0, 1, 1}, 0, 2, false, 1280,
       720, 1282, 720, false, true, true, {0, 0, 1, 1}, VK_FORMAT_R8G8B8A8_UNORM},
      {"a crop sharpens in its own pass", 0, 1, 1, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080,
       {0, 0, 0.5f, 0.5f}, 0, 2, false, 1280, 720, 3840, 2160, false, true, false, {0, 0, 0.5f, 0.5f},
       VK_FORMAT_R8G8B8A8_UNORM},
      {"CORVHOST_VK_RCAS_PASS", 0, 1, 1, 1280, 720, VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080, {0, 0, 1, 1}, 0, 2, true,
       1280, 720, 1920, 1080, false, true, false, {0, 0, 1, 1}, VK_FORMAT_R8G8B8A8_UNORM},
      {"SMAA", 0, 1, 1, 1920, 1080, VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080, {0, 0, 1, 1}, 1, 0, false, 1920, 1080, 1920,
       1080, true, false, false, {0, 0, 1, 1}, VK_FORMAT_R8G8B8A8_UNORM},
      {"outputs are limited to 16384", 0, 1, 1, 1920, 1080, VK_FORMAT_R8G8B8A8_UNORM, 40000, 20000, {0, 0, 1, 1}, 0,
       0, false, 1920, 1080, 16384, 16384, false, false, false, {0, 0, 1, 1}, VK_FORMAT_R8G8B8A8_UNORM},
  };
  for (const plan_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The texture has no image or view behind it: the decision rests on its sizes, scales and
    // format, so no device is needed.
    vk_texture t{};
    t.scalable = c.scalable;
    t.render_x = t.render_y = c.render_x;
    t.alloc_x = t.alloc_y = c.alloc_x;
    t.width = c.width;
    t.height = c.height;
    t.format = c.format;
    // The source rectangle sits in elements 4 to 7 of the draw's parameters; the first four are
    // left at zero here.
    const float params[8] = {0, 0, 0, 0, c.src[0], c.src[1], c.src[2], c.src[3]};
    const vk_present_plan p = vk_present_decide(t, c.w, c.h, params, c.antialias, c.upscaler, c.rcas_pass);
    EXPECT_EQ(p.rw, c.rw);
    EXPECT_EQ(p.rh, c.rh);
    EXPECT_EQ(p.out_w, c.out_w);
    EXPECT_EQ(p.out_h, c.out_h);
    EXPECT_EQ(p.smaa, c.smaa);
    EXPECT_EQ(p.fsr, c.fsr);
    EXPECT_EQ(p.sharpen, c.sharpen);
    for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(p.src[i], c.want_src[i]) << i;
    // Sampling through an sRGB view would turn the stored values into linear light, so an sRGB
    // texture is expected to get the UNORM view of the same channel order.
    EXPECT_EQ(p.view_format, c.view);
  }
}

}  // namespace
