// Page write tracking over the guest heap (see vk_pages.h).
#include "nvn/vulkan/exec/vk_pages.h"

#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "platform/plat_mem.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(tlog, "[vk] ")

uint64_t vc_epoch = 0;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPages = GMEM_SIZE / kPage;
constexpr int kQueryPages = 4096;

int pt_state = -1;  // -1 undecided
// Generation of the last write seen per page. Zero means none seen, so a query with since 0 asks
// about every write recorded so far.
uint32_t *vc_page_gen = nullptr;
uint8_t *vc_page_gpu = nullptr;
uint32_t vc_gen = 0;
uint64_t pages_list[kQueryPages];

// Runs the probe once and keeps the answer in pt_state; a failed probe also stays decided. Both
// tables exist only after this returned true, so their readers call it first.
bool decide(void) {
  if (pt_state >= 0) return pt_state > 0;
  uint64_t page = 0, granularity = 0;
  const int64_t n = plat_written_pages(0x730ffff000ull, kPage, &page, 1, &granularity);
  // The tables hold one entry per 4096 bytes, so a watch reporting in another page size could not
  // be mapped onto them.
  if (n < 0 || granularity != kPage) {
    tlog("no page write tracking (%d, page %llu)\n", int(n), (unsigned long long)granularity);
    pt_state = 0;
    return false;
  }
  vc_page_gen = static_cast<uint32_t *>(calloc(kPages, sizeof *vc_page_gen));
  vc_page_gpu = static_cast<uint8_t *>(calloc(kPages, 1));
  if (!vc_page_gen || !vc_page_gpu) rt_fatal_msg("[vk] out of memory for the page write generations\n");
  vc_gen = 1;
  // The probe reset the page's mark: a write it saw stays visible.
  if (n > 0) vc_page_gen[kPages - 1] = vc_gen;
  pt_state = 1;
  return true;
}

// The heap pages [first, last] of a range, or false for a range the tracking
// cannot answer.
bool page_span(uint64_t address, uint64_t length, uint64_t *first, uint64_t *last) {
  if (!length || address < GMEM_BASE) return false;
  uint64_t end;
  // A range may end exactly at the heap's end. Taking the last page from end - 1 keeps an
  // untouched page out: offset 4095 with length 2 gives pages 0 to 1, offset 0 with length 4096
  // gives page 0 alone.
  if (__builtin_add_overflow(address, length, &end) || end > GMEM_BASE + GMEM_SIZE) return false;
  *first = (address - GMEM_BASE) / kPage;
  *last = (end - 1 - GMEM_BASE) / kPage;
  return true;
}

// A GPU mark outranks the generations: one marked page makes the answer -1 even if another page is
// known to be written.
int compare(uint64_t first, uint64_t last, uint32_t since, bool check_gpu) {
  if (check_gpu)
    for (uint64_t p = first; p <= last; p++)
      if (vc_page_gpu[p]) return -1;
  for (uint64_t p = first; p <= last; p++)
    if (vc_page_gen[p] > since) return 1;
  return 0;
}

}  // namespace

bool pt_init(void) { return decide(); }

// Asking the watch resets its marks, so what it reports is stored as generations for other
// callers. If one caller kept 5 and another's query raises a page to 6, the first still finds 6 >
// 5 later.
int pages_written(uint64_t address, uint64_t length, uint32_t since, uint32_t *out, bool check_gpu) {
  uint64_t first, last;
  if (!page_span(address, length, &first, &last) || !decide()) return -1;
  const uint64_t base = GMEM_BASE + first * kPage, size = (last - first + 1) * kPage;
  uint64_t granularity = 0;
  const int64_t n = plat_written_pages(base, size, pages_list, kQueryPages, &granularity);
  if (n < 0) return -1;
  const uint32_t gen = ++vc_gen;
  // A full list cannot be told from one that was cut short, so the whole span counts as written.
  if (n >= kQueryPages) {
    for (uint64_t p = first; p <= last; p++) vc_page_gen[p] = gen;
  } else {
    for (int64_t i = 0; i < n; i++) {
      const uint64_t p = (pages_list[i] - GMEM_BASE) / kPage;
      if (p < kPages) vc_page_gen[p] = gen;
    }
  }
  // Pages reported just now carry this same generation, and compare() tests with >, so a caller
  // passing it back later sees only newer writes.
  if (out) *out = gen;
  return compare(first, last, since, check_gpu);
}

