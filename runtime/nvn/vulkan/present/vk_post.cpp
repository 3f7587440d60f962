// The SMAA and FSR 1 post passes of the present draw (see vk_post.h).
#include "nvn/vulkan/present/vk_post.h"

#include <cstring>

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/rt_log.h"

#include <vk_mem_alloc.h>

// The reference tables, as published beside the SMAA shader.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-macros"
#include "AreaTex.h"
#include "SearchTex.h"
#pragma clang diagnostic pop

// Runs the optional image passes between the game's texture and the present draw. vk_post_run
// chains them: each pass reads the view the one before it produced, so with SMAA and FSR both on
// the picture goes from the game's image to the SMAA result, to EASU and perhaps to RCAS. With
// neither on, the game's own view comes back as it was. The two lookup tables and the stencil
// image are made on first use and kept in records at file level, which vk_post_reset clears at
// device teardown.
RT_LOG_DEFINE(vlog, "[vk] ");
RT_LOG_DEFINE(plog, "[post] ");

const unsigned char *const smaa_area_tex = areaTexBytes;
const size_t smaa_area_tex_size = sizeof areaTexBytes;
const unsigned char *const smaa_search_tex = searchTexBytes;
const size_t smaa_search_tex_size = sizeof searchTexBytes;

namespace {

const VkComponentMapping kIdentity = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                      VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

// Index 0 is the area table and 1 the search table. A null image means not uploaded yet, which is
// what smaa_lut tests.
vk_texture luts[2] = {};

vk_texture stencil = {};
// Set when the device offers no stencil format, so later frames neither ask nor log again;
// vk_post_reset clears it. A failed allocation does not set it and is tried again at the next
// call.
bool stencil_unusable = false;

// What the last post-processed present did, for the size line.
struct post_shape {
  // tw x th is the game texture's size, d x e the plan's output size.
  uint32_t tw, th, d, e;
  bool smaa, fsr;
  bool operator==(const post_shape &) const = default;
};
post_shape last_shape = {};
bool shaped = false;

// With `fatal` a failure goes to VK_CHECK; without it the caller gets a null handle and has to
// cope. The new image has no defined layout yet, so both callers follow up with
// vk_image_init_layout.
VkImage make_image(VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage, VmaAllocation *alloc,
                   bool fatal) {
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  ci.extent = {w, h, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image = VK_NULL_HANDLE;
  if (fatal) {
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &image, alloc, NULL));
  } else if (vmaCreateImage(g_vk.vma, &ci, &ai, &image, alloc, NULL) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return image;
}

// Only records the copy: the table holds its data once the command buffer runs. The closing
// barrier orders the copy before passes that sample the table, even those later in the same
// command buffer.
void upload_lut(vk_texture &t, VkFormat format, uint32_t w, uint32_t h, const unsigned char *bytes, size_t size) {
  VkCommandBuffer cb = vk_cmd();
  t = vk_texture{};
  t.image = make_image(format, w, h, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &t.alloc, true);
  t.format = format;
  t.view_type = VK_IMAGE_VIEW_TYPE_2D;
  t.width = w;
  t.height = h;
  t.depth = t.layers = t.levels = t.samples = 1;
  t.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  vk_image_init_layout(cb, t.image, VK_IMAGE_ASPECT_COLOR_BIT);
  const vk_slice s = vk_transient_copy(bytes, size, 16);
  // Row length and image height stay 0, which Vulkan reads as tightly packed: 160 x 560 texels of
  // 2 bytes take exactly the area table's 179,200 bytes.
  VkBufferImageCopy region{};
  region.bufferOffset = s.offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {w, h, 1};
  rec_CmdCopyBufferToImage(cb, s.buffer, t.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  vk_full_barrier(cb);
}

// The first format usable as a stencil attachment wins, the one without depth being tried first.
VkFormat stencil_format(void) {
  for (VkFormat f : {VK_FORMAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}) {
    VkFormatProperties fp{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, f, &fp);
    if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return f;
  }
  return VK_FORMAT_UNDEFINED;
}

}  // namespace

VkImageView smaa_lut(int which) {
  if (which != 0 && which != 1) return VK_NULL_HANDLE;
  if (!luts[which].image) {
    if (which == 0)
      upload_lut(luts[0], VK_FORMAT_R8G8_UNORM, 160, 560, smaa_area_tex, smaa_area_tex_size);
    else
      upload_lut(luts[1], VK_FORMAT_R8_UNORM, 64, 16, smaa_search_tex, smaa_search_tex_size);
  }
  // The view cache keeps the view as long as the table lives.
  return vk_image_view(&luts[which], VK_IMAGE_VIEW_TYPE_2D, VkFormat(luts[which].format), 0, 1, 0, 1, kIdentity,
                       VK_IMAGE_ASPECT_COLOR_BIT);
}

vk_texture *smaa_lut_texture(int which) {
  if (which != 0 && which != 1) return nullptr;
  return luts[which].image ? &luts[which] : nullptr;
}

// One image is kept and returned while the size matches. On a change the old one goes to
// vk_defer_image instead of being destroyed here, since commands already recorded may still use
// it.
vk_texture *smaa_stencil_image(uint32_t width, uint32_t height) {
  if (stencil_unusable) return nullptr;
  if (stencil.image && stencil.width == width && stencil.height == height) return &stencil;
  if (stencil.image) {
    vk_views_forget(&stencil);
    vk_defer_image(stencil.image, stencil.alloc);
    stencil = vk_texture{};
  }
  const VkFormat f = stencil_format();
  if (f == VK_FORMAT_UNDEFINED) {
    stencil_unusable = true;
    vlog("SMAA stencil: no stencil format, off\n");
    return nullptr;
  }
  VmaAllocation alloc = VK_NULL_HANDLE;
  // Not fatal, because SMAA also runs without a stencil. The record is filled only after success,
  // so a failure leaves it empty.
  const VkImage image = make_image(f, width, height, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, &alloc, false);
  if (!image) return nullptr;
  stencil.image = image;
  stencil.alloc = alloc;
  stencil.format = f;
  stencil.view_type = VK_IMAGE_VIEW_TYPE_2D;
  stencil.width = width;
  stencil.height = height;
  stencil.depth = stencil.layers = stencil.levels = stencil.samples = 1;
  // A layout change of a combined format has to cover depth and stencil together, so the aspect
  // names both unless the format is stencil only.
  stencil.aspect = f == VK_FORMAT_S8_UINT ? VK_IMAGE_ASPECT_STENCIL_BIT
                                          : VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  vk_image_init_layout(vk_cmd(), stencil.image, stencil.aspect);
  vlog("SMAA stencil image %ux%u format %d\n", width, height, int(f));
  return &stencil;
}

VkImageView vk_post_run(VkCommandBuffer cb, vk_texture *texture, const vk_present_plan &plan, VkImageView game_view) {
  if (!plan.smaa && !plan.fsr) return game_view;
  // Rendering passes cannot nest in Vulkan, so the window's is interrupted while the post images
  // are drawn.
  vk_frame_suspend();
  VkImageView view = game_view;
  if (plan.smaa) {
    const uint32_t W = texture->width, H = texture->height;
    vk_texture *edges = post_image(POST_SMAA_EDGES, W, H);
    vk_texture *weights = post_image(POST_SMAA_WEIGHTS, W, H);
    vk_texture *result = post_image(POST_SMAA_RESULT, W, H);
    // Texel size, then size: 1920 x 1080 gives 1/1920, 1/1080, 1920, 1080. It is the whole
    // texture's size, as the three post images have that size too.
    const float push[8] = {1.0f / float(W), 1.0f / float(H), float(W), float(H), 0, 0, 0, 0};
    // Set for the three SMAA passes and put back to 0 before EASU, whose target has the output's
    // size. A plan.rw of 1280 gives 1344.
    post_area_w = plan.rw + 64;
    post_area_h = plan.rh + 64;
    vk_texture *st = g_vk.smaa_stencil ? smaa_stencil_image(W, H) : nullptr;
    // Fetched before the first pass starts, because first use records an upload, which is not
    // allowed inside a rendering pass.
    const VkImageView area = smaa_lut(0), search = smaa_lut(1);
    post_pass_ex(cb, "smaa_edge.frag", &view, 1, edges, push, true, st, 1);
    const VkImageView edge_view = vk_image_view(edges, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1,
                                                kIdentity, VK_IMAGE_ASPECT_COLOR_BIT);
    const VkImageView weight_in[3] = {edge_view, area, search};
    post_pass_ex(cb, "smaa_weight.frag", weight_in, 3, weights, push, true, st, 2);
    const VkImageView weight_view = vk_image_view(weights, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1,
                                                  0, 1, kIdentity, VK_IMAGE_ASPECT_COLOR_BIT);
    // Blending reads the unfiltered game view again beside the weights, so `view` may be replaced
    // only after this pass.
    const VkImageView blend_in[2] = {view, weight_view};
    post_pass_ex(cb, "smaa_blend.frag", blend_in, 2, result, push, false, nullptr, 0);
    post_area_w = post_area_h = 0;
    view = vk_image_view(result, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1, kIdentity,
                         VK_IMAGE_ASPECT_COLOR_BIT);
  }
  if (plan.fsr) {
    const uint32_t D = plan.out_w, E = plan.out_h;
    const float rw = float(plan.rw), rh = float(plan.rh);
    vk_texture *easu = post_image(POST_EASU, D, E);
    // Scale and offset that map output pixels to input pixels with their centres aligned. From
    // 1280 to 1920 wide the scale is 0.667 and the offset -0.167, so output pixel 0 falls at
    // -0.167 and pixel 1 at 0.5.
    const float push[8] = {rw / float(D), rh / float(E), 0.5f * rw / float(D) - 0.5f, 0.5f * rh / float(E) - 0.5f,
                           rw, rh, 0, 0};
    post_pass_ex(cb, "easu.frag", &view, 1, easu, push, false, nullptr, 0);
    view = vk_image_view(easu, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1, kIdentity,
                         VK_IMAGE_ASPECT_COLOR_BIT);
    // With plan.sharpen the present shader sharpens, so EASU's image is returned directly.
    if (!plan.sharpen) {
      vk_texture *rcas = post_image(POST_RCAS, D, E);
      // Sharpness 0.2 stops: 2^-0.2.
      const float rpush[8] = {0.8705506f, 0, 0, 0, float(D), float(E), 0, 0};
      post_pass_ex(cb, "rcas.frag", &view, 1, rcas, rpush, false, nullptr, 0);
      view = vk_image_view(rcas, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1, kIdentity,
                           VK_IMAGE_ASPECT_COLOR_BIT);
    }
  }
  // Makes the last pass's output readable for the present draw, and is recorded while the window's
  // rendering is still suspended.
  vk_full_barrier(cb);
  vk_frame_resume();
  const post_shape shape{texture->width, texture->height, plan.out_w, plan.out_h, plan.smaa, plan.fsr};
  if (!shaped || !(shape == last_shape)) {
    plog("%ux%u%s%s -> %ux%u\n", shape.tw, shape.th, shape.smaa ? " smaa" : "", shape.fsr ? " fsr1" : "", shape.d,
         shape.e);
    last_shape = shape;
    shaped = true;
  }
  return view;
}

// Destroys the images at once instead of deferring them, so the GPU must be done with them.
// Without an allocator the records are just cleared. The stencil verdict is dropped too, as the
// next device may have a format.
void vk_post_reset(void) {
  for (int i = 0; i < 2; i++) {
    vk_views_forget(&luts[i]);
    if (luts[i].image && g_vk.vma) vmaDestroyImage(g_vk.vma, luts[i].image, luts[i].alloc);
    luts[i] = vk_texture{};
  }
  vk_views_forget(&stencil);
  if (stencil.image && g_vk.vma) vmaDestroyImage(g_vk.vma, stencil.image, stencil.alloc);
  stencil = vk_texture{};
  stencil_unusable = false;
  shaped = false;
}
