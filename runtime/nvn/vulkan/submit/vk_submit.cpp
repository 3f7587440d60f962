/*
 * Records and submits GPU work through a ring of slots, each with an upload and a main command
 * buffer. Asking for a buffer claims the current slot for the number submit_seq + 1, after waiting
 * for the slot's previous submission. vk_submit_extra queues the buffers, signals that number on
 * one timeline semaphore and moves to the next slot. The waits work on these numbers, and
 * renderer_wait_seq may put a game fence off until the next one. seq_lock keeps slot and number
 * consistent for other threads.
 */
#include "nvn/vulkan/submit/vk_submit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_counter.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/exec/vk_exec_init.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/submit/vk_gpuprof.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_gmir.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/exec/vk_vcache.h"
#include "platform/plat_clock.h"
#include "platform/plat_mem.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(slog, "");

sub_slot subs[VK_SUB_SLOTS];
std::mutex seq_lock;
// Names the reason for this thread's next wait. vk_wait_seq takes and clears it, so it cannot
// label a later one.
thread_local const char *wait_why = nullptr;
std::atomic<uint64_t> submit_seq{0};
int32_t passes_in_sub = 0;
VkCommandBuffer vk_cmd_open = VK_NULL_HANDLE;

namespace {

constexpr uint64_t kWaitLimitNs = 10000000000ull;

int cur_sub = 0;
// The game fence whose wait is put off, 0 when none. A newer fence takes its place and makes the
// old one due.
uint64_t deferred_seq = 0;  // under seq_lock

// vk_submit_stats_take clears the stat_ counters; the cum_ counters just grow.
std::atomic<uint64_t> stat_wait_ns{0}, cum_wait{0}, stat_deferred{0}, cum_submits{0}, stat_flushes{0},
    stat_slot_wait_ns{0};

std::mutex wait_tab_lock;
vk_wait_reason wait_tab[VK_WAIT_REASONS];

// The overlap decision: -1 undecided.
std::atomic<int> g_overlap{-1};
std::mutex g_overlap_lock;

void note_wait_time(const char *why, uint64_t ns) {
  stat_wait_ns.fetch_add(ns, std::memory_order_relaxed);
  cum_wait.fetch_add(ns, std::memory_order_relaxed);
  if (!why) why = "other";
  std::lock_guard<std::mutex> hold(wait_tab_lock);
  for (vk_wait_reason &e : wait_tab) {
    // Entries fill from the front, so the first empty one means the reason is new. The pointer
    // itself is kept, so the text must outlive the table, as string literals do.
    if (!e.why) e.why = why;
    if (e.why == why || strcmp(e.why, why) == 0) {
      e.ns += ns;
      e.count++;
      return;
    }
  }
  // Every entry holds another reason: the time stays in the totals only.
}

// Slot access: a slot whose number is not the pending one is taken for the
// next submission, after the GPU has finished its previous one.
sub_slot &sub(void) {
  sub_slot &s = subs[cur_sub];
  const uint64_t next = submit_seq.load(std::memory_order_relaxed) + 1;
  // With 24 slots and 24 submissions issued, slot 0 still holds number 1 while the next is 25, so
  // the slot is claimed again after waiting for 1. A fresh slot holds 0, for which the wait
  // returns at once.
  if (s.seq == next) return s;
  const uint64_t t0 = vk_exec_prof() ? plat_now_ns() : 0;
  wait_why = "ring slot";
  vk_wait_seq(s.seq);
  if (t0) stat_slot_wait_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
  cq_resolve_done(s.seq);
  // The timestamps must be folded before begin_main runs again, since vk_gpu_timer_begin resets
  // this slot's queries.
  if (s.timed) {
    vk_gpu_timer_fold_slot(cur_sub, s.seq, s.window_frame, s.win_start, s.between);
    s.timed = s.window_frame = s.win_start = s.between = 0;
  }
  // This may happen only after the wait: Vulkan forbids resetting pools whose command buffers are
  // still pending.
  rec_reset_pools(cur_sub);
  // Flags and number change together, or renderer_fence_seq could pair the new number with the old
  // begun flags and report work that was never recorded.
  std::lock_guard<std::mutex> hold(seq_lock);
  s.begun = s.upload_begun = s.reset_pending = 0;
  s.seq = next;
  return s;
}

void begin_main(sub_slot &s) {
  rec_BeginCommandBuffer(s.main);
  {
    std::lock_guard<std::mutex> hold(seq_lock);
    s.begun = 1;
  }
  // Open until the submission: the slot is the current one for the pending
  // number until then.
  vk_cmd_open = s.main;
  // A new command buffer inherits no bound state, so nothing remembered from the previous one may
  // be relied on.
  vk_sub_forget_state();
  if (vk_counter_mode() == 2) cq_prepare(cur_sub, s.main, s.seq);
  gp_mark(s.main, "(submission start; includes GPU idle before it)");
  if (vk_gpu_timer_on()) {
    vk_gpu_timer_begin(s.main, cur_sub);
    // The end timestamp, the hand-over to the reader and the fold all test this flag, so a slot
    // without a start timestamp skips them all.
    s.timed = 1;
  }
}

// At the end of a window frame: chunks of the lazily imported guest heap
// that shaders reached before their import are imported for the next frame.
void import_missed_chunks(void) {
  if (!gc_lazy_misses()) return;
  const int n = gc_count();
  const int shift = gc_chunk_shift();
  for (int i = 0; i < n; i++) {
    uint64_t lowest = 0;
    const uint32_t misses = gc_take_misses(i, &lowest);
    if (!misses) continue;
    RT_LOG_CAPPED(40, slog,
                  "[vk] guest heap chunk %d (+%llu MB): %u shader accesses before its import, lowest %llx: "
                  "imported for the next frame\n",
                  i, (unsigned long long)(((uint64_t)i << shift) >> 20), misses, (unsigned long long)lowest);
    // The chunk after the missed one is imported too, if it exists and starts below
    // GUEST_HEAP_MAX. With 4 chunks, a miss in chunk 3 imports chunk 3 alone.
    for (int c = i; c <= i + 1 && c < n; c++)
      if (((uint64_t)c << shift) < GUEST_HEAP_MAX) gc_import(c);
    gc_remember(i);
  }
}

}  // namespace

