// The hang watch (threshold 1 s from CORVHOST_HANG_DUMP): one dump per stuck
// wait of the main guest thread, with the thread table, the guest frame
// chain and the kernel trace; the render queue's hooks are consulted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "kernel_fixture.h"
#include "support/own_process.h"

using namespace kt;

namespace {

const auto *const env = ::testing::AddGlobalTestEnvironment(new Env);

std::atomic<int> checks{0}, states{0};
bool no_hang_seen(uint64_t threshold_ns, char *, size_t) {
  EXPECT_EQ(threshold_ns, 1000000000ull);
  checks++;
  return false;
}
void state_dump(const char *prefix) {
  EXPECT_STREQ(prefix, "[hang]");
  states++;
}

size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Boots a main thread that waits on a clear event without a limit.
uint32_t boot_stuck_main() {
  uint32_t w = 0, r = 0;
  kernel_create_event_pair(&w, &r);
  const uint64_t arr = galloc(8);
  w32(arr) = r;
  svc_block b = svc_block_new(0x18, 0, arr, 1, static_cast<uint64_t>(-1));
  kthread *m = kernel_create_main_thread(FN_SVC_ONCE, 0x10000, 44);
  // A guest frame chain of two records on the main stack.
  const uint64_t fp = GUEST_STACK_END - 0x100;
  w64(fp) = fp + 0x40;
  w64(fp + 8) = 0x7000ABC0;
  w64(fp + 0x40) = 0;
  w64(fp + 0x48) = 0x7000DEF0;
  m->ctx.x[29] = fp;
  kernel_run_main(m, b.addr, 0, 0, 0, 0);
  EXPECT_TRUE(wait_until([&] { return in_sync_wait(m->handle); }));
  return m->handle;
}

TEST(HangWatch, DumpsOncePerStuckWait) {
  checks = 0;
  states = 0;
  kernel_hang_hooks(no_hang_seen, state_dump);
  testing::internal::CaptureStderr();
  // Each stuck wait: its dump, then two more checks that dump nothing.
  for (int wait = 1; wait <= 2; wait++) {
    boot_stuck_main();
    EXPECT_TRUE(wait_until([&] { return states.load() == wait; }));
    const int seen = checks.load();
    EXPECT_TRUE(wait_until([&] { return checks.load() >= seen + 2; }));
    reboot();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "[hang] ===== main guest thread in one kernel wait for 1 s =====\n"), 2u) << log;
  EXPECT_EQ(count(log, "[hang] =====\n"), 2u) << log;
  EXPECT_EQ(states.load(), 2);
  EXPECT_GE(checks.load(), 4);
  EXPECT_NE(log.find("[hang] thread 80 h 103 prio 44 core 0 entry 7000f00030 pc 7000f00030 lr 0 wait - addr 0 "
                     "mutex 0 tag 0 in WaitSynchronization for "),
            std::string::npos)
      << log;
  EXPECT_EQ(count(log, "[hang]   handle 102 type 2\n"), 2u) << log;
  EXPECT_EQ(count(log, "[hang]   frame 0: lr 7000abc0\n[hang]   frame 1: lr 7000def0\n"), 2u) << log;
  EXPECT_EQ(count(log, "[hang] kernel trace, last "), 2u) << log;
}

// What the watch did, in order: 'p' a pause poll that said paused, 'r' one
// that said running, 'c' a check of the render-queue hook (which reports a
// hang every time).
std::mutex g_events_lock;
std::string g_events;
std::atomic<int> g_pause_left{0};
bool paused_hook() {
  const bool paused = g_pause_left.fetch_sub(1) > 0;
  std::lock_guard<std::mutex> l(g_events_lock);
  g_events += paused ? 'p' : 'r';
  return paused;
}
bool reporting_check(uint64_t, char *text, size_t size) {
  snprintf(text, size, "render queue stuck");
  std::lock_guard<std::mutex> l(g_events_lock);
  g_events += 'c';
  return true;
}
std::string events() {
  std::lock_guard<std::mutex> l(g_events_lock);
  return g_events;
}

// A hook's report is a hang of its own; a pause holds the watch off and it
// waits two more checks after one; the watch dumps six times at most and
// then stops for good.
void six_dumps_at_most() {
  states = 0;
  g_pause_left = 1;
  kernel_hang_paused_hook(paused_hook);
  kernel_hang_hooks(reporting_check, state_dump);
  testing::internal::CaptureStderr();
  boot_stuck_main();
  ASSERT_TRUE(wait_until([] { return count(events(), "c") == 6; }));
  const std::string at_six = events();
  struct timespec wait = {2, 500000000};
  nanosleep(&wait, nullptr);  // two more ticks, if the watch went on
  const std::string after = events();
  reboot();
  kernel_hang_paused_hook(nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(after, at_six) << "the watch went on after its sixth dump";
  EXPECT_EQ(after, "prrrcrcrcrcrcrc");
  // The main thread's own stuck wait joins the first report it is seen in.
  EXPECT_EQ(count(log, "[hang] ===== main guest thread in one kernel wait for 1 s; render queue stuck =====\n"), 1u)
      << log;
  EXPECT_EQ(count(log, "[hang] ===== render queue stuck =====\n"), 5u) << log;
  EXPECT_EQ(count(log, "[hang] =====\n"), 6u) << log;
  EXPECT_EQ(states.load(), 6);
}

// The watch stops for good after its sixth dump, for the rest of the
// process: the case runs in a process of its own, so that no other case
// meets a stopped watch and it meets no watch other cases used up.
TEST(HangWatch, AReportingHookDumpsAfterAPauseAndAtMostSixTimes) {
  testsupport::in_own_process(six_dumps_at_most);
}

}  // namespace
