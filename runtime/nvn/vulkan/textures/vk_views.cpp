// Image views and placeholder views (see vk_views.h).
#include "nvn/vulkan/textures/vk_views.h"

#include <vk_mem_alloc.h>

#include <algorithm>
#include <cstring>

#include "nvn/records/texture_records.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_formats.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "platform/rt_log.h"

// Turns game textures into Vulkan image views and supplies placeholder views where no usable
// texture exists. vk_view and vk_storage_view first bring the texture's record up to date through
// vk_tex, settle format, range and swizzle, and then ask vk_image_view, which looks in the shared
// hash table before creating a view. Replaced or forgotten views go to deferred destruction and
// raise vk_view_gen. The sampled placeholders keep their views outside that table, while the
// colour attachment placeholders are cached in it like textures. The tables and placeholder slots
// have no lock, so calls must stay on one thread.
RT_LOG_DEFINE(vlog, "[vk] ");
RT_LOG_DEFINE(tlog, "[tex] ");

view_entry view_tab[VIEW_TAB_SIZE];
uint32_t vk_view_gen = 0;
std::atomic<uint64_t> prof_views_created{0};

namespace {

constexpr VkComponentMapping k_identity{};

// The view-format refusals of vk_image_view and vk_view_format share one
// limit of ten lines.
std::atomic<int> g_lean_lines{0};

// A record with no view-format list is unrestricted, and the image's own format passes without
// being listed. At most two list entries are read, whatever the count says. A refusal still
// returns a usable format, so callers must go on with the returned value rather than the one they
// asked for.
VkFormat lean_check(const vk_texture *b, VkFormat wanted) {
  if (!b->view_format_count || uint32_t(wanted) == b->format) return wanted;
  for (uint32_t k = 0; k < b->view_format_count && k < 2; k++)
    if (b->view_formats[k] == uint32_t(wanted)) return wanted;
  if (g_lean_lines.fetch_add(1, std::memory_order_relaxed) < 10)
    vlog("lean usage: view format %d of an image of format %d refused (its own instead)\n", int(wanted),
         int(b->format));
  return VkFormat(b->format);
}

VkImageViewCreateInfo view_info(VkImage image, VkImageViewType type, VkFormat format,
                                const VkComponentMapping &swizzle, const VkImageSubresourceRange &range) {
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = image;
  vi.viewType = type;
  vi.format = format;
  vi.components = swizzle;
  vi.subresourceRange = range;
  return vi;
}

// Failure comes back as a null handle without a log line, leaving the caller to choose between
// reporting it and falling back.
VkImageView make_view(VkImage image, VkImageViewType type, VkFormat format, const VkComponentMapping &swizzle,
                      const VkImageSubresourceRange &range) {
  const VkImageViewCreateInfo vi = view_info(image, type, format, swizzle, range);
  VkImageView v = VK_NULL_HANDLE;
  if (vkCreateImageView(g_vk.dev, &vi, nullptr, &v) != VK_SUCCESS) return VK_NULL_HANDLE;
  return v;
}

// The component a swizzle code selects for component c (0 R .. 3 A): codes
// 0 to 5 are zero, one, R, G, B, A; a larger code keeps c's own channel.
VkComponentSwizzle component(uint8_t code, int c) {
  // The codes follow Vulkan's order from ZERO (1) on, so an offset converts them: code 2 gives 3,
  // which is R, and code 5 gives 6, which is A.
  if (code <= 5) return VkComponentSwizzle(code + VK_COMPONENT_SWIZZLE_ZERO);
  return VkComponentSwizzle(VK_COMPONENT_SWIZZLE_R + c);
}

// ---- placeholders ----------------------------------------------------------

VkResult dummy_image(const VkImageCreateInfo &ci, vk_texture *b) {
  // Creates the image through the g_tex_image_create_fn hook when it is set, otherwise directly
  // with the allocator. Both fill only the image and allocation of the record; the caller sets the
  // remaining fields after success.
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VmaAllocationInfo info{};
  if (g_tex_image_create_fn) return g_tex_image_create_fn(&ci, &ai, &b->image, &b->alloc, &info);
  return vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->alloc, &info);
}

