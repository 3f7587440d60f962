// The game window on a private Xvfb, on lavapipe with the validation layer
// (synchronization validation on; any message fails the test): game images
// presented through the back end's own present path and read back from the
// window captures with stb_image; swapchain remakes on a scripted resize, on
// out-of-date answers and on the present mode that interpolation wants; the
// frame slots' waits; re-presents of destroyed textures; the overlay's pass;
// the build hold; a minimised window, and what the X server shows once it
// is back.
//
// A thin layer over a few Vulkan entry points (the program's own
// definitions take the loader's place) notes swapchain creations, acquires,
// timeline waits and window-frame submissions, and can answer an acquire or
// a present with VK_ERROR_OUT_OF_DATE_KHR. The window's drawable can be made
// to report no pixels, as a minimised window does on some systems.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cpu.h"
#include "nvn/exec/exec_skip.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "runtime/nvn/present/present_test_util.h"
#include "core/data/settings.h"
#include "support/own_process.h"
#include "support/test_tmp.h"
#include "support/vk_harness.h"
#include "runtime/nvn/vulkan/textures/vk_tex_fixture.h"
#include "vk_window_fixture.h"
#include "vk_window_x11.h"

extern "C" void hle_nvnDeviceSetWindowOriginMode(guest_context *ctx);

// ---------------------------------------------------------------------------
// The layer.

