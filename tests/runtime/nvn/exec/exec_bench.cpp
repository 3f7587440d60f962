// Records walked per second for a scripted list of typical draws: state
// changes (program, buffers, textures, now and then blend state, viewport
// and render targets) and indexed draws whose program and pipeline lookups
// hit, as the draw path makes them; single thread. The reference is a plain
// loop that reads the same records (op, size, the jumps) and nothing else,
// measured in the same run. The draw records nothing on a device: the
// figure is the walk and the lookups.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "exec_test_fixture.h"
#include "core/loader/gamelib.h"
#include "nvn/exec/exec_lookup.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_program.h"
#include "support/bench_ratio.h"

uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }
thread_local const char *wait_why = nullptr;
void vk_submit_extra(VkSemaphore, VkSemaphore) {}
void renderer_flush(void) {}
bool rec_wait_pipes(void) { return false; }
// The bench's textures are its own records; every pool slot holds a float
// texture, so no draw needs a program for integer textures.
uint32_t texture_host_format(const texture_host *t) { return t ? t->format : 0; }
bool texture_pool_slot_format(const texture_pool_host *, uint32_t, uint32_t *format) {
  *format = 37;
  return true;
}

// Translations and builds finish at once: every lookup after the first hits.
bool sync_shaders(void) { return true; }
void translate_program(void *p) { rec_state_publish(&static_cast<program_rec *>(p)->state, REC_READY); }
void run_translate(job_fn fn, void *arg) { fn(arg); }
void run_job(job_fn fn, void *arg) { fn(arg); }
void build_pipeline(void *p) { rec_state_publish(&static_cast<pipeline_rec *>(p)->state, REC_READY); }

namespace {

uint64_t g_drawn = 0;
pass_formats g_pass = [] {
  pass_formats p{};
  p.colour[0] = 37;
  p.ncolour = 1;
  p.depth = 126;
  p.samples = 1;
  return p;
}();

}  // namespace

// The lookup part of a draw.
void draw(const cmd_record *r, bool) {
  program_rec *prog = nullptr;
  if (program_lookup(&prog) != -1) return;
  pipeline_rec *pipe;
  const vertex_input_desc *vid;
  if (pipeline_lookup(prog, uint32_t(r->a1), &g_pass, &pipe, &vid) == -1) g_drawn++;
}

namespace {

struct scene {
  ext::lists L;
  uint64_t handle = 0;
  uint64_t records = 0;
  program_host progs[4]{};
  texture_host targets[2] = {ext::texture(37, 1280, 720), ext::texture(53, 1280, 720)};

  scene() {
    for (int i = 0; i < 4; i++) {
      progs[i].stages[NVN_STAGE_VERTEX] = {0, 0x8000000ull + 0x10000ull * i, 0, 0, 0};
      progs[i].stages[NVN_STAGE_FRAGMENT] = {1, 0x9000000ull + 0x10000ull * i, 0, 0, 0};
      progs[i].stage_mask = 3;
    }
    const uint64_t prog_obj[4] = {L.object(&progs[0]), L.object(&progs[1]), L.object(&progs[2]), L.object(&progs[3])};
    const uint64_t colours = L.data<uint64_t>({L.object(&targets[0])});
    const uint64_t depth = L.object(&targets[1]);
    const uint64_t attribs = L.data<uint32_t>({0x2C, 0x2A25 | (12u << 13), 0x41E | (20u << 13)});
    const uint64_t streams = L.data<uint32_t>({28, 0});
    const uint64_t vb = L.data<uint64_t>({0x1000000, 0x10000});
    const uint64_t ub = L.data<uint64_t>({0x2000000, 256, 0x2000100, 256});
    const uint64_t tex = L.data<uint64_t>({0x100001, 0x100002});
    const uint8_t blend[8] = {0, 5, 6, 5, 6, 1, 1, 0};
    const uint64_t blend_obj = L.bytes(blend, 8);
    L.begin();
    L.cb("SetRenderTargets", {1, colours, 0, depth, 0});
    L.cb("BindVertexAttribState", {3, attribs});
    L.cb("BindVertexStreamState", {1, streams});
    for (int d = 0; d < 1000; d++) {
      if (d % 10 == 0) L.cb("BindProgram", {prog_obj[(d / 10) % 4]});
      if (d % 50 == 0) L.cb("BindBlendState", {blend_obj});
      if (d % 100 == 0) L.cb("SetViewport", {0, 0, 1280, 720});
      if (d % 250 == 0) L.cb("SetRenderTargets", {1, colours, 0, depth, 0});
      L.cb("BindVertexBuffers", {0, 1, vb});
      L.cb("BindUniformBuffers", {0, 0, 2, ub});
      L.cb("BindUniformBuffers", {1, 0, 1, ub});
      L.cb("BindTextures", {1, 0, 2, tex});
      L.cb("DrawElements", {4, 1, 36, 0x3000000});
    }
    handle = L.end();
    for (uint64_t p = handle;;) {
      const cmd_record *r = cmd_at(p);
      records++;
      if (r->op == CMD_END) break;
      p = r->op == CMD_JUMP ? r->a1 : p + r->size;
    }
  }
};

scene &the_scene() {
  static scene *s = new scene;
  return *s;
}

void BM_PlainRead(benchmark::State &state) {
  scene &s = the_scene();
  uint64_t sum = 0;
  for (auto _ : state) {
    for (uint64_t p = s.handle;;) {
      const cmd_record *r = cmd_at(p);
      sum += r->op;
      if (r->op == CMD_END) break;
      p = r->op == CMD_JUMP ? r->a1 : p + r->size;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * s.records));
}
BENCHMARK(BM_PlainRead);

void BM_ExecWalk(benchmark::State &state) {
  scene &s = the_scene();
  st_defaults();
  exec_list(s.handle, 0);  // translations and builds: the lookups hit from here on
  g_drawn = 0;
  prof_prog_memo = prof_pipe_memo = prof_key_draws = 0;
  for (auto _ : state) exec_list(s.handle, 0);
  state.counters["program memo"] = double(prof_prog_memo) / double(prof_key_draws);
  state.counters["pipeline memo"] = double(prof_pipe_memo) / double(prof_key_draws);
  if (g_drawn != uint64_t(state.iterations()) * 1000) state.SkipWithError("a draw missed its program or pipeline");
  state.SetItemsProcessed(int64_t(state.iterations() * s.records));
  state.counters["records"] = double(s.records);
}
BENCHMARK(BM_ExecWalk);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv, {{"BM_PlainRead", "BM_ExecWalk"}});
  return 0;
}
