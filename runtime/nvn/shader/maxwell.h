// The shader translator: one guest GPU shader program (Maxwell machine code as
// the game hands it to NVN) for one pipeline stage becomes GLSL 4.60 text,
// with fixed descriptor sets and bindings that the pipeline side binds
// against (see shader_resources.h for the binding map).
//
//   maxwell_result *r = maxwell_translate(code, limit, MAXWELL_STAGE_FS, &key);
//   if (r->glsl) compile(r->glsl); else log(r->error);
//   maxwell_free(r);
//
// The translator keeps its options and per-call inputs in the globals below
// and is not reentrant: every call is made under the single translator lock.
#pragma once

#include <cstddef>
#include <cstdint>

enum maxwell_stage : int32_t {
  MAXWELL_STAGE_VS = 0,
  MAXWELL_STAGE_FS = 1,
  MAXWELL_STAGE_GS = 2,
  MAXWELL_STAGE_CS = 5,
};

// Value classes of attributes and colour targets in the key.
enum maxwell_class : uint8_t {
  MAXWELL_CLASS_FLOAT = 0,
  MAXWELL_CLASS_SINT = 1,
  MAXWELL_CLASS_UINT = 2,
};

// The 72-byte per-stage translation key, built by the pipeline side.
struct shader_key {
  uint8_t attr_class[32];    // VS: class of the input attribute at location i
  uint8_t target_class[8];   // FS: class of colour target i
  uint8_t depth_fix;         // 1: z = (z + w) * 0.5 on every emitted position
  uint8_t flip_y;            // 1: negate y of every emitted position
  uint8_t flip_x;            // 1: negate x; FS: mirrored window x; 66 render-scale entries
  uint8_t unused43;
  uint32_t prev_outputs;     // generic outputs written by the previous stage (bit i)
  uint8_t glsl;              // 1: GLSL target (every caller sets it)
  uint8_t unused49[7];
  uint64_t tex_uint;         // texture slot t holds an unsigned-integer texture (bit t)
  uint64_t tex_sint;         // texture slot t holds a signed-integer texture (bit t)
};
static_assert(sizeof(shader_key) == 72, "the translation key is 72 bytes");
static_assert(offsetof(shader_key, depth_fix) == 40 && offsetof(shader_key, prev_outputs) == 44 &&
                  offsetof(shader_key, glsl) == 48 && offsetof(shader_key, tex_uint) == 56 &&
                  offsetof(shader_key, tex_sint) == 64,
              "key bytes sit where the pipeline side writes them");

enum { MAXWELL_CBUFS = 18, MAXWELL_TEX_SLOTS = 64, MAXWELL_PUSH_WORDS = 64 };

// Texture slot types.
enum maxwell_tex_type : uint8_t {
  MAXWELL_TEX_1D = 0,
  MAXWELL_TEX_2D = 1,
  MAXWELL_TEX_3D = 2,
  MAXWELL_TEX_CUBE = 3,
  MAXWELL_TEX_2D_ARRAY = 4,
  MAXWELL_TEX_CUBE_ARRAY = 5,
  MAXWELL_TEX_1D_ARRAY = 6,
};

// One texture slot of a program (binding 32 + slot in the stage's set).
struct maxwell_tex_slot {
  uint32_t handle_offset;  // 4 x the handle's word index in the texture constant buffer
  uint8_t type;            // maxwell_tex_type
  uint8_t shadow;          // depth-compare sampler
  uint8_t array;
  uint8_t image;           // storage image (surface stores)
};

// One translation's result. Zero-filled at allocation; the caller owns it and
// frees it with maxwell_free.
struct maxwell_result {
  int32_t stage;
  char *glsl;                                // null when the translation failed
  uint32_t cb_mask;                          // bit i: constant buffer i is read
  uint32_t cb_bytes[MAXWELL_CBUFS];          // highest byte read, rounded up to 256; 0x10000 when register-indexed
  uint32_t cb_static_bytes[MAXWELL_CBUFS];   // 16 x (highest statically read slot + 1); 0 when register-indexed
  uint32_t cb_dynamic_mask;                  // buffers indexed with a register
  int32_t tex_count;
  maxwell_tex_slot tex[MAXWELL_TEX_SLOTS];
  uint32_t in_mask;                          // VS attributes read, or FS generic inputs read
  uint32_t out_mask;                         // FS: colour target mask of the header; else generic outputs written
  uint8_t writes_depth;
  uint8_t uses_discard;
  uint8_t writes_psize;
  uint8_t gmem_access;                       // guest memory loads, stores or atomics
  uint8_t gmem_fast;                         // the guest-memory fast map
  uint8_t gmem_write;                        // guest memory stores or atomics
  uint8_t uses_tint;                         // the tint binding is declared
  uint16_t cb0_groups;                       // driver-constant groups of constant buffer 0
  uint8_t uses_rscale;                       // the render-scale binding is declared
  int32_t insn_count;                        // instructions visited by the emission loop
  uint8_t push_count;                        // constant-buffer words promoted to push constants
  uint8_t push_buf[MAXWELL_PUSH_WORDS];      // source buffer of push word i
  uint16_t push_off[MAXWELL_PUSH_WORDS];     // source byte offset of push word i
  uint16_t push_base;                        // push-constant byte base of this stage
  char error[256];                           // the first failure; empty on success
};

// Translates the program at `code`. `limit` is the byte offset of the
// program's embedded constant data from `code` (0x10000 without constant
// data); graphics stages start with a 128-byte program header. `key` may be
// null. Never returns null: on failure `glsl` is null and `error` holds the
// first failure text.
maxwell_result *maxwell_translate(const void *code, uint32_t limit, int32_t stage, const shader_key *key);

// Frees the result and its text; null is ignored.
void maxwell_free(maxwell_result *result);

// Kept as an exported entry point; does nothing.
void maxwell_disassemble(void);

// Options and per-call inputs. The guest-heap and push globals are set by the
// translation steps before every call; the maxwell_glsl_ options by the
// Vulkan device start-up. They live in maxwell_emit.cpp, the lowest file of
// the translator, which every step that reads them sits above.
extern uint64_t maxwell_gmem_base;        // guest address of the heap shaders may address
extern uint64_t maxwell_gmem_size;        // its size in bytes
extern uint32_t maxwell_gmem_chunk_shift; // log2 of the heap chunk size; 0 = one buffer
extern uint8_t maxwell_gmem_lazy;         // chunks are imported as the game binds them
extern uint8_t maxwell_gmem_mirror;       // shaders read the heap through the fast map and a mirror
extern uint8_t maxwell_gmem_fs_miss;      // lazy mode: fragment programs report misses too
extern const uint8_t *maxwell_const_data; // the stage's constant data (code + limit), or null
extern uint32_t maxwell_const_size;       // its size in bytes
extern uint32_t maxwell_push_base;        // push byte base of this stage (FS: 4 x VS push words)
extern uint32_t maxwell_push_cap;         // push words available to the program pair (at most 64)
extern int maxwell_glsl_structured;       // default of the static-stack and structuring switches
extern int maxwell_glsl_stack_vars;       // branch stacks as 16 separate variables
extern int maxwell_glsl_push;             // constant inlining and push constants
extern int maxwell_glsl_quad_deriv;       // quad shuffles through derivatives
extern int maxwell_glsl_tint_branch;      // recolour variants behind a specialization constant
extern int maxwell_glsl_fast_minmax;      // plain min, max and clamp
extern uint32_t maxwell_stage_ubos;       // uniform buffers one stage may bind on the device; 0 = no limit known
