// The render queue and the render thread: the hand-over of GPU work from the
// game's threads to the one thread that executes it, back-pressure, fence
// numbers, the per-thread wait register and the hang check.
#include "nvn/queue/rq_queue.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/kernel/kernel_thread.h"
#include "nvn/exec/exec_sync.h"
#include "nvn/queue/interp_time.h"
#include "nvn/records/cmd_records.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/shaders/vk_pipeline_cache.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(qlog, "[rq] ");
RT_LOG_DEFINE(trlog, "[rq-trace] ");
RT_LOG_DEFINE(plog, "");  // lines that carry their caller's prefix

void (*g_rq_present_hook)(texture_host *texture, uint64_t frame) = nullptr;
int (*g_rq_pool_push_hook)(void) = nullptr;
void (*g_rq_pool_pop_hook)(void) = nullptr;

extern "C" void crash_handler_install(void) __attribute__((weak));

namespace {

enum : uint64_t {
  SLICE_NS = 50000000ull,              // waits re-check their condition this often
  LONG_WAIT_NS = 2000000001ull,        // a wait longer than this is logged once
  STOP_WAIT_NS = 3000000000ull,
  STALL_NS = 60000000000ull,
  RENDER_STACK = 16777216ull,
  PRESCAN_LIMIT = 10000000ull,
  PACE_BATCH = 1200,
  CPU_READ_NS = 200000ull,
  // How long a thread that finds nothing to do (the render thread with an
  // empty ring, a fence or drain waiter whose item has not run) watches the
  // counters before it sleeps: a sleep and its wake-up cost several times an
  // empty item, and the next item or the awaited one usually comes sooner.
  SPIN_NS = 20000ull,
  SPIN_PAUSE_NS = 3000ull,
};

const char *const kind_names[] = {"exec", "present", "destroy", "upload", "flush"};
const char *kind_name(int k) { return k >= 0 && k < 5 ? kind_names[k] : "?"; }

// Queue state. Producers and waiters change it under the lock. The render
// thread takes items and finishes them without it: a producer publishes an
// item by storing q_enq after writing it, the render thread an item's
// results by storing q_done after writing them, and it takes the lock only
// to wake a thread that waits (or to sleep itself). Counters read without
// the lock are atomics.
// Adaptive: the game thread and the render thread each hold it only for an
// item's bookkeeping, so a thread that finds it taken spins a little rather
// than sleeping and being woken for every item.
// On a cache line of its own: what the render thread reads per item must
// not share the line that every producer's lock and unlock writes.
alignas(64) pthread_mutex_t g_lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_cond_t g_cv_work, g_cv_done;  // on the monotonic clock

// Item-aligned: each item is one cache line, moved once from its producer
// to the render thread.
alignas(64) rq_item items[RQ_RING];
// The producers' counter and the render thread's apart, each on a cache line
// of its own: every item writes both, and sharing a line would move it
// between the two processors twice per item.
alignas(64) std::atomic<uint64_t> q_enq{0};
alignas(64) std::atomic<uint64_t> q_done{0};
std::atomic<uint64_t> q_cur{0}, q_cur_start{0};
std::atomic<uint64_t> gpu_seq_of[RQ_TABLE], done_ns[RQ_TABLE];
uint64_t enq_ns[RQ_TABLE];
std::atomic<uint8_t> kind_of[RQ_TABLE];
std::atomic<int32_t> presents_pending{0};
std::atomic<uint64_t> presents_done{0};
uint64_t last_present_q = 0;
// The producers' last reading of q_done (under the lock): the ring is
// looked at again only when it seems full, so a producer does not pull the
// render thread's counter over for every item.
uint64_t prod_done_seen = 0;

std::atomic<int> q_on{-1};
bool render_sleeping = false;  // under the lock: the render thread waits on cv_work
std::atomic<bool> q_started{false}, q_parked{false}, q_stopping{false};
std::atomic<int> game_waiting{0};
std::atomic<uint64_t> render_cpu_ns{0};
std::atomic<int> long_wait_lines{0};

std::mutex longest_lock;
const char *longest_what = nullptr;
uint64_t longest_ns = 0;

// Switches, read once when the queue starts.
uint64_t stall_at = 0;
bool log_pace = false;
uint64_t trace_frame = 0;
// Items' queued and done times are kept only for the statistics and the
// trace, their only readers: without them an item costs no clock read on
// the producer's side.
bool keep_times = false;

struct watch_slot {
  std::atomic<const char *> what{nullptr};
  std::atomic<uint64_t> since{0};
  std::atomic<uint64_t> value{0};
  std::atomic<bool> ready{false};  // name written
  char name[24];
};
watch_slot watches[RQ_WATCHES];
std::atomic<int> nwatch{0};

thread_local int t_slot = -1;  // -1: none taken yet; -2: none left
thread_local bool t_is_render = false;
thread_local bool t_present_repeat = false;
thread_local uint64_t t_fence_q = 0;
thread_local int t_inline_depth = 0;

// Without a render thread, items run one at a time on their callers' threads.
pthread_mutex_t g_inline_lock = PTHREAD_MUTEX_INITIALIZER;

// Hang-check memory; the kernel's hang watch is its only regular caller.
std::mutex hang_lock;
std::atomic<bool> hooks_installed{false};
uint64_t hang_t_start = 0;
uint64_t hang_frames = 0, hang_frames_ns = 0;
bool reported_no_frame = false, reported_stopped = false;
uint64_t reported_since[RQ_WATCHES];

bool init_cvs() {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&g_cv_work, &a);
  pthread_cond_init(&g_cv_done, &a);
  pthread_condattr_destroy(&a);
  return true;
}
const bool g_cvs_ready = init_cvs();

