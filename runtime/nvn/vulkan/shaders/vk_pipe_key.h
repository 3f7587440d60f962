// Program and pipeline records and the keys that find them.
//
// Every draw needs a translated program (the game's vertex, fragment and
// optional geometry code, translated for the draw's stage keys) and a
// Vulkan graphics pipeline built from that program and the draw's fixed
// state; every dispatch a compute program and its pipeline. The executor
// finds them by key in its tables, creates the records here on a miss and
// hands them to the translator thread and the build workers
// (vk_shader_jobs.h, vk_pipe_build.h), which fill them in and publish the
// record's state. Until a record is ready its draws are skipped with a
// skip_reason.
//
// Records are allocated zeroed and are never freed while the executor's
// tables hold them. A record's state moves once from building to ready or
// failed, written with an atomic exchange by the one job that finishes it
// after every field it covers is written, and read without a lock (by the
// render thread, the recorder thread and preparation jobs). A failed record
// is never retried.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nvn/shader/maxwell.h"
#include "nvn/shader/shader_hash.h"
#include "nvn/vulkan/shaders/vk_spirv.h"

struct program_host;

// Build state of every record.
enum : int32_t { REC_BUILDING = 0, REC_READY = 1, REC_FAILED = 2 };

inline int32_t rec_state_load(const int32_t *state) {
  return std::atomic_ref<const int32_t>(*state).load(std::memory_order_acquire);
}
// Publishes the final state; returns the state it replaced.
inline int32_t rec_state_publish(int32_t *state, int32_t value) {
  return std::atomic_ref<int32_t>(*state).exchange(value, std::memory_order_acq_rel);
}

// Why a draw or dispatch was skipped: the index of a skip counter.
enum skip_reason : int32_t {
  SKIP_NO_PROGRAM = 0,
  SKIP_PROGRAM_MISSING_STAGE = 1,
  SKIP_PROGRAM_BUILDING = 2,
  SKIP_PROGRAM_FAILED = 3,
  SKIP_PIPELINE_BUILDING = 4,
  SKIP_PIPELINE_FAILED = 5,
  SKIP_COMPUTE_BUILDING = 6,
  SKIP_COMPUTE_FAILED = 7,
  SKIP_TOPOLOGY = 8,
  SKIP_DEBUG_LIST = 9,
  SKIP_HIDDEN = 10,
  SKIP_COMPUTE_IMAGE_UNBOUND = 11,
  SKIP_REASONS = 12,
};
// The statistics text of a reason ("no program", ...); "?" out of range.
const char *skip_reason_text(int32_t reason);

enum {
  PROG_MAX_BINDINGS = 96,
  PROG_MAX_SET_LAYOUTS = 4,
  PIPE_MAX_COLOR = 8,
  PIPE_MAX_ATTRS = 32,
  PIPE_MAX_BINDINGS = 17,  // vertex buffer bindings 0..15 and 16, the constant one
  PIPE_CONST_BINDING = 16,
  CS_MAX_FOLDS = 4,
};
// Code limit of a stage without embedded constants.
constexpr uint64_t PROG_NO_CONST_LIMIT = 0x10000;

