// Storage snapshots and the storage ring on the runtime's device: bound
// storage ranges in a CPU-writable memory pool of the guest heap, read in
// place or from their copies in the ring, frame by frame. The frame number
// is the test's (renderer_exec_frame), and so is the OS's page write
// tracking: a small double that reports the pages the test wrote, the way
// the tracking reports a CPU write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "nvn/api/nvn_program.h"
#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_state.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_replay.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_upload_fixture.h"
#include "support/own_process.h"


// The kernel, the level names and the NVN pools are not linked: the game set
// no heap size (the test decides the ring's place itself), plays no level,
// and its memory pools are the test's (below). The heap shaders reach goes
// up to the ring's end, as it does while snapshots are in force.
uint64_t g_heap_size = 0;
uint64_t kernel_heap_size(void) { return g_heap_size; }
extern "C" const char *game_level_name(void) { return "-"; }
// Nor are the input bindings, whose settings the settings file carries.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

// The frame the work belongs to: outside the render queue's items it is the
// present count, which the test advances as the present path does.
std::atomic<uint64_t> &g_test_frame = g_present_count;
const bool g_test_frame_set = (g_test_frame = 1, true);

namespace {

// The page-write double: ranges the test wrote, each with the write's
// number; a check reports whether one overlapping its range came after the
// caller's generation.
struct write_note {
  uint64_t address, length;
  uint32_t number;
};
std::vector<write_note> g_writes;
uint32_t g_write_number = 0;
bool g_tracked = false;

}  // namespace

// The game's memory pools: one CPU- and GPU-cached pool over the test's
// ranges, and pools of other flags where a test puts them.
constexpr uint64_t POOL_AT = 0x7240000000ull + 0x1000000, POOL_SIZE = 0x2000000;
struct test_pool {
  uint64_t base, size;
  uint32_t flags;
};
std::vector<test_pool> g_pools = {{POOL_AT, POOL_SIZE, 0x24}};
uint32_t nvn_pool_flags_at(uint64_t address) {
  for (auto it = g_pools.rbegin(); it != g_pools.rend(); ++it)
    if (address >= it->base && address - it->base < it->size) return it->flags;
  return 0xFFFFFFFFu;
}

// Writes are seen by the 4 KiB page, as the OS reports them.
bool pt_init(void) { return g_tracked; }
int pages_seen_written(uint64_t address, uint64_t length, uint32_t since) {
  if (!g_tracked || !length) return -1;
  const uint64_t lo = address & ~0xFFFull, hi = (address + length + 0xFFF) & ~0xFFFull;
  int written = 0;
  for (const write_note &w : g_writes)
    if (w.number > since && w.address < hi && lo < w.address + w.length) written = 1;
  return written;
}
int pages_written(uint64_t address, uint64_t length, uint32_t since, uint32_t *out, bool) {
  *out = g_write_number;
  return pages_seen_written(address, length, since);
}

namespace {

using namespace vkup;

constexpr uint64_t HEAP = 0x4000000;  // the game's heap: the ring follows at 64 MiB

class Snap : public testing::Test {
 protected:
  void SetUp() override {
    tex_device &d = tex_dev();
    ASSERT_TRUE(d.ok) << d.error << "\n" << d.log;
    ASSERT_TRUE(g_guest_reserved);
    // The game's heap alone: the span reaches the ring after it because the
    // snapshots' decision reserves it.
    gmem_heap_size = [] { return HEAP; };
    st_defaults();
    snap_storage_reset();
    testing::internal::CaptureStderr();
    snap_decide_for(HEAP, true, false);
    log_ = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(snap_on()) << log_;
    next_ = POOL_AT;
    g_writes.clear();
    g_tracked = false;
    g_pools.resize(1);
  }
  void TearDown() override {
    renderer_flush();
    st_defaults();
    g_heap_size = 0;
  }
  uint64_t range(uint64_t length, uint8_t fill) {
    const uint64_t at = next_;
    next_ = (next_ + length + 0xFFFF) & ~0xFFFFull;
    memset(reinterpret_cast<void *>(at), fill, length);
    return at;
  }
  // The CPU rewrites the range (and the page tracking sees it).
  void cpu_write(uint64_t at, uint64_t length, uint8_t fill) {
    memset(reinterpret_cast<void *>(at), fill, length);
    g_writes.push_back({at, length, ++g_write_number});
  }
  // One bind of slot 0 of a stage this frame: where the shader reads it.
  uint64_t bind(int stage, uint64_t at, uint64_t length) {
    st.storage[stage][0] = {at, length};
    snap_apply(stage, 1);
    EXPECT_TRUE(sb_eff_on);
    return sb_eff[stage][0].address;
  }
  static bool in_ring(uint64_t a) { return a >= GHEAP_BASE + snap_base && a < GHEAP_BASE + snap_base + SNAP_RING_BYTES; }
  static bool same_bytes(uint64_t a, uint64_t b, uint64_t n) {
    return memcmp(reinterpret_cast<const void *>(a), reinterpret_cast<const void *>(b), n) == 0;
  }

