// Talking to "audren:u" and "audout:u" through real sessions, with guest
// memory for their buffers and a clock the test moves by hand.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "cpu.h"
#include "hle/audio/hle_audio.h"
#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"
#include "platform/plat_mem.h"
#include "runtime/hle/audio/audren_fixture.h"
#include "runtime/core/ipc/ipc_test_util.h"

namespace audio_t {

// Guest memory for wave buffers and update buffers: a bump allocator in a
// part of the reserved range nothing else in these tests uses.
inline uint8_t *gmem(size_t n) {
  static uint64_t next = GUEST_HEAP_BASE + 0x30000000;
  EXPECT_TRUE(g_guest_reserved);
  next = (next + 4095) & ~uint64_t{4095};
  uint8_t *p = static_cast<uint8_t *>(guest_ptr(next));
  next += n;
  memset(p, 0, n);
  return p;
}
inline uint64_t gaddr(const void *p) { return reinterpret_cast<uint64_t>(p); }
template <typename T>
inline uint64_t gplace(const std::vector<T> &v) {
  uint8_t *p = gmem(v.size() * sizeof(T));
  memcpy(p, v.data(), v.size() * sizeof(T));
  return gaddr(p);
}

inline bool signalled(uint32_t handle) {
  pthread_mutex_lock(&g_klock);
  kobject *o = handle_get(handle);
  const bool s = o && o->kind == KOBJ_EVENT && o->signalled;
  pthread_mutex_unlock(&g_klock);
  return s;
}
inline void clear(uint32_t handle) {
  pthread_mutex_lock(&g_klock);
  if (kobject *o = handle_get(handle)) o->signalled = 0;
  pthread_mutex_unlock(&g_klock);
}

// Polls until `ok` holds; the limit is there for hangs, not for timing.
template <class F>
bool eventually(F ok, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A clock that moves only when the test says: sleepers wake once it passed
// their deadline, or all at once when released.
struct fake_clock {
  static std::mutex &m() {
    static std::mutex x;
    return x;
  }
  static std::condition_variable &cv() {
    static std::condition_variable x;
    return x;
  }
  static uint64_t &t() {
    static uint64_t x = 1000000000;
    return x;
  }
  static bool &released() {
    static bool x = false;
    return x;
  }
  static std::multiset<uint64_t> &sleepers() {
    static std::multiset<uint64_t> x;
    return x;
  }
  static uint64_t now() {
    std::lock_guard<std::mutex> g(m());
    return t();
  }
  static void sleep_until(uint64_t deadline) {
    std::unique_lock<std::mutex> g(m());
    auto it = sleepers().insert(deadline);
    cv().notify_all();
    cv().wait(g, [&] { return t() >= deadline || released(); });
    sleepers().erase(it);
    cv().notify_all();
  }
  static void install() {
    {
      std::lock_guard<std::mutex> g(m());
      released() = false;
    }
    static const audio_clock c = {now, sleep_until};
    audio_set_clock(&c);
  }
  static void advance_to(uint64_t when) {
    std::lock_guard<std::mutex> g(m());
    t() = when;
    cv().notify_all();
  }
  static void release() {
    std::lock_guard<std::mutex> g(m());
    released() = true;
    cv().notify_all();
  }
  // Waits until `count` threads sleep towards deadlines after the current
  // time: everything due until now has been done.
  static bool settled(size_t count = 1) {
    std::unique_lock<std::mutex> g(m());
    return cv().wait_for(g, std::chrono::seconds(30), [&] {
      size_t n = 0;
      for (uint64_t d : sleepers()) n += d > t();
      return n >= count;
    });
  }
  // Moves the clock on in steps, letting the threads catch up after each,
  // until `ok` holds.
  template <class F>
  static bool run_until(F ok, uint64_t step_ns, int max_steps = 100000) {
    for (int i = 0; i < max_steps; i++) {
      if (ok()) return true;
      advance_to(now() + step_ns);
      if (!settled()) return false;
    }
    return ok();
  }
  static bool sleeping_until(uint64_t deadline) {
    std::unique_lock<std::mutex> g(m());
    return cv().wait_for(g, std::chrono::seconds(30), [&] { return sleepers().count(deadline) > 0; });
  }
};

// The open request's parameter block.
inline std::vector<uint8_t> renderer_args(uint32_t rate, uint32_t n, uint32_t sub_mixes = 1, uint32_t voices = 8,
                                          uint32_t effects = 2, uint32_t sinks = 1, char digit = '8') {
  std::vector<uint8_t> a(0x34, 0);
  const uint32_t w[] = {rate, n, 24, sub_mixes, voices, sinks, effects, 0};
  memcpy(a.data(), w, sizeof w);
  const uint32_t rev = audt::revision(digit);
  memcpy(a.data() + 0x30, &rev, 4);
  return a;
}

struct renderer {
  ipct::client &c;
  uint32_t service = 0, handle = 0, event = 0, result = 0;
  uint8_t *in = nullptr, *out = nullptr;
  size_t in_cap = 0, out_cap = 0;

  renderer(ipct::client &cl, const std::vector<uint8_t> &args) : c(cl) {
    service = c.open("audren:u");
    ipct::reply r = c.call(service, 0, ipct::request().bytes(args.data(), args.size()));
    result = r.result;
    if (!r.moves.empty()) handle = r.moves[0];
    if (!handle) return;
    ipct::reply e = c.call(handle, 7);
    if (!e.copies.empty()) event = e.copies[0];
  }
  uint32_t word(uint32_t cmd) { return c.call(handle, cmd).u32(0); }
  // Sends one update; returns the response buffer.
  std::vector<uint8_t> update(const std::vector<uint8_t> &bytes, size_t out_size = 0x2000) {
    if (bytes.size() > in_cap) in = gmem(in_cap = bytes.size() + 0x1000);
    if (out_size > out_cap) out = gmem(out_cap = out_size);
    memcpy(in, bytes.data(), bytes.size());
    ipct::request q;
    q.a = {{gaddr(in), bytes.size()}};
    q.b = {{gaddr(out), out_size}};
    c.call(handle, 4, q);
    return std::vector<uint8_t>(out, out + out_size);
  }
  // Frames rendered, from the render info at the end of a bare response.
  uint64_t frames_rendered() {
    audt::update u;
    const std::vector<uint8_t> o = update(u.bytes());
    uint32_t total;
    memcpy(&total, o.data() + 0x3C, 4);
    uint64_t f;
    memcpy(&f, o.data() + total - 16, 8);
    return f;
  }
  void close() {
    ipct::request q;
    q.type = IPC_TYPE_CLOSE;
    c.send(handle, q);
    handle = 0;
  }
};

}  // namespace audio_t