// One translated graphics program. Stage keys are the 72-byte translation
// keys (maxwell.h); their bytes 0..15 (vertex key: value class of attribute
// i), 32..39 (fragment key: class of colour target i), 40 (vertex key: depth
// mode), 41 (window origin), 42 (mirror flag), 44..47 (fragment and geometry
// keys: the previous stage's outputs, written by the translation step), 48
// (1: GLSL) and the fragment key's words at 56 and 64 (integer textures) are
// the ones set; every other byte stays zero.
struct program_rec {
  maxwell_result *vs, *fs, *gs;        // translations; gs null without a geometry stage
  uint64_t vs_code, fs_code, gs_code;  // guest addresses (0 in a prepared record once translated)
  // Offset of each stage's embedded constants from its code start; the code
  // is read up to here and the constants sit at code + limit. 0x10000 when
  // the stage has none.
  uint64_t vs_limit, fs_limit, gs_limit;
  uint32_t vs_const_size, fs_const_size, gs_const_size;
  shader_key vkey, fkey, gkey;
  VkShaderModule vs_mod, fs_mod, gs_mod;
  VkShaderModule fs_late_mod;  // the FS without EarlyFragmentTests; 0 when it had none
  refl_binding bindings[PROG_MAX_BINDINGS];
  int32_t nbindings;
  VkDescriptorSetLayout set_layouts[PROG_MAX_SET_LAYOUTS];  // in pipeline-layout order
  VkPipelineLayout layout;
  uint8_t reads_vertex_index;  // the VS text reads gl_VertexIndex
  uint8_t vertex_only;         // a vertex stage and nothing else
  int32_t state;               // REC_*; see rec_state_load / rec_state_publish
  uint64_t vs_hash, fs_hash;   // code hashes (prepared records; labels when the addresses are 0)
  uint64_t fs_header_hash;     // prog_fs_header_hash of the FS code, 0 when not computed
  shader_fp vs_fp, fs_fp, gs_fp;
  uint8_t dyn_offsets;         // uniform buffers with dynamic offsets (set reuse)
  // Owned by the executor: its per-set descriptor reuse records (sets 0 and
  // 1) and its pipeline-key memo.
  void *set_reuse[2];
  void *key_memo;
};
static_assert(sizeof(program_rec) == 1696, "the program record keeps its size for the executor");

struct compute_rec;

// One packed dispatch shape (group counts) of a 1x1x1 compute program.
struct fold_variant {
  compute_rec *owner;
  uint32_t x, y, z;
  VkPipeline pipeline;
  int32_t state;
};

// One compute program. It shares the program record's layout: translation
// in `prog.vs`, bindings, set layouts (set 0, then the guest-memory chunk
// set when used), pipeline layout, build state in `prog.state`, fingerprint
// in `prog.vs_fp`.
struct compute_rec {
  program_rec prog;
  maxwell_result *result;  // the translation again
  VkPipeline pipeline;
  uint32_t local[3];       // work-group size, each at least 1
  uint64_t label;          // code address, or the code hash in a prepared record
  VkShaderModule fold_mod; // the packed module, 0 when none
  fold_variant folds[CS_MAX_FOLDS];
  int32_t nfolds;          // variants in use, at most 4
};
static_assert(sizeof(compute_rec) == 1912, "the compute record keeps its size for the executor");

// The graphics pipeline key: zero-filled, then filled by pipe_key_fill;
// hashed and compared as its 688 bytes.
struct pipeline_key {
  program_rec *program;
  uint32_t color_fmt[PIPE_MAX_COLOR];  // VkFormat; entries past the count stay 0
  uint32_t depth_fmt, stencil_fmt;
  uint32_t ncolor;
  uint32_t samples;  // at least 1
  // Baked vertex input (left zero while vertex input is dynamic).
  uint32_t attr_fmt[PIPE_MAX_ATTRS];
  uint32_t attr_off[PIPE_MAX_ATTRS];
  uint32_t attr_binding[PIPE_MAX_ATTRS];
  uint32_t attr_mask;  // bit i: the VS reads attribute i (always filled)
  uint32_t stride[PIPE_MAX_BINDINGS];
  uint32_t divisor[PIPE_MAX_BINDINGS];
  uint32_t binding_mask;
  // The game's 8-byte blend state per target: byte 1 colour source factor,
  // 2 colour destination, 3 alpha source, 4 alpha destination, 5 colour
  // equation, 6 alpha equation (bytes 0 and 7 not read).
  uint64_t blend[PIPE_MAX_COLOR];
  uint8_t blend_mask;
  uint8_t alpha_to_coverage;
  uint8_t topology;      // 0 points, 1 lines, 2 triangles
  uint8_t polygon_fill;  // 0: line polygons
  uint8_t recolour;      // FS specialization constant 100 = 1 when set
  uint8_t zero[3];
  uint32_t write_mask[PIPE_MAX_COLOR];  // 4 bits per target
};
static_assert(sizeof(pipeline_key) == 688, "the pipeline key is 688 bytes");
static_assert(offsetof(pipeline_key, attr_mask) == 440 && offsetof(pipeline_key, blend) == 584 &&
                  offsetof(pipeline_key, blend_mask) == 648 && offsetof(pipeline_key, write_mask) == 656,
              "pipeline key fields sit where the key's users read them");

struct pipeline_rec {
  pipeline_key key;
  VkPipeline pipeline;
  int32_t state;
};

