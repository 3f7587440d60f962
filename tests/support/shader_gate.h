// The compile gate of the shader test kit: a translated program's GLSL must
// compile with shaderc for Vulkan 1.3 and its SPIR-V must pass the SPIR-V
// validator (the library behind spirv-val, with the Vulkan 1.3 rules). A
// translation that succeeds and fails here is a translator bug.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct maxwell_result;

// GLSL of one stage (0 vertex, 1 fragment, 2 geometry, 5 compute) to
// validated SPIR-V. On failure `error` holds the compiler's or validator's
// message followed by the numbered source. validate = false stops after the
// compiler (benchmarks compare against the compiler alone).
bool shader_gate_compile(const std::string &glsl, int stage, std::vector<uint32_t> &spirv, std::string &error,
                         bool validate = true);

// The gate for a translation result: true when it failed to translate (there
// is nothing to compile) or when its text compiles and validates.
bool shader_gate(const maxwell_result *result, std::vector<uint32_t> *spirv, std::string &error);

// The source with line numbers, for failure messages.
std::string shader_numbered(const std::string &glsl);