// Describes a one-texel, one-level image. A cube gets six layers and the cube-compatible flag,
// both of which Vulkan requires before a cube view can be made; the attachment placeholder
// overrides extent and samples afterwards.
VkImageCreateInfo dummy_info(VkFormat format, VkImageUsageFlags usage, bool cube, VkImageType type) {
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.flags = cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
  ci.imageType = type;
  ci.format = format;
  ci.extent = {1, 1, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = cube ? 6 : 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  return ci;
}

// Makes the placeholder's clear visible to later reads at any stage. A global barrier is enough
// because the image stays in the GENERAL layout, so no transition is needed.
void memory_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &mb;
  rec_CmdPipelineBarrier2(cb, &dep);
}

// A non-null `view` marks the slot as made. In a depth slot it can be the colour placeholder's
// view, when the depth image or its view could not be created.
struct dummy {
  vk_texture rec;
  VkImageView view;
};
dummy g_color[10], g_depth[10];
// Chosen once, when the first depth placeholder is made; UNDEFINED means not chosen yet.
VkFormat g_depth_format = VK_FORMAT_UNDEFINED;
// Colour attachments by sample-count class: 1, 2, 3 to 4, 5 to 8, more.
vk_texture g_attach[5];

// Keeps the index inside the ten-entry placeholder arrays: code 12 becomes 1, the 2D slot, while 7
// to 9 have slots of their own that are also 2D.
uint32_t dummy_code(uint32_t code) { return code > 9 ? 1 : code; }

}  // namespace

VkImageViewType vk_view_type_of(uint32_t code) {
  switch (code) {
    case 0: return VK_IMAGE_VIEW_TYPE_1D;
    case 2: return VK_IMAGE_VIEW_TYPE_3D;
    case 3: return VK_IMAGE_VIEW_TYPE_CUBE;
    case 4: return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case 5: return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    case 6: return VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    default: return VK_IMAGE_VIEW_TYPE_2D;
  }
}

// Looks the view up by record and both keys, and creates it on a miss. The format check comes
// before the keys are built, so a refused format shares the entry of the image's own format
// instead of adding a duplicate.
VkImageView vk_image_view(vk_texture *b, VkImageViewType type, VkFormat format, uint32_t base_level,
                          uint32_t level_count, uint32_t base_layer, uint32_t layer_count,
                          const VkComponentMapping &swizzle, uint32_t aspect) {
  if (!b || !b->image) return VK_NULL_HANDLE;
  format = lean_check(b, format);
  // The fields must not overlap, or different views would compare equal. A 2D view (1) of format
  // 37 with base level 0, one level and the colour aspect (1) gives 0x0101000000002501.
  const uint64_t key1 = uint64_t(type) | uint64_t(uint32_t(format)) << 8 | uint64_t(base_level & 0xFF) << 40 |
                        uint64_t(level_count & 0xFF) << 48 | uint64_t(aspect & 0xFF) << 56;
  const uint64_t key2 = uint64_t(base_layer & 0xFFFF) | uint64_t(layer_count & 0xFFFF) << 16 |
                        uint64_t(swizzle.r & 0xFF) << 32 | uint64_t(swizzle.g & 0xFF) << 40 |
                        uint64_t(swizzle.b & 0xFF) << 48 | uint64_t(swizzle.a & 0xFF) << 56;
  // The record's address is part of the hash, so equal parameters on different textures spread
  // out. Folding the high half into the low half lets the upper bits influence the slot, and the
  // mask relies on the table size being a power of two.
  const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(b)) * 0x9e3779b97f4a7c15ull) ^
                     (key1 * 0xc2b2ae3d27d4eb4full) ^ (key2 * 0x165667b19e3779f9ull);
  const uint32_t slot = uint32_t((h >> 32) ^ h) & (VIEW_TAB_SIZE - 1);
  uint32_t at = (slot + VIEW_PROBES) & (VIEW_TAB_SIZE - 1);
  for (uint32_t i = 0; i < VIEW_PROBES; i++) {
    const uint32_t idx = (slot + i) & (VIEW_TAB_SIZE - 1);
    const view_entry &e = view_tab[idx];
    if (e.record == b && e.key1 == key1 && e.key2 == key2) return e.view;
    // The search stops at the first empty entry, and a new view would go there.
    if (!e.record) {
      at = idx;
      break;
    }
  }

  prof_views_created.fetch_add(1, std::memory_order_relaxed);
  const VkImageView v =
      make_view(b->image, type, format, swizzle, {aspect, base_level, level_count, base_layer, layer_count});
  // Nothing has been stored at this point, so a refused view leaves the table and the counts as
  // they were, and the next request tries again.
  if (!v) {
    RT_LOG_CAPPED(20, vlog, "view failed: type %d fmt %d (image fmt %d) levels %u+%u layers %u+%u\n", int(type),
                  int(format), int(b->format), base_level, level_count, base_layer, layer_count);
    return VK_NULL_HANDLE;
  }
  view_entry &e = view_tab[at];
  // The entry's old view may still be used by submitted work, so its destruction is deferred. Its
  // owner's count drops, and the generation rises so that binding caches stop trusting the
  // remembered handle.
  if (e.record) {
    vk_defer_view(e.view);
    e.record->view_count--;
    vk_view_gen++;
  }
  e = view_entry{b, key1, key2, v};
  b->view_count++;
  return v;
}

