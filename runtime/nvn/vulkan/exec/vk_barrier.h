// Memory barriers between passes. Every image stays in the GENERAL layout,
// so a pass boundary needs only memory barriers: one full barrier, or on Arm
// Mali GPUs a split one that keeps fragment work apart from the vertex,
// compute and transfer work around it.
#pragma once

#include <vulkan/vulkan.h>

// Records the barrier of a pass boundary (through the recorder).
// `at_pass_start`: the barrier opens a render pass.
void vk_barrier_ex(VkCommandBuffer cb, bool at_pass_start);
inline void vk_full_barrier(VkCommandBuffer cb) { vk_barrier_ex(cb, false); }

// The barrier switches: CORVHOST_VK_PASS_BARRIER (default on, "0" off) and
// CORVHOST_VK_SPLIT_BARRIER (decides when set, else on for vendor 0x13B5).
// `line` is the log line when split barriers are on, else empty.
struct vk_barrier_plan {
  bool split;
  bool pass_start_fragment;  // pass-start barriers wait only for fragment work
  char line[200];
};
vk_barrier_plan vk_barrier_decide(const char *pass_barrier, const char *split_barrier, uint32_t vendor);

// The dependency vk_barrier_ex records: one or two memory barriers.
struct vk_barrier_deps {
  VkMemoryBarrier2 barriers[2];
  uint32_t count;
};
vk_barrier_deps vk_barrier_build(const vk_barrier_plan &plan, bool at_pass_start);
