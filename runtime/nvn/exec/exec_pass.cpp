// Render passes and clears (see exec_pass.h).
#include "nvn/exec/exec_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "nvn/exec/exec_dyn.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/records/texture_records.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/exec/vk_exec_init.h"
#include "nvn/vulkan/textures/vk_formats.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_gpuprof.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_shaders.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_tex_save.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/rt_log.h"

// Opens and closes rendering passes over the bound targets and clears those targets inside them.
// begin_pass_slow ends the pass before, turns the targets in st into attachments and leaves their
// formats, size, sample count and scale in the pass_ globals. The scissor code and the clear
// pipelines read those globals, so both are valid only for the pass last begun. clear records a
// direct attachment clear where it can and draws a triangle where a channel or stencil mask is
// partial. Two static objects hook this code into the submission ring and the statistics when the
// program starts.
RT_LOG_DEFINE(plog, "[vk] ")

uint8_t in_pass = 0;
// Counts slots up to the last one with an image, not the images themselves. An empty slot below
// that keeps its place with format 0, so an attachment index is also the target index.
uint32_t pass_ncolor = 0;
uint32_t pass_color[8] = {};
uint32_t pass_depth = 0, pass_stencil = 0;
uint32_t pass_samples = 1;
// The render area in image pixels: the smallest width and the smallest height among the
// attachments, each taken at its view's mip level.
uint32_t pass_w = 0, pass_h = 0;
float pass_sx = 1, pass_sy = 1;
// Maps scissor coordinates to image pixels: scale first, then offset. Beginning a pass and each
// clear that opens or joins one set it back to the pass scale with no offset.
float vp_sx = 1, vp_sy = 1, vp_ox = 0, vp_oy = 0;
uint64_t stat_clear_pipelines = 0;
// Indexed by the site number given to vk_end_pass_at. Counts grow only while profiling is on, and
// pass_ends_take sets them back to 0.
uint64_t prof_end_line[PROF_END_SITES] = {};
int debug_pass_no = 0;

namespace {

// An unset or empty variable gives the fallback. Text that is not a number gives 0, as atoi does,
// and not the fallback.
int env_int(const char *name, int fallback) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

// Passes per submission before the work so far is submitted: bounds how much
// one submission holds. 0: no limit.
int chunk_passes(void) {
  // Minus one means not read yet. A negative setting is stored as 0, which keeps it from looking
  // unread and asking the environment on each pass.
  static int n = -1;
  if (n < 0) {
    const int fallback = vk_render_thread_on() && g_vk.props.vendorID != 0x5143 ? 8 : 0;
    n = env_int("CORVHOST_CHUNK_PASSES", fallback);
    if (n < 0) n = 0;
  }
  return n;
}

// Depth-only passes get a colour attachment where drivers mishandle passes
// without one.
bool placeholder_colour(void) {
  static int on = -1;
  if (on < 0) on = env_int("CORVHOST_VK_PLACEHOLDER_COLOR", g_vk.props.vendorID == 0x8086 ? 1 : 0) != 0;
  return on != 0;
}

// The setting is read once. A value of 1 works as a plain switch and logs 300 passes, while any
// greater value is the number of passes itself.
long passes_to_log(void) {
  static long n = -2;
  if (n == -2) {
    const char *v = getenv("CORVHOST_VK_LOG_PASSES");
    n = v && *v ? atol(v) : 0;
    if (n == 1) n = 300;
  }
  return n;
}

// The size of the view's base mip level, never below 1: 1280 at level 3 gives 160, and 4 at level
// 5 shifts down to 0 and gives 1. Level 0 is used unless the view sets its levels. Shifting a
// 32-bit value by 32 or more is undefined, hence the check on the level. The copy avoids reading
// the struct through a byte pointer that may not be aligned for it.
uint32_t extent_at(uint32_t size, const uint8_t *view, uint8_t has_view) {
  nvn_texture_view v;
  memcpy(&v, view, sizeof v);
  const uint32_t level = has_view && (v.set_mask & NVN_VIEW_SET_LEVELS) ? v.base_level : 0;
  const uint32_t e = level < 32 ? size >> level : 0;
  return e ? e : 1;
}

VkRenderingAttachmentInfo g_colour[8];
VkRenderingAttachmentInfo g_depth, g_stencil;

// The first colour target with a width, else the depth target.
void first_target_size(uint32_t *w, uint32_t *h) {
  *w = *h = 0;
  // These are the game's sizes, before any render scale, so callers multiply them by pass_sx and
  // pass_sy. With no target bound both results stay 0, which scissor_rect_of and clear each
  // handle.
  for (int i = 0; i < st.colour_count && i < ST_TARGETS; i++)
    if (st.colour[i] && st.colour[i]->width) {
      *w = st.colour[i]->width;
      *h = st.colour[i]->height;
      return;
    }
  if (st.depth) {
    *w = st.depth->width;
    *h = st.depth->height;
  }
}

}  // namespace

