// A preloaded library that counts the Vulkan objects a program holds: each
// create and destroy entry point the program calls is counted on its way to
// the loader, and at every present the live count of each kind is printed
// as one line on standard error:
//   [vkcount] buffer 12 image 4 ... (kinds in a fixed order)
// The runtime calls these entry points directly (the allocator included),
// so a kind that grows from one boot of the game to the next shows here.
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdio>

namespace {

// Each intercepted entry point finds the real function with next(), forwards the call unchanged
// and adjusts one slot of g_live through made(), gone() or made_pipelines(). The enumerators are
// the slot numbers, shared by g_live and kNames, and K_KINDS sizes both arrays. vkQueuePresentKHR
// only reads the counts, then passes the present on.
enum kind {
  K_BUFFER,
  K_IMAGE,
  K_VIEW,
  K_MEMORY,
  K_SAMPLER,
  K_MODULE,
  K_PIPELINE,
  K_LAYOUT,
  K_SET_LAYOUT,
  K_DESC_POOL,
  K_SEMAPHORE,
  K_FENCE,
  K_QUERY_POOL,
  K_CMD_POOL,
  K_PIPE_CACHE,
  K_KINDS
};
// Indexed by kind, so the strings must stay in the enum's order. A kind added without a name here
// leaves a null pointer that would reach the %s in vkQueuePresentKHR.
const char *const kNames[K_KINDS] = {"buffer",     "image",    "view",       "memory",    "sampler",
                                     "module",     "pipeline", "layout",     "set_layout", "desc_pool",
                                     "semaphore",  "fence",    "query_pool", "cmd_pool",  "pipe_cache"};
// Starts at zero as static storage. Atomic because Vulkan objects may be created and destroyed on
// several threads at once.
std::atomic<long> g_live[K_KINDS];

// Keeps one cached pointer per function pointer type, not per name: the name matters only on the
// first call for an F, so each F must always come with the same name.
template <typename F>
F next(const char *name) {
  static F f = nullptr;
  // RTLD_NEXT searches the libraries after this one. A plain lookup could find the wrapper itself
  // and recurse without end.
  if (!f) f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return f;
}

void made(kind k, VkResult r, const void *handle) {
  if (r == VK_SUCCESS && handle) g_live[k].fetch_add(1);
}
// Destroying VK_NULL_HANDLE is legal in Vulkan and does nothing, so it must not lower the count.
void gone(kind k, const void *handle) {
  if (handle) g_live[k].fetch_sub(1);
}

}  // namespace

// Obj is pasted into the entry point, handle and PFN_ names, so it must be spelled as Vulkan
// spells it. extern "C" keeps the symbol unmangled, which lets the dynamic linker bind the
// program's calls here.
#define VKC_PAIR(K, Obj, Info)                                                                                   \
  extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkCreate##Obj(VkDevice d, const Info *ci, const VkAllocationCallbacks *a, \
                                                          Vk##Obj *out) {                                         \
    const VkResult r = next<PFN_vkCreate##Obj>("vkCreate" #Obj)(d, ci, a, out);                                  \
    made(K, r, reinterpret_cast<const void *>(*out));                                                            \
    return r;                                                                                                    \
  }                                                                                                              \
  extern "C" VKAPI_ATTR void VKAPI_CALL vkDestroy##Obj(VkDevice d, Vk##Obj o, const VkAllocationCallbacks *a) {   \
    gone(K, reinterpret_cast<const void *>(o));                                                                  \
    next<PFN_vkDestroy##Obj>("vkDestroy" #Obj)(d, o, a);                                                         \
  }

