// The swapchain, the three frame slots, the window pass, the overlay's
// secondary command buffers and window captures (see vk_swapchain.h).
#include "nvn/vulkan/present/vk_swapchain.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/exec/interp_mode.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/overlay/vk_imgui.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "nvn/vulkan/textures/vk_tex_save.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"
#include "core/data/rt_png.h"

// Carries a window frame from acquiring a swapchain image to queueing its present. vk_frame_begin
// waits for queued presents, remakes the swapchain if the window or present mode changed, takes
// the next slot, acquires an image and opens a cleared pass; vk_frame_end closes it, optionally
// copies the image for a PNG, submits and queues the present. Between the two, the pass can be
// suspended and resumed, and the overlay can be recorded into a secondary buffer that runs in a
// reopened pass. These steps share cur_frame, slot and the overlay state without a lock, so one
// thread at a time may drive them.
RT_LOG_DEFINE(vlog, "[vk] ");
RT_LOG_DEFINE(frame_log, "[frame] ");

std::atomic<VkImageView> g_vk_scene_view{VK_NULL_HANDLE};

extern thread_local uint64_t g_blocked_ns;

namespace {

// SLOTS bounds how many frames may be in progress before vk_frame_begin waits for an older one.
// MAX_IMAGES sizes done_sem and caps the swapchain images asked for and listed.
enum { SLOTS = 3, MAX_IMAGES = 8 };

uint32_t slot = SLOTS - 1;  // the first frame takes slot 0
// Kept per slot, because the semaphore must be passed to the acquire before the image index is
// known.
VkSemaphore acquire_sem[SLOTS] = {};
// Submission number each slot's frame was begun under; vk_frame_begin waits for it before the slot
// is used again. 0 means not used yet.
uint64_t slot_seq[SLOTS] = {};
// Kept per swapchain image, not per slot: the present waits on it, and getting the same image back
// from an acquire is what shows that the earlier present is over.
VkSemaphore done_sem[MAX_IMAGES] = {};

// State of the frame being built. frame_open stays 1 while the pass is suspended; `secondary` has
// meaning only while pass_open is 1. `count` is 1 in the first frame, so the 0 in a fresh ov_frame
// entry matches no frame.
struct open_frame {
  uint32_t image;
  VkSemaphore acquire;
  uint8_t frame_open;  // a window frame is open
  uint8_t pass_open;   // its rendering pass is open (not suspended)
  uint8_t secondary;   // the open pass takes secondary command buffers
  uint64_t count;      // frames begun
};
open_frame cur_frame{};

std::atomic<uint64_t> frames_shown{0};

// Counts a frame whose present has been queued. The wait for the recorder happens only with the
// log switched on, so normal runs do not pay for it.
void note_shown(void) {
  static const bool logged = [] {
    const char *v = getenv("CORVHOST_FRAME_LOG");
    return v && *v && strcmp(v, "0") != 0;
  }();
  const uint64_t n = frames_shown.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!logged) return;
  // The recorder thread makes the present; the line says the frame reached
  // the window, so that whoever reads it (a test typing its next key, the
  // first-frame benchmark stopping its clock) sees it after the present call
  // returned, not when it was only queued.
  rec_wait_presents(rec_presents_queued());
  frame_log("%llu shown\n", (unsigned long long)n);
}

// Overlay recording state per slot: a pool with its one secondary buffer, the frame count it was
// last recorded for, and the submission number that must finish before the pool is reset.
VkCommandPool ov_pool[SLOTS] = {};
VkCommandBuffer ov_cb[SLOTS] = {};
uint64_t ov_frame[SLOTS] = {};
uint64_t ov_seq[SLOTS] = {};
// The secondary buffer being recorded, set from vk_overlay_begin until vk_overlay_end accepts it;
// null otherwise.
VkCommandBuffer ov_open = VK_NULL_HANDLE;
int ov_direct = -1;  // -1 undecided, 1 direct, 0 secondary

// The mode the current swapchain was made with, and the interpolation state present_mode last saw.
// vk_frame_begin compares both with the present wishes to notice a change.
VkPresentModeKHR sc_mode = VK_PRESENT_MODE_FIFO_KHR;
bool sc_interp = false;

bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

bool trace_on(void) {
  static const bool on = env_set("CORVHOST_VK_TRACE");
  return on;
}

// The drawable's size; nothing while the window is minimised. A minimised
// window keeps its size on X11, where frames drawn into it would only cost
// time, so it counts as having no pixels, as it has on systems that shrink it.
void window_pixels(int *w, int *h) {
  *w = *h = 0;
  SDL_Window *win = ui_window();
  if (!win || (SDL_GetWindowFlags(win) & SDL_WINDOW_MINIMIZED)) return;
  SDL_GetWindowSizeInPixels(win, w, h);
}

// Adds the time since `t0` to the calling thread's blocked-time counter.
void add_blocked(uint64_t t0) { g_blocked_ns += plat_now_ns() - t0; }

// The recorder is drained first, since it may still hold commands that use the old images; only
// then does waiting for the GPU cover them. vk_swapchain_create destroys the old views and
// swapchain at once and relies on both waits.
void recreate(void) {
  rec_drain();
  vk_wait_idle();
  vk_swapchain_create();
}

// A colour image barrier for the single level and layer of a swapchain image, waiting on all
// earlier commands. Passing UNDEFINED as `from` lets the driver drop the old contents.
VkImageMemoryBarrier2 image_barrier(VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return b;
}

