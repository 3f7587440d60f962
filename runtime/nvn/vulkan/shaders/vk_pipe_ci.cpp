/*
 * Fills graphics pipeline create infos from pipeline keys, makes the descriptor set and pipeline
 * layouts of programs, and destroys the records together with their Vulkan objects. make_layout
 * has to run on a program before pipe_ci_fill, which copies the finished layout and modules out of
 * it. The heap chunk set layout is the one object shared between programs: it is cached here under
 * a lock, tied to the device's serial, and skipped when a single program is destroyed.
 */
#include "nvn/vulkan/shaders/vk_pipe_ci.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(vlog, "[vk] ");

namespace {

// The chunk layout belongs to the device it was made on.
std::mutex g_chunk_lock;
// Owned by this cache; a program's set_layouts may hold a copy of the handle but must not destroy
// it.
VkDescriptorSetLayout gc_layout = VK_NULL_HANDLE;
uint64_t g_chunk_serial = 0;

// Unknown blend codes, logged once each (codes 0..255 are remembered; any
// larger code is logged every time, which no game state produces).
std::atomic<uint8_t> g_blend_warned[256];

// Byte 0 is the lowest: byte 1 of 0x0605 is 6.
uint8_t byte_of(uint64_t v, int i) { return uint8_t(v >> (8 * i)); }

// A chunk shift of 0 means the heap is not split into chunks. Compute keeps its result in the
// vertex slot, so that is the only one tested for it. A geometry stage counts only when its access
// value is exactly 1, where the others count for any nonzero value.
bool uses_chunks(const program_rec *p, bool compute) {
  if (!gc_chunk_shift()) return false;
  if (p->vs && p->vs->gmem_access) return true;
  if (compute) return false;
  if (p->fs && p->fs->gmem_access) return true;
  return p->gs && p->gs->gmem_access == 1;
}

}  // namespace

VkBlendFactor blend_factor(uint32_t code) {
  switch (code) {
    case 1: return VK_BLEND_FACTOR_ZERO;
    case 2: return VK_BLEND_FACTOR_ONE;
    case 3: return VK_BLEND_FACTOR_SRC_COLOR;
    case 4: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 5: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 6: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 7: return VK_BLEND_FACTOR_DST_ALPHA;
    case 8: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 9: return VK_BLEND_FACTOR_DST_COLOR;
    case 10: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case 11: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case 16: return VK_BLEND_FACTOR_SRC1_COLOR;
    case 17: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR;
    case 18: return VK_BLEND_FACTOR_SRC1_ALPHA;
    case 19: return VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA;
    case 97: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 98: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case 99: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
    case 100: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
    default:
      // The exchange returns the old mark, so only the first thread to meet a code logs it. The
      // range test comes first and keeps the index inside the array.
      if (code >= 256 || !g_blend_warned[code].exchange(1, std::memory_order_relaxed))
        vlog("unknown blend factor %#x\n", code);
      return VK_BLEND_FACTOR_ONE;
  }
}

// Add is the fallback for every other code, with no log line, unlike the factors.
VkBlendOp blend_op(uint32_t code) {
  switch (code) {
    case 2: return VK_BLEND_OP_SUBTRACT;
    case 3: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case 4: return VK_BLEND_OP_MIN;
    case 5: return VK_BLEND_OP_MAX;
    default: return VK_BLEND_OP_ADD;
  }
}

