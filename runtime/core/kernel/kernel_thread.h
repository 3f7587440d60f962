// Guest threads: one host thread per guest thread, each running translated
// code on its own guest context; the reboot unwind point; stopping every
// guest thread for a reboot; which guest thread is running; the per-thread
// time counters; the hang watch, the thread dump and the kernel trace ring.
#pragma once

#include <pthread.h>
#include <setjmp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cpu.h"
#include "kernel_objects.h"
#include "core/loader/rt_dispatch.h"

enum kwait_kind : uint32_t { KWAIT_NONE = 0, KWAIT_MUTEX = 1, KWAIT_CONDVAR = 2, KWAIT_ARBITER = 3 };

// The thread record (object kind 1). Wait fields and list links are guarded
// by g_klock; the context belongs to the thread itself.
struct kthread : kobject {
  guest_context ctx;
  pthread_t host;
  uint64_t entry;
  uint64_t tls;
  uint64_t id;
  uint32_t handle;
  int32_t priority;  // smaller is more urgent
  int32_t core;
  uint8_t cancel_pending;
  uint8_t in_sync_wait;
  uint8_t is_main;
  uint32_t wait_kind;
  uint64_t wait_addr;
  uint64_t mutex_addr;
  uint32_t tag;
  uint32_t wait_result;
  kthread *wl_prev, *wl_next;  // g_waitlist, oldest first
  kthread *sw_prev, *sw_next;  // g_syncwaiters, newest first
  pthread_cond_t cv;           // every kernel wait of the thread sleeps here
  jmp_buf unwind;
  uint8_t started, exited;
  kthread *all_next;  // g_threads, newest first
  uint64_t wait_start_ns;
  uint64_t wait_handles;  // guest address of the handle array
  int32_t wait_count;
  uint8_t queued;          // linked in g_waitlist
  uint32_t wait_ended;     // set (atomically, with release) when another thread ends the wait
  uint64_t counted_mutex;  // the mutex whose queued-waiter count holds this thread (0: none)
};

// The name the boot loop and services use for the record.
using kernel_thread = kthread;
// The thread's own handle (set at creation, never changed).
inline uint32_t kernel_thread_handle(const kthread *t) { return t->handle; }

// Kernel lists and counters, guarded by g_klock.
extern kthread *g_threads;
extern kthread *g_main_thread;
extern kthread *g_waitlist_head, *g_waitlist_tail;
extern kthread *g_syncwaiters;
// Signalled where no thread record exists (waits from host threads).
extern pthread_cond_t g_host_cv;
// The reboot flag, g_rt_unwind, is the dispatch's (rt_dispatch.h).

// Per-thread nanosecond sums; each is added to and read by its own thread.
extern thread_local uint64_t g_blocked_ns;
extern thread_local uint64_t g_submit_ns;
extern thread_local uint64_t g_gpu_wait_ns;
extern thread_local uint64_t g_rq_wait_ns;
extern thread_local uint64_t g_rq_lock_ns;
extern thread_local uint64_t g_present_ns;
extern thread_local uint64_t g_hooks_ns;

// The main thread: stack below the heap base, registered as a stack region.
kthread *kernel_create_main_thread(uint64_t entry, uint64_t stack_size, int32_t priority);
// A thread of the game (CreateThread); null with *result set when the
// thread-local area is used up.
kthread *kernel_create_thread(uint64_t entry, uint64_t arg, uint64_t stack_top, int32_t priority,
                              int32_t core, uint32_t *result);
void kernel_run_main(kthread *t, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4);
// False when the thread was already started.
bool thread_start(kthread *t);
// Leaves the calling guest thread (ExitThread); returns only on a host thread.
void kernel_exit_thread(void);
void kernel_stop_threads(void (*idle)(void));

kthread *kernel_current_thread(void);
uint32_t kernel_current_thread_handle(void);
guest_context *kernel_current_cpu(void);
uint64_t kernel_current_thread_id(void);

// Under g_klock: unlink a thread from the kernel's wait lists.
void kthread_waitlist_append(kthread *t);
void kthread_waitlist_remove(kthread *t);
void kthread_syncwaiters_push(kthread *t);
void kthread_syncwaiters_remove(kthread *t);
// Wakes every thread inside WaitSynchronization (and host waiters).
void kthread_wake_syncwaiters(void);
// Waits on cv with g_klock held, until the monotonic deadline (0: none);
// adds the time to g_blocked_ns. True when the deadline has passed.
bool kthread_cv_wait(pthread_cond_t *cv, uint64_t deadline_ns);
// Blocks the calling thread in an arbitration wait whose kind, address and
// tag are set; g_klock held. timeout_ns < 0: no limit. Returns the result.
// kthread_arb_block = kthread_arb_enqueue, then kthread_arb_sleep;
// kthread_arb_cancel takes back an enqueued wait that is not to happen.
uint32_t kthread_arb_block(kthread *t, int64_t timeout_ns);
void kthread_arb_enqueue(kthread *t);
uint32_t kthread_arb_sleep(kthread *t, int64_t timeout_ns);
void kthread_arb_cancel(kthread *t);
// For an enqueued mutex wait: releases g_klock and watches for the hand-off
// a while before the thread sleeps. True when the mutex was handed over
// meanwhile (g_klock is then not held; the wait result is set); false with
// g_klock held again.
bool kthread_arb_spin(kthread *t);
// Ends a thread's arbitration wait with a result and wakes it; g_klock held.
void kthread_end_wait(kthread *t, uint32_t result);
// Makes a queued thread a mutex waiter on addr (a condition waiter whose
// mutex is held); g_klock held.
void kthread_wait_for_mutex(kthread *t, uint64_t addr);

// The number of threads queued as mutex waiters on mutexes that share addr's
// bucket. Changed under g_klock, read without it: a mutex nobody is queued
// on is unlocked without the kernel lock. Whoever queues a waiter raises
// this before reading the mutex word, and that unlock reads it again after
// freeing the word, so one of the two always sees the other.
int32_t kmutex_queued(uint64_t addr);
// Frees every record (kernel_reset; g_klock held).
void kthread_free_all(void);

// Kernel trace ring.
enum ktrace_kind : uint32_t {
  KT_CV_WAIT = 0,
  KT_CV_WAIT_END,
  KT_CV_SIGNAL,
  KT_ARB_LOCK,
  KT_ARB_LOCK_END,
  KT_ARB_UNLOCK,
};
struct ktrace_entry {
  uint64_t time_ns;
  uint64_t thread_id;
  uint64_t key;
  uint64_t mutex;
  uint32_t w[4];
  uint32_t kind;
};
enum { KTRACE_SIZE = 256 };
extern ktrace_entry ktrace[KTRACE_SIZE];
extern std::atomic<uint64_t> ktrace_n;
// Records one entry unless CORVHOST_KTRACE is 0; needs no lock.
void ktrace_add(uint32_t kind, uint64_t key, uint64_t mutex, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

typedef bool (*kernel_hang_check_fn)(uint64_t threshold_ns, char *text, size_t size);
typedef void (*kernel_hang_state_fn)(const char *prefix);
typedef bool (*kernel_hang_paused_fn)(void);
void kernel_hang_hooks(kernel_hang_check_fn check, kernel_hang_state_fn state);
extern "C" void kernel_hang_paused_hook(kernel_hang_paused_fn fn);
void kernel_dump_threads(const char *prefix);
