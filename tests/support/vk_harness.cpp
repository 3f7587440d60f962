// Headless Vulkan harness for tests (see vk_harness.h).
#include "support/vk_harness.h"

#include "support/vkh_pipeline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Runs a cleanup when leaving scope.
template <typename F>
struct vkh_defer {
  F f;
  // Runs on every way out of the scope, including the hidden returns inside VKH_CHECK, so a
  // cleanup declared right after a resource is made also covers the failures that follow.
  ~vkh_defer() { f(); }
};
// Lets `vkh_defer name{lambda}` deduce the lambda's type. The struct is an aggregate, and
// aggregates have no such deduction of their own before C++20.
template <typename F>
vkh_defer(F) -> vkh_defer<F>;

// What one compute dispatch or draw makes for itself, destroyed when it ends.
struct vkh_objects {
  // Must stay the first member: callers write `vkh_objects objects{dev}`, which fills members in
  // order and leaves the handles null.
  VkDevice dev;
  VkShaderModule module = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  // Tests each handle, so an early return after a failed step frees just what had been made by
  // then. Destroying the pool also frees the descriptor set taken from it. After a completed run
  // the GPU has finished with these objects, because vkh_submit waits on its fence before the
  // caller's scope ends.
  ~vkh_objects() {
    if (pipeline) vkDestroyPipeline(dev, pipeline, nullptr);
    if (pool) vkDestroyDescriptorPool(dev, pool, nullptr);
    if (layout) vkDestroyPipelineLayout(dev, layout, nullptr);
    if (set_layout) vkDestroyDescriptorSetLayout(dev, set_layout, nullptr);
    if (sampler) vkDestroySampler(dev, sampler, nullptr);
    if (module) vkDestroyShaderModule(dev, module, nullptr);
  }
  // The sampler for images bound without one: `filter`, clamp to edge, level 0.
  VkResult make_sampler(VkFilter filter) {
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sci.magFilter = sci.minFilter = filter;
    sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // minLod is zero from the initializer, so the level of detail is clamped to 0..0.
    sci.maxLod = 0.0f;
    return vkCreateSampler(dev, &sci, nullptr, &sampler);
  }
  // One set of `layout` from a pool of its own holding `sizes`.
  VkResult make_set(const std::vector<VkDescriptorPoolSize> &sizes, VkDescriptorSetLayout layout,
                    VkDescriptorSet &set) {
    // The `layout` parameter is the descriptor set layout and hides the pipeline layout member of
    // the same name. The pool goes into the member at once, so the destructor frees it even when
    // the allocation below fails. It holds a single set, so this is for one call per object.
    VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    dpci.maxSets = 1;
    dpci.poolSizeCount = uint32_t(sizes.size());
    dpci.pPoolSizes = sizes.data();
    const VkResult r = vkCreateDescriptorPool(dev, &dpci, nullptr, &pool);
    if (r != VK_SUCCESS) return r;
    VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    dsai.descriptorPool = pool;
    dsai.descriptorSetCount = 1;
    dsai.pSetLayouts = &layout;
    return vkAllocateDescriptorSets(dev, &dsai, &set);
  }
};

// Always returns false, so that callers can report and leave in one statement. With the macro
// below, `what` is the source text of the call: a vkEndCommandBuffer(cb) that returns -4 gives
// "vkEndCommandBuffer(cb) failed: -4". Text beyond 255 characters is cut off.
bool vkh_fail(std::string &error, const char *what, VkResult r) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s failed: %d", what, int(r));
  error = buf;
  return false;
}

