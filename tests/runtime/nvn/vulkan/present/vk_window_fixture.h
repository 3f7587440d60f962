// What the window tests and benchmarks share: the game window on a private
// Xvfb with the runtime's device, for tests under the validation layer
// (synchronization validation on) and the harness's failing messenger; the
// release of the textures a test left presented; images and window captures
// read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "hle/input/input_script.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "runtime/nvn/vulkan/textures/vk_tex_fixture.h"
#include "support/test_png.h"
#include "support/vk_harness.h"
#include "support/xvfb.h"

// The messenger the window's instance gets as soon as it exists, and what
// attaching it reported.
inline vkh_context g_window_vkh;
inline std::string g_window_attach_error;

// What the window's start reported, once it ran.
inline bool g_window_started = false;
inline std::string g_window_start_error;

// Ends the back end after the last case of a test program, while the driver
// and its layers are whole: exit handlers of libraries loaded later run
// before the runtime's own. A test environment's end comes once, after the
// last round of --gtest_repeat; a suite's TearDownTestSuite comes in every
// round, and the window does not come back once its back end is down.
// `before` runs first (a suite's own renderers going).
inline void window_end_with_program(void (*before)(void) = nullptr) {
  struct ender : ::testing::Environment {
    void (*before)(void);
    explicit ender(void (*b)(void)) : before(b) {}
    void TearDown() override {
      if (before) before();
      backend_quit();
    }
  };
  static const bool once = (::testing::AddGlobalTestEnvironment(new ender(before)), true);
  (void)once;
}

// Starts Xvfb, then the window at `size` ("1280x800") with its device and
// the recorder; `validate`: under the validation layer with the failing
// messenger (benchmarks measure the driver alone). Empty when all of it is
// up, else what failed. Once per process: a later call (a suite's next
// round) finds the same window and gets the first call's answer.
inline std::string window_start_once(const char *size, bool validate);
inline std::string window_start(const char *size, bool validate = true) {
  if (!g_window_started) {
    g_window_start_error = window_start_once(size, validate);
    g_window_started = true;
  }
  return g_window_start_error;
}

inline std::string window_start_once(const char *size, bool validate) {
  std::string err;
  if (!xvfb_start(err)) return err;
  if (validate) {
    setenv("CORVHOST_VK_VALIDATION", "1", 1);
    setenv("VK_LAYER_ENABLES",
           "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT:"
           "VALIDATION_CHECK_ENABLE_SYNCHRONIZATION_VALIDATION_QUEUE_SUBMIT",
           0);
    g_ui_after_instance = [] { vkh_attach_messenger(g_window_vkh, g_vk.instance, g_window_attach_error); };
  }
  setenv("CORVHOST_WINDOW", size, 1);
  ui_window_init();
  if (!g_window_attach_error.empty()) return g_window_attach_error;
  if (validate && !vk_validating()) return "the device runs without the validation layer";
  rec_init(0);
  ui_ready.store(1);
  ui_ready.notify_all();
  return {};
}

// The test's textures leave the live list once nothing presents them.
inline void window_release_textures() {
  rq_drain();
  for (texture_host *t : vktex::g_listed_at_end) {
    backend_texture_destroyed(t);
    delete t;
  }
  vktex::g_listed_at_end.clear();
}

// The bytes of a colour image (`texel` bytes a texel), read back through
// the readback ring after the work recorded so far.
inline bool window_read(VkImage img, uint32_t w, uint32_t h, uint32_t texel, std::vector<uint8_t> &out) {
  VkCommandBuffer cb = vk_cmd();
  vk_full_barrier(cb);
  const size_t bytes = size_t(w) * h * texel;
  const vk_slice rb = vk_readback(bytes);
  VkBufferImageCopy region{};
  region.bufferOffset = rb.offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {w, h, 1};
  rec_CmdCopyImageToBuffer(cb, img, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &region);
  const VkMemoryBarrier2 to_host = vkh_transfer_to_host(VK_PIPELINE_STAGE_2_COPY_BIT);
  VkDependencyInfo d{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  d.memoryBarrierCount = 1;
  d.pMemoryBarriers = &to_host;
  rec_CmdPipelineBarrier2(cb, &d);
  renderer_flush();
  out.resize(bytes);
  return vk_readback_read(out.data(), out.size());
}

// A window capture (RGBA8) read from the PNG at `path` into a `Shot`, any
// type with `int w, h` and `std::vector<uint8_t> px`.
template <typename Shot>
Shot window_load(const std::string &path) {
  test_png png;
  EXPECT_TRUE(test_png_load(path, png)) << "no capture at " << path;
  Shot s;
  s.w = png.w;
  s.h = png.h;
  s.px = std::move(png.px);
  return s;
}

// Presents `t` as a game frame through the render queue and captures the
// window into `dir`/`name`.
template <typename Shot>
Shot window_present_shot(const std::string &dir, texture_host *t, const char *name) {
  const std::string path = dir + "/" + name;
  rq_drain();
  snprintf(g_window_shot_request, sizeof g_window_shot_request, "%s", path.c_str());
  backend_present(t);
  rq_drain();
  return window_load<Shot>(path);
}
