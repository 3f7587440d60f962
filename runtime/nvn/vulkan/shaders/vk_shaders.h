// Shader modules, descriptor-set layouts from reflected bindings, and the
// runtime's own built-in shaders (present, video conversion, clears, depth
// upsampling, the post-pass triangle, the plastic look). Built-ins are GLSL
// kept in runtime/nvn/vulkan/shaders/builtin or, for the plastic look, assembled by
// ui/plastic_glsl, compiled to SPIR-V when the runtime is built and embedded;
// their modules are made on first use and kept for the life of the process.
// Everything here uses g_vk.dev.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

#include "nvn/vulkan/shaders/vk_spirv.h"

// A shader module from SPIR-V words, or VK_NULL_HANDLE.
VkShaderModule vk_module(const uint32_t *words, size_t word_count);

// vk_glsl_to_spirv, then a module; VK_NULL_HANDLE on any failure.
VkShaderModule vk_compile_glsl(const char *text, int stage, const char *name);

// A descriptor-set layout holding every binding of `set` among the reflected
// ones (at most 96): its binding number and type, count 1, `stage_flags`, no
// immutable samplers. Failure is fatal.
VkDescriptorSetLayout vk_set_layout(const refl_binding *bindings, size_t count, uint32_t set,
                                    VkShaderStageFlags stage_flags);

// The module of a built-in shader, made on first use from the SPIR-V
// compiled when the runtime was built (optimised where vk_spirv_optimised
// says so for its stage); only a clear shader for a location past 7, which
// no pass asks for, is compiled at run time. The first 64
// distinct names are kept; later ones are made anew on every request. An
// unknown name, a built-in that is not part of this build, or one that fails
// to compile stops the process.
VkShaderModule vk_builtin_shader(const char *name);

// The embedded SPIR-V of a built-in shader, plain or optimised (before the
// NoContraction marks a vertex module gets), and its word count; null for a
// name that is not embedded.
const uint32_t *vk_builtin_spirv(const char *name, bool optimised, size_t *word_count);

// Destroys the kept built-in modules and empties the table; for a device that
// is about to be destroyed. Modules of names past the table's 64 were never
// kept and belong to their callers.
void vk_shaders_shutdown(void);

// The GLSL text of a built-in shader (the clear shaders "clear.frag.<f|i|u><n>"
// are made into `buffer`), or null for an unknown name or one not built.
// *stage receives its stage code.
const char *vk_builtin_source(const char *name, char *buffer, size_t size, int *stage);

// The names of the built-ins kept as files (every built-in but the generated
// clear shaders); returns their number and fills up to `capacity` of them.
size_t vk_builtin_file_names(const char **out, size_t capacity);

// A graphics pipeline for one colour attachment of `colour`: the two
// stages, a full-screen triangle list, no blending, dynamic viewport and
// scissor (and vertex input when the device takes it as dynamic state).
// Stencil mode 1 writes 1 into every covered stencil texel, mode 2 draws only
// where the stencil holds 1; mode 0 has no stencil attachment.
VkResult vk_fullscreen_pipeline_ex(VkShaderModule vs, VkShaderModule fs, VkPipelineLayout layout, VkFormat colour,
                                   VkFormat stencil_format, int stencil_mode, VkPipeline *out);
// The same without stencil; null on failure.
VkPipeline vk_fullscreen_pipeline(VkShaderModule vs, VkShaderModule fs, VkPipelineLayout layout, VkFormat colour);

// The layouts of a full-screen pass that samples `samplers` images: a set of
// that many combined image samplers (bindings 0, 1, ...) for the fragment
// stage, and a pipeline layout of that set with `push_bytes` of push
// constants for `push_stages` (none when 0). Failure is fatal.
void vk_sampler_pass_layouts(uint32_t samplers, VkShaderStageFlags push_stages, uint32_t push_bytes,
                             VkDescriptorSetLayout *set, VkPipelineLayout *layout);
