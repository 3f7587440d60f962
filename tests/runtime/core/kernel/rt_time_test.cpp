// Guest time: tick arithmetic against exact 128-bit and decimal references,
// the lockstep rule, and the default clock bracketed by the host clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "platform/plat_clock.h"
#include "core/kernel/rt_time.h"

namespace {

// 192/10000 = 12/625: with ns = 625q + r the ticks are 12q + 12r/625 exactly.
uint64_t ticks_by_parts(uint64_t ns) { return ns / 625 * 12 + ns % 625 * 12 / 625; }

// The rows at 52 and 53 ns straddle the first tick: 52 * 0.0192 = 0.9984 still truncates to 0.
TEST(GuestTime, TicksOfNanoseconds) {
  struct {
    uint64_t ns, ticks;
  } cases[] = {
      {0, 0},
      {1, 0},
      {52, 0},
      {53, 1},  // 53 * 0.0192 = 1.0176
      {1000, 19},
      {1000000000, RT_TICKS_PER_SECOND},
      {3600ull * 1000000000, 3600ull * RT_TICKS_PER_SECOND},
      {UINT64_MAX, 354177486215223391ull},  // floor((2^64 - 1) * 192 / 10000)
  };
  for (auto &c : cases) EXPECT_EQ(rt_ns_to_ticks(c.ns), c.ticks) << c.ns;

  std::mt19937_64 rng(1);
  for (int i = 0; i < 200000; i++) {
    // The shift of 0 to 63 bits spreads the values over all magnitudes; unshifted draws would
    // nearly all be huge.
    uint64_t ns = rng() >> (rng() % 64);
    // Widened before multiplying, since ns * 192 can need 72 bits.
    unsigned __int128 exact = (unsigned __int128)ns * 192 / 10000;
    ASSERT_EQ(rt_ns_to_ticks(ns), (uint64_t)exact) << ns;
    // A second reference that stays within 64 bits: 1000 ns is 1 * 12 + 375 * 12 / 625 = 12 + 7 =
    // 19.
    ASSERT_EQ(rt_ns_to_ticks(ns), ticks_by_parts(ns)) << ns;
  }
}

TEST(GuestTime, SpeedFactor) {
  struct {
    uint64_t ns;
    double factor;
    uint64_t scaled;
  } cases[] = {
      {123456789, 1.0, 123456789},
      {UINT64_MAX, 1.0, UINT64_MAX},  // exactly 1 leaves the value untouched
      {1000000000, 2.0, 2000000000},
      {1000000001, 0.5, 500000000},   // truncated
      {1000000000, 0.0, 0},
      {1000000000, -3.0, 0},          // a negative factor cannot wrap round
      {1000000000, std::numeric_limits<double>::quiet_NaN(), 0},
      {UINT64_MAX / 2, 4.0, UINT64_MAX},
  };
  for (auto &c : cases) EXPECT_EQ(rt_scale_ns(c.ns, c.factor), c.scaled) << c.ns << " x " << c.factor;
}

// Below a second the gain is the elapsed time, capped at 33333333 ns. From a second on, the time
// beyond that second is added to the cap: 1.5 s gives 500000000 + 33333333. With both last values
// 0 there is no earlier frame, so host time is returned as it is.
TEST(GuestTime, LockstepAdvancesAtMostOneFramePerPresent) {
  const uint64_t s = 1000000000, v = 5 * s, r = 77 * s;
  struct {
    const char *name;
    uint64_t last_virt, last_real, now, virt;
  } cases[] = {
      {"before the first frame, host time", 0, 0, 42 * s, 42 * s},
      {"10 ms after a frame", v, r, r + 10000000, v + 10000000},
      {"exactly a frame", v, r, r + 33333333, v + 33333333},
      {"100 ms apart", v, r, r + 100000000, v + 33333333},
      {"just under a second", v, r, r + s - 1, v + 33333333},
      {"exactly a second", v, r, r + s, v + 33333333},
      {"1.5 s apart", v, r, r + 1500000000, v + 533333333},
      {"clock not advanced", v, r, r, v},
  };
  for (auto &c : cases) EXPECT_EQ(rt_lockstep_virtual(c.last_virt, c.last_real, c.now), c.virt) << c.name;
}

TEST(GuestTime, DefaultTicksFollowTheHostClock) {
  // Either variable being present is enough to skip, whatever its value.
  if (getenv("CORVHOST_TICK_SCALE") || getenv("CORVHOST_LOCKSTEP")) GTEST_SKIP() << "switches set";
  for (int i = 0; i < 1000; i++) {
    // Converting keeps order, so a reading taken between two others must lie between their ticks;
    // equality is allowed because one tick lasts about 52 ns.
    uint64_t a = rt_ns_to_ticks(plat_now_ns());
    uint64_t t = rt_ticks();
    uint64_t b = rt_ns_to_ticks(plat_now_ns());
    ASSERT_LE(a, t);
    ASSERT_LE(t, b);
  }
  rt_ticks_present();  // no effect without lockstep
  // Read after the present, so a guest clock held back by it would fall below this bound.
  uint64_t a = rt_ns_to_ticks(plat_now_ns());
  EXPECT_GE(rt_ticks(), a);
}

}  // namespace
