// The recorder's packet ring and thread (see vk_record.h).
#include "nvn/vulkan/record/vk_record.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(rlog, "");

rec_state g_rec;

namespace {

constexpr uint64_t kMB = 1048576;
constexpr uint64_t kSlowWaitNs = 250000000;  // waits longer than this are logged

rec_pipe_resolver g_pipe_resolve = nullptr;
std::once_flag g_init_once;
std::atomic<int> g_slow_wait_lines{0};   // submission and present waits together
std::atomic<int> g_slow_drain_lines{0};

uint64_t now_ns() { return plat_now_ns(); }

void lock(rec_ring *r) { pthread_mutex_lock(&r->mu); }
void unlock(rec_ring *r) { pthread_mutex_unlock(&r->mu); }

// One timed wait on cv_done (mu held), `ms` milliseconds against the
// monotonic clock, so a step of the wall clock never stretches it.
void wait_done_for(rec_ring *r, long ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_nsec += ms * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += ts.tv_nsec / 1000000000L;
    ts.tv_nsec %= 1000000000L;
  }
  pthread_cond_timedwait(&r->cv_done, &r->mu, &ts);
}

void broadcast_done(rec_ring *r) {
  lock(r);
  pthread_cond_broadcast(&r->cv_done);
  unlock(r);
}

// A thread waiting on cv_done for `tail` counts itself in `waiters` first
// and reads `tail` after, and the recorder stores `tail` and reads `waiters`
// after: one of them sees the other, so the recorder's broadcast after a
// batch can be left out when nobody waits (the common case while a frame is
// recorded: it cost a lock and an unlock per batch).
struct tail_waiter {
  rec_ring *r;
  explicit tail_waiter(rec_ring *ring) : r(ring) { r->waiters.fetch_add(1, std::memory_order_seq_cst); }
  ~tail_waiter() { r->waiters.fetch_sub(1, std::memory_order_relaxed); }
};

thread_local bool t_running_packets = false;

// Runs the packets from `pos` up to `h` in ring order, storing `tail` after
// each; the caller holds `runner`.
uint64_t run_packets(rec_ring *r, uint64_t pos, uint64_t h) {
  // The ring's address and size are read once: they share a cache line with
  // the producer's write position and counters, which it stores on every
  // packet, and a read here per packet pulled that line away from it each
  // time (its next packet then waited for the line to come back).
  uint8_t *const ring = r->ring;
  const uint64_t mask = r->ring_cap - 1;
  t_running_packets = true;
  while (pos != h) {
    rec_packet *p = reinterpret_cast<rec_packet *>(ring + (pos & mask));
    const uint64_t fn = p->function;
    const uint32_t size = p->size;
    if (fn && !r->quitting.load(std::memory_order_relaxed))
      reinterpret_cast<rec_run_fn>(fn)(reinterpret_cast<uint8_t *>(p) + REC_HEADER);
    pos += size;
    r->tail.store(pos, std::memory_order_release);
  }
  t_running_packets = false;
  return pos;
}

// The recorder thread: runs every published packet in ring order, then wakes
// the waiters; sleeps while nothing is published. It never ends.
void *run(void *arg) {
  rec_ring *r = static_cast<rec_ring *>(arg);
  plat_thread_perf_core(PLAT_THREAD_RENDER);
  vk_watch(nullptr, 0);
  lock(r);
  r->running.store(1, std::memory_order_release);
  pthread_cond_broadcast(&r->cv_done);
  unlock(r);
  uint64_t pos = 0;
  for (;;) {
    uint64_t h = r->head.load(std::memory_order_acquire);
    if (h == pos) {
      lock(r);
      // asleep is set before head is read again: a producer that publishes
      // after this read sees asleep and signals under mu.
      r->asleep.exchange(1, std::memory_order_seq_cst);
      while ((h = r->head.load(std::memory_order_seq_cst)) == pos) pthread_cond_wait(&r->cv_work, &r->mu);
      r->asleep.exchange(0, std::memory_order_seq_cst);
      unlock(r);
      r->r_wakeups.fetch_add(1, std::memory_order_relaxed);
    }
    int32_t idle = 0;
    if (!r->runner.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
      // The producer runs the backlog itself at a drain: wait until it is
      // done (it broadcasts then), and go on from where it stopped.
      lock(r);
      while (r->runner.load(std::memory_order_acquire) != 0) wait_done_for(r, 1);
      unlock(r);
      continue;
    }
    // Packets may have run on the producer since this thread last ran.
    pos = r->tail.load(std::memory_order_relaxed);
    h = r->head.load(std::memory_order_acquire);
    const uint64_t t0 = r->prof ? now_ns() : 0;
    pos = run_packets(r, pos, h);
    r->runner.store(0, std::memory_order_release);
    if (r->prof) r->r_busy_ns.fetch_add(now_ns() - t0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (r->waiters.load(std::memory_order_seq_cst)) broadcast_done(r);
  }
  return nullptr;
}

}  // namespace

