// Game fence waits with GPU overlap forced on (this system has no write
// watch): the fence of one frame is waited only when the next frame's fence
// is asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "nvn/vulkan/submit/vk_submit.h"
#include "support/own_process.h"
#include "vk_submit_fixture.h"

namespace {

class Overlap : public testing::Test {
 protected:
  void SetUp() override {
    SUB_NEED_DEVICE();
    testing::internal::CaptureStderr();
    on_ = overlap_on();
    log_ = testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    if (sub_device().ok) gate_finish();
  }
  bool on_ = false;
  std::string log_;
};

// The decision is made and logged at a process's first question: the case
// runs in a process of its own, where the fixture's question is the first.
TEST_F(Overlap, IsForcedOnWithoutPageWriteTracking) {
  testsupport::in_own_process([this] {
    EXPECT_TRUE(on_);
    EXPECT_NE(log_.find("[vk] GPU overlap on (the game's frame fence waited one frame late; CORVHOST_GPU_OVERLAP=1: "
                        "set; forced without page write tracking: the hash probe instead of the write watch)\n"),
              std::string::npos)
        << log_;
  });
}

// Fences 5, 6 and 7 of three frames (numbered here from the first of them):
// the first wait waits for nothing, the second for the first fence, the
// third for the second, each only while the GPU has not passed it.
TEST_F(Overlap, EachFenceIsWaitedOneFrameLate) {
  ASSERT_TRUE(on_);
  uint64_t gates[3], fence[3];
  for (int i = 0; i < 3; i++) {
    gates[i] = gate_close();
    fence[i] = vk_pending_seq();
    submit_work(1);
  }
  // Nothing has finished, yet the first frame's fence returns at once.
  renderer_wait_seq(fence[0]);
  EXPECT_LT(vk_completed_seq(), fence[0]);

  std::atomic<bool> done{false};
  std::thread game([&] {
    renderer_wait_seq(fence[1]);
    done = true;
  });
  ASSERT_TRUE(wait_for_gpu_wait(fence[0])) << "the second fence waits for the first";
  EXPECT_FALSE(done.load());
  gate_open(gates[0]);
  game.join();
  EXPECT_EQ(vk_completed_seq(), fence[0]) << "and not for itself";

  done = false;
  std::thread game2([&] {
    renderer_wait_seq(fence[2]);
    done = true;
  });
  ASSERT_TRUE(wait_for_gpu_wait(fence[1]));
  gate_open(gates[1]);
  game2.join();
  EXPECT_EQ(vk_completed_seq(), fence[1]);
  gate_open(gates[2]);
  vk_wait_seq(fence[2]);

  // A fence the GPU has already passed is not waited again.
  const uint64_t waits = g_watch_gpu_waits.load();
  renderer_wait_seq(fence[2]);
  EXPECT_EQ(g_watch_gpu_waits.load(), waits);
  vk_submit_stats st;
  vk_submit_stats_take(&st);
  EXPECT_EQ(st.deferred, 2u);
}

}  // namespace
