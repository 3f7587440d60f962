/*
 * Runs each guest thread on a host thread of its own and keeps the records, lists and waits that
 * kernel calls work on. A record is built, published on g_threads with an id and a thread-local
 * block, then started; thread_main runs its translated code until that returns or a longjmp ends
 * it. Blocked threads queue on the wait list or the sync-waiter list and sleep on their own
 * condition variable with g_klock, which guards the lists. For a reboot, kernel_stop_threads must
 * end and join the threads before kthread_free_all releases the records. A trace ring and a watch
 * thread help to explain a hang.
 */
#include "kernel_thread.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/loader/hle_registry.h"
#include "platform/plat_clock.h"
#include "platform/plat_mem.h"
#include "core/loader/rt_dispatch.h"
#include "core/fatal/rt_fatal.h"
#include "core/loader/rt_guest_call.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(klog, "[kernel] ")
RT_LOG_DEFINE(rlog, "[reboot] ")
RT_LOG_DEFINE(hlog, "[hang] ")
// Dump lines carry the caller's prefix.
RT_LOG_DEFINE(dlog, "")

kthread *g_threads = nullptr;
// Null until kernel_run_main and again after kthread_free_all, so the hang watch, which lives on
// across reboots, has to test it.
kthread *g_main_thread = nullptr;
// Doubly linked in order of arrival: new waiters join at the tail. The head is the one linked
// record with a null wl_prev, which is how removal tells a linked record from an unlinked one.
kthread *g_waitlist_head = nullptr, *g_waitlist_tail = nullptr;
kthread *g_syncwaiters = nullptr;
pthread_cond_t g_host_cv;

// Running total for the calling host thread: time inside kthread_cv_wait and kthread_arb_spin is
// added, and nothing here resets it.
thread_local uint64_t g_blocked_ns = 0;
thread_local uint64_t g_submit_ns = 0;
thread_local uint64_t g_gpu_wait_ns = 0;
thread_local uint64_t g_rq_wait_ns = 0;
thread_local uint64_t g_rq_lock_ns = 0;
thread_local uint64_t g_present_ns = 0;
thread_local uint64_t g_hooks_ns = 0;

ktrace_entry ktrace[KTRACE_SIZE];
// Number of entries ever claimed, not an index. Entry n lies in slot n % KTRACE_SIZE, so entry
// KTRACE_SIZE overwrites slot 0.
std::atomic<uint64_t> ktrace_n{0};

namespace {

// Null on host threads that run no guest thread, so each user of it here handles null.
thread_local kthread *t_cur = nullptr;

// Under g_klock.
uint64_t next_thread_id = 80;
// Grows with each published thread and goes back to 0 only in kthread_free_all. A thread that
// exits does not give its block back, so the limit is on threads since boot, not on threads alive.
uint64_t tls_used = 0;

enum : uint64_t { HOST_STACK_SIZE = 0x10000000ull, STACK_ALIGN = 0x10000ull };

// The hooks are atomic because the watch thread loads them without g_klock while another thread
// may set them. Null means not installed.
std::atomic<kernel_hang_check_fn> hang_check_fn{nullptr};
std::atomic<kernel_hang_state_fn> hang_state_fn{nullptr};
std::atomic<kernel_hang_paused_fn> hang_paused_fn{nullptr};

// Every kernel wait measures its deadline on the monotonic clock, so the
// condition variables must time out on it too.
void cond_init_monotonic(pthread_cond_t *cv) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(cv, &a);
  pthread_condattr_destroy(&a);
}

// A static initializer would give g_host_cv the default realtime clock, so it is set up by a
// constructor at program start instead.
struct host_cv_init {
  host_cv_init() { cond_init_monotonic(&g_host_cv); }
} host_cv_init_once;

// -1 means the environment has not been read yet. Two threads may both read it the first time, but
// they store the same answer. Only the exact text "0" turns the trace off; an unset variable
// leaves it on.
int ktrace_enabled() {
  static std::atomic<int> v{-1};
  int r = v.load(std::memory_order_relaxed);
  if (r < 0) {
    const char *e = getenv("CORVHOST_KTRACE");
    r = (e && strcmp(e, "0") == 0) ? 0 : 1;
    v.store(r, std::memory_order_relaxed);
  }
  return r;
}

