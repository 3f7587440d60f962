// The guest-memory mirror (see vk_gmir.h).
#include "nvn/vulkan/exec/vk_gmir.h"

#include <vk_mem_alloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(mlog, "[vk] ")

std::mutex gmir_lock;
// Counts the bytes copied from guest memory into the mirror: whole slots when they are made, ring
// copies and changed runs. Readbacks are not counted.
uint64_t gmir_upload_bytes = 0;

namespace {

constexpr uint64_t kRingMax = 16ull << 20;  // larger read-only ranges are not copied
constexpr uint64_t kIdle = 600;             // submissions after which an unused slot goes

// -1 until gmir_on decides, then 0 or 1 for the rest of the run; gmir_reset leaves it alone.
int g_on = -1;

// One buffer holds both areas: ring copies in [0, GMIR_RING) and slots in [GMIR_RING, GMIR_SIZE).
VkBuffer gmir_buf = VK_NULL_HANDLE;
VmaAllocation gmir_mem = nullptr;
uint8_t *gmir_ptr = nullptr;

// Ring bytes [start, end), as buffer offsets, which submission seq may still read. ring_copy must
// not overwrite them until that submission has completed.
struct fifo_entry {
  uint64_t start, end, seq;
};
fifo_entry gmir_fifo[GMIR_FIFO];
uint32_t fifo_head = 0, fifo_tail = 0;  // live entries: tail .. head - 1 (mod)
// Where the next ring copy starts, a buffer offset below or at GMIR_RING. Despite its name it has
// nothing to do with the memo table.
uint64_t gmir_memo_at = 0;

// A ring copy that can be used again: guest addresses [start, end) were copied to buffer offset
// `offset` for submission seq.
struct memo_entry {
  uint64_t start, end, seq, offset;
};
memo_entry gmir_memo[GMIR_MEMO];
uint32_t memo_next = 0;

// A guest range [start, end) with a lasting copy that shaders may write. In the buffer it takes
// five blocks of round_f(length) bytes: the primary, which shaders use, then four readback regions
// at rb_off. The shadow is the CPU's record of what the primary holds, apart from GPU stores not
// merged yet. Each readback region has its own snap and dirty bits, so up to four submissions can
// be in flight for one slot.
struct slot_rec {
  uint64_t start, end, primary;
  uint64_t rb_last, last_use, cpu_upload;
  uint8_t *shadow;
  uint64_t rb_off[4];
  uint64_t rb_seq[4];  // 0 = free
  uint8_t *snap[4];
  // One bit per 4-byte word, set when the CPU's value was uploaded after this readback was
  // recorded; the merge then drops the GPU's value for that word.
  uint8_t *dirty[4];
  uint8_t live;
};
slot_rec gmir_slot[GMIR_SLOTS];

// Slots the next dispatch may store into, filled by gmir_table and emptied by gmir_after_dispatch.
int gmir_stored[16];
int gmir_nstored = 0;

bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

// Rounds up to a multiple of 256: 300 gives 512, 256 stays 256.
uint64_t round_f(uint64_t len) { return (len + 255) & ~255ull; }

void flush(uint64_t off, uint64_t len) { vmaFlushAllocation(g_vk.vma, gmir_mem, off, len); }

// Also drops any readback not merged yet, so callers that want the GPU's stores must merge first.
// Clearing `live` is what gives the buffer space back, since slot_space looks at live slots only.
void free_slot(slot_rec &s) {
  free(s.shadow);
  for (int k = 0; k < 4; k++) {
    free(s.snap[k]);
    free(s.dirty[k]);
  }
  s = slot_rec{};
}

// The lowest offset in the slot area where 5 x F bytes fit beside the live
// slots; 0 when none.
uint64_t slot_space(uint64_t f) {
  uint64_t at = GMIR_RING;
  for (;;) {
    if (at + 5 * f > GMIR_SIZE) return 0;
    bool clash = false;
    for (const slot_rec &s : gmir_slot) {
      if (!s.live) continue;
      const uint64_t e = s.primary + 5 * round_f(s.end - s.start);
      // Two half-open ranges overlap when each starts before the other ends. On a clash the search
      // jumps to the end of that slot and checks every slot again, because the table is not sorted
      // by offset.
      if (at < e && s.primary < at + 5 * f) {
        at = e;
        clash = true;
        break;
      }
    }
    if (!clash) return at;
  }
}

// Makes a slot for a word-aligned guest range and fills it from guest memory. Returns -1 when no
// record is free or no gap is large enough; the caller may reclaim a slot and try again.
int new_slot(uint64_t start, uint64_t end) {
  const uint64_t len = end - start, f = round_f(len);
  int free_index = -1;
  for (int i = 0; i < GMIR_SLOTS && free_index < 0; i++)
    if (!gmir_slot[i].live) free_index = i;
  if (free_index < 0) return -1;
  const uint64_t at = slot_space(f);
  if (!at) return -1;
  slot_rec &s = gmir_slot[free_index];
  s = slot_rec{};
  s.start = start;
  s.end = end;
  s.primary = at;
  s.shadow = static_cast<uint8_t *>(malloc(len));
  bool ok = s.shadow != nullptr;
  for (int k = 0; k < 4; k++) {
    s.rb_off[k] = at + uint64_t(k + 1) * f;
    s.snap[k] = static_cast<uint8_t *>(malloc(len));
    // One bit per word is len / 32 bytes, and the extra byte holds the remainder: 100 bytes are 25
    // words, which need 4 bytes, while 100 / 32 is 3.
    s.dirty[k] = static_cast<uint8_t *>(calloc(len / 32 + 1, 1));
    ok = ok && s.snap[k] && s.dirty[k];
  }
  if (!ok) rt_fatal_msg("[vk] out of memory for a gmem copies slot\n");
  // The primary is filled from the shadow, not from guest memory a second time, so the two agree
  // even if the CPU writes the range meanwhile.
  memcpy(s.shadow, reinterpret_cast<const void *>(start), len);
  memcpy(gmir_ptr + at, s.shadow, len);
  flush(at, len);
  gmir_upload_bytes += len;
  s.live = 1;
  return free_index;
}

bool pending_readback(const slot_rec &s) {
  for (int k = 0; k < 4; k++)
    if (s.rb_seq[k]) return true;
  return false;
}

struct range {
  uint64_t start, end;
  bool ro;
};

// The stage's heap ranges (storage bindings, and for a dispatch on its first
// attempt its uniform buffers, read-only), sorted and merged.
int collect(int stage, const st_range storage[ST_STORAGE_SLOTS], const st_range *uniform, range *out) {
  range r[34];
  int n = 0;
  auto add = [&](const st_range &b, bool ro, int slot, bool is_storage) {
    if (!b.address || !b.size) return;
    // The last test catches an address plus size that wraps past 64 bits. A range that ends
    // exactly at the heap's end is accepted.
    if (b.address < GMEM_BASE || b.address + b.size > GMEM_BASE + GMEM_SIZE || b.address + b.size < b.address) {
      if (is_storage)
        RT_LOG_CAPPED(20, mlog, "gmem copies: stage %d buffer %d %llx+%llx outside the heap: reads zero\n", stage,
                      slot, (unsigned long long)b.address, (unsigned long long)b.size);
      return;
    }
    // Widened to whole words, the unit of every later comparison: address 5 with size 6 becomes
    // [4, 12).
    r[n++] = {b.address & ~3ull, (b.address + b.size + 3) & ~3ull, ro};
  };
  for (int s = 0; s < ST_STORAGE_SLOTS; s++) add(storage[s], false, s, true);
  if (uniform)
    for (int s = 0; s < ST_UNIFORM_SLOTS; s++) add(uniform[s], true, s, false);
  std::sort(r, r + n, [](const range &a, const range &b) { return a.start < b.start; });
  int m = 0;
  for (int i = 0; i < n; i++) {
    // Ranges that only touch are merged as well. The result is read-only only if both parts are,
    // so one writable binding makes the whole merged range need a slot.
    if (m && r[i].start <= out[m - 1].end) {
      out[m - 1].end = std::max(out[m - 1].end, r[i].end);
      out[m - 1].ro = out[m - 1].ro && r[i].ro;
    } else {
      if (m == 34) break;
      out[m++] = r[i];
    }
  }
  return m;
}

// A ring copy of a read-only range for submission w; the copy's offset, or
// UINT64_MAX when it does not fit.
uint64_t ring_copy(uint64_t start, uint64_t end, uint64_t w) {
  // The same range asked for again in one submission shares the first copy.
  for (const memo_entry &e : gmir_memo)
    if (e.seq == w && e.start == start && e.end == end) return e.offset;
  const uint64_t len = end - start, f = round_f(len);
  if (f > kRingMax) return UINT64_MAX;
  const uint64_t done = vk_completed_seq();
  while (fifo_tail != fifo_head && gmir_fifo[fifo_tail].seq <= done) fifo_tail = (fifo_tail + 1) % GMIR_FIFO;
  // One entry stays unused, so that head equal to tail can only mean empty.
  if ((fifo_head + 1) % GMIR_FIFO == fifo_tail) return UINT64_MAX;
  uint64_t at = gmir_memo_at;
  // A copy is never split across the ring's end; it starts again at 0 instead.
  if (at + f > GMIR_RING) at = 0;
  uint64_t wait_for = 0;
  for (uint32_t i = fifo_tail; i != fifo_head; i = (i + 1) % GMIR_FIFO) {
    const fifo_entry &e = gmir_fifo[i];
    if (e.start < at + f && at < e.end) {
      // The bytes belong to the submission still being recorded. Waiting for it here would never
      // end, so the copy is refused.
      if (e.seq >= w) return UINT64_MAX;
      wait_for = std::max(wait_for, e.seq);
    }
  }
  if (wait_for) {
    wait_why = "gmem copies ring";
    vk_wait_seq(wait_for);
  }
  memcpy(gmir_ptr + at, reinterpret_cast<const void *>(start), len);
  flush(at, len);
  gmir_upload_bytes += len;
  gmir_fifo[fifo_head] = {at, at + f, w};
  fifo_head = (fifo_head + 1) % GMIR_FIFO;
  gmir_memo_at = at + f;
  gmir_memo[memo_next++ % GMIR_MEMO] = {start, end, w, at};
  return at;
}

}  // namespace

