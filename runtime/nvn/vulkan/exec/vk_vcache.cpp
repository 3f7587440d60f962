// The vertex cache (see vk_vcache.h).
#include "nvn/vulkan/exec/vk_vcache.h"

#include <vk_mem_alloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(clog, "[vk] ")

vc_page_source vc_pages = {nullptr, nullptr, nullptr, nullptr, nullptr};
uint64_t vc_gen = 1, vc_cum_hits = 0;
int vc_state = -1;
uint64_t prof_vc_hits = 0, prof_vc_bypass = 0, prof_vc_copied = 0, prof_vc_queries = 0, prof_vc_scan_pages = 0,
         prof_vc_scan_ns = 0;

namespace {

constexpr uint64_t kPage = 4096;

// One cache line each: a lookup's probe reads one line an entry.
struct alignas(64) vc_entry {
  uint64_t start, end;  // page-aligned heap offsets
  uint64_t last_use;    // the submission that used it last (submit_seq + 1 then)
  uint32_t copy_gen;    // page generation of the last copy; 0 never copied
  int32_t epoch;        // the GPU-mark epoch its flag was computed at
  VkBuffer buffer;
  VmaAllocation alloc;
  uint8_t gpu_written;
  uint8_t epoch_valid;
};
struct vc_dead_rec {
  VkBuffer buffer;
  VmaAllocation alloc;
  uint64_t last_use;
};

vc_entry vc_tab[VC_SLOTS];
uint64_t vc_bytes = 0;
int32_t vc_pend[VC_SLOTS];
int vc_npend = 0;
vc_dead_rec vc_dead[VC_DEAD];
int vc_ndead = 0;
uint64_t cum_bypass = 0, cum_copied = 0, cum_flushes = 0;

// Pages reported written to a caller on another thread (the overlap probe
// runs on whichever thread asks first), applied by the next flush.
constexpr int kNoted = 64;
std::mutex noted_lock;
uint64_t noted[kNoted];
int nnoted = 0;
bool noted_overflow = false;
std::atomic<bool> noted_any{false};

// Entries holding a noted page are copied whole at this flush.
void apply_noted(void) {
  if (!noted_any.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(noted_lock);
  for (vc_entry &e : vc_tab) {
    if (!e.buffer) continue;
    bool hit = noted_overflow;
    for (int i = 0; i < nnoted && !hit; i++) hit = noted[i] >= e.start && noted[i] < e.end;
    if (hit) e.copy_gen = 0;
  }
  nnoted = 0;
  noted_overflow = false;
  noted_any.store(false, std::memory_order_release);
}

bool vc_on(void) {
  if (vc_state >= 0) return vc_state > 0;
  const char *v = getenv("CORVHOST_VK_VCACHE");
  if (v && *v && atoi(v) == 0) {
    clog("vertex cache off (CORVHOST_VK_VCACHE=0)\n");
    vc_state = 0;
    return false;
  }
  if (!vc_pages.ready || !vc_pages.ready()) {
    clog("vertex cache off: no page write tracking\n");
    vc_state = 0;
    return false;
  }
  vc_state = 1;
  return true;
}

uint32_t first_slot(uint64_t start, uint64_t end) {
  const uint64_t h = (start * 0x9e3779b97f4a7c15ull) ^ (end * 0xc2b2ae3d27d4eb4full);
  return uint32_t((h ^ (h >> 32)) & 0xFFFF) & (VC_SLOTS - 1);
}

void destroy(VkBuffer b, VmaAllocation a) {
  if (b) vmaDestroyBuffer(g_vk.vma, b, a);
}

void vc_free_dead(bool all) {
  if (!vc_ndead) return;
  const uint64_t done = all ? 0 : vk_completed_seq();
  int kept = 0;
  for (int i = 0; i < vc_ndead; i++) {
    const vc_dead_rec &d = vc_dead[i];
    if (all || d.last_use <= done)
      destroy(d.buffer, d.alloc);
    else
      vc_dead[kept++] = d;
  }
  vc_ndead = kept;
}

// The entry's buffer goes to the dead list (destroyed once the GPU passed
// its last use); false when the list stays full even after waiting.
bool vc_drop(int i) {
  if (vc_ndead >= VC_DEAD) {
    wait_why = "vertex cache dead list";
    vk_wait_seq(submit_seq.load(std::memory_order_relaxed));
    vc_free_dead(false);
    if (vc_ndead >= VC_DEAD) return false;
  }
  vc_entry &e = vc_tab[i];
  vc_gen++;
  vc_dead[vc_ndead++] = {e.buffer, e.alloc, e.last_use};
  vc_bytes -= e.end - e.start;
  e = vc_entry{};
  return true;
}

// The live entry used longest ago, and not by the submission being recorded;
// -1 when none is.
int oldest_entry(uint64_t now) {
  int best = -1;
  for (int i = 0; i < VC_SLOTS; i++) {
    const vc_entry &e = vc_tab[i];
    if (e.buffer && e.last_use < now && (best < 0 || e.last_use < vc_tab[best].last_use)) best = i;
  }
  return best;
}

bool make_buffer(vc_entry &e) {
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = e.end - e.start;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  const VkResult r = vmaCreateBuffer(g_vk.vma, &bi, &ai, &e.buffer, &e.alloc, nullptr);
  if (r == VK_SUCCESS) return true;
  RT_LOG_CAPPED(4, clog, "vertex cache: a buffer of %llu bytes failed (%d): the range is bound from the heap\n",
                (unsigned long long)bi.size, int(r));
  e.buffer = VK_NULL_HANDLE;
  e.alloc = nullptr;
  return false;
}

// A miss: the entry for [start, end) in `empty` (or a slot freed for it);
// its index, or -1 to decline.
int vc_insert(uint64_t start, uint64_t end, int empty, int oldest, uint64_t now) {
  if (vc_npend >= VC_SLOTS) return -1;
  vc_gen++;
  if (vc_ndead) vc_free_dead(false);
  if (empty < 0) {
    if (oldest < 0 || !vc_drop(oldest)) return -1;
    empty = oldest;
  }
  const uint64_t size = end - start;
  while (vc_bytes + size > VC_MAX_BYTES) {
    const int o = oldest_entry(now);
    if (o < 0 || !vc_drop(o)) return -1;
  }
  vc_entry &e = vc_tab[empty];
  e = vc_entry{};
  e.start = start;
  e.end = end;
  if (!make_buffer(e)) {
    e = vc_entry{};
    return -1;
  }
  vc_bytes += size;
  return empty;
}

// One write-watch query over [start, end) of the heap; the new generation
// goes to *gen. False when the tracking could not answer.
bool query(uint64_t start, uint64_t end, uint32_t *gen) {
  const uint64_t t0 = plat_now_ns();
  uint32_t g = 0;
  const int r = vc_pages.written(GMEM_BASE + start, end - start, 0, &g, false);
  prof_vc_scan_ns += plat_now_ns() - t0;
  prof_vc_queries++;
  prof_vc_scan_pages += (end - start) / kPage;
  if (r < 0) return false;
  if (g > *gen) *gen = g;
  return true;
}

// The copies that bring one entry up to date: every page written since its
// last copy, adjacent pages joined; past VC_REGIONS regions, all of it.
uint32_t entry_regions(const vc_entry &e, bool whole, VkBufferCopy *out) {
  const uint64_t size = e.end - e.start;
  if (whole || e.copy_gen == 0) {
    out[0] = {e.start, 0, size};
    return 1;
  }
  // Nothing written since the last copy: the common case, one pass.
  if (vc_pages.seen(GMEM_BASE + e.start, size, e.copy_gen) == 0) return 0;
  uint32_t n = 0;
  for (uint64_t at = e.start; at < e.end; at += kPage) {
    if (vc_pages.seen(GMEM_BASE + at, kPage, e.copy_gen) == 0) continue;
    if (n > 0 && out[n - 1].srcOffset + out[n - 1].size == at) {
      out[n - 1].size += kPage;
      continue;
    }
    if (n == VC_REGIONS) {
      out[0] = {e.start, 0, size};
      return 1;
    }
    out[n++] = {at, at - e.start, kPage};
  }
  return n;
}

}  // namespace

int vcache_lookup(uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset) {
  if (!vc_on()) return 0;
  if (!length || length > VC_MAX_RANGE || address < GMEM_BASE) return 0;
  const gmem_mode_id mode = gmem_mode();
  if (mode != GMEM_MODE_ONE_BUFFER && mode != GMEM_MODE_WINDOWS && mode != GMEM_MODE_LAZY) return 0;
  const uint64_t off = address - GMEM_BASE;
  if (off >= GMEM_SIZE || length > GMEM_SIZE - off) return 0;
  const uint64_t start = off & ~(kPage - 1);
  const uint64_t end = (off + length + kPage - 1) & ~(kPage - 1);

  const uint64_t now = submit_seq.load(std::memory_order_relaxed) + 1;
  const uint32_t first = first_slot(start, end);
  int found = -1, empty = -1, oldest = -1;
  for (int k = 0; k < VC_PROBE; k++) {
    const int i = int((first + uint32_t(k)) & (VC_SLOTS - 1));
    const vc_entry &e = vc_tab[i];
    if (!e.buffer) {
      if (empty < 0) empty = i;
      continue;
    }
    if (e.start == start && e.end == end) {
      found = i;
      break;
    }
    if (e.last_use < now && (oldest < 0 || e.last_use < vc_tab[oldest].last_use)) oldest = i;
  }
  // The heap reaches a range with an entry already (what it covers only
  // grows until the reset, which empties the table): only a new entry's
  // range is asked.
  if (found < 0) {
    if (!gmem_covers(start, end - start)) return 0;
    found = vc_insert(start, end, empty, oldest, now);
  }
  if (found < 0) return 0;

  vc_entry &e = vc_tab[found];
  const int32_t epoch = int32_t(*vc_pages.epoch);
  if (!e.epoch_valid || e.epoch != epoch) {
    // The GPU marked new pages since the flag was computed: the marks say
    // whether any is the entry's (no write-watch query, which would cost a
    // system call and re-protect the pages, per entry per storing draw).
    e.gpu_written = vc_pages.gpu_marked(GMEM_BASE + start, end - start);
    e.epoch = epoch;
    e.epoch_valid = 1;
  }
  if (e.gpu_written) {
    prof_vc_bypass++;
    cum_bypass++;
    return 0;
  }
  if (e.last_use != now) {
    e.last_use = now;
    vc_pend[vc_npend++] = found;
  }
  vc_count_hit();
  *buffer = e.buffer;
  *offset = off - start;
  return 1;
}

void vc_flush(void) {
  if (!vc_npend) return;
  apply_noted();
  std::sort(vc_pend, vc_pend + vc_npend,
            [](int32_t a, int32_t b) { return vc_tab[a].start < vc_tab[b].start; });
  cum_flushes++;
  // Queries over groups of nearby entries; each raises the generation of the
  // pages it reports, and the entries copied now take the newest one.
  uint32_t gen = 0;
  static bool blind[VC_SLOTS];
  for (int i = 0; i < vc_npend;) {
    uint64_t gs = vc_tab[vc_pend[i]].start, ge = vc_tab[vc_pend[i]].end;
    int j = i + 1;
    while (j < vc_npend && vc_tab[vc_pend[j]].start <= ge + VC_GROUP_GAP) {
      ge = std::max(ge, vc_tab[vc_pend[j]].end);
      j++;
    }
    const bool ok = query(gs, ge, &gen);
    for (int k = i; k < j; k++) blind[k] = !ok;
    i = j;
  }
  if (!gen) {
    uint32_t g = 0;
    vc_pages.written(GMEM_BASE, kPage, 0, &g, false);
    gen = g;
  }
  VkCommandBuffer cmd = vk_upload_cmd();
  VkBufferCopy regions[VC_REGIONS];
  for (int k = 0; k < vc_npend; k++) {
    vc_entry &e = vc_tab[vc_pend[k]];
    const uint32_t n = entry_regions(e, blind[k], regions);
    if (n) {
      gmem_copy(cmd, e.buffer, regions, n, 0);
      for (uint32_t r = 0; r < n; r++) {
        prof_vc_copied += regions[r].size;
        cum_copied += regions[r].size;
      }
    }
    e.copy_gen = gen;
  }
  vc_npend = 0;
}

void vc_mark_written_pages(const uint64_t *pages, int64_t count) {
  std::lock_guard<std::mutex> hold(noted_lock);
  for (int64_t p = 0; p < count; p++) {
    if (pages[p] < GMEM_BASE || pages[p] >= GMEM_BASE + GMEM_SIZE) continue;
    if (nnoted < kNoted)
      noted[nnoted++] = pages[p] - GMEM_BASE;
    else
      noted_overflow = true;
    noted_any.store(true, std::memory_order_release);
  }
}

void vc_set_on(bool on) {
  vc_gen++;
  vc_state = on ? -1 : 0;
  if (on) vc_on();
}

void vc_reset(void) {
  {
    std::lock_guard<std::mutex> hold(noted_lock);
    nnoted = 0;
    noted_overflow = false;
    noted_any.store(false);
  }
  for (vc_entry &e : vc_tab) {
    destroy(e.buffer, e.alloc);
    e = vc_entry{};
  }
  vc_free_dead(true);
  vc_gen++;
  vc_bytes = 0;
  vc_npend = 0;
}

vc_totals vc_totals_now(void) {
  vc_totals t{};
  t.hits = vc_cum_hits;
  t.bypass = cum_bypass;
  t.copied = cum_copied;
  t.flushes = cum_flushes;
  for (const vc_entry &e : vc_tab) t.live += e.buffer ? 1 : 0;
  t.bytes = vc_bytes;
  t.dead = uint64_t(vc_ndead);
  return t;
}

void vc_stats_take(vc_interval *out) {
  *out = {prof_vc_hits, prof_vc_bypass, prof_vc_copied, prof_vc_queries, prof_vc_scan_pages, prof_vc_scan_ns};
  prof_vc_hits = prof_vc_bypass = prof_vc_copied = prof_vc_queries = prof_vc_scan_pages = prof_vc_scan_ns = 0;
}
