// Graphics pipelines for tests (see vkh_pipeline.h).
#include "support/vkh_pipeline.h"

#include <algorithm>

// Builds the graphics pipelines and shader modules tests draw with, from one plain description. A
// test fills in a vkh_pipeline_info, with a helper for the common position-only vertex layout, and
// the builder turns it into a chain of Vulkan create-infos around fixed defaults. Nothing is kept
// between calls, so the caller owns each handle it gets back and destroys it on the same device.
void vkh_vec2_stream(vkh_pipeline_info &info) {
  // Both lists are assigned, not appended to, so vertex input set earlier is lost; further streams
  // have to be added after this call.
  info.vertex_bindings = {{0, 8, VK_VERTEX_INPUT_RATE_VERTEX}};
  info.vertex_attributes = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0}};
}

// Every create-info here points at locals or into `info`, which is enough because Vulkan reads
// them only during the create call. `info` must therefore stay unchanged until this returns, and
// its shader modules may be destroyed afterwards.
VkResult vkh_graphics_pipeline(VkDevice dev, const vkh_pipeline_info &info, VkPipeline &out) {
  VkPipelineShaderStageCreateInfo stages[3] = {};
  uint32_t count = 0;
  const auto stage = [&](VkShaderStageFlagBits which, VkShaderModule module) -> VkPipelineShaderStageCreateInfo & {
    // The array holds three entries and there are at most three calls. Without a geometry shader
    // the fragment stage takes index 1 and count ends at 2.
    VkPipelineShaderStageCreateInfo &s = stages[count++];
    s = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    s.stage = which;
    s.module = module;
    s.pName = "main";
    return s;
  };
  stage(VK_SHADER_STAGE_VERTEX_BIT, info.vertex);
  if (info.geometry) stage(VK_SHADER_STAGE_GEOMETRY_BIT, info.geometry);
  stage(VK_SHADER_STAGE_FRAGMENT_BIT, info.fragment).pSpecializationInfo = info.fragment_specialization;
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = uint32_t(info.vertex_bindings.size());
  vi.pVertexBindingDescriptions = info.vertex_bindings.data();
  vi.vertexAttributeDescriptionCount = uint32_t(info.vertex_attributes.size());
  vi.pVertexAttributeDescriptions = info.vertex_attributes.data();
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  const auto is_dynamic = [&](VkDynamicState d) {
    return std::find(info.dynamic.begin(), info.dynamic.end(), d) != info.dynamic.end();
  };
  // The counts stay 1 even when the state is dynamic; only the pointer may then be null. A test
  // that removes the dynamic viewport must fill in info.viewport, since its zero default has no
  // valid width.
  vp.pViewports = is_dynamic(VK_DYNAMIC_STATE_VIEWPORT) ? nullptr : &info.viewport;
  vp.scissorCount = 1;
  vp.pScissors = is_dynamic(VK_DYNAMIC_STATE_SCISSOR) ? nullptr : &info.scissor;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  std::vector<VkPipelineColorBlendAttachmentState> blend(info.colors.size());
  for (size_t i = 0; i < blend.size(); i++) {
    blend[i] = {};
    // A mask list shorter than the colours is allowed: with three colours and one mask, target 0
    // takes that mask and targets 1 and 2 write all components. Surplus masks are ignored.
    blend[i].colorWriteMask = i < info.write_masks.size()
                                  ? info.write_masks[i]
                                  : VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                        VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = uint32_t(blend.size());
  cb.pAttachments = blend.data();
  VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dy.dynamicStateCount = uint32_t(info.dynamic.size());
  dy.pDynamicStates = info.dynamic.data();
  // Chained through pNext, this stands in for a render pass, so the formats must match the
  // attachments used when drawing.
  VkPipelineRenderingCreateInfo rci{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rci.colorAttachmentCount = uint32_t(info.colors.size());
  rci.pColorAttachmentFormats = info.colors.data();
  rci.depthAttachmentFormat = info.depth;
  VkGraphicsPipelineCreateInfo gci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gci.pNext = &rci;
  gci.stageCount = count;
  gci.pStages = stages;
  gci.pVertexInputState = &vi;
  gci.pInputAssemblyState = &ia;
  gci.pViewportState = &vp;
  gci.pRasterizationState = &rs;
  gci.pMultisampleState = &ms;
  gci.pDepthStencilState = info.depth_stencil;
  gci.pColorBlendState = &cb;
  gci.pDynamicState = info.dynamic.empty() ? nullptr : &dy;
  gci.layout = info.layout;
  return vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gci, nullptr, &out);
}

// The size is in bytes, not words: 100 SPIR-V words are passed as 400.
VkShaderModule vkh_shader_module(VkDevice dev, const uint32_t *code, size_t bytes) {
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = bytes;
  ci.pCode = code;
  VkShaderModule m = VK_NULL_HANDLE;
  if (vkCreateShaderModule(dev, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  return m;
}
