// The structured form against the state machine, measured in the same run:
// translating the control-flow corpus (the flow fixtures and generated
// programs), and running a loop-heavy compute program on lavapipe (each run
// makes its pipeline, dispatches 256 invocations of 22500 loop iterations
// each, and reads the registers back).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "maxwell_asm.h"
#include "maxwell_struct_gen.h"
#include "maxwell_struct_kit.h"
#include "nvn/shader/maxwell_emit.h"
#include "support/bench_ratio.h"
#include "support/maxwell_fixture.h"
#include "support/shader_kit.h"

namespace {

using namespace mxa;

std::vector<struct_image> corpus() {
  std::vector<struct_image> out;
  for (const auto &e : std::filesystem::directory_iterator(std::string(VELL_SHADER_FIXTURES) + "/flow")) {
    maxwell_fixture f;
    std::string error;
    if (e.path().extension() == ".mxw" && maxwell_fixture_load(e.path().string(), f, error))
      out.push_back(struct_image_make(f.words, f.consts));
  }
  for (uint32_t seed = 1000; seed < 1050; seed++) {
    const struct_gen_program g = struct_gen(seed);
    out.push_back(struct_image_make(g.words, g.consts));
  }
  return out;
}

void translate_all(benchmark::State &state, bool structured) {
  static const std::vector<struct_image> programs = corpus();
  for (auto _ : state) {
    for (const struct_image &im : programs) {
      maxwell_result *r = struct_translate(im, structured);
      if (!r->glsl) state.SkipWithError(r->error);
      benchmark::DoNotOptimize(r->glsl);
      maxwell_free(r);
    }
  }
  state.counters["programs"] = double(programs.size());
}

void BM_TranslateStateMachine(benchmark::State &state) { translate_all(state, false); }
void BM_TranslateStructured(benchmark::State &state) { translate_all(state, true); }

// Two nested counted loops of 150 iterations with a conditional in the inner
// one: about 45000 jumps, well below the 100000 at which the state machine's
// guard loop stops.
struct_image loop_program() {
  mx_program p;
  p.add(s2r_tid(0)).add(mov32i(1, 0)).add(mov32i(2, 0)).add(mov32i(10, 0));
  p.label("outer").add(iadd32i(10, 10, 1)).add(mov32i(11, 0));
  p.label("inner").add(iadd32i(11, 11, 1)).add(iadd32i(1, 1, 3)).add(isetp_reg(0, 11, 0, GT));
  p.add(bra("skip"), 0).add(iadd32i(2, 2, 1)).label("skip");
  p.add(isetp_imm(5, 11, 150, LT)).add(bra("inner"), 5);
  p.add(isetp_imm(4, 10, 150, LT)).add(bra("outer"), 4);
  p.add(exit_()).add(self_branch());
  return struct_image_make(p.words());
}

vkh_context g_vk;

void run_loop(benchmark::State &state, bool structured) {
  const struct_image im = loop_program();
  maxwell_result *r = struct_translate(im, structured);
  for (auto _ : state) {
    shk_compute c;
    c.cs.result = r;
    c.local[0] = 64;
    c.groups[0] = 4;
    c.capture = {1, 2};
    std::string error;
    if (!shk_run_compute(g_vk, c, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    if (c.captured[0] != 3u * 150 * 150) state.SkipWithError("the loop did not run to its end");
  }
  maxwell_free(r);
}

void BM_RunLoopStateMachine(benchmark::State &state) { run_loop(state, false); }
void BM_RunLoopStructured(benchmark::State &state) { run_loop(state, true); }

}  // namespace

BENCHMARK(BM_TranslateStateMachine);
BENCHMARK(BM_TranslateStructured);
BENCHMARK(BM_RunLoopStateMachine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunLoopStructured)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  // Both forms resolve the branch stacks; the device default picks the form.
  setenv("CORVHOST_VK_STATIC_STACKS", "1", 1);
  std::string error;
  if (!vkh_init(g_vk, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  bench_ratio_main(argc, argv,
                   {{"BM_TranslateStateMachine", "BM_TranslateStructured"}, {"BM_RunLoopStateMachine", "BM_RunLoopStructured"}});
  vkh_shutdown(g_vk);
  return 0;
}
