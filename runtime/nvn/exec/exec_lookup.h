// Program and pipeline lookup: the render-thread side of translation and
// pipeline building. Every draw needs its program translated for the
// current stage keys and a pipeline built for that program and the current
// fixed-function state. Both are found in open-addressing tables; a miss
// creates the record and queues its translation (translator thread) or build
// (build workers), and the draw is skipped with a reason until the record is
// ready. Two memos make a draw with the same program and state as the one
// before cost a few comparisons.
//
// Records stay reachable until the tables are cleared (the executor's reset,
// or a table that has filled up); clearing raises the key generation, so no
// memo filled before matches again. Records are never freed here: draws
// already recorded may still name them.
//
// Command-list thread only; the records' build states are read without a
// lock (the shader side publishes them atomically).
#pragma once

#include <cstdint>

#include "nvn/vulkan/shaders/vk_pipe_key.h"

struct program_host;

enum { PROG_TAB = 4096, PIPE_TAB = 8192 };

struct prog_slot {
  uint64_t key;  // 0: empty
  program_rec *rec;
};
struct pipe_slot {
  uint64_t key;  // 0: empty
  pipeline_rec *rec;
};
extern prog_slot prog_tab[PROG_TAB];
extern pipe_slot pipe_tab[PIPE_TAB];
// Raised whenever the tables are cleared.
extern int32_t key_gen;

// The pass a draw's pipeline is built for.
struct pass_formats {
  uint32_t colour[8];  // Vulkan formats (0 none)
  uint32_t ncolour;
  uint32_t depth, stencil;  // Vulkan formats (0 none)
  uint32_t samples;
};

// A program's pipeline-key memo: the inputs of its last pipeline lookup and
// what they gave.
struct pipe_key_memo {
  int32_t key_gen;
  int32_t ncolour, samples;
  uint32_t channel_mask;
  int32_t attr_count, stream_count;
  uint32_t pass_colour[8];
  uint32_t pass_depth, pass_stencil;
  uint32_t attrs[16];
  uint32_t streams[16][2];
  int32_t target_format[8];
  uint8_t blend[8][8];
  uint8_t colour_state, alpha_to_coverage, topology, not_line;
  pipeline_rec *rec;
  vertex_input_desc vid;
};
static_assert(sizeof(pipe_key_memo) == 896, "the pipeline-key memo is 896 bytes");

// Value class (0 float or normalised, 1 signed, 2 unsigned integer) of an
// NVN format as a colour target: as an attribute (pipe_value_class), but
// three-component formats are float, since no colour target has them.
uint8_t value_class_target(uint32_t format);

// The stage keys of a draw from the execution state.
void draw_shader_keys(shader_key *vertex_key, shader_key *fragment_key);

// The translated program for these keys: found, prepared, or created and
// queued for translation (returned in state building). Null when the program
// cannot be drawn: no vertex stage, no fragment stage outside a vertex-only
// program, or a geometry stage on a device without geometry shaders.
program_rec *get_program(const program_host *program, const shader_key *vertex_key, const shader_key *fragment_key);

// The masks of fragment texture bindings that sample unsigned-integer and
// signed-integer textures, from the bound texture pool.
void int_tex_masks(const program_rec *program, uint64_t *unsigned_mask, uint64_t *signed_mask);

// The program step of a draw: the bound program's record for the current
// state, looked up again with the integer-texture masks when they are not 0.
// Returns -1 with *out set when the program is ready, else the skip reason.
int program_lookup(program_rec **out);

// The pipeline step of a draw (after the pass is open): the pipeline of the
// ready program for the current state, the draw mode and the pass, and its
// vertex-input description (valid until the next lookup). Returns -1 when
// the draw goes on (the pipeline is ready, or building while the recorder
// waits for pipelines), else the skip reason.
// Raised whenever pipeline_lookup fills a vertex-input description: a
// caller holding the description it was handed knows its bytes are the
// same while this has not moved.
extern uint32_t vid_gen;
int pipeline_lookup(program_rec *program, uint32_t mode, const pass_formats *pass, pipeline_rec **out,
                    const vertex_input_desc **vid);

// Clears both tables and raises the key generation (the executor's reset,
// and a table that filled up).
void lookup_tables_clear(void);
