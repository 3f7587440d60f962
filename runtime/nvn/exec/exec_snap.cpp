// Storage snapshots and the storage ring (see exec_snap.h).
#include "nvn/exec/exec_snap.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/kernel/kernel_objects.h"
#include "nvn/exec/exec_bind_note.h"
#include "nvn/exec/exec_interp.h"
#include "nvn/exec/exec_pools.h"
#include "nvn/records/program_records.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_gmir.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/plat_mem.h"
#include "core/fatal/rt_diag.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(vlog, "[vk] ")
RT_LOG_DEFINE(slog, "[snap] ")

uint64_t snap_base = 0;
int snap_half = 0;
uint64_t snap_off = 0;
uint64_t snap_half_seq[2] = {0, 0};
rs_record rs_tab[RS_TAB];
int nrs = 0;
uint64_t rs_store_frame[RS_TAB];
st_range sb_eff[ST_STAGES][ST_STORAGE_SLOTS];
uint8_t sb_eff_on = 0;
csw_entry csw_tab[CSW_TAB];
int ncsw = 0;
uint8_t st_cs_stores = 0;

namespace {

using ull = unsigned long long;

// -1 undecided, 0 off, 1 on.
int g_on = -1;
uint32_t snap_gen = 1;
int32_t rs_level_gen = 0;
char last_level[64];
uint64_t last_release = 0;
int small_logs = 0, big_logs = 0, too_large_logs = 0, ring_full_logs = 0, remade_logs = 0;
bool grew_logged = false, short_span_logged = false;
int watch_state = -1;  // -1 undecided
const char *watch_why = "";

constexpr uint64_t HASH_START = 0x14650fb0739d0383ull, HASH_PRIME = 0x100000001b3ull;

uint64_t frame_now(void) { return renderer_exec_frame(); }

// FNV-1a over whole 8-byte words.
uint64_t words_hash(uint64_t address, uint64_t length) {
  uint64_t h = HASH_START;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(address);
  for (uint64_t i = 0; i + 8 <= length; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * HASH_PRIME;
  }
  return h;
}

uint64_t round256(uint64_t n) { return (n + 0xFF) & ~0xFFull; }

// The extent a record's copy takes in the ring.
uint64_t copy_extent(const rs_record &r) { return round256(r.baseline ? r.length * 2 : r.length); }

bool log_wanted(const rs_record &r, const char *text) {
  if (r.use & RS_USE_STORES) return strncmp(text, "new", 3) != 0 && small_logs++ <= 99999;
  if (r.length >= 2040) return big_logs++ <= 99999;
  return small_logs++ < 200;
}

void rs_log(const rs_record &r, const char *text, bool compute, uint64_t frame) {
  if (log_wanted(r, text))
    slog("%llx+%llu %s (%s bind, frame %llu)\n", ull(r.address), ull(r.length), text, compute ? "compute" : "draw",
         ull(frame));
}

bool watch_on(void) {
  if (watch_state >= 0) return watch_state != 0;
  const char *e = getenv("CORVHOST_OVERLAP_WATCH");
  if (e && *e && atoi(e) == 0) {
    watch_state = 0;
    vlog("storage write watch %s (compute-bound ranges copied once the OS's page write tracking sees a CPU write; "
         "no page protection)\n",
         "off (CORVHOST_OVERLAP_WATCH=0)");
  } else if (pt_init()) {
    uint32_t gen = 0;
    pages_written(GHEAP_BASE, snap_base, 0, &gen, false);
    watch_state = 1;
    vlog("storage write watch %s (compute-bound ranges copied once the OS's page write tracking sees a CPU write; "
         "no page protection)\n",
         "on");
  } else {
    watch_state = 0;
    vlog("storage write watch off: no page write tracking%s (the hash probe instead)\n", "");
  }
  return watch_state != 0;
}

constexpr uint64_t PAGE = 4096;
uint64_t page_down(uint64_t a) { return a & ~(PAGE - 1); }
uint64_t page_up(uint64_t a) { return (a + PAGE - 1) & ~(PAGE - 1); }

// Whether the record's whole pages (those no other range can share) were
// written since `since`; false when it has none.
bool whole_pages_written(uint64_t address, uint64_t length, uint32_t since) {
  const uint64_t lo = page_up(address), hi = page_down(address + length);
  return lo < hi && pages_seen_written(lo, hi - lo, since) == 1;
}

// Whether a compute range shorter than 256 bytes other than `self` lies on
// the page at `page`: the CPU's writes there may be that range's.
bool small_range_on(uint64_t page, const rs_record *self) {
  for (int i = 0; i < nrs; i++) {
    const rs_record &o = rs_tab[i];
    if (&o != self && o.by_compute && o.length < 256 && o.address < page + PAGE && page < o.address + o.length)
      return true;
  }
  return false;
}

// Set by the last watch check: the record's whole inner pages were written.
bool g_inner_written = false;

// Piece i of the record (0 the first partial page, 1 the inner pages up to
// 4 KiB, 2 the last partial page); empty when the range has no such piece.
void piece_of(const rs_record &r, int i, uint64_t *at, uint64_t *len) {
  const uint64_t a = r.address, e = r.address + r.length;
  uint64_t lo = 0, hi = 0;
  if (i == 0) {
    lo = a;
    hi = a == page_down(a) ? a : std::min(page_up(a), e);
  } else if (i == 1) {
    lo = page_up(a);
    hi = std::max(lo, std::min(page_down(e), lo + PAGE));
  } else {
    lo = std::max(page_down(e), a);
    hi = e == page_down(e) ? lo : e;
    if (lo < page_up(a)) lo = hi;  // one partial page only: it is the first
  }
  *at = lo;
  *len = hi > lo ? hi - lo : 0;
}

// A range the CPU does not write may still change: the GPU's stores reach it
// in place. Each piece whose bytes changed with no CPU write on its pages is
// marked GPU-written, so that the CPU's writes beside it on a shared page
// are not taken for writes of the range.
void detect_gpu_pieces(rs_record &r, uint32_t since) {
  static const char *const names[3] = {"first page", "inner pages", "last page"};
  for (int i = 0; i < 3; i++) {
    if (r.gpu_pieces >> i & 1) continue;
    uint64_t at, len;
    piece_of(r, i, &at, &len);
    if (!len) continue;
    const uint64_t h = words_hash(at, len);
    const bool had = r.checks > 1;
    if (had && h != r.piece_hash[i] &&
        pages_seen_written(page_down(at), page_up(at + len) - page_down(at), since) == 0) {
      r.gpu_pieces |= uint8_t(1u << i);
      RT_LOG_CAPPED(200, slog, "%llx+%llu GPU-written (%s: its bytes changed with no CPU write)\n", ull(r.address),
                    ull(r.length), names[i]);
    }
    r.piece_hash[i] = h;
  }
}

// Whether the CPU wrote the record's pages since its last check, counting
// only the writes that can be the range's own: 1 written, 0 not, -1 the
// tracking cannot tell. Pages a range shares with other ranges see their
// writes too; which writes count depends on how the range is used.
int watch_check(rs_record &r) {
  const uint32_t since = r.page_gen;
  const int w = pages_written(r.address, r.length, r.page_gen, &r.page_gen, false);
  r.checks++;
  g_inner_written = false;
  watch_why = "";
  if (w < 0) return -1;
  const uint64_t a = r.address, e = r.address + r.length;
  g_inner_written = w && whole_pages_written(a, r.length, since);
  if (r.use & RS_USE_STORES) {
    if (!w) return 0;
    if (g_inner_written) {
      watch_why = "a page wholly its own";
      return 1;
    }
    // The compute ranges around it (within 256 bytes, each longer than 255
    // bytes), gathered until no more join: a neighbour the CPU rewrites
    // whole explains the writes on the pages they share.
    uint64_t lo = a, hi = e;
    for (bool grew = true; grew;) {
      grew = false;
      for (int i = 0; i < nrs; i++) {
        const rs_record &o = rs_tab[i];
        if (&o == &r || !o.by_compute || o.length <= 255) continue;
        if (o.address < hi + 256 && lo < o.address + o.length + 256 && (o.address < lo || o.address + o.length > hi)) {
          lo = std::min(lo, o.address);
          hi = std::max(hi, o.address + o.length);
          grew = true;
        }
      }
    }
    for (int i = 0; i < nrs; i++) {
      const rs_record &o = rs_tab[i];
      if (&o == &r || !o.by_compute || o.length <= 255 || !o.inner_rewritten) continue;
      if (o.address < lo || o.address + o.length > hi) continue;
      if (whole_pages_written(o.address, o.length, since)) {
        watch_why = "a page of a rewritten range beside it";
        return 1;
      }
    }
    return 0;
  }
  if (r.length < 256) {
    if (w) watch_why = "a page of a small range";
    return w;
  }
  if (r.use != RS_USE_INPUT) {
    if (r.checks <= 600 && r.gpu_pieces != 7) detect_gpu_pieces(r, since);
    if (!w) return 0;
    if (g_inner_written) {
      watch_why = "a page wholly its own";
      return 1;
    }
    if (r.checks >= 3) {
      const uint64_t first = page_down(a), last = page_down(e - 1);
      if (!(r.gpu_pieces & 1) && !small_range_on(first, &r) && pages_seen_written(first, PAGE, since) == 1) {
        watch_why = "its first page, shared";
        return 1;
      }
      if (last != first && !(r.gpu_pieces & 4) && !small_range_on(last, &r) &&
          pages_seen_written(last, PAGE, since) == 1) {
        watch_why = "its last page, shared";
        return 1;
      }
    }
    return 0;
  }
  // An input: any of its pages the CPU wrote counts, unless a small compute
  // range shares the page.
  if (!w) return 0;
  for (uint64_t p = page_down(a); p < e; p += PAGE)
    if (!small_range_on(p, &r) && pages_seen_written(p, PAGE, since) == 1) {
      watch_why = "a page of an input";
      return 1;
    }
  return 0;
}

// ---- What dispatches store into ring copies, brought back.
//
// A dispatch that reads a range from its copy stores into the copy, and the
// game reads the range itself after its fence: without a way back, it would
// read the bytes from before the dispatch. Every copy that a dispatch whose
// program stores binds gets an entry: a shadow of the copy's bytes as the
// dispatch was recorded, and the submissions that bind it. Once one of them
// is done (found so after a submission, a fence wait, a sync or a flush),
// the words the GPU changed go back into the range.
//
// Which words go back: only where the GPU changed the word (the copy no
// longer holds the shadow's word) and the CPU did not (the range still holds
// it). A word the CPU rewrote after the copy was taken keeps the CPU's value:
// the CPU wrote it after the game had recorded the dispatch, for its next
// frame (why the range was copied at all), and the mirror's merge decides
// alike. Each word goes back by compare-and-swap, so a CPU store racing the
// merge wins as well; the shadow then takes the GPU's word, so that merging
// the same copy again (a later submission that binds it while this one is
// done) brings back only what changed since. A compute record's baseline
// takes the GPU's word too: a copy made again later keeps only what the GPU
// stored and no merge has brought back yet (the rest is in the range).
struct merge_entry {
  uint64_t address, length, copy;
  uint64_t baseline;   // the record's baseline of the copy, 0 none
  uint64_t first_seq;  // the oldest submission whose stores are not back yet
  uint64_t last_seq;   // the newest submission that binds the copy
  uint8_t *shadow;
};
std::mutex g_merge_lock;
std::vector<merge_entry> g_merges;  // under g_merge_lock
std::atomic<size_t> g_merge_count{0};
int merge_logs = 0, merge_room_logs = 0;

// One byte or one aligned 32-bit word of the range: back when the GPU
// changed it and the CPU did not. 1 brought back, -1 the CPU's kept, 0 the
// GPU left it.
template <typename T>
int merge_one(uint8_t *guest, const uint8_t *copy, uint8_t *shadow, uint8_t *base) {
  T g, s;
  memcpy(&g, copy, sizeof g);
  memcpy(&s, shadow, sizeof s);
  if (g == s) return 0;
  memcpy(shadow, &g, sizeof g);
  if (base) memcpy(base, &g, sizeof g);
  T expect = s;
  return __atomic_compare_exchange_n(reinterpret_cast<T *>(guest), &expect, g, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED)
             ? 1
             : -1;
}

void merge_words(merge_entry &e) {
  uint8_t *guest = reinterpret_cast<uint8_t *>(e.address);
  const uint8_t *copy = reinterpret_cast<const uint8_t *>(e.copy);
  uint8_t *sh = e.shadow;
  uint8_t *base = reinterpret_cast<uint8_t *>(e.baseline);
  const auto at = [base](uint64_t i) { return base ? base + i : nullptr; };
  uint64_t back = 0, kept = 0;
  const auto count = [&](int r, uint64_t n) {
    if (r > 0) back += n;
    if (r < 0) kept += n;
  };
  // A range need not start on a word: its first bytes go one by one, as do
  // the bytes after its last whole word.
  const uint64_t head = std::min<uint64_t>(e.length, (4 - (e.address & 3)) & 3);
  uint64_t i = 0;
  for (; i < head; i++) count(merge_one<uint8_t>(guest + i, copy + i, sh + i, at(i)), 1);
  while (i + 4 <= e.length) {
    // Most of a copy is what it was: whole blocks the GPU left are skipped.
    if (i + 64 <= e.length && memcmp(copy + i, sh + i, 64) == 0) {
      i += 64;
      continue;
    }
    const uint64_t end = std::min<uint64_t>(i + 64, e.length);
    for (; i + 4 <= end; i += 4) count(merge_one<uint32_t>(guest + i, copy + i, sh + i, at(i)), 4);
  }
  for (; i < e.length; i++) count(merge_one<uint8_t>(guest + i, copy + i, sh + i, at(i)), 1);
  if ((back || kept) && (merge_logs++ < 20 || getenv("CORVHOST_LOG_BINDS")))
    slog("%llx+%llu: %llu bytes a dispatch stored into its copy brought back, %llu the CPU rewrote since kept\n",
         ull(e.address), ull(e.length), ull(back), ull(kept));
}

// Merges every entry one of whose submissions is done; an entry whose last
// submission is done goes. Lock held.
void merge_done_locked(uint64_t completed) {
  for (size_t k = 0; k < g_merges.size();) {
    merge_entry &e = g_merges[k];
    if (e.first_seq > completed) {
      k++;
      continue;
    }
    merge_words(e);
    if (e.last_seq <= completed) {
      free(e.shadow);
      g_merges[k] = g_merges.back();
      g_merges.pop_back();
      continue;
    }
    e.first_seq = completed + 1;
    k++;
  }
  g_merge_count.store(g_merges.size(), std::memory_order_release);
}

// The dispatch being recorded binds `copy` for the range [address, +length)
// and its program stores.
void merge_note(uint64_t address, uint64_t length, uint64_t copy) {
  uint64_t baseline = 0;
  for (int i = 0; i < nrs; i++)
    if (rs_tab[i].copy == copy) baseline = rs_tab[i].baseline;
  const uint64_t seq = vk_pending_seq();
  std::lock_guard<std::mutex> hold(g_merge_lock);
  for (merge_entry &e : g_merges)
    if (e.copy == copy && e.address == address && e.length == length) {
      e.last_seq = std::max(e.last_seq, seq);
      return;
    }
  uint8_t *shadow = static_cast<uint8_t *>(malloc(length));
  if (!shadow) {
    if (merge_room_logs++ < 4)
      slog("%llx+%llu: no memory for the shadow of its copy: what the dispatch stores stays in the copy\n",
           ull(address), ull(length));
    return;
  }
  memcpy(shadow, reinterpret_cast<const void *>(copy), length);
  g_merges.push_back(merge_entry{address, length, copy, baseline, seq, seq, shadow});
  g_merge_count.store(g_merges.size(), std::memory_order_release);
}

// Before a ring half is written again: the copies in it that no record
// names any more (named ones are stepped over) and whose stores are not back
// yet are merged, after their last submission is done. False when one is
// bound by the submission being recorded: the half cannot be taken now.
bool merge_before_reuse(uint64_t lo, uint64_t hi) {
  if (!g_merge_count.load(std::memory_order_acquire)) return true;
  uint64_t need = 0;
  {
    std::lock_guard<std::mutex> hold(g_merge_lock);
    for (const merge_entry &e : g_merges) {
      if (e.copy >= hi || e.copy + e.length <= lo) continue;
      bool named = false;
      for (int i = 0; i < nrs && !named; i++) named = rs_tab[i].copy == e.copy;
      if (!named) need = std::max(need, e.last_seq);
    }
  }
  if (!need) return true;
  if (need > renderer_issued_seq()) return false;
  if (vk_completed_seq() < need) {
    wait_why = "storage snapshot ring";
    vk_wait_seq(need);
  }
  const uint64_t done = vk_completed_seq();
  std::lock_guard<std::mutex> hold(g_merge_lock);
  merge_done_locked(done);
  return true;
}

void merges_drop(void) {
  std::lock_guard<std::mutex> hold(g_merge_lock);
  for (merge_entry &e : g_merges) free(e.shadow);
  g_merges.clear();
  g_merge_count.store(0, std::memory_order_release);
}

// A copy of the record's guest bytes in the ring (compute records also get
// a baseline, to tell the GPU's writes into the old copy from the CPU's).
uint64_t rs_copy_make(rs_record &r, uint64_t hash) {
  const bool compute = r.by_compute && !r.by_draw;
  const uint64_t at = ring_take(round256(compute ? r.length * 2 : r.length));
  if (!at) return 0;
  uint8_t *dst = reinterpret_cast<uint8_t *>(at);
  const uint8_t *guest = reinterpret_cast<const uint8_t *>(r.address);
  // A merge on a waiting thread may be bringing a dispatch's stores back
  // into the range: the copy takes the range before or after it, whole.
  std::unique_lock<std::mutex> merging(g_merge_lock, std::defer_lock);
  if (g_merge_count.load(std::memory_order_acquire)) merging.lock();
  memcpy(dst, guest, r.length);
  if (compute && r.copy && r.baseline) {
    const uint8_t *old = reinterpret_cast<const uint8_t *>(r.copy), *base = reinterpret_cast<const uint8_t *>(r.baseline);
    uint64_t kept = 0;
    for (uint64_t i = 0; i < r.length; i++)
      if (old[i] != base[i] && guest[i] == base[i]) {
        dst[i] = old[i];
        kept++;
      }
    if (kept && (remade_logs++ < 20 || getenv("CORVHOST_LOG_BINDS")))
      slog("%llx+%llu remade: %llu bytes of the GPU's kept (frame %llu)\n", ull(r.address), ull(r.length), ull(kept),
           ull(frame_now()));
  }
  if (compute) {
    memcpy(dst + r.length, guest, r.length);
    r.baseline = at + r.length;
  } else {
    r.baseline = 0;
  }
  r.copy = at;
  r.hash = hash;
  r.gen = snap_gen;
  stat_snap_bytes += r.length;
  stat_snap_copies++;
  return at;
}

uint64_t copy_or_place(rs_record &r, uint64_t hash) {
  const uint64_t c = r.copy ? r.copy : rs_copy_make(r, hash);
  return c ? c : r.address;
}

// The compute slot's class: 1 the program stores into it, 0 an input, -1
// not known yet.
int compute_class(uint32_t slot) {
  if (!st_cs_stores) return 0;
  const program_host *p = st.program;
  const uint64_t code = p ? p->stages[NVN_STAGE_COMPUTE].code : 0;
  const csw_entry *e = code ? csw_find(code) : nullptr;
  if (!e) return -1;
  if (e->stored >> slot & 1) return 1;
  return e->mapped[slot] >= 8 ? 0 : -1;
}

uint8_t use_of(int cls) { return cls == 1 ? RS_USE_STORES : cls == 0 ? RS_USE_INPUT : RS_USE_UNKNOWN; }

const char *use_text(uint8_t use) {
  return use & RS_USE_STORES ? "a program stores into it" : use & RS_USE_INPUT ? "an input" : "use not known yet";
}

void level_tick(void) {
  const char *name = game_level_name();
  if (!name) name = "";
  if (strncmp(name, last_level, 63) != 0) {
    strncpy(last_level, name, 63);
    last_level[63] = 0;
    rs_level_gen++;
  }
}

void release_tick(uint64_t frame) {
  if (frame < last_release + 600 && last_release) return;
  last_release = frame ? frame : 1;
  for (int i = 0; i < nrs; i++)
    if (rs_tab[i].copy && rs_tab[i].bound_frame + 600 < frame) rs_tab[i].copy = rs_tab[i].baseline = 0;
}

rs_record *find_record(uint64_t address, uint64_t length) {
  for (int i = 0; i < nrs; i++)
    if (rs_tab[i].address == address && rs_tab[i].length == length) return &rs_tab[i];
  return nullptr;
}

void drop_record(rs_record *r) {
  const int i = int(r - rs_tab);
  rs_tab[i] = rs_tab[nrs - 1];
  rs_store_frame[i] = rs_store_frame[nrs - 1];
  nrs--;
}

// A range that a dispatch binds in place and whose program may store into
// it, overlapping [address, address + length): the GPU writes those bytes
// itself, after the CPU's copy for a draw would be taken.
const rs_record *gpu_written_in_place(uint64_t address, uint64_t length) {
  for (int i = 0; i < nrs; i++) {
    const rs_record &r = rs_tab[i];
    if (r.by_compute && r.state == RS_IN_PLACE && (r.use & (RS_USE_STORES | RS_USE_UNKNOWN)) &&
        r.address < address + length && address < r.address + r.length)
      return &r;
  }
  return nullptr;
}

// The address a bound range is read at this time.
uint64_t place(int stage, uint32_t slot, uint64_t address, uint64_t length) {
  const bool compute = stage == NVN_STAGE_COMPUTE;
  const uint64_t frame = frame_now();
  if (address < GHEAP_BASE || !length || address + length > GHEAP_BASE + snap_base) return address;
  if (length > SNAP_MAX_RANGE) {
    if (too_large_logs++ < 4) vlog("storage range %llx+%llu too large for a snapshot: read in place\n", ull(address), ull(length));
    return address;
  }
  if (snap_heap_size() > snap_base) {
    if (!grew_logged) vlog("storage snapshots off: the game's heap grew into the ring\n");
    grew_logged = true;
    g_on = 0;
    return address;
  }
  // Shaders find the copies through the heap binding: it must reach the ring.
  if (gmem_span() < snap_base + SNAP_RING_BYTES) {
    if (!short_span_logged)
      vlog("storage snapshots: the heap shaders reach ends before the ring (%llu MB): ranges read in place\n",
           ull(gmem_span() >> 20));
    short_span_logged = true;
    return address;
  }
  const uint32_t flags = nvn_pool_flags_at(address);
  if (flags == 0xFFFFFFFFu || (flags & 1)) return address;
  level_tick();
  release_tick(frame);
  if (!compute && length <= 0x10000 && (flags & 0x12) == 0x12) {
    const uint64_t at = ring_take(round256(length));
    if (!at) return address;
    memcpy(reinterpret_cast<void *>(at), reinterpret_cast<const void *>(address), length);
    stat_snap_bytes += length;
    stat_snap_copies++;
    return at;
  }
  const int cls = compute ? compute_class(slot) : -1;
  // A draw reads what a dispatch stores in place where the dispatch stores
  // it: the dispatch runs on the GPU after this copy would be taken, so a
  // copy would hold the bytes from before it (and would turn the range into
  // a copy the dispatch then stores into).
  if (!compute) {
    if (const rs_record *w = gpu_written_in_place(address, length)) {
      RT_LOG_CAPPED(20, slog, "%llx+%llu read in place: a dispatch stores into %llx+%llu (draw bind, frame %llu)\n",
                    ull(address), ull(length), ull(w->address), ull(w->length), ull(frame));
      return address;
    }
  }
  rs_record *r = find_record(address, length);
  // A dispatch that may store into a range a draw had copied stores into the
  // range itself: the CPU reads the results there, and the draw's copy kept
  // what the draw needed.
  if (r && compute && r->state == RS_COPY && r->draw_copy && st_cs_stores && cls != 0) {
    r->state = RS_IN_PLACE;
    r->draw_copy = 0;
    r->copy = r->baseline = 0;
    r->by_compute = 1;
    r->use |= use_of(cls);
    r->bound_frame = frame;
    r->level_gen = rs_level_gen;
    r->hash = words_hash(address, length);
    if (watch_on()) watch_check(*r);
    rs_log(*r, "-> in place (a program stores into it)", true, frame);
    return address;
  }
  if (r) {
    if (compute) r->by_compute = 1; else r->by_draw = 1;
    if (r->bound_frame == frame) {
      if (compute) {
        r->use |= use_of(cls);
        if (r->state == RS_IN_PLACE) return address;
        return copy_or_place(*r, r->hash);
      }
      if (r->state == RS_COPY) return copy_or_place(*r, r->hash);
      r->state = RS_COPY;
      r->draw_copy = 1;
      rs_log(*r, "-> copy (a draw's storage read)", false, frame);
      r->copy = 0;
      return copy_or_place(*r, words_hash(address, length));
    }
    const bool watch = watch_on();
    bool stale = false;
    if (r->state == RS_IN_PLACE) {
      stale = r->level_gen != rs_level_gen || r->bound_frame + 600 < frame;
      if (r->level_gen != rs_level_gen || r->bound_frame + 9 <= frame) {
        r->gpu_pieces = 0;
        r->use = 0;
        r->checks = 0;
      }
    }
    const uint64_t last_bound = r->bound_frame;
    (void)last_bound;
    r->level_gen = rs_level_gen;
    r->bound_frame = frame;
    if (compute) r->use |= use_of(cls);
    if (!compute && r->state != RS_COPY) {
      r->state = RS_COPY;
      r->draw_copy = 1;
      rs_log(*r, "-> copy (a draw's storage read)", false, frame);
      r->copy = 0;
      return copy_or_place(*r, words_hash(address, length));
    }
    if (compute && r->state == RS_IN_PLACE && !stale) {
      if (!watch) return address;
      const int i = int(r - rs_tab);
      if (watch_check(*r) != 1) return address;
      const uint64_t prev = rs_store_frame[i];
      if (!prev || prev + 9 <= frame) {
        rs_store_frame[i] = frame;
        r->run_frame = frame;
        return address;
      }
      rs_store_frame[i] = frame;
      if (!(r->use & RS_USE_INPUT) && frame - r->run_frame < 30) return address;
      r->state = RS_COPY;
      r->draw_copy = 0;
      r->inner_rewritten = g_inner_written ? 1 : 0;
      char text[160];
      snprintf(text, sizeof text, "-> copy (CPU writes keep coming on its own pages: %s; %s)", watch_why,
               use_text(r->use));
      rs_log(*r, text, true, frame);
      r->copy = 0;
      return copy_or_place(*r, words_hash(address, length));
    }
    const uint64_t h = words_hash(address, length);
    if (stale && !r->by_draw) {
      r->state = RS_PROBE;
      rs_log(*r, "probe again (level / unused)", compute, frame);
      r->copy = 0;
      return copy_or_place(*r, h);
    }
    switch (r->state) {
      case RS_COPY: {
        if (h == r->hash && r->copy) return r->copy;
        // The old copy stays named while the new one is made: what the GPU
        // stored into it (and the CPU did not change) goes on in the new one.
        const uint64_t c = rs_copy_make(*r, h);
        return c ? c : r->address;
      }
      case RS_IN_PLACE:
        if (h == r->hash) return address;
        rs_log(*r, "in place -> copy (changed later)", compute, frame);
        r->state = RS_COPY;
        r->draw_copy = !compute;
        r->copy = 0;
        return copy_or_place(*r, h);
      default:
        if (h == r->hash) {
          r->state = RS_IN_PLACE;
          r->copy = r->baseline = 0;
          rs_log(*r, "probe -> in place (unchanged)", compute, frame);
          return address;
        }
        r->state = RS_COPY;
        r->draw_copy = !compute;
        rs_log(*r, "probe -> copy (the CPU rewrote it)", compute, frame);
        r->copy = 0;
        return copy_or_place(*r, h);
    }
  }
  // A new record; with the table full, the one bound longest ago goes.
  if (nrs >= RS_TAB) {
    int oldest = 0;
    for (int i = 1; i < nrs; i++)
      if (rs_tab[i].bound_frame < rs_tab[oldest].bound_frame) oldest = i;
    rs_log(rs_tab[oldest], "evicted (table full, bound longest ago)", rs_tab[oldest].by_compute, frame);
    r = &rs_tab[oldest];
  } else {
    r = &rs_tab[nrs++];
  }
  *r = rs_record{};
  rs_store_frame[r - rs_tab] = 0;
  r->address = address;
  r->length = length;
  r->level_gen = rs_level_gen;
  r->bound_frame = frame;
  r->by_compute = compute;
  r->by_draw = !compute;
  if (compute) {
    r->use = use_of(cls);
    if (watch_on()) {
      r->state = RS_IN_PLACE;
      r->hash = words_hash(address, length);
      watch_check(*r);
      rs_log(*r, "new: in place, CPU writes tracked", true, frame);
      return address;
    }
    r->state = RS_PROBE;
  } else {
    r->state = RS_COPY;
    r->draw_copy = 1;
  }
  const uint64_t h = words_hash(address, length);
  const uint64_t c = rs_copy_make(*r, h);
  if (c) {
    rs_log(*r, compute ? "new: probe" : "new: copy (a draw's storage read)", compute, frame);
    return c;
  }
  rs_log(*r, "no copy now (the ring's other half is still in flight): in place this once", compute, frame);
  drop_record(r);
  return address;
}

}  // namespace

