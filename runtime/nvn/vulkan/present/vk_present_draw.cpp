// The present draw, the post images and passes, and their layouts and
// pipelines (see vk_present_draw.h).
#include "nvn/vulkan/present/vk_present_draw.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nvn/exec/exec_dyn.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/present/vk_post.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_pass_layouts.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_samplers.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/rt_log.h"
#include "core/data/settings.h"

#include <vk_mem_alloc.h>

// Draws the game image into the open window pass and supplies the off-screen passes that can run
// ahead of it. vk_present_draw asks vk_present_decide for a plan, lets vk_post_run turn the game's
// view into the view to sample, then records one triangle with that view. Post passes go through
// post_pass_ex into images owned by post_image's slots, and their pipelines stay in a small cache.
// The caches, slots and published scene values are plain globals without a lock, so calls must
// come from one thread at a time. vk_present_draw_reset must run while the device still exists.
float g_vk_scene_uv[4] = {0, 0, 1, 1};
uint32_t post_area_w = 0, post_area_h = 0;

namespace {

const VkComponentMapping kIdentity = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                                      VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};

// One cached post pipeline, identified by shader name, stencil mode and stencil format. The colour
// format is no part of the key because post_pass_ex builds its pipelines for R8G8B8A8_UNORM. A
// null `pipeline` marks a free entry.
struct post_entry {
  const char *frag;  // built-in names are literals that live for the process
  int stencil_mode;
  VkFormat stencil_format;
  VkPipeline pipeline;
};
post_entry post_cache[16] = {};

// One record per slot, remade in place: a pointer from post_image stays valid, but the image
// behind it changes when the slot is asked for another size.
vk_texture post_images[POST_SLOTS] = {};

// The variable is read once per process, so later changes have no effect. Text that atoi cannot
// read as a number, such as "yes", counts as 0 and leaves the pass off.
bool rcas_pass_on(void) {
  static const bool on = [] {
    const char *e = getenv("CORVHOST_VK_RCAS_PASS");
    return e && *e && atoi(e) != 0;
  }();
  return on;
}

// An sRGB view would decode the texels on sampling. The UNORM twin hands over the stored values
// unchanged, which suits the UNORM post images; other formats pass through.
VkFormat unorm_view(VkFormat f) {
  if (f == VK_FORMAT_R8G8B8A8_SRGB) return VK_FORMAT_R8G8B8A8_UNORM;
  if (f == VK_FORMAT_B8G8R8A8_SRGB) return VK_FORMAT_B8G8R8A8_UNORM;
  return f;
}

// Size the whole source would have if its visible share `src` fills `extent`: 1280 pixels showing
// 0.5 of the source give 2560. A share of zero or less counts as the whole source, and the result
// stays within 1 to 16384.
uint32_t out_size(float extent, float src) {
  const double d = src > 0 ? std::lround(double(extent) / double(src)) : std::lround(double(extent));
  if (d < 1) return 1;
  return d > 16384 ? 16384 : uint32_t(d);
}

VkPipeline build_pipeline(VkShaderModule vs, VkShaderModule fs, VkPipelineLayout layout, VkFormat colour,
                          VkFormat stencil_format, int stencil_mode) {
  VkPipeline p = VK_NULL_HANDLE;
  VK_CHECK(vk_fullscreen_pipeline_ex(vs, fs, layout, colour, stencil_format, stencil_mode, &p));
  return p;
}

// With dynamic vertex input, the layout set by an earlier draw stays in force in the command
// buffer. The full-screen triangle reads no vertex buffers, so an empty layout has to be set
// before it.
void empty_vertex_input(VkCommandBuffer cb) {
  if (!g_vk.dyn_vertex) return;
  rec_CmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
  ss_forget();
}