namespace {

struct window_driver {
  std::mutex mu;
  int swapchains = 0;
  VkPresentModeKHR last_mode = VK_PRESENT_MODE_MAX_ENUM_KHR;
  VkExtent2D last_extent{};
  std::atomic<int> acquire_out_of_date{0};  // acquires answered so, without acquiring
  std::atomic<int> present_out_of_date{0};  // presents answered so, after presenting
  std::atomic<bool> noting{false};
  struct event {
    char kind;  // 'w' timeline wait, 'a' acquire, 's' window-frame submission
    uint64_t value;
  };
  std::vector<event> events;
  std::set<VkImageView> swapchain_views;  // views of swapchain images, alive
  void note(char kind, uint64_t value) {
    if (!noting.load()) return;
    std::lock_guard<std::mutex> hold(mu);
    events.push_back({kind, value});
  }
};
window_driver &drv(void) {
  static window_driver *d = new window_driver;
  return *d;
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR *ci,
                                                    const VkAllocationCallbacks *alloc, VkSwapchainKHR *out) {
  static auto next = real<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR");
  const VkResult r = next(device, ci, alloc, out);
  std::lock_guard<std::mutex> hold(drv().mu);
  drv().swapchains++;
  drv().last_mode = ci->presentMode;
  drv().last_extent = ci->imageExtent;
  return r;
}

// Views of swapchain images, made and destroyed: a remade swapchain must
// take its old images' views with it.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateImageView(VkDevice device, const VkImageViewCreateInfo *ci,
                                                 const VkAllocationCallbacks *alloc, VkImageView *out) {
  static auto next = real<PFN_vkCreateImageView>("vkCreateImageView");
  const VkResult r = next(device, ci, alloc, out);
  if (r == VK_SUCCESS)
    for (VkImage image : g_vk.sc_images)
      if (image && image == ci->image) {
        std::lock_guard<std::mutex> hold(drv().mu);
        drv().swapchain_views.insert(*out);
      }
  return r;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyImageView(VkDevice device, VkImageView view, const VkAllocationCallbacks *alloc) {
  static auto next = real<PFN_vkDestroyImageView>("vkDestroyImageView");
  {
    std::lock_guard<std::mutex> hold(drv().mu);
    drv().swapchain_views.erase(view);
  }
  next(device, view, alloc);
}

VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                                     VkSemaphore semaphore, VkFence fence, uint32_t *index) {
  static auto next = real<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR");
  if (drv().acquire_out_of_date.load() > 0) {
    drv().acquire_out_of_date--;
    return VK_ERROR_OUT_OF_DATE_KHR;
  }
  const VkResult r = next(device, swapchain, timeout, semaphore, fence, index);
  drv().note('a', *index);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR *pi) {
  static auto next = real<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
  const VkResult r = next(queue, pi);
  if (r == VK_SUCCESS && drv().present_out_of_date.load() > 0) {
    drv().present_out_of_date--;
    return VK_ERROR_OUT_OF_DATE_KHR;
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL vkWaitSemaphores(VkDevice device, const VkSemaphoreWaitInfo *wi, uint64_t timeout) {
  static auto next = real<PFN_vkWaitSemaphores>("vkWaitSemaphores");
  if (wi->semaphoreCount == 1 && wi->pSemaphores[0] == g_vk.timeline) drv().note('w', wi->pValues[0]);
  return next(device, wi, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2 *si, VkFence fence) {
  static auto next = real<PFN_vkQueueSubmit2>("vkQueueSubmit2");
  for (uint32_t i = 0; i < count; i++) {
    if (!si[i].waitSemaphoreInfoCount) continue;
    for (uint32_t k = 0; k < si[i].signalSemaphoreInfoCount; k++)
      if (si[i].pSignalSemaphoreInfos[k].semaphore == g_vk.timeline) drv().note('s', si[i].pSignalSemaphoreInfos[k].value);
  }
  return next(queue, count, si, fence);
}


// While set, the window's drawable reports no pixels, as a minimised window
// does on systems that shrink it to nothing.
static std::atomic<bool> g_drawable_empty{false};
SDL_DECLSPEC bool SDLCALL SDL_GetWindowSizeInPixels(SDL_Window *window, int *w, int *h) {
  static auto next = real<bool(SDLCALL *)(SDL_Window *, int *, int *)>("SDL_GetWindowSizeInPixels");
  const bool ok = next(window, w, h);
  if (g_drawable_empty.load()) {
    if (w) *w = 0;
    if (h) *h = 0;
  }
  return ok;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The neighbours of the build hold, as the tests script them. The builds
// pending are the shader jobs' own counter, which no job of these tests
// moves.

namespace {
std::atomic<int32_t> &g_pending = jobs_pending;
std::mutex g_notice_lock;
std::vector<std::pair<int, int>> g_notices;
}  // namespace

// Draws skipped while their pipelines build, counted as the executor counts
// them: the build hold reads the executor's own counters.
static void skip_for_builds(int draws) {
  for (int i = 0; i < draws; i++) draw_skip(SKIP_PIPELINE_BUILDING);
}

// The menu's build notice, set where the menu sets its own.
static void build_notice(int done, int total) {
  std::lock_guard<std::mutex> hold(g_notice_lock);
  g_notices.push_back({done, total});
  // The builds finish once the player was told about them.
  if (total > 0) g_pending.store(0);
}
const bool g_notice_hook_set = (g_menu_notice_hook = build_notice, true);

// ---------------------------------------------------------------------------
// The fixture: one window, device and swapchain per test program.

namespace {


struct rgba {
  uint8_t r, g, b, a;
};
const rgba kBlack{0, 0, 0, 255};
const rgba kRed{200, 40, 60, 255};
const rgba kBlue{30, 70, 220, 255};
const rgba kGreen{20, 180, 90, 255};

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string err = window_start("1280x800");
    ASSERT_TRUE(err.empty()) << err;
    window_end_with_program();
  }
  void SetUp() override {
    dir_ = test_tmp_make("window-");
    ASSERT_FALSE(dir_.empty());
  }
  // The next case finds the window as the suite made it: its size, which a
  // case may script, and no texture presented.
  void TearDown() override {
    window_release_textures();
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(ui_window(), &w, &h);
    if (w != 1280 || h != 800) {
      SDL_SetWindowSize(ui_window(), 1280, 800);
      EXPECT_TRUE(resized(1280, 800)) << "the window kept " << w << "x" << h;
    }
    remove_tree(dir_);
  }
  static void remove_tree(const std::string &dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }

  // A 64 x 36 colour texture, its top half one colour and its bottom half
  // another, uploaded and finished on the GPU. `fenced`: a barrier follows
  // the upload in its submission; without it the writes are left as a
  // game's last pass leaves its target.
  vktex::tex_handle texture(rgba top, rgba bottom, bool fenced = true, uint32_t format = 37) {
    rq_drain();
    vktex::desc d;
    d.format = format;
    d.width = 64;
    d.height = 36;
    auto t = vktex::make(d);
    vk_texture *b = tex_backend(t.get());
    EXPECT_NE(b, nullptr);
    const uint64_t bytes = 64 * 36 * 4;
    const vk_slice s = vk_transient(bytes, 16);
    for (uint32_t y = 0; y < 36; y++)
      for (uint32_t x = 0; x < 64; x++) memcpy(s.host + (y * 64 + x) * 4, y < 18 ? &top : &bottom, 4);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    VkBufferImageCopy region{};
    region.bufferOffset = s.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {64, 36, 1};
    rec_CmdCopyBufferToImage(cb, s.buffer, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    if (fenced) vk_full_barrier(cb);
    renderer_flush();
    return t;
  }

  struct shot {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    rgba at(int x, int y) const {
      const uint8_t *p = &px[(size_t(y) * w + x) * 4];
      return {p[0], p[1], p[2], p[3]};
    }
  };
  shot load(const std::string &path) { return window_load<shot>(path); }
  // Presents `t` as a game frame through the render queue and captures it.
  shot present_shot(texture_host *t, const char *name) { return window_present_shot<shot>(dir_, t, name); }
  void expect_colour(const shot &s, int x, int y, rgba want, const char *what) {
    ASSERT_LT(x, s.w);
    ASSERT_LT(y, s.h);
    const rgba got = s.at(x, y);
    EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a)
        << what << " at " << x << "," << y << ": got " << int(got.r) << " " << int(got.g) << " " << int(got.b)
        << " " << int(got.a) << ", want " << int(want.r) << " " << int(want.g) << " " << int(want.b) << " "
        << int(want.a);
  }
  int swapchains() {
    std::lock_guard<std::mutex> hold(drv().mu);
    return drv().swapchains;
  }
  // Waits until SDL reports the window's new size (the X server answers).
  bool resized(int w, int h) {
    for (int i = 0; i < 1000; i++) {
      SDL_PumpEvents();
      int pw = 0, ph = 0;
      SDL_GetWindowSizeInPixels(ui_window(), &pw, &ph);
      if (pw == w && ph == h) return true;
      SDL_Delay(10);
    }
    return false;
  }
  std::string dir_;
};

TEST_F(Window, PresentsTheGameImageAtItsPlace) {
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(ui_window(), &w, &h);
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 800);
  EXPECT_STREQ(SDL_GetWindowTitle(ui_window()), "Vellmark Zazere");
  auto t = texture(kRed, kBlue);
  const uint64_t presents = renderer_present_count();
  // A 16:9 image in a 1280 x 800 window: 1280 x 720 from row 40.
  // The default window origin is lower-left: the image is shown flipped.
  const shot flipped = present_shot(t.get(), "flipped.png");
  ASSERT_EQ(flipped.w, 1280);
  ASSERT_EQ(flipped.h, 800);
  for (int x : {2, 640, 1277}) {
    expect_colour(flipped, x, 10, kBlack, "letterbox above");
    expect_colour(flipped, x, 790, kBlack, "letterbox below");
    expect_colour(flipped, x, 60, kBlue, "top of the flipped image");
    expect_colour(flipped, x, 380, kBlue, "upper half");
    expect_colour(flipped, x, 420, kRed, "lower half");
    expect_colour(flipped, x, 745, kRed, "bottom of the flipped image");
  }
  // The game sets an upper-left origin: shown as it is.
  guest_context ctx{};
  ctx.x[1] = 1;
  hle_nvnDeviceSetWindowOriginMode(&ctx);
  const shot upright = present_shot(t.get(), "upright.png");
  expect_colour(upright, 640, 60, kRed, "top of the image");
  expect_colour(upright, 640, 745, kBlue, "bottom of the image");
  ctx.x[1] = 0;
  hle_nvnDeviceSetWindowOriginMode(&ctx);
  EXPECT_EQ(renderer_present_count(), presents + 2);
  EXPECT_EQ(g_vk_shown, t.get());
  EXPECT_EQ(g_last_presented.load(), t.get());
}

// The present samples the game's image straight (no post pass) in a later
// submission than the one that wrote it, with nothing behind the writes:
// the window frame itself must make them visible, or the validation layer
// reports the read at the submission.
TEST_F(Window, ThePresentSeesWritesOfAnEarlierSubmission) {
  ASSERT_EQ(g_settings.antialias, 0);
  const int32_t upscaler = g_settings.upscaler;
  g_settings.upscaler = 0;
  auto t = texture(kGreen, kRed, false);
  guest_context ctx{};
  ctx.x[1] = 1;
  hle_nvnDeviceSetWindowOriginMode(&ctx);
  const shot s = present_shot(t.get(), "unfenced.png");
  ctx.x[1] = 0;
  hle_nvnDeviceSetWindowOriginMode(&ctx);
  g_settings.upscaler = upscaler;
  expect_colour(s, 640, 60, kGreen, "top of the image");
  expect_colour(s, 640, 745, kRed, "bottom of the image");
}

TEST_F(Window, AScriptedResizeRemakesTheSwapchain) {
  auto t = texture(kGreen, kGreen);
  present_shot(t.get(), "before.png");
  const int before = swapchains();
  SDL_SetWindowSize(ui_window(), 960, 600);
  ASSERT_TRUE(resized(960, 600));
  const shot s = present_shot(t.get(), "after.png");
  EXPECT_EQ(swapchains(), before + 1);
  {
    std::lock_guard<std::mutex> hold(drv().mu);
    EXPECT_EQ(drv().swapchain_views.size(), size_t(g_vk.sc_count)) << "the old swapchain's views were left";
  }
  EXPECT_EQ(drv().last_extent.width, 960u);
  EXPECT_EQ(drv().last_extent.height, 600u);
  EXPECT_EQ(g_vk.win_w, 960u);
  EXPECT_EQ(g_vk.win_h, 600u);
  ASSERT_EQ(s.w, 960);
  ASSERT_EQ(s.h, 600);
  // 960 x 540 from row 30.
  expect_colour(s, 480, 20, kBlack, "letterbox");
  expect_colour(s, 480, 40, kGreen, "image");
  expect_colour(s, 480, 565, kGreen, "image");
  expect_colour(s, 480, 580, kBlack, "letterbox");
  // Unchanged size, no remake.
  present_shot(t.get(), "again.png");
  EXPECT_EQ(swapchains(), before + 1);
}

TEST_F(Window, OutOfDateRemakesTheSwapchain) {
  auto t = texture(kRed, kRed);
  present_shot(t.get(), "first.png");
  int n = swapchains();
  // A present that finds the swapchain out of date: the next frame remakes it.
  drv().present_out_of_date = 1;
  present_shot(t.get(), "reported.png");
  EXPECT_EQ(swapchains(), n) << "the frame of the report itself was shown as it was";
  const shot next = present_shot(t.get(), "next.png");
  EXPECT_EQ(swapchains(), n + 1);
  expect_colour(next, 640, 400, kRed, "after the remake");
  // An acquire that finds it out of date: remade and acquired again within
  // the same frame, which is shown.
  n = swapchains();
  drv().acquire_out_of_date = 1;
  const shot same = present_shot(t.get(), "acquired.png");
  EXPECT_EQ(drv().acquire_out_of_date.load(), 0);
  EXPECT_EQ(swapchains(), n + 1);
  expect_colour(same, 640, 400, kRed, "the frame of the failed acquire");
}

// Frame k waits, before it acquires, for the submission that carried frame
// k - 3 on its slot: a slot is used again only once the GPU is done with it.
TEST_F(Window, FrameSlotsWaitForTheSubmissionTheyCarried) {
  auto t = texture(kBlue, kBlue);
  rq_drain();
  {
    std::lock_guard<std::mutex> hold(drv().mu);
    drv().events.clear();
  }
  drv().noting = true;
  for (int i = 0; i < 9; i++) backend_present(t.get());
  rq_drain();
  // The recorder makes the last submission and present after the render
  // thread queued them.
  rec_drain();
  drv().noting = false;
  std::vector<window_driver::event> ev;
  {
    std::lock_guard<std::mutex> hold(drv().mu);
    ev = drv().events;
  }
  std::vector<uint64_t> frame_submits;
  std::vector<size_t> acquires;
  for (size_t i = 0; i < ev.size(); i++) {
    if (ev[i].kind == 's') frame_submits.push_back(ev[i].value);
    if (ev[i].kind == 'a') acquires.push_back(i);
  }
  ASSERT_EQ(acquires.size(), 9u);
  ASSERT_EQ(frame_submits.size(), 9u);
  for (size_t k = 3; k < acquires.size(); k++) {
    SCOPED_TRACE("frame " + std::to_string(k));
    uint64_t slot_wait = 0;
    for (size_t i = acquires[k - 1] + 1; i < acquires[k]; i++)
      if (ev[i].kind == 'w') slot_wait = ev[i].value;
    EXPECT_EQ(slot_wait, frame_submits[k - 3]);
  }
}

// A quit stops the recorder before it has run every packet, so the last
// frame's image can stay acquired with its semaphore never waited. The quit
// still waits for the GPU and ends cleanly.
// The quit takes the back end down for good: the case runs in a process of
// its own.
TEST_F(Window, AQuitWithTheLastFrameNeverSubmittedEndsCleanly) {
  testsupport::in_own_process([this] {
    // The process ends at _exit, past TearDown.
    struct leave {
      std::string dir;
      ~leave() { remove_tree(dir); }
    } leave{dir_};
    auto t = texture(kBlue, kBlue);
    present_shot(t.get(), "before.png");
    rq_drain();
    rec_drain();
    const float black[4] = {0, 0, 0, 1};
    ASSERT_TRUE(vk_frame_begin(black));
    setenv("CORVHOST_VK_TRACE", "1", 1);
    log_capture lc;
    backend_quit();
    const std::string &log = lc.stop();
    unsetenv("CORVHOST_VK_TRACE");
    EXPECT_EQ(count_of(log, "[vk] quit: waiting for the GPU\n"), 1) << log;
    EXPECT_EQ(count_of(log, "[vk] quit: saving the pipeline cache\n"), 1) << log;
  });
}

// The mend: a re-present never shows a texture destroyed after it was named.
TEST_F(Window, ARePresentNeverShowsADestroyedTexture) {
  auto t = texture(kRed, kRed);
  present_shot(t.get(), "shown.png");
  ASSERT_EQ(g_last_presented.load(), t.get());
  rq_drain();
  backend_texture_destroyed(t.get());
  EXPECT_EQ(g_last_presented.load(), nullptr);
  EXPECT_EQ(g_vk_shown, nullptr);
  // A re-present queued with the destroyed texture's name shows nothing of it.
  const std::string path = dir_ + "/represent.png";
  snprintf(g_window_shot_request, sizeof g_window_shot_request, "%s", path.c_str());
  rq_present(t.get(), 0, false);
  rq_drain();
  EXPECT_EQ(t->backend, nullptr) << "the destroyed texture got a record again";
  const shot s = load(path);
  expect_colour(s, 640, 400, kBlack, "the re-present");
  // With nothing presented, a re-present shows one black frame (the
  // overlay's, for a name entry asked for before the game's first image).
  const uint64_t frames = vk_frames_begun();
  const std::string black = dir_ + "/black.png";
  snprintf(g_window_shot_request, sizeof g_window_shot_request, "%s", black.c_str());
  backend_represent();
  rq_drain();
  EXPECT_EQ(vk_frames_begun(), frames + 1);
  expect_colour(load(black), 640, 400, kBlack, "the re-present with nothing presented");
}

// The overlay's way is logged once in a process: the case runs in a process
// of its own.
TEST_F(Window, TheOverlayDrawsInsideTheWindowPass) {
  testsupport::in_own_process([this] {
    // The process ends at _exit, past TearDown.
    struct leave {
      std::string dir;
      ~leave() { remove_tree(dir); }
    } leave{dir_};
    rq_drain();
    log_capture lc;
    const float black[4] = {0, 0, 0, 1};
    ASSERT_TRUE(vk_frame_begin(black));
    VkCommandBuffer window = vk_cmd();
    VkCommandBuffer ov = vk_overlay_begin(window);
    VkClearAttachment ca{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
    ca.clearValue.color = {{kGreen.r / 255.0f, kGreen.g / 255.0f, kGreen.b / 255.0f, 1.0f}};
    const VkClearRect rect{{{100, 200}, {300, 100}}, 0, 1};
    vkCmdClearAttachments(ov, 1, &ca, 1, &rect);
    const bool secondary = vk_overlay_end(window, ov);
    const std::string path = dir_ + "/overlay.png";
    vk_frame_end(path.c_str());
    const std::string &log = lc.stop();
    EXPECT_EQ(secondary, rec_on());
    EXPECT_EQ(ov != window, rec_on());
    EXPECT_EQ(count_of(log, rec_on() ? "[vk] overlay: a secondary command buffer the recorder executes\n"
                                     : "[vk] overlay: recorded into the window image's command buffer\n"),
              1)
        << log;
    const shot s = load(path);
    expect_colour(s, 250, 250, kGreen, "inside the overlay's rectangle");
    expect_colour(s, 90, 250, kBlack, "left of it");
    expect_colour(s, 250, 310, kBlack, "below it");
  });
}

TEST_F(Window, InterpolationPresentsWithFifo) {
  auto t = texture(kBlue, kBlue);
  present_shot(t.get(), "mailbox.png");
  EXPECT_EQ(drv().last_mode, VK_PRESENT_MODE_MAILBOX_KHR);
  const int n = swapchains();
  log_capture lc;
  g_settings.frame_interp = 1;
  const shot s = present_shot(t.get(), "fifo.png");
  g_settings.frame_interp = 0;
  present_shot(t.get(), "back.png");
  const std::string &log = lc.stop();
  EXPECT_EQ(swapchains(), n + 2);
  EXPECT_EQ(drv().last_mode, VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(count_of(log, "[vk] swapchain 1280x800, 4 images, fifo\n"), 1) << log;
  // The frame recorded no draws: nothing to blend, so no in-between is shown.
  EXPECT_EQ(ip_hz, 0.0) << log;
  expect_colour(s, 640, 400, kBlue, "the interpolated run's frame");
}

TEST_F(Window, TheBuildHoldKeepsThePreviousImage) {
  {
    std::lock_guard<std::mutex> hold(g_notice_lock);
    g_notices.clear();
  }
  // sRGB: the notice frame draws the hold's copy of A through a UNORM view.
  auto a = texture(kRed, kRed, true, 56);
  auto b = texture(kGreen, kGreen);
  present_shot(a.get(), "a.png");
  ASSERT_EQ(g_vk_shown, a.get());
  log_capture lc;
  // Draws were skipped for builds: the frame is held, the window keeps A.
  uint64_t frames = vk_frames_begun();
  vk_exec_stats before;
  vk_exec_stats_take(&before);
  skip_for_builds(5);
  backend_present(b.get());
  rq_drain();
  EXPECT_EQ(vk_frames_begun(), frames);
  EXPECT_EQ(g_vk_shown, a.get());
  vk_exec_stats held;
  vk_exec_stats_take(&held);
  EXPECT_EQ(held.skipped_held, 5u) << "the held frame's skips reach the statistics line";
  // With interpolation on, the frame is shown anyway.
  g_settings.frame_interp = 1;
  skip_for_builds(5);
  backend_present(b.get());
  rq_drain();
  g_settings.frame_interp = 0;
  EXPECT_EQ(vk_frames_begun(), frames + 1);
  EXPECT_EQ(g_vk_shown, b.get());
  // Builds still pending: after a second the player is told, with the last
  // image on screen, until they are done.
  frames = vk_frames_begun();
  g_pending = 2;
  skip_for_builds(3);
  backend_present(a.get());
  rq_drain();
  const std::string &log = lc.stop();
  EXPECT_EQ(g_pending.load(), 0);
  EXPECT_EQ(vk_frames_begun(), frames + 1) << "the notice frame only";
  EXPECT_EQ(g_vk_shown, b.get());
  {
    std::lock_guard<std::mutex> hold(g_notice_lock);
    ASSERT_EQ(g_notices.size(), 2u);
    EXPECT_EQ(g_notices[0], std::make_pair(0, 2));
    EXPECT_EQ(g_notices[1], std::make_pair(0, 0));
  }
  // Held twice with nothing pending: once kept off the window, once shown
  // for interpolation.
  EXPECT_EQ(count_of(log, " for 0 shader / pipeline builds (5 draws waiting, 0 drawn)\n"), 2) << log;
  EXPECT_EQ(count_of(log, " for 2 shader / pipeline builds (3 draws waiting, 0 drawn)\n"), 1) << log;
}

// Post passes: a post image is kept while its size holds; a pass fills its
// output within the post area and leaves the rest as it was.
TEST_F(Window, PostPassesDrawIntoTheirArea) {
  rq_drain();
  vk_texture *img = post_image(POST_EASU, 64, 32);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->format, uint32_t(VK_FORMAT_R8G8B8A8_UNORM));
  EXPECT_EQ(post_image(POST_EASU, 64, 32), img);
  const VkImage first = img->image;
  img = post_image(POST_EASU, 64, 48);
  EXPECT_NE(img->image, first) << "a new size makes a new image";
  EXPECT_EQ(img->height, 48u);
  EXPECT_EQ(post_image(POST_SLOTS, 8, 8), nullptr);

  VkCommandBuffer cb = vk_cmd();
  const float a[8] = {kRed.r / 255.0f, kRed.g / 255.0f, kRed.b / 255.0f, 1, 0, 0, 0, 0};
  const float b[8] = {kGreen.r / 255.0f, kGreen.g / 255.0f, kGreen.b / 255.0f, 1, 0, 0, 0, 0};
  post_area_w = post_area_h = 0;
  post_pass_ex(cb, "clear.frag.f0", nullptr, 0, img, a, true, nullptr, 0);
  post_area_w = 16;
  post_area_h = 8;
  post_pass_ex(cb, "clear.frag.f0", nullptr, 0, img, b, false, nullptr, 0);
  post_area_w = post_area_h = 0;
  std::vector<uint8_t> px;
  ASSERT_TRUE(window_read(img->image, 64, 48, 4, px));
  auto at = [&](int x, int y) {
    const uint8_t *p = &px[(size_t(y) * 64 + x) * 4];
    return rgba{p[0], p[1], p[2], p[3]};
  };
  auto same = [](rgba x, rgba y) { return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a; };
  EXPECT_TRUE(same(at(0, 0), kGreen));
  EXPECT_TRUE(same(at(15, 7), kGreen));
  EXPECT_TRUE(same(at(16, 7), kRed));
  EXPECT_TRUE(same(at(15, 8), kRed));
  EXPECT_TRUE(same(at(63, 47), kRed));
}

// ---------------------------------------------------------------------------
// Minimised windows.

// The window's X id.
unsigned long window_xid() {
  return (unsigned long)SDL_GetNumberProperty(SDL_GetWindowProperties(ui_window()),
                                              SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
}

// Waits (up to a generous bound) until SDL sees the window minimised or not.
bool minimised_is(bool want) {
  for (int i = 0; i < 3000; i++) {
    SDL_PumpEvents();
    if (((SDL_GetWindowFlags(ui_window()) & SDL_WINDOW_MINIMIZED) != 0) == want) return true;
    SDL_Delay(10);
  }
  return false;
}

// Waits (up to a generous bound) until the X server shows `want` in the
// middle of the window.
bool server_shows(rgba want, std::string *last) {
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(ui_window(), &w, &h);
  uint8_t rgb[3] = {};
  for (int i = 0; i < 3000; i++) {
    if (x11_pixel(window_xid(), w / 2, h / 2, rgb) && rgb[0] == want.r && rgb[1] == want.g && rgb[2] == want.b)
      return true;
    SDL_PumpEvents();
    SDL_Delay(10);
  }
  *last = std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " + std::to_string(rgb[2]);
  return false;
}

void present_frame(texture_host *t) {
  rq_drain();
  backend_present(t);
  rq_drain();
}

int acquires() {
  std::lock_guard<std::mutex> hold(drv().mu);
  int n = 0;
  for (const auto &e : drv().events) n += e.kind == 'a';
  return n;
}

// A window without pixels to show skips every frame (the game's presents go
// on) without acquiring an image or remaking the swapchain; once it can show
// them again the next frame appears in the swapchain it had. Two ways to get
// there: a window minimised on X, which is unmapped and keeps its size, and
// a drawable that reports no pixels, as a minimised window does on systems
// that shrink it.
TEST_F(Window, AWindowWithoutPixelsSkipsFramesAndShowsThemAgainInItsSwapchain) {
  ASSERT_NE(window_xid(), 0ul);
  auto green = texture(kGreen, kGreen);
  auto red = texture(kRed, kRed);
  struct hidden_case {
    const char *what;
    bool unmapped, empty;
  } cases[] = {{"minimised (unmapped)", true, false}, {"a drawable without pixels", false, true}};
  for (const hidden_case &c : cases) {
    SCOPED_TRACE(c.what);
    present_frame(green.get());
    std::string last;
    ASSERT_TRUE(server_shows(kGreen, &last)) << "shows " << last;
    const int chains = swapchains();
    const uint32_t w = g_vk.win_w, h = g_vk.win_h;
    const VkSwapchainKHR swapchain = g_vk.swapchain;

    if (c.unmapped) {
      ASSERT_TRUE(x11_set_mapped(window_xid(), false));
      ASSERT_TRUE(minimised_is(true));
    }
    g_drawable_empty = c.empty;
    {
      std::lock_guard<std::mutex> hold(drv().mu);
      drv().events.clear();
    }
    drv().noting = true;
    const uint64_t presents = renderer_present_count();
    for (int i = 0; i < 3; i++) present_frame(red.get());
    EXPECT_EQ(renderer_present_count(), presents + 3);
    EXPECT_EQ(acquires(), 0) << "no frame is begun";
    EXPECT_EQ(swapchains(), chains);
    EXPECT_EQ(g_vk.swapchain, swapchain);
    EXPECT_EQ(g_vk.win_w, w);
    EXPECT_EQ(g_vk.win_h, h);

    g_drawable_empty = false;
    if (c.unmapped) {
      ASSERT_TRUE(x11_set_mapped(window_xid(), true));
      ASSERT_TRUE(minimised_is(false));
    }
    present_frame(red.get());
    drv().noting = false;
    EXPECT_EQ(acquires(), 1);
    EXPECT_TRUE(server_shows(kRed, &last)) << "shows " << last;
    EXPECT_EQ(swapchains(), chains);
    EXPECT_EQ(g_vk.swapchain, swapchain);
  }
}

}  // namespace