const csw_entry *csw_find(uint64_t code) {
  for (int i = 0; i < ncsw; i++)
    if (csw_tab[i].code == code) return &csw_tab[i];
  return nullptr;
}

void csw_note_report(uint64_t code, uint16_t stored, uint16_t mapped) {
  csw_entry *e = const_cast<csw_entry *>(csw_find(code));
  if (!e) {
    if (ncsw >= CSW_TAB) return;
    e = &csw_tab[ncsw++];
    *e = csw_entry{code, 0, {}, {}};
  }
  const uint16_t fresh = uint16_t(stored & ~e->stored);
  e->stored |= stored;
  for (int i = 0; i < 16; i++)
    if ((mapped >> i & 1) && e->mapped[i] < 255) e->mapped[i]++;
  if (fresh) RT_LOG_CAPPED(64, slog, "compute %llx stores into storage slots %#x (the GPU's report)\n", ull(code), fresh);
}

uint64_t snap_heap_size(void) { return kernel_heap_size(); }

void snap_decide_for(uint64_t heap_size, bool overlap, bool mirror) {
  g_on = 0;
  small_logs = big_logs = too_large_logs = ring_full_logs = remade_logs = 0;
  grew_logged = false;
  const char *e = getenv("CORVHOST_OVERLAP_SNAP");
  if ((e && *e && atoi(e) == 0) || !overlap || mirror) return;
  snap_base = (heap_size + 0xFFFF) & ~0xFFFFull;
  if (snap_base >= 0xcf000001ull) {
    vlog("storage snapshots off: the game's heap fills the range\n");
    return;
  }
  plat_commit(GHEAP_BASE + snap_base, SNAP_RING_BYTES);
  vlog("storage buffers the CPU rewrites: copies at %llx (%llu MB ring after the game's heap)\n",
       ull(GHEAP_BASE + snap_base), ull(SNAP_RING_BYTES >> 20));
  // Shaders read the copies through the heap binding: it reaches the ring.
  gmem_span_reserve(snap_base + SNAP_RING_BYTES);
  g_on = 1;
}

