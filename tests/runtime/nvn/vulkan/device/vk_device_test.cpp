// The runtime's own device, made headless on lavapipe with the validation
// layer (synchronization validation on) and the harness's failing messenger.
#include "nvn/vulkan/device/vk_device.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include <cstdio>
#include <string>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/shader/maxwell.h"
#include "nvn/vulkan/exec/vk_exec_init.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/device/vk_mem.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "support/vkh_runtime.h"
#include "vk_gpu_rows.h"

// The settings file's binding lines belong to the input bindings.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

// Each test gets a freshly created runtime device, reached both through the global g_vk and
// through the harness context vk_. What creation wrote to standard error is kept in log_, so tests
// can check the messages as well as the resulting state.
class RuntimeDevice : public testing::Test {
 protected:
  void SetUp() override {
    vk_fault_reset_for_test();
    // The capture ends before the assertion, so it is closed even when creation fails, and the
    // failure message can then show the log.
    testing::internal::CaptureStderr();
    ok_ = vkh_runtime_init(vk_, error_);
    log_ = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok_) << error_ << "\n" << log_;
  }
  // gtest calls TearDown even after a fatal failure in SetUp, so ok_ keeps the shutdown from
  // running on a device that was not made.
  void TearDown() override {
    if (ok_) vkh_runtime_shutdown(vk_);
  }
  // `lines` appear in the log in this order.
  void expect_in_order(const std::vector<std::string> &lines) {
    // The search position moves past each match, so a line that is expected twice must appear
    // twice. Other text may stand between the matches. A failed assertion here leaves only this
    // helper, and the calling test goes on.
    size_t at = 0;
    for (const std::string &l : lines) {
      const size_t found = log_.find(l, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\nlog:\n" << log_;
      at = found + l.size();
    }
  }

  vkh_context vk_;
  std::string error_, log_;
  bool ok_ = false;
};

TEST_F(RuntimeDevice, CreatesTheContextAndLogsIt) {
  vk_device_facts row = gpurows::facts(gpurows::LAVAPIPE);
  row.surface = 0;
  vk_device_plan plan;
  // The expected plan lines are computed from the table row with no switches set, so a change in
  // the planner's wording needs no edit here.
  vk_plan_device(row, {}, plan);
  std::vector<std::string> lines = {
      "[vk] validation enabled\n",
      "[vk] gpu 0: llvmpipe (LLVM 15.0.6, 256 bits) (api 1.3.230)\n",
      "[vk] using llvmpipe (LLVM 15.0.6, 256 bits)\n",
  };
  lines.insert(lines.end(), plan.lines.begin(), plan.lines.end());
  lines.push_back("[vk] vertex input: dynamic (VK_EXT_vertex_input_dynamic_state)\n");
  // The budget figure varies from run to run, so this line is matched as two pieces around the
  // number.
  lines.push_back("[vk] memory (start) heap 0 device-local: 2048 MB, budget ");
  lines.push_back(" MB, in use 0 MB, ours 0 MB in 0 allocations\n");
  lines.push_back("[vk] GPU timer on (dynamic resolution goes by GPU time)\n");
  lines.push_back("[vk] shader branch stacks as arrays (default for this GPU)\n");
  lines.push_back("[vk] fast min / max off (default here)\n");
  expect_in_order(lines);
  EXPECT_EQ(vk_validation_distinct(), 0) << log_;

  EXPECT_TRUE(g_vk.instance && g_vk.phys && g_vk.dev && g_vk.queue && g_vk.vma);
  EXPECT_TRUE(g_vk.pcache && g_vk.timeline && g_vk.pool);
  EXPECT_EQ(g_vk.family, 0u);
  EXPECT_EQ(g_vk.ts_bits, 64u);
  EXPECT_EQ(g_vk.props.vendorID, 0x10005u);
  EXPECT_EQ(vk_gpu_vendor(), 0x10005u);
  EXPECT_EQ(g_vk.surface, VK_NULL_HANDLE);
  EXPECT_EQ(g_vk.swapchain, VK_NULL_HANDLE);
  // The table lets one loop report each wrong flag by name, where a row of bare comparisons would
  // show only numbers.
  const struct {
    const char *name;
    uint8_t got, want;
  } flags[] = {
      {"cpu_astc", g_vk.cpu_astc, 0},     {"border_color", g_vk.border_color, 1},
      {"divisor", g_vk.divisor, 1},       {"host_import", g_vk.host_import, 1},
      {"anisotropy", g_vk.anisotropy, 1}, {"mirror_clamp", g_vk.mirror_clamp, 1},
      {"dyn_vertex", g_vk.dyn_vertex, 1}, {"gpl", g_vk.gpl, 0},
      {"cb_release", g_vk.cb_release, 0}, {"cb_early_reset", g_vk.cb_early_reset, 0},
      {"stores", g_vk.stores, 1},         {"geometry", g_vk.geometry, 1},
      {"gmem_lazy", g_vk.gmem_lazy, 1},   {"gmem_bda", g_vk.gmem_bda, 1},
      {"gmem_one_import", g_vk.gmem_one_import, 0}, {"lean", g_vk.lean, 0},
      {"smaa_stencil", g_vk.smaa_stencil, 0},       {"no_frame_clear", g_vk.no_frame_clear, 0},
      {"fault_ext", g_fault_ext, 0},      {"shader_stats", g_shader_stats, 0},
      {"va_report", g_va_report, 1},
  };
  for (const auto &f : flags) EXPECT_EQ(f.got, f.want) << f.name;
  EXPECT_NE(g_vk.cmd_set_vertex_input, nullptr);
  EXPECT_TRUE(vk_exec_gpu_timer());
  // The OR is 0 only if every one of these shader options is 0.
  EXPECT_EQ(maxwell_glsl_stack_vars | maxwell_glsl_structured | maxwell_glsl_push | maxwell_glsl_quad_deriv |
                maxwell_glsl_tint_branch | maxwell_glsl_fast_minmax,
            0);
}

