// Texture copies (see exec_copy.h).
#include "nvn/exec/exec_copy.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nvn/records/cmd_records.h"
#include "nvn/records/texture_records.h"
#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_feedback.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_gpuprof.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "platform/rt_log.h"

// Copies a region of one texture into another by the first method that fits: sharing the image
// through an alias, a multisample resolve, a plain image copy, or a blit, with depth-specific
// paths at the end. copy_texture works in host pixels: it scales the game's regions, fills in
// omitted sizes, clamps to the chosen mip levels, and only then compares the two sides to choose a
// method. The helpers before it supply the view's level and layer, level sizes and the drawn part.
// Invalid or unsupported pairs return with nothing copied.
RT_LOG_DEFINE(cplog, "");

namespace {

// via_color other than 0 sends every depth pair that reaches depth_blit_check through a colour
// image. up_nearest skips the upsampling draw.
struct copy_switches {
  int via_color;
  bool up_nearest;
};
const copy_switches &switches() {
  // Read once, at the first call; later changes to the environment have no effect.
  // CORVHOST_DEPTH_UP_NEAREST counts as set whatever its value, even 0.
  static const copy_switches s = [] {
    const char *v = getenv("CORVHOST_VK_DEPTH_BLIT_VIA_COLOR");
    const char *n = getenv("CORVHOST_DEPTH_UP_NEAREST");
    return copy_switches{v ? atoi(v) : 0, n != nullptr};
  }();
  return s;
}

bool integer_format(uint32_t f) {
  // These are the game's own format numbers, compared with texture_host's format and not with a
  // VkFormat.
  static const uint32_t list[] = {3, 4, 8, 9, 11, 12, 15, 16, 20, 21, 23, 24, 39, 40, 44, 45, 47, 48, 62};
  for (uint32_t x : list)
    if (x == f) return true;
  return false;
}

// Base level and layer the operand's view selects.
void view_base(const copy_operand &o, uint32_t *level, uint32_t *layer) {
  *level = *layer = 0;
  // An operand without a view, or a view that leaves levels or layers unset, selects index 0.
  if (!o.has_view) return;
  nvn_texture_view v;
  memcpy(&v, o.view, sizeof v);
  if (v.set_mask & NVN_VIEW_SET_LEVELS) *level = v.base_level;
  if (v.set_mask & NVN_VIEW_SET_LAYERS) *layer = v.first_layer;
}

uint32_t extent_at(uint32_t v, uint32_t level) {
  // Shifting a 32-bit value by 32 or more is undefined, hence the guard. A level is never smaller
  // than one texel: 5 at level 3 shifts to 0 and gives 1.
  const uint32_t e = level < 32 ? v >> level : 0;
  return e ? e : 1;
}

// The part of a level the game's drawing covers: a scalable image allocated
// at a larger scale than it is drawn at holds its picture in a corner.
void drawn_part(const vk_texture *b, uint32_t w, uint32_t h, uint32_t *dw, uint32_t *dh) {
  *dw = w;
  *dh = h;
  if (!b->scalable || b->alloc_x <= 0 || b->alloc_y <= 0) return;
  if (b->render_x != b->alloc_x) {
    // A level 1920 wide, drawn at scale 1 in an image allocated at scale 2, gives 960. The result
    // stays between 1 and the level's width.
    long v = lroundf(b->render_x * float(w) / b->alloc_x);
    *dw = uint32_t(v < 1 ? 1 : v > long(w) ? long(w) : v);
  }
  if (b->render_y != b->alloc_y) {
    long v = lroundf(b->render_y * float(h) / b->alloc_y);
    *dh = uint32_t(v < 1 ? 1 : v > long(h) ? long(h) : v);
  }
}

// True when either length divides the other: 960 and 1920 pass, 960 and 1440 do not. The sign
// tests also keep zero out of the remainders.
bool multiple(int32_t a, int32_t b) { return a > 0 && b > 0 && (a % b == 0 || b % a == 0); }

}  // namespace

