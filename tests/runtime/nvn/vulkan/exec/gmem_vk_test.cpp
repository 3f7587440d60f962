// The guest heap as the game's shaders see it, in each heap mode the run
// decides (one test process per mode, the mode named in VELL_GMEM_MODE): a
// fragment program reads a word of guest memory through its storage binding
// and stores it one word further on. After the fence the CPU reads what the
// GPU wrote, and a CPU write between two draws reaches the second. Also the
// page write generations over the same heap, with the GPU's marks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nvn/shader/maxwell_asm.h"
#include "runtime/nvn/shader/maxwell_io_asm.h"
#include "core/kernel/kernel_objects.h"
#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_pools.h"
#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_draw.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/shader/maxwell.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_program.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_gmir.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "runtime/nvn/vulkan/textures/vk_upload_fixture.h"
#include "support/own_process.h"

// The upload fixture names the frame its checks see; the runtime's own present
// count is linked here, so the fixture's is a value of its own, not read.
std::atomic<uint64_t> g_fixture_frame{0};
std::atomic<uint64_t> &g_test_frame = g_fixture_frame;

namespace {

using namespace vkup;

std::vector<uint8_t> vs_code() {
  mx_program p;
  p.add(mxa::word(io::ald(0, io::attr(0), 2)));
  p.add(mxa::mov32i(2, 0));
  p.add(mxa::mov32i(3, 0x3f800000u));
  p.add(mxa::word(io::ast(0, io::A_POS, 4)));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_VS, p.words());
}

// The fragment program: R6:R7 = storage binding 0's address (driver
// constant buffer), word 1 of it = word 0 of it, and word 0 is the colour's
// red (as a float; green, blue and alpha 1).
std::vector<uint8_t> fs_copy_code() {
  mx_program p;
  p.add(mxa::mov_cb(6, 0, 0x510));
  p.add(mxa::mov_cb(7, 0, 0x514));
  p.add(mxa::word(io::ldg(0, 6, 0)));
  p.add(mxa::word(io::stg(0, 6, 4)));
  for (unsigned c = 1; c < 4; c++) p.add(mxa::mov32i(c, 0x3f800000u));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

// The fragment program: R0:R1 = the pointer at byte `at` of uniform slot 0
// (constant buffer 3), R4 = the word it points to, stored as word 1 of
// storage binding 0.
std::vector<uint8_t> fs_pointer_code(uint32_t at) {
  mx_program p;
  p.add(mxa::mov_cb(0, 3, at));
  p.add(mxa::mov_cb(1, 3, at + 4));
  p.add(mxa::word(io::ldg(4, 0, 0)));
  p.add(mxa::mov_cb(2, 0, 0x510));
  p.add(mxa::mov_cb(3, 0, 0x514));
  p.add(mxa::word(io::stg(4, 2, 4)));
  for (unsigned c = 0; c < 4; c++) p.add(mxa::mov32i(c, 0x3f800000u));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

constexpr uint32_t W = 8, H = 8;
// A heap of 16 MiB; the buffer the program copies in lies 1 MiB in.
constexpr uint64_t kHeap = 16ull << 20;
constexpr uint64_t kBuf = GMEM_BASE + 0x100000;

struct vertex {
  float x, y;
};

uint32_t word_at(uint64_t a) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const void *>(a), 4);
  return v;
}
void put_word(uint64_t a, uint32_t v) { memcpy(reinterpret_cast<void *>(a), &v, 4); }

