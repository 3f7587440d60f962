// Copy aliases and depth copies.
//
// Games copy a whole depth-stencil render target into a texture of the same
// shape only to sample it later. Instead of copying, the destination becomes
// an alias of the source: readers of the destination sample the source's
// image, and the copy is made only when the source is about to be written
// (or avoided by swapping the two images when the write covers the whole
// source). At most 8 aliases live at once; an entry is live while both
// textures still hold the images it recorded.
//
// Depth copies between images of different sizes either run a small draw
// that interpolates depth (upsampling), a depth blit, or, where the device
// cannot blit the depth format, a route through colour images.
//
// Render thread only (the thread that executes command lists).
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

struct texture_host;
struct vk_texture;

// The number of live alias entries (0: nothing to resolve anywhere).
extern int naliases;

struct alias_entry {
  texture_host *source, *alias;
  VkImage source_image, alias_image;
};
static_assert(sizeof(alias_entry) == 32, "alias entries are 32 bytes");
enum { ALIAS_MAX = 8 };
extern alias_entry aliases[ALIAS_MAX];

// Replaces a whole-texture copy by an alias when both textures match exactly
// (depth or stencil, same format and shape, one level, layer and sample,
// never presented, both GPU-written). False: the caller copies.
bool alias_make(texture_host *source, texture_host *destination, vk_texture *source_record,
                vk_texture *destination_record);
// The texture whose image holds `texture`'s contents.
texture_host *alias_read(texture_host *texture);
// Resolves aliases before `texture` is written; `aspects` (2 depth, 4
// stencil, 1 colour) are the aspects the write covers whole.
void alias_before_write(texture_host *texture, uint32_t aspects, const char *reason);
// The deferred copy of one entry's `aspects` from its source to its alias.
void alias_copy(const alias_entry &entry, uint32_t aspects, const char *reason);
// A texture goes: its aliases are resolved and dropped.
void vk_alias_texture_destroyed(texture_host *texture);
// Forgets every alias (the textures are being released at a reboot).
void vk_alias_reset(void);

// CORVHOST_VK_COPY_OPT: 1 (unset or empty) aliases on, 0 off, 2 deferred
// copies always copy every aspect.
int copy_opt(void);
// True during the frames listed in CORVHOST_COPY_TRACE. Every draw asks:
// without the variable (0 once it was read) the answer is made inline.
extern std::atomic<int8_t> g_ct_listed;  // -1 not read yet, 0 unset, 1 set
bool ct_on_listed(void);
inline bool ct_on(void) { return g_ct_listed.load(std::memory_order_relaxed) != 0 && ct_on_listed(); }

// Whether the device blits the depth format (source and destination).
bool depth_blit_ok(VkFormat format);
// Depth of the source rectangle drawn, interpolated, into the destination
// rectangle. False when it cannot (multisampled, empty, no pipeline, no
// view): the caller copies another way.
bool depth_upsample_draw(VkCommandBuffer cb, vk_texture *source, vk_texture *destination, uint32_t source_level,
                         uint32_t source_layer, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                         uint32_t destination_level, uint32_t destination_layer, int32_t dx, int32_t dy, int32_t dw,
                         int32_t dh);
// A scaled depth copy through colour images (single-sampled images only).
void depth_blit_via_color(VkCommandBuffer cb, vk_texture *source, vk_texture *destination, uint32_t source_level,
                          const VkRect2D &source_rect, uint32_t destination_level, const VkRect2D &destination_rect);