// `mb` adds a global memory barrier to the same dependency, for data other than the swapchain
// image.
void barrier(VkCommandBuffer cb, const VkImageMemoryBarrier2 &ib, const VkMemoryBarrier2 *mb = nullptr) {
  VkDependencyInfo d{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  d.imageMemoryBarrierCount = 1;
  d.pImageMemoryBarriers = &ib;
  if (mb) {
    d.memoryBarrierCount = 1;
    d.pMemoryBarriers = mb;
  }
  rec_CmdPipelineBarrier2(cb, &d);
}

// Opens rendering on the acquired image, which must already be in the colour attachment layout,
// with no pass open. `clear` matters only with the CLEAR load operation and may be null.
void begin_pass(VkCommandBuffer cb, VkAttachmentLoadOp load, const float clear[4], bool secondary) {
  VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = g_vk.sc_views[cur_frame.image];
  ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  ca.loadOp = load;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  if (clear) memcpy(ca.clearValue.color.float32, clear, sizeof(float) * 4);
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.flags = secondary ? VK_RENDERING_CONTENTS_SECONDARY_COMMAND_BUFFERS_BIT : 0;
  ri.renderArea = {{0, 0}, {g_vk.sc_w, g_vk.sc_h}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  rec_CmdBeginRendering(cb, &ri);
  cur_frame.pass_open = 1;
  cur_frame.secondary = secondary ? 1 : 0;
  // A pass declared for secondary buffers accepts no inline viewport or scissor commands, and
  // secondaries do not inherit these states, so the overlay's buffer has to set its own.
  if (secondary) return;
  const VkViewport vp{0, 0, float(g_vk.sc_w), float(g_vk.sc_h), 0.0f, 1.0f};
  const VkRect2D sc{{0, 0}, {g_vk.sc_w, g_vk.sc_h}};
  rec_CmdSetViewport(cb, 0, 1, &vp);
  rec_CmdSetScissor(cb, 0, 1, &sc);
}

// Does nothing without an open pass, so a frame can be ended or suspended when it is already
// suspended.
void end_pass(VkCommandBuffer cb) {
  if (!cur_frame.pass_open) return;
  rec_CmdEndRendering(cb);
  cur_frame.pass_open = 0;
  cur_frame.secondary = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Decisions.

uint32_t vk_sc_image_count(uint32_t min_count, uint32_t max_count) {
  // One more than the minimum, so that an image is more likely to be free. A maximum of 0 means no
  // limit: minimum 2 and maximum 0 give 3, while minimum 3 and maximum 3 stay at 3.
  uint32_t n = min_count + 1;
  if (max_count && n > max_count) n = max_count;
  return n > MAX_IMAGES ? MAX_IMAGES : n;
}

// Prefers an UNORM format, so shader output is stored without another sRGB encoding. Otherwise it
// takes the surface's first format, and with an empty list the preferred pair unconfirmed.
VkSurfaceFormatKHR vk_sc_choose_format(const VkSurfaceFormatKHR *formats, uint32_t count) {
  if (count > 64) count = 64;
  for (uint32_t i = 0; i < count; i++)
    if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
      return formats[i];
  if (count) return formats[0];
  return {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
}

VkPresentModeKHR vk_sc_choose_mode(const char *wanted, bool interpolating, const VkPresentModeKHR *modes,
                                   uint32_t count) {
  VkPresentModeKHR want;
  // A name given by the caller overrides the interpolation rule, and an unknown name means fifo.
  // Without a name, interpolation takes fifo, which shows queued images in order, where mailbox
  // may replace a waiting one.
  if (wanted && *wanted)
    want = strcmp(wanted, "mailbox") == 0     ? VK_PRESENT_MODE_MAILBOX_KHR
           : strcmp(wanted, "immediate") == 0 ? VK_PRESENT_MODE_IMMEDIATE_KHR
                                              : VK_PRESENT_MODE_FIFO_KHR;
  else
    want = interpolating ? VK_PRESENT_MODE_FIFO_KHR : VK_PRESENT_MODE_MAILBOX_KHR;
  if (count > 16) count = 16;
  for (uint32_t i = 0; i < count; i++)
    if (modes[i] == want) return want;
  // Vulkan requires surfaces to support FIFO, so it serves when the wanted mode is not listed or
  // the query failed.
  return VK_PRESENT_MODE_FIFO_KHR;
}

const char *vk_sc_mode_name(VkPresentModeKHR mode) {
  switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "mailbox";
    case VK_PRESENT_MODE_FIFO_KHR: return "fifo";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "fifo-relaxed";
    default: return "other present mode";
  }
}

void vk_sc_shot_pixels(const uint8_t *src, uint32_t w, uint32_t h, uint32_t format, int32_t prerotation,
                       uint8_t *dst) {
  const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
  // The window is (w, h) without pre-rotation, (h, w) with a quarter turn.
  const uint32_t ww = prerotation ? h : w, wh = prerotation ? w : h;
  for (uint32_t y = 0; y < wh; y++) {
    for (uint32_t x = 0; x < ww; x++) {
      // Where window pixel (x, y) lies in the swapchain image: the inverse of
      // the rectangle mapping of vk_sc_rect for one pixel.
      uint32_t sx = x, sy = y;
      if (prerotation == 1) {
        sx = wh - 1 - y;
        sy = x;
      } else if (prerotation == 3) {
        sx = y;
        sy = ww - 1 - x;
      }
      const uint8_t *s = src + (uint64_t(sy) * w + sx) * 4;
      uint8_t *d = dst + (uint64_t(y) * ww + x) * 4;
      // Output is RGBA, so red and blue change places for the two BGRA formats. Alpha is forced to
      // opaque, because the window is composited opaque whatever the image holds.
      d[0] = bgra ? s[2] : s[0];
      d[1] = s[1];
      d[2] = bgra ? s[0] : s[2];
      d[3] = 255;
    }
  }
}

// Also records the interpolation state in sc_interp, which vk_frame_begin relies on. The
// environment variable is read once per process. A full array returns VK_INCOMPLETE, a positive
// code, so the 16 modes received are still used.
VkPresentModeKHR present_mode(void) {
  sc_interp = interp_wanted() == 2;
  static const char *const wanted = getenv("CORVHOST_VK_PRESENT");
  VkPresentModeKHR modes[16];
  uint32_t n = 16;
  if (vkGetPhysicalDeviceSurfacePresentModesKHR(g_vk.phys, g_vk.surface, &n, modes) < 0) n = 0;
  return vk_sc_choose_mode(wanted, sc_interp, modes, n);
}

// ---------------------------------------------------------------------------
// Swapchain.

void vk_swapchain_create(void) {
  VkSurfaceCapabilitiesKHR caps;
  VK_CHECK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_vk.phys, g_vk.surface, &caps));
  uint32_t w = caps.currentExtent.width, h = caps.currentExtent.height;
  // This extent means the surface takes its size from the swapchain, so the window's pixel size is
  // used instead.
  if (w == 0xFFFFFFFFu) {
    int pw, ph;
    window_pixels(&pw, &ph);
    w = pw > 0 ? uint32_t(pw) : 0;
    h = ph > 0 ? uint32_t(ph) : 0;
  }
  // A window without pixels cannot have a swapchain. Returning here leaves the previous one, or
  // none, in place, so callers have to check g_vk.swapchain.
  if (!w || !h) return;
  // With a quarter turn the images are made on their side: a 1280x720 window gets 720x1280 images.
  // win_w and win_h keep the window's own orientation, sc_w and sc_h that of the images.
  const VkExtent2D extent = g_vk.prerotation ? VkExtent2D{h, w} : VkExtent2D{w, h};

  VkSurfaceFormatKHR formats[64];
  uint32_t nf = 64;
  if (vkGetPhysicalDeviceSurfaceFormatsKHR(g_vk.phys, g_vk.surface, &nf, formats) < 0) nf = 0;
  const VkSurfaceFormatKHR fmt = vk_sc_choose_format(formats, nf);
  const uint32_t count = vk_sc_image_count(caps.minImageCount, caps.maxImageCount);
  sc_mode = present_mode();

  VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = g_vk.surface;
  ci.minImageCount = count;
  ci.imageFormat = fmt.format;
  ci.imageColorSpace = fmt.colorSpace;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  // Copying from the image is needed by the window capture in vk_frame_end.
  ci.imageUsage =
      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Declares the images as already turned to match the surface, which is why the drawing code
  // applies the pre-rotation itself.
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  ci.presentMode = sc_mode;
  ci.clipped = VK_TRUE;
  const VkSwapchainKHR old = g_vk.swapchain;
  // The old swapchain is handed over for the creation and destroyed only afterwards. Its views go
  // before it, since they refer to its images.
  ci.oldSwapchain = old;
  VK_CHECK(vkCreateSwapchainKHR(g_vk.dev, &ci, NULL, &g_vk.swapchain));
  vlog("swapchain %ux%u, %u images, %s\n", extent.width, extent.height, count, vk_sc_mode_name(sc_mode));

  for (uint32_t i = 0; i < g_vk.sc_count; i++) {
    if (g_vk.sc_views[i]) vkDestroyImageView(g_vk.dev, g_vk.sc_views[i], nullptr);
    g_vk.sc_views[i] = VK_NULL_HANDLE;
  }
  if (old) vkDestroySwapchainKHR(g_vk.dev, old, nullptr);
  g_vk.sc_format = fmt.format;
  g_vk.win_w = w;
  g_vk.win_h = h;
  g_vk.sc_w = extent.width;
  g_vk.sc_h = extent.height;
  // minImageCount is only a lower bound, so the number of images really made is read back instead
  // of trusting `count`.
  uint32_t n = MAX_IMAGES;
  if (vkGetSwapchainImagesKHR(g_vk.dev, g_vk.swapchain, &n, g_vk.sc_images) < 0) n = 0;
  g_vk.sc_count = n;
  for (uint32_t i = 0; i < n; i++) {
    VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = g_vk.sc_images[i];
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = fmt.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &g_vk.sc_views[i]));
  }
}