// Memory and pipelines are written out below because their entry points don't fit this create and
// destroy shape.
VKC_PAIR(K_BUFFER, Buffer, VkBufferCreateInfo)
VKC_PAIR(K_IMAGE, Image, VkImageCreateInfo)
VKC_PAIR(K_VIEW, ImageView, VkImageViewCreateInfo)
VKC_PAIR(K_SAMPLER, Sampler, VkSamplerCreateInfo)
VKC_PAIR(K_MODULE, ShaderModule, VkShaderModuleCreateInfo)
VKC_PAIR(K_LAYOUT, PipelineLayout, VkPipelineLayoutCreateInfo)
VKC_PAIR(K_SET_LAYOUT, DescriptorSetLayout, VkDescriptorSetLayoutCreateInfo)
VKC_PAIR(K_DESC_POOL, DescriptorPool, VkDescriptorPoolCreateInfo)
VKC_PAIR(K_SEMAPHORE, Semaphore, VkSemaphoreCreateInfo)
VKC_PAIR(K_FENCE, Fence, VkFenceCreateInfo)
VKC_PAIR(K_QUERY_POOL, QueryPool, VkQueryPoolCreateInfo)
VKC_PAIR(K_CMD_POOL, CommandPool, VkCommandPoolCreateInfo)
VKC_PAIR(K_PIPE_CACHE, PipelineCache, VkPipelineCacheCreateInfo)

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkAllocateMemory(VkDevice d, const VkMemoryAllocateInfo *ai,
                                                           const VkAllocationCallbacks *a, VkDeviceMemory *out) {
  const VkResult r = next<PFN_vkAllocateMemory>("vkAllocateMemory")(d, ai, a, out);
  made(K_MEMORY, r, reinterpret_cast<const void *>(*out));
  return r;
}
extern "C" VKAPI_ATTR void VKAPI_CALL vkFreeMemory(VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks *a) {
  gone(K_MEMORY, reinterpret_cast<const void *>(m));
  next<PFN_vkFreeMemory>("vkFreeMemory")(d, m, a);
}

namespace {
// Takes no result code, since a batch can fail in part: Vulkan sets the failed entries to null and
// the others are live. With n = 3 and handles {A, null, B} the count rises by 2, even when the
// call returns an error.
void made_pipelines(uint32_t n, const VkPipeline *p) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i]) g_live[K_PIPELINE].fetch_add(1);
}
}  // namespace

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkCreateGraphicsPipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                                    const VkGraphicsPipelineCreateInfo *ci,
                                                                    const VkAllocationCallbacks *a, VkPipeline *out) {
  const VkResult r = next<PFN_vkCreateGraphicsPipelines>("vkCreateGraphicsPipelines")(d, c, n, ci, a, out);
  made_pipelines(n, out);
  return r;
}
extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkCreateComputePipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                                   const VkComputePipelineCreateInfo *ci,
                                                                   const VkAllocationCallbacks *a, VkPipeline *out) {
  const VkResult r = next<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(d, c, n, ci, a, out);
  made_pipelines(n, out);
  return r;
}
extern "C" VKAPI_ATTR void VKAPI_CALL vkDestroyPipeline(VkDevice d, VkPipeline p, const VkAllocationCallbacks *a) {
  gone(K_PIPELINE, reinterpret_cast<const void *>(p));
  next<PFN_vkDestroyPipeline>("vkDestroyPipeline")(d, p, a);
}

extern "C" VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue q, const VkPresentInfoKHR *info) {
  char line[512];
  int n = snprintf(line, sizeof line, "[vkcount]");
  // snprintf returns the length it wanted, which can exceed the space left; the size test stops
  // the loop before the subtraction wraps. "[vkcount]" gives n = 9, and " buffer 12" then
  // overwrites the terminator and makes it 19. With 20-character counts for all 15 kinds the line
  // is 448 characters, so it fits.
  for (int k = 0; k < K_KINDS && n > 0 && size_t(n) < sizeof line; k++)
    n += snprintf(line + n, sizeof line - size_t(n), " %s %ld", kNames[k], g_live[k].load());
  fprintf(stderr, "%s\n", line);
  return next<PFN_vkQueuePresentKHR>("vkQueuePresentKHR")(q, info);
}