bool rec_ring_start(rec_ring *r, uint64_t cap, uint8_t prof, const char **why) {
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&r->cv_done, &ca);
  pthread_condattr_destroy(&ca);
  pthread_cond_init(&r->cv_work, nullptr);
  r->prof = prof;
  r->ring = static_cast<uint8_t *>(std::aligned_alloc(64, cap));
  if (!r->ring) {
    *why = "memory";
    return false;
  }
  r->ring_cap = cap;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 * kMB);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(&r->thread, &attr, run, r);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::free(r->ring);
    r->ring = nullptr;
    r->ring_cap = 0;
    *why = "thread";
    return false;
  }
  lock(r);
  while (!r->running.load(std::memory_order_acquire)) wait_done_for(r, 10);
  unlock(r);
  return true;
}

void rec_ring_publish(rec_ring *r) {
  r->published = r->woken = r->wpos;
  r->head.exchange(r->wpos, std::memory_order_seq_cst);
  if (r->asleep.load(std::memory_order_seq_cst)) {
    lock(r);
    pthread_cond_signal(&r->cv_work);
    unlock(r);
  }
}

void rec_ring_publish_step(rec_ring *r) {
  r->published = r->wpos;
  r->head.exchange(r->wpos, std::memory_order_seq_cst);
  // Awake, the recorder reads head again before it sleeps (head is written
  // before asleep is read, as in rec_ring_publish), so it runs this too.
  if (!r->asleep.load(std::memory_order_seq_cst)) {
    r->woken = r->wpos;
    return;
  }
  if (r->wpos - r->woken < REC_WAKE_STEP) return;
  r->woken = r->wpos;
  lock(r);
  pthread_cond_signal(&r->cv_work);
  unlock(r);
}

namespace {
// Wakes a recorder that sleeps with published packets behind (published by
// the rule without a wake-up): for waits of threads other than the producer.
void kick(rec_ring *r) {
  if (!r->asleep.load(std::memory_order_seq_cst)) return;
  lock(r);
  pthread_cond_signal(&r->cv_work);
  unlock(r);
}
}  // namespace

void rec_ring_wait_room(rec_ring *r, uint64_t bytes) {
  if (r->ring_cap >= bytes + r->wpos - r->tail_seen) return;
  r->tail_seen = r->tail.load(std::memory_order_acquire);
  if (r->ring_cap >= bytes + r->wpos - r->tail_seen) return;
  if (r->wpos != r->woken) rec_ring_publish(r);
  const uint64_t t0 = now_ns();
  vk_watch("the recorder (ring full)", 0);
  tail_waiter counted(r);
  lock(r);
  while (r->ring_cap < bytes + r->wpos - (r->tail_seen = r->tail.load(std::memory_order_acquire)))
    wait_done_for(r, 1);
  unlock(r);
  vk_watch(nullptr, 0);
  r->st.ring_full_waits++;
  r->st.ring_full_ns += now_ns() - t0;
}

