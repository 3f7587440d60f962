// NVN queues, syncs and events: queue builders, submission to the render
// queue, fences and the sync wait with its diagnostics, and events as words
// in game memory.
#include "nvn/api/nvn_queue.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/kernel/kernel_thread.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_pool.h"
#include "nvn/exec/exec_sync.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

// Carries the game's submissions to the render queue and lets it wait for their completion. A
// fence stores a number in the sync's host record, and a later sync wait reads it back and blocks
// until the GPU has reached it. With a render thread that number is a queue item, which must first
// be turned into a GPU submission; without one it is the submission itself. Sync records are made
// on demand, while queue builders and events are plain fields in game memory. Time spent
// submitting and waiting for the GPU is added to shared counters.
RT_LOG_DEFINE(nlog, "[nvn] ");
RT_LOG_DEFINE(qlog, "[rq] ");
RT_LOG_DEFINE(trlog, "[rq-trace] ");

namespace {

// The game's queue builder, in this order.
struct queue_builder {
  uint64_t device;
  uint32_t flags;
  uint32_t command_memory_size;
  uint32_t compute_memory_size;
  uint32_t control_memory_size;
  uint64_t queue_memory;
  uint64_t queue_memory_size;
  uint32_t flush_threshold;
  uint32_t priority;
};
// 8 + 4 x 4 + 8 + 8 + 4 + 4 = 48, so the fields leave no padding; a new or resized field would
// shift what the game reserved.
static_assert(sizeof(queue_builder) == 48, "queue builder is 48 bytes");

struct event_builder {
  uint64_t pool;
  uint64_t offset;
};
// An address of 0 marks an event whose pool had no record at initialisation; reading and
// signalling both test for it.
struct event_object {
  uint64_t address;  // the pool's base plus the offset
  uint64_t pool;
  uint64_t offset;
};

inline queue_builder *qb(guest_context *ctx) { return nvn_obj<queue_builder>(ctx->x[0]); }

// The switches of the sync wait, read on first use and kept.
struct wait_switches {
  // When several are set, flush wins over all, and both bypass the normal fence wait together with
  // its trace and statistics.
  bool flush, all, pace, log_sync;
  uint64_t trace_frame;
};
// An empty value counts as unset, but any other text, even "0", counts as set.
bool env_set(const char *name) {
  const char *e = getenv(name);
  return e && *e;
}
// The static local is built once, even if several threads arrive together, so changing the
// environment later has no effect.
const wait_switches &switches() {
  static const wait_switches s = [] {
    wait_switches w{};
    w.flush = env_set("CORVHOST_SYNC_FLUSH");
    w.all = env_set("CORVHOST_SYNC_ALL");
    w.pace = env_set("CORVHOST_LOG_PACE");
    w.log_sync = env_set("CORVHOST_LOG_SYNC");
    const char *t = getenv("CORVHOST_RQ_TRACE");
    // Text without a leading number and negative values both end as 0, which turns the trace off.
    const long f = t ? atol(t) : 0;
    w.trace_frame = f > 0 ? static_cast<uint64_t>(f) : 0;
    return w;
  }();
  return s;
}

std::atomic<uint64_t> g_sync_calls{0};

// Fence-wait statistics: set 1 for fences of the current frame, set 0 for
// those of an earlier frame. Only kept with CORVHOST_LOG_PACE; the lock
// keeps waits on several threads from tearing the sums.
enum { W_COUNT, W_NOT_RUN, W_QUEUED_AFTER, W_ITEM_NS, W_GPU_NS, W_QUEUED_TO_RUN_NS, W_RUN_TO_WAIT_NS, W_FIELDS };
std::mutex g_stats_lock;
uint64_t g_stats[2][W_FIELDS];
uint64_t g_stats_total = 0;

// Splits one wait into its parts: fence_time is when it began, start when the queue item was done,
// end when the GPU was. Times of 10, 12 and 15 ms give 2 ms for translation and 3 ms for the GPU.
void note_wait(bool this_frame, bool not_run, uint64_t queued_after, uint64_t fence_time, uint64_t start,
               uint64_t end) {
  uint64_t queued_to_run = 0, run_to_wait = 0;
  // Asked before the lock is taken, so the lock covers only the sums and the report.
  rq_fence_times(fence_time, &queued_to_run, &run_to_wait);
  std::lock_guard<std::mutex> g(g_stats_lock);
  uint64_t *s = g_stats[this_frame ? 1 : 0];
  s[W_COUNT] += 1;
  s[W_NOT_RUN] += not_run ? 1 : 0;
  s[W_QUEUED_AFTER] += queued_after;
  s[W_ITEM_NS] += start - fence_time;
  s[W_GPU_NS] += end - start;
  s[W_QUEUED_TO_RUN_NS] += queued_to_run;
  s[W_RUN_TO_WAIT_NS] += run_to_wait;
  // Both sets share this counter, so a report follows every 600 waits in total, for example 400 of
  // this frame and 200 of earlier ones, each averaged over its own count.
  if (++g_stats_total % 600 != 0) return;
  for (int set = 1; set >= 0; set--) {
    const uint64_t *v = g_stats[set];
    // An empty set would divide by zero below.
    if (!v[W_COUNT]) continue;
    const double n = static_cast<double>(v[W_COUNT]);
    // Nanosecond sum to average milliseconds: 1,200,000,000 ns over 600 waits is 2 ms.
    auto ms = [n](uint64_t sum) { return static_cast<double>(sum) / 1000000.0 / n; };
    qlog("fence waits (%s frame): %llu, not translated yet %llu, avg %.1f items queued after it, avg wait for "
         "translation %.3f ms, for the GPU %.3f ms; its list: queued to translated %.3f ms, translated %.3f ms "
         "before the wait\n",
         set == 1 ? "this" : "an earlier", static_cast<unsigned long long>(v[W_COUNT]),
         static_cast<unsigned long long>(v[W_NOT_RUN]), static_cast<double>(v[W_QUEUED_AFTER]) / n, ms(v[W_ITEM_NS]),
         ms(v[W_GPU_NS]), ms(v[W_QUEUED_TO_RUN_NS]), ms(v[W_RUN_TO_WAIT_NS]));
  }
  // Each report thus covers only the waits since the last one; the running total lies outside the
  // array and keeps counting.
  memset(g_stats, 0, sizeof g_stats);
}

}  // namespace