// The generation rises even for a null record or one without views. The scan ends once view_count
// reaches zero, so a record with no views costs nothing; the count must therefore match the
// record's entries in the table, or some would be left behind.
void vk_views_forget(vk_texture *b) {
  vk_view_gen++;
  if (!b) return;
  for (uint32_t i = 0; i < VIEW_TAB_SIZE && b->view_count; i++) {
    view_entry &e = view_tab[i];
    if (e.record != b) continue;
    vk_defer_view(e.view);
    e = view_entry{};
    b->view_count--;
  }
}

VkFormat vk_view_format(vk_texture *b, VkFormat wanted) { return b ? lean_check(b, wanted) : wanted; }

// Settles the format, then the level and layer range, then the swizzle, and finally matches the
// wanted view type against the image's own. An attachment leaves before the swizzle step. vk_tex
// runs first because it may upload new contents or, for an attachment, make the texture GPU-owned.
VkImageView vk_view(texture_host *t, const nvn_texture_view *desc, uint8_t has, uint8_t attachment,
                    uint32_t type_code) {
  vk_texture *r = vk_tex(t, attachment);
  if (!r || !r->image) return VK_NULL_HANDLE;
  const nvn_texture_view *d = has ? desc : nullptr;
  const uint32_t mask = d ? d->set_mask : 0;
  const bool color = r->aspect == VK_IMAGE_ASPECT_COLOR_BIT;

  // Another format of the same texel size (or the other member of a BC or
  // ASTC UNORM/SRGB pair), unless the image is a fallback of another format.
  VkFormat V = VkFormat(r->format);
  uint32_t nvn = t->format;
  if ((mask & NVN_VIEW_SET_FORMAT) && color) {
    const VkFormat W = vk_format(uint32_t(d->format)), I = vk_format(t->format);
    // The record's format equals the texture's translated format only when the image is not a
    // fallback; reinterpreting the texels of a fallback image would read them in the wrong layout.
    if (r->format == uint32_t(I) && W != V) {
      const uint32_t sw = vk_color_bytes(W), sv = vk_color_bytes(V);
      bool allowed;
      // Formats with a known texel size must agree in size. With both sizes 0, the block formats
      // are compared in pairs counted from the first BC (131) or ASTC (157) value: 133 and 134
      // both give 1 and are allowed, while 132 and 133 give 0 and 1 and are refused.
      if (sw || sv)
        allowed = sw == sv;
      else
        allowed = (vk_format_is_bc(W) && vk_format_is_bc(V) && (W - 131) / 2 == (V - 131) / 2) ||
                  (vk_format_is_astc(W) && vk_format_is_astc(V) && (W - 157) / 2 == (V - 157) / 2);
      if (allowed) {
        V = W;
        // The alpha test further down must follow the format the view really uses, so this changes
        // together with V.
        nvn = uint32_t(d->format);
      } else {
        RT_LOG_ONCE(vlog,
                    "texture %ux%u fmt %#x (vk %d) can't be viewed as nvn %#x (vk %d): its own format instead "
                    "(logged once)\n",
                    t->width, t->height, t->format, int(I), uint32_t(d->format), int(W));
      }
    }
  }

  // Ranges, a count of 0 meaning the rest, clamped to the image.
  const uint32_t levels = r->levels, layers = r->layers;
  uint32_t base = 0, count = levels, first = 0, span = layers;
  if (mask & NVN_VIEW_SET_LEVELS) {
    base = d->base_level;
    count = d->level_count ? d->level_count : (base < levels ? levels - base : levels);
  }
  if (mask & NVN_VIEW_SET_LAYERS) {
    first = d->first_layer;
    span = d->layer_count ? d->layer_count : (first < layers ? layers - first : layers);
  }
  // The starts are clamped before the counts, which depend on them. With 10 levels, base 12 and
  // count 0, the count is first 10, the base becomes 9 and the count ends as 1. An image needs at
  // least one level and one layer, since 0 - 1 would wrap around.
  base = std::min(base, levels - 1);
  first = std::min(first, layers - 1);
  count = std::min(count, levels - base);
  span = std::min(span, layers - first);

  const VkImageViewType have = VkImageViewType(r->view_type);
  if (attachment) {
    if (have == VK_IMAGE_VIEW_TYPE_3D) return VK_NULL_HANDLE;
    // A 2D view of a 1D image is invalid; a 1D image is drawn into as 1D.
    const bool one_d = have == VK_IMAGE_VIEW_TYPE_1D || have == VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    // Vulkan requires an attachment view to have a single level and the identity swizzle, so the
    // description's counts and swizzle are ignored; only its base level, first layer and format
    // take effect.
    return vk_image_view(r, one_d ? VK_IMAGE_VIEW_TYPE_1D : VK_IMAGE_VIEW_TYPE_2D, V, base, 1, first, 1, k_identity,
                         r->aspect);
  }

  // A sampled view may select just one aspect of a depth-stencil image, so depth wins when it is
  // present.
  const uint32_t aspect = (r->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : r->aspect;
  VkComponentMapping swizzle{};
  if (color && r->samples == 1) {
    const uint8_t *codes = (mask & NVN_VIEW_SET_SWIZZLE) ? d->swizzle : t->swizzle;
    const bool alpha_one = vk_format_alpha_one(nvn);
    VkComponentSwizzle c[4] = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                               VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
    // Four zero codes stand for no swizzle and keep the identity mapping; taken literally, code 0
    // would make every channel read zero.
    if (codes[0] | codes[1] | codes[2] | codes[3]) {
      for (int k = 0; k < 4; k++) {
        c[k] = component(codes[k], k);
        // For a format whose alpha must read as one, each channel that selects alpha gets the
        // constant instead, not only the fourth: codes 5, 5, 5, 5 give ONE four times.
        if (alpha_one && c[k] == VK_COMPONENT_SWIZZLE_A) c[k] = VK_COMPONENT_SWIZZLE_ONE;
      }
    } else if (alpha_one) {
      c[3] = VK_COMPONENT_SWIZZLE_ONE;
    }
    swizzle = {c[0], c[1], c[2], c[3]};
  }

  // A multisampled image is not bound for sampling here; the binding gets the placeholder of the
  // type it asks for.
  if (r->samples > 1) return vk_dummy_view(type_code);
  const VkImageViewType want = vk_view_type_of(type_code);
  if (want == have) {
    if (have == VK_IMAGE_VIEW_TYPE_CUBE) {
      // A cube view takes exactly six layers, so the described count is overridden, and a start
      // that leaves fewer than six falls back to layer 0.
      span = 6;
      if (first + 6 > layers) first = 0;
    } else if (have == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY) {
      // Whole cubes only: a cube array view takes a multiple of six layers.
      span = std::max<uint32_t>(span - span % 6, 6);
      // Rounding up to a whole cube can run past the end, so the start moves back. With 12 layers,
      // first 8 and a span of 4, the span becomes 6 and the start moves to 6.
      if (first + span > layers) first = layers - span;
    }
    return vk_image_view(r, have, V, base, count, first, span, swizzle, aspect);
  }
  const bool cube = have == VK_IMAGE_VIEW_TYPE_CUBE || have == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
  if (want == VK_IMAGE_VIEW_TYPE_2D_ARRAY && have == VK_IMAGE_VIEW_TYPE_2D)
    return vk_image_view(r, want, V, base, count, first, 1, swizzle, aspect);
  if (want == VK_IMAGE_VIEW_TYPE_2D_ARRAY && cube)
    return vk_image_view(r, want, V, base, count, first, span, swizzle, aspect);
  if (want == VK_IMAGE_VIEW_TYPE_2D && (have == VK_IMAGE_VIEW_TYPE_2D_ARRAY || cube))
    return vk_image_view(r, want, V, base, count, first, 1, swizzle, aspect);
  // Vulkan allows a cube view only of square images created cube-compatible, hence the record's
  // flag is tested as well as the size and layer count.
  if (want == VK_IMAGE_VIEW_TYPE_CUBE && have == VK_IMAGE_VIEW_TYPE_2D_ARRAY && layers >= 6 &&
      r->width == r->height && r->cube_compatible)
    return vk_image_view(r, want, V, base, count, first + 6 <= layers ? first : 0, 6, swizzle, aspect);
  if (want == VK_IMAGE_VIEW_TYPE_1D_ARRAY && have == VK_IMAGE_VIEW_TYPE_1D)
    return vk_image_view(r, want, V, base, count, 0, 1, swizzle, aspect);
  // No conversion fits. The placeholder has the dimension the shader binding expects, so the
  // descriptor still matches the shader.
  RT_LOG_CAPPED(30, tlog, "type mismatch: want %d have %d (%ux%ux%u target %u fmt %#x layers %u)\n", int(want),
                int(have), t->width, t->height, t->depth, t->target, t->format, layers);
  return vk_dummy_view(type_code);
}

// vk_tex is told that the GPU writes the texture before the checks below, so the ownership change
// holds even when null is returned. Of the description only the base level is used; the format and
// layers are the image's own.
VkImageView vk_storage_view(texture_host *t, const nvn_texture_view *desc, uint8_t has, uint32_t type_code) {
  vk_texture *r = vk_tex(t, 1);
  if (!r || !r->image || !r->storage || r->samples != 1) return VK_NULL_HANDLE;
  const VkImageViewType type = VkImageViewType(r->view_type);
  if (vk_view_type_of(type_code) != type) return VK_NULL_HANDLE;
  uint32_t level = has && desc && (desc->set_mask & NVN_VIEW_SET_LEVELS) ? desc->base_level : 0;
  level = std::min(level, r->levels - 1);
  return vk_image_view(r, type, VkFormat(r->format), level, 1, 0, r->layers, k_identity, r->aspect);
}

// The view is created directly instead of through vk_image_view, so it takes no table entry and no
// other view can evict it. Later calls return the stored handle.
VkImageView vk_dummy_view(uint32_t type_code) {
  const uint32_t code = dummy_code(type_code);
  dummy &d = g_color[code];
  if (d.view) return d.view;
  const bool cube = code == 3 || code == 5;
  const VkImageType type = code == 2 ? VK_IMAGE_TYPE_3D : code == 0 || code == 6 ? VK_IMAGE_TYPE_1D : VK_IMAGE_TYPE_2D;
  const VkImageCreateInfo ci = dummy_info(VK_FORMAT_R8G8B8A8_UNORM,
                                          VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, cube, type);
  const VkResult res = dummy_image(ci, &d.rec);
  if (res != VK_SUCCESS)
    vk_check_failed("vmaCreateImage(g_vk.vma, &ci, &ai, &b->image, &b->mem, NULL)", res, __FILE__, __LINE__);
  d.rec.format = VK_FORMAT_R8G8B8A8_UNORM;
  d.rec.width = d.rec.height = d.rec.depth = d.rec.levels = d.rec.samples = 1;
  d.rec.layers = ci.arrayLayers;
  d.rec.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  d.rec.view_type = uint32_t(vk_view_type_of(code));
  // The layout setup, the clear and the barrier must be recorded in this order: the clear needs
  // the image in GENERAL already. They go into the upload command buffer, which runs before the
  // main one that may sample the image.
  const VkCommandBuffer cb = vk_upload_cmd();
  vk_image_init_layout(cb, d.rec.image, VK_IMAGE_ASPECT_COLOR_BIT);
  const VkClearColorValue zero{};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, ci.arrayLayers};
  rec_CmdClearColorImage(cb, d.rec.image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
  memory_barrier(cb);
  const VkImageViewCreateInfo vi =
      view_info(d.rec.image, VkImageViewType(d.rec.view_type), VK_FORMAT_R8G8B8A8_UNORM, k_identity, range);
  VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &d.view));
  return d.view;
}