// Without a device the answer is false but is not remembered, so a later call can still decide.
// The second test under the lock lets only one thread decide and log.
bool gmir_on(void) {
  if (g_on >= 0) return g_on > 0;
  if (!g_vk.dev) return false;
  std::lock_guard<std::mutex> hold(gmir_lock);
  if (g_on >= 0) return g_on > 0;
  bool on;
  if (g_vk.host_import) {
    on = false;
  } else if (env_set("CORVHOST_VK_NO_GMEM")) {
    on = false;
    mlog("shader global memory: no host memory import and no copies: reads return zero\n");
  } else if (env_set("CORVHOST_VK_GMEM_MIRROR")) {
    on = atoi(getenv("CORVHOST_VK_GMEM_MIRROR")) != 0;
    if (!on) mlog("shader global memory: no host memory import and no copies: reads return zero\n");
  } else {
    on = true;
  }
  if (on) mlog("shader global memory: copies of the bound buffers (no host memory import here)\n");
  g_on = on ? 1 : 0;
  return on;
}

// Creates the buffer on first use and does nothing afterwards; gmir_reset keeps it.
void gmir_init(void) {
  if (gmir_buf) return;
  VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = GMIR_SIZE;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
             VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo ai{};
  // The CPU also reads this memory, when it merges readbacks, so random host access is requested
  // rather than sequential writes.
  ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VmaAllocationInfo info{};
  VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &gmir_buf, &gmir_mem, &info));
  gmir_ptr = static_cast<uint8_t *>(info.pMappedData);
  VkMemoryPropertyFlags flags = 0;
  vmaGetMemoryTypeProperties(g_vk.vma, info.memoryType, &flags);
  mlog("shader global memory copies: %llu MB, memory type %u (%s%s)\n", (unsigned long long)(GMIR_SIZE >> 20),
       info.memoryType, (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) ? "device-local, " : "",
       (flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) ? "cached" : "uncached");
}