bool snap_on(void) {
  if (g_on >= 0) return g_on != 0;
  const uint64_t heap = snap_heap_size();
  if (!heap) return false;
  snap_decide_for(heap, overlap_on(), gmir_on());
  return g_on != 0;
}

uint64_t ring_take(uint64_t size) {
  const uint64_t ring = GHEAP_BASE + snap_base;
  for (int attempt = 0; attempt < 2; attempt++) {
    const uint64_t half_lo = uint64_t(snap_half) * SNAP_HALF_BYTES;
    uint64_t at = round256(snap_off);
    for (bool moved = true; moved;) {
      moved = false;
      for (int i = 0; i < nrs; i++) {
        const rs_record &r = rs_tab[i];
        if (!r.copy) continue;
        const uint64_t lo = r.copy - ring, hi = lo + copy_extent(r);
        if (lo < half_lo || lo >= half_lo + SNAP_HALF_BYTES) continue;
        if (half_lo + at < hi && lo < half_lo + at + size) {
          at = round256(hi - half_lo);
          moved = true;
        }
      }
    }
    if (at + size <= SNAP_HALF_BYTES) {
      snap_off = at + size;
      return ring + half_lo + at;
    }
    if (attempt) break;
    const int other = snap_half ^ 1;
    const uint64_t seq = snap_half_seq[other];
    if (seq && vk_completed_seq() < seq) {
      if (seq > renderer_issued_seq()) break;
      wait_why = "storage snapshot ring";
      vk_wait_seq(seq);
    }
    // What dispatches stored into the half's old copies goes back first.
    const uint64_t other_lo = ring + uint64_t(other) * SNAP_HALF_BYTES;
    if (!merge_before_reuse(other_lo, other_lo + SNAP_HALF_BYTES)) break;
    snap_half_seq[snap_half] = vk_pending_seq();
    snap_half = other;
    snap_off = 0;
  }
  if (ring_full_logs++ < 3) slog("copy ring full: %llu bytes in place\n", ull(size));
  return 0;
}