VkImageView vk_dummy_depth_view(uint32_t type_code) {
  const uint32_t code = dummy_code(type_code);
  // The 1D and 3D codes have no depth placeholder and share the colour one.
  if (code == 0 || code == 2 || code == 6) return vk_dummy_view(code);
  dummy &d = g_depth[code];
  if (d.view) return d.view;
  if (g_depth_format == VK_FORMAT_UNDEFINED) {
    // The 32-bit format is used only if the device supports depth comparison with it, as shadow
    // samplers need; otherwise the 16-bit one is taken.
    g_depth_format = vk_format_depth_compare(VK_FORMAT_D32_SFLOAT) ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_D16_UNORM;
    vlog("shadow slot dummy: 1x1 %s cleared to 1.0\n",
         g_depth_format == VK_FORMAT_D32_SFLOAT ? "D32_SFLOAT" : "D16_UNORM");
  }
  const bool cube = code == 3 || code == 5;
  const VkImageCreateInfo ci = dummy_info(g_depth_format, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                          cube, VK_IMAGE_TYPE_2D);
  if (dummy_image(ci, &d.rec) != VK_SUCCESS) {
    vlog("shadow slot dummy: depth image creation failed, the colour dummy instead\n");
    // Clears whatever the failed creation may have left in the record. Storing the colour view in
    // the slot also means that creation is not tried again on later calls.
    d.rec.image = VK_NULL_HANDLE;
    d.rec.alloc = nullptr;
    d.view = vk_dummy_view(code);
    return d.view;
  }
  d.rec.format = uint32_t(g_depth_format);
  d.rec.width = d.rec.height = d.rec.depth = d.rec.levels = d.rec.samples = 1;
  d.rec.layers = ci.arrayLayers;
  d.rec.aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
  const VkImageViewType type = code == 3   ? VK_IMAGE_VIEW_TYPE_CUBE
                               : code == 4 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                               : code == 5 ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY
                                           : VK_IMAGE_VIEW_TYPE_2D;
  d.rec.view_type = uint32_t(type);
  const VkCommandBuffer cb = vk_upload_cmd();
  vk_image_init_layout(cb, d.rec.image, VK_IMAGE_ASPECT_DEPTH_BIT);
  // With a less-or-equal comparison, every reference up to 1.0 passes against this depth, so an
  // unbound shadow map reads as fully lit.
  const VkClearDepthStencilValue one{1.0f, 0};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, ci.arrayLayers};
  rec_CmdClearDepthStencilImage(cb, d.rec.image, VK_IMAGE_LAYOUT_GENERAL, &one, 1, &range);
  memory_barrier(cb);
  d.view = make_view(d.rec.image, type, g_depth_format, k_identity, range);
  // The image stays for the process either way; without a view of its own
  // the slot samples the colour placeholder.
  if (!d.view) d.view = vk_dummy_view(code);
  return d.view;
}

