/*
 * Times one frame's GPU work with labelled timestamps. The first gp_mark creates the query pool
 * and resets it; each mark takes the next query, label and draw counter, and gp_count_draw adds to
 * the newest mark. The report submits and waits for the work, turns neighbouring timestamps into
 * rows and sets the mark count back to 0, which makes the next mark reset the pool again. None of
 * this state is locked, so callers must not mark, count and report at the same time.
 */
#include "nvn/vulkan/submit/vk_gpuprof.h"

#include <cstdarg>
#include <cstdio>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(plog, "");

bool g_gpuprof_frame = false;

namespace {

constexpr int kQueries = 512;
constexpr int kMarks = 511;
constexpr int kLabel = 112;

VkQueryPool gp_pool = VK_NULL_HANDLE;
bool gp_failed = false;  // the pool could not be made: profiling is off
int gp_n = 0;
char gp_label[kMarks][kLabel];
uint32_t gp_draws[kMarks];

}  // namespace

void gp_mark(VkCommandBuffer cb, const char *fmt, ...) {
  if (!g_gpuprof_frame || gp_failed || gp_n >= kMarks) return;
  if (!gp_pool) {
    VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = kQueries;
    if (vkCreateQueryPool(g_vk.dev, &qi, nullptr, &gp_pool) != VK_SUCCESS) {
      gp_pool = VK_NULL_HANDLE;
      // One failed creation turns marking off until gp_destroy clears the flag, so the creation is
      // not tried again at each mark.
      gp_failed = true;
      return;
    }
  }
  // A timestamp query must be reset before it is written again; resetting the whole pool at the
  // first mark covers the later ones.
  if (gp_n == 0) rec_CmdResetQueryPool(cb, gp_pool, 0, kQueries);
  rec_CmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, gp_pool, (uint32_t)gp_n);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(gp_label[gp_n], kLabel, fmt, ap);
  va_end(ap);
  gp_draws[gp_n] = 0;
  gp_n++;
}

void gp_count_draw(void) {
  if (gp_n > 0) gp_draws[gp_n - 1]++;
}

int gp_marks(void) { return gp_n; }

void vk_gpuprof_report(void) {
  if (gp_n == 0) return;
  const int n = gp_n;
  // The marks may sit in a buffer still being recorded, and the waiting read below could not
  // finish before that buffer is submitted.
  renderer_flush();
  static uint64_t ts[kMarks];
  if (vkGetQueryPoolResults(g_vk.dev, gp_pool, 0, (uint32_t)n, sizeof ts, ts, sizeof ts[0],
                            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) != VK_SUCCESS) {
    gp_n = 0;
    return;
  }
  // Shifting a 64-bit value by 64 is undefined, so full-width timestamps take the all-ones mask
  // directly.
  const uint64_t mask = g_vk.ts_bits >= 64 ? ~0ull : (1ull << g_vk.ts_bits) - 1;
  const double p = g_vk.props.limits.timestampPeriod;
  // Differences are signed: marks in later submissions may carry earlier
  // times when the GPU overlaps them.
  const double total = (double)(int64_t)((ts[n - 1] & mask) - (ts[0] & mask)) * p / 1e6;
  plog("[gpuprof] %d marks, %.2f ms first to last (rows: the work after each mark, until the next)\n", n, total);
  for (int i = 0; i + 1 < n; i++) {
    const double ms = (double)(int64_t)((ts[i + 1] & mask) - (ts[i] & mask)) * p / 1e6;
    const double share = total > 0 ? ms / total * 100.0 : 0.0;
    char line[256];
    const int len = snprintf(line, sizeof line, "[gpuprof] %6.3f ms %5.1f%%  %s%s", ms, share, gp_label[i],
                             gp_draws[i] ? "" : "\n");
    if (gp_draws[i] && len > 0 && len < (int)sizeof line)
      snprintf(line + len, sizeof line - (size_t)len, ", %u draws\n", gp_draws[i]);
    plog("%s", line);
  }
  gp_n = 0;
}

void gp_destroy(void) {
  if (gp_pool) vkDestroyQueryPool(g_vk.dev, gp_pool, nullptr);
  gp_pool = VK_NULL_HANDLE;
  gp_failed = false;
  gp_n = 0;
}