// Needs a live device and waits for the recorder and the GPU before destroying anything. Swapchain
// images belong to the swapchain, so their handles are just cleared; in the same way, destroying a
// pool frees its overlay buffer.
void vk_swapchain_destroy(void) {
  if (!g_vk.dev) return;
  rec_drain();
  vk_wait_idle();
  for (uint32_t i = 0; i < g_vk.sc_count; i++) {
    if (g_vk.sc_views[i]) vkDestroyImageView(g_vk.dev, g_vk.sc_views[i], nullptr);
    g_vk.sc_views[i] = VK_NULL_HANDLE;
    g_vk.sc_images[i] = VK_NULL_HANDLE;
  }
  g_vk.sc_count = 0;
  if (g_vk.swapchain) vkDestroySwapchainKHR(g_vk.dev, g_vk.swapchain, nullptr);
  g_vk.swapchain = VK_NULL_HANDLE;
  for (int i = 0; i < SLOTS; i++) {
    if (acquire_sem[i]) vkDestroySemaphore(g_vk.dev, acquire_sem[i], nullptr);
    if (ov_pool[i]) vkDestroyCommandPool(g_vk.dev, ov_pool[i], nullptr);
    acquire_sem[i] = VK_NULL_HANDLE;
    ov_pool[i] = VK_NULL_HANDLE;
    ov_cb[i] = VK_NULL_HANDLE;
    // Cleared together with cur_frame below: the frame count starts again at 0, and an old
    // ov_frame value could otherwise match a new frame and deny it a secondary buffer.
    slot_seq[i] = ov_seq[i] = ov_frame[i] = 0;
  }
  for (VkSemaphore &s : done_sem) {
    if (s) vkDestroySemaphore(g_vk.dev, s, nullptr);
    s = VK_NULL_HANDLE;
  }
  cur_frame = open_frame{};
  ov_open = VK_NULL_HANDLE;
}

