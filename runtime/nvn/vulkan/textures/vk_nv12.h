// Movie frames on the GPU: one NV12 frame (a full-size luma plane, then a
// half-size plane of interleaved chroma pairs) converted into the RGBA or
// BGRA image of a game texture by the built-in "nv12" shaders, limited-range
// BT.601 to full-range RGB. The frame's bytes are staged in the current
// submission, copied into two plane images kept for the next frame of the
// same size, and drawn into the target as one full-screen triangle.
//
// On the thread that records the back end's GPU work.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

struct vk_texture;

// Records the conversion into the current submission; the bytes may be
// freed afterwards. `data` holds the luma plane at byte 0 (`stride` bytes a
// row, `height` rows) and the chroma plane at `uv_offset` (`stride` bytes a
// row, height / 2 rows). The target receives min(width, its width) x
// min(height, its height) pixels. Nothing happens for frames under 2 x 2.
void vk_convert_nv12(vk_texture *target, const void *data, uint32_t width, uint32_t height, uint32_t stride,
                     uint32_t uv_offset);
// (Re)makes one plane image into `record` (R8 luma or R8G8 chroma, sampled
// and copied into, in the GENERAL layout on `cmd`), forgetting the old
// one's views and deferring its image. False when the image cannot be made.
bool nv12_plane(vk_texture *record, VkFormat format, uint32_t width, uint32_t height, VkCommandBuffer cmd);
// The plane images now (null images before the first frame).
const vk_texture *vk_nv12_planes(int which);  // 0 luma, 1 chroma
// Defers both plane images and destroys the pipelines and layouts (device
// teardown).
void vk_nv12_release(void);

// Sets an empty vertex input where the device takes it as dynamic state.
void vk_empty_vertex_input(VkCommandBuffer cb);