inline bool unwinding() { return g_rt_unwind.load(std::memory_order_acquire) != 0; }

struct timespec mono_at(uint64_t ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
  return ts;
}

void cv_wait_until(pthread_cond_t *cv, uint64_t deadline) {
  const struct timespec ts = mono_at(deadline);
  pthread_cond_timedwait(cv, &g_lock, &ts);
}

// The queue lock; time lost to contention goes to the thread's counter.
void lock_queue() {
  if (pthread_mutex_trylock(&g_lock) == 0) return;
  const uint64_t t0 = plat_now_ns();
  pthread_mutex_lock(&g_lock);
  g_rq_lock_ns += plat_now_ns() - t0;
}

void unlock_queue() { pthread_mutex_unlock(&g_lock); }

// Watches ready() without the lock for at most about SPIN_NS; true when it
// came true. The first 64 looks cost no clock read. After SPIN_PAUSE_NS the
// thread yields between looks: when the thread it waits for shares its
// processor (a busy machine), that one then runs at once instead of after
// the spin; a yield is a system call, too slow for the first microseconds.
template <class F>
bool spin_until(F ready) {
  for (int i = 0; i < 64; i++) {
    if (ready()) return true;
    plat_cpu_relax();
  }
  const uint64_t from = plat_now_ns();
  for (;;) {
    const uint64_t now = plat_now_ns();
    if (now - from >= SPIN_NS) return ready();
    if (now - from >= SPIN_PAUSE_NS) sched_yield();
    for (int i = 0; i < 32; i++) {
      if (ready()) return true;
      plat_cpu_relax();
    }
  }
}

// Who waits on cv_done, so that a finished item wakes only threads it may
// release: a fence waiter is not woken by every item before its own.
// Written under the lock; the render thread reads them without it after
// storing q_done, and a waiter notes itself before it reads q_done (both
// sequentially consistent), so one of the two always sees the other.
enum waiter_kind { W_FULL, W_PRESENT, W_FENCE, W_DRAIN };
std::atomic<int> n_full{0}, n_present{0}, n_drain{0};
alignas(64) std::atomic<uint64_t> fence_min{UINT64_MAX};  // at most the item of every waiting fence

// Waits on cv_done (lock held) in 50 ms slices until done() holds, or, when
// reboot_exit, until the guest threads unwind for a reboot.
template <class F>
void wait_in_queue(const char *text, uint64_t value, F done, bool reboot_exit, waiter_kind kind) {
  rq_watch(text, value);
  game_waiting.fetch_add(1, std::memory_order_relaxed);
  std::atomic<int> *count =
      kind == W_FULL ? &n_full : kind == W_PRESENT ? &n_present : kind == W_DRAIN ? &n_drain : nullptr;
  if (count) count->fetch_add(1);
  const uint64_t t0 = plat_now_ns();
  bool logged = false;
  for (;;) {
    if (kind == W_FENCE && value < fence_min.load()) fence_min.store(value);
    if (done() || (reboot_exit && unwinding())) break;
    cv_wait_until(&g_cv_done, plat_now_ns() + SLICE_NS);
    const uint64_t elapsed = plat_now_ns() - t0;
    if (!logged && elapsed >= LONG_WAIT_NS) {
      logged = true;
      if (long_wait_lines.fetch_add(1, std::memory_order_relaxed) < 20)
        qlog("%s: waiting %llu ms (queued %llu, done %llu, running %llu, presents pending %d)\n", text,
             static_cast<unsigned long long>(elapsed / 1000000), static_cast<unsigned long long>(q_enq.load()),
             static_cast<unsigned long long>(q_done.load()), static_cast<unsigned long long>(q_cur.load()),
             presents_pending.load());
    }
  }
  if (count) count->fetch_sub(1);
  game_waiting.fetch_sub(1, std::memory_order_relaxed);
  rq_watch(nullptr, 0);
}

// Per-kind item statistics (CORVHOST_LOG_PACE) and the frame trace
// (CORVHOST_RQ_TRACE); only the thread that runs items touches them.
struct pace_sums {
  uint64_t count, wall_ns, cpu_ns;
};
pace_sums pace[5];
uint64_t pace_items = 0;
std::atomic<uint64_t> trace_base{0};  // read by fence waits on game threads

