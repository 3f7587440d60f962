// The runtime's device under the harness; see vkh_runtime.h.
#include "support/vkh_runtime.h"

#include <cstdlib>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_fault.h"

// Brings up the runtime's global Vulkan context with validation and copies its handles into a
// harness context. The environment has to be set first, because the loader, layers and runtime
// read it while the instance is made. The copied handles still belong to the runtime; only the
// command pool and messenger are the harness's own, and shutdown releases both sides.
bool vkh_runtime_init(vkh_context &ctx, std::string &error) {
#ifdef VKH_LAVAPIPE_ICD
  // The final 0 keeps a driver choice already in the environment.
  setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
  const char *stop = getenv("CORVHOST_VK_VALIDATION_STOP");
  // A non-empty stop setting leaves the validation variable as the caller had it.
  if (!stop || !*stop) setenv("CORVHOST_VK_VALIDATION", "1", 1);
  // Synchronization validation, also between command buffers and submissions
  // (hazards across a queue submission are checked only with the second
  // setting).
  setenv("VK_LAYER_ENABLES",
         "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT:"
         "VALIDATION_CHECK_ENABLE_SYNCHRONIZATION_VALIDATION_QUEUE_SUBMIT",
         0);

  vk_instance_create(nullptr, 0);
  if (!vk_validating()) {
    error = "the runtime's instance has no validation (is vulkan-validationlayers installed?)";
    vk_instance_destroy();
    return false;
  }
  if (!vkh_attach_messenger(ctx, g_vk.instance, error)) {
    vk_instance_destroy();
    return false;
  }
  vk_device_create();
  vk_device_ready();

  ctx.instance = g_vk.instance;
  ctx.physical = g_vk.phys;
  ctx.properties = g_vk.props;
  vkGetPhysicalDeviceMemoryProperties(ctx.physical, &ctx.memory);
  ctx.device = g_vk.dev;
  ctx.queue = g_vk.queue;
  ctx.queue_family = g_vk.family;
  VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = ctx.queue_family;
  VkResult r = vkCreateCommandPool(ctx.device, &pci, nullptr, &ctx.command_pool);
  if (r != VK_SUCCESS) {
    error = "vkCreateCommandPool failed: " + std::to_string(int(r));
    // By now the device and messenger exist too, so the full teardown is needed, not just the
    // instance's.
    vkh_runtime_shutdown(ctx);
    return false;
  }
  return true;
}

void vkh_runtime_shutdown(vkh_context &ctx) {
  // The pool is a child of the device and has to go before it.
  if (ctx.command_pool) vkDestroyCommandPool(ctx.device, ctx.command_pool, nullptr);
  vk_device_destroy();
  if (g_vk.instance) vkh_detach_messenger(ctx, g_vk.instance);
  vk_instance_destroy();
  ctx.command_pool = VK_NULL_HANDLE;
  ctx.device = VK_NULL_HANDLE;
  ctx.queue = VK_NULL_HANDLE;
  ctx.instance = VK_NULL_HANDLE;
  ctx.physical = VK_NULL_HANDLE;
}
