// Copy aliases and depth copies (see exec_alias.h).
#include "nvn/exec/exec_alias.h"

#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>

#include "nvn/records/texture_records.h"
#include "nvn/exec/exec_dyn.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/exec_xfer.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_pass_layouts.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/submit/vk_gpuprof.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_samplers.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/rt_log.h"

// Puts off copies between matching depth textures, and scales depth where a plain copy can't.
// alias_make records a copy in a small table instead of running it; reads of the destination then
// go to the source through alias_read. Before either texture is written, alias_before_write has to
// run, so that the promised contents are copied, or handed over by swapping images, while they
// still exist. Scaled copies either draw into the destination's depth or pass through a buffer and
// integer colour images, with pipelines, scratch images and the buffer kept between calls. The
// table and caches have no lock, so calls must come from one thread.
RT_LOG_DEFINE(alog, "");

// Entries in use fill places 0 to naliases - 1 without gaps. Their order means nothing, since a
// removal moves the last one.
int naliases = 0;
alias_entry aliases[ALIAS_MAX];

namespace {

constexpr VkComponentMapping kIdentity{};

// An entry holds only while both textures still have the images they had when it was made. If
// either was given another image or lost its backend, the stored handles may be dead, so callers
// drop the entry instead of copying from it.
bool live(const alias_entry &e) {
  const vk_texture *s = e.source ? e.source->backend : nullptr;
  const vk_texture *a = e.alias ? e.alias->backend : nullptr;
  return s && a && s->image && a->image && s->image == e.source_image && a->image == e.alias_image;
}

// The last entry moves into the freed place; memoised views are remade.
void remove_at(int i) {
  // Moving the last entry down means a loop that removes while it walks has to run from the end:
  // the entry that lands in place i has then been visited already.
  aliases[i] = aliases[naliases - 1];
  aliases[naliases - 1] = alias_entry{};
  naliases--;
  stat_alias_live = naliases;
  // A view of an alias may have been made from its source's image, so the generation has to change
  // whenever the table does.
  vk_view_gen++;
}

// A null texture or one without a backend gives 0, which alias_before_write takes as nothing to
// keep and nothing to rename.
uint32_t all_aspects(const texture_host *t) { return t && t->backend ? t->backend->aspect : 0; }

}  // namespace

// Read once per process. Unset or empty gives 1; 0, or text that isn't a number, turns aliases off
// in alias_make; 2 makes alias_before_write copy every aspect into a written alias, even those
// about to be overwritten.
int copy_opt(void) {
  static int v = [] {
    const char *e = getenv("CORVHOST_VK_COPY_OPT");
    return e && *e ? atoi(e) : 1;
  }();
  return v;
}

// Stays -1 until ct_on_listed first reads the variable, then 1 if it holds any text and 0 if not.
std::atomic<int8_t> g_ct_listed{-1};

// Tells whether the current present count is in the list, and logs a heading the first time it is
// asked in a listed frame.
bool ct_on_listed(void) {
  static const char *list = [] {
    const char *e = getenv("CORVHOST_COPY_TRACE");
    g_ct_listed.store(e && *e ? 1 : 0, std::memory_order_relaxed);
    return e && *e ? e : nullptr;
  }();
  static uint64_t entered = ~0ull;
  if (!list) return false;
  const uint64_t frame = renderer_present_count();
  bool listed = false;
  // Whatever strtoull can't parse is skipped one character at a time, so "120,121" and "120 121"
  // both list two frames. A dash is no range: "10-12" yields 10 and then a negated 12, which wraps
  // to a huge number, so 11 and 12 are not listed.
  for (const char *p = list; *p;) {
    char *end = nullptr;
    const unsigned long long v = strtoull(p, &end, 10);
    if (end == p) {
      p++;
      continue;
    }
    if (v == frame) listed = true;
    p = end;
  }
  if (listed && entered != frame) {
    entered = frame;
    alog("[ct] ===== frame %llu\n", (unsigned long long)frame);
  }
  return listed;
}

