// The recorder tests' device: one lavapipe device with the validation layer
// and synchronization validation for the whole test program (the runtime too
// has one device per process), copied into g_vk, and the recorder started on
// it once. CORVHOST_VK_RECORDER decides on or off as in the runtime;
// CORVHOST_VK_PROF turns on the timing counters.
//
// The device is never destroyed: like the runtime at its exit, the recorder
// keeps its descriptor pools until the process ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_record.h"
#include "support/vk_harness.h"

struct rec_test_device {
  vkh_context vk;
  std::string error;
  bool ok = false;
};

// Creates the device on first use; later calls return the same one.
inline rec_test_device &rec_device(void) {
  static rec_test_device *d = [] {
    auto *t = new rec_test_device;
    vkh_options opt;
    opt.sync_validation = true;
    t->ok = vkh_init(t->vk, t->error, opt);
    if (t->ok) {
      g_vk.instance = t->vk.instance;
      g_vk.phys = t->vk.physical;
      g_vk.dev = t->vk.device;
      g_vk.queue = t->vk.queue;
      g_vk.family = t->vk.queue_family;
      g_vk.pool = t->vk.command_pool;
      g_vk.props = t->vk.properties;
      const char *prof = getenv("CORVHOST_VK_PROF");
      rec_init(prof && *prof ? 1 : 0);
    }
    return t;
  }();
  return *d;
}

#define REC_NEED_DEVICE()                                      \
  rec_test_device &dev_ = rec_device();                        \
  ASSERT_TRUE(dev_.ok) << "no lavapipe device: " << dev_.error; \
  vkh_context &vk = dev_.vk;                                   \
  (void)vk