// The zeroed memory is what makes the flags, list links and counted_mutex start out clear. No
// other thread can see the record until publish_record links it. A negative core becomes core 0.
kthread *alloc_record(uint64_t entry, int32_t priority, int32_t core) {
  kthread *t = static_cast<kthread *>(calloc(1, sizeof(kthread)));
  if (!t) {
    rt_fatal_msg("out of memory for a thread record\n");
    rt_fatal_trace();
  }
  cond_init_monotonic(&t->cv);
  t->kind = KOBJ_THREAD;
  t->entry = entry;
  t->priority = priority;
  t->core = core < 0 ? 0 : core;
  t->ctx.word_296 = ~0ull;
  t->ctx.owner = t;
  return t;
}

// Gives the record its id and thread-local block and publishes it. False when
// the thread-local area is used up: blocks past it would reach the HLE heap.
bool publish_record(kthread *t) {
  // Id and block are taken under one hold of the lock, so they stay in step: the first thread of a
  // boot gets id 80 and the block at GUEST_TLS_BASE, the second id 81 and the block after it. On
  // failure nothing has been changed and the caller still owns the record.
  pthread_mutex_lock(&g_klock);
  if (tls_used + GUEST_TLS_SIZE > GUEST_TLS_COMMIT) {
    pthread_mutex_unlock(&g_klock);
    return false;
  }
  t->id = next_thread_id++;
  t->tls = GUEST_TLS_BASE + tls_used;
  tls_used += GUEST_TLS_SIZE;
  t->ctx.tpidrro = t->tls;
  t->all_next = g_threads;
  g_threads = t;
  pthread_mutex_unlock(&g_klock);
  t->handle = kernel_new_handle(t);
  return true;
}

// The host thread of a guest thread.
//
// The unwind point lives here. A reboot (and ExitThread) returns to it with
// longjmp from deep inside translated code, HLE functions and kernel calls,
// skipping every frame in between without running destructors or releasing
// anything. So no kernel or HLE code may hold a lock, or keep an object with
// a destructor (std::string, std::vector, lock guards, ...) alive, across a
// guest call or across anything that can reach rt_unwind_point: an HLE stub,
// a kernel call, or guest_call itself.
void *thread_main(void *arg) {
  kthread *t = static_cast<kthread *>(arg);
  t_cur = t;
  plat_thread_guest(t->priority);
  if (t->is_main) plat_thread_perf_core(PLAT_THREAD_GAME);
  // The crash handlers, where they are linked: the alternate signal stack
  // and, once per process, the process-wide handlers.
  rt_fatal_thread_start();
  // setjmp returns 0 the first time and the guest code runs; a later longjmp arrives here with 1
  // and skips the call. Both ways lead to the exit steps below. t is not modified after setjmp, so
  // it keeps its value across the jump.
  if (setjmp(t->unwind) == 0) guest_call_fast(&t->ctx, t->entry);
  pthread_mutex_lock(&g_klock);
  // exited, signalled and the wake-up share one hold of g_klock, so a thread that checks this one
  // under the lock and then sleeps cannot miss the exit. From here kernel_stop_threads no longer
  // counts the thread, but it still joins it before the records can be freed.
  t->exited = 1;
  t->signalled = 1;
  kthread_wake_syncwaiters();
  pthread_mutex_unlock(&g_klock);
  t_cur = nullptr;
  return nullptr;
}

void start_host_thread(kthread *t) {
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setstacksize(&a, HOST_STACK_SIZE);
  // started is set before the thread runs so that a reboot already counts it.
  pthread_mutex_lock(&g_klock);
  // Repeats what thread_start has done for other threads; the main thread comes here without
  // passing through thread_start.
  t->started = 1;
  pthread_mutex_unlock(&g_klock);
  int rc = pthread_create(&t->host, &a, thread_main, t);
  pthread_attr_destroy(&a);
  // This has to be fatal: a record marked started with no host thread behind it would never set
  // exited, and kernel_stop_threads would wait for it without end.
  if (rc != 0) {
    rt_fatal_msg("Could not create a game thread.\n");
    rt_fatal_trace();
  }
}

// The wait kind is the index, so the names must stay in the order of the KWAIT values.
const char *wait_name(uint32_t k) {
  static const char *const names[] = {"-", "mutex", "condvar", "arbiter"};
  return k < 4 ? names[k] : "?";
}

