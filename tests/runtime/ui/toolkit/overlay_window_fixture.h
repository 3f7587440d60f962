// The window the overlay tests draw into: the game window at 800 x 600 on
// lavapipe under Xvfb, opened once for the test program with the device's
// window origin set, and closed with the overlay renderer after its last
// case; each test gets a
// temporary folder of its own. A test resets its own scripted state in
// reset(), before the textures go.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cpu.h"
#include "nvn/vulkan/overlay/vk_imgui.h"
#include "runtime/nvn/vulkan/present/vk_window_fixture.h"
#include "support/test_tmp.h"

extern "C" void hle_nvnDeviceSetWindowOriginMode(guest_context *ctx);

class overlay_window_test : public ::testing::Test {
 protected:
  explicit overlay_window_test(const char *tag) : tag_(tag) {}
  static void SetUpTestSuite() {
    const std::string err = window_start("800x600");
    ASSERT_TRUE(err.empty()) << err;
    guest_context ctx{};
    ctx.x[1] = 1;
    hle_nvnDeviceSetWindowOriginMode(&ctx);
    window_end_with_program([] {
      rq_drain();
      vk_imgui_backend_shutdown();
    });
  }
  void SetUp() override {
    dir_ = test_tmp_make(tag_);
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    reset();
    window_release_textures();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  virtual void reset() {}

  std::string dir_;

 private:
  const char *tag_;
};