class Heap : public testing::Test {
 protected:
  void SetUp() override {
    tex_device &d = tex_dev();
    ASSERT_TRUE(d.ok) << d.error << "\n" << d.log;
    if (d.vk.tolerated.empty())
      d.vk.tolerated.push_back("Decoration not allowed on struct members: SpvDecorationInvariant");
    // Remembered chunks go to cache/ in the working folder: a folder of
    // this test's own.
    const char *tmp = getenv("TMPDIR");
    folder_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vell-gmem-XXXXXX";
    std::vector<char> name(folder_.begin(), folder_.end());
    name.push_back(0);
    ASSERT_NE(mkdtemp(name.data()), nullptr) << folder_;
    folder_ = name.data();
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
    ASSERT_TRUE(kernel_set_heap_size(kHeap));
    st_defaults();
    target_ = make_tex(desc_of());
    st.colour[0] = target_.get();
    st.colour_count = 1;
    st.targets_changed = 1;
    st.viewports[0] = {0, 0, float(W), float(H)};
    st.attribs[0] = 22u;
    st.attrib_count = 1;
    st.streams[0][0] = sizeof(vertex);
    st.stream_count = 1;
    use_fragment(fs_copy_code());
    const vertex tri[3] = {{-1, -1}, {3, -1}, {-1, 3}};
    const uint64_t at = guest_alloc(sizeof tri);
    memcpy(reinterpret_cast<void *>(at), tri, sizeof tri);
    st.vertex_buffers[0] = {at, sizeof tri};
    st.storage[1][0] = {kBuf, 256};
  }
  void TearDown() override {
    vk_end_pass();
    renderer_flush();
    st_defaults();
    target_.reset();
    if (!folder_.empty()) {
      std::filesystem::current_path(old_cwd_);
      std::filesystem::remove_all(folder_);
    }
  }
  std::string folder_;
  std::filesystem::path old_cwd_;
  // The red channel of the target's pixel (4, 4).
  uint32_t red() {
    vk_end_pass();
    vk_texture *b = tex_backend(target_.get());
    if (!b) return 0xFFFFFFFFu;
    const std::vector<uint8_t> p = read_level(b, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 4);
    return p.size() >= (4 * W + 4) * 4 ? p[(4 * W + 4) * 4] : 0xFFFFFFFFu;
  }
  // The vertex program with this fragment program, each at addresses of its
  // own (programs are found by their code addresses).
  void use_fragment(const std::vector<uint8_t> &fs) {
    const std::vector<uint8_t> vs = vs_code();
    const uint64_t v = guest_alloc(vs.size()), f = guest_alloc(fs.size());
    memcpy(reinterpret_cast<void *>(v), vs.data(), vs.size());
    memcpy(reinterpret_cast<void *>(f), fs.data(), fs.size());
    program_ = program_host{};
    program_.stages[0] = {0, v, 0, 0, 0};
    program_.stages[1] = {1, f, 0, 0, 0};
    program_.stage_mask = 3;
    st.program = &program_;
  }
  static desc desc_of() {
    desc d{};
    d.width = W;
    d.height = H;
    return d;
  }
  // One draw over the target, waited for.
  void draw_once() {
    cmd_record r{};
    r.op = CMD_DRAW_ARRAYS;
    r.a1 = 4;
    r.a3 = 3;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const uint64_t drawn = stat_draws, building = cum_build_skips;
      draw(&r, false);
      if (stat_draws != drawn) break;
      ASSERT_NE(cum_build_skips, building) << "the draw was skipped";
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vk_end_pass();
    renderer_flush();
  }
  tex_ptr target_;
  program_host program_{};
};

gmem_mode_id wanted_mode() {
  const char *m = getenv("VELL_GMEM_MODE");
  const std::string s = m ? m : "";
  if (s == "one_buffer") return GMEM_MODE_ONE_BUFFER;
  if (s == "windows") return GMEM_MODE_WINDOWS;
  if (s == "lazy") return GMEM_MODE_LAZY;
  if (s == "mirror") return GMEM_MODE_MIRROR;
  return GMEM_MODE_OFF;
}

// With the write watch working, GPU overlap is on unless a switch says no.
TEST_F(Heap, TheRunDecidesTheModeItWasStartedForAndOverlapsTheGpu) {
  EXPECT_STREQ(gmem_mode_name(gmem_mode()), gmem_mode_name(wanted_mode()));
  EXPECT_TRUE(overlap_on());
}