// Wakes once a second and looks for a main thread stuck in one wait or for a hang that the check
// hook finds. It ends after six dumps to bound the log. The argument is the limit in seconds,
// carried in the pointer itself.
void *hang_watch(void *arg) {
  const uint64_t secs = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
  const uint64_t threshold = secs * 1000000000ull;
  uint64_t reported_start = 0;
  int dumps = 0, resume_in = 0;
  while (dumps < 6) {
    struct timespec one = {1, 0};
    // The remaining time is written back into one, so a signal does not shorten or restart the
    // second.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &one, &one) == EINTR) {
    }
    kernel_hang_paused_fn paused = hang_paused_fn.load();
    if (paused && paused()) {
      // After a pause ends, two more passes are skipped, which gives the game about two seconds to
      // move again before it is judged.
      resume_in = 2;
      continue;
    }
    if (resume_in > 0) {
      resume_in--;
      continue;
    }
    char text[256] = "";
    size_t used = 0;
    const uint64_t now = plat_now_ns();
    pthread_mutex_lock(&g_klock);
    uint64_t start = 0;
    kthread *m = g_main_thread;
    // now was read before the lock was taken, so a wait may have begun after it; the comparison
    // keeps now - start from wrapping to a huge value.
    if (m && m->started && !m->exited && (m->wait_kind != KWAIT_NONE || m->in_sync_wait) &&
        m->wait_start_ns < now)
      start = m->wait_start_ns;
    pthread_mutex_unlock(&g_klock);
    bool hang = false;
    // The start time identifies the wait: a wait of 40 s with a limit of 30 s is reported once,
    // and the passes after that see the same start and stay silent. A new wait can be reported
    // again.
    if (start && now - start >= threshold && start != reported_start) {
      reported_start = start;
      used = static_cast<size_t>(snprintf(text, sizeof text, "main guest thread in one kernel wait for %llu s",
                                          static_cast<unsigned long long>(secs)));
      if (used >= sizeof text) used = sizeof text - 1;
      hang = true;
    }
    if (kernel_hang_check_fn check = hang_check_fn.load()) {
      // Leaves two bytes for the separator, which is filled in only if the check reports
      // something. With a limit of 30 the first message is 45 characters, so the hook writes from
      // 47 and "; " goes to 45 and 46.
      size_t at = used ? used + 2 : 0;
      if (at < sizeof text - 1) {
        if (check(threshold, text + at, sizeof text - at)) {
          if (used) memcpy(text + used, "; ", 2);
          hang = true;
        } else {
          // Drops whatever the hook may have written although it found no hang.
          text[used] = 0;
        }
      }
    }
    if (!hang) continue;
    hlog("===== %s =====\n", text);
    if (kernel_hang_state_fn state = hang_state_fn.load()) state("[hang]");
    kernel_dump_threads("[hang]");
    hlog("=====\n");
    dumps++;
  }
  return nullptr;
}

void start_hang_watch_once() {
  static std::atomic<bool> started{false};
  // Later boots in the same process return here, so there is one watch thread at most.
  if (started.exchange(true)) return;
  const char *e = getenv("CORVHOST_HANG_DUMP");
  // Unset or empty means 30 seconds. Zero, a negative number or text that is no number, which
  // strtol turns into 0, switches the watch off.
  long secs = (e && *e) ? strtol(e, nullptr, 10) : 30;
  if (secs <= 0) return;
  pthread_t th;
  if (pthread_create(&th, nullptr, hang_watch, reinterpret_cast<void *>(static_cast<uintptr_t>(secs))) == 0)
    pthread_detach(th);
}

}  // namespace

// The main stack ends at the top of the stack area. Only its base uses the rounded size: for
// stack_size 0x12345 the base is 0x20000 below GUEST_STACK_END, while the region and the stack
// pointer use 0x12345 itself. The thread does not run until kernel_run_main.
kthread *kernel_create_main_thread(uint64_t entry, uint64_t stack_size, int32_t priority) {
  const uint64_t rounded = (stack_size + STACK_ALIGN - 1) & ~(STACK_ALIGN - 1);
  const uint64_t base = GUEST_STACK_END - rounded;
  region_add(base, stack_size, KMEM_STACK, KPERM_RW);
  kthread *t = alloc_record(entry, priority, 0);
  t->ctx.sp = (base + stack_size) & ~15ull;
  t->is_main = 1;
  if (!publish_record(t)) {
    // Only reachable when the kernel was not reset between boots.
    rt_fatal_msg("no thread-local block for the main thread\n");
    rt_fatal_trace();
  }
  return t;
}

kthread *kernel_create_thread(uint64_t entry, uint64_t arg, uint64_t stack_top, int32_t priority, int32_t core,
                              uint32_t *result) {
  // The new thread stays unstarted until thread_start. The stack pointer is cut down to a multiple
  // of 16, as AArch64 requires for stack accesses.
  kthread *t = alloc_record(entry, priority, core);
  t->ctx.x[0] = arg;
  t->ctx.sp = stack_top & ~15ull;
  // A failed publish has put the record on no list, so it can be freed here without anyone else
  // holding it.
  if (!publish_record(t)) {
    pthread_cond_destroy(&t->cv);
    free(t);
    RT_LOG_CAPPED(10, klog, "CreateThread entry=%llx: the thread-local area is used up (%llu threads since boot)\n",
                  static_cast<unsigned long long>(entry),
                  static_cast<unsigned long long>(GUEST_TLS_COMMIT / GUEST_TLS_SIZE));
    *result = KRESULT_OUT_OF_MEMORY;
    return nullptr;
  }
  *result = KRESULT_OK;
  return t;
}

