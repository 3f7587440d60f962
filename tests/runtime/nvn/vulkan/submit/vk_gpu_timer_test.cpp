// GPU timers, counter reports, the GPU profile and the statistics on the
// runtime's device, with real GPU timestamps (lavapipe writes them from the
// host's monotonic clock).
#include "nvn/vulkan/submit/vk_gpu_timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_counter.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_gpuprof.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "platform/plat_clock.h"
#include "platform/plat_mem.h"
#include "vk_submit_fixture.h"
#include "support/own_process.h"

namespace {

// GPU work that takes measurable time: copies within a 4 MB buffer.
class Timers : public testing::Test {
 protected:
  void SetUp() override {
    SUB_NEED_DEVICE();
    ASSERT_TRUE(vkh_buffer_create(vk, 8 << 20, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                  buf_, err_))
        << err_;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    ASSERT_EQ(vkCreateSemaphore(g_vk.dev, &si, nullptr, &acquire_), VK_SUCCESS);
    // The sums and the fold start from nothing in each case: the timer is
    // made again once the queue is quiet, as at a device's start.
    queue_quiet();
    vk_gpu_timer_destroy();
    ASSERT_TRUE(vk_gpu_timer_create());
  }
  void TearDown() override {
    if (!sub_device().ok) return;
    queue_quiet();
    vkDestroySemaphore(g_vk.dev, acquire_, nullptr);
    vkh_buffer_destroy(sub_device().vk, buf_);
  }
  void work(VkCommandBuffer cb) {
    const VkBufferCopy r{0, 4 << 20, 4 << 20};
    rec_CmdCopyBuffer(cb, buf_.buffer, buf_.buffer, 1, &r);
    vk_full_barrier(cb);
  }
  // One frame: a game submission that ends by signalling the acquire
  // semaphore, then the window part that waits for it.
  void frame() {
    work(vk_cmd());
    vk_submit_extra(VK_NULL_HANDLE, acquire_);
    VkCommandBuffer cb = vk_cmd();
    vk_gpu_timer_window_start();
    work(cb);
    vk_submit_extra(acquire_, VK_NULL_HANDLE);
  }
  vkh_buffer buf_;
  VkSemaphore acquire_ = VK_NULL_HANDLE;
  std::string err_;
};

TEST_F(Timers, PhaseSumsArePositiveAndOrdered) {
  ASSERT_TRUE(vk_gpu_timer_on());
  uint64_t split[4] = {1, 1, 1, 1};
  ASSERT_TRUE(vk_gpu_split_ns(split));
  EXPECT_EQ(split[0] + split[1] + split[2] + split[3], 0u);
  // 30 frames are 60 submissions; a slot's timestamps are folded when the
  // slot is reused, so the first 36 submissions (18 whole frames) count.
  for (int i = 0; i < 30; i++) frame();
  ASSERT_TRUE(vk_gpu_split_ns(split));
  const uint64_t game = split[0], window = split[1], span = split[2], frames = split[3];
  EXPECT_EQ(frames, 18u);
  EXPECT_GT(game, 0u);
  EXPECT_GT(window, 0u);
  EXPECT_GE(span, game + window) << "a frame's span holds its game and window work";
  EXPECT_EQ(vk_gpu_total_ns(), (int64_t)game);
  EXPECT_EQ(pace_gpu_ns(), (int64_t)(game + window));
  EXPECT_GT(g_last_gpu_frame_ticks.load(), 0u);
  EXPECT_LT(g_last_gpu_frame_ticks.load(), vk_ns_to_ticks(span));
  // Later frames only add.
  for (int i = 0; i < 2; i++) frame();
  uint64_t later[4];
  ASSERT_TRUE(vk_gpu_split_ns(later));
  for (int i = 0; i < 4; i++) EXPECT_GE(later[i], split[i]) << i;
  EXPECT_EQ(later[3], 20u);
}

// The timestamps are read off the recording thread once the GPU has
// finished them and folded when the slot is reused, 12 frames later (the
// ring of 24 slots holds 12 frames): each frame must be counted then, with
// its own submissions' span. The frames carry different work and each is
// waited for, so that its span is its game part's start to its window
// part's end, read here from the timer's queries before the slots move on.
TEST_F(Timers, EachFrameIsFoldedWithItsOwnTimestamps) {
  constexpr int kFrames = 40, kLag = VK_SUB_SLOTS / 2;
  const uint64_t mask = g_vk.ts_bits >= 64 ? ~0ull : (1ull << g_vk.ts_bits) - 1;
  const double period = g_vk.props.limits.timestampPeriod;
  std::vector<uint64_t> want;  // each frame's span in console ticks
  uint64_t frames_before = 0;
  for (int f = 0; f < kFrames; f++) {
    const int copies = f % 5;
    const int game_slot = vk_cur_sub();
    VkCommandBuffer cb = vk_cmd();
    for (int i = 0; i < copies; i++) work(cb);
    vk_submit_extra(VK_NULL_HANDLE, acquire_);
    const int window_slot = vk_cur_sub();
    cb = vk_cmd();
    vk_gpu_timer_window_start();
    for (int i = 0; i < copies; i++) work(cb);
    vk_submit_extra(acquire_, VK_NULL_HANDLE);
    uint64_t split[4];
    ASSERT_TRUE(vk_gpu_split_ns(split));
    if (f < kLag) {
      EXPECT_EQ(split[3], 0u) << "no slot was reused yet, frame " << f;
    } else {
      EXPECT_EQ(split[3], frames_before + 1) << "frame " << f - kLag << " is counted as frame " << f << " reuses its slot";
      frames_before = split[3];
      EXPECT_EQ(g_last_gpu_frame_ticks.load(), want[size_t(f - kLag)]) << "frame " << f - kLag;
    }
    renderer_flush();
    uint64_t game[2], window[3];
    ASSERT_EQ(vkGetQueryPoolResults(g_vk.dev, vk_gpu_timer_pool(), 3 * game_slot, 2, sizeof game, game,
                                    sizeof game[0], VK_QUERY_RESULT_64_BIT),
              VK_SUCCESS);
    ASSERT_EQ(vkGetQueryPoolResults(g_vk.dev, vk_gpu_timer_pool(), 3 * window_slot, 3, sizeof window, window,
                                    sizeof window[0], VK_QUERY_RESULT_64_BIT),
              VK_SUCCESS);
    want.push_back(vk_ns_to_ticks(uint64_t(double((window[1] & mask) - (game[0] & mask)) * period)));
  }
  // The check above tells frames apart only where their spans differ: a
  // frame's neighbours and the frame before it in its slot carry another
  // amount of work. (Frames of equal work may well end on the same tick.)
  for (int f = 1; f < kFrames; f++) {
    EXPECT_NE(want[size_t(f)], want[size_t(f - 1)]) << "frames " << f - 1 << " and " << f;
    if (f >= kLag) EXPECT_NE(want[size_t(f)], want[size_t(f - kLag)]) << "frames " << f - kLag << " and " << f;
  }
}

class Counters : public Timers {
 protected:
  void SetUp() override {
    Timers::SetUp();
    cq_stats_take();  // the reports earlier cases made
  }
  void log_switch_shows_each_report();
  static uint64_t *report(int i) { return reinterpret_cast<uint64_t *>(GUEST_HEAP_BASE + 0x4000 + 16 * i); }
};

TEST_F(Counters, ReportsCarryTheGpuTimeInConsoleTicks) {
  ASSERT_EQ(vk_counter_mode(), 2);
  ASSERT_TRUE(g_guest_reserved);
  for (int i = 0; i < 3; i++) report(i)[0] = report(i)[1] = 0x5555;
  const uint64_t before = plat_now_ns();
  VkCommandBuffer cb = vk_cmd();
  ASSERT_TRUE(cq_add((uint64_t)report(0)));
  work(cb);
  ASSERT_TRUE(cq_add((uint64_t)report(1)));
  renderer_submit();
  work(vk_cmd());
  ASSERT_TRUE(cq_add((uint64_t)report(2)));
  renderer_flush();
  const uint64_t after = plat_now_ns();
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(report(i)[0], 0x5555u) << "the value word is the executor's";
    EXPECT_GE(report(i)[1], vk_ns_to_ticks(before));
    EXPECT_LE(report(i)[1], vk_ns_to_ticks(after));
  }
  EXPECT_LT(report(0)[1], report(1)[1]) << "the copy between them takes time";
  EXPECT_LE(report(1)[1], report(2)[1]);
  EXPECT_EQ(cq_stats_take(), 3u);
}