  std::string log_;
  uint64_t next_ = 0;
};

// A compute input the CPU rewrites every frame: read in place while the
// writes might be one-off, copied from its second consecutive write on, and
// copied afresh whenever it changed. A range nobody writes stays in place.
// Whether the page write tracking watches is decided at a process's first
// question, which this case must ask with the tracking on: it runs in a
// process of its own.
TEST_F(Snap, AComputeInputRewrittenEveryFrameIsCopiedFromTheSecondWriteOn) {
  testsupport::in_own_process([this] {
    g_tracked = true;
    program_host prog{};
    prog.stages[NVN_STAGE_COMPUTE].code = 0x1234;
    st.program = &prog;
    st_cs_stores = 0;  // the program writes no storage: every slot is an input
    const uint64_t n = 4096, a = range(n, 1), quiet = range(n, 7);
    testing::internal::CaptureStderr();
    for (uint64_t f = 1; f <= 5; f++) {
      SCOPED_TRACE(testing::Message() << "frame " << f);
      g_test_frame = 100 + f;
      if (f >= 2) cpu_write(a, n, uint8_t(10 + f));
      const uint64_t at = bind(NVN_STAGE_COMPUTE, a, n);
      if (f <= 2) {
        EXPECT_EQ(at, a) << "in place";
      } else {
        EXPECT_TRUE(in_ring(at)) << std::hex << at;
        EXPECT_TRUE(same_bytes(at, a, n)) << "the copy holds this frame's bytes";
      }
      EXPECT_EQ(bind(NVN_STAGE_COMPUTE, quiet, n), quiet);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("-> copy (CPU writes keep coming on its own pages"), std::string::npos) << log;
  });
}

// A compute range read from its copy: the GPU stores into the copy, the CPU
// rewrites other bytes of the range for its next frame; the next copy holds
// the CPU's new bytes and keeps the GPU's stores where the CPU left the
// bytes as they were.
TEST_F(Snap, ACopyMadeAgainKeepsWhatTheGpuStoredIntoTheOldOne) {
  g_tracked = true;
  program_host prog{};
  prog.stages[NVN_STAGE_COMPUTE].code = 0x4321;
  st.program = &prog;
  st_cs_stores = 0;
  const uint64_t n = 4096, a = range(n, 1);
  uint64_t at = 0;
  for (uint64_t f = 1; f <= 3 && !in_ring(at); f++) {
    g_test_frame = 500 + f;
    if (f >= 2) cpu_write(a, n, uint8_t(f));
    at = bind(NVN_STAGE_COMPUTE, a, n);
  }
  ASSERT_TRUE(in_ring(at)) << "the input went to its copy";
  memset(reinterpret_cast<void *>(at + 64), 0xC5, 32);  // the dispatch's store
  g_test_frame = 510;
  cpu_write(a + 1024, 16, 0x3A);
  testing::internal::CaptureStderr();
  const uint64_t again = bind(NVN_STAGE_COMPUTE, a, n);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(in_ring(again));
  ASSERT_NE(again, at);
  const uint8_t *c = reinterpret_cast<const uint8_t *>(again);
  EXPECT_EQ(c[64], 0xC5) << "the GPU's bytes are kept";
  EXPECT_EQ(c[95], 0xC5);
  EXPECT_EQ(c[1024], 0x3A) << "the CPU's new bytes are taken";
  EXPECT_EQ(c[0], reinterpret_cast<const uint8_t *>(a)[0]);
  EXPECT_NE(log.find("remade: 32 bytes of the GPU's kept"), std::string::npos) << log;
}

// Which CPU writes count for a compute range read in place: only those that
// can be the range's own. Every frame for 40 frames the CPU writes where the
// case says and the dispatch binds the range (and the case's neighbour); a
// range whose writes count is copied once they keep coming (from the second
// frame for inputs, after a 30-frame run otherwise), one whose writes are a
// neighbour's stays in place. The page tracking sees whole 4 KiB pages.
TEST_F(Snap, OnlyTheCpuWritesThatCanBeARangesOwnMoveItToTheRing) {
  g_tracked = true;
  enum use { STORES, INPUT, UNKNOWN };
  struct row {
    const char *what;
    use how;
    uint64_t offset, length;        // the range, from a page start
    uint64_t write_at, write_len;   // the CPU's write each frame, from the page start
    uint64_t small_at;              // a small compute input bound beside it (0: none)
    bool gpu_first;                 // the GPU changes the range's bytes before the CPU writes begin
    bool copied;
    const char *why;                // in the copy's line
  } rows[] = {
      {"stores: its own whole page written", STORES, 0, 0x2000, 0x100, 8, 0, false, true, "a page wholly its own"},
      {"stores: a neighbour's bytes on its only page", STORES, 0x800, 0x200, 0, 0x100, 0, false, false, nullptr},
      {"input: a write beside it on its page", INPUT, 0x800, 0x200, 0, 0x100, 0, false, true, "a page of an input"},
      {"input: a small compute range's write on its page", INPUT, 0x800, 0x200, 0x100, 0x80, 0x100, false, false,
       nullptr},
      {"unknown use: a write on its shared first page", UNKNOWN, 0x800, 0x200, 0, 0x100, 0, false, true,
       "its first page, shared"},
      {"unknown use: its first page written by the GPU", UNKNOWN, 0x800, 0x200, 0, 0x100, 0, true, false, nullptr},
  };
  program_host prog{};
  st.program = &prog;
  uint64_t code = 0x5000;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    prog.stages[NVN_STAGE_COMPUTE].code = ++code;
    st_cs_stores = r.how != INPUT;
    if (r.how == STORES) csw_note_report(code, 1, 1);
    const uint64_t page = range(0x4000, 1), at = page + r.offset;
    testing::internal::CaptureStderr();
    uint64_t where = 0;
    for (uint64_t f = 1; f <= 40; f++) {
      g_test_frame = 1000 * code + f;
      if (r.gpu_first && f == 2) memset(reinterpret_cast<void *>(at), 0x77, 16);  // no CPU write seen
      if (f >= 3) cpu_write(page + r.write_at, r.write_len, uint8_t(f));
      st.storage[NVN_STAGE_COMPUTE][0] = {at, r.length};
      st.storage[NVN_STAGE_COMPUTE][1] = {r.small_at ? page + r.small_at : 0, r.small_at ? 0x80u : 0u};
      snap_apply(NVN_STAGE_COMPUTE, 3);
      where = sb_eff[NVN_STAGE_COMPUTE][0].address;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    st.storage[NVN_STAGE_COMPUTE][1] = {};
    EXPECT_EQ(in_ring(where), r.copied) << log;
    if (r.why) EXPECT_NE(log.find(std::string("-> copy (CPU writes keep coming on its own pages: ") + r.why), std::string::npos) << log;
    if (r.gpu_first) EXPECT_NE(log.find("GPU-written (first page: its bytes changed with no CPU write)"), std::string::npos) << log;
  }
}

// A range a dispatch stores into, read by a draw of the same frame: the
// dispatch runs on the GPU after the bind, so a copy the CPU took at the
// draw's bind would hold the bytes from before the dispatch. The draw reads
// the range where the dispatch stores, and the dispatch keeps storing there
// in the next frames, whether the draw or the dispatch binds it first.
TEST_F(Snap, ADrawReadsWhatADispatchStoresWhereTheDispatchStoresIt) {
  testsupport::in_own_process([this] {
    g_tracked = true;
    program_host prog{};
    prog.stages[NVN_STAGE_COMPUTE].code = 0x6000;
    st.program = &prog;
    st_cs_stores = 1;
    const uint64_t n = 1024;
    for (bool draw_first : {false, true}) {
      SCOPED_TRACE(draw_first ? "the draw binds first" : "the dispatch binds first");
      const uint64_t out = range(n, 0xEE);
      for (uint64_t f = 1; f <= 4; f++) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        g_test_frame = 700 + 10 * draw_first + f;
        if (draw_first) {
          const uint64_t drawn = bind(NVN_STAGE_FRAGMENT, out, n);
          if (f > 1) EXPECT_EQ(drawn, out) << "the draw reads where the dispatch stores";
        }
        EXPECT_EQ(bind(NVN_STAGE_COMPUTE, out, n), out) << "the dispatch stores into the range itself";
        if (!draw_first) EXPECT_EQ(bind(NVN_STAGE_FRAGMENT, out, n), out) << "the draw reads where the dispatch stores";
      }
    }
  });
}

