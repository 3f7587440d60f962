// CPU time per presented frame of the present path (acquire, present draw
// of a 1280 x 720 game image, present) at 1280 x 720 on lavapipe under a
// private Xvfb, against a bare acquire + clear + present loop written here
// on the same device, queue and swapchain, in the same run. The present path
// runs on the benchmark's thread (as the presenting thread does without the
// render thread); with the recorder on, its Vulkan calls are made by the
// recorder thread, so the CPU line counts the presenting thread and the
// recorder thread together, on both sides. The minimum run time is counted
// on the wall clock: the presenting thread alone spends little CPU while the
// recorder works, and a minimum counted in its CPU time would run for
// minutes.
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "nvn/api/nvn_texture.h"
#include "nvn/records/nvn_formats.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "platform/plat_clock.h"
#include "support/bench_ratio.h"
#include "vk_window_fixture.h"

namespace {

std::unique_ptr<texture_host> g_tex;

void setup(void) {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string err = window_start("1280x720", false);
  if (!err.empty()) {
    fprintf(stderr, "%s\n", err.c_str());
    exit(1);
  }
  g_tex = std::make_unique<texture_host>();
  texture_host &t = *g_tex;
  t.target = NVN_TARGET_2D;
  t.format = 37;
  t.width = 1280;
  t.height = 720;
  t.depth = 1;
  t.levels = 1;
  t.layout.width = 1280;
  t.layout.height = 720;
  t.layout.depth = 1;
  t.layout.levels = 1;
  t.layout.format = nvn_format_info(37);
  tex_backend(&t);
  renderer_flush();
}

// CPU time of the presenting thread and of the recorder thread (when it
// runs) per iteration, as a counter.
uint64_t cpu_ns() {
  uint64_t ns = plat_thread_cpu_ns();
  clockid_t clock;
  struct timespec ts;
  if (rec_on() && pthread_getcpuclockid(g_rec.ring.thread, &clock) == 0 && clock_gettime(clock, &ts) == 0)
    ns += uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  return ns;
}
struct cpu_clock {
  uint64_t t0 = cpu_ns();
  void report(benchmark::State &state) {
    state.counters["cpu_us"] = benchmark::Counter(double(cpu_ns() - t0) / 1000.0, benchmark::Counter::kAvgIterations);
  }
};

void BM_PresentPath(benchmark::State &state) {
  setup();
  uint64_t frame = 0;
  cpu_clock c;
  for (auto _ : state) {
    backend_present_now(g_tex.get(), frame++);
    // The window loop's part: the X server's events are read.
    SDL_PumpEvents();
  }
  renderer_flush();
  c.report(state);
  state.counters["recorder"] = rec_on() ? 1 : 0;
}
BENCHMARK(BM_PresentPath)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// The bare loop: three frames in flight, each acquire + clear of the whole
// image + present, with its own semaphores, fences and command buffers.
void BM_BareAcquireClearPresent(benchmark::State &state) {
  setup();
  renderer_flush();
  rec_drain();
  vkDeviceWaitIdle(g_vk.dev);
  enum { N = 3 };
  VkCommandPool pool;
  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = g_vk.family;
  vkCreateCommandPool(g_vk.dev, &pi, nullptr, &pool);
  VkCommandBuffer cbs[N];
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = N;
  vkAllocateCommandBuffers(g_vk.dev, &ai, cbs);
  VkSemaphore acquired[N], done[8];
  VkFence fences[N];
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  for (int i = 0; i < N; i++) {
    vkCreateSemaphore(g_vk.dev, &si, nullptr, &acquired[i]);
    vkCreateFence(g_vk.dev, &fi, nullptr, &fences[i]);
  }
  for (VkSemaphore &s : done) vkCreateSemaphore(g_vk.dev, &si, nullptr, &s);
  int slot = 0;
  cpu_clock c;
  for (auto _ : state) {
    vkWaitForFences(g_vk.dev, 1, &fences[slot], VK_TRUE, UINT64_MAX);
    vkResetFences(g_vk.dev, 1, &fences[slot]);
    uint32_t image = 0;
    vkAcquireNextImageKHR(g_vk.dev, g_vk.swapchain, UINT64_MAX, acquired[slot], VK_NULL_HANDLE, &image);
    VkCommandBuffer cb = cbs[slot];
    vkResetCommandBuffer(cb, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = g_vk.sc_images[image];
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo d{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &d);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = g_vk.sc_views[image];
    ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    ca.clearValue.color = {{0, 0, 0, 1}};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {g_vk.sc_w, g_vk.sc_h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    vkCmdBeginRendering(cb, &ri);
    vkCmdEndRendering(cb);
    b.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    vkCmdPipelineBarrier2(cb, &d);
    vkEndCommandBuffer(cb);
    VkSemaphoreSubmitInfo w{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    w.semaphore = acquired[slot];
    w.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSemaphoreSubmitInfo sg{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    sg.semaphore = done[image];
    sg.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo ci{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    ci.commandBuffer = cb;
    VkSubmitInfo2 s{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    s.waitSemaphoreInfoCount = 1;
    s.pWaitSemaphoreInfos = &w;
    s.commandBufferInfoCount = 1;
    s.pCommandBufferInfos = &ci;
    s.signalSemaphoreInfoCount = 1;
    s.pSignalSemaphoreInfos = &sg;
    vkQueueSubmit2(g_vk.queue, 1, &s, fences[slot]);
    VkPresentInfoKHR p{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    p.waitSemaphoreCount = 1;
    p.pWaitSemaphores = &done[image];
    p.swapchainCount = 1;
    p.pSwapchains = &g_vk.swapchain;
    p.pImageIndices = &image;
    vkQueuePresentKHR(g_vk.queue, &p);
    SDL_PumpEvents();
    slot = (slot + 1) % N;
  }
  vkDeviceWaitIdle(g_vk.dev);
  c.report(state);
  for (int i = 0; i < N; i++) {
    vkDestroySemaphore(g_vk.dev, acquired[i], nullptr);
    vkDestroyFence(g_vk.dev, fences[i], nullptr);
  }
  for (VkSemaphore s : done) vkDestroySemaphore(g_vk.dev, s, nullptr);
  vkDestroyCommandPool(g_vk.dev, pool, nullptr);
}
BENCHMARK(BM_BareAcquireClearPresent)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // Wall time per presented frame, then the CPU time of the presenting and
  // recorder threads.
  bench_ratio_reporter rep = bench_ratio_main(argc, argv, {{"BM_BareAcquireClearPresent", "BM_PresentPath"}}, 3);
  const double ref = rep.counters["BM_BareAcquireClearPresent"]["cpu_us"],
               ours = rep.counters["BM_PresentPath"]["cpu_us"];
  if (ref > 0 && ours > 0)
    printf("ratio %-40s %.3f (reference BM_BareAcquireClearPresent CPU %.4g us / ours %.4g us, presenting + recorder "
           "threads)\n",
           "BM_PresentPath cpu_us", ref / ours, ref, ours);
  // The back end ends before the exit handlers of the driver's libraries.
  backend_quit();
  return 0;
}