// ---------------------------------------------------------------------------
// Frames.

bool vk_frame_begin(const float clear[4]) {
  // Cleared before the early returns, so that after a false result vk_frame_end, vk_frame_suspend
  // and vk_frame_resume do nothing.
  cur_frame.frame_open = 0;
  // The view published by the last frame is withdrawn; vk_present_draw sets it again if this frame
  // draws a game image.
  g_vk_scene_view.store(VK_NULL_HANDLE, std::memory_order_relaxed);
  if (rq_stopping()) return false;
  int pw, ph;
  window_pixels(&pw, &ph);
  if (pw <= 0 || ph <= 0) return false;

  // The recorder makes the presents; acquiring while it may still be inside
  // vkQueuePresentKHR on the same swapchain is not allowed.
  uint64_t t0 = plat_now_ns();
  rec_wait_presents(rec_presents_queued());
  add_blocked(t0);

  bool remake = rec_present_recreate();
  // Compared with the window size, not the image size, which has its sides swapped under
  // pre-rotation and would differ each time.
  if (!g_vk.swapchain || uint32_t(pw) != g_vk.win_w || uint32_t(ph) != g_vk.win_h) remake = true;
  // The surface is asked for its modes only when the interpolation state has changed. present_mode
  // stores the new state, so if the mode turns out the same, the next frame does not ask again.
  if (!remake && sc_interp != (interp_wanted() == 2) && present_mode() != sc_mode) remake = true;
  if (remake) recreate();
  if (!g_vk.swapchain) return false;
  if (trace_on()) vlog("frame begin %dx%d (swapchain %ux%u)\n", pw, ph, g_vk.sc_w, g_vk.sc_h);

  // Runs 0, 1, 2, 0. The slot moves on before the acquire, so a frame that fails there still uses
  // up its turn.
  slot = (slot + 1) % SLOTS;
  if (!acquire_sem[slot]) {
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore s = VK_NULL_HANDLE;
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, NULL, &s));
    acquire_sem[slot] = s;
  }

  t0 = plat_now_ns();
  wait_why = "frame slot";
  // The slot's acquire semaphore is about to be signalled again, so the slot's earlier work has to
  // be finished first.
  vk_wait_seq(slot_seq[slot]);
  wait_why = nullptr;
  uint64_t dt = plat_now_ns() - t0;
  g_blocked_ns += dt;
  // Time is kept apart by cause: entry 0 is the wait for the slot, entry 1 the acquire. Both also
  // count as blocked time of this thread.
  g_vk_frame_waits[0].fetch_add(dt, std::memory_order_relaxed);

  t0 = plat_now_ns();
  uint32_t image = 0;
  VkResult r = vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, acquire_sem[slot], VK_NULL_HANDLE, &image);
  // A failed acquire leaves the semaphore unsignalled, so the single retry can use it again. If
  // there is no swapchain after the remake, the error code is kept and the frame is refused below.
  if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_ERROR_SURFACE_LOST_KHR) {
    recreate();
    r = g_vk.swapchain ? vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, acquire_sem[slot],
                                               VK_NULL_HANDLE, &image)
                       : VK_ERROR_OUT_OF_DATE_KHR;
  }
  dt = plat_now_ns() - t0;
  g_blocked_ns += dt;
  g_vk_frame_waits[1].fetch_add(dt, std::memory_order_relaxed);
  // A suboptimal result still delivers an image and signals the semaphore, so the frame has to go
  // on and use both.
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
    vlog("acquire failed: %d\n", int(r));
    return false;
  }

  cur_frame.image = image;
  cur_frame.acquire = acquire_sem[slot];
  cur_frame.count++;
  cur_frame.secondary = 0;
  slot_seq[slot] = vk_pending_seq();
  VkCommandBuffer cb = vk_cmd();
  // The frame's draws sample images written by earlier submissions (the
  // game's image, when no post pass stands between): their writes must be
  // made visible to the fragment shader here, since no barrier can be
  // recorded once the pass is open.
  VkMemoryBarrier2 to_sampling{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  to_sampling.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  to_sampling.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  to_sampling.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
  to_sampling.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
  // The old contents are given up through UNDEFINED, which costs nothing because the pass starts
  // with a clear.
  barrier(cb, image_barrier(g_vk.sc_images[image], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL),
          &to_sampling);
  vk_gpu_timer_window_start();
  begin_pass(cb, VK_ATTACHMENT_LOAD_OP_CLEAR, clear, false);
  vk_imgui_prerotation(g_vk.prerotation);
  cur_frame.frame_open = 1;
  return true;
}

