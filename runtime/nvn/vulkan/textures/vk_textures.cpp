// Vulkan textures (see vk_textures.h).
#include "nvn/vulkan/textures/vk_textures.h"

#include <vk_mem_alloc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/records/nvn_formats.h"
#include "nvn/records/texture_records.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/device/vk_mem.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_formats.h"
#include "nvn/vulkan/textures/side_scale.h"
#include "core/fatal/rt_diag.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

// Creates, rebuilds and tracks the Vulkan image behind a game texture. tex_backend is the way in:
// on first use it classifies the texture, has create_image build the image and lists the texture
// in g_live; later it rebuilds a scalable image whose allocation scale has changed. Two global
// scales drive this: the allocation scale sets an image's size, and the render scale, stamped when
// a target is marked GPU owned, tells how much of it is drawn. Frame and level stamps in the
// record let the first-write and fresh queries answer true once per period.
RT_LOG_DEFINE(tlog, "[vk] ");

float g_rs_x = 1.0f, g_rs_y = 1.0f;
float g_al_x = 1.0f, g_al_y = 1.0f;
// Starts at 1 because a new record is zeroed: a level_gen of 0 there means the texture has not
// been asked about yet.
std::atomic<int32_t> g_level_gen{1};

// Textures that have a record, in a growable array. An append may move the array, so a copy of the
// pointer must not be kept across a call that can create a texture.
texture_host **g_live = nullptr;
int32_t g_nlive = 0, g_cap_live = 0;

// When set, it stands in for vmaCreateImage in both the first attempt and the retry of
// create_image.
vk_image_create_fn g_tex_image_create_fn = nullptr;

