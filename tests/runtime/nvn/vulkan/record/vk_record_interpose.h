// A thin layer over the Vulkan entry points that the recorder's command and
// descriptor tests link into their program (the program's own definitions
// take the place of the loader's):
//  - descriptor pools keep the budget a conforming driver keeps (maxSets and
//    the per-type counts) and answer VK_ERROR_OUT_OF_POOL_MEMORY when it is
//    spent; lavapipe hands out sets without limit;
//  - the commands whose arguments a test inspects (binds, draws, barriers,
//    rendering, command-buffer begin and reset) are noted, and the ones that
//    would need real pipelines or a pass are not passed on;
//  - presents and submissions answer with scripted results.
// Everything else reaches the real driver through the loader.
#pragma once

#include <vulkan/vulkan.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct fake_driver {
  std::mutex mu;
  // Descriptor pools.
  int pools_created = 0;
  uint32_t last_pool_max_sets = 0;
  std::vector<VkDescriptorPoolSize> last_pool_sizes;
  int pool_resets = 0;
  uint64_t tagged_set = 0;  // non-zero: the next allocation answers with this handle
  // Noted commands (not passed on).
  std::vector<uint64_t> bound_sets;  // the last vkCmdBindDescriptorSets
  std::vector<VkPipeline> bound_pipelines;
  int draws = 0;
  int indexed_draws = 0;
  const void *barrier_next = nullptr;
  int barriers = 0;
  const void *rendering_next = nullptr;
  int renderings = 0;
  // Descriptor writes (passed on): what reached the driver.
  struct write {
    uint64_t set;
    uint32_t binding;
    VkDescriptorType type;
    VkDescriptorImageInfo image;
    VkDescriptorBufferInfo buffer;
  };
  std::vector<write> writes;
  // Command buffers (passed on).
  std::vector<VkCommandBufferResetFlags> resets;
  std::vector<VkCommandBufferUsageFlags> begins;
  std::condition_variable begun;  // notified after each begin is noted
  // Presents (never passed on): results to give, in order; then success.
  std::vector<VkResult> present_results;
  std::vector<uint32_t> presented_indices;
  std::vector<VkSwapchainKHR> presented_swapchains;
  std::vector<VkSemaphore> present_waits;
  // Submissions: a result other than success is given instead of submitting.
  VkResult submit_result = VK_SUCCESS;
};

fake_driver &fake(void);
