// Programs for the pipeline tests, written as GLSL in the translator's shape
// (vertex set 0, fragment set 1, geometry set 3, the same push-constant
// blocks): a translation result is made from the text with the masks and
// push words a translation would record, so that compile_program and
// build_pipeline see what they see in a run. Also the draw state a pipeline
// needs, recorded directly.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"

struct maxwell_fixture;

// A translation result holding `glsl`.
maxwell_result *pf_result(int stage, const std::string &glsl, uint32_t in_mask = 0, uint32_t out_mask = 0,
                          uint8_t push_count = 0, uint16_t push_base = 0);

// A vertex stage reading attribute i (bit i of `mask`) as float, int or uint
// vectors by `classes[i]` (0 float, 1 signed, 2 unsigned); position from
// attribute 0 when it is read, else a full-screen triangle from
// gl_VertexIndex; output v0 = attribute 1 (float) or a constant; `push`
// words of push constants at offset 0 are added to the position's x.
std::string pf_vs(uint32_t mask, const uint8_t *classes = nullptr, int push = 0);
// A fragment stage writing colour target i (bit i of `targets`) as vec4,
// ivec4 or uvec4 by `classes[i]`; target 0 gets the push colour (four floats
// at `push_base`) when `push_colour`, else v0. `early` declares early
// fragment tests; `discard_left` discards fragments with x < 8; `ubo` adds a
// uniform buffer at each listed binding of set 1.
struct pf_fs_options {
  uint32_t targets = 1;
  const uint8_t *classes = nullptr;
  bool push_colour = false;
  uint32_t push_base = 0;
  bool early = false;
  bool discard_left = false;
  bool dual_source = false;
  std::vector<uint32_t> ubo;
};
std::string pf_fs(const pf_fs_options &o);
// A geometry stage passing triangles through (v0 too).
std::string pf_gs(void);

// A program record holding the three results (gs may be null), not yet
// compiled; keys zeroed with the GLSL byte set.
program_rec *pf_program(maxwell_result *vs, maxwell_result *fs, maxwell_result *gs = nullptr,
                        bool vertex_only = false);

// Everything dynamic a graphics pipeline of the records needs before a draw:
// viewport and scissor over width x height, no culling, depth and stencil
// off, blend constants, and an empty vertex input when it is dynamic.
void pf_dynamic_state(VkCommandBuffer cb, uint32_t width, uint32_t height, const float blend_constants[4]);

// The key of a pipeline with `ncolor` colour targets of Vulkan format
// `color` (NVN format `nvn` each), all channels written, triangles.
pipeline_key pf_key(program_rec *p, VkFormat color, uint32_t nvn, int ncolor = 1, uint32_t samples = 1);

// A program record over the translator's fixture programs (gs and fs may be
// null; without fs it is vertex-only), as the executor makes it: code
// addresses, limits and stage keys set, not yet translated.
program_rec *pf_fixture_program(const maxwell_fixture *vs, const maxwell_fixture *fs, const maxwell_fixture *gs);
