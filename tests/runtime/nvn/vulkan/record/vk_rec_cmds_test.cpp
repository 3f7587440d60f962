// The recorded commands with behaviour of their own: pipeline binding by
// pipeline object and dropped draws, submissions and their limits, presents
// and their results, the checks on chained structures, command-buffer
// begin, and the vertex-input arrays. Runs with the recorder on and off
// (see CMakeLists.txt) over the layer of vk_record_interpose.h.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "support/child_run.h"
#include "vk_record_device.h"
#include "vk_record_interpose.h"

// The device-loss hooks write what they were asked, so a test can see that
// they ran before the fatal message.
void vk_device_fault_report(void) { write(2, "[test] fault report\n", 20); }
void vk_devlost_dump(void) { write(2, "[test] device-lost trace\n", 25); }

namespace {

VkCommandBuffer new_cb(vkh_context &vk) {
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = g_vk.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  EXPECT_EQ(vkAllocateCommandBuffers(vk.device, &ai, &cb), VK_SUCCESS);
  return cb;
}

template <typename T>
T fake_handle(uint64_t v) {
  return reinterpret_cast<T>(v);
}

// Pipeline objects of the shader back end, as the resolver sees them: a
// pipeline, none (the build failed), or one still building that a waiting
// lookup gets.
struct pipe_object {
  VkPipeline pipeline;
  bool building;
};
VkPipeline resolve(const void *object, int wait) {
  const pipe_object *o = static_cast<const pipe_object *>(object);
  return o->building && !wait ? VK_NULL_HANDLE : o->pipeline;
}

TEST(RecPipelines, DrawsAfterAGraphicsBindWithoutPipelineAreDropped) {
  REC_NEED_DEVICE();
  rec_set_pipe_resolver(resolve);
  static const pipe_object failed{VK_NULL_HANDLE, false}, good{fake_handle<VkPipeline>(0x6001), false},
      building{fake_handle<VkPipeline>(0x6002), true};
  const VkPipeline compute = fake_handle<VkPipeline>(0x6003);
  VkCommandBuffer cb = new_cb(vk);
  rec_stats st{};
  rec_drain();
  rec_stats_take(&st);
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    fake().draws = fake().indexed_draws = 0;
    fake().bound_pipelines.clear();
  }
  testing::internal::CaptureStderr();
  rec_BeginCommandBuffer(cb);
  rec_CmdBindPipelineObj(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, &failed);
  rec_CmdDraw(cb, 3, 1, 0, 0);
  rec_CmdDrawIndexed(cb, 3, 1, 0, 0, 0);
  rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, compute);  // leaves the graphics state alone
  rec_CmdDraw(cb, 3, 1, 0, 0);
  rec_CmdBindPipelineObj(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, &good);
  rec_CmdDraw(cb, 3, 1, 0, 0);
  rec_CmdDrawIndexed(cb, 3, 1, 0, 0, 0);
  rec_CmdBindPipelineObj(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, &building);
  rec_CmdDraw(cb, 3, 1, 0, 0);
  rec_CmdBindPipelineObj(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, &failed);
  rec_CmdDraw(cb, 3, 1, 0, 0);
  rec_EndCommandBuffer(cb);
  rec_drain();
  const std::string err = testing::internal::GetCapturedStderr();
  rec_stats_take(&st);
  const bool waits = rec_wait_pipes();
  std::lock_guard<std::mutex> hold(fake().mu);
  EXPECT_EQ(fake().draws, waits ? 2 : 1);
  EXPECT_EQ(fake().indexed_draws, 1);
  std::vector<VkPipeline> want = {compute, good.pipeline};
  if (waits) want.push_back(building.pipeline);
  EXPECT_EQ(fake().bound_pipelines, want);
  EXPECT_EQ(st.dropped, waits ? 4u : 5u);
  if (rec_on() && g_rec.ring.prof) {
    EXPECT_GT(st.enqueue_ns, 0u) << "timed recording under CORVHOST_VK_PROF";
    EXPECT_GT(st.busy_ns, 0u);
  }
  // Waiting asks the resolver again for every bind that found none, the
  // failed ones included: two failed binds and the one still building.
  EXPECT_EQ(st.pipe_waits, waits ? 3u : 0u);
  EXPECT_EQ(testsupport::count(err, "[vk] recorder: a pipeline failed to build: its draws are dropped\n"), 1) << err;
}

// A timeline semaphore of its own for each test that submits.
VkSemaphore new_timeline(vkh_context &vk) {
  VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  VkSemaphore s = VK_NULL_HANDLE;
  EXPECT_EQ(vkCreateSemaphore(vk.device, &si, nullptr, &s), VK_SUCCESS);
  return s;
}