void note_item(uint64_t n, const rq_item &it, uint64_t start, uint64_t end, uint64_t cpu, uint64_t gpu) {
  if (log_pace) {
    pace_sums &s = pace[((it.kind % 5) + 5) % 5];
    s.count++;
    s.wall_ns += end - start;
    s.cpu_ns += cpu;
    if (++pace_items % PACE_BATCH == 0) {
      for (int k = 0; k < 5; k++) {
        if (!pace[k].count) continue;
        qlog("render thread %s items: %llu, avg %.3f ms wall, %.3f ms CPU\n", kind_names[k],
             static_cast<unsigned long long>(pace[k].count), pace[k].wall_ns / 1e6 / pace[k].count,
             pace[k].cpu_ns / 1e6 / pace[k].count);
      }
      memset(pace, 0, sizeof pace);
    }
  }
  if (trace_frame) {
    const uint64_t f = g_render_frame.load(std::memory_order_relaxed);
    if (f >= trace_frame && f <= trace_frame + 2) {
      pthread_mutex_lock(&g_lock);
      const uint64_t queued = enq_ns[n & (RQ_TABLE - 1)];
      pthread_mutex_unlock(&g_lock);
      if (!trace_base.load(std::memory_order_relaxed))
        trace_base.store(queued - queued % 1000000000ull, std::memory_order_relaxed);
      const double base = static_cast<double>(trace_base.load(std::memory_order_relaxed));
      trlog("frame %llu item %llu %s: queued %.3f started %.3f done %.3f (gpu submission %llu)\n",
            static_cast<unsigned long long>(f), static_cast<unsigned long long>(n), kind_name(it.kind),
            (static_cast<double>(queued) - base) / 1e6, (static_cast<double>(start) - base) / 1e6,
            (static_cast<double>(end) - base) / 1e6, static_cast<unsigned long long>(gpu));
    }
  }
}

void run_item(const rq_item &it) {
  if (g_rq_pool_push_hook) g_rq_pool_push_hook();
  switch (it.kind) {
    case RQ_EXEC:
      backend_execute(it.list);
      break;
    case RQ_PRESENT:
      t_present_repeat = !(it.new_frame & 1);
      if (g_rq_present_hook) g_rq_present_hook(it.texture, it.frame);
      t_present_repeat = false;
      break;
    case RQ_DESTROY:
      if (it.list) {
        reinterpret_cast<void (*)(void *)>(it.list)(it.data);
      } else if (it.data) {
        if (rq_program_destroy) rq_program_destroy(static_cast<program_host *>(it.data));
      } else if (rq_texture_destroy) {
        rq_texture_destroy(it.texture);
      }
      break;
    case RQ_UPLOAD:
      backend_upload_now(it.texture, it.upload_kind, it.data, it.p[0], it.p[1], it.p[2], it.p[3]);
      break;
    case RQ_FLUSH:
      renderer_flush();
      break;
    default:
      break;
  }
  if (g_rq_pool_pop_hook) g_rq_pool_pop_hook();
}

// The bookkeeping of a finished item; with `locked` the caller holds the
// lock, else it is taken only when a waiter is to be woken.
void finish(uint64_t n, const rq_item &it, uint64_t gpu, uint64_t now, bool locked) {
  gpu_seq_of[n & (RQ_TABLE - 1)].store(gpu, std::memory_order_relaxed);
  if (keep_times) done_ns[n & (RQ_TABLE - 1)].store(now, std::memory_order_relaxed);
  if (it.kind == RQ_PRESENT) {
    g_render_frame.store(it.frame + (it.new_frame & 1), std::memory_order_relaxed);
    presents_done.fetch_add(1, std::memory_order_relaxed);
    presents_pending.fetch_sub(1);
  }
  q_done.store(n);
  const bool fence = n >= fence_min.load();
  // A producer held back by a full ring is woken once half the ring has
  // run, not after every item: it then queues half a ring at once, and the
  // render thread runs that many items without a wake-up in between.
  const bool room = n_full.load() && q_enq.load() - n <= RQ_RING / 2;
  if (!(room || (it.kind == RQ_PRESENT && n_present.load()) || (n_drain.load() && n >= q_enq.load()) || fence))
    return;
  // A waiter holds the lock from its last look at the counters until it
  // sleeps: with the lock taken here it sleeps already and the wake-up
  // reaches it.
  if (!locked) pthread_mutex_lock(&g_lock);
  if (fence) fence_min.store(UINT64_MAX);  // the ones still waiting note theirs again
  pthread_cond_broadcast(&g_cv_done);
  if (!locked) pthread_mutex_unlock(&g_lock);
}

