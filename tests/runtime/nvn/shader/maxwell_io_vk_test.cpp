// Translated attribute, constant-buffer, special-register, texture-query,
// memory, barrier and shuffle instructions run on lavapipe: the values they
// produce against what the guest GPU's program means, under the validation
// layer (any message fails the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "support/shader_kit.h"
#include "maxwell_io_kit.h"

namespace {

using namespace io;

class ShaderIo : public ::testing::Test {
 protected:
  vkh_context vk;
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(vkh_init(vk, err)) << err;
    io_reset_globals();
  }
  void TearDown() override {
    vkh_shutdown(vk);
    io_reset_globals();
  }
};

// ---- Shared memory ----

// Each of 64 invocations stores its own number as one byte at its own byte
// address, so every shared word gets its four bytes from four invocations at
// once; after the barrier each invocation reads back the word holding its
// byte.
TEST_F(ShaderIo, SixtyFourInvocationsEachStoreOneByteOfSharedWords) {
  io_owned r(io_translate(MAXWELL_STAGE_CS, {
                                          s2r(0, SR_TID_X),  // r0 = invocation 0..63 = byte address and value
                                          sts(0, 0, 0, U8),  // smem byte r0 = r0
                                          bar(),
                                          lds(1, 0, 0),      // r1 = the word holding byte r0
                                      }));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  shk_compute c;
  c.cs.result = r.r;
  c.local[0] = 64;
  c.capture = {1};
  std::string err;
  ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
  ASSERT_EQ(c.captured.size(), 64u);
  for (uint32_t t = 0; t < 64; t++) {
    const uint32_t w = t & ~3u;
    const uint32_t want = w | (w + 1) << 8 | (w + 2) << 16 | (w + 3) << 24;
    EXPECT_EQ(c.captured[t], want) << "invocation " << t;
  }
}

// Stores of every size into local and shared memory, then loads of every
// size and sign back; an address past the array's end wraps inside it.
TEST_F(ShaderIo, LocalAndSharedAccessesOfEverySize) {
  // c[3]: 0x11223344, 0xAABBCCDD, 0xEE, 0x10000 (an address past the end), 8.
  std::vector<uint64_t> insns = {ldc(10, 3, 0x00), ldc(11, 3, 0x04), ldc(12, 3, 0x08), ldc(13, 3, 0x0C),
                                 ldc(14, 3, 0x10)};
  for (bool shared : {false, true}) {
    const unsigned base = shared ? 40 : 20;  // first destination register of this memory
    auto st = [&](unsigned d, unsigned a, int32_t o, unsigned sz) { return local_shared(shared, true, d, a, o, sz); };
    auto ld = [&](unsigned k, unsigned a, int32_t o, unsigned sz) {
      return local_shared(shared, false, base + k, a, o, sz);
    };
    const std::vector<uint64_t> rows = {
        st(10, RZ, 0x10, B32),   // word 4 = 0x11223344
        st(11, RZ, 0x12, U16),   // its upper half = 0xCCDD
        st(12, RZ, 0x11, U8),    // its byte 1 = 0xEE: 0xCCDDEE44
        st(10, RZ, 0x04, B32),   // word 1 = 0x11223344
        st(12, RZ, 0x05, U8),    // byte 5 = 0xEE: 0x1122EE44
        st(10, RZ, 0x18, B64),   // words 6, 7 = r10, r11
        st(10, RZ, 0x20, B128),  // words 8..11 = r10..r13
        st(10, RZ, 0x30, B32),   // word 12 = r10 ...
        st(RZ, RZ, 0x30, B32),   // ... then 0 from RZ
        ld(0, RZ, 0x10, B32),    // 0xCCDDEE44
        ld(1, RZ, 0x13, U8),     // 0xCC
        ld(2, RZ, 0x13, S8),     // 0xFFFFFFCC
        ld(3, RZ, 0x12, U16),    // 0xCCDD
        ld(4, RZ, 0x12, S16),    // 0xFFFFCCDD
        ld(5, RZ, 0x10, S8),     // 0x44
        ld(6, RZ, 0x18, B64),    // r10, r11 into base + 6, 7
        ld(8, RZ, 0x20, B128),   // r10..r13 into base + 8..11
        ld(12, 13, 0x10, B32),   // [0x10000 + 0x10]: wraps to word 4
        ld(13, RZ, 0x04, B32),   // 0x1122EE44
        ld(14, 14, -4, B32),     // [8 - 4] = word 1
        ld(15, RZ, 0x30, B32),   // 0
    };
    insns.insert(insns.end(), rows.begin(), rows.end());
  }
  io_owned r(io_translate(MAXWELL_STAGE_CS, insns));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  shk_compute c;
  c.cs.result = r.r;
  c.cs.cb[3] = {0x11223344u, 0xAABBCCDDu, 0xEEu, 0x10000u, 8u};
  for (int k = 0; k < 16; k++) c.capture.push_back(20 + k);
  for (int k = 0; k < 16; k++) c.capture.push_back(40 + k);
  std::string err;
  ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
  const uint32_t want[16] = {0xCCDDEE44u, 0xCCu,        0xFFFFFFCCu, 0xCCDDu,     0xFFFFCCDDu, 0x44u,
                             0x11223344u, 0xAABBCCDDu, 0x11223344u, 0xAABBCCDDu, 0xEEu,       0x10000u,
                             0xCCDDEE44u, 0x1122EE44u, 0x1122EE44u, 0u};
  ASSERT_EQ(c.captured.size(), 32u);
  for (int m = 0; m < 2; m++)
    for (int k = 0; k < 16; k++)
      EXPECT_EQ(c.captured[16 * m + k], want[k]) << (m ? "shared" : "local") << " load " << k;
}

// ---- Guest memory ----

enum heap_mode { ONE_BUFFER, CHUNKS, LAZY_CHUNKS, MIRROR };
const char *const kModeNames[] = {"one_buffer", "chunks", "lazy_chunks", "mirror"};

// The heap of these tests: three chunks of 4 KiB at a base whose low word is
// 0, so a pair one word below it carries into the high word.
constexpr uint64_t kBase = 0x7200000000ull;
constexpr uint64_t kSize = 0x3000;
constexpr uint32_t kChunkWords = 1024;
// The lazy heap has only these words imported: chunk 2 ends after 513 words.
constexpr uint32_t kImported = 2561;
// The fast map's entry outside the mirror: heap bytes 0x800..0x8FF are
// words 0x40.. of the fast buffer; a write there marks the entry.
constexpr uint32_t kEntryAt = 0x800, kEntryBytes = 0x100, kEntryWord = 0x40, kMark = 0xC0FFEEu;
constexpr uint32_t kMarks = 0x7FFFC0;
// Lazy graphics programs also see window 0: heap words 12..15 in a buffer of their own.
constexpr uint32_t kWindowAt = 12, kWindowWords = 4;

void set_heap_mode(heap_mode m) {
  maxwell_gmem_base = kBase;
  maxwell_gmem_size = kSize;
  maxwell_gmem_chunk_shift = (m == CHUNKS || m == LAZY_CHUNKS) ? 12 : 0;
  maxwell_gmem_lazy = m == LAZY_CHUNKS;
  maxwell_gmem_mirror = m == MIRROR;
  maxwell_gmem_fs_miss = 0;
}

uint32_t heap_pattern(uint32_t i) { return i * 0x9E3779B1u + 0x7F4A7C15u; }
uint32_t fast_pattern(uint32_t i) { return i * 0x85EBCA77u + 0x165667B1u; }
uint32_t window_pattern(uint32_t i) { return 0xA5000000u | i; }

// What the guest heap holds as each access of the program sees it, and what
// the accesses do to it: the fast map first (compute programs, and every
// program of the mirrored heap), then the heap itself inside its bounds;
// in the lazy form only imported words, through the windows of graphics
// programs first, every access to a word not imported counted as a miss of
// its chunk.
struct heap_model {
  heap_mode mode;
  bool compute;
  std::vector<uint32_t> heap, fast, window;
  struct entry {
    uint32_t at, bytes, word, marks_below;
  };
  std::vector<entry> map;
  uint32_t misses[3] = {0, 0, 0}, lowest[3] = {~0u, ~0u, ~0u};

