/*
 * Runs shader jobs away from the caller. push wraps a function and its argument in a heap node and
 * appends it to one of two linked queues; a detached thread in serve takes the node off, runs it,
 * frees it and then lowers the pending count. In the inline mode the same counters move around a
 * direct call, so code that watches them needs no second path. Apart from the queues, a fixed
 * table under its own lock records builds in flight, so that long ones can be logged.
 */
#include "nvn/vulkan/shaders/vk_shader_jobs.h"

#include <SDL3/SDL_cpuinfo.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>

#include "nvn/vulkan/submit/slow_count.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(vlog, "[vk] ");
RT_LOG_DEFINE(slog, "[shader] ");

std::atomic<int32_t> jobs_pending{0};
std::atomic<int32_t> jobs_done{0};
std::atomic<int32_t> stat_compiles{0};
std::mutex translate_lock;

namespace {

// Allocated in push and freed in serve after the job ran. Only the node is freed: whatever arg
// points to is left to the job function.
struct job_node {
  job_fn fn;
  void *arg;
  job_node *next;
};

// head and tail are both null when the queue is empty, and both change only under lock.
struct job_queue {
  std::mutex lock;
  std::condition_variable cond;
  job_node *head = nullptr;
  job_node *tail = nullptr;
};

// The queues live as long as their threads, which never end: they are never
// destroyed (a condition variable destroyed at exit would wait for the
// threads that wait on it).
job_queue &tjobs = *new job_queue;  // the translator's
job_queue &jobs = *new job_queue;   // the build workers'
std::once_flag g_translator_once, g_workers_once;
std::atomic<int> g_workers{0};
std::atomic<uint64_t> g_compiles_total{0};

// kind is stored as a pointer, not copied, so the string has to outlive the claim.
struct build_slot {
  const char *kind;  // null: free
  uint64_t a, b;
  uint64_t start_ns;
  uint8_t reported;
};
enum { kBuildSlots = 64 };
std::mutex builds_lock;
build_slot builds[kBuildSlots];

void push(job_queue &q, job_fn fn, void *arg) {
  job_node *n = static_cast<job_node *>(malloc(sizeof(job_node)));
  if (!n) {
    rt_fatal_msg("out of memory for a shader job\n");
    rt_fatal_trace();
  }
  *n = {fn, arg, nullptr};
  // Counted before the node can be seen: a worker could otherwise finish the job first and take
  // the count below 0.
  jobs_pending.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> l(q.lock);
    if (q.tail)
      q.tail->next = n;
    else
      q.head = n;
    q.tail = n;
  }
  q.cond.notify_one();
}

void finish(void) {
  // Raised before the pending count drops, so a thread that sees no job pending also finds this
  // one in jobs_done.
  jobs_done.fetch_add(1, std::memory_order_acq_rel);
  jobs_pending.fetch_sub(1, std::memory_order_acq_rel);
}

void run_inline(job_fn fn, void *arg) {
  jobs_pending.fetch_add(1, std::memory_order_acq_rel);
  fn(arg);
  finish();
}

// Body of the translator thread and of every build worker.
void *serve(void *queue) {
  job_queue &q = *static_cast<job_queue *>(queue);
  for (;;) {
    job_node *n;
    {
      std::unique_lock<std::mutex> l(q.lock);
      // The condition is tested under the lock, so a job pushed before the wait is not missed and
      // a spurious wake-up goes back to sleep.
      q.cond.wait(l, [&] { return q.head != nullptr; });
      n = q.head;
      q.head = n->next;
      // Without this, the next push would link its node behind one that has been freed.
      if (!q.head) q.tail = nullptr;
    }
    // Runs outside the lock, so other threads can push and take jobs meanwhile. A job that queues
    // another keeps the pending count above 0 throughout, as its own share is lowered only after
    // it returns.
    n->fn(n->arg);
    free(n);
    finish();
  }
  return nullptr;
}

