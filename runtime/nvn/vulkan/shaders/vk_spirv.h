// GLSL to SPIR-V for the whole back end. Every GLSL text (translated game
// programs and the runtime's own shaders) goes through vk_glsl_to_spirv,
// which compiles it with shaderc for Vulkan 1.3 and keeps the result in a
// file cache, "cache/spirv/<key>.spv" relative to the data root (the working
// folder), so a second run compiles nothing. Vertex and geometry results get
// every floating-point arithmetic result marked NoContraction, so drivers
// never fuse a multiply and an add that the guest GPU rounds separately.
//
// The same unit reflects descriptor bindings out of SPIR-V for the pipeline
// side. The word-level helpers (key, cache-file check, NoContraction pass,
// reflection) never touch a file or a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Stage codes: 0 vertex, 1 fragment, 2 geometry, any other value compute.
enum { VK_SPIRV_VERTEX = 0, VK_SPIRV_FRAGMENT = 1, VK_SPIRV_GEOMETRY = 2, VK_SPIRV_COMPUTE = 5 };

// One reflected descriptor binding (12 bytes): set, binding, VkDescriptorType.
struct refl_binding {
  uint32_t set;
  uint32_t binding;
  uint32_t type;
};
static_assert(sizeof(refl_binding) == 12, "refl_binding is three 32-bit words");

// Proves at device start-up that a shader compiler can be made; when none can,
// the process stops through the fatal path.
void vk_shaders_init(void);

// Starts, once, a thread that makes the compiler build its built-in tables
// for the vertex and fragment stages of the translator's GLSL version, so
// that the first program a game draws with does not wait for them; only
// while the module cache (relative to the working folder) holds no module,
// since a later start reads its first programs. Where the process may use
// two CPUs or fewer the thread runs at a lower priority (nice 10). With
// `frames_shown` (a count of frames that reached the window) the build
// waits until that count reaches 2 or until the first compile that misses
// the module cache, whichever comes first, so that it does not compete with
// the start's first frame; an exit before either skips it. Without, it
// begins at once. Needs no device; compiles on other threads meanwhile stay
// correct (they wait for the tables or build them). Results are unchanged.
// Returns whether a warm-up runs in this process (the first call decides).
bool vk_spirv_warm_start(uint64_t (*frames_shown)(void) = nullptr);

// Compiles a NUL-terminated GLSL text for `stage`. Returns a malloc'd word
// array (the caller frees it with free) and its word count, or null when the
// text does not compile (the first 20 failures of the process are logged with
// the compiler's message and the whole text). `name` names the text in the
// compiler's messages and the failure log. Safe to call from any thread.
uint32_t *vk_glsl_to_spirv(const char *text, int stage, const char *name, size_t *out_word_count);

// Fills up to `capacity` entries with the bound resources of a module, in id
// order, and returns how many were filled; 0 for anything that is not SPIR-V.
size_t vk_reflect(const uint32_t *words, size_t word_count, refl_binding *out, size_t capacity);

// Whether a text of this stage is compiled with optimisation in this process
// (CORVHOST_VK_OPT, CORVHOST_VK_OPT_FS, else the GPU vendor's default; decided
// once, on the first call).
bool vk_spirv_optimised(int stage);

// The cache key of a text: FNV-1a 64 over its bytes, seeded with the stage,
// with a fixed constant mixed in for optimised results.
uint64_t vk_spirv_key(const char *text, int stage, bool optimised);

// Whether words read from a cache file form a whole module: the SPIR-V magic,
// a version 1.x, an id bound above 0, schema 0, instructions whose word counts
// add up exactly to the word count (no zero count, nothing cut off), the last
// of them OpFunctionEnd.
bool vk_spirv_cache_ok(const uint32_t *words, size_t word_count);

// Decorates NoContraction on every result of a floating-point arithmetic
// instruction (negate, add, subtract, multiply, divide, the vector and matrix
// products, dot, and GLSL.std.450 Fma) that is not decorated yet; the
// decorations go before the first type declaration. Returns how many were
// added (the module is unchanged when 0).
size_t vk_spirv_no_contraction(std::vector<uint32_t> &words);
