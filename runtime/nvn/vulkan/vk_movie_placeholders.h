// Stand-ins for what texture saving calls in parts of the back end built
// elsewhere: the present pipeline and the window's PNG writer and capture
// rectangle. Each is a weak definition; the neighbour's own definition
// replaces it when it is linked. The present pipeline is the plain present
// shader's, and the capture rectangle is the whole image.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// The present pipeline for a colour format: "present.vert" and
// "present.frag" (sharpening is not built in the stand-in), one
// combined image sampler at set 0 binding 0 and 48 bytes of vertex and
// fragment push constants.
VkPipeline present_pipeline_ex(VkFormat format, bool sharpen);
// Writes RGBA pixels (width x 4 bytes a row) as a PNG file.
bool vk_save_png(const char *path, const uint8_t *rgba, uint32_t width, uint32_t height);
// The source rectangle (u, v, w, h) of the last present. Stand-in: the whole image.
float *vk_shot_crop(void);