void vk_frame_end(const char *png_path) {
  // Returns without submitting or presenting when vk_frame_begin failed, so `png_path` is then not
  // written.
  if (!cur_frame.frame_open) return;
  VkCommandBuffer cb = vk_cmd();
  // The barriers and the copy below are not allowed inside a rendering pass.
  end_pass(cb);
  const VkImage image = g_vk.sc_images[cur_frame.image];
  // Widened before multiplying; four bytes per pixel match the 8-bit BGRA format that is
  // preferred.
  const uint64_t bytes = uint64_t(g_vk.sc_w) * g_vk.sc_h * 4;
  if (png_path) {
    // The copy is recorded before the present, because afterwards the image belongs to the
    // presentation engine and may not be read.
    const vk_slice rb = vk_readback(bytes);
    VkImageMemoryBarrier2 to_src =
        image_barrier(image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The readback buffer was last written by an earlier submission's copy.
    VkMemoryBarrier2 after_writes{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    after_writes.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    after_writes.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    after_writes.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    after_writes.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    barrier(cb, to_src, &after_writes);
    VkBufferImageCopy region{};
    region.bufferOffset = rb.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {g_vk.sc_w, g_vk.sc_h, 1};
    rec_CmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb.buffer, 1, &region);
    // The copy's writes become visible to the host that reads them after the
    // submission has finished.
    VkMemoryBarrier2 to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    to_host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    to_host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    to_host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    to_host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    barrier(cb, image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL),
            &to_host);
  }
  barrier(cb, image_barrier(image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR));
  if (!done_sem[cur_frame.image]) {
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, NULL, &done_sem[cur_frame.image]));
  }
  // Read before the submit, which closes the submission this number stands for; the capture waits
  // for it below. The size, format and rotation are noted here too, so the pixels are decoded as
  // they were copied.
  const uint64_t n = vk_pending_seq();
  const uint32_t w = g_vk.sc_w, h = g_vk.sc_h, format = g_vk.sc_format;
  const int32_t rot = g_vk.prerotation;
  // The submission waits for the acquire and signals done_sem, and the present waits on that in
  // turn, so the image is shown only after its drawing is finished. The present must therefore be
  // queued after the submit.
  vk_submit_extra(cur_frame.acquire, done_sem[cur_frame.image]);
  rec_QueuePresentKHR(done_sem[cur_frame.image], g_vk.swapchain, cur_frame.image);
  cur_frame.frame_open = 0;
  note_shown();
  if (!png_path) return;

  wait_why = "window capture";
  // The copied pixels are there only once the GPU has finished, so a capture holds this thread
  // until then. The frame is already on its way to the window.
  vk_wait_seq(n);
  wait_why = nullptr;
  std::vector<uint8_t> raw(bytes), rgba(bytes);
  if (!vk_readback_read(raw.data(), bytes)) {
    vlog("saving %s failed: %s\n", png_path, "the readback buffer is too small");
    return;
  }
  vk_sc_shot_pixels(raw.data(), w, h, format, rot, rgba.data());
  // The PNG has the window's orientation: 720x1280 swapchain pixels with a quarter turn are saved
  // as 1280x720.
  vk_save_png(png_path, rgba.data(), rot ? h : w, rot ? w : h);
}

