// Feedback snapshots (see exec_feedback.h).
#include "nvn/exec/exec_feedback.h"

#include <sys/stat.h>

#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvn/exec/exec_pools.h"
#include "nvn/records/texture_records.h"
#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_debug.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_state.h"
#include "nvn/shader/maxwell.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_gpuprof.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(flog, "[ct] ")

texture_host *snap_tex[SNAP_SLOTS];
// 1 while the slot's snapshot still matches its texture; snap_valid mirrors this with one bit per
// slot, which limits the mask to slots 0..7.
uint8_t snap_ok[SNAP_SLOTS];
uint8_t snap_valid = 0;
const char *snap_why[SNAP_SLOTS];
const char *snap_reason = "?";
// Images are kept apart from the slots: a slot tracks whether a texture's snapshot is current, a
// record here owns the copied image. Both are looked up by texture, and their indices are
// unrelated.
snap_image snaps[SNAP_IMAGES];
int nsnaps = 0;
texture_host *feedback_tex[FEEDBACK_MAX];
VkImageView feedback_view[FEEDBACK_MAX];
int nfeedback = 0;

namespace {

struct switches {
  bool read = false;
  bool no_feedback = false, no_reuse = false;
};
switches sw;

void read_switches(void) {
  if (sw.read) return;
  sw.read = true;
  // Any non-empty value turns a switch on, "0" included.
  const char *a = getenv("CORVHOST_NO_FEEDBACK"), *b = getenv("CORVHOST_NO_SNAPSHOT_REUSE");
  sw.no_feedback = a && *a;
  sw.no_reuse = b && *b;
}

int rr_slot = 0;   // the slot a texture without one takes next
int rr_image = 0;  // the record taken when all 16 are in use

bool is_target(const texture_host *t) {
  if (t == st.depth) return true;
  for (int i = 0; i < st.colour_count && i < ST_TARGETS; i++)
    if (st.colour[i] == t) return true;
  return false;
}

// Keeps a texture that is sampled through several handles or by both stages from being copied
// twice for one draw.
bool listed(const texture_host *t) {
  for (int i = 0; i < nfeedback; i++)
    if (feedback_tex[i] == t) return true;
  return false;
}

// The view of a snapshot: depth alone when the source has depth (a sampled
// view takes one aspect).
VkImageView snapshot_view(snap_image &s) {
  const uint32_t aspect = (s.img.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : s.img.aspect;
  // Zero is the identity swizzle in Vulkan, so the empty mapping passes the channels through.
  const VkComponentMapping identity{};
  return vk_image_view(&s.img, VK_IMAGE_VIEW_TYPE_2D, VkFormat(s.img.format), 0, 1, 0, 1, identity, aspect);
}

// The record of `t` with an image of this shape, the last such one.
snap_image *matching(const texture_host *t, const vk_texture *b) {
  // The source must still be the texture's present image: once the backing image has been
  // replaced, an old copy no longer matches, even at the same size and format.
  for (int i = nsnaps - 1; i >= 0; i--) {
    snap_image &s = snaps[i];
    if (s.texture == t && s.source == b->image && s.img.image && s.img.format == b->format &&
        s.img.width == b->width && s.img.height == b->height)
      return &s;
  }
  return nullptr;
}

// The texture's own record comes first, then an unused one, then the next in rotation. A record
// taken over keeps its former image, which shape_image then reuses or releases.
snap_image *snapshot_image(texture_host *t) {
  for (int i = 0; i < nsnaps; i++)
    if (snaps[i].texture == t) return &snaps[i];
  snap_image *s;
  if (nsnaps < SNAP_IMAGES) {
    s = &snaps[nsnaps++];
  } else {
    s = &snaps[rr_image];
    rr_image = (rr_image + 1) % SNAP_IMAGES;
  }
  s->texture = t;
  return s;
}

// The image of the record in the texture's shape: kept when it has it,
// otherwise the old one released and a new one made.
void shape_image(snap_image *s, const vk_texture *b) {
  vk_texture &d = s->img;
  if (d.image && d.format == b->format && d.width == b->width && d.height == b->height && d.samples == b->samples)
    return;
  // The cached views go before the image they refer to. The image is handed over for deferred
  // release because commands recorded earlier may still use it.
  if (d.image) {
    vk_views_forget(&d);
    vk_defer_image(d.image, d.alloc);
  }
  d = vk_texture{};
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = VkFormat(b->format);
  ci.extent = {b->width, b->height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  // A sample count of 0 is treated as 1, here and in the stored description.
  ci.samples = VkSampleCountFlagBits(b->samples ? b->samples : 1);
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Read back too: debug frames save the depth snapshots.
  ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  const VkResult r = vmaCreateImage(g_vk.vma, &ci, &ai, &d.image, &d.alloc, nullptr);
  if (r != VK_SUCCESS) vk_check_failed("vmaCreateImage(g_vk.vma, &ci, &ai, &d->image, &d->mem, NULL)", r, __FILE__, __LINE__);
  d.format = b->format;
  d.view_type = VK_IMAGE_VIEW_TYPE_2D;
  d.width = b->width;
  d.height = b->height;
  d.depth = 1;
  d.levels = 1;
  d.layers = 1;
  d.samples = b->samples ? b->samples : 1;
  d.aspect = b->aspect;
  // The image is created in the undefined layout, and this has to be recorded before the copy,
  // which expects the general layout. The caller has already ended the pass.
  vk_image_init_layout(vk_cmd(), d.image, d.aspect);
}

// The highest matching slot, or -1 when the texture has none.
int slot_of(const texture_host *t) {
  int k = -1;
  for (int i = 0; i < SNAP_SLOTS; i++)
    if (snap_tex[i] == t) k = i;
  return k;
}

// One sampled texture of the draw: a snapshot view when it is a bound target.
void consider(texture_host *t) {
  // Only textures that are bound as targets right now need a copy. Once the list is full, further
  // ones get no snapshot view.
  if (!t || !is_target(t) || listed(t) || nfeedback >= FEEDBACK_MAX) return;
  int k = slot_of(t);
  vk_texture *b = tex_backend(t);
  if (!b || !b->image) return;
  snap_image *rec = matching(t, b);
  const bool depth_written = t == st.depth && st.depth_stencil[0] && st.depth_stencil[1];
  // Reuse needs a slot and a matching image in every case. An invalidated slot blocks it, except
  // for the depth target when both depth_stencil entries are set: the draw then samples the depth
  // as of the last copy.
  if (!sw.no_reuse && k >= 0 && rec && (snap_ok[k] == 1 || depth_written)) {
    feedback_tex[nfeedback] = t;
    feedback_view[nfeedback] = snapshot_view(*rec);
    nfeedback++;
    return;
  }
  stat_feedback_copies++;
  if (ct_on())
    flog("snapshot %p %ux%u (was %s, si %d)\n", static_cast<void *>(t), b->width, b->height,
         k >= 0 && snap_why[k] ? snap_why[k] : "new", k);
  // Vulkan does not allow image copies inside a render pass, so the pass ends before anything
  // below is recorded.
  vk_end_pass_at(__LINE__);
  rec = snapshot_image(t);
  shape_image(rec, b);
  rec->source = b->image;
  VkCommandBuffer cmd = vk_cmd();
  vk_barrier_ex(cmd, false);
  gp_mark(cmd, "feedback snapshot %ux%u fmt %d", b->width, b->height, int(b->format));
  // Only level 0 of layer 0 is copied, at full size. All aspects are copied, although the view of
  // a depth-stencil snapshot shows depth alone.
  VkImageCopy region{};
  region.srcSubresource = {b->aspect, 0, 0, 1};
  region.dstSubresource = {b->aspect, 0, 0, 1};
  region.extent = {b->width, b->height, 1};
  rec_CmdCopyImage(cmd, b->image, VK_IMAGE_LAYOUT_GENERAL, rec->img.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  if (g_debug_frame && (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) {
    // The depth the draw samples, as the target held it and as copied.
    static int dumped = 0;
    mkdir("build", 0755);
    char src[64], snap[64];
    snprintf(src, sizeof src, "build/fbdepth_%03d_src.pgm", dumped);
    snprintf(snap, sizeof snap, "build/fbdepth_%03d_snap.pgm", dumped);
    dumped++;
    debug_save_depth(b, src);
    debug_save_depth(&rec->img, snap);
  }
  feedback_tex[nfeedback] = t;
  // Taken after shape_image, which may have replaced the image and dropped its views.
  feedback_view[nfeedback] = snapshot_view(*rec);
  nfeedback++;
  // A texture without a slot takes the next in rotation. The one it displaces then has no slot, so
  // its next feedback draw copies again even if its image record survives.
  if (k < 0) {
    k = rr_slot;
    rr_slot = (rr_slot + 1) % SNAP_SLOTS;
    snap_tex[k] = t;
  }
  snap_ok[k] = 1;
  snap_valid |= uint8_t(1u << k);
  // The open pass was ended for the copy, so the targets are flagged as changed. The reuse path
  // above leaves both the pass and this flag alone.
  st.targets_changed = 1;
}

void stage_textures(int stage, const maxwell_result *r) {
  if (!r) return;
  for (int i = 0; i < r->tex_count && i < MAXWELL_TEX_SLOTS; i++) {
    const int o = int(r->tex[i].handle_offset);
    // Offsets 25 to 31 all read handle 0; from 32 on there is one handle per 8, so 48 reads handle
    // 2 and 287 the last one, 31. Image entries are skipped.
    if (o < 25 || o > 287 || r->tex[i].image) continue;
    const uint64_t handle = st.textures[stage][o < 32 ? 0 : (o - 32) / 8];
    if (!handle) continue;
    texture_host *t = nullptr;
    {
      // The lock covers just the pool lookup and is released before consider, which may record a
      // copy.
      std::lock_guard<std::mutex> hold(g_pool_lock);
      // The low 20 bits of the handle are the index into the texture pool. An index past the
      // pool's count leaves the pointer null, which consider ignores.
      const uint32_t ti = uint32_t(handle & 0xFFFFF);
      if (st.texture_pool && ti < uint32_t(st.texture_pool->count)) t = st.texture_pool->slots[ti].texture;
    }
    consider(t);
  }
}

}  // namespace

bool feedback_off(void) {
  read_switches();
  return sw.no_feedback;
}

// Only the mark is cleared; the environment is read again at the next use.
void feedback_switches_reread(void) { sw.read = false; }

void resolve_feedback_stages(const program_rec *program) {
  read_switches();
  // The list describes one draw. It is emptied before the switch is tested, so that
  // feedback_view_of never returns the views of an earlier draw.
  nfeedback = 0;
  if (sw.no_feedback) return;
  // Stages without textures (most vertex stages) are not visited.
  if (program->vs && program->vs->tex_count > 0) stage_textures(0, program->vs);
  if (program->fs && program->fs->tex_count > 0) stage_textures(1, program->fs);
}

// Valid after resolve_feedback_stages for the same draw. A null handle means the texture has no
// snapshot in this draw.
VkImageView feedback_view_of(const texture_host *texture) {
  for (int i = 0; i < nfeedback; i++)
    if (feedback_tex[i] == texture) return feedback_view[i];
  return VK_NULL_HANDLE;
}

// A null texture invalidates every slot. The slot keeps its texture and the image stays allocated,
// so the next copy can go into the same image.
const char *snapshots_invalidate_slots(const texture_host *texture) {
  for (int i = 0; i < SNAP_SLOTS; i++) {
    if (texture && snap_tex[i] != texture) continue;
    // Slots already invalid are left alone, so snap_why keeps the first reason since the last
    // copy. snap_reason has to be set before the call.
    if (snap_ok[i] == 1) {
      snap_ok[i] = 0;
      snap_valid &= uint8_t(~(1u << i));
      snap_why[i] = snap_reason;
    }
  }
  return snap_reason;
}