// Numbering restarts at 0, so the first submission signals 1. No earlier work may be in flight
// here, because the numbers that guard its slots are overwritten.
void vk_sub_slots_attach(const VkCommandBuffer main[VK_SUB_SLOTS], const VkCommandBuffer upload[VK_SUB_SLOTS]) {
  std::lock_guard<std::mutex> hold(seq_lock);
  for (int i = 0; i < VK_SUB_SLOTS; i++) {
    subs[i] = sub_slot{};
    subs[i].main = main[i];
    subs[i].upload = upload[i];
  }
  submit_seq.store(0, std::memory_order_relaxed);
  cur_sub = 0;
  deferred_seq = 0;
  vk_cmd_open = VK_NULL_HANDLE;
}

VkCommandBuffer vk_sub_slot_cb(int slot, bool upload) {
  if (slot < 0 || slot >= VK_SUB_SLOTS) return VK_NULL_HANDLE;
  return upload ? subs[slot].upload : subs[slot].main;
}

int vk_cur_sub(void) {
  std::lock_guard<std::mutex> hold(seq_lock);
  return cur_sub;
}


uint64_t renderer_issued_seq(void) {
  std::lock_guard<std::mutex> hold(seq_lock);
  return submit_seq.load(std::memory_order_relaxed);
}

// Counts what the recorder has already passed to the queue, which can lag behind
// renderer_issued_seq.
uint64_t renderer_submit_seq(void) { return rec_submitted(); }

// Gives the number that covers all work recorded so far: with 7 issued, it is 8 once a buffer of
// the next submission has begun, otherwise 7.
uint64_t renderer_fence_seq(void) {
  std::lock_guard<std::mutex> hold(seq_lock);
  const uint64_t s = submit_seq.load(std::memory_order_relaxed);
  const sub_slot &c = subs[cur_sub];
  return c.seq == s + 1 && (c.begun || c.upload_begun) ? s + 1 : s;
}

uint64_t vk_completed_seq(void) {
  uint64_t v = 0;
  VK_CHECK(vkGetSemaphoreCounterValue(g_vk.dev, g_vk.timeline, &v));
  return v;
}