// Usable only in a function that returns bool and has a string named `error` in scope. Anything
// but VK_SUCCESS counts as failure, positive status codes such as VK_INCOMPLETE too. It returns on
// the spot, so whatever was made before it must be owned by a destructor, a vkh_defer or the
// caller's structure.
#define VKH_CHECK(call)                                   \
  do {                                                    \
    VkResult vkh_r_ = (call);                             \
    if (vkh_r_ != VK_SUCCESS) return vkh_fail(error, #call, vkh_r_); \
  } while (0)

// One lock for all contexts. The layer calls back on whichever thread made the Vulkan call, so two
// threads could otherwise append to the same message list at once.
std::mutex vkh_messages_lock;

// Turns a validation message into a test failure, unless it contains one of the context's
// tolerated texts. It returns VK_FALSE throughout, which lets the Vulkan call that caused the
// message go on; the test fails through gtest instead.
VKAPI_ATTR VkBool32 VKAPI_CALL vkh_messenger_cb(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT *data, void *user) {
  if (!(severity & (VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)))
    return VK_FALSE;
  auto *ctx = static_cast<vkh_context *>(user);
  std::string msg = data && data->pMessage ? data->pMessage : "(no message)";
  if (ctx) {
    std::lock_guard<std::mutex> hold(vkh_messages_lock);
    // Recorded before the tolerance check, so a test can still find a tolerated message in the
    // list. The match is by substring, and an empty tolerated text would match every message.
    ctx->messages.push_back(msg);
    for (const std::string &t : ctx->tolerated)
      if (msg.find(t) != std::string::npos) return VK_FALSE;
  }
  // Reached with the lock already released. ADD_FAILURE is gtest's non-fatal form, which may be
  // used in a function that returns a value.
  ADD_FAILURE() << "Vulkan validation "
                << (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error" : "warning") << ": " << msg;
  return VK_FALSE;
}

// Shared by vkh_init, which chains it to instance creation, and vkh_attach_messenger, so both
// report alike. It stores the address of `ctx`, so the context must not move or go away until the
// messenger and the instance are gone.
VkDebugUtilsMessengerCreateInfoEXT vkh_messenger_info(vkh_context &ctx) {
  VkDebugUtilsMessengerCreateInfoEXT mci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  // Performance advice is left out: the runtime keeps every image in the
  // GENERAL layout on purpose, which the layer reports as a performance
  // warning on each copy.
  mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
  mci.pfnUserCallback = vkh_messenger_cb;
  mci.pUserData = &ctx;
  return mci;
}

// Finds the lowest memory type that the resource allows (bit i of `type_bits` stands for type i)
// and that has all wanted properties. With type_bits 0b110, type 0 is passed over and type 1 is
// taken if it has them, else type 2. A `want` of 0 accepts the first allowed type. `out` is left
// alone when nothing fits.
bool vkh_memory_type(const vkh_context &ctx, uint32_t type_bits, VkMemoryPropertyFlags want, uint32_t &out) {
  for (uint32_t i = 0; i < ctx.memory.memoryTypeCount; i++) {
    if ((type_bits & (1u << i)) && (ctx.memory.memoryTypes[i].propertyFlags & want) == want) {
      out = i;
      return true;
    }
  }
  return false;
}

// Picks the aspects for image views and layout transitions. Combined depth-stencil formats give
// both bits, which vkh_copy_image has to narrow because a buffer copy handles one aspect at a
// time.
VkImageAspectFlags vkh_aspect(VkFormat f) {
  switch (f) {
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT:
      return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_S8_UINT:
      return VK_IMAGE_ASPECT_STENCIL_BIT;
    case VK_FORMAT_D16_UNORM_S8_UINT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
      return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default:
      return VK_IMAGE_ASPECT_COLOR_BIT;
  }
}

// Moves mip level 0 of layer 0 between `data` and the image through a temporary mapped buffer.
// `size` must cover the whole image tightly packed: a 4x4 RGBA8 image needs 4 * 4 * 4 = 64 bytes.
// The image must be in the GENERAL layout, where vkh_image_create leaves it. `data` is only read
// on upload and only written on a successful download.
bool vkh_copy_image(vkh_context &ctx, vkh_image &img, void *data, size_t size, bool upload, std::string &error) {
  vkh_buffer staging;
  if (!vkh_buffer_create(ctx, size, upload ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT : VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                         staging, error))
    return false;
  vkh_defer cleanup{[&] { vkh_buffer_destroy(ctx, staging); }};
  if (upload) std::memcpy(staging.mapped, data, size);
  VkImageAspectFlags aspect = vkh_aspect(img.format);
  // A copy region may name only one of depth and stencil, so the combined formats transfer depth
  // alone and their stencil is left as it was. Depth texels then have the depth-only layout, such
  // as 4 bytes each for D32_SFLOAT_S8_UINT.
  if (aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
  bool ok = vkh_submit(
      ctx,
      [&](VkCommandBuffer cb) {
        // The zeroed row length and image height mean that rows in the buffer follow each other
        // without padding.
        VkBufferImageCopy region{};
        region.imageSubresource = {aspect, 0, 0, 1};
        region.imageExtent = {img.width, img.height, 1};
        if (upload)
          vkCmdCopyBufferToImage(cb, staging.buffer, img.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        else
          vkCmdCopyImageToBuffer(cb, img.image, VK_IMAGE_LAYOUT_GENERAL, staging.buffer, 1, &region);
        // An upload is made visible to whatever later submissions do with the image; a download is
        // made visible to the CPU, which the fence alone does not ensure. No barrier is needed
        // before the copy, because image creation, uploads, draws and compute runs here end with
        // one that covers later reads.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = upload ? VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT : VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             upload ? VK_PIPELINE_STAGE_ALL_COMMANDS_BIT : VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
      },
      error);
  // The fence wait in vkh_submit has passed and the staging memory is coherent, so the mapped
  // bytes are the finished copy. After a failure `data` is untouched.
  if (ok && !upload) std::memcpy(data, staging.mapped, size);
  return ok;
}

}  // namespace

// Takes the instance as its own argument, so it also serves one that vkh_init did not make. That
// instance must have VK_EXT_debug_utils enabled, since the entry point is looked up at run time
// and a null result is reported as an error.
bool vkh_attach_messenger(vkh_context &ctx, VkInstance instance, std::string &error) {
  auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
  if (!create_messenger) {
    error = "vkCreateDebugUtilsMessengerEXT is missing";
    return false;
  }
  VkDebugUtilsMessengerCreateInfoEXT mci = vkh_messenger_info(ctx);
  VKH_CHECK(create_messenger(instance, &mci, nullptr, &ctx.messenger));
  return true;
}

// Does nothing without a messenger and clears the handle afterwards, so a second call is harmless.
// It must run before the instance is destroyed, as the messenger belongs to it.
void vkh_detach_messenger(vkh_context &ctx, VkInstance instance) {
  if (!ctx.messenger) return;
  auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
  if (destroy) destroy(instance, ctx.messenger, nullptr);
  ctx.messenger = VK_NULL_HANDLE;
}

// Builds the context in order: instance, messenger, lavapipe device, queue family, logical device,
// command pool. On failure it returns with the earlier pieces still in `ctx`; vkh_shutdown accepts
// such a partly built context because it checks the handles it destroys.
bool vkh_init(vkh_context &ctx, std::string &error, const vkh_options &options) {
#ifdef VKH_LAVAPIPE_ICD
  // The last argument 0 keeps a value already set in the environment. This has to come before
  // vkCreateInstance, where the loader looks for its drivers.
  setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "vk_harness";
  app.apiVersion = VK_API_VERSION_1_3;

  // Chained to the instance's create info, this catches messages from vkCreateInstance and
  // vkDestroyInstance themselves, when the messenger object does not exist yet or is already gone.
  VkDebugUtilsMessengerCreateInfoEXT mci = vkh_messenger_info(ctx);
  // With synchronization validation a missing barrier is a test failure.
  const VkValidationFeatureEnableEXT sync_feature = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
  VkValidationFeaturesEXT vfeatures{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  // The chain becomes vfeatures, then mci. Without synchronization validation mci is chained
  // directly below, so creation messages are reported either way.
  if (options.sync_validation) {
    vfeatures.enabledValidationFeatureCount = 1;
    vfeatures.pEnabledValidationFeatures = &sync_feature;
    vfeatures.pNext = &mci;
  }

  const char *layers[] = {"VK_LAYER_KHRONOS_validation"};
  const char *extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
  VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ici.pApplicationInfo = &app;
  if (options.validation) {
    ici.pNext = options.sync_validation ? static_cast<const void *>(&vfeatures) : &mci;
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = layers;
    // The order of the array matters: a count of 1 takes only debug utils, and 2 adds validation
    // features, which the chained vfeatures structure belongs to.
    ici.enabledExtensionCount = options.sync_validation ? 2 : 1;
    ici.ppEnabledExtensionNames = extensions;
  }
  VkResult r = vkCreateInstance(&ici, nullptr, &ctx.instance);
  if (r != VK_SUCCESS) {
    vkh_fail(error,
             "vkCreateInstance (with VK_LAYER_KHRONOS_validation, VK_EXT_debug_utils and VK_EXT_validation_features)",
             r);
    return false;
  }
  if (options.validation && !vkh_attach_messenger(ctx, ctx.instance, error)) return false;

  uint32_t count = 0;
  VKH_CHECK(vkEnumeratePhysicalDevices(ctx.instance, &count, nullptr));
  std::vector<VkPhysicalDevice> devices(count);
  VKH_CHECK(vkEnumeratePhysicalDevices(ctx.instance, &count, devices.data()));
  for (VkPhysicalDevice pd : devices) {
    // Chained behind the general properties, so one query fills both and the driver can be told by
    // its ID rather than by its device name.
    VkPhysicalDeviceDriverProperties driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver};
    vkGetPhysicalDeviceProperties2(pd, &props);
    // Only Mesa's software rasterizer is accepted. A hardware GPU listed before it is skipped, and
    // when lavapipe is absent or older than Vulkan 1.3 the physical device is not set here.
    if (driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE && props.properties.apiVersion >= VK_API_VERSION_1_3) {
      ctx.physical = pd;
      ctx.properties = props.properties;
      break;
    }
  }
  if (!ctx.physical) {
    error = "no lavapipe device with Vulkan 1.3 (is mesa-vulkan-drivers installed, and VK_ICD_FILENAMES right?)";
    return false;
  }
  vkGetPhysicalDeviceMemoryProperties(ctx.physical, &ctx.memory);

  uint32_t qcount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical, &qcount, nullptr);
  std::vector<VkQueueFamilyProperties> families(qcount);
  vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical, &qcount, families.data());
  bool found = false;
  for (uint32_t i = 0; i < qcount; i++) {
    // Both bits must be in the same family, because the harness sends compute, draws and copies
    // through a single queue. A family with only one of them fails the comparison with the full
    // mask.
    if ((families[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
        (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) {
      ctx.queue_family = i;
      found = true;
      break;
    }
  }
  if (!found) {
    error = "no graphics and compute queue family";
    return false;
  }

  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
  VkPhysicalDeviceVulkan11Features f11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES, &f12};
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f11};
  // The query fills the whole chain with what the device supports, and the same chain is handed to
  // vkCreateDevice below. Every supported core feature of these structures is thus enabled, apart
  // from the one cleared next.
  vkGetPhysicalDeviceFeatures2(ctx.physical, &features);
  // With this off, the driver does not have to bounds-check buffer accesses, so shaders must stay
  // inside their buffers by themselves.
  features.features.robustBufferAccess = VK_FALSE;

  float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = ctx.queue_family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // The features travel in this chain, so pEnabledFeatures has to stay null; Vulkan forbids giving
  // both.
  dci.pNext = &features;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  VKH_CHECK(vkCreateDevice(ctx.physical, &dci, nullptr, &ctx.device));
  vkGetDeviceQueue(ctx.device, ctx.queue_family, 0, &ctx.queue);

  VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = ctx.queue_family;
  VKH_CHECK(vkCreateCommandPool(ctx.device, &pci, nullptr, &ctx.command_pool));
  return true;
}

// Tears down children before parents: pool, device, messenger, instance. Buffers and images made
// with this context must be destroyed by their owners beforehand, since they need the device. The
// handles are cleared at the end, so a repeated call does nothing.
void vkh_shutdown(vkh_context &ctx) {
  if (ctx.device) {
    vkDeviceWaitIdle(ctx.device);
    if (ctx.command_pool) vkDestroyCommandPool(ctx.device, ctx.command_pool, nullptr);
    vkDestroyDevice(ctx.device, nullptr);
  }
  vkh_detach_messenger(ctx, ctx.instance);
  if (ctx.instance) vkDestroyInstance(ctx.instance, nullptr);
  ctx.command_pool = VK_NULL_HANDLE;
  ctx.device = VK_NULL_HANDLE;
  ctx.messenger = VK_NULL_HANDLE;
  ctx.instance = VK_NULL_HANDLE;
  ctx.physical = VK_NULL_HANDLE;
}

// Calls `record` once on a fresh command buffer, submits it and blocks until the GPU is done.
// Callers rely on the blocking: their lambdas capture locals by reference, and they free staging
// buffers, pipelines and pools right after this returns.
bool vkh_submit(vkh_context &ctx, const std::function<void(VkCommandBuffer)> &record, std::string &error) {
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = ctx.command_pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VKH_CHECK(vkAllocateCommandBuffers(ctx.device, &ai, &cb));
  VkFence fence = VK_NULL_HANDLE;
  // Declared only after the allocation succeeded, so `cb` is valid here. The fence is captured by
  // reference and is still null if a step before its creation fails.
  vkh_defer cleanup{[&] {
    if (fence) vkDestroyFence(ctx.device, fence, nullptr);
    vkFreeCommandBuffers(ctx.device, ctx.command_pool, 1, &cb);
  }};
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VKH_CHECK(vkBeginCommandBuffer(cb, &bi));
  record(cb);
  VKH_CHECK(vkEndCommandBuffer(cb));
  VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VKH_CHECK(vkCreateFence(ctx.device, &fci, nullptr, &fence));
  VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  VKH_CHECK(vkQueueSubmit(ctx.queue, 1, &si, fence));
  // There is no time limit, so a shader that never ends blocks the test here.
  VKH_CHECK(vkWaitForFences(ctx.device, 1, &fence, VK_TRUE, UINT64_MAX));
  return true;
}

// Makes a buffer in host-visible, coherent memory that stays mapped until it is destroyed, so no
// flush or invalidate calls are needed around CPU access. `out` is overwritten at the start
// without freeing anything, so it must not hold a live buffer. On failure it is left empty.
bool vkh_buffer_create(vkh_context &ctx, VkDeviceSize size, VkBufferUsageFlags usage, vkh_buffer &out,
                       std::string &error) {
  out = vkh_buffer{};
  VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  // Vulkan does not allow a buffer of size 0, so an empty request gets one byte, while out.size
  // still records the 0 that was asked for.
  bci.size = size ? size : 1;
  bci.usage = usage;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VKH_CHECK(vkCreateBuffer(ctx.device, &bci, nullptr, &out.buffer));
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(ctx.device, out.buffer, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  // Buffers whose device address shaders read need memory allocated for it.
  VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) mai.pNext = &flags;
  if (!vkh_memory_type(ctx, req.memoryTypeBits,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       mai.memoryTypeIndex)) {
    vkh_buffer_destroy(ctx, out);
    error = "no host-visible coherent memory type for a buffer";
    return false;
  }
  // The three steps share `r`: the first failure skips the rest and one cleanup serves them all,
  // as vkh_buffer_destroy ignores handles that are still null.
  VkResult r = vkAllocateMemory(ctx.device, &mai, nullptr, &out.memory);
  if (r == VK_SUCCESS) r = vkBindBufferMemory(ctx.device, out.buffer, out.memory, 0);
  if (r == VK_SUCCESS) r = vkMapMemory(ctx.device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped);
  if (r != VK_SUCCESS) {
    vkh_buffer_destroy(ctx, out);
    return vkh_fail(error, "buffer memory", r);
  }
  out.size = size;
  return true;
}

// Freeing the memory also ends its mapping, so `mapped` pointers kept elsewhere become invalid.
// Resetting the structure makes a second call harmless.
void vkh_buffer_destroy(vkh_context &ctx, vkh_buffer &buf) {
  if (buf.buffer) vkDestroyBuffer(ctx.device, buf.buffer, nullptr);
  if (buf.memory) vkFreeMemory(ctx.device, buf.memory, nullptr);
  buf = vkh_buffer{};
}

// Makes a 2D image with one level, one layer and one sample, gives it a view where its usage
// allows one, and moves it to the GENERAL layout that the other helpers assume. Its texels are
// undefined until something is uploaded or rendered. As with buffers, `out` must not hold a live
// image.
bool vkh_image_create(vkh_context &ctx, VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage,
                      vkh_image &out, std::string &error) {
  out = vkh_image{};
  VkImageFormatProperties ifp;
  VkResult r = vkGetPhysicalDeviceImageFormatProperties(ctx.physical, format, VK_IMAGE_TYPE_2D,
                                                        VK_IMAGE_TILING_OPTIMAL, usage, 0, &ifp);
  // Asking first turns an unsupported format, usage or size into a readable error instead of a
  // validation message from vkCreateImage.
  if (r != VK_SUCCESS || ifp.maxExtent.width < width || ifp.maxExtent.height < height) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "the device cannot make a %ux%u image of format %d with usage 0x%x", width,
                  height, int(format), unsigned(usage));
    error = buf;
    return false;
  }
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  ci.extent = {width, height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VKH_CHECK(vkCreateImage(ctx.device, &ci, nullptr, &out.image));
  out.format = format;
  out.width = width;
  out.height = height;
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(ctx.device, out.image, &req);
  VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mai.allocationSize = req.size;
  // Device-local memory is preferred; the second call, with no wanted properties, takes the first
  // type the image allows.
  if (!vkh_memory_type(ctx, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, mai.memoryTypeIndex) &&
      !vkh_memory_type(ctx, req.memoryTypeBits, 0, mai.memoryTypeIndex)) {
    vkh_image_destroy(ctx, out);
    error = "no memory type for an image";
    return false;
  }
  r = vkAllocateMemory(ctx.device, &mai, nullptr, &out.memory);
  if (r == VK_SUCCESS) r = vkBindImageMemory(ctx.device, out.image, out.memory, 0);
  if (r != VK_SUCCESS) {
    vkh_image_destroy(ctx, out);
    return vkh_fail(error, "image memory", r);
  }
  const VkImageUsageFlags view_usages = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                        VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
  // A view is only legal for an image with such a usage. One made for transfers alone keeps a null
  // view and can be copied but not bound or rendered to.
  if (usage & view_usages) {
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = out.image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format;
    vci.subresourceRange = {vkh_aspect(format), 0, 1, 0, 1};
    r = vkCreateImageView(ctx.device, &vci, nullptr, &out.view);
    if (r != VK_SUCCESS) {
      vkh_image_destroy(ctx, out);
      return vkh_fail(error, "vkCreateImageView", r);
    }
  }
  VkImage image = out.image;
  VkImageAspectFlags aspect = vkh_aspect(format);
  if (!vkh_submit(
          ctx,
          [&](VkCommandBuffer cb) {
            VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            b.srcAccessMask = 0;
            b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
            // Leaving UNDEFINED discards the old contents, which a new image does not have, so
            // there is no earlier write to wait for and the source access mask is 0.
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = image;
            b.subresourceRange = {aspect, 0, 1, 0, 1};
            vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                                 nullptr, 0, nullptr, 1, &b);
          },
          error)) {
    vkh_image_destroy(ctx, out);
    return false;
  }
  return true;
}

