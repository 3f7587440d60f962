/*
 * Builds the inputs the pipeline tests feed to the shader code: GLSL text, translation results
 * around it, program records, pipeline keys and dynamic draw state. The text from pf_vs, pf_fs or
 * pf_gs goes through pf_result into pf_program, while pf_fixture_program starts from fixture code
 * that still has to be translated. The stages link by location: v0 at location 0 carries the
 * colour from vertex through optional geometry to fragment.
 */
#include "vk_pipe_fixture.h"

#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/device/vk_context.h"
#include "support/maxwell_fixture.h"

namespace {

const char *vec_of(uint8_t cls) { return cls == 2 ? "uvec4" : cls == 1 ? "ivec4" : "vec4"; }

}  // namespace

// The zeroed allocation leaves every field not set here at 0, and the text is duplicated, so the
// caller's string may go away. The masks and push words are taken as given, not derived from the
// GLSL, so they must match it by hand.
maxwell_result *pf_result(int stage, const std::string &glsl, uint32_t in_mask, uint32_t out_mask, uint8_t push_count,
                          uint16_t push_base) {
  maxwell_result *r = static_cast<maxwell_result *>(calloc(1, sizeof(maxwell_result)));
  r->stage = stage;
  r->glsl = strdup(glsl.c_str());
  r->in_mask = in_mask;
  r->out_mask = out_mask;
  r->push_count = push_count;
  r->push_base = push_base;
  return r;
}

std::string pf_vs(uint32_t mask, const uint8_t *classes, int push) {
  std::string s = "#version 460\n";
  for (int i = 0; i < 32; i++)
    if (mask & (1u << i))
      s += "layout(location = " + std::to_string(i) + ") in " + vec_of(classes ? classes[i] : 0) + " a" +
           std::to_string(i) + ";\n";
  s += "layout(location = 0) out vec4 v0;\n";
  if (push) s += "layout(push_constant) uniform PC { layout(offset = 0) uint pcw[" + std::to_string(push) + "]; };\n";
  s += "void main() {\n";
  // Only a float attribute 0 can be the position; an integer one is declared but falls back to
  // gl_VertexIndex. Indices 0, 1 and 2 then give (-1,-1), (3,-1) and (-1,3), a triangle covering
  // the whole viewport.
  const bool position = (mask & 1) && !(classes && classes[0]);
  if (position)
    s += "  gl_Position = a0;\n";
  else
    s += "  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2) * 2.0 - 1.0;\n"
         "  gl_Position = vec4(p, 0.0, 1.0);\n";
  s += (mask & 2) && !(classes && classes[1]) ? "  v0 = a1;\n" : "  v0 = vec4(0.25, 0.5, 0.75, 1.0);\n";
  // Multiplying by zero makes the shader use each input without changing the colour for finite
  // values.
  for (int i = 2; i < 32; i++)
    if (mask & (1u << i)) s += "  v0 += vec4(a" + std::to_string(i) + ") * 0.0;\n";
  for (int i = 0; i < push; i++) s += "  gl_Position.x += float(pcw[" + std::to_string(i) + "]) * 0.0;\n";
  s += "}\n";
  return s;
}

std::string pf_fs(const pf_fs_options &o) {
  std::string s = "#version 460\n";
  if (o.early) s += "layout(early_fragment_tests) in;\n";
  s += "layout(location = 0) in vec4 v0;\n";
  for (int i = 0; i < 8; i++)
    if (o.targets & (1u << i))
      s += "layout(location = " + std::to_string(i) + ", index = 0) out " + vec_of(o.classes ? o.classes[i] : 0) +
           " c" + std::to_string(i) + ";\n";
  if (o.dual_source) s += "layout(location = 0, index = 1) out vec4 c0b;\n";
  if (o.push_colour)
    s += "layout(push_constant) uniform PC { layout(offset = " + std::to_string(o.push_base) + ") vec4 col; };\n";
  for (uint32_t b : o.ubo)
    s += "layout(std140, set = 1, binding = " + std::to_string(b) + ") uniform CB" + std::to_string(b) +
         " { vec4 cb" + std::to_string(b) + "[1]; };\n";
  s += "void main() {\n";
  // Fragment coordinates lie at pixel centres, so with one sample columns 0 to 7 (0.5 to 7.5) are
  // discarded and column 8 is the first kept.
  if (o.discard_left) s += "  if (gl_FragCoord.x < 8.0) discard;\n";
  s += std::string("  vec4 colour = ") + (o.push_colour ? "col" : "v0") + ";\n";
  for (uint32_t b : o.ubo) s += "  colour += cb" + std::to_string(b) + "[0] * 0.0;\n";
  for (int i = 0; i < 8; i++) {
    if (!(o.targets & (1u << i))) continue;
    const uint8_t cls = o.classes ? o.classes[i] : 0;
    const std::string c = "c" + std::to_string(i);
    // Integer targets truncate: a channel of 0.25 is stored as 63 in an unsigned target and 31 in
    // a signed one.
    s += "  " + c + " = " + (cls == 2 ? "uvec4(colour * 255.0)" : cls == 1 ? "ivec4(colour * 127.0)" : "colour") +
         ";\n";
  }
  // The second blend source is the first colour reversed, so a test can tell the two apart.
  if (o.dual_source) s += "  c0b = colour.wzyx;\n";
  s += "}\n";
  return s;
}

