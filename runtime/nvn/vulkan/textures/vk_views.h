// Image views of game textures, and placeholder views.
//
// The console lets a texture be viewed with another format of the same
// texel size, another range of levels or layers, another dimension (a 2D
// texture as a one-layer array, six square layers as a cube) and a
// component swizzle. vk_view turns a texture and an optional texture-view
// description into a Vulkan view by those rules; every view made is kept
// in one cache of 16,384 entries keyed by record, type, format, ranges,
// swizzle and aspect, and lives until its image goes or its entry is
// taken by another view. Bindings and passes that have no texture get
// placeholder views: cleared 1 x 1 images of each dimension, depth
// placeholders for shadow samplers, and a colour attachment for passes
// without one.
//
//   VkImageView v = vk_view(t, has_view ? &slot_view : nullptr, has_view, 0, type_code);
//   if (!v) v = vk_dummy_view(type_code);
//
// Binding caches compare vk_view_gen with the value they saw: while it is
// unchanged, every view handle they remember is still alive.
//
// Everything here belongs to the thread that executes graphics work.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

struct texture_host;
struct vk_texture;
struct nvn_texture_view;

// One cached view. key1 = view type | format << 8 | base level << 40 |
// level count << 48 | aspect << 56; key2 = base layer | layer count << 16 |
// swizzle R << 32 | G << 40 | B << 48 | A << 56.
struct view_entry {
  vk_texture *record;  // null: empty
  uint64_t key1, key2;
  VkImageView view;
};
enum : uint32_t { VIEW_TAB_SIZE = 16384, VIEW_PROBES = 16 };
extern view_entry view_tab[VIEW_TAB_SIZE];

// Rises whenever a cached view is destroyed or dropped.
extern uint32_t vk_view_gen;
// Views created (statistics).
extern std::atomic<uint64_t> prof_views_created;

// The cached view of the record's image with these parameters, created on
// first use; null when the driver refuses it (logged). A format the image's
// view-format list does not allow is replaced by the image's own (logged).
VkImageView vk_image_view(vk_texture *b, VkImageViewType type, VkFormat format, uint32_t base_level,
                          uint32_t level_count, uint32_t base_layer, uint32_t layer_count,
                          const VkComponentMapping &swizzle, uint32_t aspect);
// Drops every cached view of the record (to deferred destruction); called
// before its image is destroyed, replaced or rewritten in place.
void vk_views_forget(vk_texture *b);
// The format a view of the record may use: `wanted` when the record has no
// view-format list or the list allows it, else the image's own (logged).
VkFormat vk_view_format(vk_texture *b, VkFormat wanted);

// The view type a shader binding's type code asks for: 0 1D, 1 2D, 2 3D,
// 3 cube, 4 2D array, 5 cube array, 6 1D array; any other code 2D.
VkImageViewType vk_view_type_of(uint32_t code);

// A sampled view (attachment 0) or an attachment view (attachment 1, which
// makes the texture GPU-written) of a texture, following its view
// description when `has` is set; null when there is no image or, for an
// attachment, the image is 3D. A texture that cannot be seen as the type
// code asks gets the placeholder of that type (logged).
VkImageView vk_view(texture_host *t, const nvn_texture_view *desc, uint8_t has, uint8_t attachment,
                    uint32_t type_code);
// A storage view of one level and every layer; null unless the image has
// storage usage, one sample, and the type the code asks for.
VkImageView vk_storage_view(texture_host *t, const nvn_texture_view *desc, uint8_t has, uint32_t type_code);

// Placeholders, made on first use and kept for the process: a 1 x 1 RGBA8
// image cleared to 0 of the code's type; a 1 x 1 depth image cleared to
// 1.0 (the colour one for 1D and 3D codes); a colour attachment of at
// least w x h with `samples` samples (null when it cannot be made).
VkImageView vk_dummy_view(uint32_t type_code);
VkImageView vk_dummy_depth_view(uint32_t type_code);
VkImageView vk_dummy_color_view(uint32_t width, uint32_t height, uint32_t samples);

// The game viewed a texture with another format. Nothing to prepare: views
// are made when bound.
void backend_texture_view_format(texture_host *texture, uint32_t format);
