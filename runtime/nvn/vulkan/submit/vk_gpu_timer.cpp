#include "nvn/vulkan/submit/vk_gpu_timer.h"

#include "nvn/vulkan/submit/vk_interp.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_exec_init.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_submit.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

std::atomic<uint64_t> g_last_gpu_frame_ticks{0};

namespace {

VkQueryPool prof_qp = VK_NULL_HANDLE;

// gpu_split: read by the pacer and the overlay without locks.
std::atomic<uint64_t> gpu_total_ns{0}, gpu_win_ns{0}, gpu_span_ns{0}, gpu_frames{0};
std::atomic<uint64_t> prof_game_ns{0}, prof_win_ns{0};

// Only the recording thread folds.
gpu_fold_state g_fold{};

// A query read answers only once the driver's whole queue is idle on some
// drivers (lavapipe), so a read at the slot's reuse would stall the
// recording thread behind the frame the GPU is working on. A reader thread
// of its own reads each timed submission's timestamps as soon as the GPU has
// finished it; the fold at the slot's reuse takes them from here, in the
// same order and at the same point as before, and reads them itself only
// when the reader has not got to them.
struct slot_read {
  uint64_t seq;  // the submission whose timestamps are wanted or held; 0 none
  uint32_t n;    // how many of the slot's queries it wrote
  uint8_t state; // read_*
  uint64_t ts[3];
};
enum : uint8_t { read_none, read_wanted, read_done, read_failed };

// Made once and never destroyed: a process may end with the timer on, its
// reader still waiting.
struct reader_sync {
  std::mutex lock;
  std::condition_variable cv;
};
reader_sync &rs = *new reader_sync;
std::mutex &rd_lock = rs.lock;
std::condition_variable &rd_cv = rs.cv;
slot_read rd[VK_SUB_SLOTS];
bool rd_stop = false;
std::thread *rd_thread = nullptr;

// The slot's first n timestamps (start, end, and the window's start when n
// is 3).
VkResult read_slot(int slot, uint32_t n, uint64_t ts[3]) {
  return vkGetQueryPoolResults(g_vk.dev, prof_qp, 3 * slot, n, 3 * sizeof ts[0], ts, sizeof ts[0],
                               VK_QUERY_RESULT_64_BIT);
}

// Under rd_lock: the wanted read of the smallest number, or -1.
int next_wanted(void) {
  int best = -1;
  for (int i = 0; i < VK_SUB_SLOTS; i++)
    if (rd[i].state == read_wanted && (best < 0 || rd[i].seq < rd[best].seq)) best = i;
  return best;
}

void reader(void) {
  std::unique_lock<std::mutex> hold(rd_lock);
  for (;;) {
    int slot = -1;
    rd_cv.wait(hold, [&] { return rd_stop || (slot = next_wanted()) >= 0; });
    if (rd_stop) return;
    const uint64_t seq = rd[slot].seq;
    const uint32_t n = rd[slot].n;
    hold.unlock();
    // The submission may still be on its way to the queue: the wait is
    // bounded so that a stop is seen, and the read is tried again after it.
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &g_vk.timeline;
    wi.pValues = &seq;
    const VkResult w = vkWaitSemaphores(g_vk.dev, &wi, 20000000ull);
    uint64_t ts[3] = {};
    VkResult r = VK_NOT_READY;
    if (w == VK_SUCCESS) r = read_slot(slot, n, ts);
    hold.lock();
    slot_read &e = rd[slot];
    // Taken by the fold meanwhile (the slot moved on): the read is dropped.
    if (w == VK_TIMEOUT || e.seq != seq || e.state != read_wanted) continue;
    if (w != VK_SUCCESS) {
      // A lost device: the fold's own wait reports it.
      e.state = read_none;
      continue;
    }
    memcpy(e.ts, ts, sizeof ts);
    e.state = r == VK_SUCCESS ? read_done : read_failed;
  }
}

// A fork keeps only the forking thread: the lock is held across it so that
// the child's is free, and the child reads its slots itself.
void fork_prepare(void) { rd_lock.lock(); }
void fork_parent(void) { rd_lock.unlock(); }
void fork_child(void) {
  rd_thread = nullptr;
  for (slot_read &e : rd) e = slot_read{};
  rd_lock.unlock();
}

void reader_stop(void) {
  if (!rd_thread) return;
  {
    std::lock_guard<std::mutex> hold(rd_lock);
    rd_stop = true;
  }
  rd_cv.notify_all();
  rd_thread->join();
  std::lock_guard<std::mutex> hold(rd_lock);
  delete rd_thread;
  rd_thread = nullptr;
}

}  // namespace