// Rendering scopes cannot nest, so the open pass ends first. The submission comes next and the
// command buffer is fetched only after it, because work recorded for this pass must go into the
// buffer that follows the submission.
void begin_pass_slow(void) {
  vk_end_pass_at(__LINE__);
  if (dl_mode() == 2) {
    // Tracing a device loss: each pass in a submission of its own.
    renderer_flush();
  } else {
    // With a limit of 8 and a count starting at 0, the eighth pass to begin submits the work of
    // those before it and then records itself into the next submission. The counter does not move
    // when there is no limit.
    const int chunk = chunk_passes();
    if (chunk > 0 && ++passes_in_sub >= chunk) vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
  }
  st.targets_changed = 0;
  VkCommandBuffer cb = vk_cmd();
  vk_barrier_ex(cb, true);
  if (heap_cc > 0 && ngw_inv > 0) gw_inv_retire(vk_completed_seq());

  // Vulkan wants the render area to lie inside every attachment, so the minimum is kept per axis:
  // a 1280x720 colour target with a 1024x1024 depth target gives 1024x720.
  uint32_t min_w = UINT32_MAX, min_h = UINT32_MAX;
  bool scale_set = false;
  pass_sx = pass_sy = 1;
  pass_samples = 1;
  const uint32_t bound = st.colour_count < 0 ? 0 : st.colour_count > ST_TARGETS ? ST_TARGETS : st.colour_count;
  pass_ncolor = bound;
  int highest = -1;
  // All eight slots are reset, not just the bound ones. clear_pipeline hashes the whole pass_color
  // array, so a format left over from an earlier pass would give equal passes different keys.
  for (uint32_t i = 0; i < 8; i++) {
    pass_color[i] = 0;
    g_colour[i] = VkRenderingAttachmentInfo{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  }
  for (uint32_t i = 0; i < bound; i++) {
    texture_host *t = st.colour[i];
    if (!t) continue;
    vk_texture *b = renderer_mark_gpu_owned(t);
    const nvn_texture_view *desc = reinterpret_cast<const nvn_texture_view *>(st.colour_view[i]);
    VkImageView view = b ? vk_view(t, desc, st.colour_has_view[i], 1, 1) : VK_NULL_HANDLE;
    // The slot keeps its null view and format 0. Vulkan accepts a null image view in a colour slot
    // and discards what is written there.
    if (!view) continue;
    VkRenderingAttachmentInfo &a = g_colour[i];
    a.imageView = view;
    a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    // All three are asked, in this order: the first-write answer marks the
    // texture as written in this frame.
    const bool level_fresh = renderer_texture_level_fresh(t);
    const bool frame_fresh = renderer_texture_frame_fresh(t);
    const bool first_write = renderer_texture_first_write(t);
    // Freshness wins over the first write: a fresh texture starts with alpha 0, one that is merely
    // written for the first time this frame starts with alpha 1, and the rest keep their contents.
    if (level_fresh || frame_fresh) {
      a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      a.clearValue.color = {{0, 0, 0, 0}};
    } else if (first_write) {
      a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      a.clearValue.color = {{0, 0, 0, 1}};
    }
    VkFormat f = VkFormat(b->format);
    // The view's format counts only when the image has the very format its texture's own format
    // translates to. If the image was made with another one, the image's format stays the starting
    // point. Pipelines for this pass must name the format that results.
    if (st.colour_has_view[i] && (desc->set_mask & NVN_VIEW_SET_FORMAT) && vk_format(t->format) == VkFormat(b->format))
      f = vk_format(uint32_t(desc->format));
    pass_color[i] = uint32_t(vk_view_format(b, f));
    const uint32_t w = extent_at(b->width, st.colour_view[i], st.colour_has_view[i]);
    const uint32_t h = extent_at(b->height, st.colour_view[i], st.colour_has_view[i]);
    if (w < min_w) min_w = w;
    if (h < min_h) min_h = h;
    // The first slot with an image sets the scale for the whole pass. The sample count below is
    // overwritten by each such slot instead, so the last one's stands.
    if (!scale_set) {
      renderer_texture_scale(t, &pass_sx, &pass_sy);
      scale_set = true;
    }
    pass_samples = b->samples ? b->samples : 1;
    highest = int(i);
  }
  // Drops empty slots at the end: four bound slots with images in 0 and 2 give a count of 3, with
  // slot 1 left empty. When no slot has an image, highest is still -1 and the count becomes 0,
  // which the depth-only cases below rely on.
  if (bound && !g_colour[bound - 1].imageView) pass_ncolor = uint32_t(highest + 1);
  for (uint32_t i = 0; i < pass_ncolor; i++)
    if (!g_colour[i].imageView)
      RT_LOG_ONCE(plog, "pass with an empty color slot %u of %u (texture %s)\n", i, pass_ncolor,
                  st.colour[i] ? "without a view" : "none");

  pass_depth = pass_stencil = 0;
  g_depth = VkRenderingAttachmentInfo{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  g_stencil = g_depth;
  bool has_depth = false, has_stencil = false;
  if (texture_host *d = st.depth) {
    vk_texture *b = renderer_mark_gpu_owned(d);
    const nvn_texture_view *desc = reinterpret_cast<const nvn_texture_view *>(st.depth_view);
    VkImageView view = b ? vk_view(d, desc, st.depth_has_view, 1, 1) : VK_NULL_HANDLE;
    if (view && renderer_format_is_depth(d->format)) {
      VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      a.imageView = view;
      a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
      // Depth and stencil always load what is there; the freshness questions asked for colour are
      // not asked here.
      a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      // A combined image fills both attachments with the same view, and an image with one aspect
      // fills only its own. The format that stays 0 tells clear that the pass lacks that aspect.
      if (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) {
        g_depth = a;
        pass_depth = b->format;
        has_depth = true;
      }
      if (b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT) {
        g_stencil = a;
        pass_stencil = b->format;
        has_stencil = true;
      }
      if (has_depth || has_stencil) {
        const uint32_t w = extent_at(b->width, st.depth_view, st.depth_has_view);
        const uint32_t h = extent_at(b->height, st.depth_view, st.depth_has_view);
        if (w < min_w) min_w = w;
        if (h < min_h) min_h = h;
        // Without colour, the depth image decides scale and sample count. Otherwise the values
        // taken from the colour slots stand.
        if (pass_ncolor == 0) {
          renderer_texture_scale(d, &pass_sx, &pass_sy);
          pass_samples = b->samples ? b->samples : 1;
        }
      }
    }
  }
  // Nothing can be attached, yet the pass still begins, with a 16x16 area at scale 1, so in_pass
  // and the command stream stay consistent for the caller.
  if (pass_ncolor == 0 && !has_depth && !has_stencil) {
    pass_sx = pass_sy = 1;
    min_w = min_h = 16;
    RT_LOG_ONCE(plog, "pass with no attachments (%d color slots bound)\n", st.colour_count);
  }
  if (min_w == UINT32_MAX) min_w = min_h = 16;
  if (placeholder_colour() && pass_ncolor == 0 && (has_depth || has_stencil)) {
    VkImageView dummy = vk_dummy_color_view(min_w, min_h, pass_samples);
    if (dummy) {
      g_colour[0].imageView = dummy;
      g_colour[0].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
      g_colour[0].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
      g_colour[0].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
      pass_color[0] = VK_FORMAT_R8_UNORM;
      pass_ncolor = 1;
    }
  }
  pass_w = min_w;
  pass_h = min_h;
  dl_note("pass %d color %ux%u fmt %#x depth %p", int(stat_passes), pass_w, pass_h, pass_color[0],
          static_cast<void *>(st.depth));
  gp_mark(cb, "pass: %d color %ux%u (drawn %.0fx%.0f) fmt %#x, depth %s", int(stat_passes), pass_w, pass_h,
          double(pass_sx * st.viewports[0].width), double(pass_sy * st.viewports[0].height), pass_color[0],
          has_depth ? "yes" : "no");

  static long logged = 0;
  if (logged < passes_to_log()) {
    logged++;
    char line[1024];
    size_t n = size_t(snprintf(line, sizeof line, "pass %ux%u: %u color", pass_w, pass_h, pass_ncolor));
    // snprintf returns the length it wanted to write, so n can run past the buffer when text is
    // cut off. Each append therefore checks n first; without that, the remaining size would wrap
    // round to a huge number.
    for (uint32_t i = 0; i < pass_ncolor && n < sizeof line; i++)
      n += size_t(snprintf(line + n, sizeof line - n, " [%u: fmt %d view %s %s]", i, int(pass_color[i]),
                           g_colour[i].imageView ? "yes" : "no",
                           g_colour[i].loadOp == VK_ATTACHMENT_LOAD_OP_CLEAR ? "clear" : "load"));
    if (n < sizeof line) {
      if (has_depth || has_stencil)
        n += size_t(snprintf(line + n, sizeof line - n, ", depth %s fmt %d, stencil %s fmt %d",
                             has_depth ? "yes" : "no", int(pass_depth), has_stencil ? "yes" : "no",
                             int(pass_stencil)));
      else
        n += size_t(snprintf(line + n, sizeof line - n, ", no depth / stencil"));
    }
    plog("%s, samples %u\n", line, pass_samples);
  }

  VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = {{0, 0}, {pass_w, pass_h}};
  ri.layerCount = 1;
  ri.colorAttachmentCount = pass_ncolor;
  ri.pColorAttachments = pass_ncolor ? g_colour : nullptr;
  ri.pDepthAttachment = has_depth ? &g_depth : nullptr;
  ri.pStencilAttachment = has_stencil ? &g_stencil : nullptr;
  rec_CmdBeginRendering(cb, &ri);
  ss_forget();
  in_pass = 1;
  vp_sx = pass_sx;
  vp_sy = pass_sy;
  vp_ox = vp_oy = 0;
  stat_passes++;
}

// Does nothing when no pass is open, so callers need not check. While a debug frame is captured it
// also writes the first colour target to a numbered PNG file.
void vk_end_pass_at(int site) {
  if (!in_pass) return;
  if (site >= 0 && site < PROF_END_SITES && vk_exec_prof()) prof_end_line[site]++;
  rec_CmdEndRendering(vk_cmd());
  // Cleared before the image is saved, so that ending the pass again from further down returns at
  // once instead of recording a second end.
  in_pass = 0;
  if (!g_debug_frame || st.colour_count < 1 || !st.colour[0]) return;
  vk_texture *b = st.colour[0]->backend;
  if (!b || !b->image) return;
  // With several debug frames each frame's passes are numbered from 0
  // under the frame's present count, so captures of frames never collide.
  static uint64_t debug_pass_frame = UINT64_MAX;
  static const bool frames = [] {
    const char *v = getenv("CORVHOST_DEBUG_FRAMES");
    return v && *v;
  }();
  char path[64];
  if (frames) {
    const uint64_t frame = renderer_present_count();
    if (frame != debug_pass_frame) {
      debug_pass_frame = frame;
      debug_pass_no = 0;
    }
    snprintf(path, sizeof path, "build/pass_%llu_%03d.png", (unsigned long long)frame, debug_pass_no++);
  } else {
    snprintf(path, sizeof path, "build/pass_%03d.png", debug_pass_no++);
  }
  mkdir("build", 0777);
  renderer_save_texture_tex(b, path);
}

// Site 0 collects the ends whose caller gives no line of its own. The submission hook needs this
// form without an argument.
void vk_end_pass(void) { vk_end_pass_at(0); }

namespace {

// The submission ring ends the open pass before it ends a command buffer.
struct pass_end_at_submit {
  pass_end_at_submit() { vk_sub_pass_end = vk_end_pass; }
} g_pass_end_at_submit;

}  // namespace

// The first target's size in scaled pixels: 1280 at scale 1.5 gives 1920. It can differ from
// pass_w and pass_h, which are the minimum over all attachments and take mip levels into account.
void pass_size(uint32_t *w, uint32_t *h) {
  uint32_t a, b;
  first_target_size(&a, &b);
  *w = uint32_t(lroundf(float(a) * pass_sx));
  *h = uint32_t(lroundf(float(b) * pass_sy));
}

namespace {
// scissor_rect's inputs and result last time: draws mostly ask again with
// everything the same, and the rounding and clipping below cost more than
// the comparison.
struct scissor_inputs {
  // Everything scissor_rect_of reads must have a field here. An input left out could change
  // without being noticed, and the old rectangle would be returned.
  uint32_t a, b, pass_w, pass_h;
  float pass_sx, pass_sy, vp_sx, vp_sy, vp_ox, vp_oy;
  st_scissor s;
};
static_assert(sizeof(scissor_inputs) == 56, "no padding: the inputs are compared as bytes");
struct scissor_memo {
  bool valid = false;
  scissor_inputs in;
  VkRect2D out;
} g_scissor;
}  // namespace

static void scissor_rect_of(uint32_t a, uint32_t b, VkRect2D *out);

void scissor_rect(VkRect2D *out) {
  uint32_t a, b;
  first_target_size(&a, &b);
  const scissor_inputs in{a, b, pass_w, pass_h, pass_sx, pass_sy, vp_sx, vp_sy, vp_ox, vp_oy, st.scissors[0]};
  if (g_scissor.valid && memcmp(&g_scissor.in, &in, sizeof in) == 0) {
    *out = g_scissor.out;
    return;
  }
  scissor_rect_of(a, b, out);
  g_scissor.valid = true;
  g_scissor.in = in;
  g_scissor.out = *out;
}

static void scissor_rect_of(uint32_t a, uint32_t b, VkRect2D *out) {
  const long c = lroundf(float(a) * pass_sx), d = lroundf(float(b) * pass_sy);
  // No target has a size, so the scissor covers the whole render area.
  if (c == 0) {
    *out = VkRect2D{{0, 0}, {pass_w, pass_h}};
    return;
  }
  const st_scissor &s = st.scissors[0];
  double x0, y0, width, height;
  if (vp_sx == 1 && vp_sy == 1 && vp_ox == 0 && vp_oy == 0) {
    x0 = s.x;
    y0 = s.y;
    width = s.width;
    height = s.height;
  } else {
    // The near edge rounds down and the far edge up, so partly covered pixels stay inside: x 10
    // with width 5 at scale 1.5 runs from 15 to 23, a width of 8. Sizes above 0x3fff count as
    // unbounded and are cut to the pass below.
    x0 = floor(double(s.x) * vp_sx + vp_ox);
    y0 = floor(double(s.y) * vp_sy + vp_oy);
    const double x1 = s.width > 0x3fff ? 1e9 : ceil((double(s.x) + s.width) * vp_sx + vp_ox);
    const double y1 = s.height > 0x3fff ? 1e9 : ceil((double(s.y) + s.height) * vp_sy + vp_oy);
    width = double(int64_t(std::fmin(1e9, x1) - x0));
    height = double(int64_t(std::fmin(1e9, y1) - y0));
  }
  const double lw = double(std::min<long>(c, long(pass_w))), lh = double(std::min<long>(d, long(pass_h)));
  // Vulkan allows no negative scissor offset, so the part left of or above 0 is taken off the
  // size: x0 of -10 with width 100 becomes 0 with width 90. An origin at or past the limit gives
  // an empty rectangle.
  double ox = x0 > 0 ? x0 : 0, oy = y0 > 0 ? y0 : 0;
  if (ox < lw && oy < lh) {
    if (x0 < 0) width += x0;
    if (y0 < 0) height += y0;
  } else {
    ox = oy = width = height = 0;
  }
  if (ox + width > lw) width = lw - ox;
  if (oy + height > lh) height = lh - oy;
  // A rectangle wholly left of or above the target has a negative size by now, such as -30 for x0
  // of -50 and width 20. It must become 0 before the conversion to unsigned.
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  *out = VkRect2D{{int32_t(ox), int32_t(oy)}, {uint32_t(width), uint32_t(height)}};
}

// Made on the first call and kept. The 32 bytes hold the clear colour in 0 to 15 and the depth
// value in 16 to 19; clear must push with the same stages and range.
VkPipelineLayout pc_layout(void) {
  static VkPipelineLayout l = VK_NULL_HANDLE;
  if (l) return l;
  VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32};
  VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  ci.pushConstantRangeCount = 1;
  ci.pPushConstantRanges = &range;
  VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l));
  return l;
}