namespace {

// The draw stages whose storage tables frame interpolation keeps: vertex,
// fragment and geometry (kinds 4, 5 and 6 of its records).
bool draw_stage(int stage) { return stage >= NVN_STAGE_VERTEX && stage <= NVN_STAGE_GEOMETRY; }

// A draw stage's storage table as this frame binds it, kept while frame
// interpolation records (its in-betweens read what the frame read, copies
// included).
void record_table(int stage, const st_range *table) {
  if (g_interp_log == 1 && !g_interp_replaying && draw_stage(stage) && g_interp_cbuf_hook)
    g_interp_cbuf_hook(stage | 4, 0, 0, table, sizeof sb_eff[stage], 0);
}

// A stage whose table is the bound one (it names no bound storage slot):
// with snapshots on (`on`) the effective table is its copy.
inline void bound_table(int stage, bool on) {
  if (!on) {
    sb_eff_on = 0;
    record_table(stage, st.storage[stage]);
    return;
  }
  sb_eff_on = 1;
  memcpy(sb_eff[stage], st.storage[stage], sizeof sb_eff[stage]);
  record_table(stage, sb_eff[stage]);
}

// snap_apply for a stage that names bound slots, or while replaying or
// before snapshots are decided: kept apart so that the common case below
// pays for none of its frame.
__attribute__((noinline)) void snap_apply_slow(int stage, uint32_t mask);

}  // namespace

