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

#include "cpu.h"
#include "draw_bench_scene.h"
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
using bench_scene::W;
using bench_scene::H;
bench_scene::guest_bump g_mem{GUEST_HEAP_BASE + 0x3000000};

struct scene {
  bool ok = false;
  texture_host target{};
  program_host program{};
  uint64_t uniforms[2] = {}, verts[2] = {};
};

scene &the_scene() {
  static scene *s = [] {
    auto *sc = new scene;
    if (!bench_scene::device_up()) return sc;
    for (int i = 0; i < 2; i++) {
      sc->uniforms[i] = g_mem.alloc(256);
      const float c[4] = {float(i), 0.5f, 0.25f, 1};
      memcpy(reinterpret_cast<void *>(sc->uniforms[i]), c, sizeof c);
      sc->verts[i] = g_mem.alloc(64);
    }
    bench_scene::bind(sc->target, sc->program, g_mem, sc->verts[0]);
    memcpy(reinterpret_cast<void *>(sc->verts[1]), reinterpret_cast<const void *>(sc->verts[0]), 24);
    st.uniform[1][0] = {sc->uniforms[0], 256};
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
