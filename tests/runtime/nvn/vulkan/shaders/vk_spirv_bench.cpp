// GLSL to SPIR-V costs, each beside a reference measured in the same run:
//   BM_compile_miss/<program>   vk_glsl_to_spirv on a text not in the cache
//                               (compile, NoContraction for vertex and
//                               geometry stages, copy, cache write)
//   BM_glslang/<program>        glslang's own library on the same text
//                               (parse, link, SPIR-V generation), the reference
//   BM_cache_hit/<program>      vk_glsl_to_spirv on a cached text (key, read,
//                               whole-module check)
//   BM_plain_read/<program>     open, size, read and close of the same file,
//                               the reference
// Programs: 0 vertex, 1 fragment, 2 geometry, 3 compute fixture. The cache
// lives in a scratch data root that is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nvn/vulkan/shaders/vk_spirv.h"
#include "support/bench_ratio.h"

namespace {

struct fixture {
  const char *file;
  int stage;
  EShLanguage lang;
};
const fixture k_fixtures[] = {
    {"vs_transform.vert", VK_SPIRV_VERTEX, EShLangVertex},
    {"fs_material.frag", VK_SPIRV_FRAGMENT, EShLangFragment},
    {"gs_expand.geom", VK_SPIRV_GEOMETRY, EShLangGeometry},
    {"cs_heap.comp", VK_SPIRV_COMPUTE, EShLangCompute},
};

std::string text_of(int i) {
  std::ifstream f(std::string(VELL_SPIRV_PROGRAMS) + "/" + k_fixtures[i].file);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool glslang_compile(const std::string &text, EShLanguage lang, std::vector<uint32_t> &out) {
  glslang::TShader shader(lang);
  const char *s = text.c_str();
  shader.setStrings(&s, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, lang, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
  const EShMessages msgs = EShMessages(EShMsgSpvRules | EShMsgVulkanRules);
  if (!shader.parse(GetDefaultResources(), 100, false, msgs)) return false;
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(msgs)) return false;
  out.clear();
  glslang::GlslangToSpv(*program.getIntermediate(lang), out);
  return !out.empty();
}

void BM_compile_miss(benchmark::State &state) {
  const int i = int(state.range(0));
  const std::string base = text_of(i);
  // The count outlives the run: the library runs a benchmark several times
  // (to size it, and once per repetition), and a count that started at 0
  // each time would find the earlier runs' texts in the cache.
  static uint64_t serial[4];
  for (auto _ : state) {
    state.PauseTiming();
    // A new comment makes a new key, so every iteration misses the cache.
    std::string text = base + "// " + std::to_string(serial[i]++) + "\n";
    state.ResumeTiming();
    size_t n = 0;
    uint32_t *w = vk_glsl_to_spirv(text.c_str(), k_fixtures[i].stage, k_fixtures[i].file, &n);
    if (!w) state.SkipWithError("compile failed");
    benchmark::DoNotOptimize(w);
    free(w);
  }
  state.SetLabel(k_fixtures[i].file);
}
BENCHMARK(BM_compile_miss)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_glslang(benchmark::State &state) {
  const int i = int(state.range(0));
  const std::string base = text_of(i);
  uint64_t serial = 0;
  std::vector<uint32_t> out;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = base + "// " + std::to_string(serial++) + "\n";
    state.ResumeTiming();
    if (!glslang_compile(text, k_fixtures[i].lang, out)) state.SkipWithError("glslang failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(k_fixtures[i].file);
}
BENCHMARK(BM_glslang)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_cache_hit(benchmark::State &state) {
  const int i = int(state.range(0));
  const std::string text = text_of(i);
  size_t n = 0;
  free(vk_glsl_to_spirv(text.c_str(), k_fixtures[i].stage, k_fixtures[i].file, &n));  // fills the cache
  for (auto _ : state) {
    uint32_t *w = vk_glsl_to_spirv(text.c_str(), k_fixtures[i].stage, k_fixtures[i].file, &n);
    benchmark::DoNotOptimize(w);
    free(w);
  }
  state.SetLabel(std::string(k_fixtures[i].file) + ", " + std::to_string(n * 4) + " bytes");
}
BENCHMARK(BM_cache_hit)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_plain_read(benchmark::State &state) {
  const int i = int(state.range(0));
  const std::string text = text_of(i);
  size_t n = 0;
  free(vk_glsl_to_spirv(text.c_str(), k_fixtures[i].stage, k_fixtures[i].file, &n));
  char path[40];
  snprintf(path, sizeof path, "cache/spirv/%016llx.spv",
           (unsigned long long)vk_spirv_key(text.c_str(), k_fixtures[i].stage, vk_spirv_optimised(k_fixtures[i].stage)));
  for (auto _ : state) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    void *buf = malloc(size_t(st.st_size));
    ssize_t got = read(fd, buf, size_t(st.st_size));
    close(fd);
    if (got != st.st_size) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf);
    free(buf);
  }
  state.SetLabel(std::string(k_fixtures[i].file) + ", " + std::to_string(n * 4) + " bytes");
}
BENCHMARK(BM_plain_read)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  const char *base = getenv("TMPDIR");
  std::string root = std::string(base && *base ? base : "/tmp") + "/vell-spirv-bench-XXXXXX";
  if (!mkdtemp(root.data())) return 1;
  std::string old = std::filesystem::current_path().string();
  std::filesystem::current_path(root);
  glslang::InitializeProcess();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int program = 0; program < 4; program++) {
    const std::string arg = "/" + std::to_string(program);
    pairs.push_back({"BM_glslang" + arg, "BM_compile_miss" + arg});
    pairs.push_back({"BM_plain_read" + arg, "BM_cache_hit" + arg});
  }
  bench_ratio_main(argc, argv, pairs);
  glslang::FinalizeProcess();
  std::filesystem::current_path(old);
  std::filesystem::remove_all(root);
  return 0;
}
