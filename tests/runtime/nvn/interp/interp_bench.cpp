// Frame interpolation's costs on the runtime's own device (lavapipe, no
// validation layer), for a scripted command list of 1,000 draws, each with
// its own fragment-stage uniform buffer whose values move between frames:
// - recording: the frame executed with recording on against the same frame
//   with recording off (the reference), per draw;
// - a replay: blending for t = 0.5 plus executing the recorded frame again
//   and waiting for the GPU, against executing the game frame itself and
//   waiting for the GPU (the reference); the render thread's CPU time of
//   each is a counter (cpu_ms) beside the wall time, which holds the GPU's;
// - memory: the bytes the three frame records hold after 1,000-draw frames
//   (the counter record_bytes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/exec/exec_list.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/interp/interp_blend.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_match.h"
#include "nvn/interp/interp_replay.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "platform/plat_clock.h"
#include "runtime/nvn/exec/draw_bench_scene.h"
#include "support/bench_ratio.h"

namespace {

constexpr int kDraws = 1000;
bench_scene::guest_bump g_mem{GUEST_HEAP_BASE + 0x5000000};

struct scene {
  bool ok = false;
  texture_host target{};
  program_host program{};
  uint64_t uniforms = 0, verts = 0, list = 0;
  int frame = 0;
};

cmd_record *put(uint64_t &at, uint32_t op, uint64_t payload) {
  cmd_record *r = cmd_at(at);
  memset(r, 0, cmd_record_size(payload));
  r->op = op;
  r->size = uint32_t(cmd_record_size(payload));
  at += r->size;
  return r;
}

// Moves every draw's uniform values on to game frame f.
void move(scene &sc, int f) {
  for (int i = 0; i < kDraws; i++) {
    float *c = reinterpret_cast<float *>(sc.uniforms + 256ull * i);
    c[0] = 0.001f * float(i) + 0.01f * float(f);
    c[1] = 0.5f;
    c[2] = 0.25f + 0.001f * float(f);
    c[3] = 1;
  }
}

scene &the_scene() {
  static scene *s = [] {
    auto *sc = new scene;
    if (!bench_scene::device_up()) return sc;
    sc->verts = g_mem.alloc(64);
    sc->uniforms = g_mem.alloc(256ull * kDraws);
    move(*sc, 0);
    bench_scene::bind(sc->target, sc->program, g_mem, sc->verts);
    // The list: per draw, its uniform buffer at fragment slot 0, then the draw.
    sc->list = g_mem.alloc(uint64_t(kDraws) * 200 + 1024);
    uint64_t at = sc->list;
    put(at, CMD_BARRIER, 0);
    for (int i = 0; i < kDraws; i++) {
      cmd_record *u = put(at, CMD_BIND_UNIFORM_BUFFERS, 16);
      u->a1 = 1;
      u->a2 = 0;
      u->a3 = 1;
      const uint64_t range[2] = {sc->uniforms + 256ull * i, 256};
      memcpy(cmd_payload(u), range, 16);
      cmd_record *d = put(at, CMD_DRAW_ARRAYS, 0);
      d->a1 = 4;
      d->a3 = 3;
    }
    put(at, CMD_END, 0);
    // The program and pipeline are made inline by the first frame.
    for (int i = 0; i < 3 && stat_draws == 0; i++) {
      backend_execute(sc->list);
      vk_end_pass();
      renderer_flush();
    }
    sc->ok = stat_draws > 0;
    return sc;
  }();
  return *s;
}

// One game frame: values moved on, the list executed, its end and rotation.
void game_frame(scene &sc, bool recording) {
  move(sc, ++sc.frame);
  g_interp_log = recording ? 1 : 0;
  backend_execute(sc.list);
  interp_frame_end(recording ? 1 : 0);
}

// Game frames with recording on or off, each waited for.
void frames(benchmark::State &state, bool recording) {
  scene &sc = the_scene();
  if (!sc.ok) return state.SkipWithError("the scene does not draw");
  uint64_t cpu = 0;
  for (auto _ : state) {
    const uint64_t c0 = plat_thread_cpu_ns();
    game_frame(sc, recording);
    vk_end_pass();
    renderer_flush();
    cpu += plat_thread_cpu_ns() - c0;
    state.PauseTiming();
    interp_frame_rotate();
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = double(cpu) / 1e6 / double(state.iterations());
  if (recording) state.counters["record_bytes"] = double(interp_frames_bytes());
}
void BM_frame(benchmark::State &state) { frames(state, false); }
void BM_frame_recorded(benchmark::State &state) { frames(state, true); }

void BM_replay(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) return state.SkipWithError("the scene does not draw");
  // Two recorded frames that belong together.
  for (int i = 0; i < 2; i++) {
    game_frame(sc, true);
    vk_end_pass();
    renderer_flush();
    if (i == 0) interp_frame_rotate();
  }
  uint64_t cpu = 0;
  bool blended = true;
  for (auto _ : state) {
    const uint64_t c0 = plat_thread_cpu_ns();
    blended = interp_prepare(0.5f) && blended;
    renderer_interp_replay();
    renderer_flush();
    cpu += plat_thread_cpu_ns() - c0;
  }
  if (!blended) state.SkipWithError("the frame pair was cut");
  state.counters["cpu_ms"] = double(cpu) / 1e6 / double(state.iterations());
  interp_frame_rotate();
}

BENCHMARK(BM_frame)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_frame_recorded)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_replay)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv, {{"BM_frame", "BM_frame_recorded"}, {"BM_frame", "BM_replay"}});
  return 0;
}
