/*
 * Records the memory barriers between passes, in a form chosen once per process. The first call to
 * vk_barrier_ex reads the switches and the GPU vendor, turns them into a plan and builds one
 * dependency for use within a pass's work and one for pass starts. Later calls just pick one of
 * the two and hand it to the recorder. The device properties must therefore be filled in before
 * the first barrier.
 */
#include "nvn/vulkan/exec/vk_barrier.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(blog, "");

namespace {

constexpr VkPipelineStageFlags2 kFragment =
    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT |
    VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkPipelineStageFlags2 kOutsideFragment =
    VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT |
    VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
    VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT | VK_PIPELINE_STAGE_2_HOST_BIT;
constexpr VkAccessFlags2 kReadWrite = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;

// Only writes need to be made available, so the source access has no read bit; the destination
// covers reads and writes.
VkMemoryBarrier2 barrier(VkPipelineStageFlags2 src, VkPipelineStageFlags2 dst) {
  VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  b.srcStageMask = src;
  b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  b.dstStageMask = dst;
  b.dstAccessMask = kReadWrite;
  return b;
}

// An empty variable counts as unset, so it leaves the default in force.
bool set(const char *v) { return v && *v; }

vk_barrier_plan g_plan;
std::once_flag g_plan_once;
// The two barriers the plan gives (within a pass's work, at a pass start),
// built once the plan is made; read on every barrier after that.
vk_barrier_deps g_deps[2];
std::atomic<bool> g_planned{false};

}  // namespace

vk_barrier_plan vk_barrier_decide(const char *pass_barrier, const char *split_barrier, uint32_t vendor) {
  vk_barrier_plan p{};
  p.pass_start_fragment = !set(pass_barrier) || std::atoi(pass_barrier) != 0;
  // A set switch overrides the vendor test both ways: "0" turns splitting off on Mali and "1"
  // turns it on elsewhere.
  p.split = set(split_barrier) ? std::atoi(split_barrier) != 0 : vendor == 0x13B5;
  if (p.split)
    snprintf(p.line, sizeof p.line,
             "[vk] split pass barriers (fragment writes -> fragment / compute / transfer; at pass starts -> "
             "fragment%s)%s\n",
             p.pass_start_fragment ? "" : ": off", set(split_barrier) ? " (CORVHOST_VK_SPLIT_BARRIER)" : ": Mali");
  return p;
}

vk_barrier_deps vk_barrier_build(const vk_barrier_plan &plan, bool at_pass_start) {
  vk_barrier_deps d{};
  if (!plan.split) {
    d.barriers[0] = barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    d.count = 1;
    return d;
  }
  // At a pass start, earlier fragment writes then hold back only fragment work. Otherwise compute
  // and transfer wait for them too.
  const bool fragment_only = at_pass_start && plan.pass_start_fragment;
  d.barriers[0] = barrier(kFragment, fragment_only ? kFragment
                                                   : kFragment | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                                                         VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT);
  // Writes made outside the fragment stages still block everything that follows.
  d.barriers[1] = barrier(kOutsideFragment, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
  d.count = 2;
  return d;
}

void vk_barrier_ex(VkCommandBuffer cb, bool at_pass_start) {
  // The acquire load pairs with the release store below, so a thread that sees true also sees both
  // finished dependencies. Threads that see false meet in call_once, where one builds them and the
  // others wait.
  if (!g_planned.load(std::memory_order_acquire))
    std::call_once(g_plan_once, [] {
      g_plan = vk_barrier_decide(getenv("CORVHOST_VK_PASS_BARRIER"), getenv("CORVHOST_VK_SPLIT_BARRIER"),
                                 g_vk.props.vendorID);
      if (g_plan.line[0]) blog("%s", g_plan.line);
      g_deps[0] = vk_barrier_build(g_plan, false);
      g_deps[1] = vk_barrier_build(g_plan, true);
      g_planned.store(true, std::memory_order_release);
    });
  const vk_barrier_deps &d = g_deps[at_pass_start ? 1 : 0];
  rec_CmdMemoryBarriers2(cb, d.count, d.barriers);
}