// What the shader reads and stores is guest memory itself where the heap is
// imported. The mirror gives graphics stages copies to read, and their
// stores stay in the copies; with the heap off the program reads zeros and
// its stores reach nothing of the game's.
TEST_F(Heap, AShaderCopiesAGuestWordAndSeesTheCpuWriteBetweenDraws) {
  const gmem_mode_id m = gmem_mode();
  const bool reads = m != GMEM_MODE_OFF, stores = reads && m != GMEM_MODE_MIRROR;
  const uint32_t one = 0x3f800000u, half = 0x3f000000u;  // red 255 and 128
  put_word(kBuf, one);
  put_word(kBuf + 4, 0);
  put_word(kBuf + 8, 0xAAAAAAAAu);
  draw_once();
  EXPECT_EQ(word_at(kBuf + 4), stores ? one : 0u);
  EXPECT_EQ(red(), reads ? 255u : 0u);
  put_word(kBuf, half);
  draw_once();
  EXPECT_EQ(word_at(kBuf + 4), stores ? half : 0u);
  EXPECT_EQ(red(), reads ? 128u : 0u);
  EXPECT_EQ(word_at(kBuf), half);
  EXPECT_EQ(word_at(kBuf + 8), 0xAAAAAAAAu) << "a store reached past its word";
}

// Generations: a range nobody wrote since the generation answers 0; one the
// CPU wrote answers 1; once the GPU stores through a binding over it, the
// answer with GPU marks is -1 (unknown), without them the CPU's story.
TEST_F(Heap, PageGenerationsFollowCpuWritesAndGpuMarks) {
  ASSERT_TRUE(pt_init());
  const uint64_t quiet = GMEM_BASE + 0x800000, busy = GMEM_BASE + 0x810000;
  uint32_t g0 = 0, g1 = 0, g2 = 0;
  pages_written(quiet, 0x20000, 0, &g0, true);  // everything earlier is seen
  EXPECT_EQ(pages_written(quiet, 0x20000, g0, &g1, true), 0);
  put_word(busy + 0x1ffc, 1);  // the last word of the range's second page
  EXPECT_EQ(pages_seen_written(busy, 0x2000, g1), 0) << "the write is not queried yet";
  EXPECT_EQ(pages_written(busy, 0x2000, g1, &g2, true), 1);
  EXPECT_EQ(pages_seen_written(busy, 0x2000, g1), 1);
  EXPECT_EQ(pages_written(busy, 0x2000, g2, &g2, true), 0);
  // Ranges the tracking cannot answer.
  uint32_t g = 0;
  EXPECT_EQ(pages_written(busy, 0, 0, &g, true), -1);
  EXPECT_EQ(pages_written(GMEM_BASE - 0x1000, 0x2000, 0, &g, true), -1);
  EXPECT_EQ(pages_written(GMEM_BASE + GMEM_SIZE - 0x1000, 0x2000, 0, &g, true), -1);

  const uint32_t before_draw = g2;
  draw_once();  // stores through st.storage[1][0]
  uint32_t after = 0;
  EXPECT_EQ(pages_written(kBuf, 256, before_draw, &after, true), -1);
  // The program stored there and the CPU's watch saw the store too (the
  // device writes imported memory from the CPU here), or nothing when off.
  EXPECT_GE(pages_written(kBuf, 256, before_draw, &after, false), 0);
  pt_reset();
}

// Every answer for a range that was written since the generation is 1: a
// table of writes at the edges of the queried pages.
TEST_F(Heap, NoWrittenRangeAnswersNotWritten) {
  ASSERT_TRUE(pt_init());
  pt_reset();  // GPU marks earlier cases' draws left over these pages
  const uint64_t base = GMEM_BASE + 0x900000;
  struct {
    uint64_t query_at, query_len, write_at;
  } cases[] = {{0, 1, 0},        {0, 0x1000, 0xfff},     {0x10, 0x1ff0, 0x1fff}, {0xfff, 2, 0x1000},
               {0, 0x400000, 0x3ff000}, {0, 0x400000, 0x123458}};
  for (const auto &c : cases) {
    uint32_t g = 0, g2 = 0;
    pages_written(base + c.query_at, c.query_len, 0, &g, true);
    *reinterpret_cast<volatile uint8_t *>(base + c.write_at) = 1;
    EXPECT_EQ(pages_written(base + c.query_at, c.query_len, g, &g2, true), 1)
        << std::hex << c.query_at << "+" << c.query_len << " write at " << c.write_at;
  }
}