// Keeps one growing image per sample class and replaces it when it is too small or its exact
// sample count differs; 3 and 4 samples share a slot, so switching between them recreates it.
VkImageView vk_dummy_color_view(uint32_t width, uint32_t height, uint32_t samples) {
  const uint32_t s = samples ? samples : 1;
  vk_texture &b = g_attach[s <= 1 ? 0 : s == 2 ? 1 : s <= 4 ? 2 : s <= 8 ? 3 : 4];
  if (!b.image || b.width < width || b.height < height || b.samples != s) {
    // Each dimension grows separately and never shrinks: after 1280x720, a request for 720x1280
    // makes a 1280x1280 image, which then serves both sizes without being recreated.
    const uint32_t w = std::max({b.image ? b.width : 0u, width, 1u});
    const uint32_t h = std::max({b.image ? b.height : 0u, height, 1u});
    VkImageCreateInfo ci = dummy_info(VK_FORMAT_R8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, false, VK_IMAGE_TYPE_2D);
    ci.extent = {w, h, 1};
    ci.samples = VkSampleCountFlagBits(s);
    vk_texture fresh{};
    // The old image is touched only after the new one exists, so a failure leaves the slot usable
    // for smaller requests.
    if (dummy_image(ci, &fresh) != VK_SUCCESS) return VK_NULL_HANDLE;
    if (b.image) {
      // This must come before the record is overwritten. The new image reuses the same record
      // address, so leftover entries would match and return views of the old image, and the
      // assignment below resets view_count, which the scan relies on.
      vk_views_forget(&b);
      vk_defer_image(b.image, b.alloc);
    }
    b = fresh;
    b.format = VK_FORMAT_R8_UNORM;
    b.width = w;
    b.height = h;
    b.depth = b.levels = b.layers = 1;
    b.samples = s;
    b.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    b.view_type = VK_IMAGE_VIEW_TYPE_2D;
    b.gpu_owned = 1;
    // Only the layout is set up; the contents stay undefined, as nothing clears this image.
    vk_image_init_layout(vk_upload_cmd(), b.image, VK_IMAGE_ASPECT_COLOR_BIT);
    vlog("placeholder color attachment %ux%u (samples %u) for passes without one\n", w, h, s);
  }
  return vk_image_view(&b, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_R8_UNORM, 0, 1, 0, 1, k_identity,
                       VK_IMAGE_ASPECT_COLOR_BIT);
}

void backend_texture_view_format(texture_host *, uint32_t) {}
