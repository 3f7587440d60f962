// The Vulkan side of the plastic look: the piece pipeline (one four-vertex
// strip per piece, shaded analytically, premultiplied alpha into the overlay
// pass) and the background pipeline, which averages the game image into a
// 64 x 32 copy from which the piece shader learns how bright the scene
// around the UI is. The shaders' GLSL comes from the UI side (ui/plastic_glsl)
// and is compiled when the runtime is built, so the first frame that uses the
// look makes modules and pipelines but runs no compiler. Built once by that
// frame; presenting thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// The piece push block, in bytes (vertex and fragment stages).
inline constexpr uint32_t kPlasticPushBytes = 112;

// Makes the three shaders' modules and builds the layouts, the background
// pipeline and the small copy once; later calls return the first call's
// result.
bool vk_plastic_init(void);
// Records the small copy of `uv` (origin, extent in texture coordinates) of
// `scene` into the current frame (nothing without a view or a pipeline).
void vk_plastic_bg(VkImageView scene, const float uv[4]);
// Records one piece into `cmd` (the buffer the overlay is recorded into):
// `push` is the block (f1.w, the pre-rotation, is filled in here), the
// scissor (sx, sy, sw, sh) and the viewport fb_w x fb_h are window pixels.
void vk_plastic_draw(VkCommandBuffer cmd, const void *push, uint32_t len, int sx, int sy, int sw, int sh, float fb_w,
                     float fb_h, bool has_copy, int repeat);
// The small copy's image (tests read it back); null before init.
VkImage vk_plastic_bg_image(void);
