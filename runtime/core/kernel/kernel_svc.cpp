/*
 * Carries out the guest's supervisor calls: rt_svc takes the guest context and call number,
 * svc_impl picks a handler, and the handler reads its arguments from x[] and puts a result code
 * and outputs back there. Blocking calls meet under g_klock: a waiter writes kind, address and tag
 * into its own thread record and queues itself, and a waker picks the best match and ends that
 * wait. Mutex and key words live in guest memory, where running threads change them without the
 * lock, so they are touched atomically. A waiter therefore queues first and reads the word
 * afterwards. Long waits also watch g_rt_unwind, so that rt_svc reaches its closing unwind point.
 */
#include "kernel_svc.h"

#include <execinfo.h>
#include <sched.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_objects.h"
#include "kernel_thread.h"
#include "platform/plat_clock.h"
#include "platform/plat_mem.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"
#include "rt_time.h"
#include "core/frames/rt_vsync.h"

RT_LOG_DEFINE(klog, "[kernel] ")
RT_LOG_DEFINE(guest_log, "[guest] ")
RT_LOG_DEFINE(evt_log, "[evt] ")
RT_LOG_DEFINE(slow_log, "[slow] ")
RT_LOG_DEFINE(prof_log, "[svcprof] ")
RT_LOG_DEFINE(trace_log, "[svc] ")
RT_LOG_DEFINE(vsync_log, "[vsync-bt] ")

// IPC entry points; a build without the IPC layer serves no port.
uint32_t ipc_connect_named_port(const char *name) __attribute__((weak));
// A weak function that nothing defines has a null address, so the callers below test the pointer
// before they call it.
uint32_t ipc_handle_request(guest_context *ctx, uint32_t handle) __attribute__((weak));
uint32_t ipc_handle_request_sized(guest_context *ctx, uint32_t handle, uint64_t size) __attribute__((weak));

