// The bind watch (CORVHOST_LOG_BINDS, set for this program) on the
// runtime's device: real draws bind a vertex stream and index data from the
// guest heap and a fragment program's storage buffer, a dispatch's storage
// binding is reported as the dispatch reports it, and frames move on through
// the runtime's own present. The log lines are read back from stderr.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_program.h"
#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_draw.h"
#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/shader/maxwell.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "runtime/nvn/shader/maxwell_asm.h"
#include "runtime/nvn/shader/maxwell_io_asm.h"
#include "runtime/nvn/vulkan/textures/vk_upload_fixture.h"
#include "vk_draw_programs.h"

// The upload fixture names the frame its checks see; the runtime's own present
// count is linked here, so the fixture's is a value of its own, not read.
std::atomic<uint64_t> g_fixture_frame{0};
std::atomic<uint64_t> &g_test_frame = g_fixture_frame;

extern "C" void hle_nvnMemoryPoolInitialize(guest_context *ctx);

namespace {

using namespace vkup;

// The fragment program: R2:R3 = storage binding 0's address (driver
// constant buffer), the word there is read; the colour is white.
std::vector<uint8_t> fs_storage_code() {
  mx_program p;
  p.add(mxa::mov_cb(2, 0, 0x510));
  p.add(mxa::mov_cb(3, 0, 0x514));
  p.add(mxa::word(io::ldg(4, 2, 0)));
  for (unsigned c = 0; c < 4; c++) p.add(mxa::mov32i(c, 0x3f800000u));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

constexpr uint32_t W = 8, H = 8;
constexpr uint64_t kVertexBytes = 4096, kIndexCount = 1536, kStorageBytes = 2048, kComputeBytes = 1024;

struct vertex {
  float x, y;
  float r, g, b, a;
};

// A memory pool over [base, base + size) with the given flags.
void register_pool(uint64_t base, uint64_t size, uint32_t flags) {
  uint8_t builder[32] = {};
  memcpy(builder + 8, &flags, 4);
  memcpy(builder + 16, &base, 8);
  memcpy(builder + 24, &size, 8);
  const uint64_t objects = guest_alloc(64);
  memset(reinterpret_cast<void *>(objects), 0, 16);
  memcpy(reinterpret_cast<void *>(objects + 16), builder, 32);
  guest_context c{};
  c.x[0] = objects;
  c.x[1] = objects + 16;
  hle_nvnMemoryPoolInitialize(&c);
  ASSERT_EQ(c.x[0], 1u);
}

std::vector<std::string> lines_with(const std::string &log, const std::string &prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string l = log.substr(at, end - at);
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
    at = end + 1;
  }
  return out;
}

class BindWatch : public testing::Test {
 protected:
  void SetUp() override {
    tex_device &d = tex_dev();
    ASSERT_TRUE(d.ok) << d.error << "\n" << d.log;
    ASSERT_TRUE(g_guest_reserved);
    if (d.vk.tolerated.empty())
      d.vk.tolerated.push_back("Decoration not allowed on struct members: SpvDecorationInvariant");
    st_defaults();
    desc td{};
    td.width = W;
    td.height = H;
    target_ = make_tex(td);
    st.colour[0] = target_.get();
    st.colour_count = 1;
    st.targets_changed = 1;
    st.viewports[0] = {0, 0, float(W), float(H)};
    st.attribs[0] = 22u | (0u << 8) | (0u << 13);
    st.attribs[1] = 46u | (0u << 8) | (8u << 13);
    st.attrib_count = 2;
    st.streams[0][0] = sizeof(vertex);
    st.stream_count = 1;
    const std::vector<uint8_t> vs = drawprog::vs_code(), fs = fs_storage_code();
    const uint64_t v = guest_alloc(vs.size()), f = guest_alloc(fs.size());
    memcpy(reinterpret_cast<void *>(v), vs.data(), vs.size());
    memcpy(reinterpret_cast<void *>(f), fs.data(), fs.size());
    program_.stages[0] = {0, v, 0, 0, 0};
    program_.stages[1] = {1, f, 0, 0, 0};
    program_.stage_mask = 3;
    st.program = &program_;
  }
  void TearDown() override {
    vk_end_pass();
    renderer_flush();
    st_defaults();
    target_.reset();
  }
  // Draws until the draw is not skipped for a program or pipeline still
  // being made.
  void draw_ready(const cmd_record &r, bool indexed) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const uint64_t drawn = stat_draws, building = cum_build_skips;
      draw(&r, indexed);
      if (stat_draws != drawn || cum_build_skips == building || std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void draw_arrays() {
    cmd_record r{};
    r.op = CMD_DRAW_ARRAYS;
    r.a1 = 4;  // triangles
    r.a3 = 3;
    draw_ready(r, false);
  }
  void draw_elements(uint64_t indices) {
    cmd_record r{};
    r.op = CMD_DRAW_ELEMENTS;
    r.a1 = 4;
    r.a2 = 1;  // 16-bit
    r.a3 = kIndexCount;
    r.a4 = indices;
    draw_ready(r, true);
  }
  // The next frame, as the game's present makes it.
  void next_frame() {
    vk_end_pass();
    const uint64_t before = renderer_exec_frame();
    backend_present(nullptr);
    ASSERT_EQ(renderer_exec_frame(), before + 1);
  }

  tex_ptr target_;
  program_host program_{};
};

// One frame binds every kind: the vertex stream twice (an array draw and an
// indexed draw), the index data once, the fragment program's storage buffer
// twice and a dispatch's storage binding once. The index data lies in a pool
// the CPU cannot write (flag bit 0); the rest outside every pool, which
// counts as CPU-writable (its pool flags read as all set). The CPU then rewrites one vertex and one storage
// word. The frame after it is the 120th: the two rewritten ranges get a race
// line each and the frame's totals follow. In the frame after that nothing
// was rewritten and it is not a 120th: no line.
TEST_F(BindWatch, EachKindIsCountedAndRewritesAreReported) {
  // The program and pipeline are made first, so that no draw below is
  // skipped (and made again) while they are.
  {
    const uint64_t at = guest_alloc(kVertexBytes), ib = guest_alloc(kIndexCount * 2);
    memset(reinterpret_cast<void *>(at), 0, kVertexBytes);
    memset(reinterpret_cast<void *>(ib), 0, kIndexCount * 2);
    st.vertex_buffers[0] = {at, kVertexBytes};
    draw_arrays();
    draw_elements(ib);
    next_frame();
  }
  while ((renderer_exec_frame() + 1) % 120 != 0) next_frame();
  const uint64_t report_frame = renderer_exec_frame() + 1;

  const uint64_t vb = guest_alloc(kVertexBytes);
  const vertex tri[3] = {{-1, -1, 1, 0, 0, 1}, {3, -1, 1, 0, 0, 1}, {-1, 3, 1, 0, 0, 1}};
  memcpy(reinterpret_cast<void *>(vb), tri, sizeof tri);
  st.vertex_buffers[0] = {vb, kVertexBytes};
  const uint64_t ib = guest_alloc(kIndexCount * 2);
  std::vector<uint16_t> idx(kIndexCount);
  for (size_t i = 0; i < idx.size(); i++) idx[i] = uint16_t(i % 3);
  memcpy(reinterpret_cast<void *>(ib), idx.data(), idx.size() * 2);
  register_pool(ib, 0x10000, 1);
  const uint64_t sb = guest_alloc(kStorageBytes), cb = guest_alloc(kComputeBytes);
  memset(reinterpret_cast<void *>(sb), 0x11, kStorageBytes);
  memset(reinterpret_cast<void *>(cb), 0x22, kComputeBytes);
  st.storage[1][0] = {sb, uint32_t(kStorageBytes)};
  st.storage[NVN_STAGE_COMPUTE][0] = {cb, uint32_t(kComputeBytes)};

  testing::internal::CaptureStderr();
  draw_arrays();
  draw_elements(ib);
  snap_apply(NVN_STAGE_COMPUTE, 1);
  const uint64_t drawn = stat_draws;
  vertex moved = tri[1];
  moved.x = 2;
  memcpy(reinterpret_cast<void *>(vb + sizeof(vertex)), &moved, sizeof moved);
  const uint32_t word = 0x600DCAFEu;
  memcpy(reinterpret_cast<void *>(sb + 64), &word, 4);
  next_frame();
  draw_arrays();
  next_frame();
  draw_arrays();
  vk_end_pass();
  renderer_flush();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_GE(drawn, 2u) << log;

  char want[1024];
  snprintf(want, sizeof want, "[race] frame %llu vertex %llx+%llu pool flags 0xffffffff", (unsigned long long)report_frame,
           (unsigned long long)vb, (unsigned long long)kVertexBytes);
  const std::string race_vertex = want;
  snprintf(want, sizeof want, "[race] frame %llu storage %llx+%llu pool flags 0xffffffff", (unsigned long long)report_frame,
           (unsigned long long)sb, (unsigned long long)kStorageBytes);
  const std::string race_storage = want;
  // In the order the draw bound them, which is not what is checked here.
  std::vector<std::string> races = lines_with(log, "[race] ");
  std::sort(races.begin(), races.end());
  EXPECT_EQ(races, (std::vector<std::string>{race_storage, race_vertex})) << log;
  snprintf(want, sizeof want,
           "[binds] frame %llu: vertex 8 KB (4 KB distinct, 2 binds), index 3 KB (3), storage 4 KB (2, 2), compute "
           "1 KB (1) | in CPU-writable pools: 4/0/2/1 KB | rewritten since: vertex 4 KB/1, index 0 KB/0, storage 2 "
           "KB/1, compute 0 KB/0",
           (unsigned long long)report_frame);
  EXPECT_EQ(lines_with(log, "[binds] "), std::vector<std::string>{want}) << log;
}

}  // namespace
