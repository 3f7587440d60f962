// The plastic look's pipelines and the scene's small copy (see plastic_vk.h).
#include "nvn/vulkan/overlay/plastic_vk.h"

#include <vk_mem_alloc.h>

#include <cstdio>
#include <cstring>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_samplers.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "core/fatal/rt_fatal.h"

namespace {

// A failed creation of the copy's objects leaves the look half made; the run
// ends with the call and the place, as every other fatal Vulkan call does.
void pv_failed(const char *call, VkResult r, int line) {
  // On a lost device the fault report comes first, because rt_fatal_trace does not come back.
  if (r == VK_ERROR_DEVICE_LOST) vk_device_fault_report();
  rt_fatal_msg("%s failed: %d (%s:%d)\n", call, int(r), "runtime/nvn/vulkan/overlay/plastic_vk.cpp", line);
  rt_fatal_trace();
}
// Evaluates the call once and turns any result but VK_SUCCESS into a fatal stop. The text of the
// call and the line of the use go into the message, so the macro must stay a macro; a function
// would report its own line.
#define PV_CHECK(call)                                     \
  do {                                                     \
    const VkResult pv_r = (call);                          \
    if (pv_r != VK_SUCCESS) pv_failed(#call, pv_r, __LINE__); \
  } while (0)

// Set to 0 before the work starts and to 1 only at its end, so a failed first try is remembered
// and not repeated each frame.
int state = -1;  // -1 not tried, 0 failed, 1 ready
VkShaderModule m_vs = VK_NULL_HANDLE, m_fs = VK_NULL_HANDLE, m_bg_fs = VK_NULL_HANDLE, m_bg_vs = VK_NULL_HANDLE;
// The two sets live differently: the piece set is written once, since it always samples bg_view,
// while a background set is taken per recorded copy because the scene view is the caller's.
VkDescriptorSetLayout piece_set_layout = VK_NULL_HANDLE, bg_set_layout = VK_NULL_HANDLE;
VkPipelineLayout piece_layout = VK_NULL_HANDLE, bg_layout = VK_NULL_HANDLE;
VkPipeline bg_pipe = VK_NULL_HANDLE, piece_pipe = VK_NULL_HANDLE;
// The swapchain format piece_pipe was built for; a mismatch with the current one makes
// vk_plastic_draw build another pipeline.
VkFormat piece_fmt = VK_FORMAT_UNDEFINED;
VkImage bg_img = VK_NULL_HANDLE;
VmaAllocation bg_alloc = nullptr;
VkImageView bg_view = VK_NULL_HANDLE;
VkDescriptorPool pool = VK_NULL_HANDLE;
VkDescriptorSet piece_set = VK_NULL_HANDLE;

// The image extent, the render area, the viewport and the scissor of the copy all come from these
// two, so they must change together.
constexpr uint32_t kCopyW = 64, kCopyH = 32;

// The pieces sample the small copy in the vertex stage too, which the
// shared full-screen layouts do not offer.
void make_layout(VkShaderStageFlags sampler_stages, uint32_t push, VkDescriptorSetLayout *set,
                 VkPipelineLayout *layout) {
  VkDescriptorSetLayoutBinding b{};
  b.binding = 0;
  b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  b.descriptorCount = 1;
  b.stageFlags = sampler_stages;
  VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  li.bindingCount = 1;
  li.pBindings = &b;
  PV_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, nullptr, set));
  // One range from offset 0 for both stages. Vulkan wants a push to name every stage of the ranges
  // it touches, so the vkCmdPushConstants calls have to pass the same two flags. The piece block's
  // 112 bytes fit in the 128 that every Vulkan device offers.
  const VkPushConstantRange pr{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, push};
  VkPipelineLayoutCreateInfo pi{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pi.setLayoutCount = 1;
  pi.pSetLayouts = set;
  pi.pushConstantRangeCount = 1;
  pi.pPushConstantRanges = &pr;
  PV_CHECK(vkCreatePipelineLayout(g_vk.dev, &pi, nullptr, layout));
}

// The piece pipeline: a four-vertex strip per piece, premultiplied blending.
// (The background's is the shared full-screen pipeline.)
VkPipeline make_pipeline(VkShaderModule vs, VkShaderModule fs, VkPipelineLayout layout, VkFormat colour) {
  VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                           {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  st[0].module = vs;
  st[0].pName = "main";
  st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  st[1].module = fs;
  st[1].pName = "main";
  // Left empty: no vertex buffer is bound, so the vertex shader has to make the four corners
  // without attributes.
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are given here. The rectangles are dynamic state, so each draw must be
  // preceded by setting both.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // No culling, so a strip is drawn whichever way its corners wind.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState att{};
  att.colorWriteMask = 0xf;
  // Premultiplied: the shader has already multiplied colour by coverage.
  att.blendEnable = VK_TRUE;
  // Result = source + destination * (1 - alpha). White at coverage 0.25 leaves the shader as 0.25;
  // over a destination of 0.8 it gives 0.25 + 0.6 = 0.85. A source factor of SRC_ALPHA would apply
  // the coverage twice.
  att.srcColorBlendFactor = att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  att.dstColorBlendFactor = att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  att.colorBlendOp = att.alphaBlendOp = VK_BLEND_OP_ADD;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &att;
  // The vertex input state must stay last: without dyn_vertex the count below is 2, which cuts it
  // off and leaves the empty static state in force.
  const VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_VERTEX_INPUT_EXT};
  VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dy.dynamicStateCount = g_vk.dyn_vertex ? 3 : 2;
  dy.pDynamicStates = dyn;
  // Dynamic rendering: the pipeline names its attachment format instead of a render pass, so it
  // only fits passes whose colour attachment has this format. The pointer to the parameter is
  // needed only until the create call returns.
  VkPipelineRenderingCreateInfo rci{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rci.colorAttachmentCount = 1;
  rci.pColorAttachmentFormats = &colour;
  VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gi.pNext = &rci;
  gi.stageCount = 2;
  gi.pStages = st;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vp;
  gi.pRasterizationState = &rs;
  gi.pMultisampleState = &ms;
  gi.pColorBlendState = &cb;
  gi.pDynamicState = &dy;
  gi.layout = layout;
  VkPipeline p = VK_NULL_HANDLE;
  // Not PV_CHECK: a failed piece pipeline is logged and returned as null, and the caller skips its
  // draw instead of ending the run.
  if (vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &gi, nullptr, &p) != VK_SUCCESS) {
    fprintf(stderr, "[plastic] pipeline failed\n");
    return VK_NULL_HANDLE;
  }
  return p;
}

// Points binding 0 of the set at the view. The view's image must be in the GENERAL layout when a
// shader reads it. With `recorded` the write takes its place in the recorder's stream; without it
// the write happens at once, so no pending command buffer may be using the set.
void set_sampled(VkDescriptorSet set, VkImageView view, bool recorded) {
  VkDescriptorImageInfo ii{vk_default_sampler(1), view, VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = set;
  w.dstBinding = 0;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &ii;
  // A frame's set may exist only in the recorder's ring yet.
  if (recorded)
    rec_UpdateDescriptorSets(1, &w);
  else
    vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, nullptr);
}

// A pipeline made with dynamic vertex input has no usable static one, so the state must be set
// before every draw, even when it is empty. Without dyn_vertex the pipelines do not carry that
// state and nothing is recorded.
void empty_vertex_input(VkCommandBuffer cmd, bool recorded) {
  if (!g_vk.dyn_vertex) return;
  if (recorded)
    rec_CmdSetVertexInputEXT(cmd, 0, nullptr, 0, nullptr);
  else
    g_vk.cmd_set_vertex_input(cmd, 0, nullptr, 0, nullptr);
}

}  // namespace

