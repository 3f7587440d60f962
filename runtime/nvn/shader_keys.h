// Program and pipeline keys and records: what the executor's lookup and the
// shader side (translator thread, build workers, start-up preparation) hand
// each other. The executor finds records by key, creates them on a miss and
// queues their translation or build; the shader side fills them in and
// publishes a build state, which the executor reads without a lock. Records
// are never freed while the executor's tables hold them.
//
// Build state, in every record: 0 building, 1 ready, 2 failed. A record
// starts at 0; exactly one job moves it to 1 or 2 with an atomic exchange
// after every field it covers is written; a failed record is never retried.
//
// The functions declared at the end belong to the shader side; weak
// stand-ins (exec_placeholders.cpp) answer until it is linked.
#pragma once

#include <pthread.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nvn/maxwell.h"

struct program_stage;
struct program_host;

enum build_state : int32_t { BUILD_BUILDING = 0, BUILD_READY = 1, BUILD_FAILED = 2 };

inline int32_t build_state_load(const int32_t *state) { return __atomic_load_n(state, __ATOMIC_ACQUIRE); }
inline void build_state_publish(int32_t *state, int32_t value) {
  __atomic_exchange_n(state, value, __ATOMIC_ACQ_REL);
}

// Why a draw or dispatch was skipped; the statistics print the texts in this
// order.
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
  SKIP_COMPUTE_IMAGE = 11,
  SKIP_REASONS = 12,
};

// A stage's code fingerprint: set from the code when first seen, then
// compared, so that changed guest code under a known address is noticed.
struct shader_fp {
  uint64_t hash;
  uint32_t size;       // constant-data offset + constant-data size
  uint32_t sample[4];  // words at byte 0 (128 from 132 bytes up), at size/12, 2*size/12, and the last word
  uint8_t state;       // 0 not set, 1 set, 2 stale or unusable
};

// A shader variant record: what a draw or dispatch needed, in a form that
// start-up preparation of a later run can build ahead of time.
struct shader_rec {
  uint8_t kind;  // 'G' graphics, 'C' compute
  uint64_t vs_hash;  // the vertex stage's (or compute stage's) code hash
  uint64_t fs_hash;  // 0 for compute
  uint8_t flags;     // bit 0 window origin lower left, bit 1 depth mode 0, bit 2 horizontal mirror
  uint8_t attr_count, stream_count, colour_count;
  uint32_t attrs[16];
  struct {
    uint32_t stride, divisor;
  } streams[16];
  uint32_t colour_format[8];  // NVN format of each target's texture (0 unbound)
  uint32_t view_format[8];    // the view's format when the view sets one, else 0
  uint32_t depth_format;
  uint32_t samples;
  uint32_t write_mask;  // 4 bits per colour target
  uint8_t blend_mask;
  uint8_t blend[8][8];
  uint8_t alpha_to_coverage;
  uint8_t topology;
  uint8_t polygon_fill;
  uint32_t local_size[3];  // compute only
};
static_assert(sizeof(shader_rec) == 376, "variant record is 376 bytes");

struct pipe_key_memo;  // the executor's, one per program

// One translated graphics program (vertex, fragment and optional geometry
// stage translated for one pair of stage keys).
struct program_rec {
  maxwell_result *vs, *fs, *gs;  // null until translated
  uint64_t vs_code, fs_code, gs_code;
  uint64_t vs_limit, fs_limit, gs_limit;  // embedded-constant offset; 0x10000 = none
  uint32_t vs_csize, fs_csize, gs_csize;
  shader_key vkey, fkey, gkey;
  VkShaderModule vs_module, fs_module, gs_module, fs_module_late;
  struct {
    uint32_t set, binding, type;
  } bindings[96];
  int32_t nbindings;
  VkDescriptorSetLayout set_layouts[4];
  VkPipelineLayout layout;
  uint8_t reads_vertex_index;
  uint8_t vertex_only;
  int32_t state;  // build_state
  uint64_t vs_hash, fs_hash;  // set by start-up preparation
  uint64_t fs_header_hash;
  shader_fp fp[3];  // vs, fs, gs
  uint8_t dyn_ubo;  // dynamic-offset uniform buffers in use
  // Owned by the executor: descriptor-set reuse records of sets 0 and 1 and
  // the pipeline-key memo.
  void *set_reuse[2];
  pipe_key_memo *key_memo;
};

// The graphics pipeline key: zero-filled, hashed and compared as bytes.
struct pipeline_key {
  uint64_t program;  // program_rec pointer
  uint32_t colour_format[8];
  uint32_t depth_format, stencil_format;
  uint32_t colour_count, samples;
  uint32_t attr_format[32], attr_offset[32], attr_binding[32];
  uint32_t attr_mask;
  uint32_t binding_stride[17], binding_divisor[17];
  uint32_t binding_mask;
  uint64_t blend[8];
  uint8_t blend_on, alpha_to_coverage, topology, polygon_fill, recolour, zero[3];
  uint32_t write_mask[8];
};
static_assert(sizeof(pipeline_key) == 688, "pipeline key is 688 bytes");
static_assert(offsetof(pipeline_key, blend) == 584 && offsetof(pipeline_key, write_mask) == 656,
              "pipeline key layout");