  heap_model(heap_mode m, bool cs) : mode(m), compute(cs) {
    heap.resize(mode == LAZY_CHUNKS ? kImported : kSize / 4 + 1024);
    for (uint32_t i = 0; i < heap.size(); i++) heap[i] = heap_pattern(i);
    heap[4] = 0x8081C2D3u;  // the sub-word loads read its upper bytes
    if (mode == MIRROR) {
      map.push_back({0, uint32_t(kSize), 0, 0});
      fast.resize(kSize / 4);
    } else if (compute) {
      map.push_back({kEntryAt, kEntryBytes, kEntryWord, kEntryBytes / 4});
      fast.resize(kMarks + 16);
    }
    for (uint32_t i = 0; i < fast.size() && i < 0x1000; i++) fast[i] = fast_pattern(i);
    if (mode == LAZY_CHUNKS && !compute)
      for (uint32_t i = 0; i < kWindowWords; i++) window.push_back(window_pattern(i));
  }
  bool fast_first() const { return compute || mode == MIRROR; }
  bool windows() const { return mode == LAZY_CHUNKS && !compute; }
  int64_t find(uint64_t ga, bool write) {
    for (size_t e = 0; e < map.size(); e++) {
      const uint32_t o = uint32_t(ga) - map[e].at;
      if (o >= map[e].bytes) continue;
      if (write && mode != MIRROR && (o >> 2) < map[e].marks_below) fast[kMarks + e] = kMark;
      return map[e].word + (o >> 2);
    }
    return -1;
  }
  // Heap word i through the binding, n words at once (the lazy form moves
  // two or four words in one call): null for a miss.
  uint32_t *words(uint32_t i, uint32_t n) {
    if (windows() && i - kWindowAt < kWindowWords && i + n - 1 - kWindowAt < kWindowWords) return &window[i - kWindowAt];
    if (mode != LAZY_CHUNKS) return &heap[i];
    const uint32_t c = i / kChunkWords;
    const uint32_t imported = kImported > c * kChunkWords ? std::min(kChunkWords, kImported - c * kChunkWords) : 0;
    if (i % kChunkWords + n - 1 < imported) return &heap[i];
    misses[c]++;
    lowest[c] = std::min(lowest[c], i);
    return nullptr;
  }
  bool wide(unsigned size) const { return mode == LAZY_CHUNKS && size >= B64; }

  std::vector<uint32_t> load(uint64_t ga, unsigned size) {
    const unsigned n = size == B64 ? 2 : size >= B128 ? 4 : 1;
    std::vector<uint32_t> out(n, 0);
    const bool ok = ga < kSize;
    const int64_t fw = fast_first() && ok ? find(ga, false) : -1;
    if (fw >= 0) {
      for (unsigned k = 0; k < n; k++) out[k] = fast[size_t(fw) + k];
    } else if (ok && mode != MIRROR) {
      const uint32_t i = uint32_t(ga >> 2);
      if (wide(size)) {
        if (uint32_t *p = words(i, n)) std::copy(p, p + n, out.begin());
      } else {
        for (unsigned k = 0; k < n; k++)
          if (uint32_t *p = words(i + k, 1)) out[k] = *p;
      }
    } else {
      return out;
    }
    if (size < B32) {
      const unsigned sh = size < U16 ? unsigned(ga & 3) * 8 : unsigned(ga & 2) * 8;
      uint32_t v = out[0] >> sh;
      if (size == U8) v &= 0xFF;
      if (size == S8) v = uint32_t(int32_t(int8_t(v)));
      if (size == U16) v &= 0xFFFF;
      if (size == S16) v = uint32_t(int32_t(int16_t(v)));
      out[0] = v;
    }
    return out;
  }
  // One invocation's reduction of v into the word at ga.
  void reduce(uint64_t ga, unsigned op, uint32_t v) {
    if (ga >= kSize) return;
    const int64_t fw = fast_first() ? find(ga, true) : -1;
    if (fw < 0 && mode == MIRROR) return;
    uint32_t *p = fw >= 0 ? &fast[size_t(fw)] : words(uint32_t(ga >> 2), 1);
    if (!p) return;
    switch (op) {
      case ADD: *p += v; break;
      case MIN: *p = std::min(*p, v); break;
      case MAX: *p = std::max(*p, v); break;
      case AND: *p &= v; break;
      case OR: *p |= v; break;
      case XOR: *p ^= v; break;
    }
  }
  void store(uint64_t ga, unsigned size, const std::vector<uint32_t> &v) {
    if (ga >= kSize) return;
    const int64_t fw = fast_first() ? find(ga, true) : -1;
    if (fw < 0 && mode == MIRROR) return;
    const uint32_t i = uint32_t(ga >> 2);
    if (size < B32) {
      const unsigned sh = size < U16 ? unsigned(ga & 3) * 8 : unsigned(ga & 2) * 8;
      const uint32_t mask = (size < U16 ? 0xFFu : 0xFFFFu) << sh;
      uint32_t *p = fw >= 0 ? &fast[size_t(fw)] : words(i, 1);
      if (fw < 0 && p) words(i, 1);  // the clear and the set are two accesses
      if (p) *p = (*p & ~mask) | ((v[0] << sh) & mask);
      return;
    }
    if (fw >= 0) {
      for (size_t k = 0; k < v.size(); k++) fast[size_t(fw) + k] = v[k];
    } else if (wide(size)) {
      if (uint32_t *p = words(i, uint32_t(v.size()))) std::copy(v.begin(), v.end(), p);
    } else {
      for (size_t k = 0; k < v.size(); k++)
        if (uint32_t *p = words(i + uint32_t(k), 1)) *p = v[k];
    }
  }
};

// One access of the guest-memory program: through the pair r40:r41 (the
// heap's base) unless it names its own address form.
struct guest_row {
  bool store;
  unsigned size;
  int64_t ga;         // heap offset of the access (the immediate offset)
  const char *what;
  int form = 0;  // 0 the base pair, 1 the pair one word below it (+4), 2 RZ, 3 a 32-bit address,
                 // 4 the pair 0x20 above the base (ga - 0x20)
  bool graphics = true;  // also in the fragment program
};

const guest_row kGuestRows[] = {
    {false, B32, 0x10, "inside"},
    {false, B32, 0x2FFC, "last word"},
    {false, B32, 0x3000, "first word past the end"},
    {false, B32, -4, "below the base"},
    {false, B32, kEntryAt + 0x20, "in the fast-map entry", 0, false},
    {false, B64, 0x2FF8, "last two words"},
    {false, B64, 0x3000, "64 bits past the end"},
    {false, B128, 0x1FF0, "128 bits at the end of chunk 1"},
    {false, B128, 0x2FF0, "last four words"},
    {false, B64, 0x2800, "64 bits over the import edge"},
    {false, U8, 0x13, "byte 3"},
    {false, S8, 0x13, "signed byte 3"},
    {false, U16, 0x12, "upper half"},
    {false, S16, 0x12, "signed upper half"},
    {false, U8, 0x3000, "byte past the end", 0, false},
    {false, B32, 0, "a pair one word below the base plus 4 carries", 1},
    {false, B32, 0x10, "a negative offset from a pair above the base", 4},
    {false, B32, 0x10, "an RZ address is far below the heap", 2},
    {false, B32, 0x10, "a 32-bit address is far below the heap", 3, false},
    {false, B32, kWindowAt * 4 + 4, "in window 0"},
    {true, B32, 0x100, "inside"},
    // Every pixel of the fragment program runs every row: its stores stay
    // off the words its loads read.
    {true, B32, 0x2FFC, "last word", 0, false},
    {true, B32, 0x3000, "first word past the end"},
    {true, U8, 0x201, "byte 1"},
    {true, U16, 0x302, "upper half"},
    {true, B64, 0x400, "two words"},
    {true, B128, 0x1100, "four words"},
    {true, B32, kEntryAt + 0x80, "in the fast-map entry", 0, false},
    {true, B64, 0x2FF8, "last two words", 0, false},
    {true, U8, 0x3000, "byte past the end"},
    {true, B32, -4, "below the base"},
    {true, B32, kWindowAt * 4 + 8, "in window 0"},
};

const uint32_t kStoreValues[4] = {0x01234567u, 0x89ABCDEFu, 0x13579BDFu, 0x2468ACE0u};

struct guest_program {
  std::vector<const guest_row *> rows;
  std::vector<uint64_t> insns;
  std::vector<uint32_t> cb3;
  struct load {
    const guest_row *row;
    unsigned reg, n;
  };
  std::vector<load> loads;
  unsigned regs = 0;  // destinations r0..
};

// The rows of a compute or fragment program.
std::vector<const guest_row *> guest_rows(bool graphics) {
  std::vector<const guest_row *> out;
  for (const guest_row &row : kGuestRows)
    if (!graphics || row.graphics) out.push_back(&row);
  return out;
}

// Loads into r0, r1, ... in row order; stores take r48..r51.
guest_program guest_memory_program(const std::vector<const guest_row *> &rows) {
  guest_program p;
  p.rows = rows;
  const uint64_t below = kBase - 4, above = kBase + 0x20;
  p.cb3 = {uint32_t(kBase),     uint32_t(kBase >> 32), uint32_t(below),   uint32_t(below >> 32),
           0x10u,               0u,                    kStoreValues[0],   kStoreValues[1],
           kStoreValues[2],     kStoreValues[3],       uint32_t(above),   uint32_t(above >> 32)};
  p.insns = {ldc(40, 3, 0x00, RZ, B64), ldc(42, 3, 0x08, RZ, B64), ldc(44, 3, 0x10),
             ldc(48, 3, 0x18, RZ, B64), ldc(50, 3, 0x20, RZ, B64), ldc(46, 3, 0x28, RZ, B64)};
  for (const guest_row *rp : rows) {
    const guest_row &row = *rp;
    const unsigned n = row.size == B64 ? 2 : row.size >= B128 ? 4 : 1;
    static const unsigned kAddress[5] = {40, 42, RZ, 44, 46};
    const unsigned a = kAddress[row.form];
    const int32_t o = row.form == 1 ? 4 : row.form == 4 ? int32_t(row.ga) - 0x20 : int32_t(row.ga);
    const bool pair = row.form != 3;
    if (row.store) {
      p.insns.push_back(stg(48, a, o, row.size, pair));
    } else {
      p.loads.push_back({&row, p.regs, n});
      p.insns.push_back(ldg(p.regs, a, o, row.size, pair));
      p.regs += n;
    }
  }
  return p;
}

