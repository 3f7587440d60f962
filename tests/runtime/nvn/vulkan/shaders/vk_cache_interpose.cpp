// A driver pipeline cache for the pipeline-cache child. lavapipe's pipeline
// cache holds its header and nothing more, and it never reports a hit; this
// thin layer over the entry points (the program's definitions take the place
// of the loader's) makes the cache behave like a real driver's:
//  - the cache's data is lavapipe's own header followed by one 8-byte entry
//    per pipeline created through the cache and a count, so it grows as
//    pipelines are built;
//  - a pipeline whose shader code and attachment formats match an entry of
//    the cache's initial data or of an earlier creation is reported as a
//    cache hit in the creation feedback;
//  - what the runtime handed to vkCreatePipelineCache (its size, and whether
//    it was lavapipe's header with well-formed entries) is printed as
//    "driver got N bytes (whole|odd)", so a test sees what reached the
//    driver.
// Everything else reaches the real driver through the loader.
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace {

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::mutex g_mu;
std::map<VkShaderModule, uint64_t> g_module_hash;
std::map<VkPipelineCache, std::set<uint64_t>> g_entries;

uint64_t fnv(uint64_t h, const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++) {
    h ^= b[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

template <typename CreateInfo>
VkPipelineCreationFeedback *feedback_of(const CreateInfo &ci) {
  for (auto *s = static_cast<const VkBaseInStructure *>(ci.pNext); s; s = s->pNext)
    if (s->sType == VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO)
      return reinterpret_cast<const VkPipelineCreationFeedbackCreateInfo *>(s)->pPipelineCreationFeedback;
  return nullptr;
}

uint64_t entry_of(const VkGraphicsPipelineCreateInfo &ci) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < ci.stageCount; i++) h = fnv(h, &g_module_hash[ci.pStages[i].module], 8);
  for (auto *s = static_cast<const VkBaseInStructure *>(ci.pNext); s; s = s->pNext)
    if (s->sType == VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO) {
      auto *r = reinterpret_cast<const VkPipelineRenderingCreateInfo *>(s);
      h = fnv(h, r->pColorAttachmentFormats, sizeof(VkFormat) * r->colorAttachmentCount);
    }
  return h ? h : 1;
}

uint64_t entry_of(const VkComputePipelineCreateInfo &ci) {
  uint64_t h = fnv(0x84222325cbf29ce4ull, &g_module_hash[ci.stage.module], 8);
  return h ? h : 1;
}

template <typename CreateInfo>
void note(VkPipelineCache cache, const CreateInfo &ci) {
  if (!cache) return;
  std::lock_guard<std::mutex> l(g_mu);
  const uint64_t e = entry_of(ci);
  auto &entries = g_entries[cache];
  const bool hit = entries.count(e) != 0;
  entries.insert(e);
  VkPipelineCreationFeedback *fb = feedback_of(ci);
  if (hit && fb) fb->flags |= VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateShaderModule(VkDevice device, const VkShaderModuleCreateInfo *ci,
                                                    const VkAllocationCallbacks *alloc, VkShaderModule *out) {
  static auto next = real<PFN_vkCreateShaderModule>("vkCreateShaderModule");
  const VkResult r = next(device, ci, alloc, out);
  if (r == VK_SUCCESS) {
    std::lock_guard<std::mutex> l(g_mu);
    g_module_hash[*out] = fnv(0xcbf29ce484222325ull, ci->pCode, ci->codeSize);
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreatePipelineCache(VkDevice device, const VkPipelineCacheCreateInfo *ci,
                                                     const VkAllocationCallbacks *alloc, VkPipelineCache *out) {
  static auto next = real<PFN_vkCreatePipelineCache>("vkCreatePipelineCache");
  // lavapipe's header is 32 bytes; the entries and their count follow.
  const size_t n = ci->initialDataSize;
  const uint8_t *d = static_cast<const uint8_t *>(ci->pInitialData);
  std::set<uint64_t> entries;
  bool whole = false;
  if (n >= 36 && (n - 36) % 8 == 0) {
    uint32_t count;
    memcpy(&count, d + n - 4, 4);
    whole = count == (n - 36) / 8;
    for (uint32_t i = 0; whole && i < count; i++) {
      uint64_t e;
      memcpy(&e, d + 32 + 8 * i, 8);
      entries.insert(e);
    }
  }
  if (n) {
    printf("driver got %zu bytes (%s)\n", n, whole ? "whole" : "odd");
    fflush(stdout);
  }
  VkPipelineCacheCreateInfo mine = *ci;
  mine.initialDataSize = n >= 32 ? 32 : n;
  const VkResult r = next(device, &mine, alloc, out);
  if (r == VK_SUCCESS) {
    std::lock_guard<std::mutex> l(g_mu);
    g_entries[*out] = entries;
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetPipelineCacheData(VkDevice device, VkPipelineCache cache, size_t *size,
                                                      void *data) {
  static auto next = real<PFN_vkGetPipelineCacheData>("vkGetPipelineCacheData");
  size_t head = 0;
  VkResult r = next(device, cache, &head, nullptr);
  if (r != VK_SUCCESS) return r;
  std::vector<uint64_t> entries;
  {
    std::lock_guard<std::mutex> l(g_mu);
    entries.assign(g_entries[cache].begin(), g_entries[cache].end());
  }
  const size_t total = head + 8 * entries.size() + 4;
  if (!data) {
    *size = total;
    return VK_SUCCESS;
  }
  if (*size < total) return VK_INCOMPLETE;
  r = next(device, cache, &head, data);
  if (r != VK_SUCCESS) return r;
  uint8_t *out = static_cast<uint8_t *>(data) + head;
  memcpy(out, entries.data(), 8 * entries.size());
  const uint32_t count = uint32_t(entries.size());
  memcpy(out + 8 * entries.size(), &count, 4);
  *size = total;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t n,
                                                         const VkGraphicsPipelineCreateInfo *ci,
                                                         const VkAllocationCallbacks *alloc, VkPipeline *out) {
  static auto next = real<PFN_vkCreateGraphicsPipelines>("vkCreateGraphicsPipelines");
  const VkResult r = next(device, cache, n, ci, alloc, out);
  if (r == VK_SUCCESS)
    for (uint32_t i = 0; i < n; i++) note(cache, ci[i]);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateComputePipelines(VkDevice device, VkPipelineCache cache, uint32_t n,
                                                        const VkComputePipelineCreateInfo *ci,
                                                        const VkAllocationCallbacks *alloc, VkPipeline *out) {
  static auto next = real<PFN_vkCreateComputePipelines>("vkCreateComputePipelines");
  const VkResult r = next(device, cache, n, ci, alloc, out);
  if (r == VK_SUCCESS)
    for (uint32_t i = 0; i < n; i++) note(cache, ci[i]);
  return r;
}

}  // extern "C"