namespace {

// Switches read once: -1 unread, then 0 or 1.
struct once_switch {
  std::atomic<int> v{-1};
  // Set: present and not empty. `numeric`: also its atoi is not 0.
  bool get(const char *name, bool numeric) {
    // Two threads may both find -1 and read the environment, but they store the same answer, so
    // relaxed order is enough. The name and the numeric flag count only in the first call, so each
    // switch needs an object of its own.
    int x = v.load(std::memory_order_relaxed);
    if (x < 0) {
      const char *e = getenv(name);
      x = e && *e && (!numeric || atoi(e) != 0) ? 1 : 0;
      v.store(x, std::memory_order_relaxed);
    }
    return x != 0;
  }
};
once_switch g_no_scale, g_cpu_bc, g_keep_targets;

// CORVHOST_NEW_TARGET_FILL: the colour new scalable targets start with.
std::atomic<int> g_fill_read{0};
float g_fill[4] = {0, 0, 0, 0};

const float *new_target_fill(void) {
  if (!g_fill_read.load(std::memory_order_acquire)) {
    const char *e = getenv("CORVHOST_NEW_TARGET_FILL");
    float v[4];
    // Parsed into a local first, so that a value with fewer than four numbers, such as "1,0,0",
    // leaves the default of four zeros whole.
    if (e && sscanf(e, "%f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3]) == 4) memcpy(g_fill, v, sizeof v);
    g_fill_read.store(1, std::memory_order_release);
  }
  return g_fill;
}

// The level name last seen by vk_level_change_check.
char g_level_name[64];

VkResult image_create(const VkImageCreateInfo *ci, const VmaAllocationCreateInfo *ai, VkImage *image,
                      VmaAllocation *alloc, VmaAllocationInfo *info) {
  if (g_tex_image_create_fn) return g_tex_image_create_fn(ci, ai, image, alloc, info);
  return vmaCreateImage(g_vk.vma, ci, ai, image, alloc, info);
}

// The allocation scale a scalable texture wants now.
void wanted_alloc_scale(const vk_texture *b, float *x, float *y) {
  // Shadow and ambient-occlusion targets use one scale for both axes, and the latter derives it
  // from the vertical allocation scale alone. Other targets may be stretched differently in x and
  // y.
  if (b->shadow) {
    *x = *y = output_scale_shadow();
  } else if (b->ao) {
    *x = *y = output_scale_ao(g_al_y);
  } else {
    *x = g_al_x;
    *y = g_al_y;
  }
}

// The other member of a UNORM/SRGB pair the image may also be viewed as;
// VK_FORMAT_UNDEFINED for a format without one.
VkFormat srgb_twin(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8G8B8A8_UNORM: return VK_FORMAT_R8G8B8A8_SRGB;
    case VK_FORMAT_R8G8B8A8_SRGB: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_B8G8R8A8_UNORM: return VK_FORMAT_B8G8R8A8_SRGB;
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_BC1_RGBA_UNORM_BLOCK: return VK_FORMAT_BC1_RGBA_SRGB_BLOCK;
    case VK_FORMAT_BC1_RGBA_SRGB_BLOCK: return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case VK_FORMAT_BC2_UNORM_BLOCK: return VK_FORMAT_BC2_SRGB_BLOCK;
    case VK_FORMAT_BC2_SRGB_BLOCK: return VK_FORMAT_BC2_UNORM_BLOCK;
    case VK_FORMAT_BC3_UNORM_BLOCK: return VK_FORMAT_BC3_SRGB_BLOCK;
    case VK_FORMAT_BC3_SRGB_BLOCK: return VK_FORMAT_BC3_UNORM_BLOCK;
    case VK_FORMAT_BC7_UNORM_BLOCK: return VK_FORMAT_BC7_SRGB_BLOCK;
    case VK_FORMAT_BC7_SRGB_BLOCK: return VK_FORMAT_BC7_UNORM_BLOCK;
    default: break;
  }
  // ASTC: UNORM and SRGB of one footprint are neighbours in Vulkan's order.
  if (vk_format_is_astc(f)) {
    // The offset is even for UNORM and odd for SRGB: 4x4 UNORM, offset 0, gives offset 1, and 4x4
    // SRGB gives offset 0 again.
    const uint32_t off = uint32_t(f) - VK_FORMAT_ASTC_4x4_UNORM_BLOCK;
    return VkFormat(off & 1 ? f - 1 : f + 1);
  }
  return VK_FORMAT_UNDEFINED;
}

// The view type of a texture's own view. A cube target whose image could not
// be made cube-compatible (not square, or a creation retried without it) is
// seen as the 2D array it is: a cube view of it would be invalid.
VkImageViewType default_view_type(uint32_t target, uint32_t layers, bool cube_compatible) {
  if (!cube_compatible && (target == NVN_TARGET_CUBEMAP || target == NVN_TARGET_CUBEMAP_ARRAY))
    return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
  switch (target) {
    case NVN_TARGET_1D:
    case NVN_TARGET_1D_ARRAY: return layers >= 2 ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    case NVN_TARGET_3D: return VK_IMAGE_VIEW_TYPE_3D;
    case NVN_TARGET_CUBEMAP: return VK_IMAGE_VIEW_TYPE_CUBE;
    case NVN_TARGET_CUBEMAP_ARRAY: return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    case NVN_TARGET_2D_ARRAY:
    case NVN_TARGET_2D_MULTISAMPLE_ARRAY: return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    default: return layers >= 2 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  }
}

// The frame stamp of the once-per-frame marks.
uint64_t frame_stamp(void) { return renderer_exec_frame() + 1; }

void live_append(texture_host *t) {
  if (g_nlive == g_cap_live) {
    // The capacity goes 1024, 2048, 4096 and so on, so appends seldom copy the list.
    const int32_t cap = g_cap_live ? g_cap_live * 2 : 1024;
    void *p = realloc(g_live, size_t(cap) * sizeof *g_live);
    if (!p) {
      rt_fatal_msg("[vk] out of memory for the list of %d live textures\n", cap);
      rt_fatal_trace();
    }
    g_live = static_cast<texture_host **>(p);
    g_cap_live = cap;
  }
  g_live[g_nlive++] = t;
  // One-based: the first texture gets 1, so the 0 of a zeroed record cannot be mistaken for a
  // place in the list.
  t->backend->live_index = g_nlive;
}

}  // namespace

void renderer_get_scale(float *x, float *y) {
  *x = g_rs_x;
  *y = g_rs_y;
}

// Targets already stamped keep their old render scale until renderer_mark_gpu_owned runs on them
// again or their image is rebuilt.
void renderer_set_scale(float x, float y) {
  g_rs_x = x;
  g_rs_y = y;
}

// No image is touched here. Each scalable texture notices the difference in its next tex_backend
// call and is rebuilt then.
void renderer_set_alloc_scale(float x, float y) {
  g_al_x = x;
  g_al_y = y;
}

// Reads the record as it stands and does not go through tex_backend, so asking neither creates nor
// rebuilds an image. A null texture, one without a record and an unscaled one all answer 1.
void renderer_texture_scale(const texture_host *t, float *x, float *y) {
  const vk_texture *b = t ? t->backend : nullptr;
  if (b && b->scalable) {
    *x = b->render_x;
    *y = b->render_y;
  } else {
    *x = *y = 1.0f;
  }
}

// The share of the image that is drawn: a render scale of 0.75 in an allocation of 1.5 gives 0.5.
// The tests for positive allocation scales also keep the divisions from having a zero divisor.
void renderer_texture_fraction(const texture_host *t, float *x, float *y) {
  const vk_texture *b = t ? t->backend : nullptr;
  if (b && b->scalable && b->alloc_x > 0 && b->alloc_y > 0) {
    *x = b->render_x / b->alloc_x;
    *y = b->render_y / b->alloc_y;
  } else {
    *x = *y = 1.0f;
  }
}

// tex_backend comes first, since a rebuild sets the render scale too and the image must have its
// current size before the stamp. Ambient-occlusion and shadow targets are left out because
// create_image ties their render scale to their allocation.
vk_texture *renderer_mark_gpu_owned(texture_host *t) {
  vk_texture *b = tex_backend(t);
  if (!b) return nullptr;
  b->gpu_owned = 1;
  if (b->scalable && !b->ao && !b->shadow) {
    b->render_x = g_rs_x;
    b->render_y = g_rs_y;
  }
  return b;
}

// Unlike the presented query below, this goes through tex_backend, so asking can create the record
// and image or rebuild a scalable image.
bool renderer_is_gpu_owned(texture_host *t) {
  const vk_texture *b = tex_backend(t);
  return b && b->gpu_owned;
}

void renderer_texture_mark_presented(texture_host *t) {
  if (t && t->backend) t->backend->presented = 1;
}

bool renderer_texture_presented(const texture_host *t) { return t && t->backend && t->backend->presented; }

bool renderer_texture_first_write(texture_host *t) {
  vk_texture *b = t ? t->backend : nullptr;
  // Only a presented texture whose horizontal and vertical render scales differ qualifies: 0.75 by
  // 1 does, 0.75 by 0.75 does not.
  if (!b || !b->presented || b->render_x == b->render_y) return false;
  // The stamp is the frame number plus one, so that frame 0 differs from the 0 in a new record and
  // its first write is still reported.
  const uint64_t stamp = frame_stamp();
  if (b->first_write_frame == stamp) return false;
  b->first_write_frame = stamp;
  return true;
}

bool renderer_texture_frame_fresh(texture_host *t) {
  vk_texture *b = t ? t->backend : nullptr;
  if (!b || !b->scalable || b->shadow) return false;
  const uint64_t stamp = frame_stamp();
  if (b->fresh_frame == stamp) return false;
  // Drawn over its whole image, a target needs no clear when the device
  // says clears cost more than they save.
  if (g_vk.no_frame_clear && b->render_x >= 1 && b->render_y >= 1 && b->render_x >= b->alloc_x &&
      b->render_y >= b->alloc_y)
    return false;
  // Only a true answer leaves a stamp. The return above does not, so a target whose render scale
  // drops later in the same frame can still be reported fresh.
  b->fresh_frame = stamp;
  return true;
}

bool renderer_texture_level_fresh(texture_host *t) {
  if (g_keep_targets.get("CORVHOST_KEEP_TARGETS", false)) return false;
  vk_texture *b = t ? t->backend : nullptr;
  if (!b) return false;
  const int32_t gen = g_level_gen.load(std::memory_order_relaxed);
  if (b->level_gen == gen) return false;
  // The first question about a record only notes the generation, as there was no earlier level it
  // could hold a picture of. With the generation at 1, a new record stores 1 and answers false;
  // after a change to 2 a scalable target answers true once. Shadow and unscaled textures note the
  // generation too but always answer false.
  const bool fresh = b->scalable && !b->shadow && b->level_gen != 0;
  b->level_gen = gen;
  return fresh;
}

void vk_level_change_check(void) {
  const char *name = game_level_name();
  if (!name) name = "";
  // 63 characters are all that g_level_name can hold. Comparing no more than that keeps a longer
  // name, cut when stored, from looking like a new level at each call.
  if (strncmp(name, g_level_name, 63) == 0) return;
  // Stored for every change, even one that leaves the generation alone, so that coming back to a
  // level after another one counts as a change again.
  snprintf(g_level_name, sizeof g_level_name, "%.63s", name);
  const char *all = getenv("CORVHOST_CLEAR_ALL_LEVELS");
  // The generation moves only when the new name begins with these 12 characters, or on any change
  // while the switch is set. The switch is read at each change and not cached like the others.
  if (strncmp(name, "VurizovodAda", 12) == 0 || (all && *all))
    g_level_gen.fetch_add(1, std::memory_order_relaxed);
}

// The transition waits for every earlier command and write. A new image's
// memory may have held another resource, which only the host knows to be
// finished (it read the timeline); with the wait, the GPU's own ordering
// says so too, and the validation layer's cross-submission checks agree.
// Upload buffers begin with a full barrier, so this waits for nothing more.
void vk_image_init_layout(VkCommandBuffer cb, VkImage image, uint32_t aspect) {
  VkImageMemoryBarrier2 ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  ib.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  ib.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  ib.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  ib.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  // UNDEFINED allows the driver to drop what the image holds, so this is only for images whose
  // contents are not needed.
  ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  ib.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  ib.image = image;
  ib.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &ib;
  rec_CmdPipelineBarrier2(cb, &dep);
}

// Ends in one of three ways: the game's own format, a plain format with the ASTC or BC fields set
// so that uploads are decoded, or RGBA8 with fallback set. The two CPU flags force decoding even
// where the device could use the format.
vk_tex_format_choice vk_tex_choose_format(uint32_t nvn, const format_info *row, bool cpu_astc, bool cpu_bc) {
  vk_tex_format_choice c{};
  const VkFormat f = vk_format(nvn);
  const bool usable = vk_format_usable(f);
  bool astc = false, bc = false;
  if (usable) {
    if (cpu_bc && vk_format_is_bc(f)) {
      bc = true;
    } else if (cpu_astc && vk_format_is_astc(f)) {
      astc = true;
    } else {
      c.format = f;
      return c;
    }
  } else if (vk_format_is_astc(f)) {
    astc = true;
  } else {
    // Every other unusable format lands here, block-compressed or not; a kind of 0 from vk_bc_kind
    // then sends it to the fallback.
    bc = true;
  }
  if (astc) {
    // An ASTC block is 16 bytes at any footprint, so a row with another size cannot describe one,
    // and its block width and height are not used.
    if (row && row->bytes_per_block == 16) {
      c.astc_bw = row->block_width;
      c.astc_bh = row->block_height;
      c.astc_srgb = nvn >= 135;
      c.format = c.astc_srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
      return c;
    }
    bc = true;
  }
  const int kind = bc ? vk_bc_kind(f) : 0;
  if (kind) {
    const uint8_t want = kind == 1 || kind == 2 || kind == 5 || kind == 6 ? 8 : 16;
    // The decoder depends on 4 x 4 blocks of the size that belongs to the kind, 8 or 16 bytes. A
    // missing or differing row goes to the fallback instead.
    if (row && row->block_width == 4 && row->block_height == 4 && row->bytes_per_block == want) {
      // The decoded format keeps the range of the source: SNORM for kinds 6 and 8, half floats for
      // 9 and 10, whose values may lie outside 0..1. An sRGB source stays sRGB, so sampling still
      // decodes it.
      c.bc_kind = uint8_t(kind);
      if (kind == 6 || kind == 8)
        c.format = VK_FORMAT_R8G8B8A8_SNORM;
      else if (kind == 9 || kind == 10)
        c.format = VK_FORMAT_R16G16B16A16_SFLOAT;
      else if (vk_format_is_srgb_bc(f))
        c.format = VK_FORMAT_R8G8B8A8_SRGB;
      else
        c.format = VK_FORMAT_R8G8B8A8_UNORM;
      return c;
    }
  }
  c.format = VK_FORMAT_R8G8B8A8_UNORM;
  c.fallback = 1;
  return c;
}

// Needs scalable, shadow and ao already set in the record, and overwrites the image and allocation
// handles without freeing them, so an old image must be destroyed first. Nothing is returned: the
// results are the record's fields plus commands in the upload command buffer.
void create_image(texture_host *t, vk_texture *b) {
  // 1. Scales.
  if (!b->scalable) {
    b->alloc_x = b->alloc_y = 1.0f;
    b->render_x = b->render_y = 1.0f;
  } else {
    wanted_alloc_scale(b, &b->alloc_x, &b->alloc_y);
    if (b->ao || b->shadow) {
      // These targets are drawn at their full allocated size, so their drawn fraction is 1.
      b->render_x = b->alloc_x;
      b->render_y = b->alloc_y;
    } else {
      b->render_x = g_rs_x;
      b->render_y = g_rs_y;
    }
  }

  // 2. Extent.
  uint32_t w = t->width ? t->width : 1, h = t->height ? t->height : 1;
  if (b->scalable) {
    // Rounded to the nearest pixel and at least 1: 1280 x 720 at 1.5 gives 1920 x 1080, and a
    // width of 33 at 0.75 is 24.75, so 25.
    const long sw = lroundf(float(w) * b->alloc_x), sh = lroundf(float(h) * b->alloc_y);
    w = sw > 1 ? uint32_t(sw) : 1;
    h = sh > 1 ? uint32_t(sh) : 1;
  }

  // 3. Type by target.
  VkImageType type = VK_IMAGE_TYPE_2D;
  uint32_t depth = 1, layers = 1;
  switch (t->target) {
    case NVN_TARGET_1D:
      type = VK_IMAGE_TYPE_1D;
      h = 1;
      break;
    case NVN_TARGET_1D_ARRAY:
      type = VK_IMAGE_TYPE_1D;
      h = 1;
      // The height of a 1D array is its layer count, while Vulkan wants an extent height of 1 for
      // every 1D image.
      layers = t->height ? t->height : 1;
      break;
    case NVN_TARGET_3D:
      type = VK_IMAGE_TYPE_3D;
      depth = t->depth ? t->depth : 1;
      break;
    case NVN_TARGET_2D_ARRAY:
    case NVN_TARGET_2D_MULTISAMPLE_ARRAY: layers = t->depth ? t->depth : 1; break;
    case NVN_TARGET_CUBEMAP: layers = 6; break;
    // The depth counts faces, not cubes: 12 means two cubes, and an unset depth means one cube of
    // 6 faces.
    case NVN_TARGET_CUBEMAP_ARRAY: layers = t->depth ? t->depth : 6; break;
    default: break;
  }

  // 4. Samples and levels.
  const uint32_t samples = t->samples ? t->samples : 1;
  uint32_t largest = w > h ? w : h;
  if (depth > largest) largest = depth;
  uint32_t levels = 1;
  if (largest >= 2 && samples < 2) {
    // A largest side of 1920 has 21 leading zero bits, so 11 levels. The game's count is clamped
    // because scaling can shrink the chain: 64 pixels allow 7 levels, but at scale 0.5 the 32 left
    // allow 6. A multisampled image keeps 1, the only count Vulkan permits for it.
    const uint32_t full = 32 - uint32_t(__builtin_clz(largest));  // floor(log2) + 1
    levels = t->levels ? t->levels : 1;
    if (levels > full) levels = full;
  }

  // 5, 6. Format, possibly decoded on upload.
  b->astc_bw = b->astc_bh = b->astc_srgb = b->bc_kind = 0;
  const vk_tex_format_choice choice =
      vk_tex_choose_format(t->format, t->layout.format, g_vk.cpu_astc, g_cpu_bc.get("CORVHOST_VK_CPU_BC", true));
  VkFormat format = choice.format;
  b->astc_bw = choice.astc_bw;
  b->astc_bh = choice.astc_bh;
  b->astc_srgb = choice.astc_srgb;
  b->bc_kind = choice.bc_kind;
  if (choice.bc_kind) {
    RT_LOG_CAPPED(20, tlog, "format %d (nvn %#x) not supported: decoded on upload\n", int(vk_format(t->format)),
                  t->format);
  } else if (choice.fallback) {
    RT_LOG_CAPPED(20, tlog, "format %d (nvn %#x) not supported: RGBA8 instead\n", int(vk_format(t->format)),
                  t->format);
  }

  // 7. Usage and flags. A depth format the device lacks has become a colour
  // format and is made as one: depth attachment usage on it is invalid.
  bool is_depth = renderer_format_is_depth(t->format) && format == vk_format(t->format);
  VkImageUsageFlags usage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  VkImageCreateFlags flags = 0;
  const VkFormatFeatureFlags2 features = vk_format_features(format);
  if (is_depth) {
    usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  } else {
    // Asked of the format's features because block-compressed formats, for example, usually cannot
    // be attachments, and an unsupported usage would make the creation invalid.
    if (features & VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  }

  // 8. Cube compatibility.
  if (t->target != NVN_TARGET_1D && t->target != NVN_TARGET_3D && t->target != NVN_TARGET_1D_ARRAY &&
      layers >= 6 && samples < 2 && w == h)
    flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;

  // 9. Storage and the view-format list (colour images only).
  bool storage = false;
  VkFormat list[2] = {format, VK_FORMAT_UNDEFINED};
  uint32_t list_count = 0;
  if (!is_depth) {
    if ((t->flags & NVN_TEXTURE_FLAG_IMAGE) && (features & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT)) {
      usage |= VK_IMAGE_USAGE_STORAGE_BIT;
      // Lets the image carry storage usage although a view format, typically the sRGB one, does
      // not support it; such a view must then narrow its own usage.
      flags |= VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
      storage = true;
    }
    if (g_vk.lean) {
      // Naming the formats views may use lets a driver keep compression that it may give up for a
      // freely mutable image. The price is that views must stay within the list; a format without
      // a twin loses the mutable flag and can be viewed only as itself.
      list[1] = srgb_twin(format);
      list_count = list[1] != VK_FORMAT_UNDEFINED ? 2 : 1;
      if (list_count == 1) flags &= ~VkImageCreateFlags(VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
    }
  }

  // 10. Create.
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  VkImageFormatListCreateInfo fl{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
  if (list_count == 2) {
    fl.viewFormatCount = 2;
    fl.pViewFormats = list;
    ci.pNext = &fl;
  }
  ci.flags = flags;
  ci.imageType = type;
  ci.format = format;
  ci.extent = {w, h, depth};
  ci.mipLevels = levels;
  ci.arrayLayers = layers;
  ci.samples = VkSampleCountFlagBits(samples);
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VmaAllocationInfo info{};
  VkResult r = image_create(&ci, &ai, &b->image, &b->alloc, &info);

  // 11. One retry as a plain colour image.
  if (r != VK_SUCCESS) {
    tlog("image creation failed (%d): nvn fmt %#x %ux%ux%u target %u - vk format %d, usage %#x, flags %#x, "
         "%u levels, %u layers, %u samples\n",
         int(r), t->format, t->width, t->height, t->depth, t->target, int(format), usage, flags, levels, layers,
         samples);
    vk_log_memory("image creation failed");
    // The retry keeps the extent, levels, layers and samples, and changes only what the format and
    // flags demand. The cube flag goes as well, so a cube texture ends up viewed as a 2D array.
    format = VK_FORMAT_R8G8B8A8_UNORM;
    list_count = 0;
    usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    flags = (flags & ~VkImageCreateFlags(VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT)) | VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    // The format list names the failed format and must not be attached to an RGBA8 image.
    ci.pNext = nullptr;
    ci.format = format;
    ci.usage = usage;
    ci.flags = flags;
    b->image = VK_NULL_HANDLE;
    b->alloc = nullptr;
    r = image_create(&ci, &ai, &b->image, &b->alloc, &info);
    if (r != VK_SUCCESS)
      vk_check_failed("vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->mem, NULL)", r, __FILE__, __LINE__);
    // A depth texture is now a colour image, so the aspect, the usage and the starting clear below
    // have to follow the image and not the game's format.
    is_depth = false;
    storage = false;
  }

  // 12. What the record says about the image.
  b->format = uint32_t(format);
  b->width = w;
  b->height = h;
  b->depth = depth;
  b->layers = layers;
  b->levels = levels;
  b->samples = samples;
  b->storage = storage;
  b->aspect = is_depth ? vk_nvn_aspect(t->format) : uint32_t(VK_IMAGE_ASPECT_COLOR_BIT);
  b->cube_compatible = (flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0;
  b->view_type = uint32_t(default_view_type(t->target, layers, b->cube_compatible));
  // 0 means no list was applied, 1 that only the image's own format may be viewed, and 2 that its
  // twin may be viewed too.
  b->view_format_count = uint8_t(list_count);
  b->view_formats[0] = list_count ? uint32_t(list[0]) : 0;
  b->view_formats[1] = list_count == 2 ? uint32_t(list[1]) : 0;
  g_vk_tex_live++;
  g_vk_tex_live_bytes += info.size;

  // 13. Into GENERAL, where it stays.
  const VkCommandBuffer cb = vk_upload_cmd();
  vk_image_init_layout(cb, b->image, b->aspect);

  // 14. New depth targets read 0.0 and new scalable colour targets a known
  // colour; other images stay undefined until uploaded or drawn.
  const VkImageSubresourceRange range{b->aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  bool cleared = false;
  if (is_depth) {
    const VkClearDepthStencilValue zero{0.0f, 0};
    rec_CmdClearDepthStencilImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
    cleared = true;
  } else if (b->scalable && (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
    VkClearColorValue fill{};
    memcpy(fill.float32, new_target_fill(), sizeof fill.float32);
    rec_CmdClearColorImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, &fill, 1, &range);
    cleared = true;
  }
  if (cleared) {
    // The clear is a transfer write: without this barrier a later upload, draw or sample could
    // overlap it. The layout does not change, so a global memory barrier is enough.
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    rec_CmdPipelineBarrier2(cb, &dep);
  }
}

// Returns the texture's record, up to date with the current allocation scale, or null for a null
// texture. Callers should fetch image handles after this call, since it may replace the image.
vk_texture *tex_backend(texture_host *t) {
  if (!t) return nullptr;
  vk_texture *b = t->backend;
  if (b) {
    if (b->scalable) {
      float x, y;
      wanted_alloc_scale(b, &x, &y);
      // Exact comparison works because the stored values came from the same function, so they
      // differ only when an input has changed.
      if (b->alloc_x != x || b->alloc_y != y) {
        // Nothing is copied from the old image: the new one starts from the clear in create_image.
        // The record keeps its address, but handles copied out of it earlier are stale.
        destroy_image(b);
        create_image(t, b);
      }
    }
    return b;
  }

  vk_collect_dead();
  // Zeroed memory matters: the frame and level stamps and the ownership marks all take 0 as not
  // yet set.
  b = static_cast<vk_texture *>(calloc(1, sizeof *b));
  if (!b) {
    rt_fatal_msg("[vk] out of memory for a texture record\n");
    rt_fatal_trace();
  }
  const bool render_target = (t->flags & NVN_TEXTURE_FLAG_RENDER_TARGET) != 0;
  b->shadow = output_scale_is_shadow_map(t->target, t->samples, t->width, t->height, t->format, render_target);
  // Tested on its own because a 2048 x 2048 map has a ratio of 1 and would fail the test below.
  // CORVHOST_NO_SCALE does not apply to it either.
  if (b->shadow) {
    b->scalable = 1;
  } else if (!g_no_scale.get("CORVHOST_NO_SCALE", false) && t->target == NVN_TARGET_2D && t->samples < 2 &&
             render_target && t->width >= 32 && t->height >= 16) {
    const float ratio = float(t->width) / float(t->height);
    // Takes targets close to 16:9: 1920 x 1080 is 1.778 and 960 x 544 is 1.765, while 1280 x 800
    // at 1.6 and 2048 x 1024 at 2 stay unscaled.
    b->scalable = ratio > 1.74f && ratio < 1.81f;
  }
  // The call with 1.0 only asks whether special ambient-occlusion targets are wanted. An answer of
  // 0 leaves ao unset, so wanted_alloc_scale does not ask for that scale and cannot size an image
  // with 0. Format 53 counts only up to 480 pixels wide.
  b->ao = b->scalable && !b->shadow && output_scale_ao(1.0f) > 0 &&
          (t->format == 1 || (t->format == 53 && t->width < 481));

  create_image(t, b);
  // Must come before live_append, which writes the list index through t->backend.
  t->backend = b;
  live_append(t);
  return b;
}