// An in-between's draw reads the storage its frame read in every stage: the
// frame's geometry stage read a copy of a range which the CPU has rewritten
// for its next frame since; the replay's geometry stage reads that copy,
// with the frame's bytes, not the range or a copy of what it holds now.
TEST_F(Snap, AnInBetweensGeometryStageReadsTheStorageItsFrameRead) {
  const uint64_t n = 2048, a = range(n, 5);
  g_test_frame = 800;
  interp_frames_reset();
  g_interp_log = 1;
  ASSERT_TRUE(interp_list_submitted(0x3000));
  interp_draw(0x1234, 0);
  const uint64_t frame_read = bind(NVN_STAGE_GEOMETRY, a, n);
  ASSERT_TRUE(in_ring(frame_read));
  interp_take_frame_open();
  g_test_frame = 801;
  cpu_write(a, n, 6);
  uint64_t draws = 0, draw_misses = 0, misses = 0;
  interp_replay_misses(&draws, &draw_misses, &misses);  // earlier replays' counts go
  interp_replay_begin();
  interp_draw(0x1234, 0);
  const uint64_t replayed = bind(NVN_STAGE_GEOMETRY, a, n);
  interp_replay_end();
  g_interp_log = 0;
  interp_replay_misses(&draws, &draw_misses, &misses);
  EXPECT_EQ(draw_misses, 0u);
  EXPECT_EQ(misses, 0u);
  EXPECT_EQ(replayed, frame_read);
  EXPECT_EQ(*reinterpret_cast<const uint8_t *>(replayed), 5) << "the frame's bytes";
  interp_frames_reset();
}

