// Host memory for one command pool, handed to Vulkan through
// VkAllocationCallbacks.
//
// The driver keeps every recorded command as a small heap block and frees
// them all when a used command buffer begins again, so a frame of draws
// makes hundreds of thousands of tiny allocations; the C library's malloc
// and free were the largest cost of recording. This allocator cuts them one
// after another from 64 KiB slabs that live as long as the allocator, and a
// free only counts its slab's live blocks down: a slab whose blocks are all
// free is cut again from its start. Allocating writes memory in order and
// freeing touches one line per slab.
//
// Small blocks (up to kMaxSmall bytes with their header, alignment up to
// 16) come from the slabs; larger or more strictly aligned requests go to
// aligned_alloc. A 16-byte header in front of every block says which, and
// how large. A block that lives long keeps its slab from being cut again,
// so the memory held is the blocks in use plus at most a slab for each.
//
// Not thread-safe, by design: Vulkan makes a command pool and its command
// buffers externally synchronised, and the driver calls a pool's callbacks
// only from the thread that records, resets or frees them, so one allocator
// per pool needs no lock. Never share one between pools used on different
// threads.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>

struct vk_host_alloc;

vk_host_alloc *vk_host_alloc_create(void);
// Frees every slab. The pool (or whatever else used the callbacks) must be
// destroyed first.
void vk_host_alloc_destroy(vk_host_alloc *a);
// Callbacks whose pUserData is `a`; valid until vk_host_alloc_destroy.
const VkAllocationCallbacks *vk_host_alloc_callbacks(vk_host_alloc *a);

// The same operations called directly (what the callbacks do).
void *vk_host_alloc_alloc(vk_host_alloc *a, size_t size, size_t alignment);
void *vk_host_alloc_realloc(vk_host_alloc *a, void *p, size_t size, size_t alignment);
void vk_host_alloc_free(vk_host_alloc *a, void *p);

// Slabs taken so far (they are kept until destroy), and the bytes a block
// can hold (at least what was asked for).
size_t vk_host_alloc_slabs(const vk_host_alloc *a);
size_t vk_host_alloc_usable(const void *p);