bool vk_frame_open(void) { return cur_frame.frame_open != 0; }

// Closes the pass but keeps the frame open, making room for commands that may not run inside it,
// such as post passes or barriers. vk_frame_resume has to follow before more is drawn to the
// window.
void vk_frame_suspend(void) {
  if (!cur_frame.frame_open) return;
  end_pass(vk_cmd());
}

void vk_frame_resume(void) {
  if (!cur_frame.frame_open || cur_frame.pass_open) return;
  // Loads what was already drawn instead of clearing it. begin_pass also sets the full viewport
  // and scissor again, so values set before the suspension are lost.
  begin_pass(vk_cmd(), VK_ATTACHMENT_LOAD_OP_LOAD, nullptr, false);
}

VkCommandBuffer vk_frame_cmd(void) {
  // Drained before the buffer is handed out, so that commands already given to the recorder come
  // ahead of those the caller records directly.
  rec_drain();
  return vk_cmd();
}

vk_extent2 vk_frame_extent(void) { return {g_vk.win_w, g_vk.win_h}; }

// Counts frames that got an image, including one still open. It starts again at 0 after
// vk_swapchain_destroy, whereas vk_frames_shown keeps counting.
uint64_t vk_frames_begun(void) { return cur_frame.count; }

uint64_t vk_frames_shown(void) { return frames_shown.load(std::memory_order_relaxed); }

// Maps a window rectangle to swapchain pixels. In a 1280x720 window, x 100, y 50, 200x80 becomes x
// 590 (720 - 50 - 80), y 100, 80x200 with pre-rotation 1, and x 50, y 980 (1280 - 200 - 100),
// 80x200 with 3.
VkRect2D vk_sc_rect(int32_t x, int32_t y, uint32_t w, uint32_t h) {
  if (g_vk.prerotation == 1) return {{int32_t(g_vk.win_h) - y - int32_t(h), x}, {h, w}};
  if (g_vk.prerotation == 3) return {{y, int32_t(g_vk.win_w) - int32_t(w) - x}, {h, w}};
  return {{x, y}, {w, h}};
}

// The same mapping as vk_sc_rect in floats. It places and swaps the sides but does not turn what
// is drawn inside.
VkViewport vk_sc_viewport(float x, float y, float w, float h) {
  if (g_vk.prerotation == 1) return {float(g_vk.win_h) - y - h, x, h, w, 0.0f, 1.0f};
  if (g_vk.prerotation == 3) return {y, float(g_vk.win_w) - w - x, h, w, 0.0f, 1.0f};
  return {x, y, w, h, 0.0f, 1.0f};
}

// ---------------------------------------------------------------------------
// Overlay.