void gmir_info(VkDescriptorBufferInfo *out) {
  gmir_init();
  // Kept a multiple of 4 so the binding ends on a whole word. A limit of 0 counts as no limit.
  const uint64_t limit = g_vk.props.limits.maxStorageBufferRange & ~3ull;
  *out = {gmir_buf, 0, limit && GMIR_SIZE > limit ? limit : GMIR_SIZE};
}

// Uploads the words the CPU changed since the shadow was last updated, at most once per slot and
// submission. The caller holds gmir_lock.
void gmir_cpu_changes(int index, VkCommandBuffer cmd) {
  slot_rec &s = gmir_slot[index];
  const uint64_t w = vk_pending_seq();
  if (!s.live || s.cpu_upload == w) return;
  s.cpu_upload = w;
  const uint64_t len = s.end - s.start;
  const uint32_t *guest = reinterpret_cast<const uint32_t *>(s.start);
  uint32_t *shadow = reinterpret_cast<uint32_t *>(s.shadow);
  if (memcmp(guest, shadow, len) == 0) return;
  bool pending[4], any = false;
  for (int k = 0; k < 4; k++) {
    // Only readbacks of earlier submissions get dirty bits, while `any` counts this submission's
    // readbacks too.
    pending[k] = s.rb_seq[k] && s.rb_seq[k] < w;
    any = any || s.rb_seq[k];
  }
  const uint64_t words = len / 4;
  bool copied = false;
  for (uint64_t i = 0; i < words;) {
    if (guest[i] == shadow[i]) {
      i++;
      continue;
    }
    uint64_t e = i + 1;
    // Short gaps are copied too while no readback is in flight: fewer, longer
    // copies.
    for (;;) {
      if (e >= words) break;
      if (guest[e] != shadow[e]) {
        e++;
        continue;
      }
      bool near = false;
      // With words 10 and 20 changed and nothing in flight, the look-ahead from word 11 finds word
      // 20, and one 44-byte copy covers both. With a readback in flight the runs stay exact:
      // copying an unchanged word could overwrite a GPU store in the primary that guest memory has
      // not received yet.
      if (!any && words - e >= 16)
        for (uint64_t k = e; k < e + 16 && !near; k++) near = guest[k] != shadow[k];
      if (!near) break;
      e++;
    }
    const uint64_t n = (e - i) * 4;
    vk_slice up = vk_transient(n, 16);
    memcpy(up.host, guest + i, n);
    const VkBufferCopy c{up.offset, s.primary + i * 4, n};
    rec_CmdCopyBuffer(cmd, up.buffer, gmir_buf, 1, &c);
    memcpy(shadow + i, guest + i, n);
    for (int k = 0; k < 4; k++)
      if (pending[k])
        for (uint64_t b = i; b < e; b++) s.dirty[k][b >> 3] |= uint8_t(1u << (b & 7));
    gmir_upload_bytes += n;
    copied = true;
    i = e;
  }
  if (copied) vk_full_barrier(cmd);
}