// The heap as the kit binds it for the model's start.
void fill_heap(shk_heap &h, const heap_model &m) {
  h.words = m.heap;
  h.gfast = m.fast;
  h.gmap.assign(17 * 4, 0);
  for (size_t e = 0; e < m.map.size(); e++) {
    h.gmap[e * 4 + 0] = m.map[e].at;
    h.gmap[e * 4 + 1] = m.map[e].bytes;
    h.gmap[e * 4 + 2] = m.map[e].word;
    h.gmap[e * 4 + 3] = m.map[e].marks_below << 8;  // marks from byte 0 of the entry on
  }
  h.gmap[16 * 4 + 0] = uint32_t(m.map.size());
  h.gmap[16 * 4 + 1] = kMark;
  if (!m.window.empty()) {
    h.gdirect.assign(16, 0);
    h.gdirect[0] = kWindowAt;
    h.gdirect[1] = kWindowWords;
    h.windows[0] = m.window;
  }
}

// Runs the model over the rows in program order: the expected registers.
std::vector<uint32_t> run_model(heap_model &m, const guest_program &p) {
  std::vector<uint32_t> regs(p.regs, 0);
  size_t next_load = 0;
  for (const guest_row *rp : p.rows) {
    const guest_row &row = *rp;
    // The rows' addresses as the program forms them.
    uint64_t ga = uint64_t(row.ga);
    if (row.form == 2) ga = uint64_t(int64_t(row.ga)) - kBase;
    if (row.form == 3) ga = 0x10 + uint64_t(row.ga) - kBase;
    if (row.store) {
      const unsigned n = row.size == B64 ? 2 : row.size >= B128 ? 4 : 1;
      m.store(ga, row.size, std::vector<uint32_t>(kStoreValues, kStoreValues + n));
    } else {
      const guest_program::load &l = p.loads[next_load++];
      const std::vector<uint32_t> v = m.load(ga, row.size);
      for (unsigned k = 0; k < l.n; k++) regs[l.reg + k] = v[k];
    }
  }
  return regs;
}

class GuestHeap : public ShaderIo, public ::testing::WithParamInterface<heap_mode> {
 protected:
  void SetUp() override {
    ShaderIo::SetUp();
    set_heap_mode(GetParam());
  }
};

// Compare what the program left with the model, word by word.
void expect_heap(const shk_heap &h, const heap_model &m) {
  ASSERT_EQ(h.words.size(), m.heap.size());
  for (size_t i = 0; i < m.heap.size(); i++) EXPECT_EQ(h.words[i], m.heap[i]) << "heap word " << i;
  ASSERT_EQ(h.gfast.size(), m.fast.size());
  for (size_t i = 0; i < m.fast.size(); i++)
    if (h.gfast[i] != m.fast[i]) ADD_FAILURE() << "fast-map word " << std::hex << i << ": " << h.gfast[i];
  if (!m.window.empty())
    for (size_t i = 0; i < m.window.size(); i++) EXPECT_EQ(h.windows[0][i], m.window[i]) << "window word " << i;
}

TEST_P(GuestHeap, ComputeLoadsAndStoresInsideAtTheEdgeAndOutside) {
  heap_model m(GetParam(), true);
  const guest_program p = guest_memory_program(guest_rows(false));
  io_owned r(io_translate(MAXWELL_STAGE_CS, p.insns));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  EXPECT_EQ(r.r->gmem_fast, 1);
  shk_compute c;
  c.cs.result = r.r;
  c.cs.cb[3] = p.cb3;
  fill_heap(c.heap, m);
  for (unsigned k = 0; k < p.regs; k++) c.capture.push_back(int(k));
  std::string err;
  ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
  const std::vector<uint32_t> want = run_model(m, p);
  for (const guest_program::load &l : p.loads)
    for (unsigned k = 0; k < l.n; k++)
      EXPECT_EQ(c.captured[l.reg + k], want[l.reg + k]) << "load " << l.row->what << ", word " << k;
  expect_heap(c.heap, m);
  if (GetParam() == LAZY_CHUNKS) {
    ASSERT_EQ(c.heap.miss.size(), 512u);
    for (int ch = 0; ch < 3; ch++) {
      EXPECT_EQ(c.heap.miss[ch], m.misses[ch]) << "misses of chunk " << ch;
      EXPECT_EQ(c.heap.miss[256 + ch], m.lowest[ch]) << "lowest missed word of chunk " << ch;
    }
  }
}

// lavapipe's compile time of a fragment program grows steeply with the
// number of fast-map lookups and window probes in it, so the rows run in
// programs of eight.
TEST_P(GuestHeap, FragmentLoadsAndStoresInsideAtTheEdgeAndOutside) {
  const std::vector<const guest_row *> all = guest_rows(true);
  for (size_t first = 0; first < all.size(); first += 8) {
    const std::vector<const guest_row *> rows(all.begin() + first, all.begin() + std::min(all.size(), first + 8));
    SCOPED_TRACE("rows from " + std::to_string(first));
    heap_model m(GetParam(), false);
    const guest_program p = guest_memory_program(rows);
    ASSERT_LE(p.regs, 32u);
    // Every register of the loads lands in a colour target, four per target.
    uint32_t mask = 0;
    for (unsigned k = 0; k < (p.regs + 3) / 4 * 4; k++) mask |= 1u << k;
    if (!mask) mask = 1;
    shader_key key{};
    key.glsl = 1;
    for (int t = 0; t < 8; t++) key.target_class[t] = MAXWELL_CLASS_UINT;
    io_owned r(io_translate(MAXWELL_STAGE_FS, p.insns, &key, {{120, mask}}));
    ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
    EXPECT_EQ(r.r->gmem_fast, GetParam() == MIRROR ? 1 : 0);
    shk_graphics g;
    g.fs.result = r.r;
    g.fs.key = &key;
    g.fs.cb[3] = p.cb3;
    fill_heap(g.heap, m);
    std::string err;
    ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
    const std::vector<uint32_t> want = run_model(m, p);
    // Every pixel misses where the model's one invocation does.
    if (GetParam() == LAZY_CHUNKS)
      for (int ch = 0; ch < 3; ch++) {
        EXPECT_EQ(g.heap.miss[ch], m.misses[ch] * g.width * g.height) << "misses of chunk " << ch;
        EXPECT_EQ(g.heap.miss[256 + ch], m.lowest[ch]) << "lowest missed word of chunk " << ch;
      }
    for (const guest_program::load &l : p.loads)
      for (unsigned k = 0; k < l.n; k++) {
        const unsigned reg = l.reg + k;
        for (uint32_t px = 0; px < g.width * g.height; px++)
          if (g.targets[reg / 4][px * 4 + reg % 4] != want[reg]) {
            ADD_FAILURE() << "load " << l.row->what << ", word " << k << " at pixel " << px << ": "
                          << g.targets[reg / 4][px * 4 + reg % 4] << " != " << want[reg];
            break;
          }
      }
    expect_heap(g.heap, m);
  }
}


