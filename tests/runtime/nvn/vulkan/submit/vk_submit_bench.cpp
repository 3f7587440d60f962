// The submission ring's and the transient ring's speed on the runtime's own
// device (lavapipe, no validation layer), each against a reference measured
// in the same run:
//  - the round trip of one empty submission through the ring (vk_cmd,
//    renderer_submit, vk_wait_seq) against a bare vkQueueSubmit2 of one empty
//    command buffer signalling a timeline, followed by vkWaitSemaphores;
//  - transient allocations against a plain bump allocator over one mapped
//    64 MB buffer, at a few sizes.
// CORVHOST_VK_RECORDER decides whether the ring's submissions go through the
// recorder thread; CORVHOST_VK_GPU_TIMER=0 and CORVHOST_VK_COUNTER=cpu make
// the ring's submissions as empty as the plain reference's (lavapipe takes
// a long time for each timestamp query).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "support/bench_ratio.h"

// The settings file's binding lines belong to the input bindings.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

constexpr uint64_t kMB = 1048576;

bool device(void) {
  static const bool ok = [] {
#ifdef VKH_LAVAPIPE_ICD
    setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
    vk_context_create_headless();
    const char *prof = getenv("CORVHOST_VK_PROF");
    rec_init(prof && *prof ? 1 : 0);
    return g_vk.dev != VK_NULL_HANDLE;
  }();
  return ok;
}

void BM_ring_round_trip(benchmark::State &state) {
  if (!device()) return state.SkipWithError("no device");
  for (auto _ : state) {
    vk_cmd();
    const uint64_t n = vk_pending_seq();
    renderer_submit();
    vk_wait_seq(n);
  }
  state.SetLabel(rec_on() ? "recorder on" : "recorder off");
}

// The same work done by hand: one empty primary command buffer begun, ended,
// submitted with a timeline signal and waited for. With state.range(0) the
// buffer also holds what the ring records into every submission when GPU
// timestamps and GPU counter reports are on: a reset of 64 counter queries,
// a reset of the slot's 3 timer queries and its start and end timestamps.
void BM_bare_round_trip(benchmark::State &state) {
  if (!device()) return state.SkipWithError("no device");
  renderer_flush();
  rec_drain();  // the queue is this benchmark's alone from here
  VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &ti};
  VkSemaphore timeline;
  vkCreateSemaphore(g_vk.dev, &si, nullptr, &timeline);
  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = g_vk.family;
  VkCommandPool pool;
  vkCreateCommandPool(g_vk.dev, &pi, nullptr, &pool);
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb;
  vkAllocateCommandBuffers(g_vk.dev, &ai, &cb);
  const bool timed = state.range(0) != 0;
  VkQueryPool counters = VK_NULL_HANDLE, timer = VK_NULL_HANDLE;
  if (timed) {
    VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 64;
    vkCreateQueryPool(g_vk.dev, &qi, nullptr, &counters);
    qi.queryCount = 3;
    vkCreateQueryPool(g_vk.dev, &qi, nullptr, &timer);
  }
  uint64_t value = 0;
  for (auto _ : state) {
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    if (timed) {
      vkCmdResetQueryPool(cb, counters, 0, 64);
      vkCmdResetQueryPool(cb, timer, 0, 3);
      vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timer, 0);
      vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, timer, 1);
    }
    vkEndCommandBuffer(cb);
    value++;
    VkCommandBufferSubmitInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    ci.commandBuffer = cb;
    VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    sig.semaphore = timeline;
    sig.value = value;
    sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 s{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    s.commandBufferInfoCount = 1;
    s.pCommandBufferInfos = &ci;
    s.signalSemaphoreInfoCount = 1;
    s.pSignalSemaphoreInfos = &sig;
    vkQueueSubmit2(g_vk.queue, 1, &s, VK_NULL_HANDLE);
    VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wi.semaphoreCount = 1;
    wi.pSemaphores = &timeline;
    wi.pValues = &value;
    vkWaitSemaphores(g_vk.dev, &wi, UINT64_MAX);
  }
  vkDestroyCommandPool(g_vk.dev, pool, nullptr);
  vkDestroySemaphore(g_vk.dev, timeline, nullptr);
  if (timed) {
    vkDestroyQueryPool(g_vk.dev, counters, nullptr);
    vkDestroyQueryPool(g_vk.dev, timer, nullptr);
  }
}

constexpr int kBatch = 1024;  // allocations per benchmark iteration

// state.range(0): bytes per allocation; alignment 16 (256 for 256 and up,
// as vertex copies ask).
void BM_transient(benchmark::State &state) {
  if (!device()) return state.SkipWithError("no device");
  const uint64_t len = (uint64_t)state.range(0);
  const uint64_t align = len >= 256 ? 256 : 16;
  vk_cmd();
  uint64_t handed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(vk_transient(len, align).host);
    handed += kBatch * len;
    if (handed >= 40 * kMB) {
      // Let the GPU pass the chunks, as frames do, outside the timing.
      state.PauseTiming();
      renderer_flush();
      vk_cmd();
      handed = 0;
      state.ResumeTiming();
    }
  }
  renderer_flush();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The reference: a bump pointer over one buffer of 64 MB, rounding with a
// mask, starting again at 0 when it is full.
void BM_bump(benchmark::State &state) {
  const uint64_t len = (uint64_t)state.range(0);
  const uint64_t align = len >= 256 ? 256 : 16;
  static std::vector<uint8_t> *mem = new std::vector<uint8_t>(64 * kMB);
  uint8_t *base = mem->data();
  uint64_t used = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      uint64_t off = (used + align - 1) & ~(align - 1);
      if (off + len > 64 * kMB) off = 0;
      used = off + len;
      benchmark::DoNotOptimize(base + off);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_ring_round_trip)->UseRealTime();
BENCHMARK(BM_bare_round_trip)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_transient)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_bump)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace

int main(int argc, char **argv) {
  // The /0 reference matches the ring run with GPU timers and counters off
  // (see above), the /1 reference the ring at its defaults.
  bench_ratio_main(argc, argv,
                   {{"BM_bare_round_trip/0/real_time", "BM_ring_round_trip"},
                    {"BM_bare_round_trip/1/real_time", "BM_ring_round_trip"},
                    {"BM_bump/16", "BM_transient/16"},
                    {"BM_bump/256", "BM_transient/256"},
                    {"BM_bump/4096", "BM_transient/4096"}});
  return 0;
}
