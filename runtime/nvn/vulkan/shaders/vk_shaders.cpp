/*
 * Turns GLSL text or SPIR-V words into shader modules and builds the layouts and pipelines of
 * full-screen passes, all on the device in g_vk, which must exist first. A built-in shader is
 * asked for by name: vk_builtin_shader tries its locked table of modules, then the embedded
 * SPIR-V, and last compiles text that vk_builtin_source finds or generates. Failures are split in
 * two: layouts and built-in shaders end the process with a message, while vk_module,
 * vk_compile_glsl and the pipeline builders hand a null handle or a result code back to the
 * caller.
 */
#include "nvn/vulkan/shaders/vk_shaders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nvn/vulkan/device/vk_context.h"
#include "core/fatal/rt_fatal.h"
#include "vk_builtin_sources.inc"
#include "vk_builtin_spirv.inc"
#include "vk_post_ref_sources.inc"

// Present in the runtime, absent in small test programs.
void vk_device_fault_report(void) __attribute__((weak));

namespace {

[[noreturn]] void vk_call_failed(const char *call, VkResult r, int line) {
  // The weak symbol has a null address in a program that does not define it, so it is tested
  // before the call. The report goes first because the fatal path below does not come back.
  if (r == VK_ERROR_DEVICE_LOST && vk_device_fault_report) vk_device_fault_report();
  rt_fatal_msg("%s failed: %d (%s:%d)\n", call, int(r), "vk_shaders.cpp", line);
  rt_fatal_trace();
}

// A built-in's file may include one of the published sources it is written
// against (SMAA, FSR 1) with a line `#include "NAME"`; the text compiled is
// the file with that line replaced by the whole source. The expanded texts
// are made once per built-in and kept for the process.
const char *reference_file(const std::string &name) {
  for (const auto &f : k_reference_files)
    if (name == f.name) return f.text;
  return nullptr;
}

// Copies the text line by line and puts the source in place of each include line whose name is
// known. An unknown name leaves its line as it was, and inserted text is not searched for further
// includes.
std::string expand_includes(const char *text) {
  std::string out;
  const char *p = text;
  while (*p) {
    const char *end = strchr(p, '\n');
    const size_t len = end ? size_t(end - p) : strlen(p);
    const std::string line(p, len);
    static const char directive[] = "#include \"";
    const char *ref = nullptr;
    // sizeof counts the terminating zero, so the directive is 10 characters and sizeof gives 11. A
    // line of 14 characters, #include "A.h", passes and yields substr(10, 3), which is A.h; an
    // empty name makes 11 characters and is refused. The closing quote must be the last character
    // of the line.
    if (line.starts_with(directive) && line.size() > sizeof directive && line.back() == '"')
      ref = reference_file(line.substr(sizeof directive - 1, line.size() - sizeof directive));
    if (ref) {
      out += ref;
      // A source without a final newline would otherwise run into the line that follows the
      // include.
      if (!out.empty() && out.back() != '\n') out += '\n';
    } else {
      out.append(line);
      if (end) out += '\n';
    }
    // After a last line without a newline, p lands on the terminating zero and the loop ends.
    p = end ? end + 1 : p + len;
  }
  return out;
}

// One entry for each built-in file, at the same index as in k_builtin_files. The text is written
// once, under the flag, and not changed afterwards, so pointers into it stay valid.
struct expanded_entry {
  std::once_flag once;
  std::string text;
};
expanded_entry g_expanded[sizeof k_builtin_files / sizeof k_builtin_files[0]];

const char k_clear_none[] = "#version 450\nvoid main() {}\n";

// Anything that does not end in .vert counts as a fragment shader, which also covers names such as
// clear.frag.f0, where more text follows the stage.
int stage_of(const char *name) {
  size_t len = strlen(name);
  return len >= 5 && strcmp(name + len - 5, ".vert") == 0 ? VK_SPIRV_VERTEX : VK_SPIRV_FRAGMENT;
}

// "clear.frag.<kind><location>": kind f, i or u, location 1 to 9 decimal digits.
bool clear_name(const char *name, char *kind, int *location) {
  static const char prefix[] = "clear.frag.";
  if (strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
  const char *p = name + sizeof prefix - 1;
  if (*p != 'f' && *p != 'i' && *p != 'u') return false;
  *kind = *p++;
  int digits = 0, value = 0;
  for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++) value = value * 10 + (*p - '0');
  // The whole rest of the name must be digits: clear.frag.u07 gives kind u and location 7, while
  // clear.frag.f and clear.frag.f1x are refused. By then *kind has been written, so callers use
  // the outputs only when the result is true.
  if (digits == 0 || digits > 9 || *p) return false;
  *location = value;
  return true;
}

struct builtin_entry {
  char name[32];
  VkShaderModule module;
};
// Filled on first use, never freed. The callers are the render or presenting
// thread and the UI's set-up; the lock keeps two of them from filling one
// slot at once.
builtin_entry g_builtins[64];
// Entries below this count are in use; it is read and changed under g_builtin_lock.
int g_builtin_count = 0;
std::mutex g_builtin_lock;

}  // namespace