// Reductions from every invocation of a work group into words of the heap:
// none may be lost. The same program runs with 64 and with 63 invocations
// (the exclusive or of 0..63 is 0).
TEST_P(GuestHeap, ReductionsFromEveryInvocation) {
  struct red_row {
    unsigned op, type, value;
    int64_t ga;
    uint32_t init;
    int form;  // 0 the base pair, 2 RZ, 3 a 32-bit address
  };
  const red_row rows[] = {
      {ADD, 0, 0, 0x10, 5, 0},          {MIN, 0, 0, 0x14, 1000, 0},     {MAX, 0, 0, 0x18, 7, 0},
      {AND, 0, 1, 0x1C, 0x12345678, 0}, {OR, 0, 0, 0x20, 0x100, 0},      {XOR, 0, 0, 0x24, 0, 0},
      {ADD, 1, 1, 0x28, 3, 0},          {XOR, 1, 0, 0x2C, 0x40000000, 0}, {ADD, 0, 0, 0x3000, 0, 0},
      {ADD, 0, 0, 0x2FFC, 0, 0},        {ADD, 0, 0, kEntryAt + 0x40, 0, 0}, {OR, 0, 0, 0x10, 0, 2},
      {OR, 0, 0, 0x10, 0, 3},
  };
  std::vector<uint64_t> insns = {ldc(40, 3, 0x00, RZ, B64), ldc(44, 3, 0x08), s2r(0, SR_TID_X),
                                 s2r(1, SR_MINUS_ONE)};
  for (const red_row &row : rows) {
    const unsigned a = row.form == 0 ? 40 : row.form == 2 ? RZ : 44;
    insns.push_back(red(row.value, a, int32_t(row.ga), row.op, row.type, row.form == 0));
  }
  io_owned r(io_translate(MAXWELL_STAGE_CS, insns));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  EXPECT_EQ(r.r->gmem_write, 1);
  for (uint32_t invocations : {64u, 63u}) {
    SCOPED_TRACE(std::to_string(invocations) + " invocations");
    heap_model m(GetParam(), true);
    for (const red_row &row : rows)
      if (row.form == 0 && row.ga < int64_t(kSize) && uint64_t(row.ga) / 4 < m.heap.size())
        m.heap[size_t(row.ga / 4)] = row.init;
    shk_compute c;
    c.cs.result = r.r;
    c.cs.cb[3] = {uint32_t(kBase), uint32_t(kBase >> 32), 0x10u};
    c.local[0] = invocations;
    fill_heap(c.heap, m);
    std::string err;
    ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
    for (const red_row &row : rows) {
      uint64_t ga = uint64_t(row.ga);
      if (row.form == 2) ga = uint64_t(row.ga) - kBase;
      if (row.form == 3) ga = 0x10 + uint64_t(row.ga) - kBase;
      for (uint32_t t = 0; t < invocations; t++) m.reduce(ga, row.op, row.value == 0 ? t : 0xBF800000u);
    }
    expect_heap(c.heap, m);
    if (GetParam() == LAZY_CHUNKS)
      for (int ch = 0; ch < 3; ch++) {
        EXPECT_EQ(c.heap.miss[ch], m.misses[ch]) << "misses of chunk " << ch;
        EXPECT_EQ(c.heap.miss[256 + ch], m.lowest[ch]) << "lowest missed word of chunk " << ch;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, GuestHeap, ::testing::Values(ONE_BUFFER, CHUNKS, LAZY_CHUNKS, MIRROR),
                         [](const ::testing::TestParamInfo<heap_mode> &i) { return kModeNames[i.param]; });

// ---- Lane exchange ----

VkPhysicalDeviceSubgroupProperties subgroup_properties(vkh_context &vk) {
  VkPhysicalDeviceSubgroupProperties sub{};
  sub.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
  VkPhysicalDeviceProperties2 p2{};
  p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  p2.pNext = &sub;
  vkGetPhysicalDeviceProperties2(vk.physical, &p2);
  return sub;
}

// Shuffles of the invocation number in a work group of 64: every mode, an
// immediate and a register lane, and the predicate the shuffle sets. The
// lanes of a compute subgroup are consecutive invocations.
TEST_F(ShaderIo, ComputeShufflesInEveryMode) {
  const VkPhysicalDeviceSubgroupProperties sub = subgroup_properties(vk);
  ASSERT_TRUE(sub.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT);
  ASSERT_TRUE(sub.supportedOperations & VK_SUBGROUP_FEATURE_SHUFFLE_BIT);
  ASSERT_TRUE(sub.supportedOperations & VK_SUBGROUP_FEATURE_SHUFFLE_RELATIVE_BIT);
  const uint32_t n = sub.subgroupSize;
  ASSERT_GE(n, 8u);
  io_owned r(io_translate(MAXWELL_STAGE_CS, {
                                          s2r(0, SR_TID_X),
                                          ldc(5, 3, 0),                 // r5 = 6: a lane in a register
                                          shfl_imm(1, 0, 3, IDX),       // lane 3's r0
                                          shfl_reg(2, 0, 5, IDX),       // lane r5's r0
                                          shfl_imm(3, 0, 1, UP),        // the lane one below
                                          shfl_imm(4, 0, 2, DOWN),      // the lane two above
                                          shfl_imm(6, 0, 5, BFLY),      // lane ^ 5
                                          shfl_reg(7, 0, 5, BFLY, 0),   // lane ^ r5, and p0 = true
                                          guarded(s2r(8, SR_MINUS_ONE), 0),  // only when p0 is set
                                      }));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  shk_compute c;
  c.cs.result = r.r;
  c.cs.cb[3] = {6};
  c.local[0] = 64;
  c.capture = {1, 2, 3, 4, 6, 7, 8};
  std::string err;
  ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
  for (uint32_t t = 0; t < 64; t++) {
    SCOPED_TRACE("invocation " + std::to_string(t) + " of subgroups of " + std::to_string(n));
    const uint32_t lane = t % n, first = t - lane;
    const uint32_t *got = &c.captured[size_t(t) * 7];
    EXPECT_EQ(got[0], first + 3);
    EXPECT_EQ(got[1], first + 6);
    if (lane >= 1) EXPECT_EQ(got[2], t - 1);  // below lane 1 the result is undefined
    if (lane + 2 < n) EXPECT_EQ(got[3], t + 2);
    EXPECT_EQ(got[4], first + (lane ^ 5));
    EXPECT_EQ(got[5], first + (lane ^ 6));
    EXPECT_EQ(got[6], 0xBF800000u);
  }
}

// SHFL's C operand: segments of four lanes (mask 28 in bits 8..12) keep each
// exchange inside its segment, and the clamp (bits 0..4) bounds the source
// lane; a lane whose source is out of range keeps its own value and gets a
// false predicate (p0 here, turned into -1.0 in the next register).
TEST_F(ShaderIo, ComputeShufflesKeepToTheirSegmentAndClamp) {
  const uint32_t n = subgroup_properties(vk).subgroupSize;
  ASSERT_GE(n, 8u);
  constexpr int kSegment4 = 28 << 8;
  struct shfl_case {
    const char *what;
    uint64_t word;  // into r1, predicate p0
    uint32_t (*source)(uint32_t lane);  // the lane read, or 99 when out of range
  };
  const shfl_case rows[] = {
      {"IDX 1 in segments of 4", shfl_imm(1, 0, 1, IDX, 0, kSegment4 | 0x1F),
       [](uint32_t l) { return (l & ~3u) | 1u; }},
      {"DOWN 1 in segments of 4", shfl_imm(1, 0, 1, DOWN, 0, kSegment4 | 0x1F),
       [](uint32_t l) { return l % 4 == 3 ? 99u : l + 1; }},
      {"UP 1 in segments of 4", shfl_imm(1, 0, 1, UP, 0, kSegment4),
       [](uint32_t l) { return l % 4 == 0 ? 99u : l - 1; }},
      {"BFLY 2 in segments of 4", shfl_imm(1, 0, 2, BFLY, 0, kSegment4 | 0x1F), [](uint32_t l) { return l ^ 2u; }},
      {"IDX 5 past the clamp at lane 3", shfl_imm(1, 0, 5, IDX, 0, 3), [](uint32_t) { return 99u; }},
      {"IDX 2 inside the clamp at lane 3", shfl_imm(1, 0, 2, IDX, 0, 3), [](uint32_t) { return 2u; }},
      {"DOWN 2 clamped to lane 5, C in a register", shfl_imm_creg(1, 0, 2, DOWN, 6, 0),
       [](uint32_t l) { return l + 2 <= 5 ? l + 2 : 99u; }},
  };
  for (const shfl_case &row : rows) {
    SCOPED_TRACE(row.what);
    io_owned r(io_translate(MAXWELL_STAGE_CS, {s2r(0, SR_TID_X), ldc(6, 3, 0), ldc(2, 3, 4), row.word,
                                               guarded(s2r(2, SR_MINUS_ONE), 0)}));
    ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
    shk_compute c;
    c.cs.result = r.r;
    c.cs.cb[3] = {5, 0};
    c.local[0] = 64;
    c.capture = {1, 2};
    std::string err;
    ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
    ASSERT_EQ(c.captured.size(), 128u);
    for (uint32_t t = 0; t < 64; t++) {
      const uint32_t lane = t % n, first = t - lane, from = row.source(lane);
      if (from != 99 && from >= n) continue;  // a lane this device's subgroups do not have
      EXPECT_EQ(c.captured[2 * t], from == 99 ? t : first + from) << "invocation " << t;
      EXPECT_EQ(c.captured[2 * t + 1], from == 99 ? 0u : 0xBF800000u) << "predicate of invocation " << t;
    }
  }
}

// The lane index and the five lane masks of 64 invocations: lanes are
// consecutive invocations in subgroups of the device's size.
TEST_F(ShaderIo, LaneIndexAndLaneMasks) {
  const uint32_t n = subgroup_properties(vk).subgroupSize;
  ASSERT_GE(n, 4u);
  ASSERT_LE(n, 32u) << "a guest warp has 32 lanes";
  io_owned r(io_translate(MAXWELL_STAGE_CS, {s2r(1, 0x00), s2r(2, 0x38), s2r(3, 0x39), s2r(4, 0x3A), s2r(5, 0x3B),
                                             s2r(6, 0x3C)}));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  shk_compute c;
  c.cs.result = r.r;
  c.local[0] = 64;
  c.capture = {1, 2, 3, 4, 5, 6};
  std::string err;
  ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
  ASSERT_EQ(c.captured.size(), 64u * 6);
  for (uint32_t t = 0; t < 64; t++) {
    SCOPED_TRACE("invocation " + std::to_string(t) + " of subgroups of " + std::to_string(n));
    const uint32_t lane = t % n;
    const uint32_t below = (1u << lane) - 1u, up_to = lane == 31 ? ~0u : (2u << lane) - 1u;
    const uint32_t *got = &c.captured[size_t(t) * 6];
    EXPECT_EQ(got[0], lane);
    EXPECT_EQ(got[1], 1u << lane) << "equal";
    EXPECT_EQ(got[2], below) << "below";
    EXPECT_EQ(got[3], up_to) << "at or below";
    EXPECT_EQ(got[4], ~up_to) << "above";
    EXPECT_EQ(got[5], ~below) << "at or above";
  }
}

// Shuffles of the window position in a fragment program: with quad
// shuffles through derivatives the butterflies over lanes 1, 2 and 3 give
// the horizontal, vertical and diagonal neighbour of the 2x2 quad and every
// other form keeps the pixel's own value; otherwise the subgroup operations
// exchange the values of the pixels lavapipe runs together.
class FragmentShuffles : public ShaderIo, public ::testing::WithParamInterface<bool> {};

TEST_P(FragmentShuffles, ExchangeWindowPositions) {
  const bool quad = GetParam();
  const VkPhysicalDeviceSubgroupProperties sub = subgroup_properties(vk);
  ASSERT_TRUE(sub.supportedStages & VK_SHADER_STAGE_FRAGMENT_BIT);
  maxwell_glsl_quad_deriv = quad;
  shader_key key{};
  key.glsl = 1;
  io_owned r(io_translate(MAXWELL_STAGE_FS,
                    {
                        ipa(0, A_POS + 0, PASS),     // r0 = window x
                        ipa(1, A_POS + 4, PASS),     // r1 = window y
                        ldc(9, 3, 0),                // r9 = 1: a lane in a register
                        shfl_imm(2, 0, 1, BFLY),     // x of lane ^ 1
                        shfl_imm(3, 1, 2, BFLY),     // y of lane ^ 2
                        shfl_imm(4, 0, 3, BFLY),     // x of lane ^ 3
                        shfl_imm(5, 1, 3, BFLY),     // y of lane ^ 3
                        shfl_imm(6, 0, 0, IDX),      // x of lane 0
                        shfl_imm(7, 1, 0, IDX),      // y of lane 0
                        shfl_reg(8, 0, 9, BFLY, 0),  // x of lane ^ r9, and p0 = true
                        guarded(s2r(10, SR_MINUS_ONE), 0),
                    },
                    &key, {{120, 0xFFF}}));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  shk_graphics g;
  g.fs.result = r.r;
  g.fs.key = &key;
  g.fs.cb[3] = {1};
  std::string err;
  ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
  auto reg = [&](uint32_t px, uint32_t py, int k) {
    float f;
    memcpy(&f, &g.targets[k / 4][(py * g.width + px) * 4 + k % 4], 4);
    return f;
  };
  for (uint32_t py = 0; py < g.height; py++)
    for (uint32_t px = 0; px < g.width; px++) {
      SCOPED_TRACE("pixel " + std::to_string(px) + ", " + std::to_string(py));
      const float x = px + 0.5f, y = py + 0.5f, nx = (px ^ 1) + 0.5f, ny = (py ^ 1) + 0.5f;
      ASSERT_EQ(reg(px, py, 0), x);
      ASSERT_EQ(reg(px, py, 1), y);
      // A quad's invocations are its pixels in the order top left, top
      // right, bottom left, bottom right, in both forms.
      EXPECT_EQ(reg(px, py, 2), nx);
      EXPECT_EQ(reg(px, py, 3), ny);
      EXPECT_EQ(reg(px, py, 4), nx);
      EXPECT_EQ(reg(px, py, 5), ny);
      if (quad) {
        EXPECT_EQ(reg(px, py, 6), x);
        EXPECT_EQ(reg(px, py, 7), y);
        EXPECT_EQ(reg(px, py, 8), x);
      } else {
        // Lane 0 is the top-left pixel of the subgroup's first quad.
        const float lx = reg(px, py, 6), ly = reg(px, py, 7);
        EXPECT_EQ(lx, reg(px ^ 1, py ^ 1, 6));
        EXPECT_EQ(ly, reg(px ^ 1, py ^ 1, 7));
        EXPECT_EQ(int(lx) % 2, 0);
        EXPECT_EQ(int(ly) % 2, 0);
        EXPECT_EQ(reg(px, py, 8), nx);
      }
      EXPECT_EQ(g.targets[2][(py * g.width + px) * 4 + 2], 0xBF800000u);
    }
}

INSTANTIATE_TEST_SUITE_P(QuadsAndSubgroups, FragmentShuffles, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "quad_deriv" : "subgroup"; });

// ---- Attributes ----

float as_float(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}
uint32_t as_uint(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// Vertex data of the attribute pipeline: a clip-space triangle with w = 2
// over the whole target, a signed and an unsigned integer attribute whose
// words are all normal floats as bits (they travel through the outputs
// unchanged), and a float attribute that interpolates to 4 x the
// barycentric weights of vertices 1 and 2.
const uint32_t kSint[3][4] = {{0xC0000000u, 0xBF800000u, 0x3F800000u, 0xC1200000u},
                              {0x40400000u, 0x40800000u, 0xC0A00000u, 0x40C00000u},
                              {0x40E00000u, 0xC1000000u, 0x41100000u, 0x41200000u}};
const uint32_t kUint[3][4] = {{0xBF800000u, 0xC0400000u, 0x41200000u, 0x80800000u},
                              {0x3E800000u, 0x3F000000u, 0x3F400000u, 0x3F800000u},
                              {0x42000000u, 0x42800000u, 0x43000000u, 0x43800000u}};
const float kPosition[3][4] = {{-2, -2, 0, 2}, {6, -2, 0, 2}, {-2, 6, 0, 2}};
const float kWeights[3][4] = {{0, 0, 1, 2}, {4, 0, 1, 2}, {0, 4, 1, 2}};

// The vertex program reads a float, a signed and an unsigned attribute and
// passes them on (a shuffle in a vertex program copies its value); the
// fragment program reads them flat, interpolated in each mode, reads an
// input the vertex program does not write, and the window position under a
// render scale of 2 with an offset of 0.5 (mirrored in x against a guest
// width of 2 when the key says so).
class Attributes : public ShaderIo, public ::testing::WithParamInterface<bool> {};

TEST_P(Attributes, IntegerClassesInputsInterpolationAndWindowPosition) {
  const bool mirrored = GetParam();
  shader_key vs_key{};
  vs_key.glsl = 1;
  vs_key.attr_class[1] = MAXWELL_CLASS_SINT;
  vs_key.attr_class[2] = MAXWELL_CLASS_UINT;
  io_owned vs(io_translate(MAXWELL_STAGE_VS, {
                                           ald(0, attr(0), 4),   // r0..r3 = position
                                           ald(4, attr(1), 4),   // r4..r7 = the signed attribute
                                           ald(8, attr(2), 4),   // r8..r11 = the unsigned attribute
                                           ald(12, attr(3), 4),  // r12..r15 = the weights
                                           shfl_imm(16, 4, 0, IDX),
                                           ast(0, A_POS, 4),
                                           ast(4, attr(0), 4),
                                           ast(8, attr(1), 4),
                                           ast(12, attr(2), 4),
                                           ast(12, attr(3), 4),
                                           ast(16, attr(4)),
                                       },
                                       &vs_key));
  ASSERT_NE(vs.r->glsl, nullptr) << vs.r->error;
  EXPECT_EQ(vs.r->in_mask, 0xFu);
  EXPECT_EQ(vs.r->out_mask, 0x1Fu);

  shader_key fs_key{};
  fs_key.glsl = 1;
  fs_key.prev_outputs = 0x1F;  // v0..v4; v5 is not written
  fs_key.target_class[0] = MAXWELL_CLASS_UINT;
  fs_key.target_class[1] = MAXWELL_CLASS_SINT;
  fs_key.flip_x = mirrored;
  std::vector<uint64_t> fs_insns = {ldc(32, 3, 0)};  // r32 = 2.0, the multiplier
  for (unsigned c = 0; c < 4; c++) {
    fs_insns.push_back(ipa(0 + c, attr(0, c), CONSTANT));
    fs_insns.push_back(ipa(4 + c, attr(1, c), CONSTANT));
    fs_insns.push_back(ipa(8 + c, attr(2, c), CONSTANT));
    fs_insns.push_back(ipa(12 + c, attr(3, c), PASS));
    fs_insns.push_back(ipa(16 + c, attr(3, c), MUL, 32, c == 3));
    fs_insns.push_back(ipa(20 + c, attr(5, c), PASS));
    fs_insns.push_back(ipa(24 + c, A_POS + 4 * c, PASS));
  }
  fs_insns.push_back(ipa(28, attr(4, 0), CONSTANT));
  fs_insns.push_back(s2r(29, SR_MINUS_ONE));
  fs_insns.push_back(s2r(30, SR_TID_X));
  fs_insns.push_back(isberd(31, 0));
  io_owned fs(io_translate(MAXWELL_STAGE_FS, fs_insns, &fs_key, {{120, 0xFFFFFFFFu}}));
  ASSERT_NE(fs.r->glsl, nullptr) << fs.r->error;
  EXPECT_EQ(fs.r->in_mask, 0x1Fu);
  EXPECT_EQ(fs.r->uses_rscale, 1);

  shk_graphics g;
  g.vs.result = vs.r;
  g.vs.key = &vs_key;
  g.fs.result = fs.r;
  g.fs.key = &fs_key;
  g.fs.cb[3] = {as_uint(2.0f)};
  g.fs.rscale.assign(66 * 4, 1.0f);
  const float rs0[4] = {2.0f, 2.0f, 0.5f, 0.0f};
  std::copy(rs0, rs0 + 4, g.fs.rscale.begin());
  g.fs.rscale[65 * 4] = 2.0f;  // the guest's width
  for (int v = 0; v < 3; v++)
    for (int c = 0; c < 4; c++) {
      g.attributes[0][v][c] = as_uint(kPosition[v][c]);
      g.attributes[1][v][c] = kSint[v][c];
      g.attributes[2][v][c] = kUint[v][c];
      g.attributes[3][v][c] = as_uint(kWeights[v][c]);
    }
  std::string err;
  ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;

  for (uint32_t py = 0; py < g.height; py++)
    for (uint32_t px = 0; px < g.width; px++) {
      SCOPED_TRACE("pixel " + std::to_string(px) + ", " + std::to_string(py));
      auto word = [&](int t, int c) { return g.targets[t][(py * g.width + px) * 4 + c]; };
      auto value = [&](int t, int c) { return as_float(word(t, c)); };
      // 4 x the weights of vertices 1 and 2 at the pixel's centre.
      const float wx = (px + 0.5f) / float(g.width) * 2.0f, wy = (py + 0.5f) / float(g.height) * 2.0f;
      for (int c = 0; c < 4; c++) {
        EXPECT_EQ(word(0, c), kSint[0][c]) << "flat signed attribute " << c;
        EXPECT_EQ(word(1, c), kUint[0][c]) << "flat unsigned attribute " << c;
        EXPECT_EQ(value(2, c), kWeights[0][c]) << "flat float attribute " << c;
        EXPECT_EQ(value(5, c), c == 3 ? 1.0f : 0.0f) << "input the vertex program does not write, " << c;
      }
      const float interp[4] = {wx, wy, 1.0f, 2.0f};
      for (int c = 0; c < 4; c++) {
        // Pass mode multiplies by the window w (1 / clip w = 0.5).
        EXPECT_NEAR(value(3, c), interp[c] * 0.5f, 1e-5f) << "pass " << c;
        EXPECT_NEAR(value(4, c), c == 3 ? 1.0f : interp[c], 1e-5f) << "multiply by 2, saturated w " << c;
      }
      EXPECT_EQ(value(6, 0), mirrored ? 2.0f - px / 2.0f : px / 2.0f) << "window x";
      EXPECT_EQ(value(6, 1), (py + 0.5f) / 2.0f) << "window y";
      EXPECT_EQ(value(6, 2), 0.0f) << "window z";
      EXPECT_EQ(value(6, 3), 0.5f) << "window w";
      EXPECT_EQ(word(7, 0), kSint[0][0]) << "the vertex program's shuffle";
      EXPECT_EQ(word(7, 1), 0xBF800000u);
      EXPECT_EQ(word(7, 2), 0u) << "a fragment program's invocation number";
      EXPECT_EQ(word(7, 3), kSint[0][0]) << "ISBERD";
    }
}

INSTANTIATE_TEST_SUITE_P(WindowX, Attributes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "mirrored" : "plain"; });

// ---- Constant buffers ----

// Static and register-indexed reads of constant buffers 0, 1, 3 and 17 in a
// fragment program, with buffer 1's words inlined from the program's
// constant data or read from the bound buffer (inlining goes with push
// constants, so the static words of buffers 3..17 then arrive as push
// constants). A register-indexed read past the 64 KiB a buffer can hold
// reads its last 16-byte element.
class ConstantBuffers : public ShaderIo, public ::testing::WithParamInterface<bool> {};

TEST_P(ConstantBuffers, StaticAndIndexedReads) {
  const bool inline_c1 = GetParam();
  maxwell_glsl_push = inline_c1;
  maxwell_push_cap = 64;
  std::vector<uint32_t> consts, cb0(0x100), cb1(16), cb3(0x4000), cb17(4);
  for (uint32_t k = 0; k < 8; k++) consts.push_back(0xC1000000u + k);  // 32 bytes of constant data
  for (uint32_t k = 0; k < cb0.size(); k++) cb0[k] = 0xA0000000u + k;
  for (uint32_t k = 0; k < cb1.size(); k++) cb1[k] = 0xB1000000u + k;
  for (uint32_t k = 0; k < cb3.size(); k++) cb3[k] = 0x30000000u + k;
  for (uint32_t k = 0; k < cb17.size(); k++) cb17[k] = 0x17000000u + k;
  cb3[0] = 0x20;     // an index
  cb3[1] = 0x10000;  // an index past the end of any buffer
  cb3[0x30] = 0x8A7F91C3u;
  struct row {
    uint64_t word;
    uint32_t want;  // r<row> of the fragment program
  };
  const uint32_t c1_2 = inline_c1 ? consts[2] : cb1[2], c1_7 = inline_c1 ? consts[7] : cb1[7];
  const std::vector<row> rows = {
      {ldc(0, 3, 0x40), cb3[16]},
      {ldc(1, 1, 0x08), c1_2},                  // inside the constant data
      {ldc(2, 1, 0x1C), c1_7},                  // its last word
      {ldc(3, 1, 0x20), cb1[8]},                // past it: the bound buffer
      {ldc(4, 1, 0x0A), cb1[2]},                // not a whole word: never inlined
      {ldc(5, 3, 0x04, 40), cb3[9]},            // [0x20 + 4]
      {ldc(6, 3, 0x08, 41), cb3[0x3FFE]},       // [0x10000 + 8]: the last element, word 2
      {ldc(7, 1, 0x00, 40), cb1[8]},            // indexed reads of buffer 1 are never inlined
      {ldc(8, 3, 0x50, RZ, B64), cb3[20]},      // two words
      {0, cb3[21]},
      {ldc(10, 3, 0x08, 10, B64), cb3[10]},     // two words at [r10 + 8], r10 = 0x20
      {0, cb3[11]},
      {ldc(12, 3, 0x0C, 13, B64), cb3[11]},     // two words at [r13 + 12], r13 = 0x20
      {0, cb3[12]},
      {ldc(14, 3, 0xFFFC), cb3[0x3FFF]},        // the last word of 64 KiB
      {ldc(15, 0, 0x130), cb0[0x4C]},           // a driver constant of buffer 0
      {ldc(16, 17, 0x04), cb17[1]},
      // Bytes and halves of cb3[0x30] = 0x8A7F91C3, at a fixed and at an
      // indexed address (r40 = 0x20), zero- or sign-extended.
      {ldc(17, 3, 0xC1, RZ, U8), 0x91u},
      {ldc(18, 3, 0xC1, RZ, S8), 0xFFFFFF91u},
      {ldc(19, 3, 0xC2, RZ, U16), 0x8A7Fu},
      {ldc(20, 3, 0xC0, RZ, S16), 0xFFFF91C3u},
      {ldc(21, 3, 0xA3, 40, U8), 0x8Au},
      {ldc(22, 3, 0xA2, 40, S16), 0xFFFF8A7Fu},
      {ldc(23, 3, 0xA0, 40, S8), 0xFFFFFFC3u},
  };
  std::vector<uint64_t> insns = {ldc(40, 3, 0), ldc(41, 3, 4), ldc(10, 3, 0), ldc(13, 3, 0)};
  for (const row &r : rows)
    if (r.word) insns.push_back(r.word);
  shader_key key{};
  key.glsl = 1;
  for (int t = 0; t < 8; t++) key.target_class[t] = MAXWELL_CLASS_UINT;
  io_owned r(io_translate(MAXWELL_STAGE_FS, insns, &key, {{120, 0xFFFFFF}}, consts));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  EXPECT_EQ(r.r->cb_mask, 1u << 0 | 1u << 1 | 1u << 3 | 1u << 17);
  EXPECT_EQ(r.r->cb_dynamic_mask, 1u << 1 | 1u << 3);
  EXPECT_EQ(r.r->cb_bytes[3], 0x10000u);
  EXPECT_EQ(r.r->cb_bytes[1], 0x10000u);
  EXPECT_EQ(r.r->cb0_groups, 1u << 2);
  EXPECT_EQ(r.r->push_count != 0, inline_c1);
  shk_graphics g;
  g.fs.result = r.r;
  g.fs.key = &key;
  g.fs.cb[0] = cb0;
  g.fs.cb[1] = cb1;
  g.fs.cb[3] = cb3;
  g.fs.cb[17] = cb17;
  std::string err;
  ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
  for (size_t k = 0; k < rows.size(); k++)
    EXPECT_EQ(g.targets[k / 4][k % 4], rows[k].want) << "r" << k;
}

INSTANTIATE_TEST_SUITE_P(InlineC1, ConstantBuffers, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "inlined" : "bound"; });