// A heap that grows is imported again at its new size; the executor's reset
// drops every import and the next use imports again (a reboot remaps the
// guest range, so an import from before it would show stale pages).
TEST_F(Heap, AGrownHeapAndAResetImportAgain) {
  const gmem_mode_id m = gmem_mode();
  if (m == GMEM_MODE_OFF || m == GMEM_MODE_MIRROR) GTEST_SKIP() << "nothing is imported in this mode";
  gmem_reset();
  ASSERT_TRUE(kernel_set_heap_size(4ull << 20));
  EXPECT_TRUE(gmem_covers(0x100000, 256));
  EXPECT_FALSE(gmem_covers(8ull << 20, 256));
  const uint64_t imports = gc_imports();
  ASSERT_TRUE(kernel_set_heap_size(kHeap));
  EXPECT_TRUE(gmem_covers(8ull << 20, 256));
  EXPECT_EQ(gc_imports(), imports + 1);
  EXPECT_TRUE(gmem_covers(8ull << 20, 256));
  EXPECT_EQ(gc_imports(), imports + 1) << "an import that covers the heap is kept";
  // The grown import serves the shaders.
  put_word(kBuf + 0xA00000, 0xC0FFEE00u);
  put_word(kBuf + 0xA00004, 0);
  st.storage[1][0] = {kBuf + 0xA00000, 256};
  draw_once();
  EXPECT_EQ(word_at(kBuf + 0xA00004), 0xC0FFEE00u);
  gmem_reset();
  put_word(kBuf + 0xA00000, 0x0BADF00Du);
  draw_once();
  EXPECT_EQ(word_at(kBuf + 0xA00004), 0x0BADF00Du);
  EXPECT_GT(gc_imports(), imports + 1);
}

// A draw's storage range in a CPU-written pool of the game's is copied into
// the snapshot ring at its first bind, and the shader reads the copy: the
// lazy chunks it binds are those of where the range is read (the ring's
// chunk, past the game's heap), so it reads the copy's words, not zeros.
TEST_F(Heap, ADrawReadsItsStorageRangeFromItsSnapshotCopy) {
  if (gmem_mode() != GMEM_MODE_LAZY) GTEST_SKIP() << "lazy chunks only";
  gmem_reset();
  // Four chunks of 16 MiB: the ring (after the heap) is a chunk of its own.
  const uint64_t heap = 64ull << 20;
  ASSERT_TRUE(kernel_set_heap_size(heap));
  ASSERT_EQ(gc_chunk_shift(), 24);
  snap_storage_reset();
  snap_decide_for(heap, true, false);
  ASSERT_TRUE(snap_on());
  const uint64_t at = GMEM_BASE + 0x300000;
  nvn_pool_list_add(at, 0x10000, 0x24);
  put_word(at, 0x3f800000u);
  put_word(at + 4, 0);
  st.storage[1][0] = {at, 256};
  draw_once();
  ASSERT_TRUE(sb_eff_on);
  const uint64_t read_at = sb_eff[1][0].address;
  EXPECT_GE(read_at, GMEM_BASE + snap_base) << "the range was read from the ring";
  EXPECT_EQ(red(), 255u) << "the shader read the copy's word";
  EXPECT_EQ(word_at(at + 4), 0u) << "its store went to the copy, not the game's range";
  EXPECT_EQ(word_at(read_at + 4), 0x3f800000u);
}