// Blocks until the GPU has signalled n, then resolves the counters up to it. A timeout or a lost
// device takes the fatal path, so callers may treat a return as completion.
void vk_wait_seq(uint64_t n) {
  const char *why = wait_why;
  // Cleared before the early returns, so that a wait that turns out unnecessary leaves no reason
  // behind.
  wait_why = nullptr;
  if (n == 0) return;
  if (rec_submitted() < n) {
    const uint64_t s = renderer_issued_seq();
    if (n > s) {
      RT_LOG_CAPPED(5, slog, "[vk] wait for submission %llu, only %llu queued\n", (unsigned long long)n,
                    (unsigned long long)s);
      // A number that was never issued may never be signalled, so the wait is lowered to the last
      // issued one.
      n = s;
      if (n == 0) return;
    }
    // Waiting for the recorder first keeps its delay out of both the measured time and the 10 s
    // limit below.
    rec_wait_submitted(n);
  }
  VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &g_vk.timeline;
  wi.pValues = &n;
  const uint64_t t0 = plat_now_ns();
  vk_watch("vkWaitSemaphores (GPU submission)", n);
  const VkResult r = vkWaitSemaphores(g_vk.dev, &wi, kWaitLimitNs);
  vk_watch(nullptr, 0);
  note_wait_time(why, plat_now_ns() - t0);
  if (r == VK_SUCCESS) {
    cq_resolve_done(n);
    return;
  }
  if (r == VK_TIMEOUT) {
    rt_fatal_msg("[vk] GPU did not finish submission %llu within 10 s; stopping before reusing in-flight resources\n",
                 (unsigned long long)n);
    rt_fatal_trace();
  }
  vk_devlost_dump();
  vk_device_fault_report();
  rt_fatal_msg("vkWaitSemaphores: %d (device lost)\n", (int)r);
  rt_fatal_trace();
}

VkCommandBuffer vk_cmd_begin(void) {
  sub_slot &s = sub();
  if (!s.begun) begin_main(s);
  return s.main;
}

// The upload buffer is queued ahead of the main one, so commands recorded here run before all main
// commands of the same submission, even those recorded earlier.
VkCommandBuffer vk_upload_cmd(void) {
  sub_slot &s = sub();
  if (!s.upload_begun) {
    rec_BeginCommandBuffer(s.upload);
    // This barrier orders the uploads after earlier submissions; the one before the buffer ends
    // makes their results visible to the main buffer.
    vk_full_barrier(s.upload);
    std::lock_guard<std::mutex> hold(seq_lock);
    s.upload_begun = 1;
  }
  return s.upload;
}

VkDescriptorSet vk_alloc_set(VkDescriptorSetLayout layout) {
  // Claims the slot first. Otherwise the set could come from a pool that a later claim resets
  // while the set is still wanted.
  sub();
  return reinterpret_cast<VkDescriptorSet>(rec_alloc_set(cur_sub, layout));
}

// Queues the current slot under the next number. With nothing recorded and no semaphore given it
// returns without using up a number; a semaphore alone still forces a submission.
void vk_submit_extra(VkSemaphore wait, VkSemaphore signal) {
  vk_sub_end_pass();
  sub_slot &s = sub();
  if (!s.begun && !s.upload_begun && !wait && !signal) return;
  vc_flush();
  const uint64_t n = submit_seq.load(std::memory_order_relaxed) + 1;

  VkCommandBufferSubmitInfo cbs[2] = {{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO},
                                      {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO}};
  uint32_t ncb = 0;
  if (s.upload_begun) {
    vk_full_barrier(s.upload);
    rec_EndCommandBuffer(s.upload);
    cbs[ncb++].commandBuffer = s.upload;
  }
  // A submission with uploads alone still gets a main buffer, which carries the timestamps and the
  // counter preparation.
  if (!s.begun) begin_main(s);
  s.window_frame = wait != VK_NULL_HANDLE;
  s.between = g_interp_replaying || interp_presenting_between();
  // Without an acquire to wait on this is no window frame, so the timer is told to read two
  // timestamps instead of three.
  if (!wait) s.win_start = 0;
  if (s.timed) vk_gpu_timer_end(s.main, cur_sub);
  rec_EndCommandBuffer(s.main);
  cbs[ncb++].commandBuffer = s.main;

  // Host writes into transient memory that is not coherent become visible
  // to the GPU before the work that reads them is submitted.
  vk_transient_flush(n);

  VkSemaphoreSubmitInfo waits[1] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
  waits[0].semaphore = wait;
  // Only colour output waits for the acquired image; earlier stages may run before it is
  // available.
  waits[0].stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSemaphoreSubmitInfo signals[2] = {{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO},
                                      {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO}};
  // The timeline signal is always present and is what vk_wait_seq waits on. The optional second
  // semaphore is sent only when the caller gave one.
  signals[0].semaphore = g_vk.timeline;
  signals[0].value = n;
  signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  signals[1].semaphore = signal;
  signals[1].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  si.waitSemaphoreInfoCount = wait ? 1 : 0;
  si.pWaitSemaphoreInfos = waits;
  si.commandBufferInfoCount = ncb;
  si.pCommandBufferInfos = cbs;
  si.signalSemaphoreInfoCount = signal ? 2 : 1;
  si.pSignalSemaphoreInfos = signals;
  dl_note("submit %llu", (unsigned long long)n);
  rec_QueueSubmit2(&si, n);
  // Must come before cur_sub moves on, because the reader needs the index of the slot just
  // submitted.
  if (s.timed) vk_gpu_timer_submitted(cur_sub, n, s.win_start);

  {
    // Number and slot advance under one lock, so another thread cannot see the new number beside
    // the old slot.
    std::lock_guard<std::mutex> hold(seq_lock);
    submit_seq.store(n, std::memory_order_relaxed);
    cur_sub = (cur_sub + 1) % VK_SUB_SLOTS;
  }
  vk_cmd_open = VK_NULL_HANDLE;

  if (g_vk.cb_early_reset) {
    // The slot just queued is usually still running; a later submission resets its buffers once
    // the timeline has passed its number. A slot claimed before that drops the flag, as its pools
    // are reset then.
    s.reset_pending = 1;
    const uint64_t done = vk_completed_seq();
    for (sub_slot &o : subs) {
      if (!o.reset_pending || o.seq > done) continue;
      rec_ResetCommandBuffer(o.main);
      rec_ResetCommandBuffer(o.upload);
      o.reset_pending = 0;
    }
  }

  cum_submits.fetch_add(1, std::memory_order_relaxed);
  passes_in_sub = 0;
  if (gmir_on()) gmir_merge();
  vk_sub_note_gpu_done();
  if (vk_sub_collect_dead) vk_sub_collect_dead();
  if (signal) import_missed_chunks();
}

