// The window's device taken down as a whole after frames and a remade
// swapchain: the validation layer reports every object still alive when
// the device goes (its messenger fails the test on any message), so the
// swapchain's images views, the old swapchain's among them, must be gone.
// The device does not come back once it is down: the case runs in a process
// of its own, so it holds when it runs again in the same program.
#include <gtest/gtest.h>

#include <string>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/record/vk_record.h"
#include "runtime/nvn/vulkan/present/vk_window_fixture.h"
#include "support/own_process.h"

namespace {

TEST(SwapchainTeardown, NothingOfTheSwapchainOutlivesTheDevice) {
  testsupport::in_own_process([] {
    const std::string err = window_start("320x200");
    ASSERT_TRUE(err.empty()) << err;
    const float black[4] = {0, 0, 0, 1};
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(vk_frame_begin(black));
      vk_frame_end(nullptr);
    }
    // Remade as the frame path remakes it, once the recorder and the GPU are
    // done with the frames: the first swapchain's views go now.
    rec_drain();
    vk_wait_idle();
    vk_swapchain_create();
    ASSERT_TRUE(vk_frame_begin(black));
    vk_frame_end(nullptr);
    backend_quit();
    vk_swapchain_destroy();
    vk_device_destroy();
    std::string all;
    for (const std::string &m : g_window_vkh.messages) all += m + "\n";
    EXPECT_TRUE(g_window_vkh.messages.empty()) << all;
  });
}

}  // namespace