void *render_main(void *) {
  plat_thread_guest(44);
  plat_thread_perf_core(PLAT_THREAD_RENDER);
  t_is_render = true;
  if (crash_handler_install) crash_handler_install();
  rq_watch(nullptr, 0);
  uint64_t last_cpu_read = 0;
  // An item already queued when one ends starts at the clock reading that
  // ended the one before it. Within a run of queued items the clock is read
  // after every 16th item, after presents and for the statistics: an empty
  // item costs less than the reading, and what else uses the times (the
  // running item's start in the hang state, the 200 us between CPU time
  // readings) needs no finer steps.
  uint64_t last_end = 0;
  uint32_t unclocked = 0;
  for (;;) {
    bool waited = false;
    if (q_done.load() >= q_enq.load() && !q_stopping.load()) {
      // Nothing queued: the next item usually follows at once, so it is
      // watched for a moment before the thread sleeps and a producer has to
      // wake it.
      waited = true;
      const bool more = spin_until([] {
        return q_enq.load(std::memory_order_relaxed) > q_done.load(std::memory_order_relaxed) ||
               q_stopping.load(std::memory_order_relaxed);
      });
      if (!more) {
        // Going to sleep: the CPU time after the last item is read now.
        render_cpu_ns.store(plat_thread_cpu_ns(), std::memory_order_relaxed);
        pthread_mutex_lock(&g_lock);
        while (q_done.load() >= q_enq.load() && !q_stopping.load()) {
          render_sleeping = true;
          cv_wait_until(&g_cv_work, plat_now_ns() + SLICE_NS);
          render_sleeping = false;
        }
        pthread_mutex_unlock(&g_lock);
      }
    }
    // A stop lets what was queued before it run first. The acquiring load
    // of q_enq makes the item's bytes visible.
    const uint64_t n = q_done.load() + 1;
    if (n > q_enq.load()) break;
    const rq_item it = items[n & (RQ_RING - 1)];
    if (waited || !last_end) {
      last_end = plat_now_ns();  // the latest reading from here on
      unclocked = 0;
    }
    const uint64_t start = last_end;
    q_cur.store(n, std::memory_order_relaxed);
    q_cur_start.store(start, std::memory_order_relaxed);
    vk_frame_item(true);

    if (stall_at && n == stall_at) {
      rq_watch("CORVHOST_RQ_STALL_AT (test)", n);
      plat_sleep_until_ns(plat_now_ns() + STALL_NS);
      rq_watch(nullptr, 0);
    }
    const uint64_t cpu0 = log_pace ? plat_thread_cpu_ns() : 0;
    run_item(it);
    const uint64_t gpu = renderer_issued_seq();
    const bool clock = keep_times || it.kind == RQ_PRESENT || ++unclocked == 16;
    if (clock) unclocked = 0;
    const uint64_t end = clock ? plat_now_ns() : last_end;
    // Reading a thread's CPU time is a system call that costs more than an
    // empty item: it is read after every present, before the thread sleeps
    // on an empty queue, at least every 200 us of a longer run, and after
    // every item for the statistics.
    if (log_pace || it.kind == RQ_PRESENT || end - last_cpu_read >= CPU_READ_NS) {
      const uint64_t cpu1 = plat_thread_cpu_ns();
      render_cpu_ns.store(cpu1, std::memory_order_relaxed);
      last_cpu_read = end;
      note_item(n, it, start, end, cpu1 - cpu0, gpu);
    } else {
      note_item(n, it, start, end, 0, gpu);
    }

    vk_frame_item(false);
    q_cur.store(0, std::memory_order_relaxed);
    finish(n, it, gpu, end, false);
    last_end = end;
  }
  pthread_mutex_lock(&g_lock);
  q_parked.store(true);
  pthread_cond_broadcast(&g_cv_done);
  for (;;) pthread_cond_wait(&g_cv_work, &g_lock);
  return nullptr;
}

// Without a render thread: the item runs now, on the caller's thread, numbered
// and accounted as the render thread would. Fences are left to the executor,
// which gives syncs GPU submission numbers when no render thread runs.
uint64_t run_inline(const rq_item *item) {
  const bool outer = t_inline_depth++ == 0;
  if (outer) pthread_mutex_lock(&g_inline_lock);
  pthread_mutex_lock(&g_lock);
  const uint64_t n = q_enq.load() + 1;
  items[n & (RQ_RING - 1)] = *item;
  kind_of[n & (RQ_TABLE - 1)].store(static_cast<uint8_t>(item->kind), std::memory_order_relaxed);
  const uint64_t start = plat_now_ns();
  enq_ns[n & (RQ_TABLE - 1)] = start;
  if (item->kind == RQ_PRESENT) {
    presents_pending.fetch_add(1, std::memory_order_relaxed);
    last_present_q = n;
  }
  q_enq.store(n, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_lock);

  const rq_item it = *item;
  const uint64_t cpu0 = log_pace ? plat_thread_cpu_ns() : 0;
  run_item(it);
  const uint64_t gpu = renderer_issued_seq();
  const uint64_t end = plat_now_ns();
  note_item(n, it, start, end, log_pace ? plat_thread_cpu_ns() - cpu0 : 0, gpu);

  pthread_mutex_lock(&g_lock);
  finish(n, it, gpu, end, true);
  pthread_mutex_unlock(&g_lock);
  if (outer) pthread_mutex_unlock(&g_inline_lock);
  t_inline_depth--;
  return n;
}

uint64_t env_u64(const char *name) {
  const char *e = getenv(name);
  return (e && *e) ? strtoull(e, nullptr, 10) : 0;
}

std::once_flag start_once;
uint64_t first_asker = 0;

