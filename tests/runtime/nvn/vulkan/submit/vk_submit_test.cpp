// The submission ring on the runtime's device: numbered submissions on the
// timeline, waits, slot reuse and its back-pressure, fences and the wait
// statistics. The GPU gate makes "the GPU is not done yet" deterministic.
#include "nvn/vulkan/submit/vk_submit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/exec/renderer_stats.h"
#include "vk_submit_fixture.h"

namespace {

class Ring : public testing::Test {
 protected:
  // Failing the device check returns from SetUp, and gtest then skips the test body. The flush
  // comes before the two takes because it is itself entered in the wait table; taking afterwards
  // empties the statistics, so tests can check exact counts.
  void SetUp() override {
    SUB_NEED_DEVICE();
    renderer_flush();
    vk_wait_reason w[VK_WAIT_REASONS];
    vk_wait_table_take(w);
    vk_submit_stats st;
    vk_submit_stats_take(&st);
  }
  void TearDown() override {
    // gtest calls TearDown even after a failed SetUp, hence the check. Finishing also opens a gate
    // that a failed assertion left closed, which would otherwise hold up the queue for later
    // tests.
    if (sub_device().ok) gate_finish();
  }
  // Looks a reason up by its text among the n entries taken; a reason that never occurred gives 0.
  static int reason_count(const vk_wait_reason *w, int n, const char *why) {
    for (int i = 0; i < n; i++)
      if (std::strcmp(w[i].why, why) == 0) return (int)w[i].count;
    return 0;
  }
};

TEST_F(Ring, AWaitBlocksUntilTheGateOpens) {
  const uint64_t gate = gate_close();
  // The number is read before the work is submitted, since it names the submission that comes
  // next.
  const uint64_t n = vk_pending_seq();
  submit_work(1);
  EXPECT_EQ(renderer_issued_seq(), n);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    vk_wait_seq(n);
    done = true;
  });
  // Once the watch reports a wait for n, the waiter is known to be inside it, so the checks below
  // do not merely catch a thread that has not started yet.
  ASSERT_TRUE(wait_for_gpu_wait(n));
  EXPECT_FALSE(done.load());
  EXPECT_LT(vk_completed_seq(), n);
  gate_open(gate);
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_GE(vk_completed_seq(), n);
}

TEST_F(Ring, NumbersCompleteInOrder) {
  uint64_t gates[3], seqs[3];
  for (int i = 0; i < 3; i++) {
    gates[i] = gate_close();
    seqs[i] = vk_pending_seq();
    submit_work(1);
  }
  // Gates go straight to the queue and take no ring number, so the three submissions are numbered
  // without gaps.
  EXPECT_EQ(seqs[1], seqs[0] + 1);
  EXPECT_EQ(seqs[2], seqs[1] + 1);
  rec_drain();  // the recorder has made every submission
  EXPECT_EQ(renderer_submit_seq(), seqs[2]);
  EXPECT_LT(vk_completed_seq(), seqs[0]);
  for (int i = 0; i < 3; i++) {
    gate_open(gates[i]);
    vk_wait_seq(seqs[i]);
    // The next submission is still held by its own gate.
    EXPECT_EQ(vk_completed_seq(), seqs[i]);
  }
}

TEST_F(Ring, The25thSubmissionWaitsForTheFirstBeforeReusingItsSlot) {
  const uint64_t gate = gate_close();
  const int slot = vk_cur_sub();
  const uint64_t first = vk_pending_seq();
  // Fills the whole ring with numbers first to first + VK_SUB_SLOTS - 1. None of these calls
  // blocks, because a slot is only waited for when recording into it begins again.
  submit_work(VK_SUB_SLOTS);
  EXPECT_EQ(vk_cur_sub(), slot);
  std::atomic<bool> done{false};
  VkCommandBuffer got = VK_NULL_HANDLE;
  // This vk_cmd blocks until the gate opens, and this thread has to open it, so the call needs a
  // thread of its own.
  std::thread recorder([&] {
    got = vk_cmd();
    done = true;
  });
  ASSERT_TRUE(wait_for_gpu_wait(first));
  EXPECT_FALSE(done.load());
  EXPECT_LT(vk_completed_seq(), first);
  gate_open(gate);
  recorder.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(got, vk_sub_slot_cb(slot, false));
  EXPECT_EQ(subs[slot].seq, first + VK_SUB_SLOTS);
  EXPECT_GE(vk_completed_seq(), first);
  // Submits the buffer begun above, so it does not stay open for the next test.
  renderer_submit();
  vk_wait_reason w[VK_WAIT_REASONS];
  const int n = vk_wait_table_take(w);
  EXPECT_GE(reason_count(w, n, "ring slot"), 1);
}

TEST_F(Ring, NothingRecordedSubmitsNothing) {
  const uint64_t s = renderer_issued_seq();
  const uint64_t count = vk_submissions();
  renderer_submit();
  EXPECT_EQ(renderer_issued_seq(), s);
  EXPECT_EQ(vk_submissions(), count);
  // An empty submit uses up no number: s + 1 is still the next one.
  EXPECT_EQ(vk_pending_seq(), s + 1);
}