// The lavapipe row of the decision tables is what the real device reports:
// the gathered facts give the same decisions, line for line.
TEST_F(RuntimeDevice, GatheredFactsMatchTheLavapipeRow) {
  // These are the facts that creation gathered from the driver, compared below with the
  // hand-written row that the table tests use.
  const vk_device_facts &real = vk_device_chosen_facts();
  vk_device_facts row = gpurows::facts(gpurows::LAVAPIPE);
  row.surface = 0;  // made headless
  EXPECT_EQ(real.exts, row.exts);
  EXPECT_EQ(real.ts_bits, row.ts_bits);
  // Both sides go through the same planner, so a difference in the results can only come from a
  // difference in the facts.
  vk_device_plan a, b;
  vk_plan_device(real, {}, a);
  vk_plan_device(row, {}, b);
  EXPECT_EQ(a.extensions, b.extensions);
  EXPECT_EQ(a.lines, b.lines);
  const vk_exec_plan ea = vk_plan_exec(real, {}), eb = vk_plan_exec(row, {});
  EXPECT_EQ(ea.lines, eb.lines);
  EXPECT_EQ(ea.gpu_timer_wanted, eb.gpu_timer_wanted);
  // And with the switches that reach into the optional records.
  vk_device_plan c, d;
  // Only these two switches are set; the others keep the defaults of an empty vk_env.
  vk_plan_device(real, {.gpl_probe = "1", .pipeline_binary = "1"}, c);
  vk_plan_device(row, {.gpl_probe = "1", .pipeline_binary = "1"}, d);
  EXPECT_EQ(c.extensions, d.extensions);
  EXPECT_EQ(c.lines, d.lines);
}