TEST_F(Counters, ASubmissionHoldsAtMost64Reports) {
  for (int i = 0; i < 65; i++) report(i)[1] = 0;
  vk_cmd();
  int added = 0;
  for (int i = 0; i < 65; i++) added += cq_add((uint64_t)report(i)) ? 1 : 0;
  EXPECT_EQ(added, 64);
  renderer_flush();
  for (int i = 0; i < 64; i++) EXPECT_NE(report(i)[1], 0u) << i;
  EXPECT_EQ(report(64)[1], 0u);
  // The next submission has its own 64.
  vk_cmd();
  EXPECT_TRUE(cq_add((uint64_t)report(64)));
  renderer_flush();
  EXPECT_NE(report(64)[1], 0u);
}

TEST_F(Counters, AReportOutsideGuestMemoryIsNeverWritten) {
  uint64_t host[2] = {7, 7};
  vk_cmd();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cq_add(reinterpret_cast<uint64_t>(host)));
  EXPECT_FALSE(cq_add(g_hi - 8));  // runs past the end
  EXPECT_FALSE(cq_add(0));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(cq_add(g_hi - 16));  // the last 16 bytes
  renderer_flush();
  EXPECT_EQ(host[0], 7u);
  EXPECT_EQ(host[1], 7u);
  EXPECT_NE(*reinterpret_cast<uint64_t *>(g_hi - 8), 0u);
  char want[160];
  snprintf(want, sizeof want, "[vk] counter report at %llx (16 bytes) lies outside guest memory: skipped\n",
           (unsigned long long)(g_hi - 8));
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(cq_stats_take(), 1u);
}

