#include "vk_submit_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/plat_clock.h"
#include "support/vkh_runtime.h"

// The settings file's binding lines belong to the input bindings.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

std::atomic<uint64_t> g_watch_gpu_wait{0};
std::atomic<uint64_t> g_watch_gpu_waits{0};

// The render queue's watch: this program sees what the runtime waits for.
// Only the thread that began a GPU wait ends it: other threads (the
// recorder) report their own waits' ends too.
void rq_watch(const char *what, uint64_t value) {
  static const char kGpu[] = "vkWaitSemaphores (GPU submission)";
  static thread_local bool waiting = false;
  if (what && std::string(what) == kGpu) {
    waiting = true;
    g_watch_gpu_waits.fetch_add(1);
    g_watch_gpu_wait.store(value);
  } else if (!what && waiting) {
    waiting = false;
    g_watch_gpu_wait.store(0);
  }
}
// It takes the recorder's watch hook, as the render queue does.
static struct watch_hook {
  watch_hook() { vk_wait_watch = rq_watch; }
} g_watch_hook;

namespace {

// One event per gate batch, set from the host to open it.
std::vector<VkEvent> g_gate_events;
uint64_t g_gate_open = 0;
uint64_t g_gate_closed = 0;
std::vector<VkCommandBuffer> g_gate_cbs;
vkh_buffer g_scratch;
std::mutex g_gate_lock;

}  // namespace

sub_test_device &sub_device(void) {
  static sub_test_device *d = [] {
    auto *t = new sub_test_device;
    t->ok = vkh_runtime_init(t->vk, t->error);
    if (!t->ok) return t;
    const char *prof = getenv("CORVHOST_VK_PROF");
    rec_init(prof && *prof ? 1 : 0);
    t->ok = vkh_buffer_create(t->vk, 4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, g_scratch, t->error);
    return t;
  }();
  return *d;
}

namespace {

// A memory barrier from `src` (writes of `access`) to every later command.
VkMemoryBarrier2 to_all(VkPipelineStageFlags2 src, VkAccessFlags2 access) {
  VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  b.srcStageMask = src;
  b.srcAccessMask = access;
  b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  return b;
}

VkDependencyInfo dependency(const VkMemoryBarrier2 *b) {
  VkDependencyInfo d{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  d.memoryBarrierCount = 1;
  d.pMemoryBarriers = b;
  return d;
}

}  // namespace

uint64_t gate_close(void) {
  sub_test_device &d = sub_device();
  std::lock_guard<std::mutex> hold(g_gate_lock);
  rec_drain();
  const uint64_t k = g_gate_events.size() + 1;
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = d.vk.command_pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  EXPECT_EQ(vkAllocateCommandBuffers(g_vk.dev, &ai, &cb), VK_SUCCESS);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &bi);
  VkEventCreateInfo ei{VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
  VkEvent ev = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateEvent(g_vk.dev, &ei, nullptr, &ev), VK_SUCCESS);
  // Every later command of the queue waits for the host's write of the
  // event; the fill is one command for the gate to hold, and the barrier
  // orders it against the next gate's.
  const VkMemoryBarrier2 host = to_all(VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_WRITE_BIT);
  const VkDependencyInfo after_host = dependency(&host);
  vkCmdWaitEvents2(cb, 1, &ev, &after_host);
  vkCmdFillBuffer(cb, g_scratch.buffer, 0, 16, (uint32_t)k);
  const VkMemoryBarrier2 all = to_all(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT);
  const VkDependencyInfo after_fill = dependency(&all);
  vkCmdPipelineBarrier2(cb, &after_fill);
  vkEndCommandBuffer(cb);
  VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  cbi.commandBuffer = cb;
  VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  si.commandBufferInfoCount = 1;
  si.pCommandBufferInfos = &cbi;
  EXPECT_EQ(vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
  g_gate_cbs.push_back(cb);
  g_gate_events.push_back(ev);
  g_gate_closed = k;
  return k;
}

void gate_open(uint64_t k) {
  std::lock_guard<std::mutex> hold(g_gate_lock);
  // Gate k is the k-th event made in this process.
  if (k > g_gate_events.size()) k = g_gate_events.size();
  for (; g_gate_open < k; g_gate_open++) EXPECT_EQ(vkSetEvent(g_vk.dev, g_gate_events[g_gate_open]), VK_SUCCESS);
}

void gate_finish(void) {
  sub_test_device &d = sub_device();
  gate_open(g_gate_closed);
  renderer_flush();
  rec_drain();
  std::lock_guard<std::mutex> hold(g_gate_lock);
  vkQueueWaitIdle(g_vk.queue);
  if (!g_gate_cbs.empty())
    vkFreeCommandBuffers(g_vk.dev, d.vk.command_pool, (uint32_t)g_gate_cbs.size(), g_gate_cbs.data());
  g_gate_cbs.clear();
  // The events stay: their numbers are the gates' values.
}

bool wait_for_gpu_wait(uint64_t n) {
  const uint64_t until = plat_now_ns() + 10000000000ull;
  while (g_watch_gpu_wait.load() != n) {
    if (plat_now_ns() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

uint64_t wait_for_gpu_wait_from(uint64_t min) {
  const uint64_t until = plat_now_ns() + 10000000000ull;
  uint64_t n;
  while ((n = g_watch_gpu_wait.load()) < min || n == 0) {
    if (plat_now_ns() > until) return 0;
    std::this_thread::yield();
  }
  return n;
}

void queue_quiet(void) {
  renderer_flush();
  rec_drain();
}

void submit_work(int count) {
  for (int i = 0; i < count; i++) {
    VkCommandBuffer cb = vk_cmd();
    // A copy each submission, ordered by the ring's own barrier.
    const VkBufferCopy region{0, 64, 16};
    rec_CmdCopyBuffer(cb, g_scratch.buffer, g_scratch.buffer, 1, &region);
    vk_full_barrier(cb);
    renderer_submit();
  }
}
