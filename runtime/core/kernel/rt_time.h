// Guest time: the console's 19.2 MHz system tick, derived from the host's
// monotonic clock, with an optional speed factor (CORVHOST_TICK_SCALE) and an
// optional lockstep mode (CORVHOST_LOCKSTEP) in which guest time advances with
// presented frames instead of wall time.
#pragma once

#include <cstdint>

enum : uint64_t { RT_TICKS_PER_SECOND = 19200000 };

// The guest tick count now.
uint64_t rt_ticks(void);

// Called once per presented game frame; does nothing unless lockstep is on.
void rt_ticks_present(void);

// floor(ns * 192 / 10000), exact for every 64-bit ns.
uint64_t rt_ns_to_ticks(uint64_t ns);

// Host nanoseconds under the speed factor (truncated; unchanged when the
// factor is exactly 1). A factor that is negative or not a number stops time
// at 0 rather than wrapping; a product beyond 64 bits saturates.
uint64_t rt_scale_ns(uint64_t ns, double factor);

// Lockstep virtual time now, given the virtual and the scaled host time at the
// last presented frame (real 0: no frame yet). Advances at most 1/30 s per
// frame, except that of a pause longer than a second everything beyond the
// first second passes through.
uint64_t rt_lockstep_virtual(uint64_t last_virt, uint64_t last_real, uint64_t now);
