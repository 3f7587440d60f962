/*
 * Hands out short-lived, host-mapped buffer slices by moving an offset through the active chunk of
 * a growing list. Taking a slice stamps its chunk with the pending submission's number, and the
 * chunk's bytes are reused only once the timeline has reached that stamp. A request that does not
 * fit the active chunk goes to a finished chunk, then to a new one, then to a wait for the GPU,
 * and ends the process if that fails too. The chunk list has no lock, so slices are taken on the
 * recording thread alone.
 */
#include "nvn/vulkan/submit/vk_transient.h"

#include <vk_mem_alloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_mem.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(tlog, "");

vk_chunk_create_fn g_chunk_create_fn = nullptr;
// Points into an element of `chunks`, so growing the vector can leave it dangling; take() sets it
// again after every push. Null while no chunk is active.
vk_ring_head *g_ring_head = nullptr;
std::atomic<uint64_t> g_ring_upload_bytes{0};

namespace {

constexpr uint64_t kMB = 1048576;
// Smaller requests share a 64 MB chunk; a 100 MB request gets a chunk of exactly 100 MB.
constexpr uint64_t kChunkMin = 64 * kMB;

struct chunk {
  vk_ring_head head;  // buffer, mapping, size, bytes used, last use
  VmaAllocation alloc;
  uint32_t memory_type;
  // When 0, host writes reach the GPU only through vk_transient_flush.
  uint8_t coherent;
};

std::vector<chunk> chunks;
int active = -1;
// The statistics read the difference since their last look.
uint64_t stat_upload_seen = 0;

// A separate load and store instead of an atomic add: no update is lost only as long as a single
// thread writes. Readers on other threads still see whole values. Alignment padding is not
// counted.
inline void count_upload(uint64_t len) {
  g_ring_upload_bytes.store(g_ring_upload_bytes.load(std::memory_order_relaxed) + len, std::memory_order_relaxed);
}

struct {
  uint8_t sysmem;   // device-local memory ran out: host memory from now on
  uint8_t spilled;  // the budget rule moved chunks to host memory
  uint8_t logged;   // the memory type was logged
} new_chunk;

// A variable set to an empty string counts as unset, while "0" counts as set.
bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

VkResult create_buffer(const VkBufferCreateInfo *bi, const VmaAllocationCreateInfo *ai, VkBuffer *buf,
                       VmaAllocation *mem, VmaAllocationInfo *info) {
  if (g_chunk_create_fn) return g_chunk_create_fn(bi, ai, buf, mem, info);
  return vmaCreateBuffer(g_vk.vma, bi, ai, buf, mem, info);
}

void log_type(uint32_t type) {
  const VkPhysicalDeviceMemoryProperties *mp = nullptr;
  vmaGetMemoryProperties(g_vk.vma, &mp);
  const VkMemoryPropertyFlags f = mp->memoryTypes[type].propertyFlags;
  tlog("[vk] transient ring: memory type %u (%s%s%s)\n", type,
       f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT ? "device-local " : "system memory ",
       f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT ? "host-visible " : "",
       f & VK_MEMORY_PROPERTY_HOST_CACHED_BIT ? "cached" : "");
}

// A new chunk of `size` bytes; VK_SUCCESS or the allocator's last error.
VkResult make_chunk(uint64_t size, chunk &out) {
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = size;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
             VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
             VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo ai{};
  ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
  ai.usage = VMA_MEMORY_USAGE_AUTO;

  bool log_now = !new_chunk.logged;
  // An earlier out-of-memory outranks the environment. CORVHOST_VK_RING_BAR skips the budget rule
  // below, but CORVHOST_VK_RING_SYSMEM still wins when both are set.
  if (new_chunk.sysmem) {
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
  } else if (env_set("CORVHOST_VK_RING_BAR")) {
    if (env_set("CORVHOST_VK_RING_SYSMEM")) ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
  } else if (env_set("CORVHOST_VK_RING_SYSMEM")) {
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
  } else {
    // Device-local host-visible memory is often a small window; past half
    // of its budget new chunks go to system memory so textures keep room.
    uint32_t type = 0;
    // Asks which memory type VMA would pick without allocating anything, since the budget rule
    // matters only for a device-local one.
    if (vmaFindMemoryTypeIndexForBufferInfo(g_vk.vma, &bi, &ai, &type) == VK_SUCCESS) {
      const VkPhysicalDeviceMemoryProperties *mp = nullptr;
      vmaGetMemoryProperties(g_vk.vma, &mp);
      if (mp->memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
        const uint32_t heap = mp->memoryTypes[type].heapIndex;
        VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
        vmaGetHeapBudgets(g_vk.vma, budgets);
        // With a 256 MB budget, a 64 MB chunk stays device-local at 64 MB in use (128 is not above
        // 128) and goes to host memory at 80 MB (144 is). The test is repeated for each new chunk;
        // `spilled` only limits the message to one.
        if (budgets[heap].usage + size > budgets[heap].budget / 2) {
          ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
          if (!new_chunk.spilled) {
            new_chunk.spilled = 1;
            log_now = true;
            tlog("[vk] transient ring: device-local window %llu of %llu MB budget in use: new chunks in system "
                 "memory\n",
                 (unsigned long long)(budgets[heap].usage / kMB), (unsigned long long)(budgets[heap].budget / kMB));
          }
        }
      }
    }
  }

  VmaAllocationInfo info{};
  VkResult r = create_buffer(&bi, &ai, &out.head.buffer, &out.alloc, &info);
  // One retry in host memory, pointless if that was already preferred. `sysmem` then spares later
  // chunks the failing attempt.
  if ((r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY) &&
      ai.usage != VMA_MEMORY_USAGE_AUTO_PREFER_HOST) {
    tlog("[vk] transient ring: device-local memory full after %d chunks, system memory from now on\n",
         (int)chunks.size());
    vk_log_memory("ring chunk failed");
    new_chunk.sysmem = 1;
    log_now = true;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    r = create_buffer(&bi, &ai, &out.head.buffer, &out.alloc, &info);
  }
  if (r != VK_SUCCESS) return r;
  out.head.host = static_cast<uint8_t *>(info.pMappedData);
  out.head.size = size;
  out.memory_type = info.memoryType;
  const VkPhysicalDeviceMemoryProperties *mp = nullptr;
  vmaGetMemoryProperties(g_vk.vma, &mp);
  // Read from the type actually allocated, because the usage flags only state a preference.
  out.coherent = (mp->memoryTypes[info.memoryType].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  if (log_now) {
    new_chunk.logged = 1;
    log_type(info.memoryType);
  }
  return VK_SUCCESS;
}

// Restarts chunk i at offset 0, which meets any alignment. The caller must have made sure that the
// GPU is done with the chunk and that `len` fits.
vk_slice take(int i, uint64_t len, uint64_t n) {
  active = i;
  chunk &c = chunks[i];
  g_ring_head = &c.head;  // after any growth of the list
  c.head.used = len;
  c.head.last_use = n;
  count_upload(len);
  return vk_slice{c.head.buffer, 0, c.head.host};
}

// The first chunk other than the active one that the GPU has passed and
// that holds `len` bytes, or -1.
int find_finished(uint64_t len, uint64_t done) {
  for (size_t i = 0; i < chunks.size(); i++)
    if ((int)i != active && chunks[i].head.last_use <= done && chunks[i].head.size >= len) return (int)i;
  return -1;
}

}  // namespace

namespace {

// Everything but the bump in the active chunk: kept out of line so that the
// common path stays a few instructions without a stack frame to speak of.
__attribute__((noinline)) vk_slice transient_slow(uint64_t len, uint64_t n) {
  int i = find_finished(len, vk_completed_seq());
  if (i >= 0) return take(i, len, n);

  const uint64_t size = len > kChunkMin ? len : kChunkMin;
  chunk c{};
  const VkResult r = make_chunk(size, c);
  if (r == VK_SUCCESS) {
    chunks.push_back(c);
    return take((int)chunks.size() - 1, len, n);
  }
  tlog("[vk] transient ring: no memory for chunk %d (%llu MB, error %d)\n", (int)chunks.size(),
       (unsigned long long)(size / kMB), (int)r);
  vk_log_memory("ring chunk failed");
  wait_why = "transient ring";
  // Waits for the last number handed out, not the pending one, whose work is not submitted yet. If
  // 41 was the last, chunks stamped 41 become free, while those stamped 42 hold data for the open
  // submission and stay excluded.
  vk_wait_seq(renderer_issued_seq());
  i = find_finished(len, vk_completed_seq());
  if (i < 0) {
    rt_fatal_msg("the graphics card ran out of memory for uploads (%llu MB needed, %d chunks in use)\n",
                 (unsigned long long)((len + kMB - 1) / kMB), (int)chunks.size());
    rt_fatal_trace();
  }
  RT_LOG_CAPPED(5, tlog, "[vk] transient ring: reused chunk %d after waiting for the GPU\n", i);
  return take(i, len, n);
}

}  // namespace

vk_slice vk_transient_slow(uint64_t len, uint64_t align) {
  const uint64_t n = vk_pending_seq();
  // Also turns an alignment of 0 into 16, so the division below cannot divide by zero.
  if (align < 16) align = 16;
  if (active >= 0) {
    // An alignment that is not a power of two, or a chunk that is full.
    vk_ring_head &c = chunks[active].head;
    // From 100 used bytes, alignment 64 gives 128 by masking, and alignment 48 gives 147 / 48 * 48
    // = 144 by division.
    const uint64_t off =
        (align & (align - 1)) == 0 ? (c.used + align - 1) & ~(align - 1) : (c.used + align - 1) / align * align;
    // Rounding up can push `off` past the end, so it is tested first; otherwise the subtraction
    // would wrap around.
    if (off <= c.size && len <= c.size - off) {
      c.used = off + len;
      c.last_use = n;
      count_upload(len);
      return vk_slice{c.buffer, off, c.host + off};
    }
  }
  return transient_slow(len, n);
}

vk_slice vk_transient_copy(const void *src, uint64_t len, uint64_t align) {
  // An empty copy still takes 16 bytes, so the caller gets a real buffer and offset to bind.
  const vk_slice s = vk_transient(len ? len : 16, align);
  if (len) std::memcpy(s.host, src, len);
  return s;
}

vk_slice vk_transient_copy_guest(uint64_t src, uint64_t len, uint64_t align, const char *what) {
  // A span that fails the check yields a slice with a null buffer, which callers must test for.
  if (!vk_guest_span_check(src, len, what)) return vk_slice{VK_NULL_HANDLE, 0, nullptr};
  return vk_transient_copy(reinterpret_cast<const void *>(src), len, align);
}

void vk_transient_rewind(void) {
  if (active < 0) return;
  vk_ring_head &c = chunks[active].head;
  // Slices already taken for the pending submission, or still in use by the GPU, forbid the
  // rewind. With 8 pending, a chunk stamped 7 is rewound once the timeline shows 7, but not at 6,
  // and one stamped 8 is left alone.
  if (c.used == 0 || c.last_use >= vk_pending_seq() || c.last_use > vk_completed_seq()) return;
  c.used = 0;
}

// Must run before submission n reaches the queue, and before a slice is taken for n + 1, which
// would restamp the chunk and make this loop pass over it.
void vk_transient_flush(uint64_t n) {
  for (chunk &c : chunks)
    if (!c.coherent && c.head.last_use == n) vmaFlushAllocation(g_vk.vma, c.alloc, 0, c.head.used);
}

uint64_t vk_transient_stats_take(void) {
  const uint64_t now = g_ring_upload_bytes.load(std::memory_order_relaxed);
  const uint64_t v = now - stat_upload_seen;
  // The running total is never cleared: at totals of 300 and then 500, the second call returns
  // 200.
  stat_upload_seen = now;
  return v;
}

int vk_transient_chunks(void) { return (int)chunks.size(); }
int vk_transient_active(void) { return active; }
vk_chunk_info vk_transient_chunk(int i) {
  if (i < 0 || i >= (int)chunks.size()) return vk_chunk_info{};
  const chunk &c = chunks[i];
  return vk_chunk_info{c.head.buffer, c.head.size, c.head.used, c.head.last_use, c.memory_type};
}

// Does not wait, so the GPU must have finished with every chunk. Clearing `new_chunk` lets the
// next chunk choose its memory afresh and log it again.
void vk_transient_destroy(void) {
  for (chunk &c : chunks) vmaDestroyBuffer(g_vk.vma, c.head.buffer, c.alloc);
  chunks.clear();
  active = -1;
  g_ring_head = nullptr;
  new_chunk = {};
}