// LDC address modes in which the address register also picks the buffer.
// The instruction names buffer 13; buffer n holds n << 24 + word index, so
// each result names the buffer and the word it came from (worked out by
// hand below). Every buffer from 13 to the stage's last, 17, may be chosen
// and is declared; past the last there is none, which reads as 0.
TEST_F(ShaderIo, LdcAddressModesPickTheBufferFromTheRegister) {
  enum { IL = 1, IS = 2, ISL = 3 };
  auto mode = [](uint64_t w, unsigned m) { return w | field(m, 44, 2); };
  struct row {
    const char *what;
    uint64_t word;
    uint32_t want;
  };
  // r40 = 1, r41 = 0x1FFF8, r42 = 0x20, r43 = 20, r44 = 0x10004, r46 =
  // 0x40010, r47 = 4 (from c[2]).
  const std::vector<row> rows = {
      {"IL: buffer 13 + 1, byte 0x10", mode(ldc(0, 13, 0x10, 40), IL), 0x0E000004u},
      {"IS: 0x1FFF8 + 0x10 = 0x20008, buffer 13 + 2, byte 8", mode(ldc(1, 13, 0x10, 41), IS), 0x0F000002u},
      {"ISL: buffer 13 + 1, byte (0xFFF8 + 0x10) & 0xFFFF = 8", mode(ldc(2, 13, 0x10, 41), ISL), 0x0E000002u},
      {"IS inside buffer 13: byte 0x20 + 0xC", mode(ldc(3, 13, 0x0C, 42), IS), 0x0D00000Bu},
      {"IL: buffer 13 + 20 is past the last", mode(ldc(4, 13, 0x00, 43), IL), 0u},
      {"ISL: buffer 14, byte 4 + 4", mode(ldc(5, 13, 0x04, 44), ISL), 0x0E000002u},
      {"IS, 64 bits: buffer 14, bytes 8 and 12 (low word)", mode(ldc(6, 13, 0x04, 44, B64), IS), 0x0E000002u},
      {"the high word", 0, 0x0E000003u},
      {"IS, byte 0x20 + 0x13: bits 24..31 of 0x0D00000C", mode(ldc(8, 13, 0x13, 42, U8), IS), 0x0Du},
      {"IL, signed half: buffer 14, byte 0x1E", mode(ldc(9, 13, 0x1E, 40, S16), IL), 0x0E00u},
      {"the address register is the destination", mode(ldc(44, 13, 0x00, 44, B64), IS), 0x0E000001u},
      {"the high word", 0, 0x0E000002u},
      {"RZ as the register: buffer 13, as the plain form", mode(ldc(10, 13, 0x08, RZ), IS), 0x0D000002u},
      {"IL: buffer 13 + 4 = 17, the last, four past the named one", mode(ldc(11, 13, 0x08, 47), IL), 0x11000002u},
      {"IS: 0x40010 + 0x8, buffer 13 + 4, byte 0x18", mode(ldc(12, 13, 0x08, 46), IS), 0x11000006u},
      {"ISL: buffer 13 + 4, byte 0x10 + 0x4", mode(ldc(13, 13, 0x04, 46), ISL), 0x11000005u},
  };
  std::vector<uint32_t> cb2 = {1, 0x1FFF8, 0x20, 20, 0x10004, 0, 0x40010, 4};
  shk_compute c;
  for (unsigned n = 13; n <= 17; n++) {
    std::vector<uint32_t> words(64);
    for (uint32_t k = 0; k < 64; k++) words[k] = (n << 24) + k;
    c.cs.cb[n] = words;
  }
  std::vector<uint64_t> insns = {ldc(40, 2, 0),  ldc(41, 2, 4),  ldc(42, 2, 8), ldc(43, 2, 12),
                                 ldc(44, 2, 16), ldc(46, 2, 24), ldc(47, 2, 28)};
  for (const row &r : rows)
    if (r.word) insns.push_back(r.word);
  const std::vector<int> regs = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 44, 45, 10, 11, 12, 13};
  std::vector<int> capture = regs;
  std::sort(capture.begin(), capture.end());
  io_owned r(io_translate(MAXWELL_STAGE_CS, insns));
  ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
  // Buffer 2, and buffers 13..17, each of these read through the register.
  EXPECT_EQ(r.r->cb_mask, 1u << 2 | 0x1Fu << 13);
  EXPECT_EQ(r.r->cb_dynamic_mask, 0x1Fu << 13);
  c.cs.result = r.r;
  c.cs.cb[2] = cb2;
  c.local[0] = 1;
  c.capture = capture;
  std::string err;
  ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
  ASSERT_EQ(c.captured.size(), capture.size());
  for (size_t k = 0; k < rows.size(); k++) {
    const size_t at = size_t(std::find(capture.begin(), capture.end(), regs[k]) - capture.begin());
    EXPECT_EQ(c.captured[at], rows[k].want) << rows[k].what;
  }
}