void start() {
  first_asker = kernel_current_thread_id();
  stall_at = env_u64("CORVHOST_RQ_STALL_AT");
  const char *pace_env = getenv("CORVHOST_LOG_PACE");
  log_pace = pace_env && *pace_env;
  trace_frame = env_u64("CORVHOST_RQ_TRACE");
  keep_times = log_pace || trace_frame;
  if (const uint64_t delay = env_u64("CORVHOST_RQ_START_DELAY_MS")) plat_sleep_until_ns(plat_now_ns() + delay * 1000000ull);
  const char *e = getenv("CORVHOST_RENDER_THREAD");
  const bool want = !(e && *e) || atoi(e) != 0;
  if (want) {
    rq_watch("starting the render thread", 0);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, RENDER_STACK);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    if (pthread_create(&th, &a, render_main, nullptr) == 0)
      q_started.store(true);
    else
      qlog("cannot start the render thread: running on the game thread\n");
    pthread_attr_destroy(&a);
    rq_watch(nullptr, 0);
  }
  const bool on = q_started.load();
  qlog("render thread %s (first asked by guest thread %llu)\n", on ? "on" : "off",
       static_cast<unsigned long long>(first_asker));
  q_on.store(on ? 1 : 0, std::memory_order_release);
  // From here lists may be queued, so finalized command memory waits for them.
  g_cmd_chunks_defer.store(rq_destroy_with, std::memory_order_release);
  rq_hang_watch_start();
}

// The syncs fenced in one submitted list: 32 in place, then on the heap.
struct sync_collector {
  uint64_t local[32];
  uint64_t *v = local;
  size_t n = 0, cap = 32;
  void add(uint64_t s) {
    if (n == cap) {
      uint64_t *bigger = static_cast<uint64_t *>(malloc(2 * cap * sizeof *bigger));
      if (!bigger) return;  // later fences of a runaway list go unnumbered
      memcpy(bigger, v, n * sizeof *v);
      if (v != local) free(v);
      v = bigger;
      cap *= 2;
    }
    v[n++] = s;
  }
  ~sync_collector() {
    if (v != local) free(v);
  }
};

void prescan(uint64_t list, sync_collector &c, int depth, uint64_t &steps) {
  uint64_t p = list;
  while (p && steps < PRESCAN_LIMIT) {
    steps++;
    const cmd_record *r = cmd_at(p);
    switch (r->op) {
      case CMD_END:
        return;
      case CMD_JUMP:
        p = r->a1;
        continue;
      case CMD_CALL_LISTS:
        if (depth < 8 && r->a1) {
          // Never past the record's own payload.
          const uint64_t room = r->size > CMD_HEADER_SIZE ? (r->size - CMD_HEADER_SIZE) / 8 : 0;
          const uint64_t count = r->a1 < room ? r->a1 : room;
          const uint64_t *handles = reinterpret_cast<const uint64_t *>(cmd_payload(const_cast<cmd_record *>(r)));
          for (uint64_t i = 0; i < count; i++) prescan(handles[i], c, depth + 1, steps);
        }
        break;
      case CMD_FENCE_SYNC:
        if (r->a1) c.add(r->a1);
        break;
      default:
        break;
    }
    p += r->size;
  }
}

}  // namespace

bool rq_on(void) {
  const int v = q_on.load(std::memory_order_acquire);
  if (v >= 0) return v == 1;
  static std::atomic<int> askers{0};
  if (askers.fetch_add(1, std::memory_order_relaxed) == 1)
    qlog("guest thread %llu asked too while the render thread was being started (started once)\n",
         static_cast<unsigned long long>(kernel_current_thread_id()));
  std::call_once(start_once, start);
  return q_on.load(std::memory_order_acquire) == 1;
}

uint64_t rq_enqueue(const rq_item *item, const uint64_t *syncs, size_t count) {
  if (!rq_on()) return run_inline(item);
  const bool present = item->kind == RQ_PRESENT;
  lock_queue();
  uint64_t blocked_from = 0;
  for (;;) {
    if (q_enq.load(std::memory_order_relaxed) - prod_done_seen >= RQ_RING) prod_done_seen = q_done.load();
    if (q_enq.load(std::memory_order_relaxed) - prod_done_seen >= RQ_RING) {
      if (!blocked_from) blocked_from = plat_now_ns();
      // Room for half a ring often comes within the brief watch; the lock
      // is free meanwhile (only producers take it).
      unlock_queue();
      spin_until([] {
        return q_enq.load(std::memory_order_relaxed) - q_done.load(std::memory_order_relaxed) <= RQ_RING / 2;
      });
      lock_queue();
      if (q_enq.load() - q_done.load() >= RQ_RING)
        wait_in_queue("queue full", q_enq.load(), [] { return q_enq.load() - q_done.load() < RQ_RING; }, false,
                      W_FULL);
      continue;
    }
    if (!present) break;
    if (!blocked_from) blocked_from = plat_now_ns();
    if (presents_pending.load() == 0 || unwinding()) break;
    // Waiting for the previous present lets the ring fill again, so the ring
    // is checked once more after this wait.
    wait_in_queue("present (the previous one to finish)", q_enq.load(), [] { return presents_pending.load() == 0; },
                  true, W_PRESENT);
  }
  if (present) {
    presents_pending.fetch_add(1, std::memory_order_relaxed);
    last_present_q = q_enq.load() + 1;
  }
  if (blocked_from) g_blocked_ns += plat_now_ns() - blocked_from;
  const uint64_t n = q_enq.load() + 1;
  items[n & (RQ_RING - 1)] = *item;
  kind_of[n & (RQ_TABLE - 1)].store(static_cast<uint8_t>(item->kind), std::memory_order_relaxed);
  if (keep_times) enq_ns[n & (RQ_TABLE - 1)] = plat_now_ns();
  q_enq.store(n, std::memory_order_release);  // publishes the item to the render thread
  for (size_t i = 0; i < count; i++) sync_set_seq(syncs[i], n);
  if (render_sleeping) pthread_cond_signal(&g_cv_work);
  unlock_queue();
  return n;
}