// `post`: the set is the post layout's.
void bind_sampled(VkCommandBuffer cb, VkDescriptorSetLayout set_layout, VkPipelineLayout layout,
                  const VkImageView *views, uint32_t n, bool post) {
  const uint32_t input_count = n;
  // A fresh set is taken for the call, since a set that recorded commands still use must not be
  // rewritten.
  const VkDescriptorSet set = vk_alloc_set(set_layout);
  VkDescriptorImageInfo ii[3] = {};
  VkWriteDescriptorSet w[3] = {};
  // Every binding of the post set is written (the spare ones with the first
  // input): lavapipe reads each binding of a bound set, and crashes on one
  // that was never written, even when the shader does not use it.
  if (post && n > 0) n = 3;
  for (uint32_t i = 0; i < n && i < 3; i++) {
    // With one input, post bindings 0 to 2 take views[0]; with two, only binding 2 falls back to
    // it. The images must be in the GENERAL layout when the draw runs.
    ii[i] = {vk_default_sampler(1), views[i < input_count ? i : 0], VK_IMAGE_LAYOUT_GENERAL};
    w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w[i].dstSet = set;
    w[i].dstBinding = i;
    w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[i].pImageInfo = &ii[i];
  }
  rec_UpdateDescriptorSets(n, w);
  rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The plain present draw.

vk_present_plan vk_present_decide(const vk_texture &t, float w, float h, const float params[8], int antialias,
                                  int upscaler, bool rcas_pass) {
  vk_present_plan p{};
  p.fx = p.fy = 1.0;
  // Example: a 3840 pixel wide texture with render_x 1 and alloc_x 2 gives fx 0.5 and rw 1920. A
  // zero allocation scale counts as a full share, which avoids the division.
  if (t.scalable) {
    p.fx = t.alloc_x > 0 ? double(t.render_x) / double(t.alloc_x) : 1.0;
    p.fy = t.alloc_y > 0 ? double(t.render_y) / double(t.alloc_y) : 1.0;
  }
  p.rw = uint32_t(std::lround(p.fx * t.width));
  p.rh = uint32_t(std::lround(p.fy * t.height));
  p.out_w = out_size(w, params[6]);
  p.out_h = out_size(h, params[7]);
  p.smaa = antialias == 1;
  // One pixel of slack keeps rounding from starting the upscaler: with rw 1920, an output 1921
  // wide does not count as larger, while 1922 does. One larger axis is enough.
  p.fsr = upscaler == 2 && (p.out_w > p.rw + 1 || p.out_h > p.rh + 1);
  // Sharpening inside the present shader is chosen only for an uncropped source, and only when the
  // separate sharpening pass is off, so the image is not sharpened twice.
  p.sharpen = p.fsr && !rcas_pass && params[4] == 0 && params[5] == 0 && params[6] == 1 && params[7] == 1;
  // The upscaler's output is exactly the game region; otherwise the present
  // pass samples the region inside the texture.
  const double sx = p.fsr ? 1.0 : p.fx, sy = p.fsr ? 1.0 : p.fy;
  p.src[0] = float(params[4] * sx);
  p.src[1] = float(params[5] * sy);
  p.src[2] = float(params[6] * sx);
  p.src[3] = float(params[7] * sy);
  p.view_format = unorm_view(VkFormat(t.format));
  return p;
}

void vk_present_draw(VkCommandBuffer cb, vk_texture *texture, float x, float y, float w, float h,
                     const float params[8]) {
  if (!texture || !texture->image || texture->aspect != VK_IMAGE_ASPECT_COLOR_BIT) return;
  const vk_present_plan plan =
      vk_present_decide(*texture, w, h, params, g_settings.antialias, g_settings.upscaler, rcas_pass_on());
  VkImageView view =
      vk_image_view(texture, VK_IMAGE_VIEW_TYPE_2D, plan.view_format, 0, 1, 0, 1, kIdentity, VK_IMAGE_ASPECT_COLOR_BIT);
  if (!view) return;
  // Runs before the present pipeline, set and viewport are recorded, because post passes bind
  // their own and would replace them.
  view = vk_post_run(cb, texture, plan, view);
  g_vk_scene_view.store(view, std::memory_order_relaxed);
  memcpy(g_vk_scene_uv, plan.src, sizeof plan.src);

  const VkPipeline pipeline = present_pipeline_ex(VkFormat(g_vk.sc_format), plan.sharpen);
  rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  bind_sampled(cb, present_set_layout(), present_layout(), &view, 1, false);
  const VkViewport vp = vk_sc_viewport(x, y, w, h);
  rec_CmdSetViewport(cb, 0, 1, &vp);
  // The second value carries the window's pre-rotation in place of params[1]. The viewport only
  // moves the rectangle, so turning the picture itself is left to the shader.
  const float push[12] = {params[0], float(g_vk.prerotation), params[2], params[3], plan.src[0], plan.src[1],
                          plan.src[2], plan.src[3], 0, 0, 0, 0};
  rec_CmdPushConstants(cb, present_layout(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof push, push);
  empty_vertex_input(cb);
  rec_CmdDraw(cb, 3, 1, 0, 0);
  // Puts back the viewport that begin_pass set, so that later draws in this window pass are not
  // squeezed into the game's rectangle.
  const VkViewport full{0, 0, float(g_vk.sc_w), float(g_vk.sc_h), 0.0f, 1.0f};
  rec_CmdSetViewport(cb, 0, 1, &full);
}

// ---------------------------------------------------------------------------
// Post images and passes.

vk_texture *post_image(int slot, uint32_t width, uint32_t height) {
  if (slot < 0 || slot >= POST_SLOTS) return nullptr;
  vk_texture &t = post_images[slot];
  if (t.image && t.width == width && t.height == height) return &t;
  if (t.image) {
    // The cached views go first because they are found through this record, which is about to
    // describe another image. The image itself is deferred, since submitted frames may still
    // sample it.
    vk_views_forget(&t);
    vk_defer_image(t.image, t.alloc);
  }
  t = vk_texture{};
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = VK_FORMAT_R8G8B8A8_UNORM;
  ci.extent = {width, height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &t.image, &t.alloc, NULL));
  t.format = VK_FORMAT_R8G8B8A8_UNORM;
  t.view_type = VK_IMAGE_VIEW_TYPE_2D;
  t.width = width;
  t.height = height;
  t.depth = t.layers = t.levels = t.samples = 1;
  t.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  // Records a layout change into the current command buffer, so a call that may create an image
  // must come while no rendering pass is open.
  vk_image_init_layout(vk_cmd(), t.image, VK_IMAGE_ASPECT_COLOR_BIT);
  return &t;
}

void post_pass_ex(VkCommandBuffer cb, const char *frag, const VkImageView *inputs, uint32_t input_count,
                  vk_texture *output, const float push[8], bool clear, vk_texture *stencil, int stencil_mode) {
  if (!output || !output->image) return;
  // The area can only shrink the pass: 0 or a value not below the output's size means the full
  // size. For a 3840 wide output, an area of 1920 renders the left half.
  const uint32_t aw = post_area_w && post_area_w < output->width ? post_area_w : output->width;
  const uint32_t ah = post_area_h && post_area_h < output->height ? post_area_h : output->height;
  if (!stencil || !stencil->image) stencil_mode = 0;
  const VkFormat sformat = stencil_mode ? VkFormat(stencil->format) : VK_FORMAT_UNDEFINED;

  VkPipeline pipeline = VK_NULL_HANDLE;
  // Names are compared by content, so equal names at different addresses share a pipeline. The
  // entry keeps the caller's pointer, not a copy.
  for (const post_entry &e : post_cache)
    if (e.pipeline && strcmp(e.frag, frag) == 0 && e.stencil_mode == stencil_mode && e.stencil_format == sformat)
      pipeline = e.pipeline;
  if (!pipeline) {
    post_layout_init();
    pipeline = build_pipeline(vk_builtin_shader("post.vert"), vk_builtin_shader(frag), post_layout(),
                              VK_FORMAT_R8G8B8A8_UNORM, sformat, stencil_mode);
    for (post_entry &e : post_cache) {
      if (e.pipeline) continue;
      e = {frag, stencil_mode, sformat, pipeline};
      break;
    }
  }

  // Makes the writes of earlier passes visible to this one, which may sample them. It has to
  // precede vkCmdBeginRendering, and the window pass must be suspended by then, as rendering
  // passes cannot nest.
  vk_full_barrier(cb);
  const VkImageView out_view = vk_image_view(output, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM, 0, 1, 0, 1,
                                             kIdentity, VK_IMAGE_ASPECT_COLOR_BIT);
  VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = out_view;
  ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
  ca.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingAttachmentInfo sa{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {aw, ah}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  if (stencil_mode) {
    sa.imageView = vk_image_view(stencil, VK_IMAGE_VIEW_TYPE_2D, sformat, 0, 1, 0, 1, kIdentity, stencil->aspect);
    sa.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Mode 1 starts from a stencil cleared to 0 and keeps the marks for a later mode 2 pass, which
    // loads them and has nothing to write back.
    sa.loadOp = stencil_mode == 1 ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    sa.storeOp = stencil_mode == 1 ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_NONE;
    ri.pStencilAttachment = &sa;
    // A combined format has a depth aspect too, and Vulkan wants the same view for both
    // attachments. S8_UINT has no depth, so it goes in as stencil alone.
    if (sformat != VK_FORMAT_S8_UINT) ri.pDepthAttachment = &sa;
  }
  rec_CmdBeginRendering(cb, &ri);
  rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  if (input_count) bind_sampled(cb, post_set_layout(), post_layout(), inputs, input_count, true);
  // The viewport keeps the output's full size even when the area is smaller, so texture
  // coordinates still map to the same pixels; the scissor and render area do the cutting.
  const VkViewport vp{0, 0, float(output->width), float(output->height), 0.0f, 1.0f};
  const VkRect2D sc{{0, 0}, {aw, ah}};
  rec_CmdSetViewport(cb, 0, 1, &vp);
  rec_CmdSetScissor(cb, 0, 1, &sc);
  rec_CmdPushConstants(cb, post_layout(), VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, push);
  empty_vertex_input(cb);
  rec_CmdDraw(cb, 3, 1, 0, 0);
  rec_CmdEndRendering(cb);
}

// Destroys at once instead of deferring as post_image does, so the GPU must have finished with
// these objects before the call.
void vk_present_draw_reset(void) {
  if (!g_vk.dev) return;
  vk_post_reset();
  for (post_entry &e : post_cache) {
    if (e.pipeline) vkDestroyPipeline(g_vk.dev, e.pipeline, nullptr);
    e = post_entry{};
  }
  for (vk_texture &t : post_images) {
    // The view cache is keyed by the texture record, which is reused: a view
    // kept past its image would be handed out for the next image in the slot.
    if (t.image) vk_views_forget(&t);
    if (t.image) vmaDestroyImage(g_vk.vma, t.image, t.alloc);
    t = vk_texture{};
  }
  vk_pass_layouts_reset();
}