// Returns a null handle both for empty input and when the driver refuses the module. Vulkan needs
// the words only during the call, so the caller may free them straight afterwards.
VkShaderModule vk_module(const uint32_t *words, size_t word_count) {
  if (!words || word_count == 0) return VK_NULL_HANDLE;
  VkShaderModuleCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan wants the size in bytes: 5 words make 20.
  ci.codeSize = word_count * 4;
  ci.pCode = words;
  VkShaderModule m = VK_NULL_HANDLE;
  if (vkCreateShaderModule(g_vk.dev, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
  return m;
}

VkShaderModule vk_compile_glsl(const char *text, int stage, const char *name) {
  size_t count = 0;
  uint32_t *words = vk_glsl_to_spirv(text, stage, name, &count);
  if (!words) return VK_NULL_HANDLE;
  VkShaderModule m = vk_module(words, count);
  // The compiler's result is a heap block that belongs to this function, so it is released whether
  // or not the module was made.
  free(words);
  return m;
}

// Makes the layout of one descriptor set out of a reflection list that may cover several sets.
// Bindings of other sets are skipped; if none match, the result is a valid layout without
// bindings.
VkDescriptorSetLayout vk_set_layout(const refl_binding *bindings, size_t count, uint32_t set,
                                    VkShaderStageFlags stage_flags) {
  VkDescriptorSetLayoutBinding lb[96];
  uint32_t n = 0;
  for (size_t i = 0; i < count && n < 96; i++) {
    if (bindings[i].set != set) continue;
    lb[n] = {};
    lb[n].binding = bindings[i].binding;
    // The reflected type is used directly as Vulkan's enum value, so the two numberings have to
    // agree.
    lb[n].descriptorType = VkDescriptorType(bindings[i].type);
    lb[n].descriptorCount = 1;
    lb[n].stageFlags = stage_flags;
    n++;
  }
  VkDescriptorSetLayoutCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  ci.bindingCount = n;
  ci.pBindings = lb;
  VkDescriptorSetLayout l = VK_NULL_HANDLE;
  VkResult r = vkCreateDescriptorSetLayout(g_vk.dev, &ci, NULL, &l);
  if (r != VK_SUCCESS) vk_call_failed("vkCreateDescriptorSetLayout(g_vk.dev, &ci, NULL, &l)", r, __LINE__);
  return l;
}

size_t vk_builtin_file_names(const char **out, size_t capacity) {
  size_t n = sizeof k_builtin_files / sizeof k_builtin_files[0];
  for (size_t i = 0; i < n && i < capacity; i++) out[i] = k_builtin_files[i].name;
  // The full number of files, even when capacity was smaller: a call with capacity 0 tells how
  // large the array must be.
  return n;
}

// The result points to static text, to the kept expansion or, for a generated clear shader, into
// the caller's buffer, so the buffer must live as long as the text is used. *stage is written only
// when a text is returned.
const char *vk_builtin_source(const char *name, char *buffer, size_t size, int *stage) {
  if (!name) return nullptr;
  const size_t files = sizeof k_builtin_files / sizeof k_builtin_files[0];
  for (size_t i = 0; i < files; i++) {
    const auto &f = k_builtin_files[i];
    if (strcmp(f.name, name) == 0) {
      if (stage) *stage = stage_of(name);
      if (!strstr(f.text, "\n#include \"")) return f.text;
      expanded_entry &e = g_expanded[i];
      // Callers that arrive during the first expansion wait for it and then share the same text.
      std::call_once(e.once, [&] { e.text = expand_includes(f.text); });
      return e.text.c_str();
    }
  }
  if (strcmp(name, "clear.frag.none") == 0) {
    if (stage) *stage = VK_SPIRV_FRAGMENT;
    return k_clear_none;
  }
  char kind;
  int location;
  if (clear_name(name, &kind, &location)) {
    const char *type = kind == 'i' ? "ivec4" : kind == 'u' ? "uvec4" : "vec4";
    // The push constant is declared as floats for every kind. For an integer target its bits are
    // reinterpreted, not converted, so integer clear values arrive unchanged. clear.frag.i2
    // therefore declares an ivec4 output at location 2 and writes floatBitsToInt(pc.c).
    const char *value = kind == 'i' ? "floatBitsToInt(pc.c)" : kind == 'u' ? "floatBitsToUint(pc.c)" : "pc.c";
    int len = snprintf(buffer, size,
                       "#version 450\nlayout(push_constant) uniform P { vec4 c; vec4 d; } pc;\n"
                       "layout(location = %d) out %s o;\nvoid main() { o = %s; }\n",
                       location, type, value);
    // snprintf returns the length the full text needs, so a length of size or more means the text
    // was cut; it is refused here and not passed on to the compiler.
    if (len < 0 || size_t(len) >= size) return nullptr;
    if (stage) *stage = VK_SPIRV_FRAGMENT;
    return buffer;
  }
  return nullptr;
}

const uint32_t *vk_builtin_spirv(const char *name, bool optimised, size_t *word_count) {
  // Cleared first, so that a name that is not found leaves a count of 0.
  if (word_count) *word_count = 0;
  if (!name) return nullptr;
  // A clear shader's name may spell its location with leading zeros; the
  // text made from it is the one of the plain spelling.
  char plain[32];
  char kind;
  int location;
  if (clear_name(name, &kind, &location)) {
    // For example clear.frag.f007 becomes clear.frag.f7. The longest result is 11 + 1 + 9 = 21
    // characters, which fits in plain with its zero.
    snprintf(plain, sizeof plain, "clear.frag.%c%d", kind, location);
    name = plain;
  }
  for (const auto &s : k_builtin_spirv)
    if (strcmp(s.name, name) == 0) {
      if (word_count) *word_count = optimised ? s.opt_count : s.count;
      return optimised ? s.opt_words : s.words;
    }
  return nullptr;
}

VkShaderModule vk_builtin_shader(const char *name) {
  // Held through the compile as well, so a second caller asking for the same name waits and then
  // finds the finished module in the table. Modules in the table belong to it, and callers must
  // not destroy them.
  std::lock_guard<std::mutex> hold(g_builtin_lock);
  for (int i = 0; i < g_builtin_count; i++)
    if (strcmp(g_builtins[i].name, name) == 0) return g_builtins[i].module;
  VkShaderModule m = VK_NULL_HANDLE;
  const int stage = stage_of(name);
  size_t count = 0;
  if (const uint32_t *words = vk_builtin_spirv(name, vk_spirv_optimised(stage), &count)) {
    // Compiled when the runtime was built; vertex results get the same
    // NoContraction marks every compile at run time gives them.
    if (stage == VK_SPIRV_VERTEX) {
      // The embedded words are constant, so the marks go into a copy. Its size is read again
      // afterwards, because marking works on the vector itself.
      std::vector<uint32_t> marked(words, words + count);
      vk_spirv_no_contraction(marked);
      m = vk_module(marked.data(), marked.size());
    } else {
      m = vk_module(words, count);
    }
    if (!m) {
      rt_fatal_msg("built-in shader %s failed to compile\n", name);
      rt_fatal_trace();
    }
  } else {
    // What is not embedded is a clear shader for a location past the colour
    // targets any pass has, or no built-in: it is made from its name here and
    // fails as it always did.
    char buffer[256];
    int text_stage = VK_SPIRV_FRAGMENT;
    const char *text = vk_builtin_source(name, buffer, sizeof buffer, &text_stage);
    if (!text) {
      rt_fatal_msg("no built-in shader %s\n", name);
      rt_fatal_trace();
    }
    m = vk_compile_glsl(text, text_stage, name);
    if (!m) {
      rt_fatal_msg("built-in shader %s failed to compile\n", name);
      rt_fatal_trace();
    }
  }
  // The table takes 64 modules, and a name has to be shorter than 32 characters to leave room for
  // its terminating zero.
  if (g_builtin_count < 64 && strlen(name) < sizeof g_builtins[0].name) {
    builtin_entry &e = g_builtins[g_builtin_count++];
    snprintf(e.name, sizeof e.name, "%s", name);
    e.module = m;
  }
  return m;
}

void vk_shaders_shutdown(void) {
  std::lock_guard<std::mutex> hold(g_builtin_lock);
  for (int i = 0; i < g_builtin_count; i++) vkDestroyShaderModule(g_vk.dev, g_builtins[i].module, nullptr);
  // Empties the table, so that a later request builds a new module and does not return a destroyed
  // handle. The device must still exist when this runs, and no build that uses the modules may be
  // under way.
  g_builtin_count = 0;
}

// A graphics pipeline for one colour attachment, full-screen triangle, no
// blending, dynamic viewport and scissor (and vertex input when the device
// takes it as dynamic state).
VkResult vk_fullscreen_pipeline_ex(VkShaderModule vs, VkShaderModule fs, VkPipelineLayout layout, VkFormat colour,
                                   VkFormat stencil_format, int stencil_mode, VkPipeline *out) {
  VkPipelineShaderStageCreateInfo st[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                           {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  st[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  st[0].module = vs;
  st[0].pName = "main";
  st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  st[1].module = fs;
  st[1].pName = "main";
  // No vertex buffers or attributes are described here, so the vertex shader has to work out the
  // triangle's corners without them.
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts are still required although the rectangles themselves are dynamic and their
  // pointers stay null.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState ba{};
  // Blending is off through the zeroed struct, but a zero write mask would keep every colour
  // channel from being written.
  ba.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &ba;
  VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // Mode 0 has no stencil test. Mode 1 passes everywhere and writes 1 where the triangle is drawn.
  // Any other mode draws only where the stencil already holds 1 and leaves it unchanged, so a pass
  // with mode 1 can mark the pixels for a later one.
  if (stencil_mode) {
    ds.stencilTestEnable = VK_TRUE;
    VkStencilOpState s{};
    s.failOp = s.depthFailOp = VK_STENCIL_OP_KEEP;
    s.compareMask = 255;
    s.reference = 1;
    if (stencil_mode == 1) {
      s.compareOp = VK_COMPARE_OP_ALWAYS;
      s.passOp = VK_STENCIL_OP_REPLACE;
      s.writeMask = 255;
    } else {
      s.compareOp = VK_COMPARE_OP_EQUAL;
      s.passOp = VK_STENCIL_OP_KEEP;
      s.writeMask = 0;
    }
    // Culling is off, so both faces get the same state and the triangle's winding makes no
    // difference.
    ds.front = ds.back = s;
  }
  VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_VERTEX_INPUT_EXT};
  VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  // Vertex input is last in the list so that a count of 2 leaves it out. With 3, vi is ignored and
  // the command buffer has to set the vertex input before it draws.
  dy.dynamicStateCount = g_vk.dyn_vertex ? 3 : 2;
  dy.pDynamicStates = dyn;
  VkPipelineRenderingCreateInfo rci{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rci.colorAttachmentCount = 1;
  rci.pColorAttachmentFormats = &colour;
  if (stencil_mode) {
    rci.stencilAttachmentFormat = stencil_format;
    // A stencil format other than S8 is taken to hold depth too and is named for both. In dynamic
    // rendering the pipeline's formats have to match the attachments bound for the pass.
    if (stencil_format != VK_FORMAT_S8_UINT) rci.depthAttachmentFormat = stencil_format;
  }
  VkGraphicsPipelineCreateInfo gi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  // The chained formats take the place of a render pass object, which is left null.
  gi.pNext = &rci;
  gi.stageCount = 2;
  gi.pStages = st;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vp;
  gi.pRasterizationState = &rs;
  gi.pMultisampleState = &ms;
  gi.pDepthStencilState = stencil_mode ? &ds : nullptr;
  gi.pColorBlendState = &cb;
  gi.pDynamicState = &dy;
  gi.layout = layout;
  *out = VK_NULL_HANDLE;
  return vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, &gi, nullptr, out);
}

// Makes the set layout and pipeline layout of a pass that samples up to 4 images: bindings 0 to
// samplers - 1, each one image with its sampler, visible to the fragment stage. A request for 6 is
// cut to 4. Both handles go to the caller, and a failure of either call ends the process.
void vk_sampler_pass_layouts(uint32_t samplers, VkShaderStageFlags push_stages, uint32_t push_bytes,
                             VkDescriptorSetLayout *set, VkPipelineLayout *layout) {
  VkDescriptorSetLayoutBinding b[4] = {};
  if (samplers > 4) samplers = 4;
  for (uint32_t i = 0; i < samplers; i++) {
    b[i].binding = i;
    b[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b[i].descriptorCount = 1;
    b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  VkDescriptorSetLayoutCreateInfo li{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  li.bindingCount = samplers;
  li.pBindings = b;
  VkResult r = vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, set);
  if (r != VK_SUCCESS) vk_call_failed("vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, set)", r, __LINE__);
  const VkPushConstantRange pr{push_stages, 0, push_bytes};
  VkPipelineLayoutCreateInfo pi{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pi.setLayoutCount = 1;
  pi.pSetLayouts = set;
  // Vulkan does not allow a push constant range of size 0, so without push bytes the range is left
  // out.
  pi.pushConstantRangeCount = push_bytes ? 1 : 0;
  pi.pPushConstantRanges = push_bytes ? &pr : nullptr;
  r = vkCreatePipelineLayout(g_vk.dev, &pi, NULL, layout);
  if (r != VK_SUCCESS) vk_call_failed("vkCreatePipelineLayout(g_vk.dev, &pi, NULL, layout)", r, __LINE__);
}

// The variant without stencil: mode 0 makes the undefined format unused. The error code is
// dropped, so callers test for a null handle.
VkPipeline vk_fullscreen_pipeline(VkShaderModule vs, VkShaderModule fs, VkPipelineLayout layout, VkFormat colour) {
  VkPipeline p = VK_NULL_HANDLE;
  return vk_fullscreen_pipeline_ex(vs, fs, layout, colour, VK_FORMAT_UNDEFINED, 0, &p) == VK_SUCCESS ? p
                                                                                               : VK_NULL_HANDLE;
}
