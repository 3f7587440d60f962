// The kernel-call entry's diagnostics, one switch per build of this file:
// CORVHOST_TRACE_SVC logs every call with its arguments and results;
// CORVHOST_PROF_SVC logs slow and watched calls, the per-thread call profile
// and the events handed out.
#include <gtest/gtest.h>

#include <string>

#include "kernel_fixture.h"

using namespace kt;

namespace {

const auto *const env = ::testing::AddGlobalTestEnvironment(new Env);

#ifdef KERNEL_TRACE_SVC
TEST(SvcLog, TraceLineHoldsArgumentsResultsAndPc) {
  reboot();
  guest_context c{};
  c.x[0] = 5;
  c.x[1] = 6;
  c.x[2] = 7;
  c.x[3] = 8;
  testing::internal::CaptureStderr();
  svc(c, 0x24);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[svc] 24(5, 6, 7, 8) -> 0 81 7  @7000001000\n");
}
#endif

#ifdef KERNEL_PROF_SVC
TEST(SvcLog, ProfileLinesForWatchedSlowCallsEventsAndTheTable) {
  reboot();
  testing::internal::CaptureStderr();
  uint32_t w = 0, r = 0;
  kernel_create_event_pair(&w, &r);
  // Thread 80's waits are always logged.
  const uint64_t arr = galloc(8);
  w32(arr) = r;
  svc_block b = svc_block_new(0x18, 0, arr, 1, 0);
  const uint32_t h = spawn(FN_SVC_ONCE, b.addr);
  ASSERT_TRUE(wait_until([&] { return exited(h); }));
  // A call over 10 ms from a host thread, and a guest event.
  guest_context c{};
  c.x[0] = 20000000;
  svc(c, 0x0B);  // SleepThread is never "slow"
  c.x[1] = arr;
  c.x[2] = 1;
  c.x[3] = 20000000;
  svc(c, 0x18);
  c.x[30] = 0x7000123400;
  svc(c, 0x45);
  struct timespec d = {2, 100000000};
  nanosleep(&d, nullptr);
  svc(c, 0x24);  // the first call after 2 s reports the table
  const std::string log = testing::internal::GetCapturedStderr();
  reboot();
  char want[160];
  EXPECT_NE(log.find("[evt] hle w=101 r=102 from "), std::string::npos) << log;
  snprintf(want, sizeof want, "ms a=0,%llx,1,0 h0=102 lr=0\n", static_cast<unsigned long long>(arr));
  EXPECT_NE(log.find("[slow] t80 svc18 "), std::string::npos) << log;
  EXPECT_NE(log.find(want), std::string::npos) << log;
  // x0 still holds SleepThread's argument: that call has no result.
  snprintf(want, sizeof want, "ms a=1312d00,%llx,1,1312d00 h0=102 lr=0\n", static_cast<unsigned long long>(arr));
  EXPECT_NE(log.find(std::string("[slow] t0 svc18 ")), std::string::npos) << log;
  EXPECT_NE(log.find(want), std::string::npos) << log;
  EXPECT_EQ(log.find("svc0b"), std::string::npos) << log;
  EXPECT_NE(log.find("[evt] guest w=104 r=105 lr=7000123400\n"), std::string::npos) << log;
  // One line per row with calls: number, calls and total ms, in number order.
  const size_t row0 = log.find("[svcprof] t0 08:1/");
  ASSERT_NE(row0, std::string::npos) << log;
  const std::string line = log.substr(row0, log.find('\n', row0) - row0);
  size_t at = 0;
  for (const char *n : {" 09:1/", " 0b:1/", " 18:1/", " 24:1/", " 45:1/"}) {
    const size_t next = line.find(n, at);
    EXPECT_NE(next, std::string::npos) << n << " in " << line;
    at = next == std::string::npos ? at : next;
  }
  EXPECT_NE(log.find("[svcprof] t16 18:1/"), std::string::npos) << log;  // thread 80 is row 80 % 32
}
#endif

}  // namespace
