// Translation speed of the arithmetic families against the shader compiler
// that follows the translator, in the same run: a fragment program of about
// 4800 random words of every floating-point, conversion, half-precision,
// integer, bit-field, predicate and video form, translated, and its output
// compiled for Vulkan 1.3 with shaderc.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "maxwell_alu_words.h"
#include "nvn/shader/maxwell.h"
#include "support/bench_ratio.h"
#include "support/shader_gate.h"

namespace {

const std::vector<uint64_t> &program() {
  static const std::vector<uint64_t> words = [] {
    std::vector<alu_form> forms = alu_float_forms();
    forms.insert(forms.end(), alu_int_forms().begin(), alu_int_forms().end());
    std::string problems;
    // Words that fail alone (refused forms) are left out.
    auto any = [](uint64_t, const std::string &) { return true; };
    return alu_random_words(forms, MAXWELL_STAGE_FS, 32, 104, any, &problems);
  }();
  return words;
}

void BM_TranslateArithmetic(benchmark::State &state) {
  const std::vector<uint64_t> &words = program();
  for (auto _ : state) {
    maxwell_result *r = alu_translate(words, MAXWELL_STAGE_FS);
    if (!r->glsl) state.SkipWithError(r->error);
    benchmark::DoNotOptimize(r->glsl);
    maxwell_free(r);
  }
  state.counters["instructions"] = double(words.size());
}

void BM_CompileArithmetic(benchmark::State &state) {
  maxwell_result *r = alu_translate(program(), MAXWELL_STAGE_FS);
  const std::string text = r->glsl ? r->glsl : "";
  maxwell_free(r);
  for (auto _ : state) {
    std::vector<uint32_t> spirv;
    std::string error;
    if (!shader_gate_compile(text, MAXWELL_STAGE_FS, spirv, error, false)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(spirv.data());
  }
}

BENCHMARK(BM_TranslateArithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileArithmetic)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv, {{"BM_CompileArithmetic", "BM_TranslateArithmetic"}});
  return 0;
}