bool vk_gpu_timer_create(void) {
  if (prof_qp) return true;
  VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
  qi.queryCount = 3 * VK_SUB_SLOTS;
  if (vkCreateQueryPool(g_vk.dev, &qi, nullptr, &prof_qp) != VK_SUCCESS) {
    prof_qp = VK_NULL_HANDLE;
    return false;
  }
  g_fold = gpu_fold_state{};
  static const bool fork_hooks = pthread_atfork(fork_prepare, fork_parent, fork_child) == 0;
  (void)fork_hooks;
  // A process that ends with the timer on must stop the reader before the
  // driver's own exit handlers take its queue down under a wait: handlers
  // run in the reverse order of their registration, and the driver
  // registered its own when the device was made, before this.
  static const bool exit_hook = atexit(reader_stop) == 0;
  (void)exit_hook;
  {
    std::lock_guard<std::mutex> hold(rd_lock);
    for (slot_read &e : rd) e = slot_read{};
    rd_stop = false;
    rd_thread = new std::thread(reader);
  }
  gpu_total_ns = gpu_win_ns = gpu_span_ns = gpu_frames = 0;
  g_last_gpu_frame_ticks = 0;
  return true;
}

void vk_gpu_timer_destroy(void) {
  reader_stop();
  if (prof_qp) vkDestroyQueryPool(g_vk.dev, prof_qp, nullptr);
  prof_qp = VK_NULL_HANDLE;
}

bool vk_gpu_timer_on(void) { return prof_qp != VK_NULL_HANDLE; }

VkQueryPool vk_gpu_timer_pool(void) { return prof_qp; }

int64_t vk_gpu_total_ns(void) { return prof_qp ? (int64_t)gpu_total_ns.load(std::memory_order_relaxed) : -1; }

int64_t pace_gpu_ns(void) {
  if (!prof_qp) return -1;
  return (int64_t)(gpu_total_ns.load(std::memory_order_relaxed) + gpu_win_ns.load(std::memory_order_relaxed));
}

bool vk_gpu_split_ns(uint64_t out[4]) {
  if (!prof_qp) return false;
  out[0] = gpu_total_ns.load(std::memory_order_relaxed);
  out[1] = gpu_win_ns.load(std::memory_order_relaxed);
  out[2] = gpu_span_ns.load(std::memory_order_relaxed);
  out[3] = gpu_frames.load(std::memory_order_relaxed);
  return true;
}

void vk_gpu_timer_begin(VkCommandBuffer cb, int slot) {
  rec_CmdResetQueryPool(cb, prof_qp, 3 * slot, 3);
  rec_CmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, prof_qp, 3 * slot);
}

void vk_gpu_timer_end(VkCommandBuffer cb, int slot) {
  rec_CmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, prof_qp, 3 * slot + 1);
}

void vk_gpu_timer_window_start(void) {
  if (!prof_qp) return;
  const int slot = vk_cur_sub();
  sub_slot &s = subs[slot];
  if (!s.timed || s.win_start) return;
  rec_CmdWriteTimestamp2(s.main, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, prof_qp, 3 * slot + 2);
  s.win_start = 1;
}

