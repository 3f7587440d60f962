// Guest time under its switches, which are read from the environment once per
// process: this file is built into one test program per switch, each with the
// switch set in its environment and the matching VELL_TIME_* definition.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/plat_clock.h"
#include "core/kernel/rt_time.h"
#include "support/own_process.h"

namespace {

bool env_is(const char *name, const char *value) {
  const char *v = getenv(name);
  return v && std::string(v) == value;
}

#ifdef VELL_TIME_SCALE_TEST
TEST(GuestTimeScale, DoubleSpeedDoublesTheTickRateButNotSleeps) {
  ASSERT_TRUE(env_is("CORVHOST_TICK_SCALE", "2"));
  uint64_t h0 = plat_now_ns();
  uint64_t t0 = rt_ticks();
  plat_sleep_until_ns(h0 + 20000000);  // 20 ms of host time
  uint64_t t1 = rt_ticks();
  uint64_t h1 = plat_now_ns();
  EXPECT_GE(h1 - h0, 20000000ull);
  // The ticks stay within the host clock's bounds, twice over.
  EXPECT_GE(t0, rt_ns_to_ticks(h0 * 2));
  EXPECT_LE(t1, rt_ns_to_ticks(h1 * 2));
  // Read after the sleep, so at least 20 ms of host time later: 40 ms of ticks.
  EXPECT_GE(t1, rt_ns_to_ticks(2 * (h0 + 20000000)));
}

#endif

#ifdef VELL_TIME_LOCKSTEP_TEST
// The first frame of a process pins guest time for good: the case runs in a
// process of its own.
TEST(GuestTimeLockstep, FollowsHostTimeUntilTheFirstFrameThenFramesPace) {
  testsupport::in_own_process([] {
    ASSERT_TRUE(env_is("CORVHOST_LOCKSTEP", "1"));
    // Before any frame guest time is host time.
    uint64_t a = rt_ns_to_ticks(plat_now_ns());
    uint64_t t = rt_ticks();
    uint64_t b = rt_ns_to_ticks(plat_now_ns());
    EXPECT_LE(a, t);
    EXPECT_LE(t, b);

    // The first frame pins virtual time to the host time of that frame; 50 ms
    // later the guest has seen one frame's worth at most.
    uint64_t p0 = plat_now_ns();
    rt_ticks_present();
    uint64_t p1 = plat_now_ns();
    plat_sleep_until_ns(p1 + 50000000);
    uint64_t t1 = rt_ticks();
    EXPECT_GE(t1, rt_ns_to_ticks(p0 + 33333333));
    EXPECT_LE(t1, rt_ns_to_ticks(p1 + 33333333));
    EXPECT_EQ(rt_ticks(), t1);  // reading does not move it

    // A second frame keeps that step; the next one starts from there.
    rt_ticks_present();
    plat_sleep_until_ns(plat_now_ns() + 40000000);
    uint64_t t2 = rt_ticks();
    EXPECT_GE(t2, rt_ns_to_ticks(p0 + 2 * 33333333));
    EXPECT_LE(t2, rt_ns_to_ticks(p1 + 2 * 33333333));
  });
}

#endif

}  // namespace
