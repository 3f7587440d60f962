// Direct guest buffers for draws (see exec_direct.h).
#include "nvn/exec/exec_direct.h"

#include <vk_mem_alloc.h>

#include <cstdlib>
#include <cstring>

#include "nvn/exec/exec_pools.h"
#include "nvn/exec/exec_bind_note.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/interp_mode.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_gmir.h"
#include "nvn/vulkan/exec/vk_vcache.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(dlog, "[vk] ")

namespace {

// Interpolation copy buffers and the log of what the recorded frame bound.
struct ivc_rec {
  VkBuffer buffer;
  VmaAllocation alloc;
  uint8_t *mapped;
  uint64_t capacity, used, last_use, serial;
};
struct iv_entry {
  uint64_t address, length, offset;
  uint32_t buffer, zero;
};

ivc_rec ivc[IVC_MAX];
int nivc = 0, iv_active = -1;
iv_entry *iv_log = nullptr;
uint32_t iv_n = 0, iv_cap = 0, iv_rp = 0;
uint64_t iv_serial = ~0ull, iv_salt = 0;
gd_totals tot{};

bool copy_all(void) {
  static const bool on = [] {
    const char *v = getenv("CORVHOST_VK_COPY_VERTICES");
    const bool set = v && *v;
    if (set) dlog("vertex and index data copied for every draw (CORVHOST_VK_COPY_VERTICES)\n");
    return set;
  }();
  return on;
}

bool geo_copy_on(void) {
  static const bool on = [] {
    const char *v = getenv("CORVHOST_INTERP_GEO_COPY");
    return !(v && *v) || atoi(v) != 0;
  }();
  return on;
}

// A replay of the recorded frame: the copy made for this range while it was
// recorded, met in the recorded order within a window of IV_WINDOW entries.
[[gnu::noinline]] bool replay_copy(uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset) {
  const uint64_t salt = interp_replay_salt();
  if (salt != iv_salt) {
    iv_salt = salt;
    iv_rp = 0;
  }
  const uint32_t stop = iv_rp + IV_WINDOW < iv_n ? iv_rp + IV_WINDOW : iv_n;
  for (uint32_t k = iv_rp; k < stop; k++) {
    const iv_entry &e = iv_log[k];
    if (e.address != address || e.length != length) continue;
    iv_rp = k + 1;
    ivc_rec &c = ivc[e.buffer];
    if (c.serial != iv_serial) return false;
    c.last_use = vk_pending_seq();
    tot.iv_binds++;
    *buffer = c.buffer;
    *offset = e.offset;
    return true;
  }
  tot.iv_missed++;
  return false;
}

bool new_buffer(ivc_rec &c) {
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = IVC_SIZE;
  bi.usage = VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo ai{};
  ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
  ai.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  VmaAllocationInfo info{};
  if (vmaCreateBuffer(g_vk.vma, &bi, &ai, &c.buffer, &c.alloc, &info) != VK_SUCCESS) {
    RT_LOG_CAPPED(4, dlog, "interpolation copy buffer of %llu bytes failed: replays read the live vertex data\n",
                  (unsigned long long)IVC_SIZE);
    c = ivc_rec{};
    return false;
  }
  c.mapped = static_cast<uint8_t *>(info.pMappedData);
  c.capacity = IVC_SIZE;
  return true;
}

// The copy buffer this range goes into, or -1 for no copy.
int choose_buffer(uint64_t length, uint64_t serial) {
  if (iv_active >= 0) {
    const ivc_rec &a = ivc[iv_active];
    if (a.serial == serial && a.used + length + 256 <= a.capacity) return iv_active;
  }
  const uint64_t done = vk_completed_seq();
  for (int i = 0; i < nivc; i++) {
    ivc_rec &c = ivc[i];
    if (c.serial != serial && c.last_use <= done && c.capacity >= length) {
      c.used = 0;
      c.serial = serial;
      return i;
    }
  }
  if (nivc >= IVC_MAX) return -1;
  ivc_rec &c = ivc[nivc];
  if (!new_buffer(c)) return -1;
  c.serial = serial;
  return nivc++;
}

void interp_copy(uint64_t address, uint64_t length) {
  if (length == 0 || length > IV_MAX_COPY || !geo_copy_on() || !g_interp_log || g_interp_replaying ||
      interp_wanted() != 2)
    return;
  if (length > IV_POOL_CHECK && (nvn_pool_flags_at(address) & 0x13) != 0x12) return;
  const uint64_t serial = g_interp_serial;
  if (serial != iv_serial) {
    iv_n = 0;
    iv_serial = serial;
  }
  const int b = choose_buffer(length, serial);
  if (b < 0) return;
  iv_active = b;
  ivc_rec &c = ivc[b];
  const uint64_t at = (c.used + 255) & ~uint64_t{255};
  if (at + length > c.capacity) return;
  memcpy(c.mapped + at, reinterpret_cast<const void *>(address), length);
  c.used = at + length;
  c.last_use = vk_pending_seq();
  if (iv_n == iv_cap) {
    const uint32_t cap = iv_cap ? iv_cap * 2 : 1024;
    void *grown = realloc(iv_log, sizeof(iv_entry) * cap);
    if (!grown) return;
    iv_log = static_cast<iv_entry *>(grown);
    iv_cap = cap;
  }
  iv_log[iv_n++] = {address, length, at, uint32_t(b), 0};
  tot.iv_copies++;
  tot.iv_bytes += length;
}

// The heap's own answer: the vertex cache first, then the whole-heap import
// or, in lazy mode, the chunk holding the range (a range across two chunks
// has no buffer of its own and is copied).
bool heap_direct(uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset, bool *cached) {
  const gmem_mode_id mode = gmem_mode();
  const uint64_t off = address - GMEM_BASE;
  if (mode == GMEM_MODE_LAZY) {
    if (length == 0 || off >= GMEM_SIZE || length > GMEM_SIZE - off) return false;
    const int shift = gc_chunk_shift();
    if (!shift || (off >> shift) != ((off + length - 1) >> shift)) return false;
    if (!gmem_covers(off, length)) return false;
    if (vcache_lookup(address, length, buffer, offset)) {
      *cached = true;
      return true;
    }
    const int chunk = int(off >> shift);
    const VkBuffer b = gc_buffer(chunk);
    if (!b) return false;
    *buffer = b;
    *offset = off - (uint64_t(chunk) << shift);
    return true;
  }
  if (mode != GMEM_MODE_ONE_BUFFER && mode != GMEM_MODE_WINDOWS) return false;
  if (off >= GMEM_SIZE || length > GMEM_SIZE - off) return false;
  // A cache hit has had the heap cover the range's whole pages, so the
  // range itself needs asking only on a miss.
  if (vcache_lookup(address, length, buffer, offset)) {
    *cached = true;
    return true;
  }
  // Covering imports the heap again when the game's heap grew past it.
  if (!gmem_covers(off, length) || !gmem_buf) return false;
  *buffer = gmem_buf;
  *offset = off;
  return true;
}

// Recent cache hits, by range: a draw binds the same few vertex and index
// ranges over and over within a submission, and while the cache's stamp is
// the one taken after the hit its answer cannot differ (see vc_stamp). Only
// the modes where the cache is asked before anything else keep hits here:
// in lazy mode the chunk checks before the lookup must run every time.
// One line a slot, and slots enough that a scene's few hundred ranges
// rarely share one (256 slots lost a third of a 200-range frame's hits).
struct alignas(64) gd_memo {
  uint64_t address, length;
  vc_stamp stamp;
  VkBuffer buffer;
  VkDeviceSize offset;
};
constexpr int kMemoBits = 12;
gd_memo memo[1u << kMemoBits];

inline gd_memo &memo_slot(uint64_t address, uint64_t length) {
  const uint64_t h = (address ^ (length << 40)) * 0x9e3779b97f4a7c15ull;
  return memo[h >> (64 - kMemoBits)];
}

}  // namespace

