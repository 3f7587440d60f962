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

#include "../maxwell_asm.h"
#include "../maxwell_io_asm.h"
#include "cpu.h"
#include "nvn/exec_list.h"
#include "nvn/exec_pass.h"
#include "nvn/exec_state.h"
#include "nvn/exec_stats.h"
#include "nvn/interp_blend.h"
#include "nvn/interp_frame.h"
#include "nvn/interp_match.h"
#include "nvn/interp_replay.h"
#include "nvn/maxwell.h"
#include "nvn/nvn_cmd.h"
#include "nvn/nvn_program.h"
#include "nvn/nvn_texture.h"
#include "nvn/vulkan/vk_context.h"
#include "nvn/vulkan/vk_device.h"
#include "nvn/vulkan/vk_record.h"
#include "nvn/vulkan/vk_submit.h"
#include "plat_clock.h"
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

uint64_t g_next = GUEST_HEAP_BASE + 0x5000000;
uint64_t guest_alloc(uint64_t n) {
  const uint64_t at = g_next;
  g_next = (g_next + n + 0xFFFF) & ~uint64_t{0xFFFF};
  return at;
}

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
    const float tri[6] = {-1, -1, -0.9f, -1, -1, -0.9f};
    sc->verts = guest_alloc(64);
    memcpy(reinterpret_cast<void *>(sc->verts), tri, sizeof tri);
    sc->uniforms = guest_alloc(256ull * kDraws);
    move(*sc, 0);
    st.colour[0] = &t;
    st.colour_count = 1;
    st.targets_changed = 1;
    st.program = &sc->program;
    st.attribs[0] = 22u;
    st.attrib_count = 1;
    st.streams[0][0] = 8;
    st.stream_count = 1;
    st.vertex_buffers[0] = {sc->verts, 24};
    st.viewports[0] = {0, 0, float(W), float(H)};
    // The list: per draw, its uniform buffer at fragment slot 0, then the draw.
    sc->list = guest_alloc(uint64_t(kDraws) * 200 + 1024);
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

void BM_frame(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) return state.SkipWithError("the scene does not draw");
  uint64_t cpu = 0;
  for (auto _ : state) {
    const uint64_t c0 = plat_thread_cpu_ns();
    game_frame(sc, false);
    vk_end_pass();
    renderer_flush();
    cpu += plat_thread_cpu_ns() - c0;
    state.PauseTiming();
    interp_frame_rotate();
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = double(cpu) / 1e6 / double(state.iterations());
}

void BM_frame_recorded(benchmark::State &state) {
  scene &sc = the_scene();
  if (!sc.ok) return state.SkipWithError("the scene does not draw");
  uint64_t cpu = 0;
  for (auto _ : state) {
    const uint64_t c0 = plat_thread_cpu_ns();
    game_frame(sc, true);
    vk_end_pass();
    renderer_flush();
    cpu += plat_thread_cpu_ns() - c0;
    state.PauseTiming();
    interp_frame_rotate();
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = double(cpu) / 1e6 / double(state.iterations());
  state.counters["record_bytes"] = double(interp_frames_bytes());
}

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