// A banked LDC declares every buffer from the named one to the last: a
// device that binds fewer uniform buffers in one stage than the program
// then declares refuses the program, saying so, instead of building a
// pipeline it cannot bind; one that binds them all takes it.
TEST_F(ShaderIo, ABankedLdcNeedsEveryBufferItMayPickBound) {
  const uint32_t limit = vk.properties.limits.maxPerStageDescriptorUniformBuffers;
  ASSERT_GE(limit, 12u);
  struct row {
    unsigned named;  // the LDC's buffer; the program also reads buffer 1
    uint32_t limit;
    const char *error;  // null: translated
  } rows[] = {{19 - limit, limit, nullptr},  // 1 + (18 - named) = limit buffers
              {18 - limit, limit, "uniform buffers in one stage, the device binds"},
              {2, 0, nullptr}};                // no limit known
  for (const row &w : rows) {
    SCOPED_TRACE(testing::Message() << "buffer " << w.named << ", at most " << w.limit << " a stage");
    maxwell_stage_ubos = w.limit;
    const uint64_t banked = ldc(1, w.named, 0, 0) | field(1, 44, 2);  // IL
    io_owned r(io_translate(MAXWELL_STAGE_CS, {ldc(0, 1, 0), banked}));
    maxwell_stage_ubos = 0;
    if (w.error) {
      EXPECT_EQ(r.r->glsl, nullptr);
      EXPECT_NE(std::string(r.r->error).find(w.error), std::string::npos) << r.r->error;
      const std::string count = std::to_string(1 + 18 - w.named) + " uniform buffers";
      EXPECT_EQ(std::string(r.r->error).rfind(count, 0), 0u) << r.r->error;
    } else {
      ASSERT_NE(r.r->glsl, nullptr) << r.r->error;
      EXPECT_EQ(r.r->cb_mask, 1u << 1 | (0x3FFFFu & ~((1u << w.named) - 1)));
    }
  }
}