VkCommandBuffer vk_overlay_begin(VkCommandBuffer window_cb) {
  // Decided at the first call and kept for the process, even across vk_swapchain_destroy. Without
  // the recorder the direct way is taken and the environment variable is not looked at.
  if (ov_direct < 0) {
    if (!rec_on()) {
      ov_direct = 1;
      vlog("overlay: %s\n", "recorded into the window image's command buffer");
    } else {
      const char *e = getenv("CORVHOST_VK_OVERLAY_DIRECT");
      ov_direct = e && *e && atoi(e) != 0 ? 1 : 0;
      vlog("overlay: %s\n", ov_direct ? "recorded into the window image's command buffer"
                                      : "a secondary command buffer the recorder executes");
    }
  }
  // A slot has one secondary buffer, so a frame gets it once. A second overlay in the same frame,
  // or one begun while another is open, falls through to direct recording.
  if (!ov_direct && cur_frame.frame_open && !ov_open && ov_frame[slot] != cur_frame.count) {
    bool ok = true;
    if (ov_pool[slot]) {
      wait_why = "overlay buffer";
      // Resetting a pool is not allowed while the GPU may still execute its buffer, so the
      // submission that last ran it has to finish first.
      vk_wait_seq(ov_seq[slot]);
      wait_why = nullptr;
      VK_CHECK(vkResetCommandPool(g_vk.dev, ov_pool[slot], 0));
    } else {
      VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
      pi.queueFamilyIndex = g_vk.family;
      ok = vkCreateCommandPool(g_vk.dev, &pi, nullptr, &ov_pool[slot]) == VK_SUCCESS;
      if (ok) {
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = ov_pool[slot];
        ai.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
        ai.commandBufferCount = 1;
        ok = vkAllocateCommandBuffers(g_vk.dev, &ai, &ov_cb[slot]) == VK_SUCCESS;
      }
      // A failure is not fatal: the slot is left empty, this overlay is recorded directly, and the
      // next frame on this slot tries again.
      if (!ok) {
        if (ov_pool[slot]) vkDestroyCommandPool(g_vk.dev, ov_pool[slot], nullptr);
        ov_pool[slot] = VK_NULL_HANDLE;
        ov_cb[slot] = VK_NULL_HANDLE;
      }
    }
    if (ok) {
      const VkFormat format = VkFormat(g_vk.sc_format);
      // Dynamic rendering has no render pass object to inherit from, so the format and sample
      // count are stated here and must match the window pass that will execute the buffer.
      VkCommandBufferInheritanceRenderingInfo ir{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_RENDERING_INFO};
      ir.colorAttachmentCount = 1;
      ir.pColorAttachmentFormats = &format;
      ir.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
      VkCommandBufferInheritanceInfo ii{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
      ii.pNext = &ir;
      VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT | VK_COMMAND_BUFFER_USAGE_RENDER_PASS_CONTINUE_BIT;
      bi.pInheritanceInfo = &ii;
      VK_CHECK(vkBeginCommandBuffer(ov_cb[slot], &bi));
      ov_frame[slot] = cur_frame.count;
      ov_open = ov_cb[slot];
      return ov_open;
    }
  }
  // An earlier overlay left the pass open for secondary buffers, where direct draws are not
  // allowed. Closing and resuming it gives an inline pass with the picture kept.
  if (cur_frame.frame_open && cur_frame.secondary) {
    end_pass(window_cb);
    vk_frame_resume();
  }
  // The caller records straight into the window's buffer from here on, so what the recorder still
  // holds for it has to be written first.
  rec_drain();
  return window_cb;
}

bool vk_overlay_end(VkCommandBuffer window_cb, VkCommandBuffer overlay_cb) {
  // False means there was nothing to execute: the overlay went directly into the window's buffer,
  // or the buffer given is not the one vk_overlay_begin opened.
  if (!overlay_cb || overlay_cb != ov_open || overlay_cb == window_cb) return false;
  ov_open = VK_NULL_HANDLE;
  VkCommandBuffer sec = overlay_cb;
  VK_CHECK(vkEndCommandBuffer(sec));
  // How a pass takes its commands is fixed when it begins, so the inline pass is closed and
  // reopened for secondary buffers, loading the game image already drawn. It stays in that form
  // afterwards.
  end_pass(window_cb);
  begin_pass(window_cb, VK_ATTACHMENT_LOAD_OP_LOAD, nullptr, true);
  rec_CmdExecuteCommands(window_cb, 1, &sec);
  // Remembers the submission that will execute the buffer, which vk_overlay_begin waits for when
  // this slot comes round again.
  ov_seq[slot] = vk_pending_seq();
  return true;
}

// ---------------------------------------------------------------------------
// Captures.