void gpu_fold(gpu_fold_state &st, const gpu_fold_input &in, double period, gpu_fold_result &out) {
  out = gpu_fold_result{};
  const double second = 1e9 / period;  // ticks
  if (in.end < in.start || (double)(in.end - in.start) > second) {
    st.span_from = 0;
    return;
  }
  if (st.last_end && (double)st.last_end > (double)in.start + second) st.last_end = 0;
  if (st.span_from && (st.span_from > in.end || (double)st.span_from + second < (double)in.end)) st.span_from = 0;
  const uint64_t last = st.last_end;
  if (in.end > st.last_end) st.last_end = in.end;
  const bool win_inside = in.has_win_start && in.win_start >= in.start && in.win_start <= in.end;

  if (in.between) {
    uint64_t from = win_inside ? in.win_start : in.start;
    if (last > from) from = last;
    const double ms = in.end > from ? (double)(in.end - from) * period / 1e6 : 0.0;
    if (in.has_win_start)
      out.compose_ms = ms;
    else
      out.replay_ms = ms;
    return;
  }
  if (!in.has_win_start) {
    if (in.window_frame) return;
    const uint64_t t = in.start > last ? in.start : last;
    if (!st.span_from) st.span_from = t;
    if (in.end > t) out.total_ns = (uint64_t)((double)(in.end - t) * period);
    return;
  }
  if (!win_inside) return;
  const uint64_t w = in.win_start > last ? in.win_start : last;
  if (in.end > w) out.win_ns = (uint64_t)((double)(in.end - w) * period);
  if (st.span_from && st.span_from < in.end) {
    out.span_ns = (uint64_t)((double)(in.end - st.span_from) * period);
    out.frames = 1;
  }
  st.span_from = 0;
}

void vk_gpu_timer_submitted(int slot, uint64_t seq, bool win_start) {
  if (!prof_qp) return;
  {
    std::lock_guard<std::mutex> hold(rd_lock);
    // Without the reader (in a forked child) the fold reads the slot.
    if (!rd_thread) return;
    rd[slot] = slot_read{seq, win_start ? 3u : 2u, read_wanted, {}};
  }
  rd_cv.notify_one();
}

void vk_gpu_timer_fold_slot(int slot, uint64_t seq, bool window_frame, bool win_start, bool between) {
  if (!prof_qp) return;
  uint64_t ts[3] = {};
  const uint32_t n = win_start ? 3 : 2;
  uint8_t got = read_none;
  {
    std::lock_guard<std::mutex> hold(rd_lock);
    slot_read &e = rd[slot];
    if (e.seq == seq && e.n == n && (e.state == read_done || e.state == read_failed)) {
      got = e.state;
      memcpy(ts, e.ts, sizeof ts);
    }
    // The slot's queries are reset by its next use: a read still under way
    // is dropped.
    e = slot_read{};
  }
  if (got == read_failed) return;
  if (got == read_none && read_slot(slot, n, ts) != VK_SUCCESS) return;
  const uint64_t mask = g_vk.ts_bits >= 64 ? ~0ull : (1ull << g_vk.ts_bits) - 1;
  gpu_fold_input in{ts[0] & mask, ts[1] & mask, ts[2] & mask, win_start, window_frame, between};
  gpu_fold_result r;
  gpu_fold(g_fold, in, g_vk.props.limits.timestampPeriod, r);
  if (r.replay_ms > 0 && g_interp_replay_gpu_hook) g_interp_replay_gpu_hook(r.replay_ms);
  if (r.compose_ms > 0 && g_interp_compose_gpu_hook) g_interp_compose_gpu_hook(r.compose_ms);
  if (r.total_ns) gpu_total_ns.fetch_add(r.total_ns, std::memory_order_relaxed);
  if (r.win_ns) gpu_win_ns.fetch_add(r.win_ns, std::memory_order_relaxed);
  if (r.frames) {
    gpu_span_ns.fetch_add(r.span_ns, std::memory_order_relaxed);
    gpu_frames.fetch_add(r.frames, std::memory_order_relaxed);
    g_last_gpu_frame_ticks.store(vk_ns_to_ticks(r.span_ns), std::memory_order_relaxed);
  }
  if (vk_exec_prof()) {
    prof_game_ns.fetch_add(r.total_ns, std::memory_order_relaxed);
    prof_win_ns.fetch_add(r.win_ns, std::memory_order_relaxed);
  }
}

void vk_gpu_timer_prof_take(uint64_t *game_ns, uint64_t *window_ns) {
  *game_ns = prof_game_ns.exchange(0, std::memory_order_relaxed);
  *window_ns = prof_win_ns.exchange(0, std::memory_order_relaxed);
}