// Finds the sync's record or makes it, so a fence or wait works even on a sync without one. The
// address must not be 0; the callers here test that first.
sync_host *nvn_sync_record(uint64_t sync) {
  std::atomic_ref<uint64_t> word = nvn_first_word(sync);
  uint64_t have = word.load(std::memory_order_acquire);
  if (have) return reinterpret_cast<sync_host *>(have);
  sync_host *made = nvn_new_record<sync_host>("a sync record");
  // Only one thread can replace the 0. For a loser the failed exchange loads the winner's pointer
  // into have, which is returned after its own record is freed.
  if (word.compare_exchange_strong(have, reinterpret_cast<uint64_t>(made), std::memory_order_acq_rel)) return made;
  nvn_free_record(made);  // another thread made it first
  return reinterpret_cast<sync_host *>(have);
}

// Leaves the sync alone while rq_current_item() is nonzero. With a render thread the sync wait
// reads the stored number as a queue item, so the two kinds of number must not be mixed.
void nvn_sync_set_seq(uint64_t sync, uint64_t number) {
  if (!sync || rq_current_item()) return;
  sync_host *h = nvn_sync_record(sync);
  // The flag goes first: a waiter that loads the new number with acquire order is then sure to see
  // the flag as well.
  h->fenced.store(1, std::memory_order_release);
  h->fence.store(number, std::memory_order_release);
}

namespace {

// The render queue and the executor number the syncs of fence records
// through this (exec_sync.h).
struct sync_numbering {
  // A static constructor installs the hook, so no start-up code has to call it.
  sync_numbering() { g_sync_set_seq = nvn_sync_set_seq; }
} g_sync_numbering;

}  // namespace

// ---- queue builder ----