uint64_t rq_submit(uint64_t list) {
  rq_item it{};
  it.kind = RQ_EXEC;
  it.list = list;
  if (!rq_on()) return run_inline(&it);
  sync_collector c;
  uint64_t steps = 0;
  prescan(list, c, 0, steps);
  return rq_enqueue(&it, c.v, c.n);
}

uint64_t rq_present(texture_host *texture, uint64_t frame, bool new_frame) {
  rq_item it{};
  it.kind = RQ_PRESENT;
  it.texture = texture;
  it.frame = frame;
  it.new_frame = new_frame ? 1 : 0;
  return rq_enqueue(&it, nullptr, 0);
}

uint64_t rq_destroy_texture(texture_host *texture) {
  rq_item it{};
  it.kind = RQ_DESTROY;
  it.texture = texture;
  return rq_enqueue(&it, nullptr, 0);
}

uint64_t rq_destroy_program(program_host *program) {
  rq_item it{};
  it.kind = RQ_DESTROY;
  it.data = program;
  return rq_enqueue(&it, nullptr, 0);
}

uint64_t rq_destroy_with(void (*destroy)(void *), void *data) {
  rq_item it{};
  it.kind = RQ_DESTROY;
  it.list = reinterpret_cast<uint64_t>(destroy);
  it.data = data;
  return rq_enqueue(&it, nullptr, 0);
}

uint64_t rq_upload(texture_host *texture, int32_t kind, void *data, int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
  rq_item it{};
  it.kind = RQ_UPLOAD;
  it.texture = texture;
  it.upload_kind = kind;
  it.data = data;
  it.p[0] = p1;
  it.p[1] = p2;
  it.p[2] = p3;
  it.p[3] = p4;
  return rq_enqueue(&it, nullptr, 0);
}

void rq_flush(void) {
  rq_item it{};
  it.kind = RQ_FLUSH;
  rq_enqueue(&it, nullptr, 0);
  rq_drain();
}

uint64_t rq_wait_item(uint64_t n) {
  // An item that has already run, with the lock free, is answered without a
  // clock read: nothing was waited for, so there is no time to count.
  if (pthread_mutex_trylock(&g_lock) == 0) {
    const uint64_t enq = q_enq.load();
    const uint64_t m = n < enq ? n : enq;
    if (q_done.load() >= m) {
      const uint64_t gpu = gpu_seq_of[m & (RQ_TABLE - 1)].load(std::memory_order_relaxed);
      unlock_queue();
      return gpu;
    }
    unlock_queue();
  }
  const uint64_t t0 = plat_now_ns();
  const uint64_t replay0 = interp_replay_ns(t0);
  // The item is usually about to run: watched for a moment, it is met
  // without a sleep and a wake-up on either side.
  {
    const uint64_t enq = q_enq.load(std::memory_order_relaxed);
    const uint64_t m = n < enq ? n : enq;
    spin_until([m] { return q_done.load(std::memory_order_relaxed) >= m || unwinding(); });
  }
  lock_queue();
  const uint64_t enq = q_enq.load();
  const uint64_t m = n < enq ? n : enq;
  if (q_done.load() < m && !unwinding())
    wait_in_queue("fence (its list not translated yet)", m, [m] { return q_done.load() >= m; }, true, W_FENCE);
  const bool reached = q_done.load() >= m;
  uint64_t gpu = reached ? gpu_seq_of[m & (RQ_TABLE - 1)].load(std::memory_order_relaxed) : 0;
  unlock_queue();
  if (!reached) gpu = renderer_issued_seq();
  const uint64_t t1 = plat_now_ns();
  g_rq_wait_ns += t1 - t0;
  const uint64_t replay = interp_replay_ns(t1) - replay0;
  g_blocked_ns += replay < t1 - t0 ? replay : t1 - t0;
  return gpu;
}