// The timeline, the command pool, a slot's command buffer and the allocator
// work together on the device, and the allocator's statistics see what it
// allocated.
TEST_F(RuntimeDevice, TimelineCommandBuffersAndAllocator) {
  // Only this command buffer is recorded and submitted. The one for slot 23 is just checked for
  // existence.
  VkCommandBuffer cb = vk_sub_slot_cb(0, false);
  ASSERT_NE(cb, VK_NULL_HANDLE);
  EXPECT_NE(vk_sub_slot_cb(23, true), VK_NULL_HANDLE);

  VmaAllocationCreateInfo aci{};
  aci.usage = VMA_MEMORY_USAGE_AUTO;
  // The mapped flag makes the allocator fill info.pMappedData, through which the result is read at
  // the end.
  aci.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
  VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // 3 << 20 is 3145728 bytes, which the log line further down must show as "ours 3 MB".
  bci.size = 3 << 20;
  bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buf = VK_NULL_HANDLE;
  VmaAllocation alloc = nullptr;
  VmaAllocationInfo info{};
  ASSERT_EQ(vmaCreateBuffer(g_vk.vma, &bci, &aci, &buf, &alloc, &info), VK_SUCCESS);

  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  ASSERT_EQ(vkBeginCommandBuffer(cb, &bi), VK_SUCCESS);
  vkCmdFillBuffer(cb, buf, 0, VK_WHOLE_SIZE, 0x5A5A5A5Au);
  // Waiting on the semaphore doesn't by itself make the fill visible to the CPU; this barrier from
  // transfer writes to the host does.
  const VkMemoryBarrier2 mb = vkh_transfer_to_host();
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &mb;
  vkCmdPipelineBarrier2(cb, &dep);
  ASSERT_EQ(vkEndCommandBuffer(cb), VK_SUCCESS);
  VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  cbi.commandBuffer = cb;
  VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  sig.semaphore = g_vk.timeline;
  // A timeline semaphore may only be signalled with a value above its current one, so 1 relies on
  // nothing having signalled it since creation.
  sig.value = 1;
  sig.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  si.commandBufferInfoCount = 1;
  si.pCommandBufferInfos = &cbi;
  si.signalSemaphoreInfoCount = 1;
  si.pSignalSemaphoreInfos = &sig;
  ASSERT_EQ(vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
  const uint64_t want = 1;
  VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &g_vk.timeline;
  wi.pValues = &want;
  // The timeout is in nanoseconds, so this is 60 seconds: a hung submission fails the test and
  // doesn't block it forever.
  ASSERT_EQ(vkWaitSemaphores(g_vk.dev, &wi, 60ull * 1000 * 1000 * 1000), VK_SUCCESS);
  uint64_t value = 0;
  ASSERT_EQ(vkGetSemaphoreCounterValue(g_vk.dev, g_vk.timeline, &value), VK_SUCCESS);
  EXPECT_EQ(value, 1u);
  // Needed where the mapped memory is not host-coherent; on coherent memory it has no effect.
  vmaInvalidateAllocation(g_vk.vma, alloc, 0, VK_WHOLE_SIZE);
  // Word 12345 lies at byte 49380, well inside the buffer, so the fill must have reached past its
  // start.
  EXPECT_EQ(static_cast<const uint32_t *>(info.pMappedData)[12345], 0x5A5A5A5Au);

  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mp);
  vk_mem_heap heaps[VK_MAX_MEMORY_HEAPS];
  const uint32_t n = vk_mem_heaps(heaps, VK_MAX_MEMORY_HEAPS);
  ASSERT_EQ(n, mp.memoryHeapCount);
  EXPECT_EQ(heaps[0].size, mp.memoryHeaps[0].size);
  // Exactly one allocation means that creating the device left none of its own in this heap.
  EXPECT_EQ(heaps[0].ours_allocations, 1u);
  // The allocator may reserve more than was asked for, so this is a lower bound and not an
  // equality.
  EXPECT_GE(heaps[0].ours_bytes, bci.size);
  EXPECT_GE(heaps[0].usage, heaps[0].ours_bytes);
  testing::internal::CaptureStderr();
  vk_log_memory("test");
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("[vk] memory (test) heap 0 device-local: 2048 MB, budget "), std::string::npos) << line;
  EXPECT_NE(line.find(", ours 3 MB in 1 allocations\n"), std::string::npos) << line;

  // The buffer must go before TearDown destroys the allocator and the device. The second reading
  // shows that the count follows frees as well as allocations.
  vmaDestroyBuffer(g_vk.vma, buf, alloc);
  EXPECT_EQ(vk_mem_heaps(heaps, VK_MAX_MEMORY_HEAPS), n);
  EXPECT_EQ(heaps[0].ours_allocations, 0u);
}

TEST_F(RuntimeDevice, SecondCreationDoesNothing) {
  const VkDevice dev = g_vk.dev;
  const VkInstance instance = g_vk.instance;
  testing::internal::CaptureStderr();
  vk_context_create_headless();
  // An empty log shows that the second call wrote nothing, and the unchanged handles show that it
  // replaced nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_vk.dev, dev);
  EXPECT_EQ(g_vk.instance, instance);
}

// The harness's messenger and synchronization validation are live on the
// runtime's instance: a missing barrier between two writes fails a test.
TEST_F(RuntimeDevice, MissingBarrierFailsTheTest) {
  vkh_buffer buf;
  std::string err;
  ASSERT_TRUE(vkh_buffer_create(vk_, 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buf, err)) << err;
  // Keeps the expected error out of the test's output and saves it for the check of the runtime's
  // own log line.
  testing::internal::CaptureStderr();
  // Passes only if the submission raises exactly one non-fatal failure and its text contains the
  // hazard's name.
  EXPECT_NONFATAL_FAILURE(vkh_submit(
                              vk_,
                              [&](VkCommandBuffer cb) {
                                vkCmdFillBuffer(cb, buf.buffer, 0, VK_WHOLE_SIZE, 1);
                                // Both fills cover the whole buffer, and without a barrier the
                                // device may run them in either order, so the final contents would
                                // be undefined.
                                vkCmdFillBuffer(cb, buf.buffer, 0, VK_WHOLE_SIZE, 2);
                              },
                              err),
                          "SYNC-HAZARD-WRITE-AFTER-WRITE");
  const std::string logged = testing::internal::GetCapturedStderr();
  // The runtime's own callback counted and logged it as well.
  EXPECT_EQ(vk_validation_distinct(), 1);
  EXPECT_NE(logged.find("[vk] Validation Error: [ SYNC-HAZARD-WRITE-AFTER-WRITE ]"), std::string::npos) << logged;
  // The error was provoked on purpose, so it is taken off the harness's list before the fixture
  // shuts down.
  vk_.messages.clear();
  vkh_buffer_destroy(vk_, buf);
}

}  // namespace
