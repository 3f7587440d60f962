// Deferred destruction and the end of a texture's Vulkan life.
//
// The GPU may still use an image, view or buffer after the code that
// recorded the work has moved on (submissions run up to 24 slots behind the
// recording). Such objects go on one dead list, tagged with the number of
// the submission being recorded, and are destroyed once the timeline has
// reached that number: every submission that could use the object is at or
// below it. Collection only reads the timeline; nothing here waits for the
// GPU.
//
//   vk_defer_view(view);   // instead of vkDestroyImageView
//   ...
//   vk_collect_dead();     // after each submission, before each new texture
//
// The dead list, the live list and the records belong to the thread that
// executes graphics work.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

typedef struct VmaAllocation_T *VmaAllocation;
struct texture_host;
struct vk_texture;

// One object waiting for the GPU; exactly one kind is filled: an image with
// its allocation, a view, or a buffer with its memory.
struct dead_entry {
  VkImage image;
  VmaAllocation alloc;
  VkImageView view;
  VkBuffer buffer;
  VkDeviceMemory memory;
  uint64_t seq;  // destroyed once the timeline reaches it
};

// Each appends the object tagged with vk_pending_seq() and returns that
// number.
uint64_t vk_defer_image(VkImage image, VmaAllocation alloc);
uint64_t vk_defer_view(VkImageView view);
uint64_t vk_defer_buffer(VkBuffer buffer, VkDeviceMemory memory);

// Destroys every entry whose submission the GPU has completed; the others
// keep their order.
void vk_collect_dead(void);
// Entries waiting now (for the statistics and tests).
int32_t vk_dead_count(void);

// Sends the record's image and every cached view of it to the dead list;
// the record stays, without an image.
void destroy_image(vk_texture *b);

// The present path's textures: the NVN texture of the last game present (for
// re-presents; cleared by backend_reset) and the texture last shown in the
// window (the build hold's source). The present path sets them; a texture
// that is destroyed is forgotten in both, so that nothing shows a freed
// texture.
extern std::atomic<texture_host *> g_last_presented;
extern texture_host *g_vk_shown;

// The Vulkan side of a texture the game destroyed (on the thread that
// executes graphics work, behind every earlier command list): forgets it as
// the last presented and the shown texture, tells frame interpolation, drops its copy aliases,
// takes it off the live list, defers its image and views and frees the
// record.
void backend_texture_destroyed(texture_host *t);

// At a reboot, with the device idle: releases every texture's Vulkan side,
// then submits and waits for whatever is still recorded, so that nothing
// can use the released objects, and destroys everything on the dead list.
// It reads the record of every texture on the live list, so a texture
// record is freed only after backend_texture_destroyed or this reset.
void vk_textures_reset(void);

// The executor's copy aliases: a texture's aliases are resolved and dropped
// before it goes, all of them forgotten at a reboot. The executor sets these
// when it is linked; programs with textures and no executor have no aliases.
struct texture_host;
extern void (*g_alias_texture_destroyed_hook)(texture_host *texture);
extern void (*g_alias_reset_hook)(void);