// Lazy chunks: a pointer in a uniform buffer imports its chunk when the
// draw binds it, so the shader reads the word; a pointer the scan cannot see
// (not on an 8-byte boundary) reaches an unimported chunk: the shader reads
// zero and the miss is counted for the next frame's import. The chunks a
// process remembers stay remembered through a reset (a reboot imports them
// again at once), so the case runs in a process of its own, where no earlier
// case's scan remembered the chunk it expects to miss.
TEST_F(Heap, LazyChunksFollowPointersInUniformBuffers) {
  if (gmem_mode() != GMEM_MODE_LAZY) GTEST_SKIP() << "lazy chunks only";
  testsupport::in_own_process([this] {
    // The child leaves without the fixture's tear-down: its folder goes here.
    struct torn_down {
      std::function<void()> f;
      ~torn_down() { f(); }
    } guard{[this] { TearDown(); }};
    gmem_reset();
    ASSERT_TRUE(kernel_set_heap_size(64ull << 20));  // four chunks of 16 MiB
    ASSERT_EQ(gc_chunk_shift(), 24);
    struct {
      uint32_t pointer_at;
      uint64_t target;
      bool read;
    } cases[] = {{8, GMEM_BASE + (2ull << 24) + 0x40, true}, {4, GMEM_BASE + (3ull << 24) + 0x80, false}};
    for (const auto &c : cases) {
      use_fragment(fs_pointer_code(c.pointer_at));
      put_word(c.target, 0x600DCAFEu);
      put_word(kBuf + 4, 0xFFFFFFFFu);
      uint8_t ubo[32] = {};
      memcpy(ubo + c.pointer_at, &c.target, 8);
      const uint64_t u = guest_alloc(sizeof ubo);
      memcpy(reinterpret_cast<void *>(u), ubo, sizeof ubo);
      st.uniform[1][0] = {u, sizeof ubo};
      const int chunk = int((c.target - GMEM_BASE) >> 24);
      uint64_t lowest = 0;
      gc_take_misses(chunk, &lowest);
      draw_once();
      EXPECT_EQ(word_at(kBuf + 4), c.read ? 0x600DCAFEu : 0u) << "pointer at byte " << c.pointer_at;
      const uint32_t misses = gc_take_misses(chunk, &lowest);
      if (c.read) {
        EXPECT_EQ(misses, 0u);
      } else {
        EXPECT_GT(misses, 0u);
        EXPECT_EQ(lowest, c.target);
        EXPECT_TRUE(gc_import(chunk));
        draw_once();
        EXPECT_EQ(word_at(kBuf + 4), 0x600DCAFEu) << "after the import for the next frame";
        // Remembered once, for the start of the next run, beside the chunk the
        // pointer scan imported.
        gc_remember(chunk);
        gc_remember(chunk);
        std::ifstream f("cache/gmem_chunks.txt");
        std::stringstream text;
        text << f.rdbuf();
        EXPECT_EQ(text.str(), "2000000\n3000000\n");
      }
    }
    st.uniform[1][0] = {};
  });
}

// At most 48 chunks are imported for pointers between two resets.
TEST_F(Heap, PointerImportsStopAtFortyEight) {
  if (gmem_mode() != GMEM_MODE_LAZY) GTEST_SKIP() << "lazy chunks only";
  gmem_reset();
  ASSERT_TRUE(kernel_set_heap_size(64ull << 24));  // 64 chunks
  std::vector<uint64_t> pointers;
  for (uint64_t i = 1; i < 64; i++) pointers.push_back(GMEM_BASE + (i << 24) + 8);
  const uint64_t before = gc_imports();
  gc_scan_pointers(reinterpret_cast<const uint8_t *>(pointers.data()), pointers.size() * 8);
  EXPECT_EQ(gc_imports(), before + 48);
  EXPECT_FALSE(gc_scan_needed());
  gc_scan_pointers(reinterpret_cast<const uint8_t *>(pointers.data()), pointers.size() * 8);
  EXPECT_EQ(gc_imports(), before + 48);
  gmem_reset();
  gc_scan_pointers(reinterpret_cast<const uint8_t *>(pointers.data()), 8);
  EXPECT_EQ(gc_imports(), before + 49) << "the count starts again after a reset";
  gmem_reset();
  ASSERT_TRUE(kernel_set_heap_size(kHeap));
}

