// The guest heap for shaders (see vk_gmem.h).
#include "nvn/vulkan/exec/vk_gmem.h"

#include <pthread.h>
#include <vk_mem_alloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nvn/shader/maxwell.h"
#include "nvn/shader/shader_cache_file.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_gfast.h"
#include "nvn/vulkan/exec/vk_gmir.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(glog, "[vk] ")

int heap_cc = -1;
// Hook that gives the game's heap size in bytes; while it is null, gmem_span counts the heap as
// empty.
uint64_t (*gmem_heap_size)(void) = nullptr;
uint64_t prof_scan_calls = 0, prof_scan_bytes = 0, prof_scan_skipped = 0, prof_scan_verdicts = 0;
uint64_t stat_gc_misses = 0;
std::mutex gw_inv_lock;
gw_range gw_inv[GW_INV_MAX];
int ngw_inv = 0;

// Drops the entries whose submission has completed and closes the gaps in place, so the entries
// that stay keep their order. The lock covers the whole pass because both the array and its count
// change.
void gw_inv_retire(uint64_t completed) {
  std::lock_guard<std::mutex> hold(gw_inv_lock);
  int k = 0;
  for (int i = 0; i < ngw_inv; i++)
    if (gw_inv[i].seq > completed) gw_inv[k++] = gw_inv[i];
  ngw_inv = k;
}