int vk_pages_changed(uint64_t address, uint64_t length, uint32_t since, uint32_t *out) {
  return pages_written(address, length, since, out, true);
}

int pages_seen_written(uint64_t address, uint64_t length, uint32_t since) {
  uint64_t first, last;
  if (!page_span(address, length, &first, &last) || !decide()) return -1;
  return compare(first, last, since, false);
}

bool pages_gpu_marked(uint64_t address, uint64_t length) {
  uint64_t first, last;
  if (!page_span(address, length, &first, &last) || !decide()) return false;
  for (uint64_t p = first; p <= last; p++)
    if (vc_page_gpu[p]) return true;
  return false;
}

int pages_seen_runs(uint64_t address, uint64_t length, uint32_t since, pt_run *runs, int capacity) {
  uint64_t first, last;
  if (capacity < 1 || !page_span(address, length, &first, &last) || !decide()) return -1;
  const uint64_t end = address + length;
  int n = 0;
  for (uint64_t p = first; p <= last; p++) {
    if (vc_page_gen[p] <= since) continue;
    const uint64_t page = GMEM_BASE + p * kPage;
    const uint64_t s = page > address ? page : address, e = page + kPage < end ? page + kPage : end;
    // Written neighbours join here. For offset 0x100, length 0x2000, with pages 0 and 1 written,
    // [0x100, 0x1000) grows to [0x100, 0x2000).
    if (n > 0 && runs[n - 1].end == s) {
      runs[n - 1].end = e;
    } else if (n == capacity) {
      runs[n - 1].end = end;
      break;
    } else {
      runs[n++] = {s, e};
    }
  }
  return n;
}

void vc_mark_sbufs(const st_range storage[ST_STORAGE_SLOTS]) {
  const bool tracked = decide();
  for (int s = 0; s < ST_STORAGE_SLOTS; s++) {
    const st_range &b = storage[s];
    if (!b.size || b.address < GMEM_BASE || b.address >= GMEM_BASE + GMEM_SIZE) continue;
    uint64_t end = b.address + b.size;
    // A binding running past the heap, or whose end wraps, is cut at the heap's end so the page
    // loop stays inside the table.
    if (end > GMEM_BASE + GMEM_SIZE || end < b.address) end = GMEM_BASE + GMEM_SIZE;
    if (tracked) {
      for (uint64_t p = (b.address - GMEM_BASE) / kPage; p <= (end - 1 - GMEM_BASE) / kPage; p++) vc_page_gpu[p] = 1;
      // Tells the vertex cache to recompute its entries' GPU flags from the marks.
      vc_epoch++;
    }
    // Independent of page tracking: the range is kept with its submission's number, by which
    // gw_inv_retire later drops it.
    if (heap_cc > 0) {
      std::lock_guard<std::mutex> hold(gw_inv_lock);
      if (ngw_inv < GW_INV_MAX) gw_inv[ngw_inv++] = {b.address, end, vk_pending_seq()};
    }
  }
}

void pt_reset(void) {
  if (vc_page_gpu) memset(vc_page_gpu, 0, kPages);
  std::lock_guard<std::mutex> hold(gw_inv_lock);
  ngw_inv = 0;
}

namespace {

// Texture change detection asks the write watch first.
struct watch_for_uploads {
  // Runs during static initialization, so the hooks are set without an explicit call.
  watch_for_uploads() {
    vk_upload_pages_changed = vk_pages_changed;
    vk_upload_pages_runs = pages_seen_runs;
  }
} g_watch_for_uploads;

}  // namespace
