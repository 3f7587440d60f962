// Guest time from the host's monotonic clock.
#include "rt_time.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/plat_clock.h"

namespace {

constexpr uint64_t k_frame_ns = 33333333;       // 1/30 s
constexpr uint64_t k_pause_ns = 1000000000;     // a pause longer than this passes through

// Read once; a race on first use only repeats the same read.
std::atomic<int> env_read{0};
std::atomic<double> tick_scale{1.0};
std::atomic<bool> lockstep_on{false};

// The two settings are stored before env_read is released, so a thread that sees env_read as 1
// also sees both values. An unset or empty variable leaves the scale at 1.0 and lockstep off.
void read_env() {
  if (env_read.load(std::memory_order_acquire)) return;
  const char *scale = getenv("CORVHOST_TICK_SCALE");
  tick_scale.store(scale && *scale ? atof(scale) : 1.0, std::memory_order_relaxed);
  const char *lock = getenv("CORVHOST_LOCKSTEP");
  lockstep_on.store(lock && *lock && atoi(lock) != 0, std::memory_order_relaxed);
  env_read.store(1, std::memory_order_release);
}

std::mutex lockstep_mu;
uint64_t lockstep_virt = 0;  // guarded by lockstep_mu
uint64_t lockstep_real = 0;  // guarded by lockstep_mu; 0: no frame yet

uint64_t scaled_now() { return rt_scale_ns(plat_now_ns(), tick_scale.load(std::memory_order_relaxed)); }

}  // namespace

// The product is taken in 128 bits because ns * 192 no longer fits 64 bits after about three years
// of nanoseconds. One second, 1000000000 ns, gives 19200000 ticks.
uint64_t rt_ns_to_ticks(uint64_t ns) { return (uint64_t)((unsigned __int128)ns * 192 / 10000); }

uint64_t rt_scale_ns(uint64_t ns, double factor) {
  if (factor == 1.0) return ns;
  double v = (double)ns * factor;
  // Written as a negation so that NaN, which fails every comparison, lands here too.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return (uint64_t)v;
}

uint64_t rt_lockstep_virtual(uint64_t last_virt, uint64_t last_real, uint64_t now) {
  if (last_real == 0) return now;
  uint64_t d = now > last_real ? now - last_real : 0;
  uint64_t step = d < k_frame_ns ? d : k_frame_ns;
  // A pause of 1.5 s advances by 33333333 + 500000000 ns, while one just under a second advances
  // by 33333333 ns alone.
  if (d >= k_pause_ns) step += d - k_pause_ns;
  return last_virt + step;
}

uint64_t rt_ticks(void) {
  read_env();
  if (!lockstep_on.load(std::memory_order_relaxed)) return rt_ns_to_ticks(scaled_now());
  std::lock_guard<std::mutex> lock(lockstep_mu);
  // Reading stores nothing, so between frames the time climbs from the last frame's value and
  // holds at the one-frame cap.
  return rt_ns_to_ticks(rt_lockstep_virtual(lockstep_virt, lockstep_real, scaled_now()));
}

void rt_ticks_present(void) {
  read_env();
  if (!lockstep_on.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(lockstep_mu);
  uint64_t now = scaled_now();
  lockstep_virt = rt_lockstep_virtual(lockstep_virt, lockstep_real, now);
  lockstep_real = now;
}