void vkh_image_destroy(vkh_context &ctx, vkh_image &img) {
  if (img.view) vkDestroyImageView(ctx.device, img.view, nullptr);
  if (img.image) vkDestroyImage(ctx.device, img.image, nullptr);
  if (img.memory) vkFreeMemory(ctx.device, img.memory, nullptr);
  img = vkh_image{};
}

bool vkh_image_upload(vkh_context &ctx, vkh_image &img, const void *data, size_t size, std::string &error) {
  // Dropping const is sound because the copy helper only reads `data` when uploading.
  return vkh_copy_image(ctx, img, const_cast<void *>(data), size, true, error);
}

bool vkh_image_download(vkh_context &ctx, vkh_image &img, void *data, size_t size, std::string &error) {
  return vkh_copy_image(ctx, img, data, size, false, error);
}

// Runs one dispatch and waits for it. Entry i of `bindings` becomes binding i of set 0, so its
// order must match the shader, whose entry point must be "main". Push constants start at offset 0.
// The pipeline objects are made anew for each call and freed on return.
bool vkh_run_compute(vkh_context &ctx, const uint32_t *spirv, size_t spirv_bytes,
                     const std::vector<vkh_binding> &bindings, const void *push, uint32_t push_bytes,
                     uint32_t groups_x, uint32_t groups_y, uint32_t groups_z, std::string &error) {
  VkDevice dev = ctx.device;
  vkh_objects objects{dev};
  VkShaderModule &module = objects.module;
  VkDescriptorSetLayout &set_layout = objects.set_layout;
  VkPipelineLayout &layout = objects.layout;
  VkPipeline &pipeline = objects.pipeline;

  VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  smci.codeSize = spirv_bytes;
  smci.pCode = spirv;
  VKH_CHECK(vkCreateShaderModule(dev, &smci, nullptr, &module));
  VKH_CHECK(objects.make_sampler(VK_FILTER_NEAREST));
  const VkSampler sampler = objects.sampler;

  std::vector<VkDescriptorSetLayoutBinding> lb(bindings.size());
  std::vector<VkDescriptorPoolSize> sizes;
  for (size_t i = 0; i < bindings.size(); i++) {
    lb[i] = {};
    lb[i].binding = uint32_t(i);
    lb[i].descriptorType = bindings[i].type;
    lb[i].descriptorCount = 1;
    lb[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    // One pool entry per binding; entries of the same type add up, so three storage buffers give
    // three entries of 1 and room for 3.
    sizes.push_back({bindings[i].type, 1});
  }
  VkDescriptorSetLayoutCreateInfo dlci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  dlci.bindingCount = uint32_t(lb.size());
  dlci.pBindings = lb.data();
  VKH_CHECK(vkCreateDescriptorSetLayout(dev, &dlci, nullptr, &set_layout));

  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
  VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &set_layout;
  // A push-constant range of size 0 is not valid, so without push data the range is not passed on
  // at all.
  plci.pushConstantRangeCount = push_bytes ? 1 : 0;
  plci.pPushConstantRanges = &range;
  VKH_CHECK(vkCreatePipelineLayout(dev, &plci, nullptr, &layout));

  VkComputePipelineCreateInfo cpci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  cpci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpci.stage.module = module;
  cpci.stage.pName = "main";
  cpci.layout = layout;
  VKH_CHECK(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline));

  VkDescriptorSet set = VK_NULL_HANDLE;
  // Without bindings no pool or set is made, and the null `set` makes the recording skip the bind.
  // The pipeline layout still holds the empty set layout.
  if (!bindings.empty()) {
    VKH_CHECK(objects.make_set(sizes, set_layout, set));

    // Sized in full beforehand, because `writes` keeps pointers into `bufs` and `imgs` until
    // vkUpdateDescriptorSets; growing them in the loop would leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> bufs(bindings.size());
    std::vector<VkDescriptorImageInfo> imgs(bindings.size());
    std::vector<VkWriteDescriptorSet> writes(bindings.size());
    for (size_t i = 0; i < bindings.size(); i++) {
      writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[i].dstSet = set;
      writes[i].dstBinding = uint32_t(i);
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = bindings[i].type;
      if (bindings[i].buffer) {
        bufs[i] = {bindings[i].buffer->buffer, 0, VK_WHOLE_SIZE};
        writes[i].pBufferInfo = &bufs[i];
      } else if (bindings[i].image) {
        // The binding's own sampler goes before the shared nearest one. For types other than
        // combined image samplers the sampler is cleared again below.
        imgs[i] = {bindings[i].sampler ? bindings[i].sampler : sampler, bindings[i].image->view,
                   VK_IMAGE_LAYOUT_GENERAL};
        if (bindings[i].type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) imgs[i].sampler = VK_NULL_HANDLE;
        writes[i].pImageInfo = &imgs[i];
      } else {
        error = "a compute binding has neither a buffer nor an image";
        return false;
      }
    }
    vkUpdateDescriptorSets(dev, uint32_t(writes.size()), writes.data(), 0, nullptr);
  }

  return vkh_submit(
      ctx,
      [&](VkCommandBuffer cb) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        if (set) vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        if (push_bytes) vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
        vkCmdDispatch(cb, groups_x, groups_y, groups_z);
        // Makes the shader's writes visible to the CPU, which may read mapped buffers once this
        // returns, and to reads in later submissions such as vkh_image_download.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_MEMORY_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0, nullptr,
                             0, nullptr);
      },
      error);
}