// The order matters: layouts before the pipeline and the set that use them, the image before its
// view, the view before the descriptor write. A failed object call ends the run; only a missing
// background pipeline makes this return false, and the rest is still built then.
bool vk_plastic_init(void) {
  if (state >= 0) return state == 1;
  state = 0;
  m_vs = vk_builtin_shader("plastic.vert");
  m_fs = vk_builtin_shader("plastic.frag");
  m_bg_fs = vk_builtin_shader("plastic_bg.frag");
  m_bg_vs = vk_builtin_shader("post.vert");
  make_layout(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, kPlasticPushBytes, &piece_set_layout,
              &piece_layout);
  // The 16 bytes are the four floats of `uv` that vk_plastic_bg pushes.
  vk_sampler_pass_layouts(1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 16, &bg_set_layout, &bg_layout);
  bg_pipe = vk_fullscreen_pipeline(m_bg_vs, m_bg_fs, bg_layout, VK_FORMAT_R8G8B8A8_UNORM);
  if (!bg_pipe) fprintf(stderr, "[plastic] pipeline failed\n");

  VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {kCopyW, kCopyH, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Written as a colour attachment, read by the piece shaders as a sampled image, and a transfer
  // source for reading it back.
  ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  PV_CHECK(vmaCreateImage(g_vk.vma, &ii, &ai, &bg_img, &bg_alloc, nullptr));
  // Recorded into the upload commands. Nothing here moves the image to another layout afterwards:
  // the attachment and the descriptor both name GENERAL.
  vk_image_init_layout(vk_upload_cmd(), bg_img, VK_IMAGE_ASPECT_COLOR_BIT);
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = bg_img;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = ii.format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  PV_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &bg_view));
  // Room for exactly one set with one sampler, the piece set. The background's sets come from
  // vk_alloc_set.
  const VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
  VkDescriptorPoolCreateInfo pi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pi.maxSets = 1;
  pi.poolSizeCount = 1;
  pi.pPoolSizes = &ps;
  PV_CHECK(vkCreateDescriptorPool(g_vk.dev, &pi, nullptr, &pool));
  VkDescriptorSetAllocateInfo si{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  si.descriptorPool = pool;
  si.descriptorSetCount = 1;
  si.pSetLayouts = &piece_set_layout;
  PV_CHECK(vkAllocateDescriptorSets(g_vk.dev, &si, &piece_set));
  // Written directly, not through the recorder: the set was just allocated, so no command buffer
  // can refer to it yet.
  set_sampled(piece_set, bg_view, false);
  state = bg_pipe ? 1 : 0;
  return state == 1;
}