void snap_apply(int stage, uint32_t mask) {
  if (stage < 0 || stage >= ST_STAGES) return;
  // Most stages of most draws name no storage slot at all (their shaders
  // read no storage descriptors), once snapshots are decided: the table is
  // the bound one.
  if (!mask && g_on >= 0 && !g_interp_replaying) return bound_table(stage, g_on != 0);
  snap_apply_slow(stage, mask);
}

namespace {

void snap_apply_slow(int stage, uint32_t mask) {
  if (g_interp_replaying) {
    // An in-between's draw reads the storage its recorded frame read, in
    // every stage alike: the game's CPU has moved on to its next frame
    // since, and a geometry program reading its storage live would read
    // that frame's bytes beside the other stages' recorded ones.
    const void *table = st.storage[stage];
    if (draw_stage(stage) && g_interp_cbuf_hook)
      table = g_interp_cbuf_hook(stage | 4, 0, 0, st.storage[stage], sizeof sb_eff[stage], 0);
    memcpy(sb_eff[stage], table, sizeof sb_eff[stage]);
    sb_eff_on = 1;
    return;
  }
  const int kind = stage == NVN_STAGE_COMPUTE ? BIND_COMPUTE : BIND_STORAGE;
  const st_range *table = st.storage[stage];
  if (mask) {
    // Every draw comes here for each of its stages: only the slots named
    // and bound are visited. Which are bound is found by one straight pass
    // over the table (a walk over the mask's bits is a chain of dependent
    // steps per slot, and a dispatch names all sixteen).
    uint32_t bound = 0;
    for (int i = 0; i < ST_STORAGE_SLOTS; i++) bound |= uint32_t(table[i].address != 0) << i;
    mask &= bound & ((1u << ST_STORAGE_SLOTS) - 1);
  }
  // No bound storage slot named: nothing to note or place.
  if (!mask) return bound_table(stage, snap_on());
  for (uint32_t m = mask; m; m &= m - 1) {
    const st_range &b = table[__builtin_ctz(m)];
    bind_note(kind, b.address, b.size);
  }
  if (!snap_on()) {
    sb_eff_on = 0;
    record_table(stage, st.storage[stage]);
    return;
  }
  sb_eff_on = 1;
  memcpy(sb_eff[stage], st.storage[stage], sizeof sb_eff[stage]);
  for (uint32_t m = mask; m; m &= m - 1) {
    const uint32_t i = uint32_t(__builtin_ctz(m));
    st_range &b = sb_eff[stage][i];
    if (!b.address) continue;
    if (!vk_guest_span_ok(b.address, b.size ? b.size : 1)) continue;
    const uint64_t bound = b.address;
    b.address = place(stage, i, b.address, b.size);
    // A program that stores reads the range from a copy: its stores must
    // reach the range once its submission is done.
    if (stage == NVN_STAGE_COMPUTE && st_cs_stores && b.address != bound) merge_note(bound, b.size, b.address);
    if (!snap_on()) break;
  }
  record_table(stage, sb_eff[stage]);
}

}  // namespace

