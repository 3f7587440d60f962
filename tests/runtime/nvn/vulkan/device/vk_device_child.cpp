// A small program that creates the runtime's device headless and then does
// what its first argument says, so that tests can watch the paths that end
// the process from outside:
//   create [code]     create, print "created", return code (default 0)
//   invalid [code]    create, make one invalid Vulkan call, print "after", return code
//   devlost           create, then a checked call that reports a lost device
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_fault.h"

void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

VkResult lost_submit() { return VK_ERROR_DEVICE_LOST; }

VKAPI_ATTR VkResult VKAPI_CALL fake_fault(VkDevice, VkDeviceFaultCountsEXT *counts, VkDeviceFaultInfoEXT *info) {
  if (!info) {
    counts->addressInfoCount = 1;
    counts->vendorInfoCount = 0;
    return VK_SUCCESS;
  }
  snprintf(info->description, sizeof info->description, "a test fault");
  info->pAddressInfos[0] = {VK_DEVICE_FAULT_ADDRESS_TYPE_EXECUTE_INVALID_EXT, 0xdead000, 0xfff};
  return VK_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "create";
  const int code = argc > 2 ? atoi(argv[2]) : 0;
  vk_exit_handler_install();
  vk_context_create_headless();
  printf("created\n");
  fflush(stdout);
  if (strcmp(mode, "invalid") == 0) {
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 0;  // a buffer must have a size
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    vkCreateBuffer(g_vk.dev, &bi, nullptr, &b);
    printf("after\n");
  } else if (strcmp(mode, "devlost") == 0) {
    g_fault_ext = 1;
    g_fault_info_fn = fake_fault;
    printf("line %d\n", __LINE__ + 2);
    fflush(stdout);
    VK_CHECK(lost_submit());
  }
  return code;
}
