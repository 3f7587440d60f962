// What the command-list executor calls in parts built later: the draw
// executor, render passes and clears, pass ends, compute dispatch, texture
// copies, transfers, counter reports and fences, feedback snapshots, copy
// aliases and frame interpolation's list hook; and of the shader side the
// variant records, the first-visit log, start-up preparation's tables and
// the pipeline-key comparison.
//
// exec_placeholders.cpp holds a weak stand-in for each. A stand-in of the
// executor's neighbours notes the call in a small log (exec_ph_calls) and
// does nothing else; a stand-in of the shader side does the least its
// caller needs. Each neighbour's own definition replaces its stand-in when
// it is linked. None of the stand-ins is the system's behaviour.
#pragma once

#include <pthread.h>
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

struct cmd_record;
struct pipeline_key;
struct copy_operand;
struct texture_host;

// Draw executor: one CMD_DRAW_ARRAYS (indexed false) or CMD_DRAW_ELEMENTS.
void draw(const cmd_record *record, bool indexed);

// Render passes and clears. `target` is a colour-attachment index, or -1
// for a depth-stencil clear; colour type 0 float, 1 signed, 2 unsigned.
void clear(int target, int colour_type, const void *colour, uint32_t channel_mask, bool depth, float depth_value,
           bool stencil, uint32_t stencil_value, uint32_t stencil_mask);
// The Vulkan scissor of scissor 0 of the execution state in the open pass.
void scissor_rect(VkRect2D *out);

// Pass ends: ends the open dynamic-rendering pass; `site` names the caller.
void vk_end_pass_at(int site);

// Texture copies: CMD_COPY_TEXTURE_TO_TEXTURE with its flags, CMD_DOWNSAMPLE
// with flags 1.
void copy_texture(const copy_operand *source, const copy_operand *destination, uint64_t flags);

// Transfers, counter reports and fences, one record each.
void xfer_buffer_to_buffer(const cmd_record *record);
void xfer_buffer_to_texture(const cmd_record *record);
void xfer_texture_to_buffer(const cmd_record *record);
void xfer_update_uniform(const cmd_record *record);
void report_counter(const cmd_record *record);
void fence_sync(const cmd_record *record);

// Copy aliases: the number of live aliases, their resolution before a
// texture is written (aspects 2 depth, 4 stencil), and the copy trace.
extern int naliases;
void alias_before_write(texture_host *texture, uint32_t aspects, const char *reason);
bool ct_on(void);

// Frame interpolation: a submitted list; true when it opens a new frame.
bool interp_list_submitted(uint64_t handle);

// --- The shader side ---

// A shader variant record: what a draw or dispatch needed, in a form that
// start-up preparation of a later run can build ahead of time.
struct shader_rec {
  uint8_t kind;      // 'G' graphics, 'C' compute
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

// Variant recording: whether records are wanted, noting one, its text line.
bool shader_rec_recording(void);
void shader_rec_note(const shader_rec *rec);
void shader_rec_format(const shader_rec *rec, char *text, size_t size);
// Topology class of a draw mode: 0 points, 1 lines and line strips, 2 otherwise.
uint8_t shader_topo_class(uint32_t mode);
// Logs the first use of a program, pipeline or compute key in this process.
void shader_first_visit(const char *kind, uint64_t hash_a, uint64_t hash_b, uint64_t key);

// Start-up preparation's tables of prepared programs (by content key) and
// pipelines (by pipeline-key hash), read under prep_lock: open addressing
// over a power-of-two capacity, key 0 marking an empty entry.
struct prep_entry {
  uint64_t key;
  void *record;
};
extern pthread_mutex_t prep_lock;
extern prep_entry *prep_progs, *prep_pipes;
extern uint32_t prep_progs_cap, prep_progs_n, prep_pipes_cap, prep_pipes_n;
void *prep_get(const prep_entry *table, uint32_t capacity, uint64_t key);

// The number of differing fields of two pipeline keys, their names written
// into `text` when given.
int pk_diff(const pipeline_key *a, const pipeline_key *b, char *text, size_t size);

// The stand-ins' log of calls, for tests and for a reader of a run that
// reaches a part not built yet.
struct exec_ph_call {
  const char *what;
  uint64_t a[4];
};
enum { EXEC_PH_LOG = 256 };
// Calls noted since the last clear (all of them counted; the last
// EXEC_PH_LOG kept, oldest first in `out`). Returns how many were copied.
int exec_ph_calls(exec_ph_call *out, int max, uint64_t *total);
void exec_ph_clear(void);
void exec_ph_note(const char *what, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3);
