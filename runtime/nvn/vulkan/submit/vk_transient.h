// The transient ring: every upload (texture data, vertex and index data the
// game keeps in host memory, uniform copies, staging for copies) takes its
// bytes from a growing list of large mapped buffers ("chunks"). A chunk is
// filled by bump allocation and reused once the GPU has passed the last
// submission that used it. Chunks are never freed while the process runs.
//
//   vk_slice s = vk_transient(len, 256);   // valid for the submission being recorded
//   memcpy(s.host, data, len);
//   rec_CmdCopyBuffer(vk_cmd(), s.buffer, dst, 1, &(VkBufferCopy){s.offset, 0, len});
//
// Only the thread that records graphics work allocates; the ring has no lock.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

#include "nvn/vulkan/submit/vk_submit.h"

typedef struct VmaAllocation_T *VmaAllocation;

struct vk_slice {
  VkBuffer buffer;
  uint64_t offset;  // in the buffer
  uint8_t *host;    // mapped address of the slice
};

// The active chunk's bump state: all the common path of vk_transient reads
// and writes, kept inline so that an allocation costs no call.
struct vk_ring_head {
  VkBuffer buffer;
  uint8_t *host;
  uint64_t size;
  uint64_t used;
  uint64_t last_use;  // GPU submission number of the last use
};
extern vk_ring_head *g_ring_head;                  // the active chunk; null before the first
extern std::atomic<uint64_t> g_ring_upload_bytes;  // bytes handed out (statistics)
// Everything but a power-of-two bump that fits in the active chunk.
vk_slice vk_transient_slow(uint64_t len, uint64_t align);
// The first request of a submission: when the GPU has finished every
// submission that took bytes from the active chunk, its bump starts again at
// the chunk's start. Slices are valid only for the submission they were
// taken in, so nothing is lost, and the uploads write memory written a
// moment ago (still in the CPU's caches) instead of moving through the whole
// chunk: 4 MiB copied into memory the caches no longer hold took about twice
// as long as into memory they hold.
void vk_transient_rewind(void);

// `len` bytes aligned to max(align, 16), host-visible, valid for the
// submission being recorded. Fatal when no memory can be found.
inline vk_slice vk_transient(uint64_t len, uint64_t align) {
  if (align < 16) align = 16;
  vk_ring_head *h = g_ring_head;
  if (h && h->last_use != vk_pending_seq()) vk_transient_rewind();
  if (h && (align & (align - 1)) == 0) {
    const uint64_t off = (h->used + align - 1) & ~(align - 1);
    if (off <= h->size && len <= h->size - off) {
      h->used = off + len;
      h->last_use = vk_pending_seq();
      // Only the recording thread adds: a plain store, no atomic add.
      g_ring_upload_bytes.store(g_ring_upload_bytes.load(std::memory_order_relaxed) + len,
                                std::memory_order_relaxed);
      return vk_slice{h->buffer, off, h->host + off};
    }
  }
  return vk_transient_slow(len, align);
}
// A slice of `len` bytes (16 when 0) holding a copy of `src`.
vk_slice vk_transient_copy(const void *src, uint64_t len, uint64_t align);
// The same with a source in guest memory: a source that does not lie wholly
// inside guest memory is not read; the slice is then empty (null buffer) and
// the refusal logged under `what`.
vk_slice vk_transient_copy_guest(uint64_t src, uint64_t len, uint64_t align, const char *what);

// Makes the host's writes to chunks used by submission n visible to the GPU
// (chunks in memory that is not host-coherent); called just before it is
// submitted.
void vk_transient_flush(uint64_t n);

// Bytes handed out since the last call (statistics).
uint64_t vk_transient_stats_take(void);

// One chunk as the ring sees it (tests and diagnostics).
struct vk_chunk_info {
  VkBuffer buffer;
  uint64_t size, used, last_use;
  uint32_t memory_type;
};
int vk_transient_chunks(void);
int vk_transient_active(void);
vk_chunk_info vk_transient_chunk(int i);

// Where chunk buffers come from; null means the allocator. A test puts a
// fake here to make placements fail. `prefer_host`: the allocator is asked
// for host memory. Returns the allocator's result.
struct VmaAllocationCreateInfo;
struct VmaAllocationInfo;
typedef VkResult (*vk_chunk_create_fn)(const VkBufferCreateInfo *bi, const VmaAllocationCreateInfo *ai,
                                       VkBuffer *buf, VmaAllocation *mem, VmaAllocationInfo *info);
extern vk_chunk_create_fn g_chunk_create_fn;

// Destroys every chunk (device teardown).
void vk_transient_destroy(void);
