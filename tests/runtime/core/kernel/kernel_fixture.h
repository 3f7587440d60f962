// The kernel on the reserved guest range with real guest threads: the test
// game library's kernel scenarios are routed to fixed guest addresses, guest
// threads are created and started through the kernel calls, and a reboot is
// the boot loop's sequence (stop the threads, reset the kernel, start again).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "core/loader/hle_heap.h"
#include "core/loader/hle_registry.h"
#include "core/kernel/kernel_objects.h"
#include "core/kernel/kernel_svc.h"
#include "core/kernel/kernel_thread.h"
#include "platform/plat_clock.h"
#include "platform/plat_mem.h"

namespace kt {

// Guest addresses of the scenarios (anywhere in the range: overrides are
// consulted before any module table).
enum : uint64_t {
  FN_COUNTER = 0x7000F00000ull,
  FN_BUFFER = FN_COUNTER + 0x10,
  FN_CV_ONCE = FN_COUNTER + 0x20,
  FN_SVC_ONCE = FN_COUNTER + 0x30,
  FN_EXIT = FN_COUNTER + 0x40,
  FN_PINGPONG = FN_COUNTER + 0x50,
  FN_ARB_PAIRS = FN_COUNTER + 0x60,
};

inline bool setup(std::string *why) {
  if (!g_lo && !plat_reserve_guest(GUEST_LO, GUEST_HI)) {
    *why = "cannot reserve the guest range";
    return false;
  }
  const std::string lib = std::string(VELL_TESTGAME_DIR) + "/corvgame.dll";
  void *h = dlopen(lib.c_str(), RTLD_NOW);
  if (!h) {
    *why = dlerror();
    return false;
  }
  static const struct {
    uint64_t addr;
    const char *sym;
  } fns[] = {{FN_COUNTER, "testgame_kt_counter"},  {FN_BUFFER, "testgame_kt_buffer"},
             {FN_CV_ONCE, "testgame_kt_cv_once"},  {FN_SVC_ONCE, "testgame_kt_svc_once"},
             {FN_EXIT, "testgame_kt_exit"},        {FN_PINGPONG, "testgame_kt_pingpong"},
             {FN_ARB_PAIRS, "testgame_kt_arb_pairs"}};
  for (const auto &f : fns) {
    void *p = dlsym(h, f.sym);
    if (!p) {
      *why = std::string("missing ") + f.sym;
      return false;
    }
    hle_override(f.addr, reinterpret_cast<guest_fn>(p), nullptr);
  }
  kernel_init();
  return true;
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(setup(&why)) << why;
  }
};

// The boot loop's reboot, without the window.
inline void reboot() {
  kernel_stop_threads(nullptr);
  kernel_reset();
  hle_heap_reset();
  kernel_init();
}

inline uint64_t svc(guest_context &c, uint32_t n) {
  rt_svc(&c, n, 0x7000001000ull);
  return c.x[0];
}

// Guest memory for a scenario block, zeroed.
inline uint64_t galloc(uint64_t size) { return reinterpret_cast<uint64_t>(hle_alloc(size)); }

inline uint32_t &w32(uint64_t a) { return *static_cast<uint32_t *>(guest_ptr(a)); }
inline uint64_t &w64(uint64_t a) { return *static_cast<uint64_t *>(guest_ptr(a)); }
inline uint32_t load32(uint64_t a) { return __atomic_load_n(static_cast<uint32_t *>(guest_ptr(a)), __ATOMIC_SEQ_CST); }

// CreateThread from the host; returns the handle (0 on failure).
inline uint32_t create(uint64_t entry, uint64_t arg, int32_t prio = 44) {
  guest_context c{};
  c.x[1] = entry;
  c.x[2] = arg;
  c.x[3] = 0;
  c.x[4] = static_cast<uint64_t>(static_cast<int64_t>(prio));
  c.x[5] = 0;
  if (svc(c, 0x08) != 0) return 0;
  return static_cast<uint32_t>(c.x[1]);
}

inline uint32_t start(uint32_t handle) {
  guest_context c{};
  c.x[0] = handle;
  return static_cast<uint32_t>(svc(c, 0x09));
}

inline uint32_t spawn(uint64_t entry, uint64_t arg, int32_t prio = 44) {
  uint32_t h = create(entry, arg, prio);
  if (h) start(h);
  return h;
}

// Reads a thread record's field under the kernel lock.
template <class F>
auto with_thread(uint32_t handle, F f) {
  pthread_mutex_lock(&g_klock);
  kthread *t = static_cast<kthread *>(handle_get(handle));
  auto r = f(t);
  pthread_mutex_unlock(&g_klock);
  return r;
}

inline bool wait_until(const std::function<bool()> &pred, uint64_t timeout_ms = 60000) {
  const uint64_t end = plat_now_ns() + timeout_ms * 1000000ull;
  while (!pred()) {
    if (plat_now_ns() > end) return false;
    struct timespec d = {0, 200000};
    nanosleep(&d, nullptr);
  }
  return true;
}

inline bool exited(uint32_t h) {
  return with_thread(h, [](kthread *t) { return t && t->exited; });
}

inline uint32_t wait_kind(uint32_t h) {
  return with_thread(h, [](kthread *t) { return t ? t->wait_kind : 0xFFu; });
}

inline bool in_sync_wait(uint32_t h) {
  return with_thread(h, [](kthread *t) { return t && t->in_sync_wait; });
}

// The block of testgame_kt_svc_once.
struct svc_block {
  uint64_t addr;
  uint32_t &number() { return w32(addr); }
  uint64_t &in(int i) { return w64(addr + 8 + 8 * i); }
  uint64_t out(int i) { return w64(addr + 40 + 8 * i); }
  uint64_t start_ns() { return w64(addr + 64); }
  uint64_t end_ns() { return w64(addr + 72); }
  bool done() { return load32(addr + 80) != 0; }
};

inline svc_block svc_block_new(uint32_t number, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
  svc_block b{galloc(96)};
  b.number() = number;
  b.in(0) = a0;
  b.in(1) = a1;
  b.in(2) = a2;
  b.in(3) = a3;
  return b;
}

}  // namespace kt