VkSemaphoreSubmitInfo sem_info(VkSemaphore s, uint64_t value) {
  return {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, s, value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
}

// rec_submitted() reports the last submission made, with the recorder on
// once it has made it, with it off at once.
TEST(RecSubmit, SubmittedReportsTheLastSubmissionMade) {
  REC_NEED_DEVICE();
  VkSemaphore t = new_timeline(vk);
  VkCommandBuffer cb = new_cb(vk);
  rec_BeginCommandBuffer(cb);
  rec_EndCommandBuffer(cb);
  const uint64_t base = rec_submitted() + 100;
  VkSemaphoreSubmitInfo sig[2] = {sem_info(t, 1), sem_info(t, 1)};
  VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
  VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  si.commandBufferInfoCount = 1;
  si.pCommandBufferInfos = &cbi;
  si.signalSemaphoreInfoCount = 1;
  si.pSignalSemaphoreInfos = sig;
  rec_QueueSubmit2(&si, base + 1);
  if (!rec_on()) EXPECT_EQ(rec_submitted(), base + 1);
  // A second one waits for the first on the GPU and signals twice.
  VkSemaphoreSubmitInfo wait = sem_info(t, 1);
  VkSemaphore binary;
  VkSemaphoreCreateInfo bci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  ASSERT_EQ(vkCreateSemaphore(vk.device, &bci, nullptr, &binary), VK_SUCCESS);
  sig[0] = sem_info(t, 2);
  sig[1] = sem_info(binary, 0);
  VkSubmitInfo2 s2{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  s2.waitSemaphoreInfoCount = 1;
  s2.pWaitSemaphoreInfos = &wait;
  s2.signalSemaphoreInfoCount = 2;
  s2.pSignalSemaphoreInfos = sig;
  rec_QueueSubmit2(&s2, base + 2);
  std::memset(sig, 0, sizeof sig);
  std::memset(&wait, 0, sizeof wait);
  rec_wait_submitted(base + 2);
  EXPECT_EQ(rec_submitted(), base + 2);
  const uint64_t two = 2;
  VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &t;
  wi.pValues = &two;
  EXPECT_EQ(vkWaitSemaphores(vk.device, &wi, 10000000000ull), VK_SUCCESS);
  // Leave the binary semaphore unsignalled again for the layer's bookkeeping.
  VkSemaphoreSubmitInfo unwait = sem_info(binary, 0);
  VkSubmitInfo2 s3{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  s3.waitSemaphoreInfoCount = 1;
  s3.pWaitSemaphoreInfos = &unwait;
  rec_QueueSubmit2(&s3, base + 3);
  rec_wait_submitted(base + 3);
  vkQueueWaitIdle(vk.queue);
}

// What one submission packet can carry: 2 command buffers, 1 wait, 2
// signals, no next pointer; anything else stops, with the recorder on or off.
TEST(RecSubmit, SubmissionItCannotCarryIsFatal) {
  REC_NEED_DEVICE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct carry_case {
    const char *what;
    uint32_t cbs, waits, signals;
    bool next;
  };
  const carry_case cases[] = {{"3 command buffers", 3, 0, 0, false},
                              {"2 waits", 0, 2, 0, false},
                              {"3 signals", 0, 0, 3, false},
                              {"a next pointer", 0, 0, 0, true}};
  static VkCommandBufferSubmitInfo cbs[3] = {};
  static VkSemaphoreSubmitInfo sems[3] = {};
  static VkBaseInStructure chained{VK_STRUCTURE_TYPE_PERFORMANCE_QUERY_SUBMIT_INFO_KHR, nullptr};
  for (const auto &c : cases) {
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.pNext = c.next ? &chained : nullptr;
    si.commandBufferInfoCount = c.cbs;
    si.pCommandBufferInfos = cbs;
    si.waitSemaphoreInfoCount = c.waits;
    si.pWaitSemaphoreInfos = sems;
    si.signalSemaphoreInfoCount = c.signals;
    si.pSignalSemaphoreInfos = sems;
    EXPECT_EXIT(rec_QueueSubmit2(&si, 1), ::testing::ExitedWithCode(3),
                "FATAL: \\[vk\\] recorder: a submission it can't carry\n")
        << c.what;
  }
}

TEST(RecSubmit, FailedSubmissionIsFatalAfterTheDeviceLossReports) {
  REC_NEED_DEVICE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          std::lock_guard<std::mutex> hold(fake().mu);
          fake().submit_result = VK_ERROR_DEVICE_LOST;
        }
        VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
        rec_QueueSubmit2(&si, 1);
        rec_wait_submitted(1);
        _exit(0);
      },
      ::testing::ExitedWithCode(3),
      "\\[test\\] device-lost trace\n\\[test\\] fault report\nFATAL: r failed: -4 "
      "\\(runtime/nvn/vulkan/record/vk_rec_cmds:[0-9]+\\)\n");
}

