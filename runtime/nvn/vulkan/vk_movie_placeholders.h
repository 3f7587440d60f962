// Stand-ins for what the video-frame conversion and texture saving call in
// parts of the back end built elsewhere: the view cache and default
// samplers, the present pipeline and the window's PNG writer and capture
// rectangle. Each is a weak definition; the neighbour's own definition
// replaces it when it is linked. Views and samplers work (without a
// cache), the present pipeline is the plain present shader's, and the
// capture rectangle is the whole image.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct vk_texture;

// A view of the record's image. Stand-in: not cached; each view goes to
// deferred destruction at once, so it lives until the current submission
// has finished.
VkImageView vk_image_view(vk_texture *texture, VkImageViewType type, VkFormat format, uint32_t base_level,
                          uint32_t level_count, uint32_t base_layer, uint32_t layer_count, const uint32_t swizzle[4],
                          uint32_t aspect);
// One clamp-to-edge sampler per filter (linear or nearest), made once per device.
VkSampler vk_default_sampler(uint8_t linear);
// The present pipeline for a colour format: "present.vert" and
// "present.frag" (sharpening is not built in the stand-in), one
// combined image sampler at set 0 binding 0 and 48 bytes of vertex and
// fragment push constants.
VkPipeline present_pipeline_ex(VkFormat format, bool sharpen);
// Writes RGBA pixels (width x 4 bytes a row) as a PNG file.
bool vk_save_png(const char *path, const uint8_t *rgba, uint32_t width, uint32_t height);
// The source rectangle (u, v, w, h) of the last present. Stand-in: the whole image.
float *vk_shot_crop(void);
