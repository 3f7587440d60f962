// Platform clocks, process figures and thread scheduling: a monotonic
// nanosecond clock, sleeping to a deadline without waking early, per-thread
// CPU time, private memory in use, usable logical processors, and keeping the
// game, render and vsync threads on the performance cores of hybrid CPUs.
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>

// CLOCK_MONOTONIC in nanoseconds. It is the clock of every deadline in the
// runtime, so a step of the wall clock never shortens or stretches a wait.
uint64_t plat_now_ns(void);

// The processor's hint for a spin-wait's loop: lets the other hardware thread
// of the core run and saves power while a word is watched.
inline void plat_cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Returns once plat_now_ns() has reached the deadline, at once when it already
// has. Sleeps on the monotonic clock until shortly before the deadline, then
// spins the last stretch with the processor's pause hint.
void plat_sleep_until_ns(uint64_t deadline);

// CPU time consumed by the calling thread, in nanoseconds; 0 when the system
// cannot tell.
uint64_t plat_thread_cpu_ns(void);

// Private memory the process uses (anonymous resident plus swapped out), in
// bytes; 0 on failure.
uint64_t plat_mem_used_bytes(void);

// Logical processors in the process affinity mask; 0 on failure.
int plat_cpu_count(void);

// Guest thread priorities are not mapped to host priorities.
void plat_thread_guest(int priority);

// Raises the calling thread to the highest priority of the normal scheduling
// class (a real-time class is never used). The argument is ignored.
void plat_thread_realtime(int priority);
// -1: the platform does not report real-time scheduling.
int plat_thread_realtime_check(void);

// Thread kinds for plat_thread_perf_core.
enum plat_thread_kind { PLAT_THREAD_GAME = 0, PLAT_THREAD_RENDER = 1, PLAT_THREAD_VSYNC = 2 };

// Called once by each of the game's main thread, the render and recorder
// threads and the vsync thread: classifies the processor once per process and
// restricts the calling thread to the usable performance cores when there are
// any; logs the first thread of each kind.
void plat_thread_perf_core(int kind);

// How threads are scheduled, decided once per process from the processor's
// description under <root>/sys (root "" is the real system).
struct plat_pcore_plan {
  bool off;          // scheduling left alone
  int n;             // number of performance cores in `ids`; 0: no restriction
  cpu_set_t ids;     // the usable performance cores
  char how[48];      // note for the per-thread log lines
};

// Classifies the processor: Intel hybrid parts list their cores under
// devices/cpu_core/cpus and devices/cpu_atom/cpus; other hybrid parts give each
// core a cpu_capacity. `pcore_env` is CORVHOST_PCORE (null when unset);
// `affinity` is the process mask, or null when it cannot be used. Writes the
// one log line of the decision into `line`.
void plat_pcore_plan_make(const char *root, const char *pcore_env, const cpu_set_t *affinity,
                          plat_pcore_plan *out, char *line, size_t line_size);