bool rec_ring_rewind(rec_ring *r) {
  const uint64_t off = r->wpos & (r->ring_cap - 1);
  if (off == 0) return false;
  const uint64_t rest = r->ring_cap - off;
  if (r->ring_cap < rest + r->wpos - r->tail_seen) {
    r->tail_seen = r->tail.load(std::memory_order_acquire);
    if (r->ring_cap < rest + r->wpos - r->tail_seen) return false;
  }
  rec_packet *f = reinterpret_cast<rec_packet *>(r->ring + off);
  f->function = 0;
  f->size = uint32_t(rest);
  r->wpos += rest;
  return true;
}

void *rec_ring_push_slow(rec_ring *r, rec_run_fn fn, uint64_t size) {
  if (size > r->ring_cap / 4) {
    rt_fatal_msg("[vk] recorder: a packet of %llu bytes does not fit the ring\n", (unsigned long long)size);
    rt_fatal_trace();
  }
  uint64_t off = r->wpos & (r->ring_cap - 1);
  if (off + size > r->ring_cap) {
    // A packet is never split across the ring's end: the rest of the ring
    // becomes a filler that the recorder steps over.
    const uint64_t rest = r->ring_cap - off;
    rec_ring_wait_room(r, rest);
    rec_packet *f = reinterpret_cast<rec_packet *>(r->ring + off);
    f->function = 0;
    f->size = uint32_t(rest);
    r->wpos += rest;
    off = 0;
  }
  rec_ring_wait_room(r, size);
  rec_packet *p = reinterpret_cast<rec_packet *>(r->ring + off);
  p->function = reinterpret_cast<uint64_t>(fn);
  p->size = uint32_t(size);
  r->wpos += size;
  r->st.packets++;
  r->st.bytes += size;
  return r->ring + off + REC_HEADER;
}

bool rec_ring_running_packets(void) { return t_running_packets; }

void rec_ring_drain(rec_ring *r) {
  const uint64_t target = r->wpos;
  if (r->tail.load(std::memory_order_acquire) >= target) return;
  // Published, so that `head` never lags what has run; but no wake-up: the
  // recorder is only woken when this thread cannot take the packets over.
  r->published = r->woken = target;
  r->head.exchange(target, std::memory_order_seq_cst);
  int32_t idle = 0;
  if (r->runner.compare_exchange_strong(idle, 2, std::memory_order_acq_rel)) {
    const uint64_t t0 = now_ns();
    run_packets(r, r->tail.load(std::memory_order_relaxed), target);
    r->runner.store(0, std::memory_order_release);
    // The recorder may wait for `runner`, other threads for `tail`.
    broadcast_done(r);
    const uint64_t dt = now_ns() - t0;
    if (r->prof) r->r_busy_ns.fetch_add(dt, std::memory_order_relaxed);
    r->st.drains++;
    r->st.drain_ns += dt;
    return;
  }
  kick(r);
  const uint64_t start_tail = r->tail.load(std::memory_order_acquire);
  if (start_tail >= target) return;
  const uint64_t t0 = now_ns();
  vk_watch("the recorder (drain)", target);
  tail_waiter counted(r);
  lock(r);
  while (r->tail.load(std::memory_order_acquire) < target) wait_done_for(r, 2);
  unlock(r);
  vk_watch(nullptr, 0);
  const uint64_t dt = now_ns() - t0;
  r->st.drains++;
  r->st.drain_ns += dt;
  if (dt > kSlowWaitNs && g_slow_drain_lines.fetch_add(1, std::memory_order_relaxed) < 20)
    rlog("[vk] recorder: a drain took %llu ms (%llu KB of packets behind)\n", (unsigned long long)(dt / 1000000),
         (unsigned long long)((target - start_tail) / 1024));
}