namespace {

// A range the memo does not hold: the mirror's or the heap's answer, kept
// in `m` when the cache gave it. Out of line so that the memo's hit path
// stays a leaf without the slow path's register saves.
[[gnu::noinline]] bool direct_answer(int k, uint64_t address, uint64_t length, VkBuffer *buffer,
                                     VkDeviceSize *offset, gd_memo &m) {
  bool cached = false;
  // The mirror holds only the ranges the GPU writes (its slots); other
  // vertex data is copied.
  if (gmir_on() ? !gmir_slot_range(address, length, buffer, offset)
                : !heap_direct(address, length, buffer, offset, &cached))
    return false;
  tot.in_place[k]++;
  if (cached) {
    tot.from_cache[k]++;
    if (gmem_mode() != GMEM_MODE_LAZY) m = {address, length, vc_stamp_now(), *buffer, *offset};
  }
  interp_copy(address, length);
  return true;
}

}  // namespace

bool guest_direct(int kind, uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset) {
  if (address >= GMEM_BASE && g_interp_replaying && g_interp_serial == iv_serial &&
      replay_copy(address, length, buffer, offset))
    return true;
  if (address < GMEM_BASE || copy_all()) return false;
  bind_note(kind == GD_INDEX ? BIND_INDEX : BIND_VERTEX, address, length);
  const int k = kind == GD_INDEX ? 1 : 0;
  gd_memo &m = memo_slot(address, length);
  // With the cache off the memo holds nothing current: its line is not read.
  if (vc_state <= 0 || !(m.address == address && m.length == length && vc_stamp_current(m.stamp)))
    return direct_answer(k, address, length, buffer, offset, m);
  vc_count_hit();
  tot.in_place[k]++;
  tot.from_cache[k]++;
  // Outside a recorded frame (the common case) the hit makes no call.
  if (g_interp_log) interp_copy(address, length);
  *buffer = m.buffer;
  *offset = m.offset;
  return true;
}