VkFormatFeatureFlags vkh_format_features(vkh_context &ctx, VkFormat format) {
  VkFormatProperties fp;
  vkGetPhysicalDeviceFormatProperties(ctx.physical, format, &fp);
  // The optimal-tiling features are the ones that matter here, as vkh_image_create uses that
  // tiling.
  return fp.optimalTilingFeatures;
}

// Draws three vertices without binding a vertex buffer, so the vertex module has to work out the
// positions by itself. Targets keep their earlier contents where nothing is drawn. The size comes
// from the first colour target, or from the depth target when there is none.
bool vkh_draw(vkh_context &ctx, const vkh_draw_info &info, std::string &error) {
  VkDevice dev = ctx.device;
  const vkh_image *first = !info.colors.empty() ? info.colors[0] : info.depth;
  if (!first || !info.vertex || !info.fragment) {
    error = "vkh_draw needs a vertex and a fragment module and at least one target";
    return false;
  }
  VkRect2D area = info.area;
  // An area with a zero width or height stands for the whole first target: for an 8x4 image it
  // becomes offset 0,0 and extent 8x4.
  if (area.extent.width == 0 || area.extent.height == 0) area = {{0, 0}, {first->width, first->height}};

  vkh_objects objects{dev};
  VkDescriptorSetLayout &own_layout = objects.set_layout;
  VkPipelineLayout &layout = objects.layout;
  VkPipeline &pipeline = objects.pipeline;
  VKH_CHECK(objects.make_sampler(info.filter));
  const VkSampler sampler = objects.sampler;

  std::vector<VkDescriptorPoolSize> sizes;
  VkDescriptorSetLayout set_layout = info.set_layout;
  // A layout given by the caller stays the caller's: the member remains null, so the destructor
  // does not touch it. A layout made here exposes the bindings to the fragment stage only.
  if (!set_layout) {
    std::vector<VkDescriptorSetLayoutBinding> lb(info.bindings.size());
    for (size_t i = 0; i < info.bindings.size(); i++) {
      lb[i] = {};
      lb[i].binding = uint32_t(i);
      lb[i].descriptorType = info.bindings[i].type;
      lb[i].descriptorCount = 1;
      lb[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo dlci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    dlci.bindingCount = uint32_t(lb.size());
    dlci.pBindings = lb.data();
    VKH_CHECK(vkCreateDescriptorSetLayout(dev, &dlci, nullptr, &own_layout));
    set_layout = own_layout;
  }
  for (const vkh_binding &b : info.bindings) sizes.push_back({b.type, 1});

  VkPushConstantRange range{info.push_stages, 0, info.push_bytes};
  VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &set_layout;
  plci.pushConstantRangeCount = info.push_bytes ? 1 : 0;
  plci.pPushConstantRanges = &range;
  VKH_CHECK(vkCreatePipelineLayout(dev, &plci, nullptr, &layout));

  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // Vulkan writes depth only while the depth test is enabled, so the test is on with a compare
  // that passes for any value.
  ds.depthTestEnable = info.depth ? VK_TRUE : VK_FALSE;
  ds.depthWriteEnable = info.depth ? VK_TRUE : VK_FALSE;
  ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  vkh_pipeline_info pi;
  pi.vertex = info.vertex;
  pi.fragment = info.fragment;
  pi.layout = layout;
  // Dynamic rendering has no render pass to take formats from, so the pipeline must be told the
  // formats of the attachments bound below, in the same order.
  for (const vkh_image *c : info.colors) pi.colors.push_back(c->format);
  pi.write_masks = info.write_masks;
  pi.depth = info.depth ? info.depth->format : VK_FORMAT_UNDEFINED;
  pi.depth_stencil = &ds;
  VKH_CHECK(vkh_graphics_pipeline(dev, pi, pipeline));

  VkDescriptorSet set = VK_NULL_HANDLE;
  std::vector<VkDescriptorImageInfo> imgs(info.bindings.size());
  std::vector<VkDescriptorBufferInfo> bufs(info.bindings.size());
  if (!info.bindings.empty()) {
    VKH_CHECK(objects.make_set(sizes, set_layout, set));
    std::vector<VkWriteDescriptorSet> writes(info.bindings.size());
    for (size_t i = 0; i < info.bindings.size(); i++) {
      const vkh_binding &b = info.bindings[i];
      writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[i].dstSet = set;
      writes[i].dstBinding = uint32_t(i);
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = b.type;
      if (b.buffer) {
        bufs[i] = {b.buffer->buffer, 0, VK_WHOLE_SIZE};
        writes[i].pBufferInfo = &bufs[i];
      } else if (b.image) {
        imgs[i] = {b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ? sampler : VK_NULL_HANDLE, b.image->view,
                   VK_IMAGE_LAYOUT_GENERAL};
        writes[i].pImageInfo = &imgs[i];
      } else {
        error = "a draw binding has neither a buffer nor an image";
        return false;
      }
    }
    vkUpdateDescriptorSets(dev, uint32_t(writes.size()), writes.data(), 0, nullptr);
  }

  std::vector<VkRenderingAttachmentInfo> color_att(info.colors.size());
  for (size_t i = 0; i < info.colors.size(); i++) {
    color_att[i] = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color_att[i].imageView = info.colors[i]->view;
    color_att[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Loading instead of clearing keeps texels that the triangle, the area or the write masks
    // leave out, so successive draws can build on each other.
    color_att[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    color_att[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  VkRenderingAttachmentInfo depth_att{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  if (info.depth) {
    depth_att.imageView = info.depth->view;
    depth_att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    depth_att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    depth_att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  return vkh_submit(
      ctx,
      [&](VkCommandBuffer cmd) {
        VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
        ri.renderArea = area;
        ri.layerCount = 1;
        ri.colorAttachmentCount = uint32_t(color_att.size());
        ri.pColorAttachments = color_att.data();
        ri.pDepthAttachment = info.depth ? &depth_att : nullptr;
        vkCmdBeginRendering(cmd, &ri);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        if (set) vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
        if (info.push_bytes) vkCmdPushConstants(cmd, layout, info.push_stages, 0, info.push_bytes, info.push);
        // The viewport follows the area, so clip space is scaled to that rectangle and not to the
        // whole target.
        VkViewport v{float(area.offset.x), float(area.offset.y), float(area.extent.width), float(area.extent.height),
                     0.0f, 1.0f};
        vkCmdSetViewport(cmd, 0, 1, &v);
        vkCmdSetScissor(cmd, 0, 1, &area);
        vkCmdDraw(cmd, 3, 1, 0, 0);
        vkCmdEndRendering(cmd);
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // Depth may be written in the early or the late fragment tests, so both stages are named
        // beside colour output. Later downloads and shader runs then see the finished targets.
        vkCmdPipelineBarrier(cmd,
                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                 VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);
      },
      error);
}