// The vertex-input description the key filler also writes, for dynamic
// vertex input (132 words).
struct vertex_input_desc {
  uint32_t attr_mask, binding_mask;
  uint32_t attr_fmt[PIPE_MAX_ATTRS];
  uint32_t attr_off[PIPE_MAX_ATTRS];
  uint32_t attr_binding[PIPE_MAX_ATTRS];
  uint32_t stride[PIPE_MAX_BINDINGS];
  uint32_t divisor[PIPE_MAX_BINDINGS];
};
static_assert(sizeof(vertex_input_desc) == 528, "the vertex-input description is 528 bytes");

// A vertex stream as the draw state (and a variant record) holds it.
struct pipe_stream {
  uint32_t stride, divisor;
};

// Attribute word: bits 0..7 NVN format code, 8..12 stream index (16 or more
// means disabled), 13..31 byte offset.
inline uint32_t pipe_attr_format(uint32_t word) { return word & 0xff; }
inline uint32_t pipe_attr_stream(uint32_t word) { return (word >> 8) & 0x1f; }
inline uint32_t pipe_attr_offset(uint32_t word) { return word >> 13; }

// What the key filler reads from the draw state or a variant record.
struct pipe_inputs {
  const uint32_t *attrs;  // attribute words
  int32_t nattrs;
  const pipe_stream *streams;
  int32_t nstreams;
  const uint32_t *color_nvn;  // NVN format of each of the 8 colour targets (0: none)
  uint32_t write_mask;        // 4 bits per target
  uint8_t blend_mask;
  const uint8_t (*blend)[8];  // the 8 targets' blend states
  uint8_t alpha_to_coverage;
  uint8_t topology;
  uint8_t polygon_fill;
};

// Zeroed records, or the fatal path when memory runs out. A new pipeline
// record holds a copy of `key`.
program_rec *program_rec_new(void);
compute_rec *compute_rec_new(void);
pipeline_rec *pipeline_rec_new(const pipeline_key *key);

// Value class of an NVN format code in a stage key: 2 unsigned integer, 1
// signed integer, 0 anything else (codes outside 3..62 too).
uint8_t pipe_value_class(uint32_t nvn_format);
// The integer colour formats, which are never blended.
bool pipe_format_is_integer(uint32_t nvn_format);

// Vulkan format of an NVN vertex attribute format (R32G32B32A32_SFLOAT for
// codes without one), and the format read instead when the device cannot
// read it from a vertex buffer.
VkFormat pipe_vertex_format(uint32_t nvn_format);
VkFormat pipe_vertex_fallback(VkFormat format);

// Fills `key` (whole, zeroed first) from the program, the draw's inputs,
// the pass's first `ncolor` colour formats (at most 8), its depth and
// stencil formats (0 when absent) and its sample count; writes the
// vertex-input description into `out` (a scratch one when null). Reads
// g_vk (vertex formats the device can read, divisors, dynamic vertex input).
// Runs on the render thread and on build workers at once.
void pipe_key_fill(pipeline_key *key, program_rec *program, const pipe_inputs *in, const uint32_t *color_formats,
                   int32_t ncolor, uint32_t depth_format, uint32_t stencil_format, uint32_t samples,
                   vertex_input_desc *out);

// The key's table hash (never 0).
uint64_t pipe_key_hash(const pipeline_key *key);

// Content key of a two-stage program, by which prepared programs are found.
uint64_t prog_content_key(uint64_t vs_hash, uint64_t fs_hash, const shader_key *vkey, const shader_key *fkey);

// FNV-1a (seed 0x14650fb0739d0383) over bytes 48 up to 560 of the FS code,
// never past `length` (the stage's code limit).
uint64_t prog_fs_header_hash(const void *fs_code, uint64_t length);

// Fingerprint checks of the program's stages against the bound NVN
// program: "vs", "fs", and "gs" when the NVN program has a geometry stage.
// Returns whether any stage is stale (its code changed since translation).
bool prog_fp_check(program_rec *program, const program_host *host);

// The recorder's pipeline resolver (rec_set_pipe_resolver): the pipeline of
// a ready record, 0 for a failed one; while it builds, 0 at once without
// `wait`, else sleeps 200 microseconds at a time until it is done.
VkPipeline pipe_resolve(const void *pipeline, int wait);
