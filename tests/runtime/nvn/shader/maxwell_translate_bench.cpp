// Translation speed against the shader compiler that follows it, measured
// in the same run: the finishing pass over a large dialect body, and a whole
// translation of a long program, each next to compiling its own output for
// Vulkan 1.3 with shaderc (the runtime's compiler; the test kit's validator
// is left out, it is far slower still on large bodies).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/shader/maxwell_emit.h"
#include "support/bench_ratio.h"
#include "support/shader_gate.h"

namespace {

// About 3000 lines of the dialect as the families write it.
std::string dialect_body() {
  std::string s;
  char line[256];
  for (int i = 0; i < 1000; i++) {
    const int a = i % 200, b = (i * 7) % 200, c = (i * 13) % 200;
    snprintf(line, sizeof line, "    r%d = as_type<uint>(fma(as_type<float>(r%d), as_type<float>(cb3[%d][%d]), 1.5f));\n",
             a, b, i % 64, i % 4);
    s += line;
    snprintf(line, sizeof line, "  if (p%d) {\n    r%d = bfe_u(r%d, 0x%xu) ^ prmt(r%d, r%d, 0x3210u);\n  }\n", i % 7, c, a,
             (i % 32) | 0x800, b, c);
    s += line;
  }
  return s;
}

maxwell_ctx *body_ctx(const std::string &body) {
  maxwell_ctx *ctx = maxwell_ctx_new(MAXWELL_STAGE_FS, nullptr);
  sp(&ctx->body, "%s", body.c_str());
  for (int r = 0; r < 200; r++) ctx->reg_used[r] = 1;
  for (int p = 0; p < 7; p++) ctx->pred_used[p] = 1;
  ctx->res->cb_mask = 1u << 3;
  ctx->cb_slots[3] = 64;
  ctx->fs_targets = 0xF;
  return ctx;
}

void BM_FinishLargeBody(benchmark::State &state) {
  const std::string body = dialect_body();
  for (auto _ : state) {
    maxwell_result *r = glsl_finish(body_ctx(body), false);
    benchmark::DoNotOptimize(r->glsl);
    maxwell_free(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// Compiles the result's text once per iteration, and frees the result.
void compile_each(benchmark::State &state, maxwell_result *r) {
  const std::string text = r->glsl;
  maxwell_free(r);
  for (auto _ : state) {
    std::vector<uint32_t> spirv;
    std::string error;
    if (!shader_gate_compile(text, MAXWELL_STAGE_FS, spirv, error, false)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(spirv.data());
  }
}

void BM_CompileLargeBody(benchmark::State &state) { compile_each(state, glsl_finish(body_ctx(dialect_body()), false)); }

std::vector<uint8_t> long_program() {
  std::vector<uint8_t> code(128 + 8 * 16384, 0);
  const uint32_t targets = 0xF;
  memcpy(code.data() + 120, &targets, 4);
  for (size_t i = 0; i < 16384; i++) {
    const uint64_t w = i % 4 == 0 ? 0x001f8000fc0007e0ull : 0x50b0000000070f00ull;
    memcpy(code.data() + 128 + 8 * i, &w, 8);
  }
  return code;
}

void BM_TranslateLongProgram(benchmark::State &state) {
  const std::vector<uint8_t> code = long_program();
  for (auto _ : state) {
    maxwell_result *r = maxwell_translate(code.data(), uint32_t(code.size()), MAXWELL_STAGE_FS, nullptr);
    benchmark::DoNotOptimize(r->glsl);
    maxwell_free(r);
  }
}

void BM_CompileLongProgram(benchmark::State &state) {
  const std::vector<uint8_t> code = long_program();
  compile_each(state, maxwell_translate(code.data(), uint32_t(code.size()), MAXWELL_STAGE_FS, nullptr));
}

BENCHMARK(BM_FinishLargeBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileLargeBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateLongProgram)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileLongProgram)->Unit(benchmark::kMicrosecond);

}  // namespace

// No other translator of these binaries is at hand: the ratio sets each
// translation against the compile that always follows it.
int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_CompileLargeBody", "BM_FinishLargeBody"}, {"BM_CompileLongProgram", "BM_TranslateLongProgram"}});
  return 0;
}
