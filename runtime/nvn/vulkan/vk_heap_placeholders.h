// What dispatches and storage snapshots call of the guest heap that shaders
// read and write (its import, the fast storage buffer and the mirror) and of
// the page write tracking, which are built apart from them.
//
// vk_heap_placeholders.cpp holds a weak stand-in for each, doing what a run
// without an imported heap does: nothing is covered, nothing is copied, the
// fast map stays empty, and a shader's guest-memory accesses reach the
// zeroed placeholder binding. The heap's own definitions replace them when
// they are linked. None of the stand-ins is the system's behaviour.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// Whether shaders can reach the whole heap range [offset, offset + length)
// (offsets from the heap base).
bool gmem_covers(uint64_t offset, uint64_t length);
// Copies between the heap and `other`: direction 1 from `other` into the
// heap (region destinations are heap offsets), 0 from the heap into it.
void gmem_copy(VkCommandBuffer cmd, VkBuffer other, const VkBufferCopy *regions, uint32_t count, int direction);
// The whole-heap buffer's descriptor; false (and a null buffer) without one.
bool gmem_info(VkDescriptorBufferInfo *out);
// The fast storage buffer's descriptor (created on first use); false
// without one.
bool gfast_info(VkDescriptorBufferInfo *out);
// Writes the fast storage regions pending after a dispatch back into the
// heap and queues the shader's store report; clears the pending regions.
void gfast_finish(VkCommandBuffer cmd);
// The oldest store report whose submission `completed` has passed: the
// compute code address, the storage slots whose ranges the shader stored
// into and the slots it mapped. False when none is done.
bool gfr_take_done(uint64_t completed, uint64_t *code, uint16_t *stored, uint16_t *mapped);
// Lazy heap mode: whether chunks are imported as the game binds them.
bool gmem_lazy(void);

// The mirror: the map of a stage's bound storage ranges, and the readback
// after a dispatch that stored.
void gmir_table(int stage, int stores, VkCommandBuffer cmd, void *map);
void gmir_after_dispatch(VkCommandBuffer cmd);

// Chunked heap: binds the chunk set (bind point 0 graphics, 1 compute).
void gmem_chunk_bind(VkCommandBuffer cmd, int bind_point, VkPipelineLayout layout, uint32_t set, uint32_t stage_mask);

// Vertex cache: the stage's storage ranges were written by the GPU.
void vc_mark_sbufs(int stage);

// Page write tracking: whether it is in force, and whether any page of
// [address, address + length) was written since *generation (which it
// updates): 1 written, 0 not, -1 unknown.
bool pages_tracked(void);
int pages_written(uint64_t address, uint64_t length, uint32_t *generation);
