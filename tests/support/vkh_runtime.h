// The runtime's own Vulkan context (runtime/nvn/vulkan/device/vk_device.h) made
// headless on lavapipe for tests: the runtime creates its instance with the
// validation layer forced on (synchronization validation too, between
// command buffers and submissions as well), the harness's
// failing messenger is attached to that instance before the device is made,
// then the runtime creates its device, allocator, timeline, command pool,
// pipeline cache and executor state into g_vk exactly as in a run.
//
//   vkh_context vk;
//   std::string err;
//   ASSERT_TRUE(vkh_runtime_init(vk, err)) << err;
//   ... g_vk is the runtime's context; vk works with the harness helpers ...
//   vkh_runtime_shutdown(vk);
//
// Messages of the instance's own creation reach only the runtime's
// validation callback; check vk_validation_distinct() for them. A failure of
// the runtime's device creation is fatal there (exit code 3).
#pragma once

#include <string>

#include "support/vk_harness.h"

bool vkh_runtime_init(vkh_context &ctx, std::string &error);
// Destroys the harness's pool, the runtime's device, the harness's messenger
// and the runtime's instance, in that order, so that the messenger still
// sees the device's teardown.
void vkh_runtime_shutdown(vkh_context &ctx);