// Fills the table through which a stage finds its heap ranges: up to 16 entries of four words,
// then the entry count in word 64. A writable call also starts a new list of stored slots, so
// gmir_after_dispatch must run before the next writable call.
void gmir_table(int stage, const st_range storage[ST_STORAGE_SLOTS], const st_range uniform[ST_UNIFORM_SLOTS],
                bool writable, VkCommandBuffer cmd, uint32_t out[68]) {
  gmir_init();
  memset(out, 0, 68 * 4);
  if (stage < 0 || stage >= ST_STAGES) return;
  range r[34];
  int n = collect(stage, storage, stage == 5 ? uniform : nullptr, r);
  // Uniform ranges are given up first when a dispatch has more than 16. If there are still too
  // many, the 16 lowest addresses stay, as the list is sorted.
  if (n > 16 && stage == 5) n = collect(stage, storage, nullptr, r);
  if (n > 16) n = 16;
  std::lock_guard<std::mutex> hold(gmir_lock);
  if (writable) gmir_nstored = 0;
  const uint64_t w = vk_pending_seq();
  uint32_t count = 0;
  for (int i = 0; i < n; i++) {
    const range &g = r[i];
    int slot = -1;
    for (int k = 0; k < GMIR_SLOTS && slot < 0; k++) {
      const slot_rec &s = gmir_slot[k];
      if (s.live && s.start <= g.start && g.end <= s.end) slot = k;
    }
    bool ro = g.ro;
    if (slot < 0 && writable && !ro) {
      // The test keeps the unsigned subtraction from wrapping during the first submissions.
      if (w > kIdle) gmir_slot_reclaim(w - kIdle, false);
      // Up to nine attempts, with one forced reclaim after each of the first eight failures. A
      // limit of 0 makes no slot count as old, so each reclaim frees just the least recently used
      // one.
      for (int tries = 0; slot < 0 && tries <= 8; tries++) {
        slot = new_slot(g.start, g.end);
        if (slot < 0 && (tries == 8 || !gmir_slot_reclaim(0, true))) break;
      }
      if (slot < 0) {
        RT_LOG_CAPPED(20, mlog, "gmem copies: no slot for %llx+%llx: its stores are lost\n",
                      (unsigned long long)g.start, (unsigned long long)(g.end - g.start));
        // The range falls through to a ring copy, so the shader can still read it, but it is not
        // listed for readback.
        ro = true;
      }
    }
    uint64_t offset;
    if (slot >= 0) {
      slot_rec &s = gmir_slot[slot];
      bool read_back_now = false;
      for (int k = 0; k < 4; k++) read_back_now = read_back_now || s.rb_seq[k] == w;
      // Copies may not be recorded inside a render pass: without a command
      // buffer of its own the change goes to the submission's upload buffer,
      // which runs before this submission's work; it is skipped while this
      // submission already read the slot back.
      if (cmd)
        gmir_cpu_changes(slot, cmd);
      else if (!read_back_now)
        gmir_cpu_changes(slot, vk_upload_cmd());
      // Also keeps a reclaim for a later range of this table from freeing the slot.
      s.last_use = w;
      offset = s.primary + (g.start - s.start);
      if (writable && !ro) {
        // Several ranges can lie in one slot, which needs only one readback.
        bool listed = false;
        for (int k = 0; k < gmir_nstored; k++) listed = listed || gmir_stored[k] == slot;
        if (!listed && gmir_nstored < 16) gmir_stored[gmir_nstored++] = slot;
      }
    } else {
      offset = ring_copy(g.start, g.end, w);
      if (offset == UINT64_MAX) {
        RT_LOG_CAPPED(20, mlog, "gmem copies: stage %d range %llx+%llx doesn't fit: reads zero\n", stage,
                      (unsigned long long)g.start, (unsigned long long)(g.end - g.start));
        continue;
      }
    }
    // The count grows only here, so skipped ranges leave no holes. A range at heap offset 0x1000,
    // 0x100 bytes long and copied to byte 0x2000 gives {0x1000, 0x100, 0x800, 0}: the first two
    // are bytes, the third is a word offset.
    uint32_t *e = out + 4 * count++;
    e[0] = uint32_t(g.start - GMEM_BASE);
    e[1] = uint32_t(g.end - g.start);
    e[2] = uint32_t(offset / 4);
    e[3] = 0;
  }
  out[64] = count;
}