// The input is named v0_in because v0 is the output here; matching by location makes the name
// irrelevant to the vertex stage.
std::string pf_gs(void) {
  return "#version 460\n"
         "layout(triangles) in;\n"
         "layout(triangle_strip, max_vertices = 3) out;\n"
         "layout(location = 0) in vec4 v0_in[];\n"
         "layout(location = 0) out vec4 v0;\n"
         "void main() {\n"
         "  for (int i = 0; i < 3; i++) { gl_Position = gl_in[i].gl_Position; v0 = v0_in[i]; EmitVertex(); }\n"
         "  EndPrimitive();\n"
         "}\n";
}

program_rec *pf_program(maxwell_result *vs, maxwell_result *fs, maxwell_result *gs, bool vertex_only) {
  program_rec *p = program_rec_new();
  p->vs = vs;
  p->fs = fs;
  p->gs = gs;
  p->vertex_only = vertex_only ? 1 : 0;
  p->vs_limit = p->fs_limit = p->gs_limit = PROG_NO_CONST_LIMIT;
  p->vkey.glsl = p->fkey.glsl = p->gkey.glsl = 1;
  return p;
}

void pf_dynamic_state(VkCommandBuffer cb, uint32_t width, uint32_t height, const float blend_constants[4]) {
  const VkViewport vp{0, 0, float(width), float(height), 0, 1};
  const VkRect2D sc{{0, 0}, {width, height}};
  vkCmdSetViewport(cb, 0, 1, &vp);
  vkCmdSetScissor(cb, 0, 1, &sc);
  vkCmdSetDepthBias(cb, 0, 0, 0);
  const float zero[4] = {0, 0, 0, 0};
  // Null blend constants mean all zeros.
  vkCmdSetBlendConstants(cb, blend_constants ? blend_constants : zero);
  vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xff);
  vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xff);
  vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
  vkCmdSetCullMode(cb, VK_CULL_MODE_NONE);
  vkCmdSetFrontFace(cb, VK_FRONT_FACE_COUNTER_CLOCKWISE);
  vkCmdSetPrimitiveTopology(cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  vkCmdSetDepthTestEnable(cb, VK_FALSE);
  vkCmdSetDepthWriteEnable(cb, VK_FALSE);
  vkCmdSetDepthCompareOp(cb, VK_COMPARE_OP_ALWAYS);
  vkCmdSetStencilTestEnable(cb, VK_FALSE);
  vkCmdSetStencilOp(cb, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                    VK_COMPARE_OP_ALWAYS);
  vkCmdSetDepthBiasEnable(cb, VK_FALSE);
  vkCmdSetPrimitiveRestartEnable(cb, VK_FALSE);
  // This declares no bindings or attributes, so a draw whose vertex stage reads attributes must
  // set its own vertex input afterwards.
  if (g_vk.dyn_vertex && g_vk.cmd_set_vertex_input) g_vk.cmd_set_vertex_input(cb, 0, nullptr, 0, nullptr);
}

// Keep ncolor within 8: the arrays hold eight entries, and the count is passed on unclamped.
pipeline_key pf_key(program_rec *p, VkFormat color, uint32_t nvn, int ncolor, uint32_t samples) {
  uint32_t formats[8] = {}, nvns[8] = {};
  for (int i = 0; i < ncolor && i < 8; i++) {
    formats[i] = uint32_t(color);
    nvns[i] = nvn;
  }
  pipe_inputs in{};
  in.color_nvn = nvns;
  // Four channel bits per target, eight targets.
  in.write_mask = 0xffffffffu;
  in.topology = 2;
  in.polygon_fill = 1;
  pipeline_key k;
  pipe_key_fill(&k, p, &in, formats, ncolor, 0, 0, samples, nullptr);
  return k;
}

// The record stores addresses into the fixtures' own code buffers, so the fixtures must outlive
// its translation. A fixture limit of 0 becomes PROG_NO_CONST_LIMIT.
program_rec *pf_fixture_program(const maxwell_fixture *vs, const maxwell_fixture *fs, const maxwell_fixture *gs) {
  program_rec *p = program_rec_new();
  auto stage = [](const maxwell_fixture *f, uint64_t &code, uint64_t &limit) {
    if (!f) return;
    code = reinterpret_cast<uint64_t>(f->code.data());
    limit = f->limit ? f->limit : PROG_NO_CONST_LIMIT;
  };
  stage(vs, p->vs_code, p->vs_limit);
  stage(fs, p->fs_code, p->fs_limit);
  stage(gs, p->gs_code, p->gs_limit);
  p->vertex_only = fs ? 0 : 1;
  if (vs) p->vkey = vs->key;
  if (fs) p->fkey = fs->key;
  if (gs) p->gkey = gs->key;
  // Set after the key copies, which would overwrite it.
  p->vkey.glsl = p->fkey.glsl = p->gkey.glsl = 1;
  return p;
}
