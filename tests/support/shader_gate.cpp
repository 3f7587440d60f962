// Compile gate (see shader_gate.h).
#include "support/shader_gate.h"

#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.h>

#include <cstdio>
#include <mutex>

#include "nvn/shader/maxwell.h"

namespace {

// Takes GLSL through shaderc to SPIR-V words and then, unless told not to, through the SPIR-V
// validator. The stage number picks the shader kind, and an unknown one fails before any
// compiling. One compiler, created on first use, serves every call, while options, results and
// validator contexts are made and released per call. Failures from either tool carry the numbered
// source, so that the line numbers in a message can be looked up.
shaderc_compiler_t compiler() {
  static std::once_flag once;
  static shaderc_compiler_t c = nullptr;
  std::call_once(once, [] { c = shaderc_compiler_initialize(); });
  return c;
}

bool stage_kind(int stage, shaderc_shader_kind &kind) {
  switch (stage) {
    case 0:
      kind = shaderc_vertex_shader;
      return true;
    case 1:
      kind = shaderc_fragment_shader;
      return true;
    case 2:
      kind = shaderc_geometry_shader;
      return true;
    case 5:
      kind = shaderc_compute_shader;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shader_numbered(const std::string &glsl) {
  std::string out;
  int line = 1;
  size_t start = 0;
  // A final newline adds no empty last line: "a\nb" and "a\nb\n" both give two numbered lines.
  // Without one, start ends up one past the size, which ends the loop.
  while (start < glsl.size()) {
    size_t end = glsl.find('\n', start);
    if (end == std::string::npos) end = glsl.size();
    char num[16];
    snprintf(num, sizeof num, "%4d  ", line++);
    out += num;
    out.append(glsl, start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

bool shader_gate_compile(const std::string &glsl, int stage, std::vector<uint32_t> &spirv, std::string &error,
                         bool validate) {
  shaderc_shader_kind kind;
  if (!stage_kind(stage, kind)) {
    error = "no shader kind for stage " + std::to_string(stage);
    return false;
  }
  shaderc_compiler_t c = compiler();
  if (!c) {
    error = "shaderc could not be initialised";
    return false;
  }
  shaderc_compile_options_t opts = shaderc_compile_options_initialize();
  shaderc_compile_options_set_source_language(opts, shaderc_source_language_glsl);
  shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  shaderc_compilation_result_t r =
      shaderc_compile_into_spv(c, glsl.data(), glsl.size(), kind, "translated.glsl", "main", opts);
  shaderc_compile_options_release(opts);
  const bool compiled = shaderc_result_get_compilation_status(r) == shaderc_compilation_status_success;
  if (!compiled) {
    // The message belongs to the result, so it is copied into error before the release.
    error = std::string("shaderc: ") + shaderc_result_get_error_message(r) + "\n" + shader_numbered(glsl);
    shaderc_result_release(r);
    return false;
  }
  const size_t bytes = shaderc_result_get_length(r);
  spirv.assign(bytes / 4, 0);
  const char *data = shaderc_result_get_bytes(r);
  // Builds each word from its low byte up, so 03 02 23 07 becomes 0x07230203, the SPIR-V magic
  // number. The uint8_t casts keep a byte of 0x80 or more from being sign-extended over the higher
  // bytes.
  for (size_t i = 0; i < spirv.size(); i++)
    spirv[i] = uint32_t(uint8_t(data[4 * i])) | uint32_t(uint8_t(data[4 * i + 1])) << 8 |
               uint32_t(uint8_t(data[4 * i + 2])) << 16 | uint32_t(uint8_t(data[4 * i + 3])) << 24;
  shaderc_result_release(r);
  if (!validate) return true;

  spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_3);
  spv_const_binary_t binary{spirv.data(), spirv.size()};
  spv_diagnostic diag = nullptr;
  const spv_result_t v = spvValidate(ctx, &binary, &diag);
  bool ok = v == SPV_SUCCESS;
  if (!ok) {
    // The validator may leave no diagnostic, hence the fallback text. spirv keeps the compiled
    // module even when validation fails.
    error = std::string("spirv-val: ") + (diag && diag->error ? diag->error : "invalid module") + "\n" +
            shader_numbered(glsl);
  }
  spvDiagnosticDestroy(diag);
  spvContextDestroy(ctx);
  return ok;
}

bool shader_gate(const maxwell_result *result, std::vector<uint32_t> *spirv, std::string &error) {
  // A null text means the translation failed; spirv and error then stay as the caller left them.
  if (!result->glsl) return true;
  std::vector<uint32_t> local;
  return shader_gate_compile(result->glsl, result->stage, spirv ? *spirv : local, error);
}
