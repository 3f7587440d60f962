// Texture saving (see vk_tex_save.h).
#include "nvn/vulkan/textures/vk_tex_save.h"

#include <vk_mem_alloc.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/vulkan/device/vk_backend_info.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_pass_layouts.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_nv12.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "nvn/vulkan/textures/vk_samplers.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/rt_log.h"
#include "core/data/rt_png.h"

// Draws a texture through the present pipeline into a temporary image, copies that into a readback
// buffer and writes the pixels as a PNG. vk_save_decide settles size, source rectangle and flip
// first, so a refused save records nothing. The descriptor set layout and pipeline layout are made
// on the first save and kept, while the target image lives for one save. The crop rectangle is
// static state that callers change through the pointer vk_shot_crop returns.
RT_LOG_DEFINE(vlog, "[vk] ");

namespace {

// The whole texture, until something writes another rectangle through vk_shot_crop.
float shot_crop[4] = {0, 0, 1, 1};

// Makes the parent folders one by one: for a/b/c.png it makes a, then a/b, and leaves the last
// part alone because no slash follows it. The scan starts at 1 so that the leading slash of an
// absolute path does not yield an empty name. A folder that already exists counts as made.
bool make_dirs_for(const char *path) {
  std::string p(path);
  for (size_t i = 1; i < p.size(); i++) {
    if (p[i] != '/') continue;
    const std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return true;
}

const VkComponentMapping kIdentity{VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                   VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

// Laid out as the present pipeline's layout, so that sets and push
// constants bound through it reach that pipeline.
VkDescriptorSetLayout save_set = VK_NULL_HANDLE;
VkPipelineLayout save_layout = VK_NULL_HANDLE;

// The 48 bytes of push constants are the twelve floats that renderer_save_texture_tex pushes; the
// two sizes and the stage flags must stay the same in both places.
void make_layout(void) {
  if (save_set) return;
  vk_sampler_pass_layouts(1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 48, &save_set, &save_layout);
}

// Sampling through the UNORM view skips the sRGB decode, and the UNORM target does no encode on
// write, so the stored, already encoded values are what the shader reads.
VkFormat unorm_of(uint32_t f) {
  if (f == VK_FORMAT_R8G8B8A8_SRGB) return VK_FORMAT_R8G8B8A8_UNORM;
  if (f == VK_FORMAT_B8G8R8A8_SRGB) return VK_FORMAT_B8G8R8A8_UNORM;
  return VkFormat(f);
}

// The share of one extent the game drew into: round(render x extent /
// allocation) pixels, clamped to the extent.
double drawn_fraction(float render, float alloc, uint32_t extent) {
  if (render == alloc || !(alloc > 0) || extent == 0) return 1.0;
  double px = std::round(double(render) * extent / double(alloc));
  // Rounding to whole pixels puts the edge of the region on a pixel edge: half of a 1081-pixel
  // extent is 540.5, so 541 pixels and a fraction of 541/1081. The lower bound keeps at least one
  // pixel.
  px = std::clamp(px, 1.0, double(extent));
  return px / extent;
}

}  // namespace

vk_save_plan vk_save_decide(const vk_texture *t, const char *path, const float crop[4], bool origin_lower_left) {
  vk_save_plan p{};
  if (!t || !t->image || t->aspect != VK_IMAGE_ASPECT_COLOR_BIT || !path) return p;
  float r[4] = {0, 0, 1, 1};
  if (strstr(path, "frame_") && crop) memcpy(r, crop, sizeof r);
  double fx = 1, fy = 1;
  if (t->scalable) {
    fx = drawn_fraction(t->render_x, t->alloc_x, t->width);
    fy = drawn_fraction(t->render_y, t->alloc_y, t->height);
  }
  // Truncated: a 1920-pixel image with a crop width of 0.5, drawn at half its allocation, gives
  // 1920 x 0.5 x 0.5 = 480. A region under one pixel becomes 0 and is not saved.
  p.width = unsigned(double(t->width) * r[2] * fx);
  p.height = unsigned(double(t->height) * r[3] * fy);
  if (!p.width || !p.height) return p;
  // The crop is relative to the drawn part but the shader samples the whole image, so the offsets
  // shrink by the fraction just as the sizes do.
  p.rect[0] = float(r[0] * fx);
  p.rect[1] = float(r[1] * fy);
  p.rect[2] = float(r[2] * fx);
  p.rect[3] = float(r[3] * fy);
  p.flip = origin_lower_left && !strstr(path, "window");
  p.save = true;
  return p;
}

void renderer_save_texture_tex(vk_texture *t, const char *path) {
  const vk_save_plan p = vk_save_decide(t, path, vk_shot_crop(), renderer_origin_lower_left());
  if (!p.save) return;
  // Dynamic rendering cannot begin inside another rendering instance, and the layout barrier and
  // the copy are not allowed in one either.
  vk_sub_end_pass();
  make_layout();
  const VkCommandBuffer cb = vk_cmd();

  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.extent = {p.width, p.height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation alloc = nullptr;
  VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &image, &alloc, nullptr));
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = VK_FORMAT_R8G8B8A8_UNORM;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  VK_CHECK(vkCreateImageView(g_vk.dev, &vi, nullptr, &view));
  // The image starts UNDEFINED; the attachment and the copy below both name it as GENERAL.
  vk_image_init_layout(cb, image, VK_IMAGE_ASPECT_COLOR_BIT);

  const VkImageView src = vk_image_view(t, VK_IMAGE_VIEW_TYPE_2D, unorm_of(t->format), 0, 1, 0, 1, kIdentity,
                                        VK_IMAGE_ASPECT_COLOR_BIT);
  const VkPipeline pipe = present_pipeline_ex(VK_FORMAT_R8G8B8A8_UNORM, false);
  // Without a view or a pipeline nothing is drawn. The copy and the flush still run, so one
  // cleanup path serves both cases, and the same test below keeps the undrawn pixels from being
  // written.
  if (src && pipe) {
    // Earlier writes to the source have to be finished and visible before the shader samples it.
    vk_full_barrier(cb);
    const VkDescriptorSet set = vk_alloc_set(save_set);
    VkDescriptorImageInfo ii{vk_default_sampler(1), src, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    rec_UpdateDescriptorSets(1, &w);
    VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    ca.imageView = view;
    ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    ca.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {p.width, p.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &ca;
    rec_CmdBeginRendering(cb, &ri);
    rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, save_layout, 0, 1, &set, 0, nullptr);
    const VkViewport vp{0, 0, float(p.width), float(p.height), 0.0f, 1.0f};
    const VkRect2D sc{{0, 0}, {p.width, p.height}};
    rec_CmdSetViewport(cb, 0, 1, &vp);
    rec_CmdSetScissor(cb, 0, 1, &sc);
    // The flip flag is the first float and the source rectangle starts at the fifth, byte 16.
    const float push[12] = {p.flip ? 1.0f : 0.0f, 0, 0, 0, p.rect[0], p.rect[1], p.rect[2], p.rect[3], 0, 0, 0, 0};
    rec_CmdPushConstants(cb, save_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push,
                         push);
    vk_empty_vertex_input(cb);
    // Three vertices with no vertex buffer: the vertex shader has to derive their positions by
    // itself.
    rec_CmdDraw(cb, 3, 1, 0, 0);
    rec_CmdEndRendering(cb);
  }
  // Makes the colour writes of the draw visible to the copy.
  vk_full_barrier(cb);
  const uint64_t bytes = uint64_t(p.width) * p.height * 4;
  const vk_slice rb = vk_readback(bytes);
  VkBufferImageCopy region{};
  // The row length and image height left at 0 mean tightly packed rows, which fits the byte count
  // above and the PNG writer, which is given no stride.
  region.bufferOffset = rb.offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {p.width, p.height, 1};
  rec_CmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &region);
  // The commands above bound a pipeline, a descriptor set, a viewport and a scissor directly, so
  // what was remembered from before no longer matches the command buffer.
  vk_sub_forget_state();
  wait_why = "texture save";
  // The copy must have run on the GPU before the buffer is read, and the image may be destroyed
  // directly below only because the GPU is done with it.
  renderer_flush();
  std::vector<uint8_t> pixels(bytes);
  if (src && pipe && vk_readback_read(pixels.data(), bytes)) vk_save_png(path, pixels.data(), p.width, p.height);
  vkDestroyImageView(g_vk.dev, view, nullptr);
  vmaDestroyImage(g_vk.vma, image, alloc);
}

float *vk_shot_crop(void) { return shot_crop; }

bool vk_save_png(const char *path, const uint8_t *rgba, uint32_t width, uint32_t height) {
  // Cleared so that an error left from before this call is not quoted; if it is still 0 at a
  // failure, the general PNG message is logged.
  errno = 0;
  if (!make_dirs_for(path) || !rt_png_save(path, rgba, int(width), int(height))) {
    vlog("saving %s failed: %s\n", path, errno ? strerror(errno) : "the PNG could not be written");
    return false;
  }
  vlog("saved %s (%ux%u)\n", path, width, height);
  return true;
}
