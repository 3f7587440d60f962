// The write-back of the fast storage buffer: after a dispatch that stored
// through the fast-storage map, the used windows of its ranges go back into
// the heap, and a store report is queued that says which ranges the shader
// stored into. gfast_finish is vk_gmem_fast.cpp's (it reads the dispatch's
// pending regions); the report ring is the heap's (vk_gmem.cpp), so that its
// reset forgets the reports of a previous boot.
//
// Render thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// Writes the pending fast-storage regions (gfast_back, gfast_n) back into the
// heap and queues the store report; clears the pending regions.
void gfast_finish(VkCommandBuffer cmd);
// Queues one store report after `cmd`'s dispatch: the store flags of `count`
// ranges are copied out of the fast buffer `fast` into the report's slot of
// the readback buffer. Nothing is queued without a code address or while the
// ring is full (its oldest report not yet taken).
void gfr_note(VkCommandBuffer cmd, VkBuffer fast, uint64_t code, uint32_t stamp, const uint16_t slots[16], int count);
// The oldest store report whose submission `completed` has passed: the
// compute code address, the storage slots whose ranges the shader stored
// into and the slots the report's ranges mapped. False when none is done.
bool gfr_take_done(uint64_t completed, uint64_t *code, uint16_t *stored, uint16_t *mapped);