TEST_F(Ring, FenceNumberCountsBegunWork) {
  const uint64_t s = renderer_issued_seq();
  EXPECT_EQ(renderer_fence_seq(), s);
  vk_cmd();
  // Beginning to record is enough to move the fence to s + 1, so a fence taken now covers work not
  // yet submitted. Submitting then leaves it at s + 1.
  EXPECT_EQ(renderer_fence_seq(), s + 1);
  renderer_submit();
  EXPECT_EQ(renderer_issued_seq(), s + 1);
  EXPECT_EQ(renderer_fence_seq(), s + 1);
  // Upload work alone also belongs to the next submission.
  vk_upload_cmd();
  EXPECT_EQ(renderer_fence_seq(), s + 2);
  renderer_submit();
  EXPECT_EQ(renderer_issued_seq(), s + 2);
}

TEST_F(Ring, WaitsForZeroAndForNumbersNeverHandedOut) {
  const uint64_t waits = g_watch_gpu_waits.load();
  vk_wait_seq(0);
  EXPECT_EQ(g_watch_gpu_waits.load(), waits);

  submit_work(1);
  const uint64_t s = renderer_issued_seq();
  testing::internal::CaptureStderr();
  // The timeline never reaches s + 5 by itself, so the call must log the mismatch and wait for s
  // instead of hanging.
  vk_wait_seq(s + 5);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[vk] wait for submission " + std::to_string(s + 5) + ", only " + std::to_string(s) +
                     " queued\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(g_watch_gpu_waits.load(), waits + 1);
  EXPECT_GE(vk_completed_seq(), s);
}

TEST_F(Ring, SyncWaitsAndTheirReasons) {
  submit_work(2);
  const uint64_t s = renderer_issued_seq();
  renderer_wait_seq(0);
  renderer_wait_seq(s - 1);
  renderer_wait_seq(s + 3);  // not submitted yet: waits for the last one
  EXPECT_GE(vk_completed_seq(), s);
  vk_wait_reason w[VK_WAIT_REASONS];
  const int n = vk_wait_table_take(w);
  // Exactly one each: the wait for s - 1 is the plain one, the wait for s + 3 has its own reason,
  // and the wait for 0 leaves no entry.
  EXPECT_EQ(reason_count(w, n, "SyncWait"), 1);
  EXPECT_EQ(reason_count(w, n, "SyncWait (fence not submitted yet)"), 1);
  EXPECT_FALSE(overlap_on());
}

TEST_F(Ring, StatisticsMatchTheScriptedSubmissions) {
  const uint64_t before = vk_submissions();
  renderer_stats();  // starts a fresh interval
  submit_work(5);
  renderer_flush();
  renderer_flush();  // nothing recorded: no submission, still a flush
  submit_work(1);
  renderer_sync();   // waits, but does not submit the open slot
  vk_cmd();
  renderer_sync();
  // 5 + 1 submissions; the flushes found nothing recorded, and the slot opened by vk_cmd is still
  // open.
  EXPECT_EQ(vk_submissions() - before, 6u);
  uint64_t subs_n = 0, wait_ns = 0, imports = 0;
  renderer_slow_counters(&subs_n, &wait_ns, &imports);
  EXPECT_EQ(subs_n, vk_submissions());
  EXPECT_EQ(wait_ns, vk_cum_wait_ns());
  vk_wait_reason w[VK_WAIT_REASONS];
  const int n = vk_wait_table_take(w);
  EXPECT_EQ(reason_count(w, n, "flush"), 2);
  EXPECT_EQ(reason_count(w, n, "QueueFinish / sync all"), 2);
  const std::string text = renderer_stats();
  // Compares only the start of the text, as the wait time after it varies. The two syncs are not
  // counted as flushes.
  EXPECT_EQ(text.rfind("0 draws, 0 skipped (0 in held frames), 0 passes, 0 dispatches, 2 flushes, wait ", 0), 0u)
      << text;
  renderer_submit();
}

TEST_F(Ring, EarlyResetLeavesBuffersTheGpuStillRuns) {
  // The validation layer reports a reset of a pending command buffer.
  g_vk.cb_early_reset = 1;
  const uint64_t gate = gate_close();
  const uint64_t first = vk_pending_seq();
  const int slot = vk_cur_sub();
  submit_work(2);
  // The gate still holds this submission, so its buffer may not be reset yet and stays marked.
  EXPECT_EQ(subs[slot].reset_pending, 1);
  gate_open(gate);
  // Waits for both submissions, so the next one finds the slot finished and can do the postponed
  // reset.
  vk_wait_seq(first + 1);
  submit_work(1);
  EXPECT_EQ(subs[slot].reset_pending, 0);
  // The flag is global and would otherwise carry over into later tests.
  g_vk.cb_early_reset = 0;
}

// This program runs without GPU timestamps (CORVHOST_VK_GPU_TIMER=0): every
// getter says so, and frames still go through.
TEST_F(Ring, WithoutTheTimerEveryGetterSaysSo) {
  ASSERT_FALSE(vk_gpu_timer_on());
  vk_cmd();
  vk_gpu_timer_window_start();
  renderer_flush();
  // More submissions than slots, so every slot is used again with the timer off.
  submit_work(VK_SUB_SLOTS + 2);
  // -1 stands for no measurement, which 0 could not be told apart from.
  EXPECT_EQ(vk_gpu_total_ns(), -1);
  EXPECT_EQ(pace_gpu_ns(), -1);
  // The nines show whether a failed call wrote to the array: 4 * 9 = 36 must remain.
  uint64_t split[4] = {9, 9, 9, 9};
  EXPECT_FALSE(vk_gpu_split_ns(split));
  EXPECT_EQ(split[0] + split[1] + split[2] + split[3], 36u) << "nothing copied";
  for (const sub_slot &s : subs) EXPECT_EQ(s.timed | s.win_start, 0);
}

}  // namespace
