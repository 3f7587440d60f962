// The guest-memory mirror: on a device without host-memory import the heap
// cannot be bound to shaders, so the storage buffers a stage binds are copied
// into one 96 MiB buffer that shaders find through the GMap table (binding
// 20) and read and write as GFast (binding 21). What shaders store into
// writable ranges is merged back into guest memory once the GPU is done,
// word by word, never over a word the CPU changed in the meantime.
//
// Bytes 0 .. 64 MiB of the buffer are a ring of read-only copies (one per
// range and submission); 64 .. 96 MiB hold 128 persistent slots for ranges
// the GPU writes, each with four readback regions.
//
// gmir_lock guards everything here: the render thread builds tables and
// records copies, the threads that submit or wait merge.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <mutex>

#include "nvn/vulkan/exec/vk_stage_bindings.h"

enum { GMIR_SIZE = 0x6000000, GMIR_RING = 0x4000000, GMIR_SLOTS = 128, GMIR_FIFO = 4096, GMIR_MEMO = 64 };

extern std::mutex gmir_lock;

// Whether the mirror is used (decided once a device exists).
bool gmir_on(void);
// Creates the buffer on first use (fatal when it cannot be made).
void gmir_init(void);
// The GFast descriptor over the whole buffer.
void gmir_info(VkDescriptorBufferInfo *out);
// The 272-byte GMap table of a stage (17 entries of 4 words, the entry count
// in entry 16): read-only for graphics stages (no command buffer), writable
// for a dispatch that stores to guest memory, with its command buffer.
// The ranges are the stage's storage bindings and, for a dispatch (stage 5),
// its uniform buffers.
void gmir_table(int stage, const st_range storage[ST_STORAGE_SLOTS], const st_range uniform[ST_UNIFORM_SLOTS],
                bool writable, VkCommandBuffer cmd, uint32_t out[68]);
// After a writable dispatch: copies each written slot into a readback region.
void gmir_after_dispatch(VkCommandBuffer cmd);
// Merges finished readbacks into guest memory; gmir_merge takes the lock.
void gmir_merge_locked(void);
void gmir_merge(void);
// Frees an idle slot unused since submission `older_than`; with `force` the
// one idle longest when none is. Whether a slot was freed.
bool gmir_slot_reclaim(uint64_t older_than, bool force);
// Pushes the CPU's changes of a slot's range since its last upload.
void gmir_cpu_changes(int slot, VkCommandBuffer cmd);
// Frees every slot and forgets the ring (the executor's reset).
void gmir_reset(void);
// Where a draw finds [address, address + length) in the mirror: a live slot
// holding the whole range, whose CPU changes since its last upload go into
// the submission's upload command buffer first. The mirror buffer and the
// range's offset in it; false when no slot holds the range (the draw copies).
bool gmir_slot_range(uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset);

// For tests and statistics: live slots, bytes the mirror uploaded.
int gmir_live_slots(void);
extern uint64_t gmir_upload_bytes;