void kernel_run_main(kthread *t, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4) {
  t->ctx.x[0] = x0;
  t->ctx.x[1] = x1;
  t->ctx.x[2] = x2;
  t->ctx.x[3] = x3;
  t->ctx.x[4] = x4;
  pthread_mutex_lock(&g_klock);
  g_main_thread = t;
  pthread_mutex_unlock(&g_klock);
  start_host_thread(t);
  start_hang_watch_once();
}

// True only for the caller that claimed the start. A thread that has already run and exited also
// gives false, as started is not cleared.
bool thread_start(kthread *t) {
  // Test and claim in one step: two guest threads starting the same thread
  // at once would otherwise both see it unstarted.
  pthread_mutex_lock(&g_klock);
  bool already = t->started;
  t->started = 1;
  pthread_mutex_unlock(&g_klock);
  if (already) return false;
  start_host_thread(t);
  return true;
}

// Does not return on a guest thread: it jumps to the setjmp in thread_main, under the rules given
// there. On any other host thread it does nothing and returns.
void kernel_exit_thread(void) {
  if (kthread *t = t_cur) longjmp(t->unwind, 1);
}

namespace {
// The dispatch's reboot point leaves the calling guest thread here.
void unwind_to_thread_start(void) {
  if (kthread *t = t_cur) longjmp(t->unwind, 1);
}
struct unwind_hook {
  unwind_hook() { g_rt_unwind_hook = unwind_to_thread_start; }
} g_unwind_hook;
}  // namespace

// Must not be called on a guest thread, which would wait for its own exit. idle, if given, runs
// between rounds without g_klock.
void kernel_stop_threads(void (*idle)(void)) {
  const uint64_t t0 = plat_now_ns();
  g_rt_unwind.store(1, std::memory_order_release);
  uint64_t next_report = t0 + 3000000000ull;
  for (;;) {
    int left = 0;
    pthread_mutex_lock(&g_klock);
    for (kthread *t = g_threads; t; t = t->all_next) {
      if (!t->started || t->exited) continue;
      // Signalled again in every round, about 2 ms apart, because a woken thread may enter another
      // wait before it reaches an unwind point.
      pthread_cond_signal(&t->cv);
      left++;
    }
    pthread_cond_broadcast(&g_host_cv);
    const uint64_t now = plat_now_ns();
    if (left && now >= next_report) {
      next_report = now + 3000000000ull;
      rlog("still waiting for %d guest threads after %llums:\n", left,
           static_cast<unsigned long long>((now - t0) / 1000000));
      for (kthread *t = g_threads; t; t = t->all_next) {
        if (!t->started || t->exited) continue;
        rlog("  thread %llu (entry %llx) pc %llx lr %llx wait %d sync %d\n", static_cast<unsigned long long>(t->id),
             static_cast<unsigned long long>(t->entry), static_cast<unsigned long long>(t->ctx.pc),
             static_cast<unsigned long long>(t->ctx.x[30]), static_cast<int>(t->wait_kind), t->in_sync_wait);
      }
    }
    pthread_mutex_unlock(&g_klock);
    if (!left) break;
    if (idle) idle();
    struct timespec two = {0, 2000000};
    nanosleep(&two, nullptr);
  }
  int stopped = 0;
  // Every started thread has exited, and nothing creates threads any more.
  for (kthread *t = g_threads; t; t = t->all_next) {
    if (!t->started || !t->host) continue;
    if (pthread_join(t->host, nullptr) != 0) {
      rt_fatal_msg("Could not join a game thread.\n");
      rt_fatal_trace();
    }
    // Cleared so that a second call does not join the same host thread twice.
    t->host = 0;
    stopped++;
  }
  rlog("%d guest threads stopped in %llums\n", stopped,
       static_cast<unsigned long long>((plat_now_ns() - t0) / 1000000));
}

// On a host thread without a guest record these four return null or 0.
kthread *kernel_current_thread(void) { return t_cur; }
uint32_t kernel_current_thread_handle(void) { return t_cur ? t_cur->handle : 0; }
guest_context *kernel_current_cpu(void) { return t_cur ? &t_cur->ctx : nullptr; }
uint64_t kernel_current_thread_id(void) { return t_cur ? t_cur->id : 0; }

