// From records to Vulkan objects: a program's descriptor-set and pipeline
// layouts, the shared layout of the guest-memory chunk set, and the whole
// graphics-pipeline create-info of a pipeline key.
//
// Set numbers agree with the translated programs' declarations
// (shader_resources.h): a graphics program has sets 0 (vertex) and 1
// (fragment), set 2 for the guest-memory chunks (or an empty placeholder
// when a geometry stage needs set 3), and set 3 for a geometry stage; a
// compute program has set 0 and, when it uses them, the chunks as set 1.
#pragma once

#include <vulkan/vulkan.h>

#include "nvn/vulkan/shaders/vk_pipe_key.h"

// The create-info of one graphics pipeline with every structure and array
// it points to. It points into itself, into the record's key (formats) and
// into the program (modules, layout): filled in place, never copied, valid
// as long as the pipeline record.
struct pipe_ci {
  VkGraphicsPipelineCreateInfo info;
  VkPipelineShaderStageCreateInfo stages[3];
  VkSpecializationMapEntry spec_entry;
  VkSpecializationInfo spec;
  uint32_t spec_value;
  VkPipelineVertexInputStateCreateInfo vertex_input;
  VkVertexInputAttributeDescription attrs[PIPE_MAX_ATTRS];
  VkVertexInputBindingDescription bindings[PIPE_MAX_BINDINGS];
  VkVertexInputBindingDivisorDescriptionEXT divisors[PIPE_MAX_BINDINGS];
  VkPipelineVertexInputDivisorStateCreateInfoEXT divisor_state;
  VkPipelineInputAssemblyStateCreateInfo input_assembly;
  VkPipelineViewportStateCreateInfo viewport;
  VkPipelineRasterizationStateCreateInfo raster;
  VkPipelineMultisampleStateCreateInfo multisample;
  VkPipelineDepthStencilStateCreateInfo depth_stencil;
  VkPipelineColorBlendAttachmentState blend_attachments[PIPE_MAX_COLOR];
  VkPipelineColorBlendStateCreateInfo blend;
  VkDynamicState dynamic_states[18];
  VkPipelineDynamicStateCreateInfo dynamic;
  VkPipelineRenderingCreateInfo rendering;
};

// The dynamic states of every pipeline that draws in the game's passes (the
// draws' pipelines and the clear pipelines): the draw path sets all of them
// before a draw. The last one, the vertex input, only where the device has
// dynamic vertex input.
inline constexpr VkDynamicState kPipeDynamicStates[18] = {
    VK_DYNAMIC_STATE_VIEWPORT,
    VK_DYNAMIC_STATE_SCISSOR,
    VK_DYNAMIC_STATE_DEPTH_BIAS,
    VK_DYNAMIC_STATE_BLEND_CONSTANTS,
    VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
    VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
    VK_DYNAMIC_STATE_STENCIL_REFERENCE,
    VK_DYNAMIC_STATE_CULL_MODE,
    VK_DYNAMIC_STATE_FRONT_FACE,
    VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
    VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
    VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
    VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
    VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
    VK_DYNAMIC_STATE_STENCIL_OP,
    VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
    VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    VK_DYNAMIC_STATE_VERTEX_INPUT_EXT,
};
inline uint32_t pipe_dynamic_state_count(bool dynamic_vertex) { return dynamic_vertex ? 18 : 17; }

// Fills the create-info from the pipeline record's key and its program.
void pipe_ci_fill(pipe_ci *ci, const pipeline_rec *pipeline);

// NVN blend function code to Vulkan blend factor; an unknown code gives ONE
// and logs "[vk] unknown blend factor" once for that code.
VkBlendFactor blend_factor(uint32_t code);
// NVN blend equation code to Vulkan blend operation (2 subtract, 3 reverse
// subtract, 4 min, 5 max, anything else add).
VkBlendOp blend_op(uint32_t code);

// Builds the record's descriptor-set layouts and pipeline layout from its
// reflected bindings and translation results: set count 2 with VERTEX and
// FRAGMENT for a program_rec, 1 with COMPUTE (and 0) for a compute_rec's
// program part. Returns the pipeline layout; failure is fatal.
VkPipelineLayout make_layout(program_rec *record, int set_count, VkShaderStageFlags first_stages,
                             VkShaderStageFlags second_stages);

// The shared descriptor-set layout of the guest-memory chunk buffers, made
// once per device: lazily imported chunks get 6 bindings (0 a uniform
// buffer, 1..5 storage buffers), eager ones one storage buffer per chunk.
VkDescriptorSetLayout gmem_chunk_layout_make(void);

// Destroys what a record made on the device and frees it, for a device that
// is about to go (tests and tools; the runtime keeps its records for the
// process). The shared chunk layout is left alone; gmem_chunk_layout_destroy
// destroys it.
void program_rec_destroy(program_rec *program);
void compute_rec_destroy(compute_rec *record);
void pipeline_rec_destroy(pipeline_rec *pipeline);
void gmem_chunk_layout_destroy(void);
