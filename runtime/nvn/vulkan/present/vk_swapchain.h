// The swapchain and the window frames. Every image the runtime shows goes
// through one window frame: vk_frame_begin waits for one of three frame
// slots, acquires a swapchain image and opens a dynamic-rendering pass on it
// inside the current submission's main command buffer; the present code
// draws into it; vk_frame_end closes the pass, submits the slot's work on the
// timeline and queues the present through the recorder. A slot is used again
// only once the GPU has finished the submission it carried last, which keeps
// at most three frames in flight. The swapchain is remade when the window's
// size changes, when a present or acquire finds it out of date, suboptimal
// or lost, and when the present mode that frame interpolation wants changes.
//
//   if (vk_frame_begin(black)) {
//     ... draw into vk_cmd() ...
//     vk_frame_end(shot_path_or_null);
//   }
//
// Frames are begun and ended on the presenting thread (the render thread, or
// the game thread without one, and the main thread for its cleared frames);
// never on two threads at once.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

#include "nvn/vulkan/submit/vk_frame_state.h"

// The window frames add their slot waits and acquires to the frame state's
// window-frame counters (g_vk_frame_waits).

// The view of the game image drawn by the last present; cleared at each
// frame begin.
extern std::atomic<VkImageView> g_vk_scene_view;

// Makes (or remakes) the swapchain for the window's surface. Does nothing
// when the surface has zero size. Fatal when Vulkan refuses.
void vk_swapchain_create(void);
// Destroys the swapchain, its views, the frame slots' semaphores and the
// overlay buffers (device teardown in tests and tools).
void vk_swapchain_destroy(void);

bool vk_frame_begin(const float clear[4]);
void vk_frame_end(const char *png_path);
bool vk_frame_open(void);
void vk_frame_suspend(void);
void vk_frame_resume(void);
// The current submission's main command buffer, after draining the
// recorder, for code that records into it directly.
VkCommandBuffer vk_frame_cmd(void);
struct vk_extent2 {
  uint32_t w, h;
};
vk_extent2 vk_frame_extent(void);
// Frames begun so far.
uint64_t vk_frames_begun(void);
// Frames handed to the window so far (any thread). With CORVHOST_FRAME_LOG
// set, each one is logged as "[frame] N shown" once its present call has
// returned (with the recorder thread on, the render thread waits for it
// then; without the log it does not): a process driving the window from
// outside (an X server's synthetic keys, a window capture, the first-frame
// benchmark) waits for the frame it needs instead of guessing a delay.
uint64_t vk_frames_shown(void);

// Window rectangles in swapchain coordinates (identity without pre-rotation).
VkRect2D vk_sc_rect(int32_t x, int32_t y, uint32_t w, uint32_t h);
VkViewport vk_sc_viewport(float x, float y, float w, float h);

// Bracket the overlay's draw commands: the buffer to record them into (a
// per-slot secondary command buffer, or the window's own buffer), and its
// execution inside the window pass.
VkCommandBuffer vk_overlay_begin(VkCommandBuffer window_cb);
bool vk_overlay_end(VkCommandBuffer window_cb, VkCommandBuffer overlay_cb);

// The PNG writer of captures (vk_save_png) and the capture rectangle of the
// last present (vk_shot_crop) are texture saving's (vk_tex_save.h).

// The present mode for the surface now (see vk_sc_choose_mode).
VkPresentModeKHR present_mode(void);

// The decisions of swapchain creation, as pure functions.
// Image count: one more than the minimum, at most the maximum (0: none) and
// at most 8.
uint32_t vk_sc_image_count(uint32_t min_count, uint32_t max_count);
// B8G8R8A8_UNORM with the sRGB-nonlinear colour space when listed, else the
// first listed format (at most 64 are looked at).
VkSurfaceFormatKHR vk_sc_choose_format(const VkSurfaceFormatKHR *formats, uint32_t count);
// `wanted` is CORVHOST_VK_PRESENT (null when unset): "mailbox", "immediate",
// anything else FIFO; unset, FIFO while interpolating (mode 2), else
// MAILBOX. A mode the surface does not list (of at most 16) gives FIFO.
VkPresentModeKHR vk_sc_choose_mode(const char *wanted, bool interpolating, const VkPresentModeKHR *modes,
                                   uint32_t count);
const char *vk_sc_mode_name(VkPresentModeKHR mode);
// The captured image's bytes as RGBA: red and blue swapped for the
// B8G8R8A8 formats, every alpha 255, a 90 or 270 degree pre-rotation
// undone (`w`, `h` are the swapchain's extent; the result is the window's).
void vk_sc_shot_pixels(const uint8_t *src, uint32_t w, uint32_t h, uint32_t format, int32_t prerotation,
                       uint8_t *dst);