// ---- Texture queries ----

// TXQ of the same handle in a vertex and a fragment program: the vertex
// program answers the image's size, the fragment program the size the guest
// made, undoing the texture's render scale (host 32 x 16 with x scales 4 and
// 2 and normalized scales 1.5 and 0.5 is a guest 12 x 4); a component mask
// with gaps packs the components it selects into consecutive registers.
// TMML with the window position as coordinates (one texel of 32 x 16 per
// pixel) answers level of detail 5, in 1/256 steps, and level 0 (the only
// one).
TEST_F(ShaderIo, TextureSizeUnderARenderScaleAndLevelOfDetail) {
  shader_key vs_key{};
  vs_key.glsl = 1;
  io_owned vs(io_translate(MAXWELL_STAGE_VS, {ald(0, attr(0), 4), txq(4, RZ, 8, 0xF), ast(0, A_POS, 4), ast(4, attr(0), 4)},
                     &vs_key));
  ASSERT_NE(vs.r->glsl, nullptr) << vs.r->error;
  shader_key fs_key{};
  fs_key.glsl = 1;
  fs_key.prev_outputs = 1;
  for (int t = 0; t < 3; t++) fs_key.target_class[t] = MAXWELL_CLASS_UINT;
  std::vector<uint64_t> fs_insns;
  for (unsigned c = 0; c < 4; c++) fs_insns.push_back(ipa(c, attr(0, c), CONSTANT));
  fs_insns.push_back(txq(4, RZ, 8, 0xF));
  fs_insns.push_back(txq(8, RZ, 8, 0x5));  // components 0 and 2 into r8 and r9
  fs_insns.push_back(ipa(20, A_POS + 0, PASS));
  fs_insns.push_back(ipa(21, A_POS + 4, PASS));
  fs_insns.push_back(tmml(10, 20, 8, 1, false, 0x3));  // r10 = level of detail, r11 = level
  io_owned fs(io_translate(MAXWELL_STAGE_FS, fs_insns, &fs_key, {{120, 0xFFF}}));
  ASSERT_NE(fs.r->glsl, nullptr) << fs.r->error;
  ASSERT_EQ(fs.r->tex_count, 1);
  EXPECT_EQ(fs.r->tex[0].handle_offset, 8u * 4);
  EXPECT_EQ(fs.r->tex[0].type, MAXWELL_TEX_2D);
  shk_graphics g;
  g.vs.result = vs.r;
  g.vs.key = &vs_key;
  g.fs.result = fs.r;
  g.fs.key = &fs_key;
  g.vs.textures[0].width = 20;
  g.vs.textures[0].height = 12;
  g.fs.textures[0].width = 32;
  g.fs.textures[0].height = 16;
  g.fs.rscale.assign(66 * 4, 1.0f);
  g.fs.rscale[2] = g.fs.rscale[3] = 0.0f;
  const float slot0[4] = {4.0f, 2.0f, 1.5f, 0.5f};
  std::copy(slot0, slot0 + 4, g.fs.rscale.begin() + 4);
  for (int v = 0; v < 3; v++)
    for (int c = 0; c < 4; c++) g.attributes[0][v][c] = as_uint(kPosition[v][c]);
  std::string err;
  ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
  const uint32_t vs_want[4] = {20, 12, 1, 1}, fs_want[4] = {12, 4, 1, 1};
  for (uint32_t px = 0; px < g.width * g.height; px++) {
    SCOPED_TRACE("pixel " + std::to_string(px));
    for (int c = 0; c < 4; c++) {
      EXPECT_EQ(g.targets[0][px * 4 + c], vs_want[c]) << "vertex program, component " << c;
      EXPECT_EQ(g.targets[1][px * 4 + c], fs_want[c]) << "fragment program, component " << c;
    }
    EXPECT_EQ(g.targets[2][px * 4 + 0], 12u);
    EXPECT_EQ(g.targets[2][px * 4 + 1], 1u);
    EXPECT_EQ(g.targets[2][px * 4 + 2], 5u * 256);
    EXPECT_EQ(g.targets[2][px * 4 + 3], 0u);
  }
}