void copy_texture(const copy_operand *so, const copy_operand *dop, uint64_t flags) {
  snap_reason = "tex2tex";
  snapshots_invalidate(nullptr);
  texture_host *src = reinterpret_cast<texture_host *>(so->texture);
  texture_host *dst = reinterpret_cast<texture_host *>(dop->texture);
  if (!src || !dst) return;
  // Vulkan allows no copy, resolve or blit inside a render pass, so the open one ends before
  // anything is recorded.
  vk_end_pass_at(__LINE__);
  if (dl_mode() == 2) renderer_flush();  // tracing a device loss: the copy alone
  VkCommandBuffer cmd = vk_cmd();
  gp_mark(cmd, "copy texture %ux%u -> %ux%u", src->width, src->height, dst->width, dst->height);
  dl_note("copy texture %ux%u f%#x -> %ux%u f%#x (%p -> %p)", src->width, src->height, src->format, dst->width,
          dst->height, dst->format, static_cast<void *>(src), static_cast<void *>(dst));
  vk_texture *sb = vk_tex(src, 0);
  vk_texture *db = vk_tex(dst, 1);
  if (!sb || !db || !sb->image || !db->image) return;
  if (renderer_texture_presented(dst) && src->width == dst->width && src->height == dst->height)
    renderer_texture_mark_presented(src);
  renderer_texture_first_write(dst);
  renderer_texture_level_fresh(dst);

  float sx, sy, dx, dy;
  renderer_texture_scale(src, &sx, &sy);
  renderer_texture_scale(dst, &dx, &dy);
  const int32_t *sr = so->region, *dr = dop->region;
  // Each texture has its own scale, so equal regions in the game's units can differ in host pixels
  // and then need a blit. An origin of 101 at scale 1.5 is 151.5 and rounds to 152.
  int32_t e = int32_t(lroundf(float(sr[0]) * sx)), f = int32_t(lroundf(float(sr[1]) * sy));
  int32_t g = int32_t(lroundf(float(dr[0]) * dx)), h = int32_t(lroundf(float(dr[1]) * dy));
  if (e < 0) e = 0;
  if (f < 0) f = 0;
  if (g < 0) g = 0;
  if (h < 0) h = 0;
  // Entries 3 and 4 are the width and height. Unless both are positive, the region runs from its
  // origin to the edge of the drawn part.
  const bool src_sized = sr[3] > 0 && sr[4] > 0, dst_sized = dr[3] > 0 && dr[4] > 0;
  int32_t ssw = 0, ssh = 0, dsw = 0, dsh = 0;
  if (src_sized) {
    ssw = int32_t(lroundf(float(sr[3]) * sx));
    ssh = int32_t(lroundf(float(sr[4]) * sy));
  }
  if (dst_sized) {
    dsw = int32_t(lroundf(float(dr[3]) * dx));
    dsh = int32_t(lroundf(float(dr[4]) * dy));
  }

  uint32_t slevel, slayer, dlevel, dlayer;
  view_base(*so, &slevel, &slayer);
  view_base(*dop, &dlevel, &dlayer);
  if (slevel >= sb->levels || slayer >= sb->layers || dlevel >= db->levels || dlayer >= db->layers) return;

  const uint32_t w = extent_at(sb->width, slevel), hh = extent_at(sb->height, slevel);
  const uint32_t W = extent_at(db->width, dlevel), H = extent_at(db->height, dlevel);
  uint32_t spw, sph, dpw, dph;
  drawn_part(sb, w, hh, &spw, &sph);
  drawn_part(db, W, H, &dpw, &dph);
  if (!src_sized) {
    // Goes to zero or below when the origin lies at or past the drawn part's edge; the size test
    // further down then drops the copy.
    ssw = int32_t(spw) - e;
    ssh = int32_t(sph) - f;
  }
  if (!dst_sized) {
    dsw = int32_t(dpw) - g;
    dsh = int32_t(dph) - h;
  }
  // Equal images copied whole include what lies outside the drawn part.
  if (w == W && hh == H && spw == dpw && sph == dph && !e && !f && !g && !h && ssw == int32_t(spw) &&
      dsw == int32_t(dpw) && ssh == int32_t(sph) && dsh == int32_t(dph)) {
    ssw = dsw = int32_t(w);
    ssh = dsh = int32_t(hh);
  }
  // Each side is cut to its own level. If only one is cut, the sizes differ and the resolve and
  // image copy are ruled out.
  if (ssw > int32_t(w) - e) ssw = int32_t(w) - e;
  if (ssh > int32_t(hh) - f) ssh = int32_t(hh) - f;
  if (dsw > int32_t(W) - g) dsw = int32_t(W) - g;
  if (dsh > int32_t(H) - h) dsh = int32_t(H) - h;
  if (ssw < 1 || ssh < 1 || dsw < 1 || dsh < 1) return;

  if (g_debug_frame || ct_on())
    cplog("[copytex] %p %ux%u f%#x lv%u (%d,%d %dx%d) [%ux%u] -> %p %ux%u f%#x lv%u (%d,%d %dx%d) [%ux%u] phys "
          "(%d,%d %dx%d) -> (%d,%d %dx%d) flags %llx\n",
          static_cast<void *>(src), src->width, src->height, src->format, slevel, sr[0], sr[1], sr[3], sr[4], sb->width,
          sb->height, static_cast<void *>(dst), dst->width, dst->height, dst->format, dlevel, dr[0], dr[1], dr[3],
          dr[4], db->width, db->height, e, f, ssw, ssh, g, h, dsw, dsh, (unsigned long long)flags);

  const bool mirror = (flags & COPY_FLAG_MIRROR_Y) != 0;
  const bool src_colour = (sb->aspect & VK_IMAGE_ASPECT_COLOR_BIT) != 0;
  // An alias stands for a whole image, so both regions must cover level 0, layer 0 completely. A
  // mirrored colour copy needs its rows flipped, which sharing cannot do.
  if (!(mirror && src_colour) && copy_opt() && !e && !f && !g && !h && ssw == int32_t(sb->width) &&
      ssh == int32_t(sb->height) && dsw == int32_t(db->width) && dsh == int32_t(db->height) && !slevel && !slayer &&
      !dlevel && !dlayer && alias_make(src, dst, sb, db)) {
    if (ct_on()) cplog("[ct] alias made %p -> %p\n", static_cast<void *>(src), static_cast<void *>(dst));
    return;
  }
  // Must precede the commands that write dst, as other textures may be aliased to its present
  // contents.
  alias_before_write(dst, 0, "copy dst");
  if (naliases > 0) {
    // The source may itself be an alias; its pixels are then read from the image that really holds
    // them.
    texture_host *real = alias_read(src);
    if (real && real->backend && real->backend->image) sb = real->backend;
  }
  cmd = vk_cmd();
  vk_full_barrier(cmd);

  const bool src_depth = (sb->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
  const bool dst_depth = (db->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0;
  const bool dst_colour = (db->aspect & VK_IMAGE_ASPECT_COLOR_BIT) != 0;
  const bool same_size = ssw == dsw && ssh == dsh;
  const bool same_format = sb->format == db->format;
  const uint32_t ss = sb->samples ? sb->samples : 1, ds = db->samples ? db->samples : 1;

  // A resolve and an image copy address the same region.
  VkImageCopy c{};
  c.srcSubresource = {sb->aspect, slevel, slayer, 1};
  c.srcOffset = {e, f, 0};
  c.dstSubresource = {db->aspect, dlevel, dlayer, 1};
  c.dstOffset = {g, h, 0};
  c.extent = {uint32_t(ssw), uint32_t(ssh), 1};
  // Vulkan resolves colour only, from many samples to one, without scaling or format conversion.
  if (ss >= 2 && ds == 1 && !mirror && same_size && same_format && !src_depth) {
    const VkImageResolve r{c.srcSubresource, c.srcOffset, c.dstSubresource, c.dstOffset, c.extent};
    rec_CmdResolveImage(cmd, sb->image, VK_IMAGE_LAYOUT_GENERAL, db->image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    return;
  }
  // Other sample mismatches are dropped, such as 4 to 1 with different sizes.
  if (ss != ds) return;
  if (!mirror && same_size && same_format) {
    rec_CmdCopyImage(cmd, sb->image, VK_IMAGE_LAYOUT_GENERAL, db->image, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    return;
  }
  // Past this point a pair is either colour to colour or of one identical format, since a blit
  // cannot convert between depth formats.
  if (!((src_colour && dst_colour) || same_format)) return;

  const auto blit = [&] {
    VkImageBlit b{};
    // From a combined depth-stencil source only the depth is blitted.
    b.srcSubresource = {src_depth ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : sb->aspect, slevel, slayer, 1};
    // Swapping the source's y bounds flips the picture: with f 0 and ssh 100 the rows run from 100
    // to 0.
    b.srcOffsets[0] = {e, mirror ? f + ssh : f, 0};
    b.srcOffsets[1] = {e + ssw, mirror ? f : f + ssh, 1};
    b.dstSubresource = {!src_colour && dst_depth ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : db->aspect, dlevel, dlayer, 1};
    b.dstOffsets[0] = {g, h, 0};
    b.dstOffsets[1] = {g + dsw, h + dsh, 1};
    // Vulkan forbids linear filtering for integer formats and for depth blits.
    const bool linear = (flags & COPY_FLAG_LINEAR) && src_colour && dst_colour && !integer_format(src->format);
    dl_note("  blit %p lv%u/%u %ux%u (%d,%d %dx%d) -> %p lv%u/%u %ux%u (%d,%d %dx%d) %s", static_cast<void *>(sb),
            slevel, sb->levels, sb->width, sb->height, e, f, ssw, ssh, static_cast<void *>(db), dlevel, db->levels,
            db->width, db->height, g, h, dsw, dsh, linear ? "linear" : "nearest");
    rec_CmdBlitImage(cmd, sb->image, VK_IMAGE_LAYOUT_GENERAL, db->image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                     linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
  };
  const auto depth_blit_check = [&] {
    if (switches().via_color == 0 && depth_blit_ok(VkFormat(sb->format)) && depth_blit_ok(VkFormat(db->format))) {
      blit();
      return;
    }
    dl_note("  depth blit via colour %p lv%u (%d,%d %dx%d) -> %p lv%u (%d,%d %dx%d)", static_cast<void *>(sb), slevel,
            e, f, ssw, ssh, static_cast<void *>(db), dlevel, g, h, dsw, dsh);
    depth_blit_via_color(cmd, sb, db, slevel, VkRect2D{{e, f}, {uint32_t(ssw), uint32_t(ssh)}}, dlevel,
                         VkRect2D{{g, h}, {uint32_t(dsw), uint32_t(dsh)}});
  };
  const bool both_depth = src_depth && dst_depth;
  if (src_colour && dst_colour) return blit();
  if (switches().up_nearest) {
    if (!both_depth) return blit();
    return depth_blit_check();
  }
  if (both_depth) {
    const bool upscale = dsw > ssw || dsh > ssh;
    // Different scales with no whole ratio, such as 1920x1080 to 1280x720, also take the draw;
    // 1920x1080 to 960x540 does not. The draw is given no mirror flag, so mirrored copies skip it,
    // and if it reports failure the blit follows.
    const bool uneven = (sx != dx || sy != dy) && !(multiple(ssw, dsw) && multiple(ssh, dsh));
    if ((upscale || uneven) && !mirror &&
        depth_upsample_draw(cmd, sb, db, slevel, slayer, e, f, ssw, ssh, dlevel, dlayer, g, h, dsw, dsh))
      return;
    return depth_blit_check();
  }
  // Reached by same-format pairs that are neither colour nor depth, such as stencil alone.
  blit();
}