NVN_ENTRY(nvnQueueBuilderSetDevice) { qb(ctx)->device = ctx->x[1]; }
// Wipes the whole builder, device and queue memory included, so the game's own settings must
// follow this call. The flush threshold starts at half the command memory, 32768 of 65536 bytes.
NVN_ENTRY(nvnQueueBuilderSetDefaults) {
  queue_builder *b = qb(ctx);
  memset(b, 0, sizeof *b);
  b->command_memory_size = 65536;
  b->compute_memory_size = 262144;
  b->control_memory_size = 16384;
  b->flush_threshold = 32768;
  b->priority = 1;
}
NVN_ENTRY(nvnQueueBuilderSetFlags) { qb(ctx)->flags = static_cast<uint32_t>(ctx->x[1]); }
NVN_ENTRY(nvnQueueBuilderSetCommandMemorySize) { qb(ctx)->command_memory_size = static_cast<uint32_t>(ctx->x[1]); }
NVN_ENTRY(nvnQueueBuilderSetComputeMemorySize) { qb(ctx)->compute_memory_size = static_cast<uint32_t>(ctx->x[1]); }
NVN_ENTRY(nvnQueueBuilderSetControlMemorySize) { qb(ctx)->control_memory_size = static_cast<uint32_t>(ctx->x[1]); }
NVN_ENTRY(nvnQueueBuilderSetCommandFlushThreshold) { qb(ctx)->flush_threshold = static_cast<uint32_t>(ctx->x[1]); }
NVN_ENTRY(nvnQueueBuilderSetQueuePriority) { qb(ctx)->priority = static_cast<uint32_t>(ctx->x[1]); }
NVN_ENTRY(nvnQueueBuilderSetQueueMemory) {
  qb(ctx)->queue_memory = ctx->x[1];
  qb(ctx)->queue_memory_size = ctx->x[2];
}
NVN_ENTRY(nvnQueueBuilderGetDevice) { ctx->x[0] = qb(ctx)->device; }
NVN_ENTRY(nvnQueueBuilderGetFlags) { ctx->x[0] = qb(ctx)->flags; }
NVN_ENTRY(nvnQueueBuilderGetQueuePriority) { ctx->x[0] = qb(ctx)->priority; }
NVN_ENTRY(nvnQueueBuilderGetMemory) { ctx->x[0] = qb(ctx)->queue_memory; }
NVN_ENTRY(nvnQueueBuilderGetQueueMemorySize) { ctx->x[0] = qb(ctx)->queue_memory_size; }

// The size getters answer through an out pointer.
#define QB_SIZE_GETTER(name, field)                                           \
  NVN_ENTRY(name) {                                                           \
    const uint32_t v = qb(ctx)->field;                                        \
    if (ctx->x[1]) memcpy(guest_ptr(ctx->x[1]), &v, sizeof v);                \
    ctx->x[0] = 1;                                                            \
  }
// In these getters the field is read before x0 is overwritten with the answer. A null out pointer
// is skipped and the call still answers 1.
QB_SIZE_GETTER(nvnQueueBuilderGetCommandMemorySize, command_memory_size)
QB_SIZE_GETTER(nvnQueueBuilderGetComputeMemorySize, compute_memory_size)
QB_SIZE_GETTER(nvnQueueBuilderGetControlMemorySize, control_memory_size)
QB_SIZE_GETTER(nvnQueueBuilderGetCommandFlushThreshold, flush_threshold)

NVN_CONST(nvnQueueBuilderGetMemorySize, 65536)

// ---- queue ----

NVN_CONST(nvnQueueInitialize, 1)
NVN_CONST(nvnQueueGetError, 0)
NVN_CONST(nvnQueueGetTotalCommandMemoryUsed, 0)
NVN_CONST(nvnQueueGetTotalControlMemoryUsed, 0)
NVN_CONST(nvnQueueGetTotalComputeMemoryUsed, 0)
NVN_NOOP(nvnQueueFinalize)
NVN_NOOP(nvnQueueSetDebugLabel)
NVN_NOOP(nvnQueueResetMemoryUsageCounts)
NVN_NOOP(nvnQueueFlush)

NVN_ENTRY(nvnQueueSubmitCommands) {
  rq_on();  // the first question anywhere starts the render thread, before the timing
  const uint64_t t0 = plat_now_ns();
  const int32_t count = static_cast<int32_t>(ctx->x[1]);
  const uint64_t *handles = static_cast<const uint64_t *>(guest_ptr(ctx->x[2]));
  // A zero or negative count, or a null handle array, submits nothing.
  if (count > 0 && handles) {
    const uint32_t n = static_cast<uint32_t>(count) & 0x7FFFFFFFu;
    // Without a render thread the queue runs the list at once on this
    // thread, one caller at a time: two game threads submitting together
    // must not run two executors over the one execution state.
    for (uint32_t i = 0; i < n; i++) rq_submit(handles[i]);
  }
  g_submit_ns += plat_now_ns() - t0;
}