namespace {

// MUTEX_WAITERS is or'ed onto the tag of a mutex's owner while others wait: owner 0x105 with
// waiters reads 0x40000105. NO_INDEX goes into x1 when WaitSynchronization ends without a
// signalled handle.
enum : uint32_t { MUTEX_WAITERS = 0x40000000u, NO_INDEX = 0xFFFFFFFFu };

uint32_t *word_at(uint64_t addr) { return static_cast<uint32_t *>(guest_ptr(addr)); }
// Sequentially consistent on purpose. ArbitrateLock queues and then reads the word,
// ArbitrateUnlock clears the word and then looks at the queue; under a weaker order each could
// miss the other's step and the waiter would sleep on a free mutex.
uint32_t load_word(uint64_t addr) { return __atomic_load_n(word_at(addr), __ATOMIC_SEQ_CST); }
uint32_t xchg_word(uint64_t addr, uint32_t v) { return __atomic_exchange_n(word_at(addr), v, __ATOMIC_SEQ_CST); }
// The strong form of the exchange: false means the word really held something else. The value
// found is not passed back, so callers that loop load the word again.
bool cas_word(uint64_t addr, uint32_t expect, uint32_t v) {
  return __atomic_compare_exchange_n(word_at(addr), &expect, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Any non-empty value switches a flag on, "0" included.
int env_flag(const char *name) {
  const char *e = getenv(name);
  return (e && *e) ? 1 : 0;
}

// Read once, at the first call; later changes to the environment have no effect.
bool prof_svc_on() {
  static const int v = env_flag("CORVHOST_PROF_SVC");
  return v;
}

bool trace_svc_on() {
  static const int v = env_flag("CORVHOST_TRACE_SVC");
  return v;
}

// The best waiter of a kind on an address: smallest priority number, and on
// equal priority the one that has waited longest (the list is oldest first).
// g_klock held.
kthread *best_waiter(uint32_t kind, uint64_t addr, int *count) {
  kthread *best = nullptr;
  int n = 0;
  for (kthread *t = g_waitlist_head; t; t = t->wl_next) {
    if (t->wait_kind != kind || t->wait_addr != addr) continue;
    n++;
    // The strict comparison keeps the older thread on a tie: priorities 44, 40, 40 in list order
    // give the second thread.
    if (!best || t->priority < best->priority) best = t;
  }
  // The count includes the thread returned, so 2 or more means somebody is still queued after it
  // is served.
  if (count) *count = n;
  return best;
}

void end_wait(kthread *t, uint32_t result) { kthread_end_wait(t, result); }

// Gives the mutex at addr to its best waiter, or frees it. g_klock held.
void hand_mutex_on(uint64_t addr) {
  int n = 0;
  kthread *w = best_waiter(KWAIT_MUTEX, addr, &n);
  if (w) {
    // The word is written before the wait ends, because a spinning waiter can return without
    // taking g_klock and must already find its tag there. With one waiter tagged 0x105 the word
    // becomes 0x105; with two it becomes 0x40000105, so that the new owner's unlock comes back to
    // the kernel for the other.
    xchg_word(addr, w->tag | (n >= 2 ? MUTEX_WAITERS : 0));
    end_wait(w, KRESULT_OK);
  } else {
    xchg_word(addr, 0);
  }
}

// A waiter queued itself on addr while ArbitrateUnlock freed the word without
// the lock: it saw the mutex held, so it is given the mutex now, unless a
// running thread took the free word first, whose unlock then hands it on.
// g_klock held.
void give_freed_mutex(uint64_t addr) {
  int n = 0;
  kthread *w = best_waiter(KWAIT_MUTEX, addr, &n);
  // The waiter may have left the queue before g_klock was obtained here, for instance because
  // ArbitrateLock saw the freed word and cancelled its wait.
  if (!w) return;
  for (;;) {
    const uint32_t m = load_word(addr);
    if (m == 0) {
      // A failed exchange means a running thread took the free word in between; the next round
      // then treats it as the owner.
      if (!cas_word(addr, 0, w->tag | (n >= 2 ? MUTEX_WAITERS : 0))) continue;
      end_wait(w, KRESULT_OK);
      return;
    }
    // The mutex has an owner, so w stays queued and the waiters bit has to be in the word before
    // returning: without it the owner would unlock in user space and w would not be woken. If the
    // word changes during the exchange, the loop looks again.
    if ((m & MUTEX_WAITERS) || cas_word(addr, m, m | MUTEX_WAITERS)) return;
  }
}

// How long ArbitrateLock watches a held mutex before it queues the caller:
// long enough for a short critical section on another core to end, so that
// the lock passes between running threads without a sleep and a wake-up.
enum { MUTEX_SPIN_ROUNDS = 2000, MUTEX_SPIN_YIELD = 64 };

// Keys once waited on with a timeout: their periodic waits would flood the
// trace ring, so they are left out of it. g_klock held.
uint64_t kt_timed[16];
int kt_timed_n = 0;

bool key_is_timed(uint64_t key) {
  for (int i = 0; i < kt_timed_n; i++)
    if (kt_timed[i] == key) return true;
  return false;
}

void remember_timed_key(uint64_t key) {
  // A full table takes no more keys: a 17th key stays in the trace. Entries are not removed, so a
  // key that got in stays out of the trace for the rest of the process.
  if (key_is_timed(key) || kt_timed_n >= 16) return;
  kt_timed[kt_timed_n++] = key;
}

// Waiting needs a thread record to queue, which a host thread lacks. Callers that get null answer
// KRESULT_INVALID_HANDLE.
kthread *need_thread(const char *what) {
  kthread *t = kernel_current_thread();
  if (!t) RT_LOG_CAPPED(10, klog, "%s from a host thread: no thread record to wait on\n", what);
  return t;
}

// Returns 0 when the sum wraps past 64 bits, and 0 stands for no deadline, as it does for a
// negative timeout in WaitSynchronization. With now = 1000 and a timeout of 500 the result is
// 1500.
uint64_t deadline_after(int64_t timeout_ns) {
  const uint64_t now = plat_now_ns();
  uint64_t d = now + static_cast<uint64_t>(timeout_ns);
  return d < now ? 0 : d;
}

// ---- memory ----

void svc_set_heap_size(guest_context *ctx) {
  // The size arrives in x1, which on success is overwritten with the heap's base. The base is
  // fixed, so a resize replaces the one heap region; size 0 removes it and still succeeds.
  if (!kernel_set_heap_size(ctx->x[1])) {
    ctx->x[0] = KRESULT_OUT_OF_MEMORY;
    return;
  }
  ctx->x[0] = 0;
  ctx->x[1] = GUEST_HEAP_BASE;
}

// Mapping is done by copying: dst receives the bytes of src here, and svc_unmap_memory copies them
// back. Between the two calls the ranges are separate memory.
void svc_map_memory(guest_context *ctx) {
  const uint64_t dst = ctx->x[0], src = ctx->x[1], size = ctx->x[2];
  // Committed here because the copy writes to dst before region_add, which commits as well, gets
  // to run.
  plat_commit(dst, size);
  memcpy(guest_ptr(dst), guest_ptr(src), size);
  region_add(dst, size, KMEM_STACK, KPERM_RW);
  ctx->x[0] = 0;
}

void svc_unmap_memory(guest_context *ctx) {
  const uint64_t dst = ctx->x[0], src = ctx->x[1], size = ctx->x[2];
  // The contents go back to src before the region entry is dropped, so what the game wrote at dst
  // survives the unmap.
  memcpy(guest_ptr(src), guest_ptr(dst), size);
  region_remove(dst);
  ctx->x[0] = 0;
}

// x0 is where the guest wants the answer and x2 the address asked about. An address in no region
// describes the gap around it: with regions 0x1000 to 0x2000 and one from 0x5000, asking for
// 0x3000 gives base 0x2000, size 0x3000, type 0.
void svc_query_memory(guest_context *ctx) {
  const kregion r = region_query(ctx->x[2]);
  // Zeroed first, so fields not set below reach the guest as 0.
  kmemory_info info{};
  info.base = r.base;
  info.size = r.size;
  info.type = r.type;
  info.perm = r.perm;
  memcpy(guest_ptr(ctx->x[0]), &info, sizeof info);
  ctx->x[0] = 0;
  ctx->x[1] = 0;
}

// Only the handle lookup and the write of s->addr hold g_klock. The object stays valid in between
// because closing a handle empties its slot without freeing the object.
void svc_map_shared_memory(guest_context *ctx) {
  const uint32_t h = static_cast<uint32_t>(ctx->x[0]);
  const uint64_t addr = ctx->x[1], size = ctx->x[2];
  pthread_mutex_lock(&g_klock);
  kobject *o = handle_get(h);
  kshared_memory *s = o && o->kind == KOBJ_SHARED_MEMORY ? static_cast<kshared_memory *>(o) : nullptr;
  pthread_mutex_unlock(&g_klock);
  if (!s) {
    ctx->x[0] = KRESULT_INVALID_HANDLE;
    return;
  }
  plat_commit(addr, size);
  memset(guest_ptr(addr), 0, size);
  pthread_mutex_lock(&g_klock);
  s->addr = addr;
  pthread_mutex_unlock(&g_klock);
  region_add(addr, size, KMEM_SHARED, KPERM_RW);
  // Runs last: the callback receives nothing but the object, so the range must be committed,
  // cleared and recorded in s->addr before it can use the mapping.
  if (s->map_cb) s->map_cb(s);
  ctx->x[0] = 0;
}

void svc_map_physical_memory(guest_context *ctx) {
  const uint64_t addr = ctx->x[0], size = ctx->x[1];
  plat_commit(addr, size);
  // Clearing matters when an address is mapped again: unmapping (call 0x2D) only drops the region
  // entry, so the old bytes may still be there.
  memset(guest_ptr(addr), 0, size);
  region_add(addr, size, KMEM_PHYSICAL, KPERM_RW);
  ctx->x[0] = 0;
}

// ---- threads ----

void svc_create_thread(guest_context *ctx) {
  const uint64_t entry = ctx->x[1], arg = ctx->x[2], stack = ctx->x[3];
  const int32_t prio = static_cast<int32_t>(ctx->x[4]), core = static_cast<int32_t>(ctx->x[5]);
  uint32_t result = 0;
  // On failure the reason comes back through result and x1 is set to 0, so no stale handle is left
  // there. The thread created here waits for StartThread.
  kthread *t = kernel_create_thread(entry, arg, stack, prio, core, &result);
  if (!t) {
    ctx->x[0] = result;
    ctx->x[1] = 0;
    return;
  }
  klog("CreateThread entry=%llx stack=%llx prio=%d -> %x\n", static_cast<unsigned long long>(entry),
       static_cast<unsigned long long>(stack), prio, t->handle);
  ctx->x[0] = 0;
  ctx->x[1] = t->handle;
}

// Caller holds g_klock. The current-thread handle resolves to the caller's own record, and to null
// on a host thread. A handle of another kind also gives null, so the cast is reached only for a
// real thread record.
kthread *thread_of(uint32_t h) {
  kobject *o = handle_get(h);
  return o && o->kind == KOBJ_THREAD ? static_cast<kthread *>(o) : nullptr;
}

void svc_start_thread(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  kthread *t = thread_of(static_cast<uint32_t>(ctx->x[0]));
  pthread_mutex_unlock(&g_klock);
  if (!t) {
    ctx->x[0] = KRESULT_INVALID_HANDLE;
    return;
  }
  // A second start would give one record two host threads.
  ctx->x[0] = thread_start(t) ? KRESULT_OK : KRESULT_INVALID_STATE;
}

} // namespace

// Needs now <= end, since the difference is unsigned; the sleep loop returns first when now has
// reached end. Comparing the difference, and not now + kSleepSliceNs, keeps the test right when
// end is UINT64_MAX.
uint64_t kernel_sleep_slice_end(uint64_t now, uint64_t end) {
  return end - now > kSleepSliceNs ? now + kSleepSliceNs : end;
}

namespace {

void svc_sleep_thread(guest_context *ctx) {
  const int64_t ns = static_cast<int64_t>(ctx->x[0]);
  // Zero and negative times only give up the core; no deadline is formed from them.
  if (ns <= 0) {
    sched_yield();
    return;
  }
  const uint64_t deadline = deadline_after(ns);
  // A deadline that wrapped becomes the largest time, in effect an endless sleep that only an
  // unwind ends.
  const uint64_t end = deadline ? deadline : UINT64_MAX;
  for (;;) {
    // Looked at once per slice, so a long sleep notices an unwind after at most about one slice
    // instead of at its end.
    if (g_rt_unwind.load(std::memory_order_acquire)) return;
    const uint64_t now = plat_now_ns();
    if (now >= end) return;
    plat_sleep_until_ns(kernel_sleep_slice_end(now, end));
    // Adds the time measured, not the time asked for, so an early or late wake-up is counted as it
    // happened.
    g_blocked_ns += plat_now_ns() - now;
  }
}

void svc_get_thread_priority(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  // x1 carries the handle in and the priority out, so the lookup has to come before the write.
  kthread *t = thread_of(static_cast<uint32_t>(ctx->x[1]));
  ctx->x[0] = t ? KRESULT_OK : KRESULT_INVALID_HANDLE;
  ctx->x[1] = t ? static_cast<uint32_t>(t->priority) : 0;
  pthread_mutex_unlock(&g_klock);
}

void svc_set_thread_priority(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  kthread *t = thread_of(static_cast<uint32_t>(ctx->x[0]));
  // Takes effect for threads already queued too: the wait list is not sorted by priority,
  // best_waiter compares priorities at each wake-up.
  if (t) t->priority = static_cast<int32_t>(ctx->x[1]);
  ctx->x[0] = t ? KRESULT_OK : KRESULT_INVALID_HANDLE;
  pthread_mutex_unlock(&g_klock);
}

void svc_get_thread_core_mask(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  kthread *t = thread_of(static_cast<uint32_t>(ctx->x[2]));
  ctx->x[0] = t ? KRESULT_OK : KRESULT_INVALID_HANDLE;
  // Sign-extended to 64 bits: a core of -2 is returned as 0xFFFFFFFFFFFFFFFE. The mask in x2 is
  // the fixed 0xF, cores 0 to 3, whichever thread was asked about, and it overwrites the handle
  // read above.
  ctx->x[1] = t ? static_cast<uint64_t>(static_cast<int64_t>(t->core)) : 0;
  ctx->x[2] = 0xF;
  pthread_mutex_unlock(&g_klock);
}

void svc_get_thread_id(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  kthread *t = thread_of(static_cast<uint32_t>(ctx->x[1]));
  ctx->x[0] = t ? KRESULT_OK : KRESULT_INVALID_HANDLE;
  ctx->x[1] = t ? t->id : 0;
  pthread_mutex_unlock(&g_klock);
}

// ---- events and handles ----

kobject *event_of(uint32_t h) {
  // A writable and a readable handle name the same object, so either one is accepted here.
  kobject *o = handle_get(h);
  return o && o->kind == KOBJ_EVENT ? o : nullptr;
}

void svc_signal_event(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  kobject *e = event_of(static_cast<uint32_t>(ctx->x[0]));
  // The flag stays set after the waiters wake; it takes ClearEvent or ResetSignal to lower it, so
  // a thread that starts waiting later returns at once.
  if (e) kernel_signal(e);
  ctx->x[0] = e ? KRESULT_OK : KRESULT_INVALID_HANDLE;
  pthread_mutex_unlock(&g_klock);
}

void svc_clear_event(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  kobject *e = event_of(static_cast<uint32_t>(ctx->x[0]));
  if (e) e->signalled = 0;
  ctx->x[0] = e ? KRESULT_OK : KRESULT_INVALID_HANDLE;
  pthread_mutex_unlock(&g_klock);
}

// Unlike ClearEvent, this fails with KRESULT_INVALID_STATE when the event is not set. Test and
// clear share one hold of g_klock, so of two threads resetting one signal exactly one succeeds.
void svc_reset_signal(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  kobject *e = event_of(static_cast<uint32_t>(ctx->x[0]));
  if (!e) {
    ctx->x[0] = KRESULT_INVALID_HANDLE;
  } else if (e->signalled) {
    e->signalled = 0;
    ctx->x[0] = 0;
  } else {
    ctx->x[0] = KRESULT_INVALID_STATE;
  }
  pthread_mutex_unlock(&g_klock);
}

void svc_create_transfer_memory(guest_context *ctx) {
  uint32_t h = 0;
  // Only address and size are recorded; the region table is not changed.
  kernel_create_transfer_memory(ctx->x[1], ctx->x[2], &h);
  ctx->x[0] = 0;
  ctx->x[1] = h;
}

void svc_close_handle(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  kernel_close_handle_locked(static_cast<uint32_t>(ctx->x[0]));
  pthread_mutex_unlock(&g_klock);
  ctx->x[0] = 0;
}

void svc_cancel_synchronization(guest_context *ctx) {
  pthread_mutex_lock(&g_klock);
  kthread *t = thread_of(static_cast<uint32_t>(ctx->x[0]));
  if (t) {
    // The request stays pending if the thread is not waiting: its next WaitSynchronization that
    // would have to sleep returns KRESULT_CANCELLED. A signalled handle or a zero timeout is
    // answered first and leaves the request pending.
    t->cancel_pending = 1;
    pthread_cond_signal(&t->cv);
  }
  ctx->x[0] = t ? KRESULT_OK : KRESULT_INVALID_HANDLE;
  pthread_mutex_unlock(&g_klock);
}

void svc_create_event(guest_context *ctx) {
  kevent *e = kernel_create_event();
  // kernel_new_handle takes g_klock itself, so the lock must not be held here. Both handles name
  // one object, whose handle_count becomes 2.
  const uint32_t w = kernel_new_handle(e), r = kernel_new_handle(e);
  if (prof_svc_on())
    evt_log("guest w=%llx r=%llx lr=%llx\n", static_cast<unsigned long long>(w), static_cast<unsigned long long>(r),
            static_cast<unsigned long long>(ctx->x[30]));
  ctx->x[0] = 0;
  ctx->x[1] = w;
  ctx->x[2] = r;
}

// ---- waits ----

bool vsync_bt_on() {
  static const int v = env_flag("CORVHOST_VSYNC_BT");
  return v;
}

// Who waits on the vsync event, with a host backtrace; twice per process.
void vsync_backtrace(guest_context *ctx, uint64_t array, int32_t count, int64_t timeout) {
  static std::atomic<int> shown{0};
  const uint32_t vsync = g_vsync_handle.load(std::memory_order_relaxed);
  if (!vsync) return;
  bool found = false;
  for (int32_t i = 0; i < count && !found; i++) {
    uint32_t h;
    memcpy(&h, guest_ptr(array + 4ull * i), 4);
    found = h == vsync;
  }
  // The counter moves only for waits that include the vsync handle, because the first test cuts
  // the second off.
  if (!found || shown.fetch_add(1) >= 2) return;
  vsync_log("wait on vsync (%d handles, timeout %lld) lr %llx:\n", count, static_cast<long long>(timeout),
            static_cast<unsigned long long>(ctx->x[30]));
  void *frames[32];
  backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
}

// Waits until one of the handles is signalled. Each pass tests every handle afresh, then a zero
// timeout, a pending cancel and an unwind, and only then sleeps; every signal wakes all sync
// waiters, so waking up proves nothing until the objects are tested again.
void svc_wait_synchronization(guest_context *ctx) {
  const uint64_t array = ctx->x[1];
  // A negative count is taken as 0: with no handles the wait can end only by timeout, cancel or
  // unwind.
  const int32_t count = static_cast<int32_t>(ctx->x[2]) < 0 ? 0 : static_cast<int32_t>(ctx->x[2]);
  const int64_t timeout = static_cast<int64_t>(ctx->x[3]);
  if (vsync_bt_on()) vsync_backtrace(ctx, array, count, timeout);
  kthread *self = kernel_current_thread();
  pthread_mutex_lock(&g_klock);
  // Fixed once, before the loop, so wake-ups meant for others do not lengthen the wait.
  const uint64_t deadline = timeout > 0 ? deadline_after(timeout) : 0;
  bool marked = false;
  uint32_t result = 0, index = NO_INDEX;
  for (;;) {
    bool done = false;
    for (int32_t i = 0; i < count; i++) {
      uint32_t h;
      memcpy(&h, guest_ptr(array + 4ull * i), 4);
      // Looked up again on every pass, so a handle closed during the wait ends it as invalid at
      // the next wake-up. The first decisive entry wins: {clear, set, set} returns index 1, while
      // {clear, invalid, set} returns KRESULT_INVALID_HANDLE without reaching the third.
      kobject *o = handle_get(h);
      if (!o) {
        result = KRESULT_INVALID_HANDLE;
        done = true;
        break;
      }
      if (o->signalled) {
        result = 0;
        index = static_cast<uint32_t>(i);
        done = true;
        break;
      }
    }
    if (done) break;
    if (timeout == 0) {
      result = KRESULT_TIMED_OUT;
      break;
    }
    if (self && self->cancel_pending) {
      // Consumed here, so one CancelSynchronization ends one wait.
      self->cancel_pending = 0;
      result = KRESULT_CANCELLED;
      break;
    }
    if (g_rt_unwind.load(std::memory_order_acquire)) {
      result = KRESULT_CANCELLED;
      break;
    }
    bool passed;
    if (self) {
      // The wait start is kept across wake-ups of one call: every signal
      // wakes all waiters to re-test, and the hang watch looks for one
      // unbroken wait.
      if (!marked) self->wait_start_ns = plat_now_ns();
      marked = true;
      self->in_sync_wait = 1;
      self->wait_handles = array;
      self->wait_count = count;
      // Queued before g_klock is given up in the wait, so a signal sent after the tests above
      // finds this thread on the list.
      kthread_syncwaiters_push(self);
      passed = kthread_cv_wait(&self->cv, deadline);
      kthread_syncwaiters_remove(self);
      self->in_sync_wait = 0;
    } else {
      // Host threads have no record and no condition variable of their own, so they share this
      // one.
      passed = kthread_cv_wait(&g_host_cv, deadline);
    }
    if (passed) {
      result = KRESULT_TIMED_OUT;
      break;
    }
  }
  if (self) {
    self->wait_handles = 0;
    self->wait_count = 0;
  }
  pthread_mutex_unlock(&g_klock);
  ctx->x[0] = result;
  ctx->x[1] = result == 0 ? index : NO_INDEX;
}

void svc_arbitrate_lock(guest_context *ctx) {
  const uint32_t owner = static_cast<uint32_t>(ctx->x[0]), tag = static_cast<uint32_t>(ctx->x[2]);
  const uint64_t addr = ctx->x[1];
  kthread *self = need_thread("ArbitrateLock");
  if (!self) {
    ctx->x[0] = KRESULT_INVALID_HANDLE;
    return;
  }
  // The value the game saw when it decided to call: the owner's tag with the waiters bit,
  // 0x40000101 for owner 0x101. Any other value means the situation has changed, and the game is
  // sent back with 0 to try again in user space.
  const uint32_t held = owner | MUTEX_WAITERS;
  // Watch the mutex a while before queueing: once the word no longer names
  // the owner the caller returns at once and the game takes the mutex in
  // user space, so a mutex shared by running threads passes between them
  // without sleeps and wake-ups. The caller is not a waiter yet: threads
  // already queued are handed the mutex first, in their order of priority
  // and age, and the caller takes its place in that order when it queues.
  // The watch yields the core now and then, so that where threads outnumber
  // cores it does not keep the owner from running.
  if (load_word(addr) == held) {
    for (int i = 0; i < MUTEX_SPIN_ROUNDS; i++) {
      // Yields on rounds 63, 127 and so on, 31 times in a full watch of 2000 rounds; the other
      // rounds only relax the core.
      if (i % MUTEX_SPIN_YIELD == MUTEX_SPIN_YIELD - 1)
        sched_yield();
      else
        plat_cpu_relax();
      const uint32_t word = load_word(addr);
      if (word != held) {
        ktrace_add(KT_ARB_LOCK, 0, addr, word, word, owner, tag);
        ctx->x[0] = 0;
        return;
      }
      if (g_rt_unwind.load(std::memory_order_relaxed)) break;
    }
  }
  pthread_mutex_lock(&g_klock);
  // Queued (and counted) before the word is read: an unlock that frees the
  // word without the lock then sees this waiter, or this read sees the
  // freed word.
  self->wait_kind = KWAIT_MUTEX;
  self->wait_addr = addr;
  self->tag = tag;
  kthread_arb_enqueue(self);
  const uint32_t word = load_word(addr);
  ktrace_add(KT_ARB_LOCK, 0, addr, word, word, owner, tag);
  uint32_t result = 0;
  if (word == held) {
    // A true result means the wait ended during the spin, with the answer in wait_result and
    // g_klock already released, hence the return without an unlock. Otherwise the lock is still
    // held and the thread goes on to sleep.
    if (kthread_arb_spin(self)) {
      result = self->wait_result;
      ktrace_add(KT_ARB_LOCK_END, 0, addr, load_word(addr), load_word(addr), owner, result);
      ctx->x[0] = result;
      return;
    }
    result = kthread_arb_sleep(self, -1);
    // A cancelled wait is reported as success: the mutex may not be the caller's, but the game
    // looks at the word again as after any other 0.
    if (result == KRESULT_CANCELLED) result = 0;
    const uint32_t now_word = load_word(addr);
    ktrace_add(KT_ARB_LOCK_END, 0, addr, now_word, now_word, owner, result);
  } else {
    // The owner changed or left before the caller was queued, so it leaves the queue and returns 0
    // for another try.
    kthread_arb_cancel(self);
  }
  pthread_mutex_unlock(&g_klock);
  ctx->x[0] = result;
}

void svc_arbitrate_unlock(guest_context *ctx) {
  const uint64_t addr = ctx->x[0];
  // Nobody queued: the word is freed without the kernel lock. A waiter that
  // queued itself meanwhile is seen by the second look and given the mutex.
  if (kmutex_queued(addr) == 0) {
    const uint32_t before = xchg_word(addr, 0);
    ktrace_add(KT_ARB_UNLOCK, 0, addr, before, 0, 0, 0);
    if (kmutex_queued(addr) != 0) {
      pthread_mutex_lock(&g_klock);
      give_freed_mutex(addr);
      pthread_mutex_unlock(&g_klock);
    }
    ctx->x[0] = 0;
    return;
  }
  pthread_mutex_lock(&g_klock);
  const uint32_t before = load_word(addr);
  // The queue is examined again under g_klock. If the waiters have gone since the count was read,
  // this simply writes 0 to the word.
  hand_mutex_on(addr);
  ktrace_add(KT_ARB_UNLOCK, 0, addr, before, load_word(addr), 0, 0);
  pthread_mutex_unlock(&g_klock);
  ctx->x[0] = 0;
}

int cv_late_wait_us() {
  static const int v = [] {
    const char *e = getenv("CORVHOST_DEBUG_CV_LATE_WAIT");
    // In microseconds; text that is not a number counts as 0, which means no delay.
    return e ? atoi(e) : 0;
  }();
  return v;
}

void svc_wait_process_wide_key(guest_context *ctx) {
  const uint64_t mutex = ctx->x[0], key = ctx->x[1];
  const uint32_t tag = static_cast<uint32_t>(ctx->x[2]);
  const int64_t timeout = static_cast<int64_t>(ctx->x[3]);
  if (int us = cv_late_wait_us(); us > 0) {
    struct timespec d = {us / 1000000, (us % 1000000) * 1000L};
    // nanosleep leaves the remaining time in d, so an interrupted delay continues with the rest
    // instead of starting over.
    while (nanosleep(&d, &d) == -1 && errno == EINTR) {
    }
  }
  kthread *self = need_thread("WaitProcessWideKeyAtomic");
  if (!self) {
    ctx->x[0] = KRESULT_INVALID_HANDLE;
    return;
  }
  pthread_mutex_lock(&g_klock);
  // Remembered before the test below, so even the first timed wait on a key stays out of the
  // trace.
  if (timeout >= 0) remember_timed_key(key);
  const bool traced = !key_is_timed(key);
  // A 1 in the key word tells signalling threads that somebody waits. It has to be there before
  // the mutex is passed on: the next owner may read the key at once in user space and skip its
  // signal call if it finds 0.
  const uint32_t key_before = xchg_word(key, 1);
  const uint32_t mutex_before = load_word(mutex);
  // The mutex is released and the caller queued under one hold of g_klock, which
  // SignalProcessWideKey also takes, so no signal can fall between the two steps.
  hand_mutex_on(mutex);
  if (traced) ktrace_add(KT_CV_WAIT, key, mutex, key_before, mutex_before, load_word(mutex), 0);
  self->wait_kind = KWAIT_CONDVAR;
  self->wait_addr = key;
  // Kept because the signalling thread moves this waiter over to the mutex's queue. A waiter woken
  // by a signal thus already owns the mutex when it returns.
  self->mutex_addr = mutex;
  self->tag = tag;
  const uint32_t result = kthread_arb_block(self, timeout < 0 ? -1 : timeout);
  if (traced) ktrace_add(KT_CV_WAIT_END, key, mutex, load_word(key), load_word(mutex), result, 0);
  pthread_mutex_unlock(&g_klock);
  ctx->x[0] = result;
}

// Moves up to count waiters, or all of them when count is 0 or less, from the key to their
// mutexes. With three waiters, count 2 and the mutex held by 0x101, two are requeued, the mutex
// word becomes 0x40000101 and the key stays 1 for the third.
void svc_signal_process_wide_key(guest_context *ctx) {
  const uint64_t key = ctx->x[0];
  const int32_t count = static_cast<int32_t>(ctx->x[1]);
  pthread_mutex_lock(&g_klock);
  const uint32_t before = load_word(key);
  uint32_t taken = 0;
  if (!g_waitlist_head) {
    xchg_word(key, 0);
  } else {
    for (;;) {
      kthread *w = best_waiter(KWAIT_CONDVAR, key, nullptr);
      if (!w) break;
      w->wait_result = 0;
      // A mutex waiter (counted) before the word is read, so that an unlock
      // freeing the word without the lock sees it; the owner's unlock hands
      // the mutex to it.
      kthread_wait_for_mutex(w, w->mutex_addr);
      for (;;) {
        const uint32_t m = load_word(w->mutex_addr);
        if (m == 0) {
          // A free mutex goes straight to w, tag first and wake-up second. If another thread takes
          // the word first, the loop comes round and treats it as held.
          if (!cas_word(w->mutex_addr, 0, w->tag)) continue;
          end_wait(w, 0);
          break;
        }
        // The mutex is held: w sleeps on as a mutex waiter, and the bit makes the owner's unlock
        // enter the kernel and hand the mutex over. The exchange is skipped when the bit is
        // already set.
        if (!(m & MUTEX_WAITERS) && !cas_word(w->mutex_addr, m, m | MUTEX_WAITERS)) continue;
        break;
      }
      taken++;
      if (count > 0 && taken >= static_cast<uint32_t>(count)) break;
    }
    // The key is cleared only when its last waiter has left; while it reads 1, later signals still
    // come to the kernel.
    if (!best_waiter(KWAIT_CONDVAR, key, nullptr)) xchg_word(key, 0);
  }
  if (!key_is_timed(key))
    ktrace_add(KT_CV_SIGNAL, key, 0, before, load_word(key), static_cast<uint32_t>(count), taken);
  pthread_mutex_unlock(&g_klock);
  ctx->x[0] = 0;
}

// Type 0 waits while the word is below value, type 1 does the same but first lowers the word by
// one, and type 2 waits while it equals value; all comparisons are signed. The test and the
// queueing share one hold of g_klock, which SignalToAddress takes too, so a signal cannot slip in
// between.
void svc_wait_for_address(guest_context *ctx) {
  const uint64_t addr = ctx->x[0];
  const uint32_t type = static_cast<uint32_t>(ctx->x[1]);
  const int32_t value = static_cast<int32_t>(ctx->x[2]);
  const int64_t timeout = static_cast<int64_t>(ctx->x[3]);
  pthread_mutex_lock(&g_klock);
  uint32_t result = 0;
  bool wait = false;
  switch (type) {
    case 0:
      wait = static_cast<int32_t>(load_word(addr)) < value;
      break;
    case 1:
      for (;;) {
        const int32_t w = static_cast<int32_t>(load_word(addr));
        if (w >= value) break;
        // Guest threads may change the word without g_klock, so a failed exchange repeats the
        // comparison. With value 1 and word 0 the word becomes -1 and the thread waits; the
        // decrement also stands when a zero timeout then returns KRESULT_TIMED_OUT.
        if (cas_word(addr, static_cast<uint32_t>(w), static_cast<uint32_t>(w - 1))) {
          wait = true;
          break;
        }
      }
      break;
    case 2:
      wait = static_cast<int32_t>(load_word(addr)) == value;
      break;
    default:
      result = KRESULT_UNKNOWN_VALUE;
      break;
  }
  if (type <= 2) {
    if (!wait) {
      // The word did not meet the condition, so there was nothing to wait for.
      result = KRESULT_INVALID_STATE;
    } else if (timeout == 0) {
      result = KRESULT_TIMED_OUT;
    } else if (kthread *self = kernel_current_thread()) {
      self->wait_kind = KWAIT_ARBITER;
      self->wait_addr = addr;
      result = kthread_arb_block(self, timeout < 0 ? -1 : timeout);
    } else {
      RT_LOG_CAPPED(10, klog, "WaitForAddress from a host thread: no thread record to wait on\n");
      result = KRESULT_INVALID_HANDLE;
    }
  }
  pthread_mutex_unlock(&g_klock);
  ctx->x[0] = result;
}

void svc_signal_to_address(guest_context *ctx) {
  const uint64_t addr = ctx->x[0];
  const uint32_t type = static_cast<uint32_t>(ctx->x[1]);
  const int32_t value = static_cast<int32_t>(ctx->x[2]);
  const int32_t count = static_cast<int32_t>(ctx->x[3]);
  pthread_mutex_lock(&g_klock);
  uint32_t result = 0;
  bool wake = false;
  switch (type) {
    case 0:
      wake = true;
      break;
    case 1:
      // Raises the word only if it still equals value; otherwise nobody is woken and the call
      // returns KRESULT_INVALID_STATE.
      wake = cas_word(addr, static_cast<uint32_t>(value), static_cast<uint32_t>(value + 1));
      break;
    case 2: {
      int n = 0;
      best_waiter(KWAIT_ARBITER, addr, &n);
      int32_t change;
      // The new word tells user space how many waiters remain. For value 5 and count 2: no waiter
      // gives 6, one or two waiters give 4, and three leave it at 5. With count 0 or less, any
      // waiters at all give 3.
      if (count <= 0)
        change = n == 0 ? 1 : -2;
      else
        change = n == 0 ? 1 : (n <= count ? -1 : 0);
      wake = cas_word(addr, static_cast<uint32_t>(value), static_cast<uint32_t>(value + change));
      break;
    }
    default:
      result = KRESULT_UNKNOWN_VALUE;
      break;
  }
  if (type <= 2 && !wake) result = KRESULT_INVALID_STATE;
  if (wake) {
    int32_t woken = 0;
    // Wakes in best_waiter order. Ending a wait takes the thread out of the next search, which is
    // what brings the loop to an end when count is 0 or less.
    while (count <= 0 || woken < count) {
      kthread *w = best_waiter(KWAIT_ARBITER, addr, nullptr);
      if (!w) break;
      end_wait(w, 0);
      woken++;
    }
  }
  pthread_mutex_unlock(&g_klock);
  ctx->x[0] = result;
}

// ---- information and debugging ----

uint32_t random_u32() {
  uint32_t v = 0;
  uint8_t *p = reinterpret_cast<uint8_t *>(&v);
  size_t got = 0;
  // getrandom may be interrupted, which is retried. Any other error ends the loop and leaves the
  // bytes not yet filled at 0.
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0)
      got += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  return v;
}

void svc_get_info(guest_context *ctx) {
  const uint32_t id = static_cast<uint32_t>(ctx->x[1]);
  const uint64_t sub = ctx->x[3];
  uint64_t v = 0;
  switch (id) {
    case 0: v = 0xF; break;
    case 1: v = ~0ull; break;
    case 2: v = GUEST_ALIAS_BASE; break;
    case 3: v = GUEST_ALIAS_SIZE; break;
    case 4: v = GUEST_HEAP_BASE; break;
    case 5: v = GUEST_HEAP_MAX; break;
    case 6:
    case 21: v = 0xCD500000ull; break;
    case 7:
    // Follows the current heap: a heap of 0x10000000 gives 0x14000000.
    case 22: v = kernel_heap_size() + 0x4000000ull; break;
    case 8:
    case 9:
    case 16:
    case 17:
    case 20: v = 0; break;
    case 11: {
      const uint64_t hi = random_u32();
      v = hi << 32 | random_u32();
      break;
    }
    case 12: v = GUEST_LO; break;
    case 13: v = GUEST_HI - GUEST_LO; break;
    case 14: v = GUEST_STACK_BASE; break;
    case 15: v = GUEST_STACK_END - GUEST_STACK_BASE; break;
    case 18: v = 0x0100A7710B3E2000ull; break;
    default:
      // An id not listed is logged and refused with x1 cleared, and the game runs on, unlike an
      // unknown call number, which is fatal.
      klog("GetInfo unknown id %u/%llu\n", id, static_cast<unsigned long long>(sub));
      ctx->x[0] = KRESULT_UNKNOWN_VALUE;
      ctx->x[1] = 0;
      return;
  }
  ctx->x[0] = 0;
  ctx->x[1] = v;
}

void svc_break(guest_context *ctx, uint64_t pc) {
  const uint64_t reason = ctx->x[0];
  // Bit 31 marks a mere notification, which is logged and returns to the game: 0x80000001
  // continues, 0x1 stops the process.
  if (reason & 0x80000000ull) {
    klog("Break notification %llx\n", static_cast<unsigned long long>(reason));
    ctx->x[0] = 0;
    return;
  }
  rt_fatal_msg("svcBreak(reason=%llx, info=%llx, size=%llx) at %llx\n", static_cast<unsigned long long>(reason),
               static_cast<unsigned long long>(ctx->x[1]), static_cast<unsigned long long>(ctx->x[2]),
               static_cast<unsigned long long>(pc));
  rt_fatal_trace();
}

void svc_output_debug_string(guest_context *ctx) {
  const char *text = static_cast<const char *>(guest_ptr(ctx->x[0]));
  const uint64_t len = ctx->x[1];
  // The text need not end in NUL, so its length is given as the precision of %.*s, which is an
  // int; longer lengths are cut to the largest int.
  const int n = len > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<int>(len);
  const bool newline = len != 0 && text[len - 1] != '\n';
  guest_log("%.*s%s", n, text, newline ? "\n" : "");
  ctx->x[0] = 0;
}

void svc_connect_to_named_port(guest_context *ctx) {
  const uint32_t h =
      ipc_connect_named_port ? ipc_connect_named_port(static_cast<const char *>(guest_ptr(ctx->x[1]))) : 0;
  // 0 stands for no session, both for a name that is refused and for a build without the IPC
  // layer.
  if (!h) {
    ctx->x[0] = KRESULT_NOT_FOUND;
    return;
  }
  ctx->x[0] = 0;
  ctx->x[1] = h;
}

uint32_t request(guest_context *ctx, uint32_t handle) {
  if (ipc_handle_request) return ipc_handle_request(ctx, handle);
  RT_LOG_CAPPED(10, klog, "SendSyncRequest on %x: no IPC layer in this build\n", handle);
  return KRESULT_INVALID_HANDLE;
}

// The user-buffer form: the message and its reply stay inside the game's
// buffer of `size` bytes, however small it is.
uint32_t request_sized(guest_context *ctx, uint32_t handle, uint64_t size) {
  if (ipc_handle_request_sized) return ipc_handle_request_sized(ctx, handle, size);
  RT_LOG_CAPPED(10, klog, "SendSyncRequest on %x: no IPC layer in this build\n", handle);
  return KRESULT_INVALID_HANDLE;
}

// ---- profile of the calls ----

enum { PROF_ROWS = 32, PROF_NUMBERS = 128 };
struct prof_cell {
  std::atomic<uint64_t> calls;
  std::atomic<uint64_t> ns;
};
// Threads share a row when their ids are equal modulo 32, such as 1 and 33, so the cells are
// atomic.
prof_cell prof_table[PROF_ROWS][PROF_NUMBERS];
std::atomic<int> slow_lines{0};
std::atomic<uint64_t> prof_last_report{0};

void prof_report_if_due() {
  const uint64_t now = plat_now_ns();
  uint64_t last = prof_last_report.load(std::memory_order_relaxed);
  // The first call only starts the clock; reports follow at least two seconds apart.
  if (last == 0) {
    prof_last_report.compare_exchange_strong(last, now);
    return;
  }
  if (now - last < 2000000000ull) return;
  // Several threads may find the report due at once; the exchange lets one of them print and sends
  // the rest back.
  if (!prof_last_report.compare_exchange_strong(last, now)) return;
  for (int row = 0; row < PROF_ROWS; row++) {
    char line[RT_LOG_BUFFER];
    int len = snprintf(line, sizeof line, "t%d", row);
    bool any = false;
    for (int n = 0; n < PROF_NUMBERS; n++) {
      // Reading and zeroing in one step makes each report cover just the time since the last one.
      const uint64_t calls = prof_table[row][n].calls.exchange(0, std::memory_order_relaxed);
      const uint64_t ns = prof_table[row][n].ns.exchange(0, std::memory_order_relaxed);
      if (!calls) continue;
      any = true;
      // Cells that no longer fit on the line are left out, though their counters have already been
      // reset.
      if (len < static_cast<int>(sizeof line) - 40)
        len += snprintf(line + len, sizeof line - len, " %02x:%llu/%llums", n, static_cast<unsigned long long>(calls),
                        static_cast<unsigned long long>(ns / 1000000));
    }
    if (any) prof_log("%s\n", line);
  }
}

void svc_profiled(guest_context *ctx, uint32_t number, uint64_t pc) {
  // Saved beforehand, since the handler overwrites these registers with its results.
  const uint64_t a0 = ctx->x[0], a1 = ctx->x[1], a2 = ctx->x[2], a3 = ctx->x[3];
  uint32_t h0 = 0;
  if (number == 0x18 && a2 != 0) memcpy(&h0, guest_ptr(a1), 4);
  const uint64_t t0 = plat_now_ns();
  svc_impl(ctx, number, pc);
  const uint64_t dur = plat_now_ns() - t0;
  const uint64_t tid = kernel_current_thread_id();
  const bool watched = tid == 80 && (number == 0x18 || number == 0x34);
  // Sleeps (0x0B) and condition-variable waits (0x1C) are expected to be long, so they are not
  // reported as slow; other calls are from 10 ms on.
  const bool slow = dur > 10000000ull && number != 0x0B && number != 0x1C;
  if ((watched || slow) && slow_lines.fetch_add(1, std::memory_order_relaxed) < 20000)
    slow_log("t%llu svc%02x %llums a=%llx,%llx,%llx,%llx h0=%x lr=%llx\n", static_cast<unsigned long long>(tid),
             number, static_cast<unsigned long long>(dur / 1000000), static_cast<unsigned long long>(a0),
             static_cast<unsigned long long>(a1), static_cast<unsigned long long>(a2),
             static_cast<unsigned long long>(a3), h0, static_cast<unsigned long long>(ctx->x[30]));
  // Relies on rt_svc passing only numbers below PROF_NUMBERS.
  prof_cell &c = prof_table[tid % PROF_ROWS][number];
  c.calls.fetch_add(1, std::memory_order_relaxed);
  c.ns.fetch_add(dur, std::memory_order_relaxed);
  prof_report_if_due();
}

}  // namespace

void svc_impl(guest_context *ctx, uint32_t number, uint64_t pc) {
  switch (number) {
    case 0x01: svc_set_heap_size(ctx); break;
    case 0x02:
    case 0x03:
    case 0x0F: ctx->x[0] = 0; break;
    case 0x04: svc_map_memory(ctx); break;
    case 0x05: svc_unmap_memory(ctx); break;
    case 0x06: svc_query_memory(ctx); break;
    case 0x07:
      klog("ExitProcess\n");
      // _exit skips the stdio clean-up, so buffered output would be lost without this flush.
      fflush(nullptr);
      _exit(0);
    case 0x08: svc_create_thread(ctx); break;
    case 0x09: svc_start_thread(ctx); break;
    case 0x0A:
      kernel_exit_thread();
      ctx->x[0] = 0;
      break;
    case 0x0B: svc_sleep_thread(ctx); break;
    case 0x0C: svc_get_thread_priority(ctx); break;
    case 0x0D: svc_set_thread_priority(ctx); break;
    case 0x0E: svc_get_thread_core_mask(ctx); break;
    case 0x10: {
      kthread *t = kernel_current_thread();
      ctx->x[0] = t ? static_cast<uint64_t>(static_cast<uint32_t>(t->core)) : 0;
      break;
    }
    case 0x11: svc_signal_event(ctx); break;
    case 0x12: svc_clear_event(ctx); break;
    case 0x13: svc_map_shared_memory(ctx); break;
    case 0x14:
      // Only the region entry goes; the shared-memory object and the bytes in the range stay as
      // they are.
      region_remove(ctx->x[1]);
      ctx->x[0] = 0;
      break;
    case 0x15: svc_create_transfer_memory(ctx); break;
    case 0x16: svc_close_handle(ctx); break;
    case 0x17: svc_reset_signal(ctx); break;
    case 0x18: svc_wait_synchronization(ctx); break;
    case 0x19: svc_cancel_synchronization(ctx); break;
    case 0x1A: svc_arbitrate_lock(ctx); break;
    case 0x1B: svc_arbitrate_unlock(ctx); break;
    case 0x1C: svc_wait_process_wide_key(ctx); break;
    case 0x1D: svc_signal_process_wide_key(ctx); break;
    case 0x1E: ctx->x[0] = rt_ticks(); break;
    case 0x1F: svc_connect_to_named_port(ctx); break;
    case 0x21: ctx->x[0] = request(ctx, static_cast<uint32_t>(ctx->x[0])); break;
    case 0x22: {
      const uint64_t saved = ctx->tpidrro;
      // The user-buffer form passes its message address in x0. request_sized is given only a size,
      // so the address travels in tpidrro for the length of the call and is put back before the
      // guest, which finds its thread-local area through it, runs again.
      ctx->tpidrro = ctx->x[0];
      const uint32_t r = request_sized(ctx, static_cast<uint32_t>(ctx->x[2]), ctx->x[1]);
      ctx->tpidrro = saved;
      ctx->x[0] = r;
      break;
    }
    case 0x24:
      ctx->x[0] = 0;
      ctx->x[1] = 129;
      break;
    case 0x25: svc_get_thread_id(ctx); break;
    case 0x26: svc_break(ctx, pc); break;
    case 0x27: svc_output_debug_string(ctx); break;
    case 0x29: svc_get_info(ctx); break;
    case 0x2C: svc_map_physical_memory(ctx); break;
    case 0x2D:
      region_remove(ctx->x[0]);
      ctx->x[0] = 0;
      break;
    case 0x34: svc_wait_for_address(ctx); break;
    case 0x35: svc_signal_to_address(ctx); break;
    case 0x45: svc_create_event(ctx); break;
    default:
      rt_fatal_msg("unimplemented svc 0x%x at %llx (x0=%llx x1=%llx x2=%llx)\n", number,
                   static_cast<unsigned long long>(pc), static_cast<unsigned long long>(ctx->x[0]),
                   static_cast<unsigned long long>(ctx->x[1]), static_cast<unsigned long long>(ctx->x[2]));
      rt_fatal_trace();
  }
}

// The entry from guest code. Handlers that break off a wait because of an unwind return normally,
// and the second unwind point is reached before the guest continues with their result. Profiling
// takes precedence over tracing when both are switched on.
extern "C" void rt_svc(guest_context *ctx, uint32_t number, uint64_t pc) {
  rt_unwind_point();
  // The bound keeps the number inside a row of prof_table; larger numbers take the trace or the
  // plain path.
  if (prof_svc_on() && number < PROF_NUMBERS) {
    svc_profiled(ctx, number, pc);
  } else if (trace_svc_on()) {
    const uint64_t a0 = ctx->x[0], a1 = ctx->x[1], a2 = ctx->x[2], a3 = ctx->x[3];
    svc_impl(ctx, number, pc);
    trace_log("%02x(%llx, %llx, %llx, %llx) -> %llx %llx %llx  @%llx\n", number, static_cast<unsigned long long>(a0),
              static_cast<unsigned long long>(a1), static_cast<unsigned long long>(a2),
              static_cast<unsigned long long>(a3), static_cast<unsigned long long>(ctx->x[0]),
              static_cast<unsigned long long>(ctx->x[1]), static_cast<unsigned long long>(ctx->x[2]),
              static_cast<unsigned long long>(pc));
  } else {
    svc_impl(ctx, number, pc);
  }
  rt_unwind_point();
}
