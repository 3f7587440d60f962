// The recorder tests' layer over the Vulkan entry points (see
// vk_record_interpose.h).
#include "vk_record_interpose.h"

#include <dlfcn.h>

#include <map>

// Defines Vulkan entry points inside the test program, so its calls land here first; those that
// forward find the next definition by name. The wrappers share one fake_driver and two maps, for
// layouts and pools, all guarded by its mutex. Creating a layout records its descriptor counts,
// and allocation later charges these against the budget recorded when the pool was created, so
// both must be created through these wrappers for the accounting to work. Forwarding happens
// outside the lock. The shared objects are never deleted, so they stay usable during static
// destruction.
fake_driver &fake(void) {
  static fake_driver *f = new fake_driver;
  return *f;
}

namespace {

template <typename F>
F real(const char *name) {
  // RTLD_NEXT starts the search after the object holding this code; an ordinary lookup could
  // return the wrapper itself and recurse without end.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Descriptor counts by type, for layouts and for what a pool has left.
using type_counts = std::map<VkDescriptorType, uint64_t>;

// max_sets and full stay as created; sets_left and left shrink with each allocation, and a pool
// reset copies the first pair back over them.
struct pool_budget {
  uint32_t max_sets;
  uint32_t sets_left;
  type_counts full, left;
};

// Callers hold fake().mu for as long as they use the returned map or an entry in it; the same goes
// for pools().
std::map<VkDescriptorSetLayout, type_counts> &layouts() {
  static auto *m = new std::map<VkDescriptorSetLayout, type_counts>;
  return *m;
}
std::map<VkDescriptorPool, pool_budget> &pools() {
  static auto *m = new std::map<VkDescriptorPool, pool_budget>;
  return *m;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateDescriptorSetLayout(VkDevice device,
                                                           const VkDescriptorSetLayoutCreateInfo *ci,
                                                           const VkAllocationCallbacks *alloc,
                                                           VkDescriptorSetLayout *out) {
  static auto next = real<PFN_vkCreateDescriptorSetLayout>("vkCreateDescriptorSetLayout");
  const VkResult r = next(device, ci, alloc, out);
  if (r == VK_SUCCESS) {
    type_counts counts;
    // Adds up because several bindings may share a type: two uniform-buffer bindings of 1 and 3
    // descriptors cost 4.
    for (uint32_t i = 0; i < ci->bindingCount; i++)
      counts[ci->pBindings[i].descriptorType] += ci->pBindings[i].descriptorCount;
    std::lock_guard<std::mutex> hold(fake().mu);
    // Assignment replaces any old entry, which matters when the driver reuses the handle value of
    // a destroyed layout.
    layouts()[*out] = counts;
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateDescriptorPool(VkDevice device, const VkDescriptorPoolCreateInfo *ci,
                                                      const VkAllocationCallbacks *alloc, VkDescriptorPool *out) {
  static auto next = real<PFN_vkCreateDescriptorPool>("vkCreateDescriptorPool");
  const VkResult r = next(device, ci, alloc, out);
  if (r == VK_SUCCESS) {
    pool_budget b{ci->maxSets, ci->maxSets, {}, {}};
    // A pool may list one type more than once, and its entries then add up.
    for (uint32_t i = 0; i < ci->poolSizeCount; i++) b.full[ci->pPoolSizes[i].type] += ci->pPoolSizes[i].descriptorCount;
    b.left = b.full;
    std::lock_guard<std::mutex> hold(fake().mu);
    pools()[*out] = b;
    fake().pools_created++;
    fake().last_pool_max_sets = ci->maxSets;
    // Copies the entries as given, unmerged, since the caller's array need not outlive this call.
    fake().last_pool_sizes.assign(ci->pPoolSizes, ci->pPoolSizes + ci->poolSizeCount);
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL vkResetDescriptorPool(VkDevice device, VkDescriptorPool pool,
                                                     VkDescriptorPoolResetFlags flags) {
  static auto next = real<PFN_vkResetDescriptorPool>("vkResetDescriptorPool");
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    auto it = pools().find(pool);
    if (it != pools().end()) {
      it->second.sets_left = it->second.max_sets;
      it->second.left = it->second.full;
    }
    fake().pool_resets++;
  }
  return next(device, pool, flags);
}

VKAPI_ATTR VkResult VKAPI_CALL vkAllocateDescriptorSets(VkDevice device, const VkDescriptorSetAllocateInfo *ai,
                                                        VkDescriptorSet *out) {
  static auto next = real<PFN_vkAllocateDescriptorSets>("vkAllocateDescriptorSets");
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    // Answers one whole call with consecutive made-up handles, then disarms: a tag of 0x100 and
    // three sets give 0x100, 0x101 and 0x102. Neither the budget nor the driver sees this call, so
    // the handles name no real sets.
    if (fake().tagged_set) {
      for (uint32_t i = 0; i < ai->descriptorSetCount; i++)
        out[i] = reinterpret_cast<VkDescriptorSet>(fake().tagged_set + i);
      fake().tagged_set = 0;
      return VK_SUCCESS;
    }
    auto it = pools().find(ai->descriptorPool);
    if (it != pools().end()) {
      pool_budget &b = it->second;
      // The whole request is summed before anything is charged, so a refusal leaves the budget
      // untouched. With 2 sets and 4 samplers left, two sets of 3 samplers each need 6 and are
      // refused, though one alone would fit.
      type_counts need;
      for (uint32_t i = 0; i < ai->descriptorSetCount; i++)
        for (auto &kv : layouts()[ai->pSetLayouts[i]]) need[kv.first] += kv.second;
      bool fits = b.sets_left >= ai->descriptorSetCount;
      // A type the pool was not created with reads as 0 left, so needing even one of it fails.
      for (auto &kv : need) fits = fits && b.left[kv.first] >= kv.second;
      if (!fits) return VK_ERROR_OUT_OF_POOL_MEMORY;
      // The checks above keep these unsigned subtractions from wrapping below zero.
      b.sets_left -= ai->descriptorSetCount;
      for (auto &kv : need) b.left[kv.first] -= kv.second;
    }
  }
  return next(device, ai, out);
}

VKAPI_ATTR void VKAPI_CALL vkUpdateDescriptorSets(VkDevice device, uint32_t count, const VkWriteDescriptorSet *writes,
                                                  uint32_t copies, const VkCopyDescriptorSet *copy) {
  static auto next = real<PFN_vkUpdateDescriptorSets>("vkUpdateDescriptorSets");
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    for (uint32_t i = 0; i < count; i++) {
      fake_driver::write w{reinterpret_cast<uint64_t>(writes[i].dstSet), writes[i].dstBinding,
                           writes[i].descriptorType, {}, {}};
      // Only the first array element is noted, by value; a write without this pointer leaves the
      // zeroed field.
      if (writes[i].pImageInfo) w.image = writes[i].pImageInfo[0];
      if (writes[i].pBufferInfo) w.buffer = writes[i].pBufferInfo[0];
      fake().writes.push_back(w);
    }
  }
  next(device, count, writes, copies, copy);
}

VKAPI_ATTR void VKAPI_CALL vkCmdBindDescriptorSets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout,
                                                   uint32_t, uint32_t count, const VkDescriptorSet *sets, uint32_t,
                                                   const uint32_t *) {
  std::lock_guard<std::mutex> hold(fake().mu);
  // Each bind replaces the list, whereas pipelines, writes and resets accumulate.
  fake().bound_sets.clear();
  for (uint32_t i = 0; i < count; i++) fake().bound_sets.push_back(reinterpret_cast<uint64_t>(sets[i]));
}

VKAPI_ATTR void VKAPI_CALL vkCmdBindPipeline(VkCommandBuffer, VkPipelineBindPoint, VkPipeline pipeline) {
  std::lock_guard<std::mutex> hold(fake().mu);
  fake().bound_pipelines.push_back(pipeline);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDraw(VkCommandBuffer, uint32_t, uint32_t, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> hold(fake().mu);
  fake().draws++;
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexed(VkCommandBuffer, uint32_t, uint32_t, uint32_t, int32_t, uint32_t) {
  std::lock_guard<std::mutex> hold(fake().mu);
  fake().indexed_draws++;
}

VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier2(VkCommandBuffer, const VkDependencyInfo *dep) {
  std::lock_guard<std::mutex> hold(fake().mu);
  fake().barriers++;
  // Keeps the address, not the chain: it may be dereferenced only while the caller's structures
  // live.
  fake().barrier_next = dep->pNext;
}

VKAPI_ATTR void VKAPI_CALL vkCmdBeginRendering(VkCommandBuffer, const VkRenderingInfo *info) {
  std::lock_guard<std::mutex> hold(fake().mu);
  fake().renderings++;
  fake().rendering_next = info->pNext;
}

VKAPI_ATTR VkResult VKAPI_CALL vkResetCommandBuffer(VkCommandBuffer cb, VkCommandBufferResetFlags flags) {
  static auto next = real<PFN_vkResetCommandBuffer>("vkResetCommandBuffer");
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    fake().resets.push_back(flags);
  }
  return next(cb, flags);
}

VKAPI_ATTR VkResult VKAPI_CALL vkBeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo *bi) {
  static auto next = real<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer");
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    fake().begins.push_back(bi->flags);
  }
  // The flags were stored under the mutex, so a waiter checking begins under it cannot miss them.
  // The driver has not begun the buffer yet, so waking does not mean that it is recording.
  fake().begun.notify_all();
  return next(cb, bi);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue, const VkPresentInfoKHR *pi) {
  std::lock_guard<std::mutex> hold(fake().mu);
  fake_driver &f = fake();
  f.presented_indices.push_back(pi->pImageIndices[0]);
  f.presented_swapchains.push_back(pi->pSwapchains[0]);
  // A present without semaphores still adds a null entry, so index i means the same present in all
  // three lists.
  f.present_waits.push_back(pi->waitSemaphoreCount ? pi->pWaitSemaphores[0] : VK_NULL_HANDLE);
  if (f.present_results.empty()) return VK_SUCCESS;
  // Results are used up from the front: with one VK_ERROR_OUT_OF_DATE_KHR queued, the first
  // present returns it and the second succeeds.
  const VkResult r = f.present_results.front();
  f.present_results.erase(f.present_results.begin());
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit2(VkQueue queue, uint32_t count, const VkSubmitInfo2 *submits,
                                              VkFence fence) {
  static auto next = real<PFN_vkQueueSubmit2>("vkQueueSubmit2");
  VkResult scripted;
  {
    std::lock_guard<std::mutex> hold(fake().mu);
    // Unlike present results this one is not used up: each submission gets it until the test sets
    // VK_SUCCESS again.
    scripted = fake().submit_result;
  }
  // Nothing is submitted on this path, so the fence and semaphores are not signalled by this call.
  if (scripted != VK_SUCCESS) return scripted;
  return next(queue, count, submits, fence);
}

}  // extern "C"
