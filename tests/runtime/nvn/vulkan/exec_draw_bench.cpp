// CPU time of the draw path on the runtime's own device (lavapipe, no
// validation layer, the recorder as in a run), per draw, for a scripted frame
// of 1,000 draws with state changes: every draw binds another uniform range
// and another vertex buffer, every tenth another viewport. What is timed is
// the render thread's side: the program and pipeline lookups, the state
// filter, the two descriptor sets with their constant copies, the vertex
// copies and the recorded packets. The GPU's work is submitted outside the
// timed part.
//
// Reference in the same run: 1,000 draws of the same program with nothing
// changed between them, where every lookup hits its memo, the state filter
// records nothing and the constant copies are reused: what the state
// changes of the scripted frame cost on top.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "../maxwell_asm.h"
#include "../maxwell_io_asm.h"
#include "cpu.h"
#include "nvn/exec_draw.h"
#include "nvn/exec_pass.h"
#include "nvn/exec_placeholders.h"
#include "nvn/exec_state.h"
#include "nvn/exec_stats.h"
#include "nvn/maxwell.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_program.h"
#include "nvn/nvn_texture.h"
#include "nvn/vulkan/vk_context.h"
#include "nvn/vulkan/vk_device.h"
#include "nvn/vulkan/vk_rec_cmds.h"
#include "nvn/vulkan/vk_record.h"
#include "nvn/vulkan/vk_submit.h"
#include "nvn/vulkan/vk_textures.h"
#include "nvn/vulkan/vk_transient.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kDraws = 1000;
constexpr uint32_t W = 16, H = 16;

std::vector<uint8_t> vs_code() {
  mx_program p;
  p.add(mxa::word(io::ald(0, io::attr(0), 2)));
  p.add(mxa::mov32i(2, 0));
  p.add(mxa::mov32i(3, 0x3f800000u));
  p.add(mxa::word(io::ast(0, io::A_POS, 4)));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_VS, p.words());
}

std::vector<uint8_t> fs_code() {
  mx_program p;
  for (unsigned c = 0; c < 4; c++) p.add(mxa::mov_cb(c, 3, 4 * c));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

uint64_t g_next = GUEST_HEAP_BASE + 0x3000000;
uint64_t guest_alloc(uint64_t n) {
  const uint64_t at = g_next;
  g_next = (g_next + n + 0xFFFF) & ~uint64_t{0xFFFF};
  return at;
}

struct scene {
  bool ok = false;
  texture_host target{};
  program_host program{};
  uint64_t uniforms[2] = {}, verts[2] = {};
};

scene &the_scene() {
  static scene *s = [] {
    auto *sc = new scene;
#ifdef VKH_LAVAPIPE_ICD
    setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
    setenv("CORVHOST_SYNC_SHADERS", "1", 0);
    setenv("CORVHOST_RENDER_THREAD", "0", 0);
    vk_context_create_headless();
    rec_init(0);
    if (!g_vk.dev) return sc;
    st_defaults();
    texture_host &t = sc->target;
    t.target = NVN_TARGET_2D;
    t.format = 37;
    t.width = W;
    t.height = H;
    t.depth = t.levels = 1;
    t.layout.width = W;
    t.layout.height = H;
    t.layout.depth = t.layout.levels = 1;
    t.layout.format = nvn_format_info(37);
    const std::vector<uint8_t> vs = vs_code(), fs = fs_code();
    const uint64_t v = guest_alloc(vs.size()), f = guest_alloc(fs.size());
    memcpy(reinterpret_cast<void *>(v), vs.data(), vs.size());
    memcpy(reinterpret_cast<void *>(f), fs.data(), fs.size());
    sc->program.stages[0] = {0, v, 0, 0, 0};
    sc->program.stages[1] = {1, f, 0, 0, 0};
    sc->program.stage_mask = 3;
    // A small triangle: the GPU work of the submissions stays small.
    const float tri[6] = {-1, -1, -0.9f, -1, -1, -0.9f};
    for (int i = 0; i < 2; i++) {
      sc->uniforms[i] = guest_alloc(256);
      const float c[4] = {float(i), 0.5f, 0.25f, 1};
      memcpy(reinterpret_cast<void *>(sc->uniforms[i]), c, sizeof c);
      sc->verts[i] = guest_alloc(64);
      memcpy(reinterpret_cast<void *>(sc->verts[i]), tri, sizeof tri);
    }
    st.colour[0] = &t;
    st.colour_count = 1;
    st.targets_changed = 1;
    st.program = &sc->program;
    st.attribs[0] = 22u;
    st.attrib_count = 1;
    st.streams[0][0] = 8;
    st.stream_count = 1;
    st.vertex_buffers[0] = {sc->verts[0], 24};
    st.uniform[1][0] = {sc->uniforms[0], 256};
    st.viewports[0] = {0, 0, float(W), float(H)};
    cmd_record r{};
    r.op = CMD_DRAW_ARRAYS;
    r.a1 = 4;
    r.a3 = 3;
    // The program and pipeline are made inline by the first draws.
    for (int i = 0; i < 100 && stat_draws == 0; i++) draw(&r, false);
    vk_end_pass();
    renderer_flush();
    sc->ok = stat_draws > 0;
    return sc;
  }();
  return *s;
}

void BM_draw_path(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) {
    state.SkipWithError("the draw path does not draw");
    return;
  }
  cmd_record r{};
  r.op = CMD_DRAW_ARRAYS;
  r.a1 = 4;
  r.a3 = 3;
  for (auto _ : state) {
    for (int i = 0; i < kDraws; i++) {
      st.uniform[1][0] = {sc.uniforms[i & 1], 256};
      st.vertex_buffers[0] = {sc.verts[(i >> 1) & 1], 24};
      if (i % 10 == 0) st.viewports[0] = {float(i % 3), 0, float(W - i % 3), float(H)};
      draw(&r, false);
    }
    state.PauseTiming();
    vk_end_pass();
    renderer_flush();
    state.ResumeTiming();
  }
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(kDraws) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_draw_repeat(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) {
    state.SkipWithError("the draw path does not draw");
    return;
  }
  cmd_record r{};
  r.op = CMD_DRAW_ARRAYS;
  r.a1 = 4;
  r.a3 = 3;
  st.uniform[1][0] = {sc.uniforms[0], 256};
  st.vertex_buffers[0] = {sc.verts[0], 24};
  st.viewports[0] = {0, 0, float(W), float(H)};
  for (auto _ : state) {
    for (int i = 0; i < kDraws; i++) draw(&r, false);
    state.PauseTiming();
    vk_end_pass();
    renderer_flush();
    state.ResumeTiming();
  }
  state.counters["ns_per_draw"] =
      benchmark::Counter(double(kDraws) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_draw_path)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_draw_repeat)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv, {{"BM_draw_repeat", "BM_draw_path"}});
  return 0;
}
