/*
 * Writes GPU timestamps into counter reports in guest memory once the work before them has
 * finished. Each submission slot owns a query pool: cq_prepare resets it at the start of a
 * submission, cq_add records a timestamp and remembers the guest address, and cq_resolve_done
 * converts the results to guest ticks and stores them. A slot must be resolved before it is
 * prepared again, because preparing drops its pending reports. cq_lock guards the slots and the
 * clock offset they share.
 */
#include "nvn/vulkan/exec/vk_counter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(clog, "");

namespace {

constexpr uint32_t kReports = 64;

struct cq_slot {
  VkQueryPool pool;
  // Also the next free query index; 0 means there is nothing to resolve.
  uint32_t count;
  uint64_t seq;
  uint64_t reports[kReports];  // guest addresses of 16-byte reports
};

std::mutex cq_lock;
cq_slot cq[VK_SUB_SLOTS];

// The smallest (host now - GPU time) seen, in ns.
int64_t gpu_to_host = 0;
bool gpu_to_host_set = false;
uint64_t prev_report = 0;  // the report resolved last, for the pacer

std::atomic<uint64_t> stat_counters_gpu{0};
std::atomic<int> g_mode{-1};
std::atomic<int> g_log{-1};

bool log_counters(void) {
  int v = g_log.load(std::memory_order_relaxed);
  if (v < 0) {
    const char *e = getenv("CORVHOST_LOG_COUNTER");
    v = e && *e ? 1 : 0;
    g_log.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

// One tick is 625/384 ns, so 614400 ticks make 1 ms.
double ticks_ms(uint64_t ticks) { return (double)ticks * 625.0 / 384.0 / 1e6; }

// Under cq_lock: the finished slot with reports and the smallest number.
cq_slot *next_done(uint64_t n) {
  cq_slot *best = nullptr;
  for (cq_slot &q : cq)
    if (q.count && q.seq <= n && (!best || q.seq < best->seq)) best = &q;
  return best;
}

void resolve(cq_slot &q) {
  uint64_t ts[kReports];
  const uint32_t count = q.count;
  // Cleared before the read, so a failed read drops these reports and the loop in cq_resolve_done
  // still ends.
  q.count = 0;
  if (vkGetQueryPoolResults(g_vk.dev, q.pool, 0, count, sizeof ts, ts, sizeof ts[0], VK_QUERY_RESULT_64_BIT) !=
      VK_SUCCESS)
    return;
  // Only ts_bits bits of a timestamp are valid; 36 bits give the mask 0xFFFFFFFFF. 64 is handled
  // apart because shifting by the full width is undefined.
  const uint64_t mask = g_vk.ts_bits >= 64 ? ~0ull : (1ull << g_vk.ts_bits) - 1;
  const double p = g_vk.props.limits.timestampPeriod;
  // The difference includes the delay between the GPU's last write and this read. The smallest one
  // seen has the least delay: after 500 and 300, a later 450 leaves 300 in place.
  const int64_t offset = (int64_t)plat_now_ns() - (int64_t)((double)(ts[count - 1] & mask) * p);
  if (!gpu_to_host_set || offset < gpu_to_host) gpu_to_host = offset;
  gpu_to_host_set = true;
  const bool overlap = overlap_on();
  for (uint32_t i = 0; i < count; i++) {
    const uint64_t addr = q.reports[i];
    const int64_t host = gpu_to_host + (int64_t)((double)(ts[i] & mask) * p);
    const uint64_t ticks = vk_ns_to_ticks(host > 0 ? (uint64_t)host : 0);
    // The tick value is the second 8 bytes of the 16-byte report. The log line below reads it
    // before it is overwritten.
    uint64_t *slot = reinterpret_cast<uint64_t *>(addr + 8);
    if (log_counters())
      clog("[counter] seq %llu #%u at %llx host %.3f gpu %.3f ms\n", (unsigned long long)q.seq, i,
           (unsigned long long)addr, ticks_ms(__atomic_load_n(slot, __ATOMIC_RELAXED)), ticks_ms(ticks));
    // With overlap on, the raw GPU time is stored; otherwise pace_end_counter chooses the value
    // from the previous report, this one and the GPU time.
    if (overlap) {
      __atomic_exchange_n(slot, ticks, __ATOMIC_SEQ_CST);
    } else {
      const uint64_t v = pace_end_counter(prev_report ? reinterpret_cast<const void *>(prev_report) : nullptr,
                                          reinterpret_cast<const void *>(addr), ticks);
      __atomic_store_n(slot, v, __ATOMIC_RELEASE);
    }
    prev_report = addr;
  }
  stat_counters_gpu.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace

int vk_counter_mode_of(const char *v, bool all_queue_timestamps) {
  if (v && strcmp(v, "cpu") == 0) return 0;
  if (v && strcmp(v, "frozen") == 0) return 1;
  if (v && strcmp(v, "legacy") == 0) return 3;
  // An unknown setting falls through to here, where the mode depends on timestamp support on all
  // graphics and compute queues.
  return all_queue_timestamps ? 2 : 0;
}

int vk_counter_mode(void) {
  int m = g_mode.load(std::memory_order_relaxed);
  if (m < 0) {
    m = vk_counter_mode_of(getenv("CORVHOST_VK_COUNTER"), g_vk.props.limits.timestampComputeAndGraphics != 0);
    g_mode.store(m, std::memory_order_relaxed);
  }
  return m;
}

void cq_prepare(int slot, VkCommandBuffer cb, uint64_t seq) {
  std::lock_guard<std::mutex> hold(cq_lock);
  cq_slot &q = cq[slot];
  if (!q.pool) {
    VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = kReports;
    if (vkCreateQueryPool(g_vk.dev, &qi, nullptr, &q.pool) != VK_SUCCESS) {
      // Left null so that cq_add refuses reports for this slot, and the next prepare tries again.
      q.pool = VK_NULL_HANDLE;
      return;
    }
  }
  // Queries must be reset before they are written, and Vulkan allows this command only outside a
  // render pass.
  rec_CmdResetQueryPool(cb, q.pool, 0, kReports);
  q.count = 0;
  q.seq = seq;
}

bool cq_add(uint64_t report) {
  if (!vk_guest_span_check(report, 16, "counter report")) return false;
  // The slot is taken (and its earlier reports resolved) before cq_lock.
  VkCommandBuffer cb = vk_cmd();
  const int slot = vk_cur_sub();
  std::lock_guard<std::mutex> hold(cq_lock);
  cq_slot &q = cq[slot];
  // False tells the caller that no timestamp will arrive: the pool is missing or its 64 queries
  // are used up.
  if (!q.pool || q.count >= kReports) return false;
  rec_CmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, q.pool, q.count);
  // The report shares its index with the query just written, which is how resolve pairs them.
  q.reports[q.count++] = report;
  return true;
}

void cq_resolve_done(uint64_t n) {
  std::lock_guard<std::mutex> hold(cq_lock);
  while (cq_slot *q = next_done(n)) resolve(*q);
}

uint64_t cq_stats_take(void) { return stat_counters_gpu.exchange(0, std::memory_order_relaxed); }

// The GPU must have finished with the pools. The clock offset and the mode depend on the device,
// so both are forgotten for the next one.
void cq_destroy(void) {
  std::lock_guard<std::mutex> hold(cq_lock);
  for (cq_slot &q : cq) {
    if (q.pool) vkDestroyQueryPool(g_vk.dev, q.pool, nullptr);
    q = cq_slot{};
  }
  gpu_to_host_set = false;
  gpu_to_host = 0;
  prev_report = 0;
  g_mode.store(-1, std::memory_order_relaxed);
}
