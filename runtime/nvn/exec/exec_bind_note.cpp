// The bind watch (see exec_bind_note.h).
#include "nvn/exec/exec_bind_note.h"

#include <cstdlib>
#include <cstring>

#include "nvn/exec/exec_pools.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(race_log, "[race] ")
RT_LOG_DEFINE(binds_log, "[binds] ")

// Read before any bind is noted: the environment is set before the process
// starts.
const bool g_bind_watch = [] {
  const char *v = getenv("CORVHOST_LOG_BINDS");
  return v && *v;
}();

namespace {

using ull = unsigned long long;

constexpr uint32_t kRecords = 8192;
constexpr uint32_t kIndex = 16384;  // open addressing over the records, a power of two
constexpr int kKinds = 4;
constexpr uint64_t kReportEvery = 120;
constexpr int kRaceLines = 12;
constexpr uint64_t HASH_START = 0x14650fb0739d0383ull, HASH_PRIME = 0x100000001b3ull;

struct watched {
  uint64_t address, size, hash;
  int kind;
};
struct kind_totals {
  uint64_t bytes, distinct, writable, rewritten, rewrites;
  uint32_t binds;
};

watched recs[kRecords];
uint32_t nrecs = 0;
uint16_t index_of[kIndex];  // record + 1, 0 empty
kind_totals totals[kKinds];
uint64_t last_frame = 0;
bool have_frame = false;

const char *const kind_name[kKinds] = {"vertex", "index", "storage", "compute"};

bool watching(void) { return g_bind_watch; }

// FNV-1a over whole 8-byte words (a tail shorter than a word is not read).
uint64_t words_hash(uint64_t address, uint64_t size) {
  uint64_t h = HASH_START;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(address);
  for (uint64_t i = 0; i + 8 <= size; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * HASH_PRIME;
  }
  return h;
}

uint32_t slot_of(uint64_t address, uint64_t size) {
  const uint64_t h = (address * 0x9e3779b97f4a7c15ull) ^ (size * 0xc2b2ae3d27d4eb4full);
  return uint32_t(h ^ (h >> 32)) & (kIndex - 1);
}

// Whether the range is already watched this frame; when not, `*slot` is
// the free index slot it takes.
bool recorded(uint64_t address, uint64_t size, uint32_t *slot) {
  for (uint32_t s = slot_of(address, size);; s = (s + 1) & (kIndex - 1)) {
    const uint16_t r = index_of[s];
    if (!r) {
      *slot = s;
      return false;
    }
    const watched &w = recs[r - 1];
    if (w.address == address && w.size == size) return true;
  }
}

ull kb(uint64_t bytes) { return ull(bytes / 1024); }

// The frame moved on: what the CPU rewrote of the last frame's ranges, the
// last frame's totals, then a fresh start.
void frame_ends(uint64_t frame) {
  const bool report = frame % kReportEvery == 0;
  bool rewritten = false;
  int lines = 0;
  for (uint32_t i = 0; i < nrecs; i++) {
    const watched &w = recs[i];
    // The game may have given the memory back since.
    if (!vk_guest_span_ok(w.address, w.size) || words_hash(w.address, w.size) == w.hash) continue;
    rewritten = true;
    totals[w.kind].rewritten += w.size;
    totals[w.kind].rewrites++;
    if (report && lines < kRaceLines) {
      lines++;
      race_log("frame %llu %s %llx+%llu pool flags %#x\n", ull(frame), kind_name[w.kind], ull(w.address),
               ull(w.size), nvn_pool_flags_at(w.address));
    }
  }
  if (report || rewritten) {
    const kind_totals &v = totals[BIND_VERTEX], &x = totals[BIND_INDEX], &s = totals[BIND_STORAGE],
                      &c = totals[BIND_COMPUTE];
    binds_log("frame %llu: vertex %llu KB (%llu KB distinct, %u binds), index %llu KB (%llu), storage %llu KB (%llu, "
              "%u), compute %llu KB (%llu) | in CPU-writable pools: %llu/%llu/%llu/%llu KB | rewritten since: vertex "
              "%llu KB/%llu, index %llu KB/%llu, storage %llu KB/%llu, compute %llu KB/%llu\n",
              ull(frame), kb(v.bytes), kb(v.distinct), v.binds, kb(x.bytes), kb(x.distinct), kb(s.bytes),
              kb(s.distinct), s.binds, kb(c.bytes), kb(c.distinct), kb(v.writable), kb(x.writable), kb(s.writable),
              kb(c.writable), kb(v.rewritten), ull(v.rewrites), kb(x.rewritten), ull(x.rewrites), kb(s.rewritten),
              ull(s.rewrites), kb(c.rewritten), ull(c.rewrites));
  }
  memset(totals, 0, sizeof totals);
  memset(index_of, 0, sizeof index_of);
  nrecs = 0;
}

}  // namespace

void bind_note_watched(int kind, uint64_t address, uint64_t size) {
  if (!watching() || kind < 0 || kind >= kKinds) return;
  if (size < 8 || address < GMEM_BASE || address - GMEM_BASE >= GMEM_SIZE || size > GMEM_BASE + GMEM_SIZE - address)
    return;
  const uint64_t frame = renderer_exec_frame();
  if (have_frame && frame != last_frame) frame_ends(frame);
  have_frame = true;
  last_frame = frame;
  kind_totals &t = totals[kind];
  t.bytes += size;
  t.binds++;
  uint32_t slot = 0;
  if (nrecs >= kRecords || recorded(address, size, &slot) || !vk_guest_span_ok(address, size)) return;
  recs[nrecs] = {address, size, words_hash(address, size), kind};
  index_of[slot] = uint16_t(++nrecs);
  t.distinct += size;
  // Flag bit 0: the CPU cannot write the pool. An address outside every
  // pool (all flags set) counts as CPU-writable.
  const uint32_t flags = nvn_pool_flags_at(address);
  if (flags == 0xFFFFFFFFu || !(flags & 1)) t.writable += size;
}