// ---- Geometry programs ----

// Clip distances written by the vertex program cut the primitive where they
// are negative: distance 0 is the position's x, distance 1 its y + 0.5, so
// of a triangle that covers the 4 x 4 target only the pixels right of the
// middle and below the top row are drawn.
TEST_F(ShaderIo, ClipDistancesCutTheDrawnArea) {
  shader_key vs_key{};
  vs_key.glsl = 1;
  io_owned vs(io_translate(MAXWELL_STAGE_VS, {ald(0, attr(0), 4), ast(0, A_POS, 4), ald(4, attr(1), 2),
                                              ast(4, 0x2C0, 2)},
                           &vs_key));
  ASSERT_NE(vs.r->glsl, nullptr) << vs.r->error;
  std::vector<uint64_t> fs_insns;
  for (unsigned c = 0; c < 4; c++) fs_insns.push_back(ldc(c, 3, 0));
  io_owned fs(io_translate(MAXWELL_STAGE_FS, fs_insns, nullptr, {{120, 0xF}}));
  ASSERT_NE(fs.r->glsl, nullptr) << fs.r->error;
  shk_graphics g;
  g.vs.result = vs.r;
  g.vs.key = &vs_key;
  g.fs.result = fs.r;
  g.fs.cb[3] = {as_uint(1.0f)};
  const float corner[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
  for (int v = 0; v < 3; v++) {
    g.attributes[0][v] = {as_uint(corner[v][0]), as_uint(corner[v][1]), 0, as_uint(1.0f)};
    g.attributes[1][v] = {as_uint(corner[v][0]), as_uint(corner[v][1] + 0.5f), 0, 0};
  }
  std::string err;
  ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
  for (uint32_t py = 0; py < g.height; py++)
    for (uint32_t px = 0; px < g.width; px++) {
      const bool drawn = px >= 2 && py >= 1;
      EXPECT_EQ(g.targets[0][(py * g.width + px) * 4], drawn ? as_uint(1.0f) : 0u) << px << ", " << py;
    }
}

// A geometry program reads the three vertices of each triangle through
// vertex registers, passes a written input on and an unwritten one as its
// constant, and emits them with y negated and the depth range converted (the
// key's position fix-ups): the triangle over the target's top-left half
// lands on its bottom-left half, at depth 0.5.
// The emit's stream immediate is 0 or -4 (0xFFFFFFFC, the sign in bit 56):
// the low two bits of both name stream 0, so both draw the same.
class GeometryStream : public ShaderIo, public ::testing::WithParamInterface<int32_t> {};

TEST_P(GeometryStream, GeometryProgramEmitsFixedUpVertices) {
  const int32_t stream = GetParam();
  const uint64_t emit = out_imm(RZ, true, false, uint32_t(stream) & 0x7FFFF) | (stream < 0 ? 1ull << 56 : 0);
  shader_key vs_key{};
  vs_key.glsl = 1;
  io_owned vs(io_translate(MAXWELL_STAGE_VS,
                     {ald(0, attr(0), 4), ald(4, attr(1), 4), ast(0, A_POS, 4), ast(4, attr(0), 4),
                      ast(4, 0x2C0)},  // a clip distance the geometry stage takes no notice of
                     &vs_key));
  ASSERT_NE(vs.r->glsl, nullptr) << vs.r->error;
  shader_key gs_key{};
  gs_key.glsl = 1;
  gs_key.prev_outputs = 1;  // v0 only
  gs_key.flip_y = 1;
  gs_key.depth_fix = 1;
  std::vector<uint64_t> gs_insns = {ldc(20, 3, 0), ldc(21, 3, 4), ldc(22, 3, 8),  // vertex numbers 0, 1, 2
                                    s2r(12, SR_INVOCATION), s2r(13, SR_1D)};
  for (unsigned k = 0; k < 3; k++) {
    gs_insns.push_back(ald(0, A_POS, 4, 20 + k));
    gs_insns.push_back(ald(4, attr(0), 4, 20 + k));
    gs_insns.push_back(ald(8, attr(1), 4, 20 + k));  // not written before: 0, 0, 0, 1
    gs_insns.push_back(ast(0, A_POS, 4));
    gs_insns.push_back(ast(4, attr(0), 4));
    gs_insns.push_back(ast(8, attr(1), 4));
    gs_insns.push_back(ast(12, attr(2), 2));
    gs_insns.push_back(emit);
  }
  gs_insns.push_back(out_imm(RZ, false, true));
  // Header: one invocation, triangle strips of at most 3 vertices.
  io_owned gs(io_translate(MAXWELL_STAGE_GS, gs_insns, &gs_key, {{56, 1u << 24}, {60, 7u << 24}, {64, 3}}));
  ASSERT_NE(gs.r->glsl, nullptr) << gs.r->error;
  EXPECT_EQ(gs.r->in_mask, 1u);
  EXPECT_EQ(gs.r->out_mask, 7u);
  shader_key fs_key{};
  fs_key.glsl = 1;
  fs_key.prev_outputs = 7;
  std::vector<uint64_t> fs_insns;
  for (unsigned c = 0; c < 4; c++) {
    fs_insns.push_back(ipa(c, attr(0, c), CONSTANT));
    fs_insns.push_back(ipa(4 + c, attr(1, c), CONSTANT));
  }
  fs_insns.push_back(ipa(8, A_POS + 8, PASS));
  fs_insns.push_back(ipa(9, attr(2, 0), CONSTANT));
  fs_insns.push_back(ipa(10, attr(2, 1), CONSTANT));
  io_owned fs(io_translate(MAXWELL_STAGE_FS, fs_insns, &fs_key, {{120, 0x7FF}}));
  ASSERT_NE(fs.r->glsl, nullptr) << fs.r->error;

  shk_graphics g;
  g.width = 4;
  g.height = 6;  // no pixel centre on the triangle's diagonal
  g.vs.result = vs.r;
  g.vs.key = &vs_key;
  g.use_gs = true;
  g.gs.result = gs.r;
  g.gs.key = &gs_key;
  g.gs.cb[3] = {0, 1, 2};
  g.fs.result = fs.r;
  g.fs.key = &fs_key;
  const float corner[3][4] = {{-1, -1, 0, 1}, {1, -1, 0, 1}, {-1, 1, 0, 1}};
  for (int v = 0; v < 3; v++)
    for (int c = 0; c < 4; c++) {
      g.attributes[0][v][c] = as_uint(corner[v][c]);
      g.attributes[1][v][c] = as_uint(float(10 * v + c));
    }
  std::string err;
  ASSERT_TRUE(shk_run_graphics(vk, g, err)) << err;
  for (uint32_t py = 0; py < g.height; py++)
    for (uint32_t px = 0; px < g.width; px++) {
      SCOPED_TRACE("pixel " + std::to_string(px) + ", " + std::to_string(py));
      const float x = (px + 0.5f) / g.width * 2 - 1, y = (py + 0.5f) / g.height * 2 - 1;
      auto value = [&](int t, int c) { return as_float(g.targets[t][(py * g.width + px) * 4 + c]); };
      if (y < x) {  // outside the flipped triangle: the cleared target
        EXPECT_EQ(value(1, 3), 0.0f);
        continue;
      }
      for (int c = 0; c < 4; c++) {
        EXPECT_EQ(value(0, c), float(c)) << "the first vertex's input " << c;
        EXPECT_EQ(value(1, c), c == 3 ? 1.0f : 0.0f) << "an input the vertex program does not write, " << c;
      }
      EXPECT_EQ(value(2, 0), 0.5f) << "depth";
      EXPECT_EQ(g.targets[2][(py * g.width + px) * 4 + 1], 0u) << "invocation";
      EXPECT_EQ(g.targets[2][(py * g.width + px) * 4 + 2], 0x30000u) << "special register 0x1d";
    }
}

INSTANTIATE_TEST_SUITE_P(Immediates, GeometryStream, ::testing::Values(0, -4));

}  // namespace
