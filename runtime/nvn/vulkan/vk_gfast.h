// The write-back of the fast storage buffer, which the guest heap builds:
// after a dispatch that stored through the fast-storage map, the used
// windows of its ranges go back into the heap, and a store report is queued
// that says which ranges the shader stored into.
//
// Both are weak references. Where they are not linked, dispatches leave the
// fast-storage map empty (their shaders reach the heap through its own
// binding) and no store reports come.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// Writes the pending fast-storage regions (gfast_back, gfast_n) back into the
// heap and queues the store report; clears the pending regions.
__attribute__((weak)) void gfast_finish(VkCommandBuffer cmd);
// The oldest store report whose submission `completed` has passed: the
// compute code address, the storage slots whose ranges the shader stored
// into and the slots the report's ranges mapped. False when none is done.
__attribute__((weak)) bool gfr_take_done(uint64_t completed, uint64_t *code, uint16_t *stored, uint16_t *mapped);