// The result points into *ci and into the record's key. Neither may be moved, copied or freed
// before the pipeline has been created.
void pipe_ci_fill(pipe_ci *ci, const pipeline_rec *pipeline) {
  // Fields not set below stay null or zero, and several states further down rely on that.
  std::memset(ci, 0, sizeof *ci);
  const pipeline_key &k = pipeline->key;
  const program_rec *p = k.program;
  const bool dynamic_vertex = g_vk.dyn_vertex != 0;

  // Stages.
  uint32_t n = 0;
  VkPipelineShaderStageCreateInfo *s = ci->stages;
  s[n] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  s[n].stage = VK_SHADER_STAGE_VERTEX_BIT;
  s[n].module = p->vs_mod;
  s[n].pName = "main";
  n++;
  s[n] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  s[n].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  // With early tests, depth would be tested and written before the shader's alpha decides the
  // coverage, so the module without them is taken where the program has one.
  s[n].module = k.alpha_to_coverage && p->fs_late_mod ? p->fs_late_mod : p->fs_mod;
  s[n].pName = "main";
  if (k.recolour) {
    // Sets specialization constant 100 to 1. Without recolour no specialization is passed and the
    // shader keeps its default.
    ci->spec_value = 1;
    ci->spec_entry = {100, 0, sizeof(uint32_t)};
    ci->spec = {1, &ci->spec_entry, sizeof ci->spec_value, &ci->spec_value};
    s[n].pSpecializationInfo = &ci->spec;
  }
  n++;
  if (p->gs_mod) {
    s[n] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    s[n].stage = VK_SHADER_STAGE_GEOMETRY_BIT;
    s[n].module = p->gs_mod;
    s[n].pName = "main";
    n++;
  }

  // Vertex input, unless it is dynamic.
  if (!dynamic_vertex) {
    VkPipelineVertexInputStateCreateInfo &vi = ci->vertex_input;
    vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    uint32_t na = 0, nb = 0, nd = 0;
    // Entries are packed while the location numbers are kept: a mask of 0b101 gives two entries,
    // for locations 0 and 2.
    for (uint32_t j = 0; j < PIPE_MAX_ATTRS; j++)
      if (k.attr_mask & (1u << j)) ci->attrs[na++] = {j, k.attr_binding[j], VkFormat(k.attr_fmt[j]), k.attr_off[j]};
    for (uint32_t m = 0; m < PIPE_MAX_BINDINGS; m++) {
      if (!(k.binding_mask & (1u << m))) continue;
      // Divisor 0 steps per vertex and any other value per instance. One step per instance is
      // Vulkan's default, so only divisors of 2 and up need an entry of their own.
      ci->bindings[nb++] = {m, k.stride[m], k.divisor[m] ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
      if (k.divisor[m] >= 2 && g_vk.divisor) ci->divisors[nd++] = {m, k.divisor[m]};
    }
    vi.vertexAttributeDescriptionCount = na;
    vi.pVertexAttributeDescriptions = ci->attrs;
    vi.vertexBindingDescriptionCount = nb;
    vi.pVertexBindingDescriptions = ci->bindings;
    // Chained only when it has entries, since Vulkan requires this struct's count to be above
    // zero.
    if (nd) {
      ci->divisor_state = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT};
      ci->divisor_state.vertexBindingDivisorCount = nd;
      ci->divisor_state.pVertexBindingDivisors = ci->divisors;
      vi.pNext = &ci->divisor_state;
    }
  }

  ci->input_assembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ci->input_assembly.topology = k.topology == 0   ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                                : k.topology == 1 ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                                                  : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

  ci->viewport = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The viewport and scissor pointers stay null, which Vulkan allows only while both are among the
  // dynamic states.
  ci->viewport.viewportCount = 1;
  ci->viewport.scissorCount = 1;

  ci->raster = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  // A vertex-only program discards every primitive before rasterization, so its empty fragment
  // shader never runs.
  ci->raster.rasterizerDiscardEnable = p->vertex_only ? VK_TRUE : VK_FALSE;
  ci->raster.polygonMode = k.polygon_fill ? VK_POLYGON_MODE_FILL : VK_POLYGON_MODE_LINE;
  ci->raster.lineWidth = 1.0f;

  ci->multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // A sample count of 0 in the key means one sample.
  ci->multisample.rasterizationSamples = VkSampleCountFlagBits(k.samples ? k.samples : 1);
  ci->multisample.alphaToCoverageEnable = k.alpha_to_coverage ? VK_TRUE : VK_FALSE;

  ci->depth_stencil = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};

  // Bounds the loop to the size of the attachment arrays, and the same count goes to the blend and
  // rendering state, which must agree.
  const uint32_t nc = k.ncolor > PIPE_MAX_COLOR ? PIPE_MAX_COLOR : k.ncolor;
  for (uint32_t i = 0; i < nc; i++) {
    VkPipelineColorBlendAttachmentState &a = ci->blend_attachments[i];
    // Set before the blend test, because the write mask applies to attachments without blending
    // too.
    a.colorWriteMask = k.write_mask[i] & 0xf;
    if (!(k.blend_mask & (1u << i))) continue;
    // Bytes 1 to 4 are the factors and 5 and 6 the operations; byte 0 is not read.
    // 0x01010102060500 gives source alpha and one minus source alpha for colour, one and zero for
    // alpha, and add for both.
    const uint64_t b = k.blend[i];
    a.blendEnable = VK_TRUE;
    a.srcColorBlendFactor = blend_factor(byte_of(b, 1));
    a.dstColorBlendFactor = blend_factor(byte_of(b, 2));
    a.srcAlphaBlendFactor = blend_factor(byte_of(b, 3));
    a.dstAlphaBlendFactor = blend_factor(byte_of(b, 4));
    a.colorBlendOp = blend_op(byte_of(b, 5));
    a.alphaBlendOp = blend_op(byte_of(b, 6));
  }
  ci->blend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  ci->blend.attachmentCount = nc;
  ci->blend.pAttachments = ci->blend_attachments;

  // The whole list is copied, and the count below decides how much of it applies, depending on
  // whether vertex input is dynamic.
  std::memcpy(ci->dynamic_states, kPipeDynamicStates, sizeof kPipeDynamicStates);
  ci->dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  ci->dynamic.dynamicStateCount = pipe_dynamic_state_count(dynamic_vertex);
  ci->dynamic.pDynamicStates = ci->dynamic_states;

  ci->rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  ci->rendering.colorAttachmentCount = nc;
  // Points straight into the key, whose formats must therefore have the size and values of
  // VkFormat.
  ci->rendering.pColorAttachmentFormats = reinterpret_cast<const VkFormat *>(k.color_fmt);
  ci->rendering.depthAttachmentFormat = VkFormat(k.depth_fmt);
  ci->rendering.stencilAttachmentFormat = VkFormat(k.stencil_fmt);

  VkGraphicsPipelineCreateInfo &g = ci->info;
  g = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  // Dynamic rendering: the formats chained here take the place of a render pass, which stays null.
  g.pNext = &ci->rendering;
  g.stageCount = n;
  g.pStages = ci->stages;
  g.pVertexInputState = dynamic_vertex ? nullptr : &ci->vertex_input;
  g.pInputAssemblyState = &ci->input_assembly;
  g.pViewportState = &ci->viewport;
  g.pRasterizationState = &ci->raster;
  g.pMultisampleState = &ci->multisample;
  g.pDepthStencilState = &ci->depth_stencil;
  g.pColorBlendState = &ci->blend;
  g.pDynamicState = &ci->dynamic;
  g.layout = p->layout;
  g.basePipelineIndex = -1;
}