// Records a copy of each stored slot's primary into a readback region, after the dispatch that
// filled the list. Guest memory changes only later, when a merge finds the submission completed.
void gmir_after_dispatch(VkCommandBuffer cmd) {
  if (!gmir_nstored) return;
  vk_full_barrier(cmd);
  std::unique_lock<std::mutex> hold(gmir_lock);
  const uint64_t w = vk_pending_seq();
  for (int i = 0; i < gmir_nstored; i++) {
    const int index = gmir_stored[i];
    slot_rec &s = gmir_slot[index];
    if (!s.live) continue;
    int region = -1;
    // A region already used by this submission comes first, then a free one. Otherwise the oldest
    // readback is waited for and merged. The lock is released for the wait, so the slot may be
    // gone afterwards.
    for (;;) {
      for (int k = 0; k < 4 && region < 0; k++)
        if (s.rb_seq[k] == w) region = k;
      for (int k = 0; k < 4 && region < 0; k++)
        if (!s.rb_seq[k]) region = k;
      if (region >= 0) break;
      uint64_t oldest = UINT64_MAX;
      for (int k = 0; k < 4; k++) oldest = std::min(oldest, s.rb_seq[k]);
      if (oldest >= w) break;
      hold.unlock();
      wait_why = "gmem copies readback";
      vk_wait_seq(oldest);
      hold.lock();
      gmir_merge_locked();
      if (!s.live) break;
    }
    if (region < 0 || !s.live) continue;
    const uint64_t len = s.end - s.start;
    // A second dispatch in the same submission copies over the same region but keeps the first
    // snapshot, so the first dispatch's stores still show up as changes.
    if (s.rb_seq[region] != w) {
      memcpy(s.snap[region], s.shadow, len);
      memset(s.dirty[region], 0, len / 32 + 1);
    }
    const VkBufferCopy c{s.primary, s.rb_off[region], len};
    rec_CmdCopyBuffer(cmd, gmir_buf, gmir_buf, 1, &c);
    s.rb_seq[region] = w;
    s.rb_last = w;
  }
  gmir_nstored = 0;
  hold.unlock();
  vk_full_barrier(cmd);
}