// Each present reaches the driver with its semaphore, swapchain and image;
// suboptimal and out-of-date ask once for a new swapchain; another failure is
// logged and the present still counts as done.
TEST(RecPresent, ResultsAndCounts) {
  REC_NEED_DEVICE();
  const VkSwapchainKHR sc = fake_handle<VkSwapchainKHR>(0x5C00);
  const VkSemaphore sem = fake_handle<VkSemaphore>(0x5E00);
  struct present_case {
    VkResult result;
    bool recreate;
  };
  const present_case cases[] = {{VK_SUCCESS, false},
                                {VK_SUBOPTIMAL_KHR, true},
                                {VK_ERROR_OUT_OF_DATE_KHR, true},
                                {VK_ERROR_SURFACE_LOST_KHR, false},
                                {VK_SUCCESS, false}};
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    fake().presented_indices.clear();
    for (const auto &c : cases) fake().present_results.push_back(c.result);
  }
  while (rec_present_recreate()) {
  }
  const uint64_t presents_before = g_vk_frame_waits[3].load();
  testing::internal::CaptureStderr();
  uint32_t index = 0;
  for (const auto &c : cases) {
    rec_QueuePresentKHR(sem, sc, index++);
    rec_wait_presents(rec_presents_queued());
    EXPECT_EQ(rec_present_recreate(), c.recreate) << "present " << index;
    EXPECT_FALSE(rec_present_recreate()) << "the flag is taken once";
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testsupport::count(err, "[vk] present failed: -1000000000\n"), 1) << err;
  EXPECT_EQ(g_vk_frame_waits[3].load() - presents_before, 5u);
  std::lock_guard<std::mutex> hold(fake().mu);
  EXPECT_EQ(fake().presented_indices, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(fake().presented_swapchains.back(), sc);
  EXPECT_EQ(fake().present_waits.back(), sem);
}

TEST(RecPresent, DeviceLostIsFatal) {
  REC_NEED_DEVICE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          std::lock_guard<std::mutex> hold(fake().mu);
          fake().present_results = {VK_ERROR_DEVICE_LOST};
        }
        rec_QueuePresentKHR(fake_handle<VkSemaphore>(1), fake_handle<VkSwapchainKHR>(2), 0);
        rec_wait_presents(rec_presents_queued());
        _exit(0);
      },
      ::testing::ExitedWithCode(3), "\\[test\\] fault report\nFATAL: vkQueuePresentKHR: device lost\n");
}

// A next pointer cannot be carried in a packet: with the recorder on it
// stops; with it off the structure reaches the driver as it was given.
TEST(RecChains, ChainedBarriersAndRenderingInfos) {
  REC_NEED_DEVICE();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static VkBaseInStructure chained{VK_STRUCTURE_TYPE_DEVICE_GROUP_RENDER_PASS_BEGIN_INFO, nullptr};
  struct chain_case {
    const char *what;
    int where;  // 0 dependency, 1 memory, 2 buffer, 3 image barrier; 4 rendering, 5 colour, 6 depth, 7 stencil
    const char *message;
  };
  const chain_case cases[] = {
      {"dependency", 0, "a chained dependency"},   {"memory barrier", 1, "a chained barrier"},
      {"buffer barrier", 2, "a chained barrier"},  {"image barrier", 3, "a chained barrier"},
      {"rendering info", 4, "a chained rendering info"}, {"colour attachment", 5, "a chained attachment"},
      {"depth attachment", 6, "a chained attachment"},   {"stencil attachment", 7, "a chained attachment"},
  };
  VkCommandBuffer cb = new_cb(vk);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    VkBufferMemoryBarrier2 bb{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    VkImageMemoryBarrier2 ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = dep.bufferMemoryBarrierCount = dep.imageMemoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    dep.pBufferMemoryBarriers = &bb;
    dep.pImageMemoryBarriers = &ib;
    VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO}, depth = colour, stencil = colour;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour;
    ri.pDepthAttachment = &depth;
    ri.pStencilAttachment = &stencil;
    const void **next[] = {&dep.pNext, &mb.pNext, &bb.pNext, &ib.pNext, &ri.pNext, &colour.pNext, &depth.pNext,
                           &stencil.pNext};
    *next[c.where] = &chained;
    auto record = [&] {
      if (c.where < 4)
        rec_CmdPipelineBarrier2(cb, &dep);
      else
        rec_CmdBeginRendering(cb, &ri);
    };
    if (rec_on()) {
      EXPECT_EXIT(record(), ::testing::ExitedWithCode(3), std::string("FATAL: \\[vk\\] recorder: ") + c.message);
    } else {
      {
        std::lock_guard<std::mutex> hold(fake().mu);
        fake().barrier_next = fake().rendering_next = nullptr;
      }
      record();
      std::lock_guard<std::mutex> hold(fake().mu);
      if (c.where == 0) EXPECT_EQ(fake().barrier_next, &chained);
      if (c.where == 4) EXPECT_EQ(fake().rendering_next, &chained);
    }
  }
}

