// The write-back of the fast storage buffer: after a dispatch that stored
// through the fast-storage map, the used windows of its ranges go back into
// the heap, and a store report is queued that says which ranges the shader
// stored into. gfast_finish is vk_gmem_fast.cpp's (the dispatch hands it its
// pending regions); the report ring is the heap's (vk_gmem.cpp), so that its
// reset forgets the reports of a previous boot.
//
// Render thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// The ranges one dispatch maps into the fast buffer, at most 16.
enum { GMAP_ENTRIES = 16 };
// The byte at which the fast buffer's store flags begin.
constexpr uint64_t GFAST_FLAGS = 0x1ffff00ull;

// A pending fast-storage region the heap writes back after the dispatch.
struct gfast_region {
  uint64_t buf_offset, heap_offset, length;  // of the used bytes
};

// Writes the `count` pending fast-storage regions of the dispatch of compute
// code `code` (0 when none is bound) back into the heap, and queues the store
// report of the map stamped `stamp` whose ranges came from the storage slots
// `slots`. Nothing when count is 0 or less.
void gfast_finish(VkCommandBuffer cmd, uint64_t code, uint32_t stamp, const gfast_region back[GMAP_ENTRIES],
                  const uint16_t slots[GMAP_ENTRIES], int count);
// Queues one store report after `cmd`'s dispatch: the store flags of `count`
// ranges are copied out of the fast buffer `fast` into the report's slot of
// the readback buffer. Nothing is queued without a code address or while the
// ring is full (its oldest report not yet taken).
void gfr_note(VkCommandBuffer cmd, VkBuffer fast, uint64_t code, uint32_t stamp, const uint16_t slots[16], int count);
// The oldest store report whose submission `completed` has passed: the
// compute code address, the storage slots whose ranges the shader stored
// into and the slots the report's ranges mapped. False when none is done.
bool gfr_take_done(uint64_t completed, uint64_t *code, uint16_t *stored, uint16_t *mapped);
