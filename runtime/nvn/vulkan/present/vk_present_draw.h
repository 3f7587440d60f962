// The present draw: the game image drawn into the current window frame at
// the destination rectangle the output scale chose, as one full-screen
// triangle through the present shader. The game image is the part of the
// game texture the game drew this frame (its render scale over its
// allocation scale, for textures drawn at a resolution scale). Post passes
// (SMAA anti-aliasing, FSR 1 upscaling and sharpening, vk_post.h) render
// into private post images before it. The last drawn view and source
// rectangle are published for the menu's background.
//
// On the presenting thread, inside a window frame.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/shaders/vk_pass_layouts.h"

struct vk_texture;

// The source rectangle used by the last present draw (u, v, w, h).
extern float g_vk_scene_uv[4];

// Present parameters: [0] 1.0 flips vertically, [1..3] 0, then the source
// rectangle (u, v, w, h) in the game region, normally (0, 0, 1, 1). Draws
// nothing for a missing texture, one without an image, or one that is not a
// colour image.
void vk_present_draw(VkCommandBuffer cb, vk_texture *texture, float x, float y, float w, float h,
                     const float params[8]);

// What the present draw decides before recording, as a pure function.
struct vk_present_plan {
  double fx, fy;           // the game region's share of the texture
  uint32_t rw, rh;         // the game region in pixels
  uint32_t out_w, out_h;   // output size, at most 16384
  bool smaa, fsr, sharpen;  // wanted by the settings
  float src[4];            // source rectangle of the present pass
  VkFormat view_format;    // the game view's format (sRGB seen as UNORM)
};
vk_present_plan vk_present_decide(const vk_texture &texture, float w, float h, const float params[8], int antialias,
                                  int upscaler, bool rcas_pass);

// Post images (slot 0..4): R8G8B8A8_UNORM, one level and layer, sampled,
// colour attachment and copy source; reused while the size holds, remade
// (the old image deferred) otherwise.
enum { POST_SMAA_EDGES = 0, POST_SMAA_WEIGHTS = 1, POST_SMAA_RESULT = 2, POST_EASU = 3, POST_RCAS = 4, POST_SLOTS = 5 };
vk_texture *post_image(int slot, uint32_t width, uint32_t height);
// When non-zero, post passes render only this many pixels from the top-left.
extern uint32_t post_area_w, post_area_h;
// One full-screen pass of the fragment shader `frag` (a built-in) over the
// input views into a post image; 32 bytes of fragment push constants.
// Stencil modes: 0 none, 1 write 1 where drawn, 2 draw only where 1.
void post_pass_ex(VkCommandBuffer cb, const char *frag, const VkImageView *inputs, uint32_t input_count,
                  vk_texture *output, const float push[8], bool clear, vk_texture *stencil, int stencil_mode);
// The present pipeline (present_pipeline_ex) and the post layouts
// (post_layout, post_set_layout) are the back end's, which texture saving
// and the executor's depth upsample share (vk_pass_layouts.h).

// The layouts, pipelines and post images are dropped (device teardown).
void vk_present_draw_reset(void);