namespace {
// The fatal path writes the failing guest thread's registers.
struct fatal_cpu {
  fatal_cpu() { rt_fatal_cpu_hook = kernel_current_cpu; }
} g_fatal_cpu;
}  // namespace

namespace {

enum { MUTEX_BUCKETS = 64 };
// A cache line for each counter, so that threads updating different buckets do not slow each other
// down.
struct alignas(64) mutex_bucket {
  std::atomic<int32_t> queued{0};
};
mutex_bucket g_mutex_queued[MUTEX_BUCKETS];

// Mutex words are 4 bytes, so the two low address bits are dropped. 0x1000 falls in bucket 0 and
// 0x1004 in bucket 1; 0x1100 falls in bucket 0 again and shares its count with 0x1000.
std::atomic<int32_t> &bucket_of(uint64_t addr) { return g_mutex_queued[(addr >> 2) % MUTEX_BUCKETS].queued; }

// Brings the thread's share of the queued-waiter counts in line with its
// wait: counted while it is queued as a mutex waiter. g_klock held.
void mutex_count_sync(kthread *t) {
  // counted_mutex remembers which address was counted, so the same bucket is lowered later even if
  // wait_addr has changed. A queued condition variable waiter counts as 0; once moved to mutex
  // 0x1004 it adds one to bucket 1, and leaving the list takes it off again.
  const uint64_t want = t->queued && t->wait_kind == KWAIT_MUTEX ? t->wait_addr : 0;
  if (want == t->counted_mutex) return;
  if (t->counted_mutex) bucket_of(t->counted_mutex).fetch_sub(1, std::memory_order_seq_cst);
  if (want) bucket_of(want).fetch_add(1, std::memory_order_seq_cst);
  t->counted_mutex = want;
}

}  // namespace

// Readable without g_klock. A bucket is shared by many addresses, so a nonzero result may come
// from waiters on another mutex.
int32_t kmutex_queued(uint64_t addr) { return bucket_of(addr).load(std::memory_order_seq_cst); }

void kthread_waitlist_append(kthread *t) {
  t->wl_next = nullptr;
  t->wl_prev = g_waitlist_tail;
  if (g_waitlist_tail)
    g_waitlist_tail->wl_next = t;
  else
    g_waitlist_head = t;
  g_waitlist_tail = t;
  t->queued = 1;
  mutex_count_sync(t);
}

// Does nothing for a record that is not linked, which lets kthread_arb_sleep call it even after
// kthread_end_wait has done the unlinking. Needs g_klock.
void kthread_waitlist_remove(kthread *t) {
  if (t->wl_prev)
    t->wl_prev->wl_next = t->wl_next;
  else if (g_waitlist_head == t)
    g_waitlist_head = t->wl_next;
  else
    return;  // not linked
  if (t->wl_next)
    t->wl_next->wl_prev = t->wl_prev;
  else
    g_waitlist_tail = t->wl_prev;
  t->wl_prev = t->wl_next = nullptr;
  t->queued = 0;
  mutex_count_sync(t);
}

void kthread_end_wait(kthread *t, uint32_t result) {
  t->wait_kind = KWAIT_NONE;
  t->wait_result = result;
  // Unlinked here, so that a waiter watching for its hand-off can go on
  // without taking g_klock again.
  kthread_waitlist_remove(t);
  // Must come after the result and the unlinking: the release pairs with the acquire load in
  // kthread_arb_spin, so a spinner that sees 1 also sees both. The signal that follows is for a
  // waiter that has gone to sleep.
  __atomic_store_n(&t->wait_ended, 1u, __ATOMIC_RELEASE);
  pthread_cond_signal(&t->cv);
}

// Turns a wait into a mutex wait without waking the thread. If it is queued it keeps its place in
// the list, and its waiter count moves to the mutex.
void kthread_wait_for_mutex(kthread *t, uint64_t addr) {
  t->wait_kind = KWAIT_MUTEX;
  t->wait_addr = addr;
  mutex_count_sync(t);
}

void kthread_syncwaiters_push(kthread *t) {
  t->sw_prev = nullptr;
  t->sw_next = g_syncwaiters;
  if (g_syncwaiters) g_syncwaiters->sw_prev = t;
  g_syncwaiters = t;
}