// Gives the texture whose image really holds t's contents: the source if t is an alias, else t
// itself. One step is enough, because alias_make never records a source that is itself an alias. A
// stale entry is dropped and t is read directly.
texture_host *alias_read(texture_host *t) {
  for (int i = 0; i < naliases; i++) {
    if (aliases[i].alias != t) continue;
    if (live(aliases[i])) return aliases[i].source;
    remove_at(i);
    return t;
  }
  return t;
}

// Runs the deferred copy for the given aspects and leaves the entry in the table; the caller
// removes it. The entry must be live, since the backend is read without a check. Aspects the alias
// lacks are masked off, and if none remain nothing is recorded and the open pass goes on.
void alias_copy(const alias_entry &e, uint32_t aspects, const char *reason) {
  const vk_texture *d = e.alias->backend;
  const uint32_t all = d->aspect;
  aspects &= all;
  if (!aspects) return;
  // Image copies aren't allowed inside a render pass, so it is ended before the command buffer is
  // fetched.
  vk_end_pass_at(__LINE__);
  VkCommandBuffer cb = vk_cmd();
  vk_full_barrier(cb);
  const bool whole = aspects == all;
  gp_mark(cb, "copy texture (deferred, %s%s) %ux%u", reason, whole ? "" : ", stencil only", d->width, d->height);
  VkImageCopy region{};
  // Level 0 and layer 0 are the whole texture here, as alias_make accepts only one level, one
  // layer and one sample.
  region.srcSubresource = {aspects, 0, 0, 1};
  region.dstSubresource = {aspects, 0, 0, 1};
  region.extent = {d->width, d->height, 1};
  rec_CmdCopyImage(cb, e.source_image, VK_IMAGE_LAYOUT_GENERAL, e.alias_image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  if (whole)
    stat_alias_copied++;
  else
    stat_alias_partial++;
  if (ct_on())
    alog("[ct] alias copy %p -> %p aspects %#x (%s)\n", static_cast<void *>(e.source), static_cast<void *>(e.alias),
         aspects, reason);
}

// Must run before t is written. The aspects passed are those the write replaces over the whole
// texture: they are not saved for an alias, and they allow the source's image to be given away, so
// a partial write must not name them.
void alias_before_write(texture_host *t, uint32_t aspects, const char *reason) {
  if (!naliases || !t) return;
  // Aliases of the written texture get what the write leaves of their
  // source first; then the texture holds its own contents again.
  for (int i = naliases - 1; i >= 0; i--) {
    // This first pass drops stale entries of any texture, which is why the later loops can use the
    // backends without checking again.
    if (!live(aliases[i])) {
      remove_at(i);
      continue;
    }
    if (aliases[i].alias != t) continue;
    // With depth and stencil (2 | 4 = 6), a write over depth (2) keeps 6 & ~2 = 4, so just stencil
    // is copied. A write over both keeps 0 and the copy is dropped unrun.
    const uint32_t keep = copy_opt() == 2 ? all_aspects(t) : all_aspects(t) & ~aspects;
    alias_copy(aliases[i], keep, reason);
    remove_at(i);
  }
  // A write over all of the source's aspects lets one alias take the
  // source's image instead of a copy.
  const uint32_t mine = all_aspects(t);
  int rename = -1;
  // The image can be given away only if the write leaves nothing of it: with mine 6, aspects 6
  // qualify, while aspects 2 leave stencil behind and force real copies.
  if (mine && (mine & ~aspects) == 0)
    for (int i = 0; i < naliases; i++)
      if (aliases[i].source == t) {
        rename = i;
        break;
      }
  // Kept by value, because the removals below move entries and the index in rename may then point
  // at another one.
  alias_entry candidate{};
  if (rename >= 0) candidate = aliases[rename];
  // The other aliases are copied before the swap, while the source still owns the image that holds
  // their contents. With three aliases and a full write, two are copied and one is renamed.
  for (int i = naliases - 1; i >= 0; i--) {
    if (aliases[i].source != t) continue;
    if (rename >= 0 && aliases[i].alias == candidate.alias) continue;
    alias_copy(aliases[i], all_aspects(aliases[i].alias), reason);
    remove_at(i);
  }
  if (rename < 0) return;
  for (int i = 0; i < naliases; i++)
    if (aliases[i].source == t && aliases[i].alias == candidate.alias) {
      vk_end_pass_at(__LINE__);
      vk_texture *s = t->backend, *d = candidate.alias->backend;
      // Cached views refer to the old images, so both textures lose theirs before the handles
      // change hands.
      vk_views_forget(s);
      vk_views_forget(d);
      VkImage image = s->image;
      VmaAllocation alloc = s->alloc;
      // Image and allocation move together so that each is later freed with its own memory. The
      // other fields can stay, because alias_make required equal format, size and aspects. The
      // source is left with the alias's old contents, which the coming write replaces.
      s->image = d->image;
      s->alloc = d->alloc;
      d->image = image;
      d->alloc = alloc;
      stat_alias_renamed++;
      if (ct_on())
        alog("[ct] alias rename %p -> %p (%s)\n", static_cast<void *>(t), static_cast<void *>(candidate.alias), reason);
      remove_at(i);
      break;
    }
}

// Tries to record a whole-texture copy instead of running it. True means the copy is taken care
// of; false means nothing was recorded and the caller still has to copy.
bool alias_make(texture_host *source, texture_host *destination, vk_texture *sb, vk_texture *db) {
  if (!copy_opt() || source == destination || !sb || !db) return false;
  // Requires equal shape as well as format, since an alias may be read through the source's image
  // or later swap images with it.
  const bool match = (sb->aspect & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) &&
                     sb->format == db->format && sb->width == db->width && sb->height == db->height &&
                     sb->view_type == db->view_type && sb->aspect == db->aspect && sb->levels == 1 &&
                     db->levels == 1 && sb->layers == 1 && db->layers == 1 && sb->depth == 1 && db->depth == 1 &&
                     sb->samples <= 1 && db->samples <= 1 && !sb->presented && !db->presented && sb->image &&
                     db->image && sb->gpu_owned && db->gpu_owned;
  if (!match) return false;
  // The destination counts as fully overwritten. Its own old alias is dropped without a copy, and
  // textures that alias it get their contents now. This also keeps a destination from being a
  // source in the table.
  alias_before_write(destination, db->aspect, "copy dst");
  // Resolved after the step above, which may change the table. If B aliases A, copying B to C
  // records C as an alias of A, so no chains form. Copying B to A first renames, giving B the
  // contents, and then A becomes an alias of B.
  source = alias_read(source);
  if (source == destination || naliases >= ALIAS_MAX || !source->backend) return false;
  // The handles are read from the backends again because a rename just above may have swapped
  // them.
  aliases[naliases++] = {source, destination, source->backend->image, destination->backend->image};
  stat_alias_live = naliases;
  vk_view_gen++;
  stat_alias_made++;
  return true;
}

// Must be called while the texture still has its backend. Aspects 0 means nothing is overwritten,
// so no image is swapped away and the aliases of t get full copies.
void vk_alias_texture_destroyed(texture_host *t) {
  if (naliases > 0) alias_before_write(t, 0, "freed");
}

void vk_alias_reset(void) {
  // Drops the entries without running their copies, as the textures are going away too.
  for (alias_entry &e : aliases) e = alias_entry{};
  naliases = 0;
  stat_alias_live = 0;
  vk_view_gen++;
  // The reboot releases the textures; the counter reports start afresh too.
  xfer_reset();
}

namespace {
// The texture layer asks for these through hooks, so that its own programs
// link without the executor.
struct alias_hooks {
  alias_hooks() {
    g_alias_texture_destroyed_hook = vk_alias_texture_destroyed;
    g_alias_reset_hook = vk_alias_reset;
  }
} g_alias_hooks;
}  // namespace

// ---- Depth copies -----------------------------------------------------------

namespace {

struct blit_memo {
  VkFormat format;
  bool ok;
};
blit_memo g_blit_memo[8];
int g_nblit_memo = 0;

struct upsample_slot {
  VkPipeline pipeline;
  VkFormat format;
};
upsample_slot g_upsample[4];

struct scratch {
  VkImage image;
  VmaAllocation alloc;
  uint32_t width, height;
};
// A replaced transfer buffer. It may be destroyed once the completed sequence number reaches seq,
// the one pending when it was replaced.
struct retired {
  VkBuffer buffer;
  VmaAllocation alloc;
  uint64_t seq;
};
struct via_color_state {
  VkBuffer buf = VK_NULL_HANDLE;
  VmaAllocation buf_mem = nullptr;
  uint64_t buf_size = 0;
  retired old[8]{};
  // Index 0 is for 16-bit depth and 1 for 32-bit texels; a takes the source level and b the scaled
  // result.
  scratch a[2]{}, b[2]{};
} g_via;

bool has_stencil(const vk_texture *t) { return (t->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) != 0; }

// Finds or builds the pipeline for a depth format. The stencil flag isn't part of the key, because
// it follows from the format. Null comes back when the four slots are taken or creation fails; a
// failure isn't stored, so the next call tries again.
VkPipeline upsample_pipeline(VkFormat depth, bool stencil) {
  for (const upsample_slot &s : g_upsample)
    if (s.pipeline && s.format == depth) return s.pipeline;
  upsample_slot *slot = nullptr;
  for (upsample_slot &s : g_upsample)
    if (!s.pipeline) {
      slot = &s;
      break;
    }
  if (!slot) return VK_NULL_HANDLE;
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vk_builtin_shader("post.vert");
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = vk_builtin_shader("depthup.frag");
  stages[1].pName = "main";
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // The zeroed write mask keeps the draw from touching the dummy colour attachment.
  VkPipelineColorBlendAttachmentState ba{};
  VkPipelineColorBlendStateCreateInfo cbs{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cbs.attachmentCount = 1;
  cbs.pAttachments = &ba;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // Vulkan writes depth only with the depth test enabled, so the test is on and always passes.
  ds.depthTestEnable = VK_TRUE;
  ds.depthWriteEnable = VK_TRUE;
  ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_VERTEX_INPUT_EXT};
  VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  // Vertex input comes last in the array so that a count of 2 leaves it out on devices without
  // that dynamic state.
  dy.dynamicStateCount = g_vk.dyn_vertex ? 3 : 2;
  dy.pDynamicStates = dyn;
  const VkFormat colour = VK_FORMAT_R8_UNORM;  // the dummy colour attachment's
  VkPipelineRenderingCreateInfo rci{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rci.colorAttachmentCount = 1;
  rci.pColorAttachmentFormats = &colour;
  rci.depthAttachmentFormat = depth;
  if (stencil) rci.stencilAttachmentFormat = depth;
  VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gi.pNext = &rci;
  gi.stageCount = 2;
  gi.pStages = stages;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vp;
  gi.pRasterizationState = &rs;
  gi.pMultisampleState = &ms;
  gi.pDepthStencilState = &ds;
  gi.pColorBlendState = &cbs;
  gi.pDynamicState = &dy;
  gi.layout = post_layout();
  VkPipeline p = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &gi, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
  alog("[vk] upsampling depth copies interpolate (format %d)\n", int(depth));
  *slot = {p, depth};
  return p;
}

// Size of one side at a mip level, at least 1: 1280 at level 3 is 160, and 5 at level 3 is 1.
// Levels from 32 up are caught first, since shifting a 32-bit value that far is undefined.
uint32_t extent_at(uint32_t v, uint32_t level) {
  const uint32_t e = level < 32 ? v >> level : 0;
  return e ? e : 1;
}

// Grows a scratch colour image to at least w x h; true when it is usable.
bool scratch_image(scratch &s, uint32_t w, uint32_t h, VkFormat format) {
  // The format isn't compared, so a given scratch image must be asked for with the same format
  // each time.
  if (s.image && s.width >= w && s.height >= h) return true;
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  // Neither side shrinks: a 1280x720 image asked for 640x1024 becomes 1280x1024. Otherwise two
  // alternating sizes would recreate it on each call.
  ci.extent = {w > s.width ? w : s.width, h > s.height ? h : s.height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation alloc = nullptr;
  if (vmaCreateImage(g_vk.vma, &ci, &ai, &image, &alloc, nullptr) != VK_SUCCESS) return false;
  // Recorded or submitted work may still use the old image, so its release is deferred. If
  // creation failed above, the old image stays in place.
  if (s.image) vk_defer_image(s.image, s.alloc);
  s = {image, alloc, ci.extent.width, ci.extent.height};
  vk_image_init_layout(vk_cmd(), image, VK_IMAGE_ASPECT_COLOR_BIT);
  return true;
}

// Makes the shared buffer at least need bytes long, first freeing retired buffers the GPU has
// finished with. On failure the old buffer is kept and false returned. It may flush the renderer,
// so the caller has to fetch the command buffer again afterwards.
bool transfer_buffer(uint64_t need) {
  const uint64_t done = vk_completed_seq();
  for (retired &r : g_via.old)
    if (r.buffer && r.seq <= done) {
      vmaDestroyBuffer(g_vk.vma, r.buffer, r.alloc);
      r = retired{};
    }
  if (g_via.buf && g_via.buf_size >= need) return true;
  // At least doubling keeps replacements rare: from 3,686,400 bytes, a need of 4,000,000 allocates
  // 7,372,800. The first call allocates exactly what is needed.
  const uint64_t size = need > 2 * g_via.buf_size ? need : 2 * g_via.buf_size;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = size;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkBuffer buf = VK_NULL_HANDLE;
  VmaAllocation mem = nullptr;
  if (vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, nullptr) != VK_SUCCESS) return false;
  if (g_via.buf) {
    // The old buffer may still be read by submitted work: it waits for the
    // GPU; with every retirement slot in flight, the GPU is waited for.
    retired *free_slot = nullptr;
    for (retired &r : g_via.old)
      if (!r.buffer) {
        free_slot = &r;
        break;
      }
    if (free_slot) {
      *free_slot = {g_via.buf, g_via.buf_mem, vk_pending_seq()};
    } else {
      wait_why = "depth copy buffer";
      renderer_flush();
      vmaDestroyBuffer(g_vk.vma, g_via.buf, g_via.buf_mem);
    }
  }
  g_via.buf = buf;
  g_via.buf_mem = mem;
  g_via.buf_size = size;
  return true;
}

}  // namespace

// Whether the format can be both source and destination of a blit with optimal tiling. The first
// eight formats are remembered; later ones are queried each time.
bool depth_blit_ok(VkFormat format) {
  for (int i = 0; i < g_nblit_memo; i++)
    if (g_blit_memo[i].format == format) return g_blit_memo[i].ok;
  VkFormatProperties fp{};
  vkGetPhysicalDeviceFormatProperties(g_vk.phys, format, &fp);
  const VkFormatFeatureFlags need = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
  const bool ok = (fp.optimalTilingFeatures & need) == need;
  if (g_nblit_memo < 8) g_blit_memo[g_nblit_memo++] = {format, ok};
  if (!ok)
    alog("[vk] depth format %d can't be blitted here: scaled depth copies go through a colour image\n", int(format));
  return ok;
}

// Scales the depth of one rectangle into another by drawing. False means nothing was drawn, as for
// multisampled textures or empty or mirrored rectangles, and the caller needs another way. The
// command buffer must be outside a render pass, since this begins its own.
bool depth_upsample_draw(VkCommandBuffer cb, vk_texture *src, vk_texture *dst, uint32_t slevel, uint32_t slayer,
                         int32_t sx, int32_t sy, int32_t sw, int32_t sh, uint32_t dlevel, uint32_t dlayer, int32_t dx,
                         int32_t dy, int32_t dw, int32_t dh) {
  if (src->samples > 1 || dst->samples > 1 || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return false;
  const VkPipeline pipeline = upsample_pipeline(VkFormat(dst->format), has_stencil(dst));
  if (!pipeline) return false;
  // A sampled view of a depth-stencil image may name just one aspect, so the source view is depth
  // only, while the attachment view takes the destination's full aspect.
  const VkImageView sv = vk_image_view(src, VK_IMAGE_VIEW_TYPE_2D, VkFormat(src->format), slevel, 1, slayer, 1,
                                       kIdentity, VK_IMAGE_ASPECT_DEPTH_BIT);
  const VkImageView dv = vk_image_view(dst, VK_IMAGE_VIEW_TYPE_2D, VkFormat(dst->format), dlevel, 1, dlayer, 1,
                                       kIdentity, dst->aspect);
  const VkImageView cv = vk_dummy_color_view(extent_at(dst->width, dlevel), extent_at(dst->height, dlevel), 1);
  if (!sv || !dv || !cv) return false;
  vk_full_barrier(cb);
  VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  ca.imageView = cv;
  ca.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
  ca.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  ca.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  VkRenderingAttachmentInfo da{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  da.imageView = dv;
  da.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
  // The same attachment info serves stencil, which the draw doesn't write: loading and storing
  // keep its contents.
  da.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  da.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{dx, dy}, {uint32_t(dw), uint32_t(dh)}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &ca;
  ri.pDepthAttachment = &da;
  if (has_stencil(dst)) ri.pStencilAttachment = &da;
  rec_CmdBeginRendering(cb, &ri);
  rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  VkDescriptorSet set = vk_alloc_set(post_set_layout());
  // Every binding of the set is written (the spare ones with the source
  // too): lavapipe reads each binding of a bound set.
  VkDescriptorImageInfo ii{vk_default_sampler(0), sv, VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet w[3];
  for (uint32_t i = 0; i < 3; i++) {
    w[i] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w[i].dstSet = set;
    w[i].dstBinding = i;
    w[i].descriptorCount = 1;
    w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w[i].pImageInfo = &ii;
  }
  rec_UpdateDescriptorSets(3, w);
  rec_CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, post_layout(), 0, 1, &set, 0, nullptr);
  const VkViewport vp{float(dx), float(dy), float(dw), float(dh), 0.0f, 1.0f};
  rec_CmdSetViewport(cb, 0, 1, &vp);
  rec_CmdSetScissor(cb, 0, 1, &ri.renderArea);
  // With vertex input dynamic it has to be set before drawing, even though the three vertices use
  // no buffers.
  if (g_vk.dyn_vertex) rec_CmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
  // Destination origin, source texels per destination texel, source origin and the last source
  // texel, inclusive. From 640x360 at 0,0 to 1280x720 at 0,0 this gives 0, 0, 0.5, 0.5, 0, 0, 639,
  // 359.
  const float pc[8] = {float(dx), float(dy), float(sw) / float(dw), float(sh) / float(dh),
                       float(sx), float(sy), float(sx + sw - 1), float(sy + sh - 1)};
  rec_CmdPushConstants(cb, post_layout(), VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, pc);
  rec_CmdDraw(cb, 3, 1, 0, 0);
  rec_CmdEndRendering(cb);
  vk_full_barrier(cb);
  // The draw path's shadow of bound state no longer matches the buffer.
  ss_forget();
  return true;
}

// Scales depth for formats that can't be blitted: depth to buffer, buffer to colour image, blit,
// then back the same way. The buffer is needed because an ordinary image copy can't go between
// depth and colour. It moves the depth aspect of layer 0 and leaves stencil alone; if the buffer
// or a scratch image can't be made, it returns without copying.
void depth_blit_via_color(VkCommandBuffer cb, vk_texture *src, vk_texture *dst, uint32_t slevel,
                          const VkRect2D &sr, uint32_t dlevel, const VkRect2D &dr) {
  if (src->samples > 1 || dst->samples > 1) return;
  const bool d16 = src->format == VK_FORMAT_D16_UNORM || src->format == VK_FORMAT_D16_UNORM_S8_UINT;
  const int cls = d16 ? 0 : 1;
  const VkFormat colour = d16 ? VK_FORMAT_R16_UINT : VK_FORMAT_R32_UINT;
  const uint64_t texel = d16 ? 2 : 4;
  const uint32_t sw = extent_at(src->width, slevel), sh = extent_at(src->height, slevel);
  const uint32_t dw = extent_at(dst->width, dlevel), dh = extent_at(dst->height, dlevel);
  // One buffer serves both directions in turn, so it is sized for the larger level: 1280x720 to
  // 640x360 in 16-bit depth needs 921,600 * 2 = 1,843,200 bytes.
  const uint64_t larger = uint64_t(sw) * sh > uint64_t(dw) * dh ? uint64_t(sw) * sh : uint64_t(dw) * dh;
  if (!transfer_buffer(larger * texel)) return;
  if (!scratch_image(g_via.a[cls], sw, sh, colour) || !scratch_image(g_via.b[cls], dw, dh, colour)) return;
  // Growing the buffer may have flushed the renderer, so the command buffer passed in may no
  // longer be the current one.
  cb = vk_cmd();
  vk_full_barrier(cb);
  VkBufferImageCopy r{};
  r.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, slevel, 0, 1};
  r.imageExtent = {sw, sh, 1};
  rec_CmdCopyImageToBuffer(cb, src->image, VK_IMAGE_LAYOUT_GENERAL, g_via.buf, 1, &r);
  // Each step reads what the one before it wrote, so a barrier stands between every two.
  vk_full_barrier(cb);
  r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  rec_CmdCopyBufferToImage(cb, g_via.buf, g_via.a[cls].image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
  vk_full_barrier(cb);
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[0] = {sr.offset.x, sr.offset.y, 0};
  blit.srcOffsets[1] = {sr.offset.x + int32_t(sr.extent.width), sr.offset.y + int32_t(sr.extent.height), 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.dstOffsets[0] = {dr.offset.x, dr.offset.y, 0};
  blit.dstOffsets[1] = {dr.offset.x + int32_t(dr.extent.width), dr.offset.y + int32_t(dr.extent.height), 1};
  // Integer formats allow only nearest filtering in a blit, so depth values are picked and never
  // blended.
  rec_CmdBlitImage(cb, g_via.a[cls].image, VK_IMAGE_LAYOUT_GENERAL, g_via.b[cls].image, VK_IMAGE_LAYOUT_GENERAL, 1,
                   &blit, VK_FILTER_NEAREST);
  vk_full_barrier(cb);
  VkBufferImageCopy back{};
  back.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  back.imageExtent = {dw, dh, 1};
  rec_CmdCopyImageToBuffer(cb, g_via.b[cls].image, VK_IMAGE_LAYOUT_GENERAL, g_via.buf, 1, &back);
  vk_full_barrier(cb);
  back.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, dlevel, 0, 1};
  rec_CmdCopyBufferToImage(cb, g_via.buf, dst->image, VK_IMAGE_LAYOUT_GENERAL, 1, &back);
  vk_full_barrier(cb);
}