// The order matters: lists still in the queue have not reached the GPU yet, so waiting for the GPU
// before the drain would miss them.
NVN_ENTRY(nvnQueueFinish) {
  (void)ctx;
  if (rq_on()) rq_drain();
  // Timed from after the drain, so the counter holds the wait for the GPU and not the wait for the
  // render thread.
  const uint64_t t0 = plat_now_ns();
  rq_watch("QueueFinish: the GPU", 0);
  renderer_sync();
  rq_watch(nullptr, 0);
  g_gpu_wait_ns += plat_now_ns() - t0;
}

NVN_ENTRY(nvnQueueFenceSync) {
  if (!ctx->x[1]) return;
  sync_host *h = nvn_sync_record(ctx->x[1]);
  // The number's meaning depends on rq_on(), and nvnSyncWait makes the same choice when it reads
  // the number back.
  const uint64_t number = rq_on() ? rq_fence_seq() : renderer_fence_seq();
  h->fenced.store(1, std::memory_order_release);
  h->fence.store(number, std::memory_order_release);
}

// The GPU waits for nothing the game asks here.
NVN_CONST(nvnQueueWaitSync, 1)

// ---- sync ----

NVN_ENTRY(nvnSyncInitialize) {
  sync_host *h = nvn_new_record<sync_host>("a sync record");
  nvn_first_word(ctx->x[0]).store(reinterpret_cast<uint64_t>(h), std::memory_order_release);
  ctx->x[0] = 1;
}

// Leaves 0 in the object, so a second Finalize frees nothing, and a later fence or wait would make
// a fresh record.
NVN_ENTRY(nvnSyncFinalize) {
  if (!ctx->x[0]) return;
  nvn_free_record(reinterpret_cast<sync_host *>(nvn_first_word(ctx->x[0]).exchange(0, std::memory_order_acq_rel)));
}

// Has three modes: flush only pushes work out, all waits for everything submitted, and the normal
// mode waits for this sync's fence alone. Every path answers 0.
NVN_ENTRY(nvnSyncWait) {
  const wait_switches &sw = switches();
  if (sw.log_sync) {
    // Logs calls 1, 61, 121 and so on. Relaxed order is enough because the counter guards no other
    // data; x30 is the link register, so lr shows where the game called from.
    const uint64_t n = g_sync_calls.fetch_add(1, std::memory_order_relaxed);
    if (n % 60 == 0)
      nlog("SyncWait #%llu (lr %llx)\n", static_cast<unsigned long long>(n + 1),
           static_cast<unsigned long long>(ctx->x[30]));
  }
  uint64_t start, end = 0;  // end: when the normal mode's GPU wait returned
  if (sw.flush) {
    if (rq_on()) {
      // Returns here because start has not been set and there is no GPU wait to add to the
      // counter.
      rq_flush();
      rq_watch(nullptr, 0);
      ctx->x[0] = 0;
      return;
    }
    start = plat_now_ns();
    renderer_flush();
  } else if (sw.all) {
    // Drained first so that renderer_sync covers the queued lists too; the clock starts only
    // afterwards.
    if (rq_on()) rq_drain();
    start = plat_now_ns();
    rq_watch("SyncWait (all): the GPU", 0);
    renderer_sync();
  } else {
    // A null sync, or one that was never fenced, gives 0 and so has nothing to wait for.
    const uint64_t item = ctx->x[0] ? nvn_sync_record(ctx->x[0])->fence.load(std::memory_order_acquire) : 0;
    uint64_t gpu = 0, fence_time = 0, queued_after = 0;
    bool counted = false, this_frame = false, not_run = false;
    if (item && rq_on()) {
      // Must be asked before rq_wait_item, since it describes the queue as the wait begins: how
      // much is queued behind the fence and whether its item has run.
      if (sw.pace) {
        counted = true;
        this_frame = rq_fence_info(item, &queued_after, &not_run);
        fence_time = plat_now_ns();
      }
      // Swaps the queue item's number for the GPU submission to wait on; the two count separately,
      // so item 42 may well be submission 17.
      gpu = rq_wait_item(item);
    } else if (item) {
      // Without a render thread the fence already holds a submission number.
      gpu = item;
    }
    // Submission 0 is never waited for: without a trace or the statistics
    // that need its times, a wait that cannot block reads no clock.
    if (gpu == 0 && !counted && !sw.trace_frame) {
      ctx->x[0] = 0;
      return;
    }
    // Anything spent waiting for the queue item lies before this point and is not counted as GPU
    // time.
    start = plat_now_ns();
    rq_watch("SyncWait: the GPU, submission", gpu);
    renderer_wait_seq(gpu);
    end = plat_now_ns();
    if (sw.trace_frame) {
      const uint64_t frame = renderer_present_count();
      // Traces four frames: a setting of 100 covers frames 100 to 103.
      if (frame >= sw.trace_frame && frame < sw.trace_frame + 4) {
        // fence_time is set only when the pace statistics are on as well; otherwise the trace
        // starts at the GPU wait and shows 0 ms for translation.
        const uint64_t from = fence_time ? fence_time : start;
        trlog("game frame %llu: fence wait item %llu (gpu %llu) from %.3f, translation %.3f ms, GPU %.3f ms\n",
              static_cast<unsigned long long>(frame), static_cast<unsigned long long>(item),
              static_cast<unsigned long long>(gpu),
              (static_cast<double>(from) - static_cast<double>(rq_trace_origin())) / 1e6,
              fence_time ? static_cast<double>(start - fence_time) / 1e6 : 0.0,
              static_cast<double>(end - start) / 1e6);
      }
    }
    if (counted) note_wait(this_frame, not_run, queued_after, fence_time, start, end);
  }
  rq_watch(nullptr, 0);
  // The normal mode uses its saved end, so time spent on the trace and the statistics is not
  // charged to the GPU; the all mode, and flush without a render thread, read the clock here.
  g_gpu_wait_ns += (end ? end : plat_now_ns()) - start;
  ctx->x[0] = 0;
}

