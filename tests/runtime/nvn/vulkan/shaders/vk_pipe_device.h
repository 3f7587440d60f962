// The runtime's device for the pipeline tests, made once per test program
// (every CTest case is its own process) on lavapipe with the validation
// layer, whose messages fail the running test. One driver warning is
// tolerated: the layer's SPIR-V check objects to the Invariant decoration
// that "invariant gl_Position;" (which translated vertex programs declare)
// puts on a block member, which the compiler and the validator accept.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/vkh_runtime.h"

struct pipe_device {
  vkh_context vk;
  std::string error, log;
  bool ok = false;
};

inline pipe_device &pipe_dev() {
  static pipe_device *d = [] {
    auto *p = new pipe_device;
    testing::internal::CaptureStderr();
    p->vk.tolerated.push_back("Decoration not allowed on struct members: SpvDecorationInvariant");
    p->ok = vkh_runtime_init(p->vk, p->error);
    p->log = testing::internal::GetCapturedStderr();
    return p;
  }();
  return *d;
}

class PipeDevice : public testing::Test {
 protected:
  void SetUp() override {
    pipe_device &d = pipe_dev();
    ASSERT_TRUE(d.ok) << d.error << "\n" << d.log;
  }
  vkh_context &vk() { return pipe_dev().vk; }
};