namespace {

// Upper bound on chunks. The miss counters, the chunk table and the descriptor arrays are sized by
// it, and decide() accepts a chunk size only when the last chunk's index is at most 255.
constexpr int kChunks = 256;
// How many chunks gc_scan_pointers may import until the next reset; imports for binds and copies
// don't count towards it.
constexpr int kScanLimit = 48;
// One hexadecimal heap offset a line, written by gc_remember and read by load_remembered.
const char kChunkFile[] = "cache/gmem_chunks.txt";

// One imported chunk. A null buffer means not imported. The size is in bytes and is less than a
// full chunk where the span ends inside it; the address is filled in only for lazy chunks.
struct chunk_rec {
  VkBuffer buffer;
  VkDeviceMemory memory;
  uint64_t size;
  uint64_t address;
};

// The decision is made once for the process, so gmem_reset has to keep chunk size and laziness as
// they are.
pthread_once_t gc_decide_once = PTHREAD_ONCE_INIT;
gmem_mode_id g_mode = GMEM_MODE_OFF;
bool g_decided = false;

chunk_rec gc[kChunks];
int gc_n = 0;
// Log2 of the chunk size, 24 for 16 MB. Zero means the heap is not divided, and chunk_of then
// answers 0 for every offset.
int gc_shift = 0;
bool gc_lazy = false;
// Goes up with each chunk import and each reset. Whatever was derived from gc[], namely the chunk
// table, the cached sets and the scan verdict, is stale once this differs from the value stored
// with it.
uint64_t gc_gen = 0;
uint64_t gc_imported = 0, gc_imported_bytes = 0;
int gc_fail_logs = 0;
// Chunks to import ahead of use. The flags outlive gmem_reset, so a reboot imports them again
// without reading the file.
uint8_t gc_remembered[kChunks];
bool gc_file_loaded = false;
// The span for which load_remembered last ran; 0 makes it run again.
uint64_t gc_remembered_heap = 0;
int gc_scanned = 0;
bool gc_scan_warned = false;
// Counted on the render thread, read by the game thread's slow-frame report.
std::atomic<uint64_t> gc_import_count{0};
// Whether a pointer scan may still import something is asked on every bind
// of a uniform buffer that holds pointers; the answer only changes when the
// span, the imports (gc_gen) or the scan's own limit do, so it is kept with
// those.
struct scan_verdict {
  uint64_t span, gen;
  int scanned;
  bool warned, valid, needed;
};
scan_verdict gc_verdict{};

uint64_t gmem_size = 0;
// Once decided, 1 uses the whole-heap import and 0 does not. A failed import also sets 0, and
// gmem_reset can put it back to -1.
int gmem_import_on = -1;  // -1 undecided

// Fixed buffers of the chunk set.
VkBuffer gc_dummy = VK_NULL_HANDLE;
VmaAllocation gc_dummy_mem = nullptr;
VkBuffer gc_miss_buf = VK_NULL_HANDLE;
VmaAllocation gc_miss_mem = nullptr;
uint32_t *gc_miss = nullptr;  // n[256] then w[256]
VkBuffer gfast_buf = VK_NULL_HANDLE;
VmaAllocation gfast_mem = nullptr;

// Store reports: the GPU copies a dispatch's store flags into its record's
// 64 bytes of the readback buffer; the records wait here until their
// submission is done.
constexpr int kReports = 4096;
// Room for one 32-bit store flag for each of the 16 ranges a dispatch can map.
constexpr uint64_t kReportBytes = 64;
// The CPU's half of a store report; the flags themselves are in the readback buffer at the same
// index. While pending is set, the record and its 64 bytes belong to a report not yet taken.
struct gfr_rec {
  uint64_t seq;
  uint64_t code;
  uint32_t stamp;
  uint16_t slots[GMAP_ENTRIES];
  uint8_t count;
  uint8_t pending;
};
gfr_rec gfr[kReports];
// gfr_note fills at the head and gfr_take_done empties at the tail. Both wrap at kReports, and the
// pending flag tells a full ring from an empty one.
int gfr_head = 0, gfr_tail = 0;
VkBuffer gfr_buf = VK_NULL_HANDLE;
VmaAllocation gfr_mem = nullptr;
const uint32_t *gfr_map = nullptr;

// A lazy descriptor set and the four direct chunks it was written for, which are its key within
// one submission.
struct chunk_set_cache {
  VkDescriptorSet set;
  int32_t direct[4];
};
// What gmem_chunk_set keeps between calls. Lazy mode uses the table and the set cache; the other
// modes use the single gc_set with the submission and heap buffer it was made for.
struct {
  uint32_t tab[kChunks][4];
  chunk_set_cache cache[32];
  int ncache = 0, next = 0;
  uint64_t gc_set_seq = 0, gc_set_gen = 0;
  vk_slice table{};
  VkDescriptorSet gc_set = VK_NULL_HANDLE;
  uint64_t gc_set_window_seq = 0;
  VkBuffer gc_set_heap = VK_NULL_HANDLE;
} gmem_chunk_set_state;

// Logged storage bindings (CORVHOST_LOG_GMEM_SBUF).
struct sbuf_seen {
  int stage, slot;
  uint64_t address, size;
};
sbuf_seen g_sbuf_seen[64];
int g_nsbuf_seen = 0;

// Imports replaced by larger ones (or dropped at a reset) wait here until the
// GPU has passed the last submission that may use them.
struct retired_import {
  VkBuffer buffer;
  VkDeviceMemory memory;
  uint64_t seq;
};
retired_import g_retired[2 * kChunks + 8];
int g_nretired = 0;

// Destroys the imports whose last submission has completed and moves the others down in place.
// With `all`, completion is not asked for, so the caller must know that the GPU is done with them.
void collect_retired(bool all) {
  const uint64_t done = all ? UINT64_MAX : vk_completed_seq();
  int k = 0;
  for (int i = 0; i < g_nretired; i++) {
    retired_import &r = g_retired[i];
    if (r.seq <= done) {
      vkDestroyBuffer(g_vk.dev, r.buffer, nullptr);
      vkFreeMemory(g_vk.dev, r.memory, nullptr);
    } else {
      g_retired[k++] = r;
    }
  }
  g_nretired = k;
}

void retire(VkBuffer b, VkDeviceMemory m) {
  collect_retired(false);
  if (g_nretired == int(sizeof g_retired / sizeof g_retired[0])) {
    wait_why = "guest heap import replaced";
    vk_wait_seq(renderer_issued_seq());
    collect_retired(true);
  }
  // Tagged with the submission still being recorded, since commands already in it may refer to the
  // old buffer.
  g_retired[g_nretired++] = {b, m, vk_pending_seq()};
}

bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

uint64_t now_ms(void) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

uint64_t storage_range(void) { return g_vk.props.limits.maxStorageBufferRange; }

// The chunk that holds heap offset `o`.
int chunk_of(uint64_t o) { return gc_shift ? int(o >> gc_shift) : 0; }

// A one-time submission on its own pool and fence that clears 256 bytes at
// both ends of an imported buffer: proves the import can be used by the GPU.
VkResult test_submission(VkBuffer buffer) {
  VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.queueFamilyIndex = g_vk.family;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkResult r = vkCreateCommandPool(g_vk.dev, &pi, nullptr, &pool);
  if (r != VK_SUCCESS) return r;
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  // The chain stops at the first failure and r keeps that error, so the caller learns which kind
  // of failure it was.
  if ((r = vkAllocateCommandBuffers(g_vk.dev, &ai, &cb)) == VK_SUCCESS &&
      (r = vkCreateFence(g_vk.dev, &fi, nullptr, &fence)) == VK_SUCCESS) {
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    vkCmdFillBuffer(cb, buffer, 0, 256, 0);
    vkCmdFillBuffer(cb, buffer, GMEM_SIZE - 256, 256, 0);
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    if ((r = vkQueueSubmit(g_vk.queue, 1, &si, fence)) == VK_SUCCESS)
      r = vkWaitForFences(g_vk.dev, 1, &fence, VK_TRUE, 10000000000ull);
  }
  if (fence) vkDestroyFence(g_vk.dev, fence, nullptr);
  // Destroying the pool also frees cb, which is why there is no separate free.
  vkDestroyCommandPool(g_vk.dev, pool, nullptr);
  return r;
}

// Step 2 of the decision: one whole-heap import on trial, on host memory of
// our own. Answers whether the heap must be imported lazily.
bool whole_import_test(void) {
  rec_drain();
  const uint64_t t0 = now_ms();
  const char *step = "host memory";
  int err = 0;
  // The extra 64 KB leave room to round the start up without running past the allocation.
  void *host = malloc(GMEM_SIZE + 0x10000);
  if (host) {
    step = "import";
    // Rounds up to a 64 KB boundary, because a host pointer import needs an aligned address: a
    // pointer ending in 0x12345 becomes one ending in 0x20000.
    const uint64_t at = (reinterpret_cast<uint64_t>(host) + 0xffff) & ~0xffffull;
    VkBuffer b = VK_NULL_HANDLE;
    VkDeviceMemory m = VK_NULL_HANDLE;
    err = host_import_ptr(at, GMEM_SIZE, &b, &m, false);
    if (err == 0) {
      step = "submission";
      err = int(test_submission(b));
      vkDestroyBuffer(g_vk.dev, b, nullptr);
      vkFreeMemory(g_vk.dev, m, nullptr);
    }
    free(host);
  } else {
    err = VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  const unsigned ms = unsigned(now_ms() - t0);
  const unsigned long long mb = GMEM_SIZE >> 20;
  // Turns a test that succeeded into an out-of-memory result, so the lazy path can be run on a
  // device that doesn't need it. A real failure keeps its own error.
  if (err == 0 && env_set("CORVHOST_VK_SIM_HEAP_OOM") && atoi(getenv("CORVHOST_VK_SIM_HEAP_OOM")) != 0) {
    step = "simulated (CORVHOST_VK_SIM_HEAP_OOM)";
    err = VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  if (err == 0) {
    glog("guest heap: one import of %llu MB works here (%u ms)\n", mb, ms);
    return false;
  }
  if (err == VK_ERROR_OUT_OF_HOST_MEMORY || err == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
    glog("guest heap: one import of %llu MB ran out of memory (%s, error %d, %u ms): falling back to chunks imported "
         "as the game binds them\n",
         mb, step, err, ms);
    return true;
  }
  glog("guest heap: one import of %llu MB failed to test (%s, error %d, %u ms): one buffer as before\n", mb, step, err,
       ms);
  return false;
}

// Settles the mode, the chunk size and the translator's matching switches together. Laziness comes
// first because it changes both the default chunk size and the descriptor limits that apply; a
// chunk size that fits is then searched for, and the mode follows from the two.
void decide(void) {
  g_decided = true;
  // The mirror replaces every import, so all chunk state is cleared and none of the tests below
  // run.
  if (gmir_on()) {
    gc_lazy = false;
    gc_shift = 0;
    gc_n = 0;
    maxwell_gmem_lazy = 0;
    maxwell_gmem_fs_miss = 0;
    maxwell_gmem_mirror = 1;
    maxwell_gmem_chunk_shift = 0;
    g_mode = GMEM_MODE_MIRROR;
    return;
  }
  maxwell_gmem_mirror = 0;
  const char *mb_text = getenv("CORVHOST_VK_GMEM_CHUNK_MB");
  const bool no_gmem = env_set("CORVHOST_VK_NO_GMEM");
  bool lazy = g_vk.gmem_lazy != 0;
  // The trial allocates and imports a whole heap, so it runs only when the device asks for it and
  // the answer can still matter.
  if (!lazy && g_vk.gmem_one_import && !no_gmem) lazy = whole_import_test();
  if (lazy) {
    // Lazy chunks need all three: the import itself, addresses for the chunk table, and shader
    // stores for counting misses. The first one lacking is logged.
    const char *why = !g_vk.host_import ? "no host memory import"
                      : !g_vk.gmem_bda  ? "no buffer device addresses"
                      : !g_vk.stores    ? "no stores from fragment / vertex shaders"
                                        : nullptr;
    if (why) {
      glog("lazy heap import: not possible here (%s)\n", why);
      lazy = false;
    }
  }
  if (no_gmem) lazy = false;
  const uint64_t range = storage_range();
  int s = 0;
  if (mb_text && *mb_text) {
    const double bytes = double(atoll(mb_text)) * double(1 << 20);
    // Rounds down to a power of two: 100 MB has a log2 of about 26.6 and gives 26, which is 64 MB
    // chunks. Zero or a negative number gives 0, one undivided buffer.
    s = bytes >= 1 ? int(std::floor(std::log2(bytes))) : 0;
  } else if (lazy) {
    // 16 MB chunks, which makes 208 of them in the search below.
    s = 24;
  } else if (range >= 1 && range <= 0xcfffffffull) {
    // A window may not exceed what one storage buffer can cover, hence the rounding down: a range
    // of 128 MB gives 27. A range that reaches the whole heap leaves s at 0 and needs no windows.
    s = int(std::floor(std::log2(double(range))));
  }
  // Starts the search at 1 GB chunks at most, however large the requested size is.
  const int t = std::min(s, 30);
  int shift = 0, count = 0;
  if (s != 0 && lazy && !g_vk.stores) {
    glog("guest heap chunks: not possible here (no stores from fragment / vertex shaders): one buffer\n");
  } else if (s != 0) {
    const uint32_t per_stage = g_vk.props.limits.maxPerStageDescriptorStorageBuffers;
    const uint32_t per_set = g_vk.props.limits.maxDescriptorSetStorageBuffers;
    // Tries larger and larger chunks until their number fits. Starting from 8 MB (v = 23) the last
    // index would be 415, so v goes to 24, where it is 207.
    for (int v = t; v <= 32; v++) {
      const uint64_t w = 0xcfffffffull >> v;
      // Windows take one storage buffer descriptor each and must leave room for the pipeline's
      // other buffers: with v = 27 there are 26 windows, and a stage must allow at least 34. Lazy
      // sets have a fixed handful of descriptors, so only the 255 limit applies to them.
      if (w <= 255 && (lazy || (w + 9 <= per_stage && w + 2 <= per_set))) {
        shift = v;
        count = int(w + 1);
        break;
      }
    }
    if (!shift) count = 1;
    if (shift != t)
      glog("guest heap chunks of %llu MB don't fit here (%d chunks at most, %u storage buffers a stage, %u a set): %s\n",
           (unsigned long long)((1ull << t) >> 20), kChunks, per_stage, per_set, shift ? "larger chunks" : "one buffer");
  }
  // No chunk size was wanted or none fits: laziness goes too, since lazy imports work on chunks.
  if (shift == 0) {
    if (range >= 1 && range <= 0xcfffffffull)
      glog("warning: one storage buffer over the heap exceeds this GPU's %llu MB range\n",
           (unsigned long long)(range >> 20));
    gc_lazy = false;
    gc_n = 0;
    maxwell_gmem_lazy = 0;
    maxwell_gmem_fs_miss = 0;
  } else {
    gc_shift = shift;
    gc_n = count;
    gc_lazy = lazy;
    maxwell_gmem_lazy = lazy ? 1 : 0;
    maxwell_gmem_fs_miss = 0;
    if (lazy && env_set("CORVHOST_VK_GMEM_FS_MISS") && atoi(getenv("CORVHOST_VK_GMEM_FS_MISS")) != 0) {
      maxwell_gmem_fs_miss = 1;
      glog("lazy chunks: every fragment shader counts misses, no early tests (CORVHOST_VK_GMEM_FS_MISS)\n");
    }
    glog("guest heap bound to shaders in %llu MB %s (storage buffers up to %llu MB here)\n",
         (unsigned long long)((1ull << shift) >> 20), lazy ? "chunks, imported as the game binds them" : "windows",
         (unsigned long long)(range >> 20));
  }
  gc_shift = shift;
  // Shaders and host must divide the heap alike, so the translator gets the very shift that gc[]
  // is indexed by.
  maxwell_gmem_chunk_shift = uint32_t(shift);
  // Switching the heap off, or having no host import, overrides the chunk layout worked out above.
  if (no_gmem || !g_vk.host_import)
    g_mode = GMEM_MODE_OFF;
  else
    g_mode = shift == 0 ? GMEM_MODE_ONE_BUFFER : lazy ? GMEM_MODE_LAZY : GMEM_MODE_WINDOWS;
}

// Whether the decision is made: read on every call that needs it (several a
// draw), so the once-only call is made only until then.
std::atomic<bool> g_decide_done{false};

void decide_once(void) {
  decide();
  // The release store pairs with the acquire load in decide_now: a thread that sees true also sees
  // the mode, shift and count written by decide().
  g_decide_done.store(true, std::memory_order_release);
}

void decide_now(void) {
  // Without a device the call returns before pthread_once, so the single decision isn't spent
  // while the limits are still unknown.
  if (g_decide_done.load(std::memory_order_acquire) || !g_vk.dev) return;
  pthread_once(&gc_decide_once, decide_once);
}

// A small buffer of our own (VMA), fatal on failure.
VkBuffer own_buffer(uint64_t size, VkBufferUsageFlags usage, bool host, VmaAllocation *mem, void **mapped) {
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo ai{};
  if (host) {
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    // Coherent memory is required because the CPU reads and writes these buffers through the
    // mapping without flushing, as the miss counters do.
    ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  } else {
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  }
  VkBuffer b = VK_NULL_HANDLE;
  VmaAllocationInfo info{};
  VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &b, mem, &info));
  if (mapped) *mapped = info.pMappedData;
  return b;
}

void fixed_buffers(void) {
  // gc_dummy doubles as the mark that all of these buffers exist.
  if (gc_dummy) return;
  void *p = nullptr;
  gc_dummy = own_buffer(4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true,
                        &gc_dummy_mem, &p);
  memset(p, 0, 4096);
  gc_miss_buf = own_buffer(2048, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true, &gc_miss_mem, &p);
  gc_miss = static_cast<uint32_t *>(p);
  memset(gc_miss, 0, 1024);
  // The second half holds the lowest missed word for each chunk, so it starts at the largest
  // value; the counts in the first half start at zero.
  memset(gc_miss + kChunks, 0xff, 1024);
}

// Whether the whole-heap import is used (decided at the first call).
bool import_on(void) {
  // Depends on gc_lazy, so the decision has to be made before the first call; whole_import sees to
  // that.
  if (gmem_import_on < 0) gmem_import_on = !env_set("CORVHOST_VK_NO_GMEM") && g_vk.host_import && !gc_lazy;
  return gmem_import_on > 0;
}

void log_refused(uint64_t size, uint64_t at) {
  glog("host import of %llu MB at heap +%llu MB refused\n", (unsigned long long)(size >> 20),
       (unsigned long long)(at >> 20));
}

// The whole-heap import covering the span (imported again when it grew).
void whole_import(void) {
  decide_now();
  if (!import_on() || g_mode == GMEM_MODE_MIRROR) return;
  const uint64_t span = gmem_span();
  // The import only grows. A heap that has become smaller stays covered by the buffer already
  // there.
  if (!span || gmem_size >= span) return;
  VkBuffer b = VK_NULL_HANDLE;
  VkDeviceMemory m = VK_NULL_HANDLE;
  const int r = host_import_ptr(GMEM_BASE, span, &b, &m, false);
  if (r != 0) {
    log_refused(span, 0);
    glog("guest heap import failed (%llu MB): shader global memory reads return zero\n",
         (unsigned long long)(span >> 20));
    // Stops further attempts on every bind; gmem_reset is what allows a new one.
    gmem_import_on = 0;
    g_mode = GMEM_MODE_OFF;
    return;
  }
  // The replacement already exists at this point, and the old buffer is retired instead of
  // destroyed because submitted or recorded commands may still use it.
  if (gmem_buf) retire(gmem_buf, gmem_mem);
  gmem_buf = b;
  gmem_mem = m;
  gmem_size = span;
  gc_import_count.fetch_add(1, std::memory_order_relaxed);
  glog("guest heap imported for shader global memory: %llu MB\n", (unsigned long long)(span >> 20));
}

// The remembered chunks: read once, imported whenever the span changed.
void load_remembered(void) {
  const uint64_t span = gmem_span();
  // Runs on every lazy set request, so an unchanged span must cost no more than this comparison. A
  // grown span goes through, and the remembered chunks at its end can then be imported or
  // extended.
  if (span == gc_remembered_heap) return;
  gc_remembered_heap = span;
  if (!gc_file_loaded) {
    gc_file_loaded = true;
    int added = 0;
    if (FILE *f = fopen(kChunkFile, "re")) {
      char line[64];
      while (fgets(line, sizeof line, f)) {
        char *end = nullptr;
        // strtoull reports an overflow only through errno, which keeps an older value unless it is
        // cleared before each line.
        errno = 0;
        const unsigned long long off = strtoull(line, &end, 16);
        if (end == line || errno) continue;
        // The file holds offsets and not indices, so it stays usable with another chunk size:
        // 0x3000000 is chunk 3 with 16 MB chunks and chunk 1 with 32 MB chunks.
        const uint64_t i = off >> gc_shift;
        if (i < uint64_t(gc_n) && !gc_remembered[i]) {
          gc_remembered[i] = 1;
          added++;
        }
      }
      fclose(f);
    }
    if (added)
      glog("guest heap: %d chunks shaders reached without a bind last time (%s): imported at the start\n", added,
           kChunkFile);
  }
  // Chunks past the present span are refused by gc_import and get their turn when the span grows.
  for (int i = 0; i < gc_n; i++)
    if (gc_remembered[i]) gc_import(i);
}

// Imports the chunks of [start, end) of the heap and the chunk after them,
// when missing or smaller than the heap now allows (the heap grew).
void import_range(uint64_t start, uint64_t end) {
  // An empty range is treated as one byte, which also keeps end - 1 from falling before start.
  if (end <= start) end = start + 1;
  const int first = chunk_of(start);
  // One chunk beyond the last touched. With 16 MB chunks, 0x1800000 to 0x1900000 lies in chunk 1
  // and asks for chunks 1 and 2.
  int last = chunk_of(end - 1) + 1;
  if (last > gc_n - 1) last = gc_n - 1;
  for (int i = first; i <= last; i++) gc_import(i);
}

// The storage bindings of a stage that lie in the heap: calls f(slot,
// heap offset, size).
template <class F>
void heap_bindings(const st_range (*storage)[ST_STORAGE_SLOTS], int stage, F f) {
  if (stage < 0 || stage >= ST_STAGES) return;
  for (int s = 0; s < ST_STORAGE_SLOTS; s++) {
    const st_range &b = storage[stage][s];
    // Only the start address is tested, so the reported range may run past the heap's end; callers
    // limit the chunks they derive from it to gc_n.
    if (b.address < GMEM_BASE || b.address >= GMEM_BASE + GMEM_SIZE) continue;
    f(s, b.address - GMEM_BASE, b.size);
  }
}

void log_sbufs(const st_range (*storage)[ST_STORAGE_SLOTS], uint32_t stages) {
  static int on = -1;
  if (on < 0) on = env_set("CORVHOST_LOG_GMEM_SBUF");
  if (!on) return;
  for (int stage = 0; stage < ST_STAGES; stage++) {
    if (!(stages >> stage & 1)) continue;
    heap_bindings(storage, stage, [&](int slot, uint64_t off, uint64_t size) {
      const uint64_t address = GMEM_BASE + off;
      // A binding already in the list is not logged again, so a buffer bound at each draw gives a
      // single line.
      for (int i = 0; i < g_nsbuf_seen; i++) {
        const sbuf_seen &e = g_sbuf_seen[i];
        if (e.stage == stage && e.slot == slot && e.address == address && e.size == size) return;
      }
      // Once 64 different bindings are recorded, new ones are dropped silently.
      if (g_nsbuf_seen >= 64) return;
      g_sbuf_seen[g_nsbuf_seen++] = {stage, slot, address, size};
      glog("gmem sbuf stage %d slot %d: %llx + %llx (chunk %d)\n", stage, slot, (unsigned long long)address,
           (unsigned long long)size, chunk_of(off));
    });
  }
}

uint32_t clamp_range(uint64_t size) {
  // The device limit is rounded down to whole 32-bit words: 0x7ffffff becomes 0x7fffffc. A limit
  // of 0 means no clamping.
  const uint64_t limit = storage_range() & ~3ull;
  return uint32_t(limit && size > limit ? limit : size);
}

}  // namespace