void kthread_syncwaiters_remove(kthread *t) {
  if (t->sw_prev)
    t->sw_prev->sw_next = t->sw_next;
  else if (g_syncwaiters == t)
    g_syncwaiters = t->sw_next;
  else
    return;
  if (t->sw_next) t->sw_next->sw_prev = t->sw_prev;
  t->sw_prev = t->sw_next = nullptr;
}

// Wakes all of them without looking at what each one waits for, so a woken thread has to check its
// own condition again. Call with g_klock held, as the list is walked.
void kthread_wake_syncwaiters(void) {
  for (kthread *t = g_syncwaiters; t; t = t->sw_next) pthread_cond_signal(&t->cv);
  pthread_cond_broadcast(&g_host_cv);
}

// Call with g_klock held; it is released during the sleep and held again on return. A deadline of
// 0 means none; 2500000000 becomes 2 s and 500000000 ns.
bool kthread_cv_wait(pthread_cond_t *cv, uint64_t deadline_ns) {
  const uint64_t t0 = plat_now_ns();
  if (deadline_ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000ull);
    pthread_cond_timedwait(cv, &g_klock, &ts);
  } else {
    pthread_cond_wait(cv, &g_klock);
  }
  const uint64_t t1 = plat_now_ns();
  g_blocked_ns += t1 - t0;
  // Judged by the clock, not by the wait's return code, so true can also come with a signal that
  // arrived near the deadline. False may be a spurious wake-up. Callers must check their condition
  // either way.
  return deadline_ns && t1 >= deadline_ns;
}

void kthread_arb_enqueue(kthread *t) {
  t->wait_start_ns = plat_now_ns();
  // A 1 left from the previous wait would make kthread_arb_spin return at once, so it is cleared
  // before the record is linked and can be ended.
  __atomic_store_n(&t->wait_ended, 0u, __ATOMIC_RELAXED);
  kthread_waitlist_append(t);
}

// A queued mutex waiter is handed the mutex after the threads ahead of it;
// while those are running threads that takes microseconds, less than a sleep
// and a wake-up. The watch yields the core now and then, so that on a busy
// machine it does not keep the owner from running.
enum { ARB_SPIN_ROUNDS = 4000, ARB_SPIN_YIELD = 64 };

// Enter with g_klock held and t queued. True means the wait has ended, and g_klock is not held;
// false means no end was seen, and g_klock is held again, ready for kthread_arb_sleep.
bool kthread_arb_spin(kthread *t) {
  pthread_mutex_unlock(&g_klock);
  const uint64_t t0 = plat_now_ns();
  bool ended = false;
  for (int i = 0; i < ARB_SPIN_ROUNDS && !ended; i++) {
    // Yields at rounds 63, 127 and so on, and uses the cheaper CPU pause in the others.
    if (i % ARB_SPIN_YIELD == ARB_SPIN_YIELD - 1)
      sched_yield();
    else
      plat_cpu_relax();
    ended = __atomic_load_n(&t->wait_ended, __ATOMIC_ACQUIRE) != 0;
    if (g_rt_unwind.load(std::memory_order_relaxed)) break;
  }
  g_blocked_ns += plat_now_ns() - t0;
  if (ended) return true;
  pthread_mutex_lock(&g_klock);
  // The wait may still have ended between the last look and the lock; kthread_arb_sleep then finds
  // KWAIT_NONE and returns the result without sleeping.
  return false;
}

void kthread_arb_cancel(kthread *t) {
  t->wait_kind = KWAIT_NONE;
  kthread_waitlist_remove(t);
}

uint32_t kthread_arb_sleep(kthread *t, int64_t timeout_ns) {
  // The timeout runs from the enqueue, so time spent spinning counts: after 1 ms of spinning, a 5
  // ms timeout leaves 4 ms of sleep. A negative timeout waits without a limit.
  const uint64_t now = t->wait_start_ns;
  uint64_t deadline = 0;
  if (timeout_ns >= 0) {
    deadline = now + static_cast<uint64_t>(timeout_ns);
    if (deadline < now) deadline = 0;  // too far to matter
  }
  while (t->wait_kind != KWAIT_NONE) {
    if (g_rt_unwind.load(std::memory_order_acquire)) {
      t->wait_kind = KWAIT_NONE;
      t->wait_result = KRESULT_CANCELLED;
      break;
    }
    bool passed = kthread_cv_wait(&t->cv, deadline);
    // A wait that was ended just as the deadline passed keeps its own result; only one still
    // pending becomes a timeout.
    if (passed && t->wait_kind != KWAIT_NONE) {
      t->wait_kind = KWAIT_NONE;
      t->wait_result = KRESULT_TIMED_OUT;
      break;
    }
  }
  // Needed after a timeout or a cancel, where nobody else has unlinked the record.
  kthread_waitlist_remove(t);
  return t->wait_result;
}