// Beginning a command buffer: one-time submit, after releasing its resources
// when the driver wants that.
TEST(RecCommandBuffers, BeginResetsWithReleaseWhenAsked) {
  REC_NEED_DEVICE();
  VkCommandBuffer cb = new_cb(vk);
  for (uint8_t release : {1, 0}) {
    SCOPED_TRACE(release ? "cb_release" : "no cb_release");
    rec_drain();
    g_vk.cb_release = release;
    {
      std::lock_guard<std::mutex> hold(fake().mu);
      fake().resets.clear();
      fake().begins.clear();
    }
    rec_BeginCommandBuffer(cb);
    rec_EndCommandBuffer(cb);
    rec_ResetCommandBuffer(cb);
    rec_drain();
    std::lock_guard<std::mutex> hold(fake().mu);
    std::vector<VkCommandBufferResetFlags> want;
    if (release) want.push_back(VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
    want.push_back(0);
    EXPECT_EQ(fake().resets, want);
    EXPECT_EQ(fake().begins, (std::vector<VkCommandBufferUsageFlags>{VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT}));
  }
  g_vk.cb_release = 0;
}

// A begin is made without waiting for more packets or a drain: the frame's
// first call frees the buffer's last recording, and a recorder left asleep
// until the publishing rule woke it would start the frame that much later.
TEST(RecCommandBuffers, ABeginRunsWithoutAnythingAfterIt) {
  REC_NEED_DEVICE();
  VkCommandBuffer cb = new_cb(vk);
  rec_drain();
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    fake().begins.clear();
  }
  rec_BeginCommandBuffer(cb);
  {
    // The limit only keeps a failure from hanging the run.
    std::unique_lock<std::mutex> hold(fake().mu);
    EXPECT_TRUE(fake().begun.wait_for(hold, std::chrono::seconds(10), [] { return !fake().begins.empty(); }))
        << "the begin is still waiting in the ring";
  }
  rec_EndCommandBuffer(cb);
  rec_ResetCommandBuffer(cb);
  rec_drain();
}

// Dynamic vertex input goes through the context's entry point with both
// arrays intact, whatever the caller does with them afterwards.
std::vector<VkVertexInputBindingDescription2EXT> g_vi_bindings;
std::vector<VkVertexInputAttributeDescription2EXT> g_vi_attributes;
VKAPI_ATTR void VKAPI_CALL note_vertex_input(VkCommandBuffer, uint32_t nb, const VkVertexInputBindingDescription2EXT *b,
                                             uint32_t na, const VkVertexInputAttributeDescription2EXT *a) {
  g_vi_bindings.assign(b, b + nb);
  g_vi_attributes.assign(a, a + na);
}

TEST(RecVertexInput, ArraysArriveWhole) {
  REC_NEED_DEVICE();
  rec_drain();
  g_vk.cmd_set_vertex_input = note_vertex_input;
  std::vector<VkVertexInputBindingDescription2EXT> b(3, {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT});
  std::vector<VkVertexInputAttributeDescription2EXT> a(5, {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT});
  for (uint32_t i = 0; i < b.size(); i++) b[i].binding = i, b[i].stride = 16 + i, b[i].divisor = 1;
  for (uint32_t i = 0; i < a.size(); i++)
    a[i].location = i, a[i].binding = i % 3, a[i].format = VK_FORMAT_R32G32_SFLOAT, a[i].offset = 4 * i;
  const auto want_b = b;
  const auto want_a = a;
  rec_CmdSetVertexInputEXT(fake_handle<VkCommandBuffer>(0xCB), uint32_t(b.size()), b.data(), uint32_t(a.size()),
                           a.data());
  std::memset(b.data(), 0xEE, b.size() * sizeof b[0]);
  std::memset(a.data(), 0xEE, a.size() * sizeof a[0]);
  rec_drain();
  ASSERT_EQ(g_vi_bindings.size(), 3u);
  ASSERT_EQ(g_vi_attributes.size(), 5u);
  EXPECT_EQ(0, std::memcmp(g_vi_bindings.data(), want_b.data(), sizeof want_b[0] * 3));
  EXPECT_EQ(0, std::memcmp(g_vi_attributes.data(), want_a.data(), sizeof want_a[0] * 5));
}

}  // namespace