bool rec_ring_drain_published(rec_ring *r, uint64_t limit_ns) {
  if (t_running_packets || (r->ring_cap && pthread_equal(pthread_self(), r->thread))) return true;
  const uint64_t target = r->head.load(std::memory_order_acquire);
  if (r->tail.load(std::memory_order_acquire) >= target) return true;
  const uint64_t t0 = now_ns();
  bool ok = true;
  tail_waiter counted(r);
  kick(r);
  lock(r);
  while (r->tail.load(std::memory_order_acquire) < target) {
    if (now_ns() - t0 >= limit_ns) {
      ok = false;
      break;
    }
    wait_done_for(r, 2);
  }
  unlock(r);
  return ok;
}

void rec_ring_producer_stats_take(rec_ring *r, rec_stats *out) {
  out->packets = r->st.packets;
  out->bytes = r->st.bytes;
  out->enqueue_ns = r->st.enqueue_ns;
  out->drains = r->st.drains;
  out->drain_ns = r->st.drain_ns;
  out->ring_full_waits = r->st.ring_full_waits;
  out->ring_full_ns = r->st.ring_full_ns;
  r->st = rec_producer_stats{};
  out->busy_ns = r->r_busy_ns.exchange(0);
  out->wakeups = r->r_wakeups.exchange(0);
}

// ---------------------------------------------------------------------------

rec_decision rec_decide(const char *recorder, const char *mb, uint32_t vendor) {
  rec_decision d{true, 16 * kMB, ""};
  const bool set = recorder && *recorder;
  if (set ? std::atoi(recorder) == 0 : vendor == 0x13B5) {
    d.on = false;
    if (!set) d.note = " (Mali driver)";
  }
  if (mb && *mb) {
    const long n = std::atol(mb);
    if (n > 0) d.cap = uint64_t(n) * kMB;
  }
  // Round down to a power of two.
  while (d.cap & (d.cap - 1)) d.cap &= d.cap - 1;
  return d;
}

void rec_init(uint8_t prof) {
  std::call_once(g_init_once, [prof] {
    if (g_rec.on.load() != -1) return;
    g_rec.ring.prof = prof;
    const rec_decision d =
        rec_decide(getenv("CORVHOST_VK_RECORDER"), getenv("CORVHOST_VK_RECORDER_MB"), g_vk.props.vendorID);
    int on = 0;
    if (d.on) {
      const char *why = "";
      if (rec_ring_start(&g_rec.ring, d.cap, prof, &why))
        on = 1;
      else
        rlog("[vk] recorder thread: could not start (%s): Vulkan calls on the render thread\n", why);
    }
    g_rec.ring.st = rec_producer_stats{};
    const char *note = on ? (rec_wait_pipes() ? " (draws wait for their pipelines)" : "") : d.note;
    rlog("[vk] recorder thread %s%s\n", on ? "on" : "off", note);
    g_rec.on.store(on, std::memory_order_release);
  });
}

// The executor's start-up hands the device's profiling choice to the
// recorder; from here on every Vulkan call of the back end goes through it
// (unless CORVHOST_VK_RECORDER=0 or the driver rules it out).
void vk_exec_recorder_start(uint8_t prof) { rec_init(prof); }

bool rec_wait_pipes(void) {
  int32_t w = g_rec.wait_pipes.load(std::memory_order_relaxed);
  if (w < 0) {
    const char *v = getenv("CORVHOST_VK_RECORDER_WAIT_PIPES");
    w = v && std::atoi(v) != 0 ? 1 : 0;
    g_rec.wait_pipes.store(w, std::memory_order_relaxed);
  }
  return w > 0;
}

void rec_set_pipe_resolver(rec_pipe_resolver fn) { g_pipe_resolve = fn; }
rec_pipe_resolver rec_pipe_resolver_get(void) { return g_pipe_resolve; }

uint64_t rec_prof_now(void) { return now_ns() | 1; }

void rec_enqueue_end_slow(uint64_t t0, bool publish_now) {
  rec_ring *r = &g_rec.ring;
  if (publish_now) {
    if (r->wpos != r->woken) rec_ring_publish(r);
  } else if (r->wpos - r->published >= REC_PUBLISH_STEP) {
    rec_ring_publish_step(r);
  }
  r->st.enqueue_ns += now_ns() - (t0 & ~uint64_t(1));
}