// Whether a pointer scan may still import something is worked out once and
// kept while the span, the imports and the scan's limit stay as they were:
// each of those changes (and a reset) has it worked out again, with the
// answer that fits the new state.
TEST_F(Heap, TheScanVerdictIsKeptUntilTheHeapChanges) {
  if (gmem_mode() != GMEM_MODE_LAZY) GTEST_SKIP() << "lazy chunks only";
  gmem_reset();
  const int shift = gc_chunk_shift();
  ASSERT_GT(shift, 0);
  ASSERT_TRUE(kernel_set_heap_size(2ull << shift));  // two chunks
  uint64_t worked = prof_scan_verdicts;
  // Asks twice; returns the answer after checking that only the first
  // call worked it out when `fresh`, and neither when not.
  auto ask = [&](bool fresh, const char *why) {
    SCOPED_TRACE(why);
    const bool first = gc_scan_needed();
    EXPECT_EQ(prof_scan_verdicts, worked + (fresh ? 1 : 0));
    EXPECT_EQ(gc_scan_needed(), first) << "the kept answer";
    EXPECT_EQ(prof_scan_verdicts, worked + (fresh ? 1 : 0)) << "kept for the second call";
    worked = prof_scan_verdicts;
    return first;
  };
  EXPECT_TRUE(ask(true, "nothing imported"));
  EXPECT_TRUE(ask(false, "nothing changed"));
  ASSERT_TRUE(gc_import(0));
  EXPECT_TRUE(ask(true, "chunk 0 imported, chunk 1 not"));
  ASSERT_TRUE(gc_import(1));
  EXPECT_FALSE(ask(true, "both chunks imported"));
  EXPECT_FALSE(ask(false, "nothing changed since"));
  ASSERT_TRUE(kernel_set_heap_size(3ull << shift));
  EXPECT_TRUE(ask(true, "the heap grew by a chunk"));
  gmem_reset();
  EXPECT_TRUE(ask(true, "after a reset"));
  // The scan's limit: 48 pointer imports, then the refusal, which ends the
  // need whatever is still missing.
  ASSERT_TRUE(kernel_set_heap_size(64ull << shift));
  std::vector<uint64_t> pointers;
  for (uint64_t i = 0; i < 64; i++) pointers.push_back(GMEM_BASE + (i << shift) + 8);
  gc_scan_pointers(reinterpret_cast<const uint8_t *>(pointers.data()), 48 * 8);
  EXPECT_TRUE(ask(true, "48 imports, the limit not reported yet"));
  gc_scan_pointers(reinterpret_cast<const uint8_t *>(pointers.data()), pointers.size() * 8);
  EXPECT_FALSE(ask(true, "the limit reported"));
  gmem_reset();
  ASSERT_TRUE(kernel_set_heap_size(kHeap));
}

