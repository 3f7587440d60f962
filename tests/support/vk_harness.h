// A small headless Vulkan harness for tests: one instance with the Khronos
// validation layer, one device on the software rasteriser (lavapipe), one
// queue, and helpers for buffers, images and one-shot compute dispatches.
//
// Synchronization validation is on. Every validation error or warning
// (performance advice aside) is recorded in `vkh_context::messages`
// and fails the running GoogleTest test at once, so a test only has to check
// its own results. Messages may come from any thread that calls Vulkan.
//
//   vkh_context vk;
//   std::string err;
//   ASSERT_TRUE(vkh_init(vk, err)) << err;
//   ...
//   vkh_shutdown(vk);
//
// Compute shaders are compiled at build time with vk_harness_shaders() (see
// tests/support/CMakeLists.txt), which validates them with spirv-val and
// makes a header holding `const uint32_t <file_name_as_identifier>[]`.
#pragma once

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct vkh_context {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceProperties properties{};
  VkPhysicalDeviceMemoryProperties memory{};
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  std::vector<std::string> messages;  // validation errors and warnings, in order
  // Message texts that are recorded in `messages` without failing the test:
  // only for named driver warnings a caller has judged harmless.
  std::vector<std::string> tolerated;
};

struct vkh_options {
  // The layer's synchronization validation: hazards between commands and
  // submissions that lack a barrier are reported like any other error.
  bool sync_validation = true;
  // Benchmarks measure the driver alone: no layer, no messenger.
  bool validation = true;
};

// Creates the instance (Vulkan 1.3, validation layer with synchronization
// validation unless `options` turn it off, debug messenger), picks
// the lavapipe device and enables every core feature it offers except
// robustBufferAccess (so out-of-bounds accesses behave as on a real device).
// VK_ICD_FILENAMES is pointed at lavapipe unless the environment sets it.
bool vkh_init(vkh_context &ctx, std::string &error, const vkh_options &options = {});
void vkh_shutdown(vkh_context &ctx);

// The harness's failing messenger on an instance made elsewhere (the
// runtime's own, see vkh_runtime.h): stored in ctx.messenger, and removed
// again before that instance is destroyed.
bool vkh_attach_messenger(vkh_context &ctx, VkInstance instance, std::string &error);
void vkh_detach_messenger(vkh_context &ctx, VkInstance instance);

// Records commands into a one-time command buffer, submits it and waits.
bool vkh_submit(vkh_context &ctx, const std::function<void(VkCommandBuffer)> &record, std::string &error);

// The barrier that makes transfer writes (of the stages `after`) visible to
// the host's reads: a readback after a copy or fill.
inline VkMemoryBarrier2 vkh_transfer_to_host(VkPipelineStageFlags2 after = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT) {
  return {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, after, VK_ACCESS_2_TRANSFER_WRITE_BIT,
          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT};
}

// Host-visible, coherent, persistently mapped buffer. With
// VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT its memory is allocated so that
// vkGetBufferDeviceAddress works.
struct vkh_buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void *mapped = nullptr;
};
bool vkh_buffer_create(vkh_context &ctx, VkDeviceSize size, VkBufferUsageFlags usage, vkh_buffer &out,
                       std::string &error);
void vkh_buffer_destroy(vkh_context &ctx, vkh_buffer &buf);

// Device-local 2D image (one level, one layer, optimal tiling) with a view of
// the whole image, left in the GENERAL layout.
struct vkh_image {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0, height = 0;
};
// Fails with a clear message when the device cannot make such an image.
bool vkh_image_create(vkh_context &ctx, VkFormat format, uint32_t width, uint32_t height,
                      VkImageUsageFlags usage, vkh_image &out, std::string &error);
void vkh_image_destroy(vkh_context &ctx, vkh_image &img);
// Copies tightly packed texel data (or blocks) into / out of the whole image
// through a staging buffer. The image needs TRANSFER_DST / TRANSFER_SRC usage.
bool vkh_image_upload(vkh_context &ctx, vkh_image &img, const void *data, size_t size, std::string &error);
bool vkh_image_download(vkh_context &ctx, vkh_image &img, void *data, size_t size, std::string &error);

// One resource of a compute dispatch; binding numbers follow the list order
// in set 0. Sampled images are bound as combined image samplers with
// `sampler`, or without one with a nearest-filtering, clamp-to-edge sampler.
struct vkh_binding {
  VkDescriptorType type;
  const vkh_buffer *buffer;
  const vkh_image *image;
  VkSampler sampler = VK_NULL_HANDLE;
};
inline vkh_binding vkh_storage_buffer(const vkh_buffer &b) {
  return {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, &b, nullptr};
}
inline vkh_binding vkh_uniform_buffer(const vkh_buffer &b) {
  return {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, &b, nullptr};
}
inline vkh_binding vkh_sampled_image(const vkh_image &i, VkSampler sampler = VK_NULL_HANDLE) {
  return {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nullptr, &i, sampler};
}
inline vkh_binding vkh_storage_image(const vkh_image &i) {
  return {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, nullptr, &i};
}

// Builds a compute pipeline from SPIR-V (entry point "main"), binds the
// resources and push constants, dispatches groups_x x groups_y x groups_z
// workgroups, waits, and makes shader writes visible to the host.
bool vkh_run_compute(vkh_context &ctx, const uint32_t *spirv, size_t spirv_bytes,
                     const std::vector<vkh_binding> &bindings, const void *push, uint32_t push_bytes,
                     uint32_t groups_x, uint32_t groups_y, uint32_t groups_z, std::string &error);

// Format features of optimal-tiling images.
VkFormatFeatureFlags vkh_format_features(vkh_context &ctx, VkFormat format);

// One draw of three vertices without vertex input (shaders that make a
// full-screen triangle from gl_VertexIndex) through dynamic rendering, into
// colour targets (location i = colors[i]) and an optional depth target
// (depth test "always", writes on). Attachments are loaded, not cleared, so a
// test can upload what lies outside `area`. The bindings form set 0 (binding
// = list index) for the fragment stage, sampled images with `filter` and
// clamp-to-edge; `set_layout` replaces the layout made from the list (for
// layouts under test). Viewport and scissor = `area` (the whole first target
// when empty). Waits, and makes the attachments' contents visible to
// vkh_image_download.
struct vkh_draw_info {
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule fragment = VK_NULL_HANDLE;
  std::vector<vkh_binding> bindings;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkFilter filter = VK_FILTER_NEAREST;
  const void *push = nullptr;
  uint32_t push_bytes = 0;
  VkShaderStageFlags push_stages = VK_SHADER_STAGE_FRAGMENT_BIT;
  std::vector<vkh_image *> colors;
  std::vector<VkColorComponentFlags> write_masks;  // per colour target; empty: all four components
  vkh_image *depth = nullptr;
  VkRect2D area{};
};
bool vkh_draw(vkh_context &ctx, const vkh_draw_info &info, std::string &error);

// A fixture that gives each test a device of its own (`vk`, as vkh_init
// makes it) and shuts it down after the test.
class vkh_test : public ::testing::Test {
 protected:
  vkh_context vk;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(vkh_init(vk, err)) << err;
  }
  void TearDown() override { vkh_shutdown(vk); }
};