void rec_wake_waiters(void) {
  if (rec_on()) broadcast_done(&g_rec.ring);
}

uint64_t rec_submitted(void) { return g_rec.submitted.load(std::memory_order_acquire); }
uint64_t rec_presents_queued(void) { return g_rec.presents_queued.load(std::memory_order_relaxed); }

void rec_note_submitted(uint64_t value) {
  g_rec.submitted.store(value, std::memory_order_release);
  rec_wake_waiters();
}

void rec_note_present_done(void) {
  g_rec.presents_done.fetch_add(1, std::memory_order_acq_rel);
  rec_wake_waiters();
}

namespace {
// The common wait of rec_wait_submitted and rec_wait_presents.
void wait_counter(std::atomic<uint64_t> &counter, uint64_t target, const char *watch, const char *what,
                  std::atomic<uint64_t> &waits, std::atomic<uint64_t> &wait_ns) {
  if (!rec_on() || counter.load(std::memory_order_acquire) >= target) return;
  rec_ring *r = &g_rec.ring;
  const uint64_t t0 = now_ns();
  vk_watch(watch, target);
  kick(r);
  lock(r);
  while (counter.load(std::memory_order_acquire) < target) wait_done_for(r, 2);
  unlock(r);
  vk_watch(nullptr, 0);
  const uint64_t dt = now_ns() - t0;
  waits.fetch_add(1, std::memory_order_relaxed);
  wait_ns.fetch_add(dt, std::memory_order_relaxed);
  if (dt > kSlowWaitNs && g_slow_wait_lines.fetch_add(1, std::memory_order_relaxed) < 20)
    rlog("[vk] recorder: a wait for %s took %llu ms\n", what, (unsigned long long)(dt / 1000000));
}
}  // namespace

void rec_wait_submitted(uint64_t value) {
  wait_counter(g_rec.submitted, value, "the recorder (submission)", "a submission", g_rec.a_seq_waits,
               g_rec.a_seq_wait_ns);
}

void rec_wait_presents(uint64_t count) {
  wait_counter(g_rec.presents_done, count, "the recorder (present)", "the last present", g_rec.a_present_waits,
               g_rec.a_present_wait_ns);
}

void rec_drain(void) {
  if (rec_on()) rec_ring_drain(&g_rec.ring);
}

void rec_drain_published(void) {
  if (rec_on()) rec_ring_drain_published(&g_rec.ring, 5000000000ull);
}

void rec_quit(void) {
  if (!rec_on()) return;
  g_rec.ring.quitting.exchange(1);
  rec_drain_published();
}

void rec_stats_take(rec_stats *out) {
  rec_ring_producer_stats_take(&g_rec.ring, out);
  out->submit_ns = g_rec.r_submit_ns.exchange(0);
  out->seq_waits = g_rec.a_seq_waits.exchange(0);
  out->seq_wait_ns = g_rec.a_seq_wait_ns.exchange(0);
  out->present_waits = g_rec.a_present_waits.exchange(0);
  out->present_wait_ns = g_rec.a_present_wait_ns.exchange(0);
  out->set_allocs = g_rec.r_set_allocs.exchange(0);
  out->set_calls = g_rec.r_set_calls.exchange(0);
  out->sets_fresh = g_rec.r_sets_fresh.exchange(0);
  out->pool_resets = g_rec.r_pool_resets.exchange(0);
  out->pool_reset_ns = g_rec.r_pool_reset_ns.exchange(0);
  out->pipe_waits = g_rec.r_pipe_waits.exchange(0);
  out->pipe_wait_ns = g_rec.r_pipe_wait_ns.exchange(0);
  out->dropped = g_rec.r_dropped.exchange(0);
}

void rec_vk_fatal(const char *call, int result, const char *file, int line) {
  if (result == VK_ERROR_DEVICE_LOST) vk_device_fault_report();
  rt_fatal_msg("%s failed: %d (%s:%d)\n", call, result, file, line);
  rt_fatal_trace();
}