VkDescriptorSetLayout gmem_chunk_layout_make(void) {
  std::lock_guard<std::mutex> lock(g_chunk_lock);
  const uint64_t serial = vk_device_serial();
  // A handle made on an earlier device is not reused; it is overwritten by a new one.
  if (gc_layout && g_chunk_serial == serial) return gc_layout;
  VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
  // The geometry bit is added only where the device has that stage.
  if (g_vk.geometry) stages |= VK_SHADER_STAGE_GEOMETRY_BIT;
  VkDescriptorSetLayoutBinding b[256];
  uint32_t n = 0;
  // The lazy form has a fixed shape, binding 0 uniform and 1 to 5 storage. The other has one
  // storage buffer per chunk, cut off at the 256 entries the array holds.
  if (maxwell_gmem_lazy) {
    for (uint32_t i = 0; i < 6; i++)
      b[n++] = {i, i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, stages, nullptr};
  } else {
    const int count = gc_count();
    for (int i = 0; i < count && n < 256; i++)
      b[n++] = {uint32_t(i), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, stages, nullptr};
  }
  VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  ci.bindingCount = n;
  ci.pBindings = b;
  VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &ci, NULL, &gc_layout));
  g_chunk_serial = serial;
  return gc_layout;
}

void gmem_chunk_layout_destroy(void) {
  std::lock_guard<std::mutex> lock(g_chunk_lock);
  // A layout from another device is only forgotten, since it cannot be destroyed through this one.
  if (gc_layout && g_vk.dev && g_chunk_serial == vk_device_serial())
    vkDestroyDescriptorSetLayout(g_vk.dev, gc_layout, nullptr);
  gc_layout = VK_NULL_HANDLE;
  g_chunk_serial = 0;
}