void rq_drain(void) {
  if (q_on.load(std::memory_order_acquire) != 1 || !q_started.load() || t_is_render) return;
  const uint64_t t0 = plat_now_ns();
  spin_until([] { return q_done.load(std::memory_order_relaxed) >= q_enq.load(std::memory_order_relaxed); });
  lock_queue();
  if (q_done.load() < q_enq.load())
    wait_in_queue("drain (every queued item)", q_enq.load(), [] { return q_done.load() >= q_enq.load(); }, false,
                  W_DRAIN);
  unlock_queue();
  g_rq_wait_ns += plat_now_ns() - t0;
}

bool rq_fence_info(uint64_t n, uint64_t *newer, bool *undone) {
  lock_queue();
  t_fence_q = n;
  const uint64_t enq = q_enq.load();
  *newer = enq >= n ? enq - n : 0;
  *undone = q_done.load() < n;
  const bool after_present = last_present_q < n;
  unlock_queue();
  return after_present;
}

void rq_fence_times(uint64_t now, uint64_t *queued_to_done, uint64_t *done_to_now) {
  lock_queue();
  const uint64_t i = t_fence_q & (RQ_TABLE - 1);
  const uint64_t enq = enq_ns[i], done = done_ns[i].load(std::memory_order_relaxed);
  unlock_queue();
  // Both 0 when the times are not kept (or the item has not run).
  *queued_to_done = enq && done > enq ? done - enq : 0;
  *done_to_now = done && now > done ? now - done : 0;
}

uint64_t rq_fence_seq(void) {
  lock_queue();
  const uint64_t n = q_enq.load();
  unlock_queue();
  return n;
}

uint64_t rq_frame(void) { return g_render_frame.load(std::memory_order_relaxed); }
uint64_t rq_current_item(void) { return t_is_render ? q_cur.load(std::memory_order_relaxed) : 0; }
bool rq_present_is_repeat(void) { return t_is_render && t_present_repeat; }
uint64_t rq_trace_origin(void) { return trace_base.load(std::memory_order_relaxed); }
uint64_t rq_render_cpu_ns(void) { return render_cpu_ns.load(std::memory_order_relaxed); }
bool rq_game_waiting(void) { return game_waiting.load(std::memory_order_relaxed) > 0; }
bool rq_stopping(void) { return q_stopping.load(); }

uint64_t rq_render_longest(const char **what) {
  std::lock_guard<std::mutex> g(longest_lock);
  const uint64_t ns = longest_ns;
  *what = longest_what;
  longest_ns = 0;
  longest_what = nullptr;
  return ns;
}

void rq_watch(const char *what, uint64_t value) {
  if (t_slot == -2) return;
  if (t_slot == -1) {
    const int i = nwatch.fetch_add(1, std::memory_order_relaxed);
    if (i >= static_cast<int>(RQ_WATCHES)) {
      t_slot = -2;
      return;
    }
    watch_slot &s = watches[i];
    if (t_is_render)
      snprintf(s.name, sizeof s.name, "render thread");
    else if (const uint64_t id = kernel_current_thread_id())
      snprintf(s.name, sizeof s.name, "guest thread %llu", static_cast<unsigned long long>(id));
    else
      snprintf(s.name, sizeof s.name, "host thread #%d", i);
    s.ready.store(true, std::memory_order_release);
    t_slot = i;
  }
  watch_slot &s = watches[t_slot];
  const uint64_t now = plat_now_ns();
  if (!what && t_is_render) {
    if (const char *prev = s.what.load(std::memory_order_relaxed)) {
      const uint64_t len = now - s.since.load(std::memory_order_relaxed);
      std::lock_guard<std::mutex> g(longest_lock);
      if (len > longest_ns) {
        longest_ns = len;
        longest_what = prev;
      }
    }
  }
  if (what) {
    s.value.store(value, std::memory_order_relaxed);
    s.since.store(now, std::memory_order_relaxed);
  }
  s.what.store(what, std::memory_order_release);
}

namespace {

// What the back end and the executor ask of the render queue: the wait
// register, whether a render thread runs, upload items for movie frames and
// the stop.
struct back_end_hooks {
  back_end_hooks() {
    vk_wait_watch = rq_watch;
    vk_render_thread = rq_on;
    vk_upload_enqueue = rq_upload;
    vk_pipeline_cache_stopping = rq_stopping;
  }
} g_back_end_hooks;

}  // namespace

void rq_stop(void) {
  q_stopping.store(true);
  if (q_on.load(std::memory_order_acquire) != 1 || !q_started.load() || t_is_render) return;
  pthread_mutex_lock(&g_lock);
  pthread_cond_broadcast(&g_cv_work);
  const uint64_t deadline = plat_now_ns() + STOP_WAIT_NS;
  while (!q_parked.load() && plat_now_ns() < deadline) {
    const uint64_t slice = plat_now_ns() + SLICE_NS;
    cv_wait_until(&g_cv_done, slice < deadline ? slice : deadline);
  }
  if (!q_parked.load())
    qlog("quit: the render thread did not stop in 3 s (running item %llu)\n",
         static_cast<unsigned long long>(q_cur.load()));
  pthread_mutex_unlock(&g_lock);
}