void gmem_chunk_decide(void) { decide_now(); }

void backend_guest_heap_prepare(void) { decide_now(); }

gmem_mode_id gmem_mode(void) {
  decide_now();
  return g_mode;
}

const char *gmem_mode_name(gmem_mode_id m) {
  // Indexed by gmem_mode_id, so the order must follow the enum.
  static const char *const names[] = {"off", "mirror", "one buffer", "windows", "lazy chunks"};
  return unsigned(m) < 5 ? names[m] : "?";
}

// Where the range shaders reach must end at least: the storage snapshots'
// ring after the game's heap, while snapshots are on (0: nothing beyond the
// heap).
uint64_t g_span_floor = 0;

uint64_t gmem_span(void) {
  const uint64_t size = gmem_heap_size ? gmem_heap_size() : 0;
  // Rounded up to 64 KB, so a size of 0x12345678 gives 0x12350000. A reserved end beyond the heap
  // wins when it is larger.
  uint64_t s = std::max<uint64_t>((size + 0xffff) & ~0xffffull, g_span_floor);
  return s > GMEM_SIZE ? GMEM_SIZE : s;
}

void gmem_span_reserve(uint64_t end) {
  g_span_floor = end;
  // An end of 0 only removes the floor; chunks already imported keep their size. Without lazy
  // chunks nothing is done here, because whole_import notices the larger span by itself.
  if (!end || !gc_lazy || !gc_shift) return;
  // Chunks that were imported before the span grew stop at the old end:
  // imported again at the grown size, so shaders reach the ring through them.
  for (int i = 0; i < gc_n; i++)
    if (gc[i].buffer && (uint64_t(i) << gc_shift) < end) gc_import(i);
}