namespace {

struct clear_slot {
  uint64_t key;
  VkPipeline pipeline;
  bool used;
};
// Open addressing with a wrap at 256, so the size must agree with the 0xff masks in
// clear_pipeline. Slots are never emptied, which lets a search stop at the first unused one.
clear_slot clear_tab[256];

uint64_t fnv(uint64_t h, const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 0x100000001b3ull;
  return h;
}

// Takes formats, slot count and samples from the pass globals, so it must run while the pass it is
// meant for is current. The shader is chosen by value type and target: signed integers on target 2
// use clear.frag.i2, and a depth or stencil clear uses clear.frag.none.
VkPipeline make_clear_pipeline(int target, int colour_type, uint32_t mask, bool depth, bool stencil) {
  char name[32];
  if (target >= 0)
    snprintf(name, sizeof name, "clear.frag.%c%d", colour_type == 1 ? 'i' : colour_type == 2 ? 'u' : 'f', target);
  else
    snprintf(name, sizeof name, "clear.frag.none");
  VkPipelineShaderStageCreateInfo stages[2] = {
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
       vk_builtin_shader("clear.vert"), "main", nullptr},
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
       vk_builtin_shader(name), "main", nullptr}};
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VkSampleCountFlagBits(pass_samples ? pass_samples : 1);
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  VkPipelineColorBlendAttachmentState att[8] = {};
  // Only the cleared target gets write bits. The other attachments must still be described, but
  // with a mask of 0 they keep their contents.
  for (uint32_t i = 0; i < pass_ncolor && i < 8; i++)
    att[i].colorWriteMask = int(i) == target ? (mask & 0xF) : 0;
  VkPipelineColorBlendStateCreateInfo cbs{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cbs.attachmentCount = pass_ncolor;
  cbs.pAttachments = att;
  VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dy.dynamicStateCount = pipe_dynamic_state_count(g_vk.dyn_vertex);
  dy.pDynamicStates = kPipeDynamicStates;
  VkFormat colours[8];
  for (int i = 0; i < 8; i++) colours[i] = VkFormat(pass_color[i]);
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = pass_ncolor;
  rendering.pColorAttachmentFormats = colours;
  rendering.depthAttachmentFormat = VkFormat(pass_depth);
  rendering.stencilAttachmentFormat = VkFormat(pass_stencil);
  VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  ci.pNext = &rendering;
  ci.stageCount = 2;
  ci.pStages = stages;
  ci.pVertexInputState = &vi;
  ci.pInputAssemblyState = &ia;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &rs;
  ci.pMultisampleState = &ms;
  ci.pDepthStencilState = &ds;
  ci.pColorBlendState = &cbs;
  ci.pDynamicState = &dy;
  ci.layout = pc_layout();
  VkPipeline p = VK_NULL_HANDLE;
  (void)depth;
  (void)stencil;
  if (vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &ci, nullptr, &p) != VK_SUCCESS) {
    plog("clear pipeline failed\n");
    return VK_NULL_HANDLE;
  }
  stat_clear_pipelines++;
  return p;
}