NVN_CONST(nvnSyncCreateGLSync, 0)
NVN_CONST(nvnSyncInitializeFromFencedGLSync, 0)
NVN_NOOP(nvnSyncSetDebugLabel)

// ---- events ----

NVN_ENTRY(nvnEventBuilderSetDefaults) { *nvn_obj<event_builder>(ctx->x[0]) = event_builder{}; }
NVN_ENTRY(nvnEventBuilderSetStorage) { *nvn_obj<event_builder>(ctx->x[0]) = event_builder{ctx->x[1], ctx->x[2]}; }
// Answers the pool only; the offset has its own getter.
NVN_ENTRY(nvnEventBuilderGetStorage) { ctx->x[0] = nvn_obj<event_builder>(ctx->x[0])->pool; }
NVN_ENTRY(nvnEventBuilderGetMemoryPool) { ctx->x[0] = nvn_obj<event_builder>(ctx->x[0])->pool; }
NVN_ENTRY(nvnEventBuilderGetMemoryOffset) { ctx->x[0] = nvn_obj<event_builder>(ctx->x[0])->offset; }

// Resolves the address once: a pool at 0x20000000 with offset 0x10 gives 0x20000010. Giving the
// pool a record later does not repair an event initialised without one.
NVN_ENTRY(nvnEventInitialize) {
  const event_builder b = *nvn_obj<event_builder>(ctx->x[1]);
  const pool_host *pool = nvn_record<pool_host>(b.pool);
  uint64_t address = 0;
  if (pool)
    address = pool->base + b.offset;
  else
    RT_LOG_CAPPED(10, nlog, "event %llx: memory pool %llx without a record; its value stays 0\n",
                  static_cast<unsigned long long>(ctx->x[0]), static_cast<unsigned long long>(b.pool));
  *nvn_obj<event_object>(ctx->x[0]) = event_object{address, b.pool, b.offset};
  ctx->x[0] = 1;
}

// The word may be written by the GPU side at any time.
NVN_ENTRY(nvnEventGetValue) {
  const uint64_t a = nvn_obj<event_object>(ctx->x[0])->address;
  // Acquire pairs with the release store in nvnEventSignal, so a thread that sees the signalled
  // value also sees what was written before the signal.
  ctx->x[0] = a ? std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(guest_ptr(a))).load(std::memory_order_acquire) : 0;
}
NVN_ENTRY(nvnEventSignal) {
  // The value comes from x2 and is cut to 32 bits; x1 is not looked at. Without an address the
  // signal is dropped.
  const uint64_t a = nvn_obj<event_object>(ctx->x[0])->address;
  if (a)
    std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(guest_ptr(a)))
        .store(static_cast<uint32_t>(ctx->x[2]), std::memory_order_release);
}
NVN_ENTRY(nvnEventGetMemoryPool) { ctx->x[0] = nvn_obj<event_object>(ctx->x[0])->pool; }
NVN_ENTRY(nvnEventGetMemoryOffset) { ctx->x[0] = nvn_obj<event_object>(ctx->x[0])->offset; }
// An event owns no host memory, so nothing has to be released.
NVN_NOOP(nvnEventFinalize)
