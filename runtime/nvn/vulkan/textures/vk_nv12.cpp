// NV12 movie frames converted on the GPU (see vk_nv12.h).
#include "nvn/vulkan/textures/vk_nv12.h"

#include <vk_mem_alloc.h>

#include <algorithm>
#include <mutex>

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_samplers.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(mlog, "[movie] ");

namespace {

const VkComponentMapping kIdentity{VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                   VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

// Made by the first conversion that needs them and shared by later ones. Null means not made yet,
// which is why vk_nv12_release sets them back to null.
VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
VkPipelineLayout layout = VK_NULL_HANDLE;
VkPipeline pipes[2] = {};  // [0] R8G8B8A8_UNORM targets, [1] B8G8R8A8_UNORM
// Luma and chroma planes, kept between frames; a null image means there is no plane.
vk_texture py{}, puv{};

void make_layouts(void) {
  vk_sampler_pass_layouts(2, 0, 0, &dsl, &layout);
  mlog("video frames converted to RGBA on the GPU\n");
}

// Drops the views while the record still names its image, then defers the image, which submitted
// work may still sample. Clearing the record makes a second call return at once.
void forget_plane(vk_texture &t) {
  if (!t.image) return;
  vk_views_forget(&t);
  vk_defer_image(t.image, t.alloc);
  t = vk_texture{};
}

}  // namespace

// The full-screen draw reads no vertex buffers, but where vertex input is dynamic state Vulkan
// wants it set before the draw, and the last draw's bindings would otherwise still apply.
void vk_empty_vertex_input(VkCommandBuffer cb) {
  if (g_vk.dyn_vertex) rec_CmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
}

// The old plane is given up before the new one is made, and the record is filled only after
// success. A failure therefore leaves an empty record, which makes the next frame try again.
bool nv12_plane(vk_texture *t, VkFormat format, uint32_t width, uint32_t height, VkCommandBuffer cmd) {
  forget_plane(*t);
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  ci.extent = {width, height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  vk_texture n{};
  if (vmaCreateImage(g_vk.vma, &ci, &ai, &n.image, &n.alloc, nullptr) != VK_SUCCESS) {
    RT_LOG_CAPPED(10, mlog, "cannot make a %ux%u video plane\n", width, height);
    return false;
  }
  n.format = format;
  n.view_type = VK_IMAGE_VIEW_TYPE_2D;
  n.width = width;
  n.height = height;
  n.depth = n.layers = n.levels = n.samples = 1;
  n.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  n.gpu_owned = 1;
  // A new image starts in an undefined layout, so this has to be recorded before the first copy
  // into it, which expects GENERAL.
  vk_image_init_layout(cmd, n.image, n.aspect);
  *t = n;
  return true;
}

const vk_texture *vk_nv12_planes(int which) { return which ? &puv : &py; }

// The plane images are deferred, but the pipelines and layouts are destroyed on the spot, so the
// GPU must have finished every submission that uses them.
void vk_nv12_release(void) {
  forget_plane(py);
  forget_plane(puv);
  for (VkPipeline &p : pipes) {
    if (p) vkDestroyPipeline(g_vk.dev, p, nullptr);
    p = VK_NULL_HANDLE;
  }
  if (layout) vkDestroyPipelineLayout(g_vk.dev, layout, nullptr);
  if (dsl) vkDestroyDescriptorSetLayout(g_vk.dev, dsl, nullptr);
  layout = VK_NULL_HANDLE;
  dsl = VK_NULL_HANDLE;
}

// Stages the bytes, copies them into the two planes and draws the target from them, with a full
// barrier between the steps. The target must already be in the GENERAL layout, since it is
// attached in that layout and no transition is recorded for it here. Each early return comes
// before the draw, so the target then keeps its old pixels.
void vk_convert_nv12(vk_texture *target, const void *data, uint32_t width, uint32_t height, uint32_t stride,
                     uint32_t uv_offset) {
  if (!target || !target->image || !data || width < 2 || height < 2) return;
  // Copies and passes cannot be recorded inside the executor's open pass.
  vk_sub_end_pass();
  const sub_slot &slot = subs[vk_cur_sub()];
  // Read before vk_cmd() hands out the command buffer. If the pending submission had not been
  // begun, a full barrier goes in ahead of the conversion's own commands.
  const bool begun = slot.seq == vk_pending_seq() && slot.begun;
  const VkCommandBuffer cb = vk_cmd();
  if (!begun) vk_full_barrier(cb);

  // An sRGB target is drawn through a UNORM view, so the shader's values are stored without a
  // further sRGB encoding. B8G8R8A8_SRGB, for example, uses pipes[1] and a B8G8R8A8_UNORM view; a
  // format that is not BGRA takes the RGBA path.
  const bool bgra = target->format == VK_FORMAT_B8G8R8A8_UNORM || target->format == VK_FORMAT_B8G8R8A8_SRGB;
  const VkFormat fmt = bgra ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
  if (!dsl) make_layouts();
  VkPipeline &pipe = pipes[bgra ? 1 : 0];
  if (!pipe) {
    pipe = vk_fullscreen_pipeline(vk_builtin_shader("nv12.vert"), vk_builtin_shader("nv12.frag"), layout, fmt);
    if (!pipe) {
      mlog("NV12 pipeline failed\n");
      return;
    }
  }
  // Comparing the luma size is enough, because the chroma plane is made from the same numbers:
  // 1280x720 luma goes with 640x360 chroma. If only the chroma plane fails, its null image has
  // both made again next time.
  if (!py.image || !puv.image || py.width != width || py.height != height) {
    if (!nv12_plane(&py, VK_FORMAT_R8_UNORM, width, height, cb) ||
        !nv12_plane(&puv, VK_FORMAT_R8G8_UNORM, width / 2, height / 2, cb))
      return;
  }
  const VkImageView vy = vk_image_view(&py, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8_UNORM, 0, 1, 0, 1, kIdentity,
                                       VK_IMAGE_ASPECT_COLOR_BIT);
  const VkImageView vuv = vk_image_view(&puv, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8_UNORM, 0, 1, 0, 1, kIdentity,
                                        VK_IMAGE_ASPECT_COLOR_BIT);
  const VkImageView vt = vk_image_view(target, VK_IMAGE_VIEW_TYPE_2D, fmt, 0, 1, 0, 1, kIdentity,
                                       VK_IMAGE_ASPECT_COLOR_BIT);
  if (!vy || !vuv || !vt) return;

  // End of the chroma plane, counted from the start of the data. With stride 1280, height 720 and
  // uv_offset 921600 it is 1280 * 360 + 921600 = 1382400 bytes. The cast keeps the product from
  // wrapping at 32 bits.
  const uint64_t bytes = uint64_t(stride) * (height / 2) + uv_offset;
  const vk_slice s = vk_transient_copy(data, bytes ? bytes : 16, 16);
  // An earlier conversion may still be sampling these planes, so its reads have to end before the
  // copies overwrite them.
  vk_full_barrier(cb);
  VkBufferImageCopy r[2] = {};
  r[0].bufferOffset = s.offset;
  r[0].bufferRowLength = stride;
  r[0].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  r[0].imageExtent = {width, height, 1};
  r[1] = r[0];
  r[1].bufferOffset = s.offset + uv_offset;
  // Row length counts texels, not bytes: a chroma texel has two bytes, so a stride of 1280 bytes
  // is 640 texels, while for one-byte luma the two numbers agree.
  r[1].bufferRowLength = stride / 2;
  r[1].imageExtent = {width / 2, height / 2, 1};
  rec_CmdCopyBufferToImage(cb, s.buffer, py.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r[0]);
  rec_CmdCopyBufferToImage(cb, s.buffer, puv.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r[1]);
  vk_full_barrier(cb);

  const VkDescriptorSet set = vk_alloc_set(dsl);
  VkDescriptorImageInfo ii[2] = {{vk_default_sampler(1), vy, VK_IMAGE_LAYOUT_GENERAL},
                                 {vk_default_sampler(1), vuv, VK_IMAGE_LAYOUT_GENERAL}};
  VkWriteDescriptorSet w[2] = {};
  for (uint32_t i = 0; i < 2; i++) {
    w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w[i].dstSet = set;
    w[i].dstBinding = i;
    w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[i].pImageInfo = &ii[i];
  }
  rec_UpdateDescriptorSets(2, w);

  // The render area must lie inside the attachment; a 1920x1088 frame for a 1920x1080 target draws
  // 1920x1080.
  const uint32_t aw = std::min(width, target->width), ah = std::min(height, target->height);
  VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = vt;
  ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
  ca.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {aw, ah}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  rec_CmdBeginRendering(cb, &ri);
  rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
  rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
  const VkViewport vp{0, 0, float(aw), float(ah), 0.0f, 1.0f};
  const VkRect2D sc{{0, 0}, {aw, ah}};
  rec_CmdSetViewport(cb, 0, 1, &vp);
  rec_CmdSetScissor(cb, 0, 1, &sc);
  vk_empty_vertex_input(cb);
  rec_CmdDraw(cb, 3, 1, 0, 0);
  rec_CmdEndRendering(cb);
  vk_full_barrier(cb);
  // The executor's shadow of dynamic state no longer matches the buffer.
  vk_sub_forget_state();
}

namespace {

// The uploads convert pending NV12 movie frames with this.
struct nv12_for_uploads {
  // Runs during static initialization, so linking this code is enough to install the converter.
  nv12_for_uploads() { vk_upload_convert_nv12 = vk_convert_nv12; }
} g_nv12_for_uploads;

}  // namespace