// The key covers the pass globals the pipeline is built from as well as the arguments. The struct
// is zeroed and its padding is a named field, so equal inputs always hash alike.
VkPipeline clear_pipeline(int target, int colour_type, uint32_t mask, bool depth, bool stencil) {
  struct {
    int32_t target, type;
    uint32_t mask;
    uint8_t depth, stencil, pad[2];
    uint32_t ncolor, pdepth, pstencil, samples;
    uint32_t colour[8];
  } k{};
  k.target = target < 0 ? -1 : target;
  k.type = colour_type;
  k.mask = mask & 0xF;
  k.depth = depth;
  k.stencil = stencil;
  k.ncolor = pass_ncolor;
  k.pdepth = pass_depth;
  k.pstencil = pass_stencil;
  k.samples = pass_samples;
  memcpy(k.colour, pass_color, sizeof k.colour);
  uint64_t key = fnv(0xcbf29ce484222325ull, &k, sizeof k);
  if (!key) key = 1;
  const uint32_t start = uint32_t(key & 0xff);
  for (uint32_t i = 0; i < 256; i++) {
    clear_slot &s = clear_tab[(start + i) & 0xff];
    if (s.used && s.key == key) return s.pipeline;
    if (!s.used) {
      // A failed build is stored too, as a null handle. Later clears with the same key get it back
      // and are skipped, without another attempt.
      s = {key, make_clear_pipeline(target, colour_type, mask, depth, stencil), true};
      return s.pipeline;
    }
  }
  // A full table: the starting slot is taken over (its pipeline is kept
  // alive, since recorded work may still use it).
  clear_tab[start] = {key, make_clear_pipeline(target, colour_type, mask, depth, stencil), true};
  return clear_tab[start].pipeline;
}

}  // namespace

