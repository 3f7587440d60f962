// Graphics pipelines for tests, written once: vertex and fragment stages
// (and a geometry stage when given; entry point "main"), triangle lists, one
// viewport and scissor, fill without culling, one sample, no blending, and
// dynamic rendering into the colour (and depth) formats a test names. What
// tests vary between them (vertex input, targets, write masks, depth state,
// dynamic states) is a field; everything else stays as every test wants it.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct vkh_pipeline_info {
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule fragment = VK_NULL_HANDLE;
  VkShaderModule geometry = VK_NULL_HANDLE;  // none when null
  const VkSpecializationInfo *fragment_specialization = nullptr;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  // Vertex input; both empty: none (the shaders make their own vertices).
  std::vector<VkVertexInputBindingDescription> vertex_bindings;
  std::vector<VkVertexInputAttributeDescription> vertex_attributes;
  // One colour attachment per format, location i = colors[i].
  std::vector<VkFormat> colors;
  std::vector<VkColorComponentFlags> write_masks;  // per colour target; empty: all four components
  VkFormat depth = VK_FORMAT_UNDEFINED;
  // Left out of the create-info when null.
  const VkPipelineDepthStencilStateCreateInfo *depth_stencil = nullptr;
  std::vector<VkDynamicState> dynamic = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  // Without dynamic viewport and scissor: the fixed ones.
  VkViewport viewport{};
  VkRect2D scissor{};
};

// One stream of vec2 positions: binding 0, 8 bytes a vertex, location 0.
void vkh_vec2_stream(vkh_pipeline_info &info);

VkResult vkh_graphics_pipeline(VkDevice dev, const vkh_pipeline_info &info, VkPipeline &out);

// A module from SPIR-V words (`bytes` long); VK_NULL_HANDLE when creation fails.
VkShaderModule vkh_shader_module(VkDevice dev, const uint32_t *code, size_t bytes);