VkImage vk_plastic_bg_image(void) { return bg_img; }

// Draws one full-screen triangle that samples the scene into the 64 x 32 image, between suspending
// and resuming the frame's own rendering, since rendering scopes cannot nest.
void vk_plastic_bg(VkImageView scene, const float uv[4]) {
  // Must come before the suspend, or an early return would leave the frame suspended. The pipeline
  // test also covers a call before init.
  if (!scene || !bg_pipe) return;
  vk_frame_suspend();
  VkCommandBuffer cb = vk_cmd();
  VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = bg_view;
  ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
  // The old pixels need no loading, because the triangle covers the whole render area.
  ca.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {kCopyW, kCopyH}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  rec_CmdBeginRendering(cb, &ri);
  const VkDescriptorSet set = vk_alloc_set(bg_set_layout);
  set_sampled(set, scene, true);
  rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, bg_pipe);
  rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, bg_layout, 0, 1, &set, 0, nullptr);
  const VkViewport v{0, 0, float(kCopyW), float(kCopyH), 0, 1};
  const VkRect2D s{{0, 0}, {kCopyW, kCopyH}};
  rec_CmdSetViewport(cb, 0, 1, &v);
  rec_CmdSetScissor(cb, 0, 1, &s);
  rec_CmdPushConstants(cb, bg_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, uv);
  empty_vertex_input(cb, true);
  rec_CmdDraw(cb, 3, 1, 0, 0);
  rec_CmdEndRendering(cb);
  // Makes the finished copy visible to the piece shaders that sample it later. It stands after the
  // end of the rendering scope, so it orders the whole copy.
  vk_full_barrier(cb);
  vk_frame_resume();
}

// Records straight into `cmd` with plain Vulkan calls, unlike the background copy, which goes
// through the recorder.
void vk_plastic_draw(VkCommandBuffer cmd, const void *push, uint32_t len, int sx, int sy, int sw, int sh, float fb_w,
                     float fb_h, bool, int repeat) {
  if (!m_vs || !m_fs || !piece_layout || !cmd) return;
  const VkFormat fmt = VkFormat(g_vk.sc_format);
  if (!piece_pipe || fmt != piece_fmt) {
    // The old pipeline may still be in a submitted frame; it is left alive.
    piece_pipe = make_pipeline(m_vs, m_fs, piece_layout, fmt);
    // UNDEFINED after a failure, and piece_pipe is then null, so the next piece tries again.
    piece_fmt = piece_pipe ? fmt : VK_FORMAT_UNDEFINED;
    if (!piece_pipe) return;
  }
  // A scissor without area would show nothing, and a negative size cast to uint32_t would become a
  // huge one.
  if (sw <= 0 || sh <= 0) return;
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, piece_pipe);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, piece_layout, 0, 1, &piece_set, 0, nullptr);
  const VkViewport v = vk_sc_viewport(0, 0, fb_w, fb_h);
  const VkRect2D s = vk_sc_rect(sx, sy, uint32_t(sw), uint32_t(sh));
  vkCmdSetViewport(cmd, 0, 1, &v);
  vkCmdSetScissor(cmd, 0, 1, &s);
  // Starts as zeros, so a short push leaves the rest zero: with len 64, block[0] to block[15] are
  // the caller's and block[16] to block[27] are 0. Longer input is cut at 112 bytes.
  float block[kPlasticPushBytes / 4] = {};
  const uint32_t n = len < kPlasticPushBytes ? len : kPlasticPushBytes;
  memcpy(block, push, n);
  // Index 27 is the last of the 28 floats (bytes 108 to 111). It overwrites what the caller put
  // there, and only when a full block was passed.
  if (n == kPlasticPushBytes) block[27] = float(g_vk.prerotation);
  vkCmdPushConstants(cmd, piece_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, kPlasticPushBytes,
                     block);
  empty_vertex_input(cmd, false);
  // Zero or a negative count still draws once. Each repeat blends over the last: at alpha 0.5 one
  // draw keeps half of what lies below, two keep a quarter.
  for (int i = 0; i < (repeat > 0 ? repeat : 1); i++) vkCmdDraw(cmd, 4, 1, 0, 0);
}