uint32_t kthread_arb_block(kthread *t, int64_t timeout_ns) {
  kthread_arb_enqueue(t);
  return kthread_arb_sleep(t, timeout_ns);
}

// Takes no lock and frees every record, so all guest threads must have been joined first.
void kthread_free_all(void) {
  for (kthread *t = g_threads; t;) {
    kthread *n = t->all_next;
    pthread_cond_destroy(&t->cv);
    free(t);
    t = n;
  }
  g_threads = nullptr;
  g_main_thread = nullptr;
  g_waitlist_head = g_waitlist_tail = nullptr;
  for (mutex_bucket &b : g_mutex_queued) b.queued.store(0, std::memory_order_relaxed);
  g_syncwaiters = nullptr;
  next_thread_id = 80;
  tls_used = 0;
  // Cleared last, for the next boot: while it is set, kthread_arb_sleep cancels waits instead of
  // sleeping.
  g_rt_unwind.store(0, std::memory_order_release);
}

// The meaning of w0 to w3 depends on the kind; the switch in kernel_dump_threads shows how each is
// read.
void ktrace_add(uint32_t kind, uint64_t key, uint64_t mutex, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  if (!ktrace_enabled()) return;
  // The atomic increment gives each caller its own entry number without a lock.
  const uint64_t n = ktrace_n.fetch_add(1, std::memory_order_relaxed);
  // Word by word and atomic: the mutex calls without the kernel lock record
  // here too, and the dump may read while they do. An entry read while it is
  // written may mix two records; the dump accepts that.
  ktrace_entry &e = ktrace[n % KTRACE_SIZE];
  const auto put = [](auto &field, auto v) { __atomic_store_n(&field, v, __ATOMIC_RELAXED); };
  put(e.time_ns, plat_now_ns());
  put(e.thread_id, t_cur ? t_cur->id : uint64_t{0});
  put(e.key, key);
  put(e.mutex, mutex);
  put(e.w[0], w0);
  put(e.w[1], w1);
  put(e.w[2], w2);
  put(e.w[3], w3);
  put(e.kind, kind);
}

void kernel_hang_hooks(kernel_hang_check_fn check, kernel_hang_state_fn state) {
  hang_check_fn.store(check);
  hang_state_fn.store(state);
}

extern "C" void kernel_hang_paused_hook(kernel_hang_paused_fn fn) { hang_paused_fn.store(fn); }