// Brings completed readbacks into guest memory. The caller holds gmir_lock.
void gmir_merge_locked(void) {
  if (!gmir_buf) return;
  const uint64_t done = vk_completed_seq();
  for (slot_rec &s : gmir_slot) {
    if (!s.live) continue;
    for (;;) {
      int region = -1;
      // Oldest first, so that where two submissions stored to one word, the newer value lands
      // last.
      for (int k = 0; k < 4; k++)
        if (s.rb_seq[k] && s.rb_seq[k] <= done && (region < 0 || s.rb_seq[k] < s.rb_seq[region])) region = k;
      if (region < 0) break;
      const uint64_t len = s.end - s.start, words = len / 4;
      vmaInvalidateAllocation(g_vk.vma, gmir_mem, s.rb_off[region], len);
      const uint32_t *gpu = reinterpret_cast<const uint32_t *>(gmir_ptr + s.rb_off[region]);
      const uint32_t *snap = reinterpret_cast<const uint32_t *>(s.snap[region]);
      uint32_t *shadow = reinterpret_cast<uint32_t *>(s.shadow);
      uint32_t *guest = reinterpret_cast<uint32_t *>(s.start);
      for (uint64_t i = 0; i < words; i++) {
        const uint32_t v = gpu[i];
        // A word equal to its snapshot was not changed by the GPU and is left alone.
        if (v == snap[i] || (s.dirty[region][i >> 3] >> (i & 7) & 1)) continue;
        // The CPU's store since the upload wins over the GPU's.
        uint32_t expected = shadow[i];
        // Guest memory is written only while it still holds the shadow's value. With shadow 5, GPU
        // 7 and guest 9 the exchange fails and 9 stays; the shadow still becomes 7, as the primary
        // is, so the next gmir_cpu_changes sees the difference and uploads 9.
        __atomic_compare_exchange_n(&guest[i], &expected, v, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
        shadow[i] = v;
        // Later readbacks contain this store as well. Putting it in their snapshots keeps them
        // from taking it for a new one and writing it again over a later CPU store.
        for (int k = 0; k < 4; k++)
          if (k != region && s.rb_seq[k] > s.rb_seq[region]) reinterpret_cast<uint32_t *>(s.snap[k])[i] = v;
      }
      s.rb_seq[region] = 0;
    }
  }
}

void gmir_merge(void) {
  std::lock_guard<std::mutex> hold(gmir_lock);
  gmir_merge_locked();
}

// Frees every slot last used before older_than; with `force`, if there was none, the least
// recently used one. Slots the GPU may still use, or with an unmerged readback, are passed over.
// The caller holds gmir_lock.
bool gmir_slot_reclaim(uint64_t older_than, bool force) {
  const uint64_t done = vk_completed_seq();
  bool freed = false;
  int idle = -1;
  for (int i = 0; i < GMIR_SLOTS; i++) {
    slot_rec &s = gmir_slot[i];
    if (!s.live || s.last_use > done || pending_readback(s)) continue;
    if (s.last_use < older_than) {
      free_slot(s);
      freed = true;
    } else if (idle < 0 || s.last_use < gmir_slot[idle].last_use) {
      idle = i;
    }
  }
  if (!freed && force && idle >= 0) {
    free_slot(gmir_slot[idle]);
    freed = true;
  }
  return freed;
}

// Unmerged readbacks are dropped with their slots, and the ring is emptied without waiting, so the
// GPU must be idle.
void gmir_reset(void) {
  std::lock_guard<std::mutex> hold(gmir_lock);
  for (slot_rec &s : gmir_slot)
    if (s.live) free_slot(s);
  fifo_head = fifo_tail = 0;
  gmir_memo_at = 0;
  memset(gmir_memo, 0, sizeof gmir_memo);
  gmir_nstored = 0;
}

// Finds a slot that holds the whole range and gives its place in the buffer, with the CPU's
// changes uploaded. It never makes a slot: false means none covers the range.
bool gmir_slot_range(uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset) {
  std::lock_guard<std::mutex> hold(gmir_lock);
  if (!gmir_buf || !length) return false;
  const uint64_t w = vk_pending_seq();
  for (int i = 0; i < GMIR_SLOTS; i++) {
    slot_rec &s = gmir_slot[i];
    // Comparing the length with the space left in the slot avoids adding address and length, which
    // could wrap.
    if (!s.live || address < s.start || address >= s.end || length > s.end - address) continue;
    // A draw may sit inside a render pass: the changes go to the upload
    // buffer, which runs before this submission's work.
    if (s.cpu_upload < w) gmir_cpu_changes(i, vk_upload_cmd());
    s.last_use = w;
    *buffer = gmir_buf;
    *offset = s.primary + (address - s.start);
    return true;
  }
  return false;
}

int gmir_live_slots(void) {
  std::lock_guard<std::mutex> hold(gmir_lock);
  int n = 0;
  for (const slot_rec &s : gmir_slot) n += s.live;
  return n;
}