void rq_hang_watch_start(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    {
      std::lock_guard<std::mutex> g(hang_lock);
      hang_t_start = plat_now_ns();
      hang_frames_ns = hang_t_start;
    }
    hooks_installed.store(true, std::memory_order_release);
    kernel_hang_hooks(rq_hang_check, rq_hang_state);
  });
}

bool rq_hang_check(uint64_t threshold, char *text, size_t size) {
  return rq_hang_check_at(plat_now_ns(), threshold, text, size);
}

bool rq_hang_check_at(uint64_t now, uint64_t threshold, char *text, size_t size) {
  if (!hooks_installed.load(std::memory_order_acquire)) return false;
  const uint64_t frames = renderer_present_count() + presents_done.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(hang_lock);
  if (frames != hang_frames || unwinding()) {
    hang_frames = frames;
    hang_frames_ns = now;
    reported_stopped = false;
  }
  bool hang = false, wrote = false;
  auto put = [&](const char *fmt, auto... args) {
    if (wrote || !size) return;
    snprintf(text, size, fmt, args...);
    wrote = true;
  };
  if (frames == 0) {
    if (!reported_no_frame && now > hang_t_start && now - hang_t_start > 2 * threshold) {
      reported_no_frame = true;
      hang = true;
      put("%s", "no frame presented since the GPU device was set up");
    }
  } else if (!reported_stopped && now > hang_frames_ns && now - hang_frames_ns > threshold) {
    reported_stopped = true;
    hang = true;
    put("%s", "presenting stopped");
  }
  const int n = nwatch.load(std::memory_order_relaxed);
  for (int i = 0; i < n && i < static_cast<int>(RQ_WATCHES); i++) {
    watch_slot &s = watches[i];
    if (!s.ready.load(std::memory_order_acquire)) continue;
    const char *what = s.what.load(std::memory_order_acquire);
    const uint64_t since = s.since.load(std::memory_order_relaxed);
    if (!what || since >= now || now - since <= threshold || since == reported_since[i]) continue;
    reported_since[i] = since;
    hang = true;
    put("%s: one wait for %llu s (%s)", s.name, static_cast<unsigned long long>((now - since) / 1000000000ull), what);
  }
  return hang;
}

void rq_hang_state(const char *prefix) {
  const uint64_t frames = renderer_present_count(), submitted = renderer_submit_seq();
  bool locked = false;
  for (int i = 0; i < 100; i++) {
    if (pthread_mutex_trylock(&g_lock) == 0) {
      locked = true;
      break;
    }
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  const uint64_t now = plat_now_ns();
  const uint64_t enq = q_enq.load(), done = q_done.load(), cur = q_cur.load(), cur_start = q_cur_start.load();
  const int32_t pending = presents_pending.load();
  const char *cur_kind = cur ? kind_name(kind_of[cur & (RQ_TABLE - 1)].load(std::memory_order_relaxed)) : "";
  plog("%s render thread %s; queued %llu, done %llu, running %llu%s%s (for %llu ms), presents pending %d, presents "
       "done %llu, game frames %llu, backend submissions %llu%s\n",
       prefix, q_on.load() == 1 ? "on" : "off", static_cast<unsigned long long>(enq),
       static_cast<unsigned long long>(done), static_cast<unsigned long long>(cur), cur ? " " : "", cur_kind,
       static_cast<unsigned long long>(cur && now > cur_start ? (now - cur_start) / 1000000 : 0), pending,
       static_cast<unsigned long long>(presents_done.load()), static_cast<unsigned long long>(frames),
       static_cast<unsigned long long>(submitted), locked ? "" : " (queue lock held 100+ ms: read without it)");
  if (enq) {
    char list[569];
    size_t at = 0;
    list[0] = 0;
    for (uint64_t k = enq > 24 ? enq - 23 : 1; k <= enq && at < sizeof list - 1; k++) {
      char one[40];
      const int len = snprintf(one, sizeof one, " %llu:%s", static_cast<unsigned long long>(k),
                               kind_name(kind_of[k & (RQ_TABLE - 1)].load(std::memory_order_relaxed)));
      size_t take = static_cast<size_t>(len);
      if (take > sizeof list - 1 - at) take = sizeof list - 1 - at;
      memcpy(list + at, one, take);
      at += take;
      list[at] = 0;
    }
    plog("%s render queue, last items:%s\n", prefix, list);
  }
  if (locked) pthread_mutex_unlock(&g_lock);
  const int n = nwatch.load(std::memory_order_relaxed);
  for (int i = 0; i < n && i < static_cast<int>(RQ_WATCHES); i++) {
    watch_slot &s = watches[i];
    if (!s.ready.load(std::memory_order_acquire)) continue;
    const char *what = s.what.load(std::memory_order_acquire);
    if (what) {
      const uint64_t since = s.since.load(std::memory_order_relaxed);
      plog("%s %s: waiting on %s (%llu) for %llu ms\n", prefix, s.name, what,
           static_cast<unsigned long long>(s.value.load(std::memory_order_relaxed)),
           static_cast<unsigned long long>(now > since ? (now - since) / 1000000 : 0));
    } else {
      plog("%s %s: no noted wait\n", prefix, s.name);
    }
  }
}