// A target of 0 or more clears that colour slot; a negative one clears depth, stencil or both. The
// pass is opened first because the scissor depends on its size and scale.
void clear(int target, int colour_type, const void *colour, uint32_t channel_mask, bool depth, float depth_value,
           bool stencil, uint32_t stencil_value, uint32_t stencil_mask) {
  begin_pass();
  vp_sx = pass_sx;
  vp_sy = pass_sy;
  vp_ox = vp_oy = 0;
  VkRect2D rect;
  scissor_rect(&rect);
  // Vulkan forbids an empty clear rectangle. The pass has begun all the same, so clears made by
  // its load operations still take place.
  if (rect.extent.width == 0 || rect.extent.height == 0) return;
  VkCommandBuffer cb = vk_cmd();
  const VkClearRect area{rect, 0, 1};
  bool masked = false;
  if (target >= 0) {
    if (uint32_t(target) >= pass_ncolor || pass_color[target] == 0) return;
    if ((channel_mask & 0xF) == 0xF) {
      VkClearAttachment a{VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(target), {}};
      // Copies 16 raw bytes, four 32-bit channels, which serves float, signed and unsigned colours
      // alike.
      memcpy(&a.clearValue.color, colour, 16);
      rec_CmdClearAttachments(cb, 1, &a, 1, &area);
      return;
    }
    if ((channel_mask & 0xF) == 0) return;
    masked = true;
  } else {
    // A direct clear ignores the stencil write mask, so any mask other than 0xFF in its low byte
    // needs the draw. If depth is cleared in the same call, it goes through the draw as well.
    if (stencil && (stencil_mask & 0xFF) != 0xFF) {
      masked = true;
    } else {
      VkImageAspectFlags aspect = 0;
      if (depth && pass_depth) aspect |= VK_IMAGE_ASPECT_DEPTH_BIT;
      if (stencil && pass_stencil) aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
      if (!aspect) return;
      VkClearAttachment a{aspect, 0, {}};
      a.clearValue.depthStencil = {depth_value, stencil_value};
      rec_CmdClearAttachments(cb, 1, &a, 1, &area);
      return;
    }
  }
  if (!masked) return;
  // A stencil clear with a partial mask: depth goes with it only when the
  // pass has depth; stencil only when it has stencil.
  const bool do_depth = target < 0 && depth && pass_depth;
  const bool do_stencil = target < 0 && stencil && pass_stencil;
  if (target < 0 && !do_depth && !do_stencil) return;
  VkPipeline p = clear_pipeline(target, colour_type, channel_mask, do_depth, do_stencil);
  if (!p) return;
  rec_CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
  ss_forget();
  const VkStencilFaceFlags both = VK_STENCIL_FACE_FRONT_AND_BACK;
  rec_CmdSetDepthBias(cb, 0, 0, 0);
  rec_CmdSetDepthBiasEnable(cb, VK_FALSE);
  const float zero[4] = {0, 0, 0, 0};
  rec_CmdSetBlendConstants(cb, zero);
  rec_CmdSetCullMode(cb, VK_CULL_MODE_NONE);
  rec_CmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
  rec_CmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  rec_CmdSetPrimitiveRestartEnable(cb, VK_FALSE);
  // Vulkan writes no depth while the depth test is off, so clearing needs both enabled, with a
  // comparison that always passes.
  rec_CmdSetDepthTestEnable(cb, do_depth ? VK_TRUE : VK_FALSE);
  rec_CmdSetDepthWriteEnable(cb, do_depth ? VK_TRUE : VK_FALSE);
  rec_CmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
  rec_CmdSetStencilTestEnable(cb, do_stencil ? VK_TRUE : VK_FALSE);
  rec_CmdSetStencilCompareMask(cb, both, 0xFF);
  if (do_stencil) {
    // Replacing with the reference under a write mask changes only the masked bits: value 0x35
    // with mask 0x0F over 0xA0 leaves 0xA5.
    rec_CmdSetStencilOp(cb, both, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_REPLACE,
                        VK_COMPARE_OP_ALWAYS);
    rec_CmdSetStencilWriteMask(cb, both, stencil_mask & 0xFF);
    rec_CmdSetStencilReference(cb, both, stencil_value);
  } else {
    rec_CmdSetStencilOp(cb, both, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
    rec_CmdSetStencilWriteMask(cb, both, 0xFF);
    rec_CmdSetStencilReference(cb, both, 0);
  }
  // The triangle must cover the pass in its own pixels: at a render scale
  // above 1 the images are larger than the game's sizes, and a viewport of
  // the game's size would leave the scissored area outside it uncleared.
  uint32_t w, h;
  pass_size(&w, &h);
  // With no sized target the triangle falls back to the render area, since a viewport must have a
  // width above 0.
  if (!w || !h) {
    w = pass_w;
    h = pass_h;
  }
  const VkViewport viewport{0, 0, float(w), float(h), 0, 1};
  rec_CmdSetViewport(cb, 0, 1, &viewport);
  rec_CmdSetScissor(cb, 0, 1, &rect);
  uint8_t push[32] = {};
  if (target >= 0 && colour) memcpy(push, colour, 16);
  memcpy(push + 16, &depth_value, 4);
  rec_CmdPushConstants(cb, pc_layout(), VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 32, push);
  // The triangle reads no vertex buffers. Where vertex input is dynamic state, it must be set to
  // empty, or the layout of an earlier draw would still apply.
  if (g_vk.dyn_vertex) rec_CmdSetVertexInputEXT(cb, 0, nullptr, 0, nullptr);
  ss_forget();
  rec_CmdDraw(cb, 3, 1, 0, 0);
}

namespace {

// The statistics line's pass ends: each site's count since the last take.
void pass_ends_take(vk_exec_stats *out) {
  int n = 0;
  for (uint32_t site = 0; site < PROF_END_SITES; site++) {
    if (!prof_end_line[site]) continue;
    if (n < 32) {
      out->pass_end_site[n] = site;
      out->pass_end_count[n] = uint32_t(std::min<uint64_t>(prof_end_line[site], UINT32_MAX));
      n++;
    }
    prof_end_line[site] = 0;
  }
  out->pass_end_sites = n;
}

struct hooks {
  hooks() { exec_stats_add_take(pass_ends_take); }
} g_hooks;

}  // namespace
