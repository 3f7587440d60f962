// One scripted frame recorded through the rec_ functions: clears, copies, a
// blit, a resolve, a dispatch, secondary commands, a pass with dynamic state
// and two draws with placeholder descriptor sets, and the readback. Every
// array handed to a rec_ function is overwritten right after the call. The
// frame's pixels are checked against their expected values, and the same
// frame made by two processes, the recorder thread on in one and off in the
// other, must give identical bytes. Validation (with synchronization
// validation) must stay silent throughout.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "rec_frame.comp.h"
#include "rec_frame.frag.h"
#include "rec_frame.vert.h"
#include "support/child_run.h"
#include "support/vk_harness.h"
#include "support/vkh_pipeline.h"
#include "vk_record_device.h"

namespace {

// The colour and depth images are 64x64, so a clip-space coordinate v lands at pixel (v + 1) * 32.
// The vertex positions and the probed pixels are worked out for this size.
constexpr uint32_t W = 64, H = 64;
// Each of these is the side of a square. The blit target is a quarter of the frame's width, and
// the resolve target has the size of the multisampled image because a resolve cannot scale.
constexpr uint32_t kCopyW = 32, kBlitW = 16, kResolveW = 16, kPatternW = 16;
// The number of 32-bit words in the storage buffer. A single dispatch group has to fill them all.
constexpr uint32_t kComputeN = 64;

// Where each part of the frame lands in the readback buffer.
constexpr VkDeviceSize kOffColour = 0;
// The parts follow each other without gaps: colour at 0, copy at 16384, blit at 20480, resolve at
// 21504, compute at 22528, fill at 22784. Since no two overlap, the copies into the readback
// buffer need no barriers between them.
constexpr VkDeviceSize kOffCopy = kOffColour + W * H * 4;
constexpr VkDeviceSize kOffBlit = kOffCopy + kCopyW * kCopyW * 4;
constexpr VkDeviceSize kOffResolve = kOffBlit + kBlitW * kBlitW * 4;
constexpr VkDeviceSize kOffCompute = kOffResolve + kResolveW * kResolveW * 4;
constexpr VkDeviceSize kOffFill = kOffCompute + kComputeN * 4;
// The last 64 bytes are the buffer filled by the secondary commands, which gives 22848 bytes in
// total.
constexpr VkDeviceSize kReadbackBytes = kOffFill + 64;

// Upload buffer layout: the copied pattern, then the vertices.
constexpr VkDeviceSize kUpPattern = 0;
// 16 * 16 texels of 4 bytes put the vertices at byte 1024. They take 56 bytes, so both parts fit
// in the 4096-byte upload buffer.
constexpr VkDeviceSize kUpVertices = kPatternW * kPatternW * 4;
const float kVertices[] = {
    // triangle: pixels 8..40, the half with x + y < 48
    -0.75f, -0.75f, 0.25f, -0.75f, -0.75f, 0.25f,
    // quad: pixels 16..48, drawn indexed with a vertex offset of 3
    -0.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f, -0.5f, 0.5f};
// Two triangles of the quad. With the vertex offset of 3 the indices select vertices 3, 4, 5 and
// 3, 5, 6, which skips the three vertices of the triangle.
const uint16_t kIndices[] = {0, 1, 2, 0, 2, 3};

// The channel values in these colours are multiples of 1/255, such as 0.2 = 51/255, so the
// expected bytes do not hang on how a driver rounds. This one reads back as 51,102,153,255.
const VkClearColorValue kClearA = {{0.2f, 0.4f, 0.6f, 1.0f}};   // whole image
const VkClearColorValue kClearC = {{0.0f, 0.6f, 0.2f, 1.0f}};   // attachment clear, 16x16 at 0,0
const VkClearColorValue kClearM = {{0.8f, 0.2f, 0.4f, 1.0f}};   // multisampled image
const float kTriangle[4] = {1.0f, 0.0f, 0.0f, 1.0f};
const float kQuad[4] = {0.0f, 0.0f, 1.0f, 1.0f};
constexpr uint32_t kFillWord = 0xC0FFEE11u;
constexpr uint32_t kComputeK = 7;

uint8_t unorm(float f) { return uint8_t(f * 255.0f + 0.5f); }
// The cast keeps the low 8 bits: byte 0 is 11, byte 1 is 48, and byte 7 is 270 - 256 = 14.
// Neighbouring bytes differ, so a shifted copy shows up.
uint8_t pattern_byte(uint32_t i) { return uint8_t(i * 37 + 11); }

// Every array argument comes from here; poison() overwrites it all right
// after each call, as a caller reusing its arrays would.
struct scratch {
  // Room for what is taken between two poison() calls. take() does not check the limit, so a
  // caller must stay within 4096 bytes.
  alignas(16) uint8_t bytes[4096];
  size_t used = 0;
  // Hands out n zeroed elements, so callers set just the fields that differ from zero; pNext,
  // flags and offsets are left null or 0. The memory is cleared here because poison() leaves 0xA5
  // in it. T must be a plain type for which all-zero bytes are a valid value.
  template <typename T>
  T *take(size_t n = 1) {
    // Rounds up to a multiple of 16: after a 4-byte value the next element starts at 16, not 4.
    // Together with the alignas this keeps 8-byte handles and pointers aligned.
    used = (used + 15) & ~size_t(15);
    T *p = reinterpret_cast<T *>(bytes + used);
    used += sizeof(T) * n;
    std::memset(static_cast<void *>(p), 0, sizeof(T) * n);
    return p;
  }
  // Ends the life of every pointer taken so far, and the next take() starts again at byte 0. A
  // structure that must survive a call has to be taken after the poison() that precedes it.
  void poison() {
    std::memset(bytes, 0xA5, sizeof bytes);
    used = 0;
  }
};

// Stands for a caller's own pipeline object: rec_CmdBindPipelineObj gets its address instead of a
// VkPipeline, and resolve_pipe reads the handle out of it.
struct pipe_object {
  VkPipeline pipeline;
};
// The cast is unchecked, so the pointer given to rec_CmdBindPipelineObj must be that of a
// pipe_object. The one used here is a member of the frame, which is never freed and so outlives
// any late lookup. The second argument is not needed.
VkPipeline resolve_pipe(const void *object, int) { return static_cast<const pipe_object *>(object)->pipeline; }

// Everything a scripted frame needs, built once by make_frame and reused by the tests in the
// process. There is one command buffer and one readback buffer, so a submission must have finished
// on the GPU before the next recording starts.
struct frame {
  vkh_context *vk = nullptr;
  vkh_image colour, depth, copy_dst, blit_dst, resolve_dst;
  VkImage msaa = VK_NULL_HANDLE;
  VkDeviceMemory msaa_mem = VK_NULL_HANDLE;
  vkh_buffer upload, vertices, indices, uniforms, storage, fill, readback;
  VkDescriptorSetLayout gfx_set_layout = VK_NULL_HANDLE, comp_set_layout = VK_NULL_HANDLE;
  VkPipelineLayout gfx_layout = VK_NULL_HANDLE, comp_layout = VK_NULL_HANDLE;
  pipe_object gfx{};
  VkPipeline comp = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE, secondary = VK_NULL_HANDLE;
  VkQueryPool queries = VK_NULL_HANDLE;
  VkSemaphore timeline = VK_NULL_HANDLE;
  // The timeline value of the latest submission. It goes up by one before each submit, since a
  // timeline semaphore may only be signalled with a larger value than it holds; the first
  // submission signals 1.
  uint64_t value = 0;
  // Empty while all is well. A failed step leaves its text here, and because the frame is shared,
  // later tests in the same process then stop at their first check of it.
  std::string error;
};

// Works only inside a function that returns bool and has a frame named f in scope. Any result but
// VK_SUCCESS counts as a failure, including positive ones such as VK_TIMEOUT from a wait.
#define FR_CHECK(call)                                                  \
  do {                                                                  \
    VkResult r_ = (call);                                               \
    if (r_ != VK_SUCCESS) {                                             \
      f.error = std::string(#call) + " failed: " + std::to_string(r_);  \
      return false;                                                     \
    }                                                                   \
  } while (0)

// Creates the 4-sample image that is the source of the resolve, binds memory to it and moves it to
// the GENERAL layout in a submission of its own. The image is cleared and resolved but never drawn
// to, so it needs no view.
bool make_msaa(frame &f) {
  VkDevice dev = f.vk->device;
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.extent = {kResolveW, kResolveW, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_4_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  FR_CHECK(vkCreateImage(dev, &ci, nullptr, &f.msaa));
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(dev, f.msaa, &req);
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  // Takes the first memory type the image allows, whatever its properties: the image is never
  // mapped, so host access does not matter.
  for (uint32_t i = 0; i < f.vk->memory.memoryTypeCount; i++)
    if (req.memoryTypeBits & (1u << i)) {
      ai.memoryTypeIndex = i;
      break;
    }
  FR_CHECK(vkAllocateMemory(dev, &ai, nullptr, &f.msaa_mem));
  FR_CHECK(vkBindImageMemory(dev, f.msaa, f.msaa_mem, 0));
  VkImage img = f.msaa;
  return vkh_submit(
      *f.vk,
      [&](VkCommandBuffer cb) {
        VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // UNDEFINED is right because the image has no contents to keep. The recorded clear and
        // resolve both name GENERAL as the layout, so no later transition is needed.
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = img;
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &b);
      },
      f.error);
}

// Builds the set layouts, pipeline layouts and the two pipelines. The create-info structures are
// reused for the second layout of each kind with just the differing pointers replaced, so the
// order of the assignments matters.
bool make_pipelines(frame &f) {
  VkDevice dev = f.vk->device;
  VkDescriptorSetLayoutBinding lb{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo dl{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  dl.bindingCount = 1;
  dl.pBindings = &lb;
  FR_CHECK(vkCreateDescriptorSetLayout(dev, &dl, nullptr, &f.gfx_set_layout));
  VkDescriptorSetLayoutBinding cbnd{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  dl.pBindings = &cbnd;
  FR_CHECK(vkCreateDescriptorSetLayout(dev, &dl, nullptr, &f.comp_set_layout));

  // 16 bytes for the vertex stage, of which record_frame sets the third float, the depth of the
  // draw. The compute layout below has 4 bytes for a single integer.
  VkPushConstantRange gpr{VK_SHADER_STAGE_VERTEX_BIT, 0, 16};
  VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &f.gfx_set_layout;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &gpr;
  FR_CHECK(vkCreatePipelineLayout(dev, &pl, nullptr, &f.gfx_layout));
  VkPushConstantRange cpr{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
  pl.pSetLayouts = &f.comp_set_layout;
  pl.pPushConstantRanges = &cpr;
  FR_CHECK(vkCreatePipelineLayout(dev, &pl, nullptr, &f.comp_layout));

  VkShaderModule vs = vkh_shader_module(dev, rec_frame_vert, sizeof rec_frame_vert);
  VkShaderModule fs = vkh_shader_module(dev, rec_frame_frag, sizeof rec_frame_frag);
  VkShaderModule cs = vkh_shader_module(dev, rec_frame_comp, sizeof rec_frame_comp);
  if (!vs || !fs || !cs) {
    f.error = "shader modules";
    return false;
  }

  VkComputePipelineCreateInfo cp{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  // Assigning the braced value also zeroes the remaining fields of the stage.
  cp.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  cp.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cp.stage.module = cs;
  cp.stage.pName = "main";
  cp.layout = f.comp_layout;
  FR_CHECK(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cp, nullptr, &f.comp));

  // Depth test, depth write, compare operation and the stencil settings are dynamic states in the
  // list below, so their zeros here have no effect.
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.maxDepthBounds = 1.0f;
  vkh_pipeline_info pi;
  pi.vertex = vs;
  pi.fragment = fs;
  pi.layout = f.gfx_layout;
  vkh_vec2_stream(pi);
  pi.colors = {VK_FORMAT_R8G8B8A8_UNORM};
  pi.depth = VK_FORMAT_D32_SFLOAT;
  pi.depth_stencil = &ds;
  // A pipeline ignores its own value for a state listed here, so the command buffer has to supply
  // it before a draw. record_frame sets each of these between the start of the pass and the first
  // draw; a state added here needs a matching call there.
  pi.dynamic = {
      VK_DYNAMIC_STATE_VIEWPORT,          VK_DYNAMIC_STATE_SCISSOR,
      VK_DYNAMIC_STATE_CULL_MODE,         VK_DYNAMIC_STATE_FRONT_FACE,
      VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY, VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
      VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE, VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
      VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE, VK_DYNAMIC_STATE_DEPTH_BIAS,
      VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE, VK_DYNAMIC_STATE_STENCIL_OP,
      VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
      VK_DYNAMIC_STATE_STENCIL_REFERENCE, VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
      VK_DYNAMIC_STATE_BLEND_CONSTANTS,
  };
  FR_CHECK(vkh_graphics_pipeline(dev, pi, f.gfx.pipeline));
  // A pipeline does not need its shader modules once it has been created.
  vkDestroyShaderModule(dev, vs, nullptr);
  vkDestroyShaderModule(dev, fs, nullptr);
  vkDestroyShaderModule(dev, cs, nullptr);
  return true;
}

// Creates the images, buffers, pipelines, command buffers, query pool and semaphore, and fills the
// host-written buffers. It stops at the first failure and leaves what was made so far in the
// frame. g_vk must already be filled in, which rec_device() does, because the command buffers come
// from its pool.
bool make_frame(vkh_context &vk, frame &f) {
  f.vk = &vk;
  VkDevice dev = vk.device;
  const VkImageUsageFlags xfer = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (!vkh_image_create(vk, VK_FORMAT_R8G8B8A8_UNORM, W, H, xfer | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, f.colour,
                        f.error) ||
      !vkh_image_create(vk, VK_FORMAT_D32_SFLOAT, W, H,
                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, f.depth,
                        f.error) ||
      !vkh_image_create(vk, VK_FORMAT_R8G8B8A8_UNORM, kCopyW, kCopyW, xfer, f.copy_dst, f.error) ||
      !vkh_image_create(vk, VK_FORMAT_R8G8B8A8_UNORM, kBlitW, kBlitW, xfer, f.blit_dst, f.error) ||
      !vkh_image_create(vk, VK_FORMAT_R8G8B8A8_UNORM, kResolveW, kResolveW, xfer, f.resolve_dst, f.error) ||
      !make_msaa(f))
    return false;
  const VkBufferUsageFlags bx = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (!vkh_buffer_create(vk, 4096, bx, f.upload, f.error) ||
      !vkh_buffer_create(vk, 256, bx | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, f.vertices, f.error) ||
      !vkh_buffer_create(vk, 64, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, f.indices, f.error) ||
      !vkh_buffer_create(vk, 512, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, f.uniforms, f.error) ||
      !vkh_buffer_create(vk, kComputeN * 4, bx | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, f.storage, f.error) ||
      !vkh_buffer_create(vk, 64, bx, f.fill, f.error) ||
      !vkh_buffer_create(vk, kReadbackBytes, bx, f.readback, f.error))
    return false;
  uint8_t *up = static_cast<uint8_t *>(f.upload.mapped);
  for (uint32_t i = 0; i < kPatternW * kPatternW * 4; i++) up[kUpPattern + i] = pattern_byte(i);
  std::memcpy(up + kUpVertices, kVertices, sizeof kVertices);
  std::memcpy(f.indices.mapped, kIndices, sizeof kIndices);
  std::memcpy(f.uniforms.mapped, kTriangle, sizeof kTriangle);
  // The second colour starts at 256 because a uniform buffer offset must be a multiple of the
  // device's alignment, and Vulkan allows that alignment to be at most 256. Offset 16 could be
  // rejected.
  std::memcpy(static_cast<uint8_t *>(f.uniforms.mapped) + 256, kQuad, sizeof kQuad);
  if (!make_pipelines(f)) return false;

  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = g_vk.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  FR_CHECK(vkAllocateCommandBuffers(dev, &ai, &f.cb));
  ai.level = VK_COMMAND_BUFFER_LEVEL_SECONDARY;
  FR_CHECK(vkAllocateCommandBuffers(dev, &ai, &f.secondary));
  // A secondary command buffer must be begun with inheritance info. It can stay empty because the
  // commands run outside a rendering pass.
  VkCommandBufferInheritanceInfo inh{VK_STRUCTURE_TYPE_COMMAND_BUFFER_INHERITANCE_INFO};
  // No one-time flag is set: these commands are recorded once, directly through Vulkan, and
  // executed again by each frame.
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.pInheritanceInfo = &inh;
  FR_CHECK(vkBeginCommandBuffer(f.secondary, &bi));
  vkCmdFillBuffer(f.secondary, f.fill.buffer, 0, 64, kFillWord);
  FR_CHECK(vkEndCommandBuffer(f.secondary));

  VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
  qi.queryCount = 2;
  FR_CHECK(vkCreateQueryPool(dev, &qi, nullptr, &f.queries));
  // The initial value stays 0, the same as frame::value, so the first submission may signal 1.
  VkSemaphoreTypeCreateInfo ti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  si.pNext = &ti;
  FR_CHECK(vkCreateSemaphore(dev, &si, nullptr, &f.timeline));
  // Has to be in place before record_frame binds the graphics pipeline by object.
  rec_set_pipe_resolver(resolve_pipe);
  return true;
}

// Everything written before is visible to everything after.
void full_barrier(scratch &s, VkCommandBuffer cb, VkPipelineStageFlags2 dst_stage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                  VkAccessFlags2 dst_access = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT) {
  // Both structures come from the scratch, so the recorder has to copy the dependency info and
  // also the barrier it points to. The poison() at the end wipes the whole scratch: callers must
  // not hold pointers into it across this call.
  VkMemoryBarrier2 *mb = s.take<VkMemoryBarrier2>();
  mb->sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
  mb->srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  // Only writes need to be made available; for earlier reads the stage dependency is enough. One
  // global barrier does for images too, since they stay in the GENERAL layout.
  mb->srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  mb->dstStageMask = dst_stage;
  mb->dstAccessMask = dst_access;
  VkDependencyInfo *dep = s.take<VkDependencyInfo>();
  dep->sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dep->memoryBarrierCount = 1;
  dep->pMemoryBarriers = mb;
  rec_CmdPipelineBarrier2(cb, dep);
  s.poison();
}

// The first mip level and layer of a colour image. The result lives in the scratch and is good
// until the next poison().
VkImageSubresourceRange *colour_range(scratch &s) {
  VkImageSubresourceRange *r = s.take<VkImageSubresourceRange>();
  *r = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return r;
}
VkImageSubresourceLayers colour_layers() { return {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}; }

// Copies a w x w image into its part of the readback buffer. The buffer row length is left at 0,
// which means tightly packed rows: texel (x, y) lands at offset + (y * w + x) * 4, the formula
// pixel() uses. The caller must have put a barrier after the last write to the image.
void image_to_readback(scratch &s, frame &f, VkImage img, uint32_t w, VkDeviceSize offset) {
  VkBufferImageCopy *c = s.take<VkBufferImageCopy>();
  c->bufferOffset = offset;
  c->imageSubresource = colour_layers();
  c->imageExtent = {w, w, 1};
  rec_CmdCopyImageToBuffer(f.cb, img, VK_IMAGE_LAYOUT_GENERAL, f.readback.buffer, 1, c);
  s.poison();
}

// The frame, through the rec_ functions only.
void record_frame(frame &f) {
  scratch s;
  VkCommandBuffer cb = f.cb;
  // Gives the descriptor sets of slot 0 back for reuse. This needs the previous frame on the slot
  // to be done on the GPU, which run_frame makes sure of by waiting before it returns.
  rec_reset_pools(0);
  rec_BeginCommandBuffer(cb);
  // A query must be reset before it is written again, and the reset has to be outside the
  // rendering pass.
  rec_CmdResetQueryPool(cb, f.queries, 0, 2);
  rec_CmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, f.queries, 0);

  // Clears.
  VkClearColorValue *c = s.take<VkClearColorValue>();
  *c = kClearA;
  rec_CmdClearColorImage(cb, f.colour.image, VK_IMAGE_LAYOUT_GENERAL, c, 1, colour_range(s));
  s.poison();
  // The zeroed value is the clear colour here. Wiping the copy and blit targets keeps the first
  // frame's pixels from hiding a copy that failed to happen in the second.
  c = s.take<VkClearColorValue>();
  rec_CmdClearColorImage(cb, f.copy_dst.image, VK_IMAGE_LAYOUT_GENERAL, c, 1, colour_range(s));
  s.poison();
  c = s.take<VkClearColorValue>();
  rec_CmdClearColorImage(cb, f.blit_dst.image, VK_IMAGE_LAYOUT_GENERAL, c, 1, colour_range(s));
  s.poison();
  // All four samples of a texel get the same colour, so their average in the resolve is exactly
  // this colour.
  c = s.take<VkClearColorValue>();
  *c = kClearM;
  rec_CmdClearColorImage(cb, f.msaa, VK_IMAGE_LAYOUT_GENERAL, c, 1, colour_range(s));
  s.poison();
  VkClearDepthStencilValue *dv = s.take<VkClearDepthStencilValue>();
  // The farthest depth, so that the first draw passes the LESS test wherever it lands.
  dv->depth = 1.0f;
  VkImageSubresourceRange *dr = s.take<VkImageSubresourceRange>();
  *dr = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
  rec_CmdClearDepthStencilImage(cb, f.depth.image, VK_IMAGE_LAYOUT_GENERAL, dv, 1, dr);
  s.poison();
  // The pattern copy below overwrites a part of the cleared colour image; without this barrier the
  // two writes would have no order.
  full_barrier(s, cb);

  // Copies in.
  VkBufferCopy *bc = s.take<VkBufferCopy>();
  *bc = {kUpVertices, 0, sizeof kVertices};
  rec_CmdCopyBuffer(cb, f.upload.buffer, f.vertices.buffer, 1, bc);
  s.poison();
  VkBufferImageCopy *bic = s.take<VkBufferImageCopy>();
  bic->bufferOffset = kUpPattern;
  bic->imageSubresource = colour_layers();
  // Columns 48 to 63 of the top 16 rows, which neither draw nor the attachment clear touches, so
  // the pattern is still there at readback.
  bic->imageOffset = {48, 0, 0};
  bic->imageExtent = {kPatternW, kPatternW, 1};
  rec_CmdCopyBufferToImage(cb, f.upload.buffer, f.colour.image, VK_IMAGE_LAYOUT_GENERAL, 1, bic);
  s.poison();
  // Covers the vertex fetch and the attachment load in the pass, which read what these copies
  // wrote.
  full_barrier(s, cb);

  // Secondary commands and a dispatch.
  VkCommandBuffer *sec = s.take<VkCommandBuffer>();
  *sec = f.secondary;
  rec_CmdExecuteCommands(cb, 1, sec);
  s.poison();
  rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, f.comp);
  // The number is cast to VkDescriptorSet and goes to rec_ functions only, never straight to a
  // Vulkan call.
  const uint64_t cset = rec_alloc_set(0, f.comp_set_layout);
  VkDescriptorBufferInfo *sbi = s.take<VkDescriptorBufferInfo>();
  *sbi = {f.storage.buffer, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet *w = s.take<VkWriteDescriptorSet>();
  w->sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w->dstSet = reinterpret_cast<VkDescriptorSet>(cset);
  w->descriptorCount = 1;
  w->descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  // A pointer inside an argument: the poison() below wipes the buffer info along with the write,
  // so the recorder must have copied both levels.
  w->pBufferInfo = sbi;
  rec_UpdateDescriptorSets(1, w);
  s.poison();
  VkDescriptorSet *sets = s.take<VkDescriptorSet>();
  sets[0] = reinterpret_cast<VkDescriptorSet>(cset);
  rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, f.comp_layout, 0, 1, sets, 0, nullptr);
  s.poison();
  uint32_t *k = s.take<uint32_t>();
  *k = kComputeK;
  rec_CmdPushConstants(cb, f.comp_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, k);
  s.poison();
  // The check expects word i to be 3 * i + 7, so word 10 must be 37. No barrier is needed after
  // the secondary commands, as they fill a different buffer.
  rec_CmdDispatch(cb, 1, 1, 1);
  full_barrier(s, cb);

  // The pass.
  VkRenderingAttachmentInfo *ca = s.take<VkRenderingAttachmentInfo>();
  ca->sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
  ca->imageView = f.colour.view;
  ca->imageLayout = VK_IMAGE_LAYOUT_GENERAL;
  // LOAD keeps the image clear and the copied pattern. The depth attachment takes over the same
  // operations, so it starts from the cleared 1.0.
  ca->loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  ca->storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingAttachmentInfo *da = s.take<VkRenderingAttachmentInfo>();
  *da = *ca;
  da->imageView = f.depth.view;
  VkRenderingInfo *ri = s.take<VkRenderingInfo>();
  ri->sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
  ri->renderArea = {{0, 0}, {W, H}};
  ri->layerCount = 1;
  ri->colorAttachmentCount = 1;
  ri->pColorAttachments = ca;
  // The rendering info points to two more structures in the scratch, and all three are overwritten
  // as soon as the call returns.
  ri->pDepthAttachment = da;
  rec_CmdBeginRendering(cb, ri);
  s.poison();

  VkViewport *vp = s.take<VkViewport>();
  *vp = {0, 0, float(W), float(H), 0, 1};
  rec_CmdSetViewport(cb, 0, 1, vp);
  s.poison();
  VkRect2D *sc = s.take<VkRect2D>();
  *sc = {{0, 0}, {W, H}};
  rec_CmdSetScissor(cb, 0, 1, sc);
  s.poison();
  // With culling off the winding of the triangle and the quad does not matter, nor does the front
  // face set next.
  rec_CmdSetCullMode(cb, VK_CULL_MODE_NONE);
  rec_CmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
  rec_CmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  rec_CmdSetDepthTestEnable(cb, VK_TRUE);
  rec_CmdSetDepthWriteEnable(cb, VK_TRUE);
  // The triangle is drawn first at 0.5 and the quad second at 0.75. Where they overlap 0.75 < 0.5
  // is false, so the triangle stays in front; elsewhere 0.75 < 1.0 lets the quad through.
  rec_CmdSetDepthCompareOp(cb, VK_COMPARE_OP_LESS);
  rec_CmdSetDepthBiasEnable(cb, VK_FALSE);
  rec_CmdSetDepthBias(cb, 0.0f, 0.0f, 0.0f);
  rec_CmdSetStencilTestEnable(cb, VK_FALSE);
  rec_CmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                      VK_COMPARE_OP_ALWAYS);
  rec_CmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
  rec_CmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
  rec_CmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
  rec_CmdSetPrimitiveRestartEnable(cb, VK_FALSE);
  float *blend = s.take<float>(4);
  rec_CmdSetBlendConstants(cb, blend);
  s.poison();

  // Comes before the draws, so the triangle covers its part of the 16x16 square: pixel (4, 4)
  // keeps this colour and pixel (12, 12) does not. The depth is left alone.
  VkClearAttachment *cat = s.take<VkClearAttachment>();
  cat->aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  cat->colorAttachment = 0;
  cat->clearValue.color = kClearC;
  VkClearRect *cr = s.take<VkClearRect>();
  *cr = {{{0, 0}, {16, 16}}, 0, 1};
  rec_CmdClearAttachments(cb, 1, cat, 1, cr);
  s.poison();

  rec_CmdBindPipelineObj(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, &f.gfx);
  // Two sets of the same layout are written in one call and then used by one draw each: set_a
  // reads the triangle's colour at offset 0, set_b the quad's at 256. Mixed-up sets would swap the
  // colours.
  const uint64_t set_a = rec_alloc_set(0, f.gfx_set_layout);
  const uint64_t set_b = rec_alloc_set(0, f.gfx_set_layout);
  VkDescriptorBufferInfo *ubi = s.take<VkDescriptorBufferInfo>(2);
  ubi[0] = {f.uniforms.buffer, 0, 16};
  ubi[1] = {f.uniforms.buffer, 256, 16};
  w = s.take<VkWriteDescriptorSet>(2);
  for (int i = 0; i < 2; i++) {
    w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w[i].dstSet = reinterpret_cast<VkDescriptorSet>(i ? set_b : set_a);
    w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w[i].pBufferInfo = &ubi[i];
  }
  rec_UpdateDescriptorSets(2, w);
  s.poison();
  VkBuffer *vbs = s.take<VkBuffer>();
  *vbs = f.vertices.buffer;
  // The zeroed element is the wanted offset, 0.
  VkDeviceSize *vbo = s.take<VkDeviceSize>();
  rec_CmdBindVertexBuffers(cb, 0, 1, vbs, vbo);
  s.poison();

  sets = s.take<VkDescriptorSet>();
  sets[0] = reinterpret_cast<VkDescriptorSet>(set_a);
  rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, f.gfx_layout, 0, 1, sets, 0, nullptr);
  s.poison();
  float *push = s.take<float>(4);
  push[2] = 0.5f;
  rec_CmdPushConstants(cb, f.gfx_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16, push);
  s.poison();
  rec_CmdDraw(cb, 3, 1, 0, 0);

  sets = s.take<VkDescriptorSet>();
  sets[0] = reinterpret_cast<VkDescriptorSet>(set_b);
  rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, f.gfx_layout, 0, 1, sets, 0, nullptr);
  s.poison();
  push = s.take<float>(4);
  push[2] = 0.75f;  // behind the triangle where they overlap
  rec_CmdPushConstants(cb, f.gfx_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 16, push);
  s.poison();
  rec_CmdBindIndexBuffer(cb, f.indices.buffer, 0, VK_INDEX_TYPE_UINT16);
  // Six indices from index 0, with 3 added to each as the vertex offset.
  rec_CmdDrawIndexed(cb, 6, 1, 0, 3, 0);
  rec_CmdEndRendering(cb);
  // Makes the attachment writes visible to the copy and the blit that read the colour image next.
  full_barrier(s, cb);

  // Copies out of the frame.
  VkImageCopy *ic = s.take<VkImageCopy>();
  ic->srcSubresource = colour_layers();
  ic->dstSubresource = colour_layers();
  // The top left quarter of the frame, at the same scale.
  ic->extent = {kCopyW, kCopyW, 1};
  rec_CmdCopyImage(cb, f.colour.image, VK_IMAGE_LAYOUT_GENERAL, f.copy_dst.image, VK_IMAGE_LAYOUT_GENERAL, 1, ic);
  s.poison();
  VkImageBlit *bl = s.take<VkImageBlit>();
  bl->srcSubresource = colour_layers();
  // The first corner of both boxes stays at 0,0,0. Scaling 64 to 16 takes one texel of every four:
  // the centre of target x maps to (x + 0.5) * 4, so the nearest filter picks source 4 * x + 2.
  bl->srcOffsets[1] = {int32_t(W), int32_t(H), 1};
  bl->dstSubresource = colour_layers();
  bl->dstOffsets[1] = {int32_t(kBlitW), int32_t(kBlitW), 1};
  rec_CmdBlitImage(cb, f.colour.image, VK_IMAGE_LAYOUT_GENERAL, f.blit_dst.image, VK_IMAGE_LAYOUT_GENERAL, 1, bl,
                   VK_FILTER_NEAREST);
  s.poison();
  VkImageResolve *rv = s.take<VkImageResolve>();
  rv->srcSubresource = colour_layers();
  rv->dstSubresource = colour_layers();
  rv->extent = {kResolveW, kResolveW, 1};
  rec_CmdResolveImage(cb, f.msaa, VK_IMAGE_LAYOUT_GENERAL, f.resolve_dst.image, VK_IMAGE_LAYOUT_GENERAL, 1, rv);
  s.poison();
  // The targets of the copy, blit and resolve are read by the copies to the readback buffer that
  // follow.
  full_barrier(s, cb);

  image_to_readback(s, f, f.colour.image, W, kOffColour);
  image_to_readback(s, f, f.copy_dst.image, kCopyW, kOffCopy);
  image_to_readback(s, f, f.blit_dst.image, kBlitW, kOffBlit);
  image_to_readback(s, f, f.resolve_dst.image, kResolveW, kOffResolve);
  VkBufferCopy *out = s.take<VkBufferCopy>(1);
  *out = {0, kOffCompute, kComputeN * 4};
  rec_CmdCopyBuffer(cb, f.storage.buffer, f.readback.buffer, 1, out);
  s.poison();
  out = s.take<VkBufferCopy>(1);
  *out = {0, kOffFill, 64};
  rec_CmdCopyBuffer(cb, f.fill.buffer, f.readback.buffer, 1, out);
  s.poison();
  rec_CmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, f.queries, 1);
  // Waiting for the semaphore alone does not make the GPU's writes visible to mapped memory; this
  // barrier to the host stage does.
  full_barrier(s, cb, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
  rec_EndCommandBuffer(cb);

  f.value++;
  VkCommandBufferSubmitInfo *cbi = s.take<VkCommandBufferSubmitInfo>();
  cbi->sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
  cbi->commandBuffer = cb;
  VkSemaphoreSubmitInfo *sig = s.take<VkSemaphoreSubmitInfo>();
  sig->sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
  sig->semaphore = f.timeline;
  // The same number is signalled on the timeline and passed to rec_QueueSubmit2, so run_frame can
  // wait first for the submission and then for the GPU with one value.
  sig->value = f.value;
  sig->stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 *si = s.take<VkSubmitInfo2>();
  si->sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
  si->commandBufferInfoCount = 1;
  si->pCommandBufferInfos = cbi;
  si->signalSemaphoreInfoCount = 1;
  si->pSignalSemaphoreInfos = sig;
  // Four structures linked by pointers are wiped right after this call, so the submission must not
  // depend on the scratch.
  rec_QueueSubmit2(si, f.value);
  s.poison();
}

// Records and submits the frame, waits for the GPU, returns the readback.
bool run_frame(frame &f, std::vector<uint8_t> &bytes) {
  // Clears the last frame's bytes so that a part not written this time cannot pass. The GPU is
  // idle on this buffer because each submission is waited for.
  std::memset(f.readback.mapped, 0, kReadbackBytes);
  record_frame(f);
  // With the recorder thread on, the submission may come later than the rec_QueueSubmit2 call.
  // Comparing the value before the semaphore wait reports a submission that was not made at once,
  // not after a timeout.
  rec_wait_submitted(f.value);
  if (rec_submitted() != f.value) {
    f.error = "the submission was not made";
    return false;
  }
  VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &f.timeline;
  wi.pValues = &f.value;
  // The timeout is in nanoseconds: 10 seconds.
  FR_CHECK(vkWaitSemaphores(f.vk->device, &wi, 10000000000ull));
  const uint8_t *p = static_cast<const uint8_t *>(f.readback.mapped);
  bytes.assign(p, p + kReadbackBytes);
  return true;
}

// Builds the frame on the first call and returns the same one afterwards; vk matters on that first
// call only. A failed set-up is not tried again: its error stays, with a general text if no step
// left one, and the callers check it.
frame &the_frame(vkh_context &vk) {
  static frame *f = [&] {
    auto *fr = new frame;
    if (!make_frame(vk, *fr) && fr->error.empty()) fr->error = "frame set-up failed";
    return fr;
  }();
  return *f;
}

// A pointer to the four bytes of a texel in a part that starts at base and is w texels wide. Pixel
// (60, 60) of the colour image is at (60 * 64 + 60) * 4 = 15600.
const uint8_t *pixel(const std::vector<uint8_t> &b, VkDeviceSize base, uint32_t w, uint32_t x, uint32_t y) {
  return &b[base + (size_t(y) * w + x) * 4];
}

// Colours are compared as text so that a failed check prints them in readable form, such as
// 51,102,153,255.
std::string rgba(const uint8_t *p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u,%u,%u,%u", p[0], p[1], p[2], p[3]);
  return buf;
}
std::string rgba(const float c[4]) {
  const uint8_t p[4] = {unorm(c[0]), unorm(c[1]), unorm(c[2]), unorm(c[3])};
  return rgba(p);
}

// The frame's content, each part against what it must hold.
void expect_frame_content(const std::vector<uint8_t> &b) {
  struct probe {
    uint32_t x, y;
    const float *colour;
    const char *what;
  };
  // Each point lies inside one area, away from its edges. For example (20, 20) is in the triangle,
  // as 20 + 20 < 48, and also in the quad, while (44, 20) has the sum 64 and is in the quad alone.
  const probe probes[] = {
      {2, 30, kClearA.float32, "the image clear"},
      {60, 60, kClearA.float32, "the image clear, far corner"},
      {4, 4, kClearC.float32, "the attachment clear"},
      {12, 12, kTriangle, "the triangle over the attachment clear"},
      {12, 30, kTriangle, "the triangle"},
      {20, 20, kTriangle, "the triangle in front of the quad"},
      {40, 40, kQuad, "the quad"},
      {44, 20, kQuad, "the quad beside the triangle"},
  };
  for (const auto &p : probes)
    EXPECT_EQ(rgba(pixel(b, kOffColour, W, p.x, p.y)), rgba(p.colour)) << p.what << " at " << p.x << "," << p.y;
  for (uint32_t y = 0; y < kPatternW; y++)
    for (uint32_t x = 0; x < kPatternW; x++)
      for (uint32_t c = 0; c < 4; c++)
        if (pixel(b, kOffColour, W, 48 + x, y)[c] != pattern_byte((y * kPatternW + x) * 4 + c)) {
          // Stops at the first wrong byte to avoid a thousand messages. The return also skips the
          // checks that follow.
          ADD_FAILURE() << "the buffer-to-image copy at " << 48 + x << "," << y;
          return;
        }
  // The copy and the blit are compared with the colour image from the same readback, so these
  // checks hold only as much as the colour checks above.
  for (uint32_t y = 0; y < kCopyW; y++)
    ASSERT_EQ(0, std::memcmp(pixel(b, kOffCopy, kCopyW, 0, y), pixel(b, kOffColour, W, 0, y), kCopyW * 4))
        << "the image copy, row " << y;
  for (uint32_t y = 0; y < kBlitW; y++)
    for (uint32_t x = 0; x < kBlitW; x++)
      ASSERT_EQ(rgba(pixel(b, kOffBlit, kBlitW, x, y)), rgba(pixel(b, kOffColour, W, 4 * x + 2, 4 * y + 2)))
          << "the nearest blit at " << x << "," << y;
  for (uint32_t i = 0; i < kResolveW * kResolveW; i++)
    ASSERT_EQ(rgba(&b[kOffResolve + i * 4]), rgba(kClearM.float32)) << "the resolve, texel " << i;
  for (uint32_t i = 0; i < kComputeN; i++) {
    uint32_t v;
    // Copied out byte by byte, as the vector of bytes is not an array of 32-bit words.
    std::memcpy(&v, &b[kOffCompute + i * 4], 4);
    ASSERT_EQ(v, 3 * i + kComputeK) << "the dispatch, word " << i;
  }
  for (uint32_t i = 0; i < 16; i++) {
    uint32_t v;
    std::memcpy(&v, &b[kOffFill + i * 4], 4);
    ASSERT_EQ(v, kFillWord) << "the secondary commands, word " << i;
  }
}

// Two frames in a row on one submission slot: the second gets the same
// descriptor sets back from the cache and must come out the same. With
// VKREC_FRAME_OUT set, the frame's bytes are written there.
TEST(RecFrame, RenderOne) {
  REC_NEED_DEVICE();
  frame &f = the_frame(vk);
  // The text is set by a failed set-up or by an earlier test's failed run.
  ASSERT_TRUE(f.error.empty()) << f.error;
  std::vector<uint8_t> first, second;
  ASSERT_TRUE(run_frame(f, first)) << f.error;
  expect_frame_content(first);
  ASSERT_TRUE(run_frame(f, second)) << f.error;
  EXPECT_TRUE(first == second) << "the second frame differs from the first";
  // Writes the first frame, which the test below reads from its two child processes.
  if (const char *out = getenv("VKREC_FRAME_OUT")) {
    FILE *fp = fopen(out, "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fwrite(first.data(), 1, first.size(), fp), first.size());
    fclose(fp);
  }
}

std::string self_path() {
  char buf[PATH_MAX];
  // readlink does not add a terminating zero, so one byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

// The recorder is decided once per process: each mode renders in its own.
TEST(RecFrame, SameBytesWithTheRecorderOnAndOff) {
  const char *tmp = getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one. mkdtemp replaces the six X characters in the
  // string itself.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vkrec-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string bytes[2];
  for (int on = 0; on < 2; on++) {
    const std::string out = dir + "/frame-" + std::to_string(on) + ".bin";
    std::vector<std::string> env = {std::string("CORVHOST_VK_RECORDER=") + (on ? "1" : "0"), "VKREC_FRAME_OUT=" + out};
    // Passes on the settings the child needs to find the driver and the layers. A variable that is
    // not set here is left out, not passed as empty.
    for (const char *pass : {"VK_ICD_FILENAMES", "VK_LAYER_PATH", "VK_ADD_LAYER_PATH", "TSAN_OPTIONS", "HOME"})
      if (const char *v = getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    // The filter limits the child to the rendering test; without it the child would run this test
    // too and start children of its own.
    auto r = testsupport::run_child(self_path(), {"--gtest_filter=RecFrame.RenderOne"}, env, dir, dir, 300);
    EXPECT_EQ(r.code, 0) << "recorder " << (on ? "on" : "off") << ":\n" << r.out << r.err;
    // Proves that the child really ran in the requested mode. If both had used the same one, equal
    // bytes would say nothing.
    EXPECT_NE(r.err.find(on ? "[vk] recorder thread on\n" : "[vk] recorder thread off\n"), std::string::npos)
        << r.err;
    bytes[on] = testsupport::slurp(out);
    unlink(out.c_str());
  }
  // rmdir removes only an empty directory, so the child's output files have to go first.
  unlink((dir + "/child-stdout.txt").c_str());
  unlink((dir + "/child-stderr.txt").c_str());
  rmdir(dir.c_str());
  // Two empty or cut-off results could also be equal, so the size is checked first.
  ASSERT_EQ(bytes[0].size(), kReadbackBytes);
  EXPECT_TRUE(bytes[0] == bytes[1]) << "the frame differs between the recorder on and off";
}

// A caller's arrays and structures may change the moment a rec_ function
// returns; the recorded command still carries what it was given.
TEST(RecFrame, ArgumentsAreCopiedBeforeTheCallReturns) {
  // Uses the shared frame's command buffer, images and readback buffer again, which is possible
  // because earlier submissions were waited for. It works in either order with RenderOne.
  REC_NEED_DEVICE();
  frame &f = the_frame(vk);
  ASSERT_TRUE(f.error.empty()) << f.error;
  VkCommandBuffer cb = f.cb;
  std::memset(f.readback.mapped, 0, kReadbackBytes);
  rec_BeginCommandBuffer(cb);
  {
    // The arguments are on the heap, changed after the call and then freed. If the recorder read
    // them late, it would see the wrong values or freed memory, which a sanitizer can report.
    auto *colour = new VkClearColorValue{{0.0f, 1.0f, 0.0f, 1.0f}};
    auto *range = new VkImageSubresourceRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    rec_CmdClearColorImage(cb, f.copy_dst.image, VK_IMAGE_LAYOUT_GENERAL, colour, 1, range);
    *colour = {{1.0f, 0.0f, 1.0f, 0.0f}};
    range->aspectMask = 0;
    delete colour;
    delete range;
  }
  scratch s;
  full_barrier(s, cb);
  {
    auto *region = new VkBufferImageCopy{};
    region->bufferOffset = kOffCopy;
    region->imageSubresource = colour_layers();
    region->imageExtent = {kCopyW, kCopyW, 1};
    rec_CmdCopyImageToBuffer(cb, f.copy_dst.image, VK_IMAGE_LAYOUT_GENERAL, f.readback.buffer, 1, region);
    // With these values a late read would copy one texel to offset 0, and the area checked below
    // would stay zero.
    region->bufferOffset = 0;
    region->imageExtent = {1, 1, 1};
    delete region;
  }
  full_barrier(s, cb, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
  rec_EndCommandBuffer(cb);
  f.value++;
  {
    auto *cbi = new VkCommandBufferSubmitInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, cb, 0};
    auto *sig = new VkSemaphoreSubmitInfo{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, f.timeline, f.value,
                                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    auto *si = new VkSubmitInfo2{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si->commandBufferInfoCount = 1;
    si->pCommandBufferInfos = cbi;
    si->signalSemaphoreInfoCount = 1;
    si->pSignalSemaphoreInfos = sig;
    rec_QueueSubmit2(si, f.value);
    // Had the recorder kept the pointer, the semaphore would not reach f.value and the wait below
    // would time out.
    sig->value = 0;
    cbi->commandBuffer = VK_NULL_HANDLE;
    delete si;
    delete sig;
    delete cbi;
  }
  rec_wait_submitted(f.value);
  VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  wi.semaphoreCount = 1;
  wi.pSemaphores = &f.timeline;
  wi.pValues = &f.value;
  ASSERT_EQ(vkWaitSemaphores(vk.device, &wi, 10000000000ull), VK_SUCCESS);
  // The area must hold the green given at the call, not the colour written over it afterwards.
  const uint8_t *p = static_cast<const uint8_t *>(f.readback.mapped) + kOffCopy;
  for (uint32_t i = 0; i < kCopyW * kCopyW; i++)
    ASSERT_EQ(rgba(p + 4 * i), "0,255,0,255") << "texel " << i;
}

}  // namespace