// A draw's storage range read once per frame: copied on its first bind, the
// copy reused while the bytes are unchanged, copied again after a change.
TEST_F(Snap, ADrawRangeReadOncePerFrameReusesItsCopyWhileUnchanged) {
  const uint64_t n = 2048, a = range(n, 3);
  g_test_frame = 200;
  const uint64_t first = bind(NVN_STAGE_FRAGMENT, a, n);
  ASSERT_TRUE(in_ring(first));
  EXPECT_TRUE(same_bytes(first, a, n));
  const uint64_t copies = stat_snap_copies;
  for (uint64_t f = 201; f <= 203; f++) {
    g_test_frame = f;
    EXPECT_EQ(bind(NVN_STAGE_FRAGMENT, a, n), first) << "frame " << f;
  }
  EXPECT_EQ(stat_snap_copies, copies);
  g_test_frame = 204;
  memset(reinterpret_cast<void *>(a + 8), 9, 8);
  const uint64_t again = bind(NVN_STAGE_FRAGMENT, a, n);
  EXPECT_TRUE(in_ring(again));
  EXPECT_NE(again, first);
  EXPECT_TRUE(same_bytes(again, a, n));
  EXPECT_EQ(stat_snap_copies, copies + 1);
}

// A range longer than 4 MiB is read in place; one of 4 MiB is copied.
TEST_F(Snap, ARangeOfFourMiBAndOneByteIsReadInPlace) {
  g_test_frame = 300;
  const uint64_t big = range(SNAP_MAX_RANGE + 1, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bind(NVN_STAGE_FRAGMENT, big, SNAP_MAX_RANGE + 1), big);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("too large for a snapshot: read in place"), std::string::npos) << log;
  const uint64_t edge = range(SNAP_MAX_RANGE, 2);
  const uint64_t at = bind(NVN_STAGE_FRAGMENT, edge, SNAP_MAX_RANGE);
  EXPECT_TRUE(in_ring(at)) << "4 MiB is copied";
  EXPECT_TRUE(same_bytes(at, edge, SNAP_MAX_RANGE));
}