struct pipeline_rec {
  pipeline_key key;
  VkPipeline pipeline;
  int32_t state;  // build_state
};

// The vertex-input description the key filler derives with the key; used
// for dynamic vertex input.
struct vertex_input_desc {
  uint32_t attr_mask;     // bit j: location j in use
  uint32_t binding_mask;  // bit j: binding j in use (0..16)
  uint32_t format[32], offset[32], binding[32];
  uint32_t stride[17], divisor[17];  // divisor 0 = per vertex
};
static_assert(sizeof(vertex_input_desc) == 528, "vertex input description is 528 bytes");

// What the key filler reads of a draw's state.
struct pipe_inputs {
  const uint32_t *attrs;  // attribute words: bits 0-7 format, 8-12 stream, 13-31 offset
  int32_t attr_count;
  const uint32_t *streams;  // {stride, divisor} pairs
  int32_t stream_count;
  const uint32_t *colour_formats;  // NVN formats of the 8 colour targets (0 none)
  uint32_t write_mask;             // 4 bits per target
  uint8_t blend_on;                // the colour state's blend-enable bits
  const uint8_t *blend;            // 8 x 8 blend-state bytes
  uint8_t alpha_to_coverage;
  uint8_t topology;
  uint8_t polygon_fill;
};

// A job of the translator thread or the build workers.
typedef void (*job_fn)(void *arg);
struct job_node {
  job_fn fn;
  void *arg;
  job_node *next;
};

// One entry of a preparation table: open addressing over a power-of-two
// capacity; key 0 marks an empty entry.
struct prep_entry {
  uint64_t key;
  void *record;
};

// --- The shader side (translator thread, build workers, preparation) ---

// Translator queue: a FIFO under tjobs_lock, signalled through tjobs_cond.
// jobs_pending counts queued and running translation and build jobs.
extern job_node *tjobs_head, *tjobs_tail;
extern pthread_mutex_t tjobs_lock;
extern pthread_cond_t tjobs_cond;
extern std::atomic<int32_t> jobs_pending, jobs_done;
// The translator thread's body: runs queued jobs one at a time, forever.
void *translator(void *);
// CORVHOST_SYNC_SHADERS: every translation and build runs at once on the
// calling thread.
bool sync_shaders(void);

// Translates the program's stages, then queues its compile; state 2 on failure.
void translate_program(program_rec *program);
// Queues fn(arg) on the build workers (inline under CORVHOST_SYNC_SHADERS).
void run_job(job_fn fn, void *arg);
// Builds the graphics pipeline of the key; state 1 or 2.
void build_pipeline(pipeline_rec *pipeline);

// Fills a zeroed 688-byte key and the vertex-input description (into `out`
// when given) from a program, a draw's state and the pass formats.
void pipe_key_fill(pipeline_key *key, program_rec *program, const pipe_inputs *inputs, const uint32_t *colour_formats,
                   uint32_t colour_count, uint32_t depth_format, uint32_t stencil_format, uint32_t samples,
                   vertex_input_desc *out);
// The number of differing key fields, their names written into `text`.
int pk_diff(const pipeline_key *a, const pipeline_key *b, char *text, size_t size);

// Content key of a two-stage program: FNV-1a over both code hashes, the
// vertex key and fragment key bytes 32..39, then the two texture masks.
uint64_t prog_content_key(uint64_t vs_hash, uint64_t fs_hash, const shader_key *vertex_key,
                          const shader_key *fragment_key);
// Checks the program's stage fingerprints against the bound program's stages.
void prog_fp_check(program_rec *program, const program_host *host);
// Sets or checks one fingerprint against a bound stage ("vs", "fs", "gs", "cs").
void shader_fp_check(shader_fp *fp, const program_stage *stage, const char *name);
// FNV-1a 64 over a stage's code and constants; 0 without code or length.
uint64_t shader_stage_hash(const program_stage *stage);
// Topology class of a draw mode: 0 points, 1 lines and line strips, 2 otherwise.
uint8_t shader_topo_class(uint32_t mode);
// Logs the first use of a program, pipeline or compute key in this process.
void shader_first_visit(const char *kind, uint64_t hash_a, uint64_t hash_b, uint64_t key);
// Variant recording: whether records are wanted, noting one, its text line.
bool shader_rec_recording(void);
void shader_rec_note(const shader_rec *rec);
void shader_rec_format(const shader_rec *rec, char *text, size_t size);

// Start-up preparation's tables, read under prep_lock.
extern pthread_mutex_t prep_lock;
extern prep_entry *prep_progs, *prep_pipes;
extern uint32_t prep_progs_cap, prep_progs_n, prep_pipes_cap, prep_pipes_n;
void *prep_get(const prep_entry *table, uint32_t capacity, uint64_t key);