// The position in set_layouts is the set number. Sets 0 and 1 belong to the first two stages, 2 to
// the heap chunks and 3 to the geometry stage. Compute has only set 0, so its chunks land at set
// 1.
VkPipelineLayout make_layout(program_rec *r, int set_count, VkShaderStageFlags first_stages,
                             VkShaderStageFlags second_stages) {
  const bool compute = set_count == 1;
  const size_t nb = size_t(r->nbindings < 0 ? 0 : r->nbindings);
  int n = 0;
  r->set_layouts[n++] = vk_set_layout(r->bindings, nb, 0, first_stages);
  if (!compute) r->set_layouts[n++] = vk_set_layout(r->bindings, nb, 1, second_stages);
  const bool chunks = uses_chunks(r, compute);
  const bool geometry = !compute && r->gs;
  // Without chunks, a geometry program still needs something at set 2, or its own bindings would
  // slide from set 3 down to 2.
  if (chunks)
    r->set_layouts[n++] = gmem_chunk_layout_make();
  else if (geometry)
    r->set_layouts[n++] = vk_set_layout(r->bindings, nb, 2, 0);
  if (geometry) r->set_layouts[n++] = vk_set_layout(r->bindings, nb, 3, VK_SHADER_STAGE_GEOMETRY_BIT);

  VkPushConstantRange ranges[2];
  uint32_t nr = 0;
  if (!compute) {
    // Lazy chunks use one 64-byte range seen by both stages instead of a range for each.
    if (chunks && maxwell_gmem_lazy) {
      ranges[nr++] = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 64};
    } else {
      if (r->vs && r->vs->push_count)
        ranges[nr++] = {VK_SHADER_STAGE_VERTEX_BIT, 0, 4u * r->vs->push_count};
      // The fragment range starts at its own base: 5 vertex words and a base of 20 give bytes 0 to
      // 19 to the vertex stage and the rest to the fragment stage. Compute gets no push constants.
      if (r->fs && r->fs->push_count)
        ranges[nr++] = {VK_SHADER_STAGE_FRAGMENT_BIT, r->fs->push_base, 4u * r->fs->push_count};
    }
  }
  VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  ci.setLayoutCount = uint32_t(n);
  ci.pSetLayouts = r->set_layouts;
  ci.pushConstantRangeCount = nr;
  ci.pPushConstantRanges = ranges;
  VkPipelineLayout l = VK_NULL_HANDLE;
  VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l));
  r->layout = l;
  return l;
}

namespace {

// The handles are not cleared, so the record must be freed right after. Vulkan also requires that
// no pending GPU work still uses these objects.
void destroy_program_objects(program_rec *p) {
  VkDevice d = g_vk.dev;
  for (VkShaderModule m : {p->vs_mod, p->fs_mod, p->gs_mod, p->fs_late_mod})
    if (m) vkDestroyShaderModule(d, m, nullptr);
  // Unused entries are null, and the shared chunk layout is left to gmem_chunk_layout_destroy.
  for (VkDescriptorSetLayout l : p->set_layouts)
    if (l && l != gc_layout) vkDestroyDescriptorSetLayout(d, l, nullptr);
  if (p->layout) vkDestroyPipelineLayout(d, p->layout, nullptr);
}

}  // namespace

// The record goes back through free, so it must have come from malloc or calloc.
void program_rec_destroy(program_rec *p) {
  if (!p) return;
  destroy_program_objects(p);
  maxwell_free(p->vs);
  maxwell_free(p->fs);
  maxwell_free(p->gs);
  free(p);
}

void compute_rec_destroy(compute_rec *r) {
  if (!r) return;
  destroy_program_objects(&r->prog);
  if (r->pipeline) vkDestroyPipeline(g_vk.dev, r->pipeline, nullptr);
  if (r->fold_mod) vkDestroyShaderModule(g_vk.dev, r->fold_mod, nullptr);
  // Bounded by the array size as well as the count, so an overlarge count cannot read past the
  // slots.
  for (int i = 0; i < r->nfolds && i < CS_MAX_FOLDS; i++)
    if (r->folds[i].pipeline) vkDestroyPipeline(g_vk.dev, r->folds[i].pipeline, nullptr);
  // translate_compute stores one result in both slots; the comparison prevents a double free.
  if (r->result != r->prog.vs) maxwell_free(r->result);
  maxwell_free(r->prog.vs);
  free(r);
}

// Only the pipeline is released; the program its key points to is not owned by this record.
void pipeline_rec_destroy(pipeline_rec *p) {
  if (!p) return;
  if (p->pipeline) vkDestroyPipeline(g_vk.dev, p->pipeline, nullptr);
  free(p);
}