// When the ring's other half holds copies that the pending submission still
// reads, a bind that needs a copy reads in place and says so; once that
// submission is done, the half takes copies again.
TEST_F(Snap, BothHalvesInUseByThePendingSubmissionReadInPlace) {
  g_test_frame = 301;
  const uint64_t n = 3ull << 20;  // two copies to a half
  std::vector<uint64_t> at;
  for (int i = 0; i < 4; i++) at.push_back(bind(NVN_STAGE_FRAGMENT, range(n, uint8_t(i)), n));
  for (uint64_t a : at) EXPECT_TRUE(in_ring(a));
  EXPECT_EQ(snap_half, 1) << "the second half took the third and fourth copies";
  // Long unused, the four give their copies up: only the submission still
  // holds the first half.
  g_test_frame = 301 + 601;
  const uint64_t r = range(n, 9);
  testing::internal::CaptureStderr();
  EXPECT_EQ(bind(NVN_STAGE_FRAGMENT, r, n), r);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("copy ring full"), std::string::npos) << log;
  EXPECT_NE(log.find("the ring's other half is still in flight): in place this once"), std::string::npos) << log;
  // The pending submission goes and finishes.
  vk_full_barrier(vk_cmd());
  renderer_flush();
  const uint64_t again = bind(NVN_STAGE_FRAGMENT, r, n);
  EXPECT_EQ(again, GHEAP_BASE + snap_base) << "the first half serves again, from its start";
  EXPECT_EQ(snap_half, 0);
}

// A heap that grew into the ring turns snapshots off for its boot; the
// executor's reset at a reboot decides again from the next boot's heap, so
// a larger heap gets its ring after it and ranges are copied again.
TEST_F(Snap, ARebootWithALargerHeapPlacesTheRingAfterIt) {
  if (!overlap_on()) GTEST_SKIP() << "no GPU overlap in this run: snapshots stay off";
  g_test_frame = 400;
  const uint64_t n = 2048, a = range(n, 4);
  g_heap_size = HEAP + 0x10000;
  EXPECT_EQ(bind(NVN_STAGE_FRAGMENT, a, n), a) << "the grown heap reaches the ring";
  EXPECT_FALSE(snap_on());
  renderer_flush();
  snap_storage_reset();
  ASSERT_TRUE(snap_on()) << "decided again for the new boot's heap";
  EXPECT_EQ(snap_base, HEAP + 0x10000);
  const uint64_t c = bind(NVN_STAGE_FRAGMENT, a, n);
  EXPECT_TRUE(in_ring(c));
  EXPECT_TRUE(same_bytes(c, a, n));
}

// Snapshots stay off without GPU overlap, in mirror mode and with
// CORVHOST_OVERLAP_SNAP=0; the bindings are then the state's own.
TEST_F(Snap, SnapshotsAreOffWithoutOverlapOrWithTheMirror) {
  const uint64_t a = range(256, 1);
  struct row {
    const char *what;
    bool overlap, mirror;
    const char *env;
  } rows[] = {{"no overlap", false, false, nullptr},
              {"mirror", true, true, nullptr},
              {"CORVHOST_OVERLAP_SNAP=0", true, false, "0"}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    if (r.env) setenv("CORVHOST_OVERLAP_SNAP", r.env, 1);
    snap_decide_for(HEAP, r.overlap, r.mirror);
    unsetenv("CORVHOST_OVERLAP_SNAP");
    EXPECT_FALSE(snap_on());
    st.storage[NVN_STAGE_FRAGMENT][0] = {a, 256};
    snap_apply(NVN_STAGE_FRAGMENT, 1);
    EXPECT_FALSE(sb_eff_on);
  }
}

}  // namespace