void kernel_dump_threads(const char *prefix) {
  bool locked = false;
  // Tries for about 100 ms instead of blocking, so that a dump still appears when the holder of
  // g_klock is itself what hangs.
  for (int i = 0; i < 100 && !locked; i++) {
    if (pthread_mutex_trylock(&g_klock) == 0) {
      locked = true;
      break;
    }
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  if (!locked) dlog("%s g_klock held for 100+ ms: read without it\n", prefix);
  const uint64_t now = plat_now_ns();
  for (kthread *t = g_threads; t; t = t->all_next) {
    if (!t->started || t->exited) continue;
    const char *stub = hle_name_at(t->ctx.pc);
    const bool waiting = t->wait_kind != KWAIT_NONE || t->in_sync_wait;
    const unsigned long long for_ms = waiting && now > t->wait_start_ns ? (now - t->wait_start_ns) / 1000000 : 0;
    dlog("%s thread %llu h %x prio %d core %d entry %llx pc %llx%s%s%s lr %llx wait %s addr %llx mutex %llx tag "
         "%x%s%s for %llu ms\n",
         prefix, static_cast<unsigned long long>(t->id), t->handle, t->priority, t->core,
         static_cast<unsigned long long>(t->entry), static_cast<unsigned long long>(t->ctx.pc), stub ? " (" : "",
         stub ? stub : "", stub ? ")" : "", static_cast<unsigned long long>(t->ctx.x[30]), wait_name(t->wait_kind),
         static_cast<unsigned long long>(t->wait_addr), static_cast<unsigned long long>(t->mutex_addr), t->tag,
         t->in_sync_wait ? " in WaitSynchronization" : "", t->cancel_pending ? " (cancel pending)" : "", for_ms);
    if (t->wait_kind == KWAIT_MUTEX || t->wait_kind == KWAIT_CONDVAR) {
      // A mutex waiter has its mutex in wait_addr; a condition variable waiter uses mutex_addr for
      // it.
      const uint64_t w = t->wait_kind == KWAIT_MUTEX ? t->wait_addr : t->mutex_addr;
      const uint32_t word = __atomic_load_n(static_cast<uint32_t *>(guest_ptr(w)), __ATOMIC_RELAXED);
      dlog("%s   mutex word %x%s\n", prefix, word, t->wait_kind == KWAIT_MUTEX ? " (waiting to be handed it)" : "");
    }
    if (t->in_sync_wait && t->wait_handles) {
      const int n = t->wait_count < 8 ? t->wait_count : 8;
      for (int i = 0; i < n; i++) {
        uint32_t h;
        memcpy(&h, guest_ptr(t->wait_handles + 4ull * i), 4);
        // The current-thread handle stands for the thread being dumped, not for the one that
        // writes the dump.
        kobject *o = h == KHANDLE_CURRENT_THREAD ? static_cast<kobject *>(t) : handle_get(h);
        dlog("%s   handle %x type %d%s\n", prefix, h, o ? static_cast<int>(o->kind) : 0,
             o && o->signalled ? " signaled" : "");
      }
    }
    uint64_t fp = t->ctx.x[29];
    // Follows the AArch64 frame records: x29 points to the caller's frame pointer and the return
    // address. A pointer outside the guest stack area or not aligned to 16 ends the walk before it
    // is read.
    for (int f = 0; f < 12 && fp >= GUEST_STACK_BASE && fp + 16 <= GUEST_STACK_END && (fp & 15) == 0; f++) {
      uint64_t link[2];
      memcpy(link, guest_ptr(fp), 16);
      dlog("%s   frame %d: lr %llx\n", prefix, f, static_cast<unsigned long long>(link[1]));
      // Callers lie at higher addresses, so a link that does not go up is the end or damage;
      // stopping also prevents a loop.
      if (link[0] <= fp) break;
      fp = link[0];
    }
  }
  const uint64_t count = ktrace_n.load(std::memory_order_relaxed);
  const uint64_t shown = count < KTRACE_SIZE ? count : KTRACE_SIZE;
  dlog("%s kernel trace, last %llu of %llu (ms before now; words before -> after):\n", prefix,
       static_cast<unsigned long long>(shown), static_cast<unsigned long long>(count));
  static const char *const kind_names[] = {"cv-wait", "cv-wait-end", "cv-signal", "arb-lock", "arb-lock-end",
                                           "arb-unlock"};
  // Oldest entry first. The count was read once, so entries added during the dump do not lengthen
  // it, though they may overwrite slots still to be printed.
  for (uint64_t i = count - shown; i < count; i++) {
    const ktrace_entry &at = ktrace[i % KTRACE_SIZE];
    const auto get = [](const auto &field) { return __atomic_load_n(&field, __ATOMIC_RELAXED); };
    ktrace_entry e;
    e.time_ns = get(at.time_ns);
    e.thread_id = get(at.thread_id);
    e.key = get(at.key);
    e.mutex = get(at.mutex);
    for (int k = 0; k < 4; k++) e.w[k] = get(at.w[k]);
    e.kind = get(at.kind);
    // An entry recorded after now was read shows age 0 instead of a wrapped difference.
    const long long age = e.time_ns <= now ? static_cast<long long>((now - e.time_ns) / 1000000) : 0;
    const unsigned long long tid = e.thread_id;
    switch (e.kind) {
      case KT_CV_WAIT:
        dlog("%s  -%lld t%llu cv-wait key %llx (%x) mutex %llx %x -> %x\n", prefix, age, tid,
             static_cast<unsigned long long>(e.key), e.w[0], static_cast<unsigned long long>(e.mutex), e.w[1], e.w[2]);
        break;
      case KT_CV_WAIT_END:
        dlog("%s  -%lld t%llu cv-wait-end key %llx (%x) mutex %llx (%x) r %x\n", prefix, age, tid,
             static_cast<unsigned long long>(e.key), e.w[0], static_cast<unsigned long long>(e.mutex), e.w[1], e.w[2]);
        break;
      case KT_CV_SIGNAL:
        dlog("%s  -%lld t%llu cv-signal key %llx %x -> %x count %d woke %u\n", prefix, age, tid,
             static_cast<unsigned long long>(e.key), e.w[0], e.w[1], static_cast<int>(e.w[2]), e.w[3]);
        break;
      default:
        dlog("%s  -%lld t%llu %s mutex %llx %x -> %x owner %x tag/r %x\n", prefix, age, tid,
             e.kind < 6 ? kind_names[e.kind] : "?", static_cast<unsigned long long>(e.mutex), e.w[0], e.w[1], e.w[2],
             e.w[3]);
        break;
    }
  }
  if (locked) pthread_mutex_unlock(&g_klock);
}