void renderer_flush(void) {
  stat_flushes.fetch_add(1, std::memory_order_relaxed);
  renderer_submit();
  if (!wait_why) wait_why = "flush";
  vk_wait_seq(renderer_issued_seq());
  {
    std::lock_guard<std::mutex> hold(seq_lock);
    // The wait for the last issued number also covers a fence that was put off.
    deferred_seq = 0;
  }
  if (gmir_on()) gmir_merge();
  vk_sub_note_gpu_done();
}

// Unlike renderer_flush this submits nothing, so commands still being recorded are not waited for.
void renderer_sync(void) {
  const uint64_t s = renderer_issued_seq();
  wait_why = "QueueFinish / sync all";
  vk_wait_seq(s);
  {
    std::lock_guard<std::mutex> hold(seq_lock);
    deferred_seq = 0;
  }
  if (gmir_on()) gmir_merge();
  vk_sub_note_gpu_done();
}

// Serves the game's fence wait. With overlap on, a finished fence returns at once, and a new
// unfinished one is put off while the previously put-off one is waited for. With fence 5 put off,
// the GPU at 4 and fence 6 requested, deferred_seq becomes 6 and the wait is for 5.
void renderer_wait_seq(uint64_t n) {
  if (n == 0) return;
  const uint64_t s = renderer_issued_seq();
  const char *why = s < n ? "SyncWait (fence not submitted yet)" : "SyncWait";
  uint64_t target = n < s ? n : s;
  if (overlap_on()) {
    const uint64_t c = vk_completed_seq();
    if (c >= target) {
      {
        std::lock_guard<std::mutex> hold(seq_lock);
        // A finished fence at or beyond the put-off one proves that one finished too.
        if (target >= deferred_seq) deferred_seq = 0;
      }
      stat_deferred.fetch_add(1, std::memory_order_relaxed);
      cq_resolve_done(c);
      // Not waited, but done: the game may read the results now.
      vk_sub_note_gpu_done();
      return;
    }
    std::unique_lock<std::mutex> hold(seq_lock);
    if (deferred_seq < target) {
      // This frame's fence is put off; the previous frame's is due now.
      const uint64_t old = deferred_seq;
      deferred_seq = target;
      hold.unlock();
      // The old fence is 0 when none was put off, so the first unfinished fence returns here
      // without waiting.
      if (c >= old) {
        stat_deferred.fetch_add(1, std::memory_order_relaxed);
        vk_sub_note_gpu_done();
        return;
      }
      target = old;
    } else {
      // A second request for the put-off fence is waited for in full. An older fence is waited for
      // as well, but leaves the newer one put off.
      if (deferred_seq == target) deferred_seq = 0;
      hold.unlock();
    }
  }
  wait_why = why;
  vk_wait_seq(target);
  // The counter is read again because the GPU may have gone past the target meanwhile.
  gw_inv_retire(vk_completed_seq());
  if (gmir_on()) gmir_merge();
  vk_sub_note_gpu_done();
}