// The mirror's slots: a dispatch's storage range gets a slot; what the GPU
// stores there (here a transfer in place of the shader) is merged back after
// the fence, except a word the CPU rewrote meanwhile, which keeps the CPU's
// value. The next dispatch uploads only the words the CPU changed.
TEST_F(Heap, MirrorMergesGpuStoresAndTheCpuWins) {
  if (gmem_mode() != GMEM_MODE_MIRROR) GTEST_SKIP() << "mirror only";
  const uint64_t r = GMEM_BASE + 0x2000000;
  for (uint32_t i = 0; i < 16; i++) put_word(r + 4 * i, 0x100 + i);
  st.storage[5][0] = {r, 64};
  uint32_t tab[68];
  VkCommandBuffer cmd = vk_cmd();
  gmir_table(5, st.storage[5], st.uniform[5], true, cmd, tab);
  ASSERT_EQ(tab[64], 1u);
  EXPECT_EQ(tab[0], uint32_t(r - GMEM_BASE));
  EXPECT_EQ(tab[1], 64u);
  EXPECT_GE(uint64_t(tab[2]) * 4, uint64_t(GMIR_RING)) << "a writable range lives in a slot";
  VkDescriptorBufferInfo mirror{};
  gmir_info(&mirror);
  uint32_t gpu[16];
  for (uint32_t i = 0; i < 16; i++) gpu[i] = i == 5 ? 0x105 : 0xD000 + i;  // word 5 unchanged
  vk_slice up = vk_transient_copy(gpu, sizeof gpu, 16);
  const VkBufferCopy c{up.offset, uint64_t(tab[2]) * 4, sizeof gpu};
  // The copy stands for a shader's stores, which come after a barrier from
  // whatever wrote the mirror before (an earlier case's draws among them).
  VkMemoryBarrier2 before_store{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  before_store.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  before_store.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT;
  before_store.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
  before_store.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.memoryBarrierCount = 1;
  dep.pMemoryBarriers = &before_store;
  rec_CmdPipelineBarrier2(cmd, &dep);
  rec_CmdCopyBuffer(cmd, up.buffer, mirror.buffer, 1, &c);
  gmir_after_dispatch(cmd);
  put_word(r + 12, 0xC0C0);  // the CPU's store before the merge
  renderer_flush();
  for (uint32_t i = 0; i < 16; i++)
    EXPECT_EQ(word_at(r + 4 * i), i == 3 ? 0xC0C0u : i == 5 ? 0x105u : 0xD000u + i) << "word " << i;

  // Another dispatch: only the CPU's word goes up.
  put_word(r + 28, 0xE7);
  const uint64_t before = gmir_upload_bytes;
  cmd = vk_cmd();
  gmir_table(5, st.storage[5], st.uniform[5], true, cmd, tab);
  gmir_after_dispatch(cmd);
  renderer_flush();
  EXPECT_EQ(gmir_upload_bytes - before, 8u) << "words 3 and 7 differ from what the slot holds";
  EXPECT_EQ(word_at(r + 28), 0xE7u);
  EXPECT_EQ(word_at(r + 12), 0xC0C0u);
  st.storage[5][0] = {};
}

// More writable ranges than slots: idle slots are reclaimed and every range
// still gets one.
TEST_F(Heap, MirrorSlotsAreReclaimedPastOneHundredTwentyEight) {
  if (gmem_mode() != GMEM_MODE_MIRROR) GTEST_SKIP() << "mirror only";
  gmir_reset();
  for (uint64_t i = 0; i < GMIR_SLOTS + 12; i++) {
    const uint64_t r = GMEM_BASE + 0x3000000 + i * 0x1000;
    st.storage[5][0] = {r, 256};
    uint32_t tab[68];
    VkCommandBuffer cmd = vk_cmd();
    gmir_table(5, st.storage[5], st.uniform[5], true, cmd, tab);
    ASSERT_EQ(tab[64], 1u) << "range " << i;
    EXPECT_GE(uint64_t(tab[2]) * 4, uint64_t(GMIR_RING)) << "range " << i;
    gmir_after_dispatch(cmd);
    renderer_flush();
    EXPECT_LE(gmir_live_slots(), int(GMIR_SLOTS));
  }
  EXPECT_EQ(gmir_live_slots(), int(GMIR_SLOTS));
  st.storage[5][0] = {};
  gmir_reset();
}

// Read-only copies go to the ring: one copy per range and submission, a
// full ring in one submission refuses the next range, and after the GPU
// passed the ring's copies the cursor wraps to the start.
TEST_F(Heap, MirrorRingCopiesOncePerSubmissionAndWraps) {
  if (gmem_mode() != GMEM_MODE_MIRROR) GTEST_SKIP() << "mirror only";
  gmir_reset();
  renderer_flush();
  const uint64_t mb = 1ull << 20, base = GMEM_BASE + 0x4000000;
  uint32_t tab[68];
  auto table_of = [&](uint64_t i) {
    st.storage[1][0] = {base + i * mb, mb};
    gmir_table(1, st.storage[1], st.uniform[1], false, VK_NULL_HANDLE, tab);
  };
  table_of(0);
  const uint32_t first = tab[2];
  const uint64_t before = gmir_upload_bytes;
  table_of(0);
  EXPECT_EQ(tab[2], first);
  EXPECT_EQ(gmir_upload_bytes, before) << "the same range is copied once per submission";
  for (uint64_t i = 1; i < 64; i++) {
    table_of(i);
    ASSERT_EQ(tab[64], 1u) << "range " << i;
  }
  table_of(64);
  EXPECT_EQ(tab[64], 0u) << "the ring is full of this submission's copies";
  vk_full_barrier(vk_cmd());
  renderer_flush();
  table_of(64);
  ASSERT_EQ(tab[64], 1u);
  EXPECT_EQ(tab[2], 0u) << "the cursor wrapped to the ring's start";
  st.storage[1][0] = {};
}

// A storage buffer of 1 MiB that a dispatch writes every frame while the
// CPU changes 1 % of its words between frames: each frame uploads those
// words, not the buffer. The figure goes to the test's output.
TEST_F(Heap, MirrorUploadsOnlyTheWordsTheCpuChanged) {
  if (gmem_mode() != GMEM_MODE_MIRROR) GTEST_SKIP() << "mirror only";
  gmir_reset();
  const uint64_t r = GMEM_BASE + 0x5000000, size = 1ull << 20, words = size / 4;
  memset(reinterpret_cast<void *>(r), 0, size);
  st.storage[5][0] = {r, size};
  uint32_t tab[68];
  uint64_t per_frame = 0, changed = 0;
  for (int frame = 0; frame < 6; frame++) {
    changed = 0;
    for (uint64_t i = uint64_t(frame); i < words; i += 100, changed++) put_word(r + 4 * i, uint32_t(frame + 1));
    const uint64_t before = gmir_upload_bytes;
    VkCommandBuffer cmd = vk_cmd();
    gmir_table(5, st.storage[5], st.uniform[5], true, cmd, tab);
    ASSERT_EQ(tab[64], 1u);
    gmir_after_dispatch(cmd);
    renderer_flush();
    per_frame = gmir_upload_bytes - before;
    if (frame) EXPECT_EQ(per_frame, 4 * changed) << "frame " << frame;
  }
  printf("mirror copies: %llu bytes per frame for 1 %% of a %llu-byte buffer changed (a full copy: %llu, %.2f %%)\n",
         (unsigned long long)per_frame, (unsigned long long)size, (unsigned long long)size,
         100.0 * double(per_frame) / double(size));
  st.storage[5][0] = {};
  gmir_reset();
}

// While the heap import is not host-coherent (the lazy run says so), the
// ranges a draw stores to are listed with their submission, and the next
// pass drops them once the GPU has finished that submission.
TEST_F(Heap, GpuWrittenRangesAreListedUntilTheirSubmissionEnds) {
  if (gmem_mode() != GMEM_MODE_LAZY) GTEST_SKIP() << "the lazy run's imports are treated as not coherent";
  gmem_covers(0x100000, 256);  // imports, deciding coherence
  ASSERT_GT(heap_cc, 0);
  st.storage[1][0] = {kBuf, 256};
  draw_once();
  {
    std::lock_guard<std::mutex> hold(gw_inv_lock);
    ASSERT_GE(ngw_inv, 1);
    EXPECT_EQ(gw_inv[ngw_inv - 1].start, kBuf);
    EXPECT_EQ(gw_inv[ngw_inv - 1].end, kBuf + 256);
    EXPECT_LE(gw_inv[ngw_inv - 1].seq, vk_completed_seq());
  }
  st.targets_changed = 1;
  begin_pass();
  vk_end_pass();
  std::lock_guard<std::mutex> hold(gw_inv_lock);
  EXPECT_EQ(ngw_inv, 0);
}

}  // namespace
