// The post passes of the present draw: SMAA anti-aliasing (luma edges,
// blending weights with the precomputed area and search tables,
// neighbourhood blending) and FSR 1 upscaling (EASU, then RCAS sharpening in
// its own pass or inside the present shader). They render into the post
// images and hand the present pass the view it draws.
//
// On the presenting thread, inside a window frame (which they suspend).
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

struct vk_texture;
struct vk_present_plan;

// The SMAA tables as the reference publishes them: the area table, 160 x 560
// R8G8 (179,200 bytes), and the search table, 64 x 16 R8 (1,024 bytes).
extern const unsigned char *const smaa_area_tex;
extern const size_t smaa_area_tex_size;
extern const unsigned char *const smaa_search_tex;
extern const size_t smaa_search_tex_size;

// The view of the uploaded area (0) or search (1) table; made and uploaded
// on first use (outside a rendering pass); null for another value.
VkImageView smaa_lut(int which);
// The image record of a table (null before its first smaa_lut).
vk_texture *smaa_lut_texture(int which);

// The stencil image the SMAA passes share (the game texture's size), or
// null when the device has no stencil format (said once) or the image could
// not be made this time.
vk_texture *smaa_stencil_image(uint32_t width, uint32_t height);

// Runs the passes the plan asks for on the game view and returns the view
// the present pass draws (SMAA's result, EASU's or RCAS's).
VkImageView vk_post_run(VkCommandBuffer cb, vk_texture *texture, const vk_present_plan &plan, VkImageView game_view);

// The tables, the stencil image and the size log are dropped (device teardown).
void vk_post_reset(void);
