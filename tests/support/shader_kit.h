// The shader test kit's harnesses: run translated programs on lavapipe (with
// the validation layer of vk_harness failing the test on any message),
// binding every resource at the set and binding the binding map gives for the
// translation result, feeding constant buffers, textures and the guest heap,
// and reading results back.
//
// The bindings are worked out here from the binding map itself (program set
// by stage, constant buffers 0..17, the guest heap in the mode the
// translator globals describe, fast map, render scale, tint, textures at 32 +
// slot, push constants), never from the translator's own declaration code,
// so pipeline creation proves that the two agree. A pipeline the validation
// layer rejects is never run; when the shader uses a set or binding the
// layout lacks, lavapipe itself crashes inside pipeline creation right after
// the layer's message, which then ends the test's process.
//
//   shk_compute c;
//   c.cs.result = r;                // a compute translation
//   c.cs.cb[3] = {1, 2, 3, 4};      // constant buffer 3
//   c.capture = {0, 1};             // read r0 and r1 back per invocation
//   ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
//   c.captured[0], c.captured[1]    // r0, r1 of invocation 0
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "support/vk_harness.h"

// One descriptor a translated stage declares.
struct shk_binding {
  uint32_t set;
  uint32_t binding;
  VkDescriptorType type;
  VkShaderStageFlags stages;
  std::string what;  // "CB3", "GMem", "GMem2", "GChunks", "GMiss", "GDir1", "GMap", "GFast", "RScale", "Tint", "t0"
  int index;         // buffer, chunk, window or texture slot number; -1 otherwise
};

// One push-constant block a translated stage declares.
struct shk_push_block {
  VkShaderStageFlags stages;
  uint32_t offset;
  uint32_t size;
  std::string what;  // "PC" or "GDirect"
};

// The descriptors and push blocks of one stage by the binding map, for the
// translator's heap globals as they are now.
std::vector<shk_binding> shk_bindings(const maxwell_result &r);
std::vector<shk_push_block> shk_push_blocks(const maxwell_result &r);

// What a texture slot samples. Left default, the kit makes a 1x1 image of
// the slot's type in a format that suits its sampler (depth for shadow
// samplers, R32_UINT / R32_SINT for integer slots, RGBA8 otherwise,
// R32G32B32A32_SFLOAT for storage images).
struct shk_texture {
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 1, height = 1;
  uint32_t layers = 1;         // array layers, or the depth of a 3D image
  std::vector<uint8_t> texels; // level 0, tightly packed, layer after layer (cube faces in
                               // Vulkan's order); optional, a short vector fills the first layers
  std::vector<uint8_t> readback;  // storage images: level 0, layer 0 after the run
};

struct shk_stage {
  const maxwell_result *result = nullptr;  // resources come from here
  const shader_key *key = nullptr;         // attribute and target classes
  std::string glsl;                        // text to compile; empty: result->glsl
  std::vector<uint32_t> cb[MAXWELL_CBUFS]; // constant buffer words (also fill promoted push words)
  std::vector<float> rscale;               // 66 vec4; default entry 0 {1,1,0,0}, entries 1..64 {1,1,1,1}
  std::vector<float> tint;                 // 4 vec4; default 0 (no tint)
  std::map<int, shk_texture> textures;     // by slot
};

// The guest heap as the shaders see it, in every mode.
struct shk_heap {
  std::vector<uint32_t> words;       // from maxwell_gmem_base; read back after the run
  std::vector<uint32_t> gmap;        // 17 uvec4
  std::vector<uint32_t> gfast;       // read back after the run
  std::vector<uint32_t> gdirect;     // 4 uvec4: window k starts at word x, y words long
  std::vector<uint32_t> windows[4];  // read back after the run
  std::vector<uint32_t> miss;        // lazy mode, after the run: 256 counts, then 256 lowest words
};

struct shk_graphics {
  shk_stage vs, fs, gs;  // vs without result and text: a full-screen triangle writing `varyings`
  bool use_gs = false;
  std::map<int, std::array<uint32_t, 4>> varyings;  // the kit's vertex stage: v%d per location
  uint32_t flat_varyings = 0;                        // ... declared flat
  std::map<int, std::array<std::array<uint32_t, 4>, 3>> attributes;  // VS inputs by location, per vertex
  uint32_t width = 4, height = 4;
  uint32_t recolour = 0;  // RECOLOUR specialization constant
  shk_heap heap;
  std::vector<uint32_t> targets[8];  // after the run: 4 words per pixel, rows of `width`
};
bool shk_run_graphics(vkh_context &vk, shk_graphics &g, std::string &error);

struct shk_compute {
  shk_stage cs;
  uint32_t local[3] = {1, 1, 1};
  uint32_t groups[3] = {1, 1, 1};
  shk_heap heap;
  std::vector<int> capture;        // registers to read back per invocation
  std::vector<uint32_t> captured;  // invocation-major, capture.size() words each
};
bool shk_run_compute(vkh_context &vk, shk_compute &c, std::string &error);

// Compute text with a buffer (set 0, binding 31) that receives the named
// registers of every invocation at the end of main; a register the program
// never declared reads 0.
std::string shk_capture_glsl(const std::string &glsl, const std::vector<int> &regs);

// Descriptors and push blocks of SPIR-V as spirv-cross reflects them.
struct shk_reflected {
  std::string kind;  // "ubo", "ssbo", "texture", "image"
  std::string name;  // block or variable name
  uint32_t set;
  uint32_t binding;
};
bool shk_reflect(const std::vector<uint32_t> &spirv, std::vector<shk_reflected> &descriptors,
                 std::vector<std::string> &push_blocks, std::string &error);