// The switch is read at the process's first report: the case runs in a
// process of its own, whose first report is this one.
TEST_F(Counters, TheLogSwitchShowsEachReport) {
  testsupport::in_own_process([this] { log_switch_shows_each_report(); });
}

void Counters::log_switch_shows_each_report() {
  setenv("CORVHOST_LOG_COUNTER", "1", 1);
  const uint64_t seq = vk_pending_seq();
  vk_cmd();
  ASSERT_TRUE(cq_add((uint64_t)report(0)));
  testing::internal::CaptureStderr();
  renderer_flush();
  const std::string log = testing::internal::GetCapturedStderr();
  char want[96];
  snprintf(want, sizeof want, "[counter] seq %llu #0 at %llx host ", (unsigned long long)seq,
           (unsigned long long)(uint64_t)report(0));
  EXPECT_NE(log.find(want), std::string::npos) << log;
  unsetenv("CORVHOST_LOG_COUNTER");
}

TEST_F(Timers, TheGpuProfileLogsEachMark) {
  g_gpuprof_frame = true;
  VkCommandBuffer cb = vk_cmd();  // its start is the first mark
  gp_mark(cb, "copies %d", 1);
  work(cb);
  gp_count_draw();
  gp_count_draw();
  gp_mark(cb, "copies %d", 2);
  work(cb);
  gp_mark(cb, "end");
  EXPECT_EQ(gp_marks(), 4);
  testing::internal::CaptureStderr();
  vk_gpuprof_report();
  const std::string log = testing::internal::GetCapturedStderr();
  g_gpuprof_frame = false;
  EXPECT_EQ(gp_marks(), 0);
  EXPECT_NE(log.find("[gpuprof] 4 marks, "), std::string::npos) << log;
  EXPECT_NE(log.find(" ms first to last (rows: the work after each mark, until the next)\n"), std::string::npos);
  const size_t a = log.find("%  (submission start; includes GPU idle before it)\n");
  const size_t b = log.find("%  copies 1, 2 draws\n");
  const size_t c = log.find("%  copies 2\n");
  EXPECT_NE(a, std::string::npos) << log;
  EXPECT_NE(b, std::string::npos) << log;
  EXPECT_NE(c, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(log.find("%  end"), std::string::npos) << "the last mark has no row";
}

// The statistics text with CORVHOST_VK_PROF: its counters follow the
// scripted submissions and waits.
TEST_F(Timers, StatisticsFollowTheScript) {
  ASSERT_NE(getenv("CORVHOST_VK_PROF"), nullptr);
  renderer_stats();
  for (int i = 0; i < 30; i++) frame();
  vk_cmd();
  ASSERT_TRUE(cq_add(GUEST_HEAP_BASE + 0x8000));
  renderer_flush();
  wait_why = "test reason";
  vk_wait_seq(renderer_issued_seq());
  vk_transient(3 << 20, 16);
  const std::string text = renderer_stats();
  EXPECT_EQ(text.rfind("0 draws, 0 skipped (0 in held frames), 0 passes, 0 dispatches, 1 flushes, wait ", 0), 0u)
      << text;
  EXPECT_NE(text.find(", upload 3.0MB, deferred 0, snap 0KB/0"), std::string::npos) << text;
  EXPECT_NE(text.find(" | counters gpu 1 | pace 60, 0 frames over"), std::string::npos) << text;
  EXPECT_NE(text.find(" (18 frames) | cpu wait/frame slot "), std::string::npos) << text;
  EXPECT_NE(text.find(" | waits: ring slot "), std::string::npos) << text;
  EXPECT_NE(text.find(", flush 1x "), std::string::npos) << text;
  EXPECT_NE(text.find(", test reason 1x "), std::string::npos) << text;
  EXPECT_NE(text.find(rec_on() ? " | recorder on: " : " | recorder off: "), std::string::npos) << text;
  // The interval counters start again.
  const std::string next = renderer_stats();
  EXPECT_EQ(next.rfind("0 draws, 0 skipped (0 in held frames), 0 passes, 0 dispatches, 0 flushes, wait 0ms", 0), 0u)
      << next;
  EXPECT_NE(next.find(" | waits:"), std::string::npos);
  EXPECT_EQ(next.find(" | waits: "), std::string::npos) << "the wait table was cleared";
}

TEST_F(Timers, TheHitchLineCountsSinceTheLastFrame) {
  const uint64_t t0 = 1000000000ull;
  testing::internal::CaptureStderr();
  vk_prof_frame(1, t0);
  vk_prof_frame(2, t0 + 40000000ull);  // 40 ms: no line
  for (int i = 0; i < 3; i++) {
    work(vk_cmd());
    renderer_submit();
  }
  vk_prof_frame(3, t0 + 100000000ull);  // 60 ms after the previous call
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("[hitch] frame 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("[hitch] frame 2"), std::string::npos) << log;
  EXPECT_NE(log.find("[hitch] frame 3: 60 ms = backend exec 0.0 (of which GPU waits "), std::string::npos) << log;
  EXPECT_NE(log.find("; 0 draws, 3 submits, compiles 0 pending\n"), std::string::npos) << log;
  renderer_flush();
}

TEST_F(Timers, TheOverlayGetsTheDeviceAndItsMemory) {
  renderer_hud_info h;
  EXPECT_STREQ(renderer_hud(&h), "Vulkan");
  EXPECT_STREQ(h.backend, "Vulkan");
  EXPECT_EQ(h.gpu_ms, -1);
  EXPECT_EQ(std::string(h.device), std::string(g_vk.props.deviceName));
  vk_transient(1 << 20, 16);
  renderer_hud(&h);
  EXPECT_GE(h.device_local_used, 64u << 20) << "lavapipe's one heap is device-local; the chunk is in it";
  renderer_flush();
}

}  // namespace