int host_import_ptr(uint64_t host, uint64_t size, VkBuffer *buffer, VkDeviceMemory *memory, bool device_address) {
  *buffer = VK_NULL_HANDLE;
  *memory = VK_NULL_HANDLE;
  if (!g_vk.host_import || !size) return VK_ERROR_INITIALIZATION_FAILED;
  // The entry point belongs to a device, so it is looked up again whenever g_vk.dev differs from
  // the device it came from.
  static PFN_vkGetMemoryHostPointerPropertiesEXT props_fn = nullptr;
  static VkDevice props_dev = VK_NULL_HANDLE;
  if (props_dev != g_vk.dev) {
    props_fn = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        vkGetDeviceProcAddr(g_vk.dev, "vkGetMemoryHostPointerPropertiesEXT"));
    props_dev = g_vk.dev;
  }
  if (!props_fn) return VK_ERROR_INITIALIZATION_FAILED;
  void *ptr = reinterpret_cast<void *>(host);
  VkMemoryHostPointerPropertiesEXT hp{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  if (props_fn(g_vk.dev, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, ptr, &hp) != VK_SUCCESS ||
      !hp.memoryTypeBits)
    return VK_ERROR_INITIALIZATION_FAILED;
  // Takes the lowest memory type the pointer allows: a mask of 0b1100 selects type 2.
  const uint32_t type = uint32_t(__builtin_ctz(hp.memoryTypeBits));
  VkImportMemoryHostPointerInfoEXT imp{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
  imp.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  imp.pHostPointer = ptr;
  VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  // Vulkan wants the address flag on the allocation as well as the usage bit on the buffer, so
  // both depend on device_address.
  if (device_address) imp.pNext = &flags;
  VkMemoryAllocateInfo mi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  mi.pNext = &imp;
  mi.allocationSize = size;
  mi.memoryTypeIndex = type;
  VkDeviceMemory m = VK_NULL_HANDLE;
  VkResult r = vkAllocateMemory(g_vk.dev, &mi, nullptr, &m);
  if (r != VK_SUCCESS) return int(r);
  VkExternalMemoryBufferCreateInfo ext{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  // A buffer bound to imported memory must be created with the same external handle type as the
  // import.
  ext.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.pNext = &ext;
  bi.size = size;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
             VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (device_address) bi.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer b = VK_NULL_HANDLE;
  // From here on a failure must release what was made before it. The output handles are filled in
  // only at the end, so they stay null on each error.
  if ((r = vkCreateBuffer(g_vk.dev, &bi, nullptr, &b)) != VK_SUCCESS) {
    vkFreeMemory(g_vk.dev, m, nullptr);
    return int(r);
  }
  if ((r = vkBindBufferMemory(g_vk.dev, b, m, 0)) != VK_SUCCESS) {
    vkDestroyBuffer(g_vk.dev, b, nullptr);
    vkFreeMemory(g_vk.dev, m, nullptr);
    return int(r);
  }
  // Memory that is not host-coherent needs the CPU caches cleaned around the
  // GPU's use of it.
  const bool forced = env_set("CORVHOST_VK_CACHE_CLEAN");
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mp);
  // The environment switch makes coherent memory count as not coherent, which exercises the cache
  // maintenance.
  const bool coherent = (mp.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) && !forced;
  const int cc = coherent ? 0 : 1;
  // Each import passes here, but the state is stored and logged only when it differs from the
  // previous import's. The initial -1 makes the first import log.
  if (cc != heap_cc) {
    heap_cc = cc;
    glog("guest heap import: memory type %u, %s%s\n", type,
         coherent ? "coherent" : "not coherent: CPU caches written back / invalidated around the GPU's use",
         forced ? " (CORVHOST_VK_CACHE_CLEAN)" : "");
  }
  *buffer = b;
  *memory = m;
  return 0;
}

bool gc_import(int i) {
  if (i < 0 || i >= gc_n || !gc_shift) return false;
  const uint64_t span = gmem_span();
  const uint64_t start = uint64_t(i) << gc_shift;
  // The span ends before this chunk begins, so there is no memory to import yet.
  if (start >= span) return false;
  // The last chunk may be short: with a span of 0x2800000 and 16 MB chunks, chunk 2 starts at
  // 0x2000000 and gets 8 MB.
  const uint64_t size = std::min<uint64_t>(span - start, 1ull << gc_shift);
  chunk_rec &c = gc[i];
  // Makes repeated calls cheap. A chunk that was cut short by an earlier, smaller span fails the
  // test and is imported again.
  if (c.buffer && c.size >= size) return true;
  VkBuffer b = VK_NULL_HANDLE;
  VkDeviceMemory m = VK_NULL_HANDLE;
  if (host_import_ptr(GMEM_BASE + start, size, &b, &m, gc_lazy) != 0) {
    log_refused(size, start);
    if (gc_fail_logs < 8) {
      gc_fail_logs++;
      glog("guest heap chunk %d (%llu MB at +%llu MB): import failed\n", i, (unsigned long long)(size >> 20),
           (unsigned long long)(start >> 20));
    }
    return false;
  }
  // The new import has succeeded by now; a failure above leaves the old, shorter chunk in place
  // and usable. The chunk count rises only for a first import, while the byte count swaps the old
  // size for the new.
  if (c.buffer) {
    retire(c.buffer, c.memory);
    gc_imported_bytes -= c.size;
  } else {
    gc_imported++;
  }
  uint64_t address = 0;
  // Shaders reach lazy chunks by device address through the chunk table, so it is fetched once
  // here and stored.
  if (gc_lazy) {
    VkBufferDeviceAddressInfo ai{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    ai.buffer = b;
    address = vkGetBufferDeviceAddress(g_vk.dev, &ai);
  }
  c = {b, m, size, address};
  gc_imported_bytes += size;
  // Makes gmem_chunk_set rebuild its table and sets, and gc_scan_needed ask again.
  gc_gen++;
  gc_import_count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void gc_remember(int i) {
  // A chunk already noted returns here, so the file is rewritten only when a new one turns up.
  // Each rewrite lists all remembered chunks, so one that failed to be written goes out with the
  // next.
  if (i < 0 || i >= gc_n || gc_remembered[i]) return;
  gc_remembered[i] = 1;
  std::string text;
  char line[32];
  for (int k = 0; k < gc_n; k++) {
    if (!gc_remembered[k]) continue;
    snprintf(line, sizeof line, "%llx\n", (unsigned long long)(uint64_t(k) << gc_shift));
    text += line;
  }
  if (!shader_cache_write(kChunkFile, text.data(), text.size()))
    RT_LOG_CAPPED(10, glog, "guest heap: %s could not be written\n", kChunkFile);
}

int gc_count(void) {
  decide_now();
  return gc_n;
}

int gc_chunk_shift(void) {
  decide_now();
  return gc_shift;
}

VkBuffer gc_buffer(int i) { return i >= 0 && i < gc_n ? gc[i].buffer : VK_NULL_HANDLE; }

uint64_t gc_imports(void) { return gc_import_count.load(std::memory_order_relaxed); }

// The counters exist only after the first gmem_chunk_set has made the fixed buffers.
bool gc_lazy_misses(void) { return gc_lazy && gc_miss != nullptr; }

uint32_t gc_take_misses(int i, uint64_t *lowest) {
  *lowest = 0;
  if (!gc_miss || i < 0 || i >= kChunks) return 0;
  // Reading and rearming are one exchange, because a separate read and clear could lose a miss
  // counted in between.
  const uint32_t n = __atomic_exchange_n(&gc_miss[i], 0u, __ATOMIC_ACQ_REL);
  const uint32_t w = __atomic_exchange_n(&gc_miss[kChunks + i], 0xffffffffu, __ATOMIC_ACQ_REL);
  // The counter holds a 32-bit word index into the heap: word 0x400000 is byte offset 0x1000000.
  // It means something only when at least one miss was counted, so *lowest otherwise stays 0.
  if (n) *lowest = GMEM_BASE + 4ull * w;
  stat_gc_misses += n;
  return n;
}

bool gc_scan_needed(void) {
  if (!gc_lazy || !gc_shift) return false;
  const uint64_t span = gmem_span();
  scan_verdict &v = gc_verdict;
  if (v.valid && v.span == span && v.gen == gc_gen && v.scanned == gc_scanned && v.warned == gc_scan_warned)
    return v.needed;
  prof_scan_verdicts++;
  bool needed = false;
  // At the limit the scan is still wanted until gc_scan_pointers has logged its warning; after
  // that the answer is no.
  if (!(gc_scanned >= kScanLimit && gc_scan_warned)) {
    // Chunks the span touches, rounded up: 0x2800000 with 16 MB chunks gives 3. Chunks beyond it
    // can't be imported and mustn't keep the scan alive.
    int n = int((span + (1ull << gc_shift) - 1) >> gc_shift);
    if (n > gc_n) n = gc_n;
    for (int i = 0; i < n && !needed; i++) needed = !gc[i].buffer;
  }
  v = {span, gc_gen, gc_scanned, gc_scan_warned, true, needed};
  return needed;
}

void gc_scan_pointers(const uint8_t *bytes, uint64_t length) {
  prof_scan_calls++;
  prof_scan_bytes += length;
  if (!gc_lazy || !gc_shift || !bytes) return;
  const uint64_t span = gmem_span();
  // Looks at 8-byte steps from the start of the data. A tail shorter than 8 bytes is ignored: a
  // length of 20 tests offsets 0 and 8.
  for (uint64_t k = 0; k + 8 <= length; k += 8) {
    uint64_t v;
    memcpy(&v, bytes + k, 8);
    if (v < GMEM_BASE || v >= GMEM_BASE + span) continue;
    const int i = int((v - GMEM_BASE) >> gc_shift);
    // A chunk that is already imported costs nothing against the limit.
    if (i >= gc_n || gc[i].buffer) continue;
    if (gc_scanned >= kScanLimit) {
      if (!gc_scan_warned) {
        gc_scan_warned = true;
        glog("guest heap: %d chunks imported for pointers in uniform buffers: no more\n", gc_scanned);
      }
      return;
    }
    if (gc_import(i)) {
      gc_scanned++;
      // Noted for the next start, so that run has the chunk before any shader follows the pointer.
      gc_remember(i);
      glog("guest heap chunk %d (+%llu MB): a pointer in a uniform buffer (%llx): imported\n", i,
           (unsigned long long)((uint64_t(i) << gc_shift) >> 20), (unsigned long long)v);
    }
  }
}

void gmem_info(VkDescriptorBufferInfo *out) {
  whole_import();
  if (gmem_buf) {
    *out = {gmem_buf, 0, clamp_range(gmem_size)};
    return;
  }
  // Without an import, shaders get a zeroed block instead, so the binding stays valid and reads
  // inside it return zero.
  vk_slice s = vk_transient(4096, 256);
  memset(s.host, 0, 4096);
  *out = {s.buffer, s.offset, 4096};
}

void gfast_info(VkDescriptorBufferInfo *out) {
  // Made on first use: 32 MB of device memory whose last 256 bytes, from GFAST_FLAGS on, hold the
  // store flags. It must be a transfer source for gfr_note's copy.
  if (!gfast_buf)
    gfast_buf = own_buffer(0x2000000,
                           VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                               VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                           false, &gfast_mem, nullptr);
  *out = {gfast_buf, 0, clamp_range(0x2000000)};
}

VkDescriptorSet gmem_chunk_set(const int32_t direct[4]) {
  decide_now();
  fixed_buffers();
  auto &cs = gmem_chunk_set_state;
  const uint64_t seq = vk_pending_seq();
  if (gc_lazy) {
    load_remembered();
    // Table and sets hold for one submission and one state of gc[]. A new submission needs fresh
    // ones, and any import changes addresses or sizes in the table.
    if (cs.gc_set_seq != seq || cs.gc_set_gen != gc_gen) {
      cs.ncache = 0;
      cs.next = 0;
      cs.gc_set_seq = seq;
      cs.gc_set_gen = gc_gen;
      for (int i = 0; i < kChunks; i++) {
        const chunk_rec &c = gc[i];
        cs.tab[i][0] = uint32_t(c.address);
        cs.tab[i][1] = uint32_t(c.address >> 32);
        // Size in 32-bit words; zero marks a chunk that isn't imported.
        cs.tab[i][2] = c.buffer ? uint32_t(c.size >> 2) : 0;
        cs.tab[i][3] = 0;
      }
      cs.table = vk_transient_copy(cs.tab, sizeof cs.tab, 256);
    } else {
      // Draws of one submission often share their direct chunks, so a set written for the same
      // four is handed out again.
      for (int k = 0; k < cs.ncache; k++)
        if (memcmp(cs.cache[k].direct, direct, sizeof cs.cache[k].direct) == 0) return cs.cache[k].set;
    }
  } else {
    whole_import();
    // The windows depend only on the heap buffer, so one set serves the whole submission unless
    // whole_import has just replaced that buffer.
    if (cs.gc_set && cs.gc_set_window_seq == seq && cs.gc_set_heap == gmem_buf) return cs.gc_set;
  }
  VkDescriptorSet set = vk_alloc_set(gmem_chunk_layout_make());
  // Fixed arrays, because each write points at its entry in b and those entries must not move
  // before the update call.
  VkWriteDescriptorSet w[kChunks];
  VkDescriptorBufferInfo b[kChunks];
  uint32_t n = 0;
  auto add = [&](uint32_t binding, VkDescriptorType type, VkDescriptorBufferInfo info) {
    b[n] = info;
    w[n] = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w[n].dstSet = set;
    w[n].dstBinding = binding;
    w[n].descriptorCount = 1;
    w[n].descriptorType = type;
    w[n].pBufferInfo = &b[n];
    n++;
  };
  if (gc_lazy) {
    add(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, {cs.table.buffer, cs.table.offset, sizeof cs.tab});
    add(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, {gc_miss_buf, 0, 2048});
    for (int k = 0; k < 4; k++) {
      const int32_t c = direct[k];
      // A direct slot that is unused or whose chunk is missing gets the dummy buffer, so bindings
      // 2 to 5 are filled in each set.
      if (c >= 0 && c < gc_n && gc[c].buffer)
        add(uint32_t(2 + k), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, {gc[c].buffer, 0, clamp_range(gc[c].size)});
      else
        add(uint32_t(2 + k), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, {gc_dummy, 0, 4096});
    }
    // Fills 32 entries and then overwrites them in turn from entry 0. A set pushed out of the
    // cache is not freed here, so draws already recorded with it are unaffected.
    chunk_set_cache &e = cs.cache[cs.ncache < 32 ? cs.ncache++ : (cs.next++ % 32)];
    e.set = set;
    memcpy(e.direct, direct, sizeof e.direct);
  } else {
    for (int i = 0; i < gc_n; i++) {
      const uint64_t off = uint64_t(i) << gc_shift;
      // Window i starts at i shifted by the chunk size. The last one is cut at the end of the
      // import, and windows wholly behind it get the dummy buffer.
      if (gmem_buf && off < gmem_size)
        add(uint32_t(i), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
            {gmem_buf, off, clamp_range(std::min<uint64_t>(gmem_size - off, 1ull << gc_shift))});
      else
        add(uint32_t(i), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, {gc_dummy, 0, 4096});
    }
    cs.gc_set = set;
    cs.gc_set_window_seq = seq;
    cs.gc_set_heap = gmem_buf;
  }
  // With one undivided buffer gc_n is 0, so no writes were collected and the update is skipped.
  if (n) rec_UpdateDescriptorSets(n, w);
  return set;
}

void gmem_chunk_bind(VkCommandBuffer cmd, int bind_point, VkPipelineLayout layout, uint32_t set, uint32_t stages,
                     const st_range (*storage)[ST_STORAGE_SLOTS]) {
  decide_now();
  log_sbufs(storage, stages);
  auto stage_of_bit = [](int bit) { return bit; };  // bit k: st stage k (5 compute)
  if (gc_lazy) {
    // Must come before gmem_chunk_set, which builds its table from the chunks present at that
    // moment. Otherwise this draw or dispatch wouldn't see the buffers it has just bound.
    for (int bit : {0, 1, 2, 5}) {
      if (!(stages >> bit & 1)) continue;
      heap_bindings(storage, stage_of_bit(bit), [](int, uint64_t off, uint64_t size) {
        import_range(off, off + std::max<uint64_t>(size, 1));
      });
    }
  }
  const int32_t none[4] = {-1, -1, -1, -1};
  const VkPipelineBindPoint bp = bind_point ? VK_PIPELINE_BIND_POINT_COMPUTE : VK_PIPELINE_BIND_POINT_GRAPHICS;
  // Compute has no direct chunks and goes through the table; the window layouts have no direct
  // slots at all.
  if (bind_point == 1 || !gc_lazy) {
    VkDescriptorSet s = gmem_chunk_set(none);
    rec_CmdBindDescriptorSets(cmd, bp, layout, set, 1, &s, 0, nullptr);
    return;
  }
  static int direct_on = -1;
  if (direct_on < 0) {
    const char *v = getenv("CORVHOST_VK_GMEM_DIRECT");
    // On by default; any non-empty value that atoi reads as 0 turns it off.
    direct_on = !(v && *v && atoi(v) == 0);
    if (!direct_on) glog("lazy chunks: storage buffer chunks through the table too (CORVHOST_VK_GMEM_DIRECT=0)\n");
  }
  int32_t direct[4] = {-1, -1, -1, -1};
  // Four words for each direct chunk: first heap word, length in words, and the low and high half
  // of its address. An unused entry stays zero and so has length 0.
  uint32_t windows[4][4] = {};
  if (direct_on) {
    int nd = 0;
    // Only stages 0 and 1 compete for the four places, and stage 0 goes first.
    for (int stage = 0; stage < 2 && nd < 4; stage++) {
      heap_bindings(storage, stage, [&](int, uint64_t off, uint64_t size) {
        // A binding can cross chunks: offset 0xff0000 with size 0x20000 ends at 0x100ffff, so with
        // 16 MB chunks it takes chunks 0 and 1. An empty binding counts as one byte.
        const int first = chunk_of(off), last = chunk_of(off + std::max<uint64_t>(size, 1) - 1);
        for (int c = first; c <= last && c < gc_n && nd < 4; c++) {
          if (!gc[c].buffer) continue;
          bool seen = false;
          // Several bindings often lie in one chunk, which must not take up more than one of the
          // four places.
          for (int k = 0; k < nd; k++) seen |= direct[k] == c;
          if (seen) continue;
          direct[nd] = c;
          const uint64_t words = clamp_range(gc[c].size) >> 2;
          // In words, so chunk 2 of 16 MB starts at 0x800000.
          windows[nd][0] = uint32_t((uint64_t(c) << gc_shift) >> 2);
          windows[nd][1] = uint32_t(words);
          windows[nd][2] = uint32_t(gc[c].address);
          windows[nd][3] = uint32_t(gc[c].address >> 32);
          nd++;
        }
      });
    }
  }
  VkDescriptorSet s = gmem_chunk_set(direct);
  rec_CmdBindDescriptorSets(cmd, bp, layout, set, 1, &s, 0, nullptr);
  // The windows travel with the set: entry k describes the buffer at binding 2 + k, so both must
  // come from the same `direct` array.
  rec_CmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 64, windows);
}

void gfr_note(VkCommandBuffer cmd, VkBuffer fast, uint64_t code, uint32_t stamp, const uint16_t slots[16], int count) {
  if (!gfr_buf) {
    void *p = nullptr;
    gfr_buf = own_buffer(kReports * kReportBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true, &gfr_mem, &p);
    gfr_map = static_cast<const uint32_t *>(p);
  }
  if (!code || count <= 0 || count > GMAP_ENTRIES) return;
  gfr_rec &r = gfr[gfr_head];
  // The head has caught up with a report that was not taken. The new report is dropped, because
  // overwriting would mix two dispatches in one slot.
  if (r.pending) return;
  // One 32-bit flag a range, into the slot that belongs to the head: at head 5 with 3 ranges, 12
  // bytes go to offset 320.
  const VkBufferCopy flags{GFAST_FLAGS, uint64_t(gfr_head) * kReportBytes, 4ull * uint64_t(count)};
  rec_CmdCopyBuffer(cmd, fast, gfr_buf, 1, &flags);
  r = {};
  // The copy is part of the submission being recorded, so the flags can be read only once that one
  // has completed.
  r.seq = vk_pending_seq();
  r.code = code;
  r.stamp = stamp;
  memcpy(r.slots, slots, sizeof r.slots);
  r.count = uint8_t(count);
  r.pending = 1;
  gfr_head = (gfr_head + 1) % kReports;
}

bool gfr_take_done(uint64_t completed, uint64_t *code, uint16_t *stored, uint16_t *mapped) {
  if (!gfr_map) return false;
  // Reports are taken strictly in the order they were queued, so looking at the tail is enough.
  gfr_rec &r = gfr[gfr_tail];
  if (!r.pending || r.seq > completed) return false;
  vmaInvalidateAllocation(g_vk.vma, gfr_mem, uint64_t(gfr_tail) * kReportBytes, kReportBytes);
  const uint32_t *flags = gfr_map + uint64_t(gfr_tail) * (kReportBytes / 4);
  uint16_t s = 0, m = 0;
  for (int i = 0; i < r.count; i++) {
    // A flag counts only when it equals this map's stamp, so a value left by a dispatch with
    // another stamp isn't taken for a store. Each entry of slots is a bit mask, joined into the
    // result.
    if (flags[i] == r.stamp) s |= r.slots[i];
    m |= r.slots[i];
  }
  *code = r.code;
  *stored = s;
  *mapped = m;
  r.pending = 0;
  gfr_tail = (gfr_tail + 1) % kReports;
  return true;
}

bool gmem_covers(uint64_t offset, uint64_t length) {
  decide_now();
  if (!gc_lazy) {
    whole_import();
    return gmem_buf && gmem_size >= offset + length;
  }
  if (offset + length > gmem_span()) return false;
  // The question has a side effect: missing chunks are imported first, and the loop then checks
  // what is really there.
  import_range(offset, offset + length);
  const uint64_t end = offset + std::max<uint64_t>(length, 1);
  for (int i = chunk_of(offset); i <= chunk_of(end - 1); i++) {
    // Bytes needed from the start of chunk i. With 16 MB chunks, offset 0x1f00000 and length
    // 0x200000 need all of chunk 1 and the first 0x100000 bytes of chunk 2.
    const uint64_t reach = std::min<uint64_t>(end, uint64_t(i + 1) << gc_shift) - (uint64_t(i) << gc_shift);
    if (i >= gc_n || !gc[i].buffer || gc[i].size < reach) return false;
  }
  return true;
}

bool gmem_source(uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset) {
  decide_now();
  if (address < GMEM_BASE || !length) return false;
  const uint64_t off = address - GMEM_BASE;
  // Compares with the space left after off instead of adding, so a huge length can't wrap around
  // and pass.
  if (off >= GMEM_SIZE || length > GMEM_SIZE - off) return false;
  if (g_mode != GMEM_MODE_ONE_BUFFER && g_mode != GMEM_MODE_WINDOWS && g_mode != GMEM_MODE_LAZY) return false;
  if (g_mode == GMEM_MODE_LAZY) {
    // The caller gets a single buffer, so a range that crosses into another chunk is refused even
    // when both are imported.
    if (!gc_shift || (off >> gc_shift) != ((off + length - 1) >> gc_shift) || !gmem_covers(off, length)) return false;
    const int chunk = int(off >> gc_shift);
    // Only coherent memory is handed out. The test follows gmem_covers because an import made
    // there is what sets heap_cc.
    if (heap_cc != 0 || !gc[chunk].buffer) return false;
    *buffer = gc[chunk].buffer;
    *offset = off - (uint64_t(chunk) << gc_shift);
    return true;
  }
  // gmem_covers goes first, since it may create or replace gmem_buf.
  if (!gmem_covers(off, length) || !gmem_buf || heap_cc != 0) return false;
  *buffer = gmem_buf;
  *offset = off;
  return true;
}

// A nonzero direction copies from `other` into the heap, zero copies out of it. The heap side of
// each region is a heap offset; for lazy chunks it is translated and the region is split at chunk
// borders.
void gmem_copy(VkCommandBuffer cmd, VkBuffer other, const VkBufferCopy *regions, uint32_t count, int direction) {
  decide_now();
  if (!count) return;
  if (!gc_lazy) {
    whole_import();
    if (!gmem_buf) return;
    if (direction)
      rec_CmdCopyBuffer(cmd, other, gmem_buf, count, regions);
    else
      rec_CmdCopyBuffer(cmd, gmem_buf, other, count, regions);
    return;
  }
  for (uint32_t k = 0; k < count; k++) {
    const VkBufferCopy &r = regions[k];
    uint64_t heap = direction ? r.dstOffset : r.srcOffset;
    uint64_t done = 0;
    while (done < r.size) {
      const int c = chunk_of(heap);
      const uint64_t cstart = uint64_t(c) << gc_shift;
      // Up to the end of the region or of the chunk, whichever comes first. With 16 MB chunks,
      // 0x3000 bytes at 0x1fff000 become 0x1000 at the end of chunk 1 and 0x2000 at the start of
      // chunk 2.
      const uint64_t piece = std::min<uint64_t>(r.size - done, cstart + (1ull << gc_shift) - heap);
      // Imports the chunk when needed and checks that it reaches the end of the piece, since the
      // last chunk can be short.
      if (c < gc_n && gc_import(c) && gc[c].size >= heap - cstart + piece) {
        VkBufferCopy p{};
        p.size = piece;
        if (direction) {
          p.srcOffset = r.srcOffset + done;
          p.dstOffset = heap - cstart;
          rec_CmdCopyBuffer(cmd, other, gc[c].buffer, 1, &p);
        } else {
          p.srcOffset = heap - cstart;
          p.dstOffset = r.dstOffset + done;
          rec_CmdCopyBuffer(cmd, gc[c].buffer, other, 1, &p);
        }
      }
      // Advances even when the piece was skipped, so the pieces after it keep their right offsets
      // on both sides.
      done += piece;
      heap += piece;
    }
  }
}

void gmem_reset(void) {
  gmir_reset();
  g_span_floor = 0;
  // The GPU is idle here: every import goes now.
  if (gmem_buf) retire(gmem_buf, gmem_mem);
  gmem_buf = VK_NULL_HANDLE;
  gmem_mem = VK_NULL_HANDLE;
  gmem_size = 0;
  for (chunk_rec &c : gc) {
    if (c.buffer) retire(c.buffer, c.memory);
    c = {};
  }
  if (g_vk.dev) collect_retired(true);
  gc_imported = gc_imported_bytes = 0;
  // The chunks are gone, so the table and the sets built from them must not be used again, even
  // within the same submission number.
  gc_gen++;
  gc_scanned = 0;
  gc_scan_warned = false;
  gc_verdict = {};
  // Makes the next lazy set request import the remembered chunks again, although the span may be
  // the same as before.
  gc_remembered_heap = 0;
  gmem_chunk_set_state.ncache = 0;
  gmem_chunk_set_state.gc_set = VK_NULL_HANDLE;
  g_nsbuf_seen = 0;
  // Reports of the previous boot name its programs: none is taken.
  memset(gfr, 0, sizeof gfr);
  gfr_head = gfr_tail = 0;
  // Misses counted before the reset would otherwise be reported for the new run.
  if (gc_miss) {
    memset(gc_miss, 0, 1024);
    memset(gc_miss + kChunks, 0xff, 1024);
  }
  if (g_decided && g_mode == GMEM_MODE_OFF && !env_set("CORVHOST_VK_NO_GMEM") && g_vk.host_import && !gc_lazy &&
      gmem_import_on == 0) {
    // A failed import is tried again after a reboot.
    gmem_import_on = -1;
    // The failure had set the mode to off; it is worked out again from the chunk size, which a
    // reset doesn't change.
    g_mode = gc_shift ? GMEM_MODE_WINDOWS : GMEM_MODE_ONE_BUFFER;
  }
}