// Decides from its arguments alone, without touching the environment or the device. Unset or empty
// switches count as default. Overlap defaults to on, except without usable write tracking, where
// it needs an explicit non-zero value; with gmir set, tracking plays no part.
vk_overlap_decision vk_overlap_decide(bool gmir, const char *overlap, const char *watch, bool watch_works) {
  vk_overlap_decision d{};
  const bool set = overlap && *overlap;
  const int value = set ? std::atoi(overlap) : 0;
  // The line shows the switch as it acts (1 on, 0 off) and whether it was set.
  const char *how = set ? "set" : "default";
  if (gmir) {
    d.on = !set || value != 0;
    snprintf(d.line, sizeof d.line,
             "[vk] GPU overlap %s with shader global memory as copies (the game's frame fence waited one frame "
             "late; CORVHOST_GPU_OVERLAP=%d: %s)\n",
             d.on ? "on" : "off", d.on ? 1 : 0, how);
    return d;
  }
  const bool watch_off = watch && *watch && std::atoi(watch) == 0;
  if (watch_off || !watch_works) {
    if (!(set && value != 0)) {
      snprintf(d.line, sizeof d.line,
               "[vk] GPU overlap off: no page write tracking on this system (%s); CORVHOST_GPU_OVERLAP=1 forces "
               "it on\n",
               watch_off ? "CORVHOST_OVERLAP_WATCH=0" : "the guest window has no write watch");
      return d;
    }
    d.on = true;
    snprintf(d.line, sizeof d.line,
             "[vk] GPU overlap on (the game's frame fence waited one frame late; CORVHOST_GPU_OVERLAP=%d: %s%s)\n",
             1, how, "; forced without page write tracking: the hash probe instead of the write watch");
    return d;
  }
  d.on = !set || value != 0;
  // Set even when overlap ends up off, because the caller must still pass on the pages its probe
  // found written.
  d.probe = true;
  snprintf(d.line, sizeof d.line,
           "[vk] GPU overlap %s (the game's frame fence waited one frame late; CORVHOST_GPU_OVERLAP=%d: %s%s)\n",
           d.on ? "on" : "off", d.on ? 1 : 0, how, "");
  return d;
}

// Decides once for the process. The first read avoids the lock, and the second, under it, stops
// two threads from both probing and logging.
bool overlap_on(void) {
  int v = g_overlap.load(std::memory_order_acquire);
  if (v >= 0) return v != 0;
  std::lock_guard<std::mutex> hold(g_overlap_lock);
  v = g_overlap.load(std::memory_order_relaxed);
  if (v >= 0) return v != 0;
  const bool gmir = gmir_on();
  const char *watch = getenv("CORVHOST_OVERLAP_WATCH");
  uint64_t pages[1] = {0};
  int64_t written = -1;
  bool watch_works = false;
  if (!gmir && !(watch && *watch && std::atoi(watch) == 0)) {
    // The probe: the last page of the guest heap, room for one address.
    uint64_t granularity = 0;
    written = plat_written_pages(0x730FFFF000ull, 4096, pages, 1, &granularity);
    // Tracking is accepted only at 4096-byte granularity; a coarser or failed answer counts as no
    // tracking.
    watch_works = written >= 0 && granularity == 4096;
  }
  const vk_overlap_decision d = vk_overlap_decide(gmir, getenv("CORVHOST_GPU_OVERLAP"), watch, watch_works);
  if (d.probe && written > 0) vc_mark_written_pages(pages, written);
  slog("%s", d.line);
  // Stored last with release order, so a thread that reads the decision without the lock also sees
  // the written pages already marked.
  g_overlap.store(d.on ? 1 : 0, std::memory_order_release);
  return d.on;
}

uint64_t vk_cum_wait_ns(void) { return cum_wait.load(std::memory_order_relaxed); }
uint64_t vk_submissions(void) { return cum_submits.load(std::memory_order_relaxed); }

void vk_submit_stats_take(vk_submit_stats *out) {
  out->wait_ns = stat_wait_ns.exchange(0, std::memory_order_relaxed);
  out->deferred = stat_deferred.exchange(0, std::memory_order_relaxed);
  out->flushes = stat_flushes.exchange(0, std::memory_order_relaxed);
  out->slot_wait_ns = stat_slot_wait_ns.exchange(0, std::memory_order_relaxed);
}

int vk_wait_table_take(vk_wait_reason out[VK_WAIT_REASONS]) {
  std::lock_guard<std::mutex> hold(wait_tab_lock);
  int n = 0;
  for (vk_wait_reason &e : wait_tab) {
    // Entries fill from the front, so the first empty one ends the table. Clearing each copied
    // entry leaves it empty for new reasons.
    if (!e.why) break;
    out[n++] = e;
    e = vk_wait_reason{};
  }
  return n;
}