void start_thread(job_queue &q) {
  pthread_t t;
  if (pthread_create(&t, nullptr, serve, &q) != 0) {
    rt_fatal_msg("cannot start a shader build thread\n");
    rt_fatal_trace();
  }
  pthread_detach(t);
}

void start_workers(void) {
  int cpus = plat_cpu_count();
  if (cpus <= 0) cpus = SDL_GetNumLogicalCPUCores();
  const int n = shader_worker_count(cpus);
  vlog("%d shader / pipeline build threads (%d logical CPUs for this process)\n", n, cpus);
  for (int i = 0; i < n; i++) start_thread(jobs);
  g_workers.store(n, std::memory_order_relaxed);
}

}  // namespace

bool sync_shaders(void) {
  static std::atomic<int> v{-1};
  int s = v.load(std::memory_order_relaxed);
  // -1 means not read yet. Two threads may both read the environment here; they store the same
  // value.
  if (s < 0) {
    s = getenv("CORVHOST_SYNC_SHADERS") != nullptr;
    v.store(s, std::memory_order_relaxed);
  }
  return s != 0;
}

int shader_worker_count(int cpus) {
  // For example 4 CPUs give 4 workers, 12 give 8 and 32 give 16.
  const int c = cpus < 8 ? 8 : cpus > 20 ? 20 : cpus;
  return c - 4;
}

int shader_workers_started(void) { return g_workers.load(std::memory_order_relaxed); }

void run_job(job_fn fn, void *arg) {
  if (sync_shaders()) {
    run_inline(fn, arg);
    return;
  }
  std::call_once(g_workers_once, start_workers);
  push(jobs, fn, arg);
}

void run_translate(job_fn fn, void *arg) {
  if (sync_shaders()) {
    run_inline(fn, arg);
    return;
  }
  std::call_once(g_translator_once, [] { start_thread(tjobs); });
  push(tjobs, fn, arg);
}

int build_slot_claim(const char *kind, uint64_t a, uint64_t b, uint64_t start_ns) {
  std::lock_guard<std::mutex> l(builds_lock);
  for (int i = 0; i < kBuildSlots; i++) {
    if (builds[i].kind) continue;
    builds[i] = {kind, a, b, start_ns, 0};
    return i;
  }
  return -1;
}

void build_slot_free(int slot) {
  // Accepts the -1 of a failed claim, so a job can free its slot without checking.
  if (slot < 0 || slot >= kBuildSlots) return;
  std::lock_guard<std::mutex> l(builds_lock);
  builds[slot].kind = nullptr;
}

void build_note_done(const char *kind, uint64_t a, uint64_t b, uint64_t ns) {
  slow_note_build(kind, ns);
  if (ns >= 1000000000ull)
    RT_LOG_CAPPED(40, slog, "slow build: %s %llx %llx took %llu ms\n", kind, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(ns / 1000000));
}

void shader_count_compile(void) {
  stat_compiles.fetch_add(1, std::memory_order_acq_rel);
  g_compiles_total.fetch_add(1, std::memory_order_relaxed);
}

int shader_jobs_pending(void) { return jobs_pending.load(std::memory_order_acquire); }

uint64_t shader_compiles_total(void) { return g_compiles_total.load(std::memory_order_relaxed); }

// Read and reset are one step, so a compile counted at the same moment stays for the next take.
int32_t shader_compiles_take(void) { return stat_compiles.exchange(0, std::memory_order_acq_rel); }

void shader_log_stale_builds(void) {
  const uint64_t now = plat_now_ns();
  std::lock_guard<std::mutex> l(builds_lock);
  for (build_slot &s : builds) {
    if (!s.kind || s.reported || now - s.start_ns <= 10000000000ull) continue;
    slog("still building after %llu s: %s %llx %llx\n", static_cast<unsigned long long>((now - s.start_ns) / 1000000000ull),
         s.kind, static_cast<unsigned long long>(s.a), static_cast<unsigned long long>(s.b));
    // Keeps the build from being logged again; build_slot_claim clears it for the slot's next
    // user.
    s.reported = 1;
  }
}