void snap_gpu_done(void) {
  if (!g_merge_count.load(std::memory_order_acquire)) return;
  const uint64_t done = vk_completed_seq();
  std::lock_guard<std::mutex> hold(g_merge_lock);
  merge_done_locked(done);
}

namespace {
// The submission ring says when the GPU may have finished more work.
struct gpu_done_hook {
  gpu_done_hook() { vk_sub_gpu_done = snap_gpu_done; }
} g_gpu_done_hook;
}  // namespace

void snap_storage_reset(void) {
  // The copies' stores belong to the boot that made them: the next boot's
  // memory must not take them.
  merges_drop();
  // A new boot sets a heap of its own: the ring's place and whether it fits
  // are decided again from that heap (a larger heap than the last boot's
  // must not keep snapshots off for good).
  g_on = -1;
  snap_base = 0;
  grew_logged = short_span_logged = false;
  memset(rs_tab, 0, sizeof rs_tab);
  memset(rs_store_frame, 0, sizeof rs_store_frame);
  nrs = 0;
  snap_half = 0;
  snap_off = 0;
  snap_half_seq[0] = snap_half_seq[1] = 0;
  sb_eff_on = 0;
  memset(csw_tab, 0, sizeof csw_tab);
  ncsw = 0;
  snap_gen++;
  last_release = 0;
}