void gd_note_copied(int kind, uint64_t bytes) { tot.copied[kind == GD_INDEX ? 1 : 0] += bytes; }

gd_totals gd_totals_now(void) {
  gd_totals t = tot;
  t.nivc = nivc;
  return t;
}

namespace {

// Interval counters: what the totals grew by since the previous take.
void stats_take(vk_exec_stats *out) {
  static uint64_t heap_before = 0;
  vc_interval c{};
  vc_stats_take(&c);
  const uint64_t heap = tot.in_place[0] + tot.in_place[1] - tot.from_cache[0] - tot.from_cache[1];
  out->vc_hits = c.hits;
  out->vc_in_place = heap - heap_before;
  heap_before = heap;
  out->vc_copied_mb = double(c.copied) / 1048576.0;
  out->vc_queries = c.queries;
  out->vc_query_ms = double(c.scan_ns) / 1e6;
  out->vc_pages = c.scan_pages;
  // The heap's chunks, when it is bound in chunks: those imported now, and
  // the shader misses and the uniform buffers' pointer scans since the last
  // take (their counters only grow).
  static uint64_t misses_before = 0, scans_before = 0, scan_bytes_before = 0, skipped_before = 0;
  const int shift = gc_chunk_shift();
  if (shift) {
    int imported = 0;
    for (int i = 0; i < gc_count(); i++) imported += gc_buffer(i) != VK_NULL_HANDLE;
    out->heap_chunks = imported;
    out->heap_chunk_mb = (uint64_t(imported) << shift) >> 20;
    out->heap_misses = stat_gc_misses - misses_before;
    out->heap_lazy = gmem_mode() == GMEM_MODE_LAZY;
    out->pointer_scans = prof_scan_calls - scans_before;
    out->pointer_scan_mb = double(prof_scan_bytes - scan_bytes_before) / 1048576.0;
    out->pointer_skipped = prof_scan_skipped - skipped_before;
  }
  misses_before = stat_gc_misses;
  scans_before = prof_scan_calls;
  scan_bytes_before = prof_scan_bytes;
  skipped_before = prof_scan_skipped;
}

struct hooks {
  hooks() { exec_stats_add_take(stats_take); }
} g_hooks;

}  // namespace

void renderer_interp_geo_stats(uint64_t *binds, uint64_t *rewritten, uint64_t *missed) {
  static uint64_t binds_before = 0, missed_before = 0;
  *binds = tot.iv_binds - binds_before;
  *rewritten = 0;
  *missed = tot.iv_missed - missed_before;
  binds_before = tot.iv_binds;
  missed_before = tot.iv_missed;
}
