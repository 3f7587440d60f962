// The translator's spine as its steps see it: the work context of one
// translation, the body text builder, the failure rule, the operand
// builders, the recognition table's operations, and the entry point each
// family defines in its own file.
//
// The files, each calling only the ones listed below it:
//   maxwell_translate   the driver: runs the steps below in order
//   maxwell_finish      the finishing pass, over shader_dialect (the GLSL
//                       forms of the dialect) and shader_resources (the
//                       declarations)
//   maxwell_struct      structuring; emits its blocks through emit_insn and
//                       reads the jump tables that maxwell_flow found
//   maxwell_decode      emit_insn: the guard, the recognition order and the
//                       dispatch to the families
//   the families        maxwell_flow (with the control-flow analyses),
//                       maxwell_float, _half, _int, _attr, _mem, _tex
//   maxwell_emit.cpp    what every step shares: the options and per-call
//                       inputs of maxwell.h, the switches, the context, the
//                       text builder, fail() and the operand texts
//
// How a word travels:
//   maxwell_translate (maxwell_translate.cpp) finds the program's end, sizes
//   local and shared memory, runs maxwell_flow_scan, maybe the structurer,
//   then calls emit_insn for every instruction word.
//   emit_insn (maxwell_decode.cpp) decides the guard, classifies the word
//   (maxwell_classify, in recognition order), opens "  if (p) {" for a
//   guarded instruction and calls the family entry of the operation:
//
//     family   entry                 file                 operations
//     flow     maxwell_emit_flow     maxwell_flow.cpp     KIL EXIT BRA SSY PBK PCNT SYNC CONT BRK BRX
//     float    maxwell_emit_float    maxwell_float.cpp    MUFU RRO FADD FADD32I FMUL FMUL32I FFMA FFMA32I
//                                                         FMNMX FSETP FSET FCMP F2I I2F F2F I2I FSWZADD
//     half     emit_half             maxwell_half.cpp     tried between SHF/RED.. and FSWZADD; returns
//                                                         whether it took the word
//     int      maxwell_emit_int      maxwell_int.cpp      VMAD VSETP MOV MOV32I SEL IADD IADD32I IADD3
//                                                         ISCADD ISCADD32I LEA ISETP ISET IMNMX SHL SHR
//                                                         LOP LOP32I LOP3 BFE BFI XMAD FLO PSET PSETP
//                                                         POPC IMUL IMUL32I PRMT SHF ICMP R2P P2R CSET CSETP
//     attr     maxwell_emit_attr     maxwell_attr.cpp     IPA ISBERD ALD AST OUT LDC TXQ TMML S2R
//     mem      maxwell_emit_mem      maxwell_mem.cpp      RED LDG STG LDL LDS STL STS SHFL BAR
//     tex      maxwell_emit_tex      maxwell_tex.cpp      TLDS TEXS TEX TEX_B SUST
//
//   A family entry appends its statements to ctx->body with sp(), marks what
//   it uses in the context and result, and reports errors with fail(). A
//   family that is not built yet calls maxwell_unknown(), which fails with
//   the unknown-instruction text. MEMBAR, DEPBAR, NOP and class 0x50E0 emit
//   nothing and reach no family.
//   glsl_finish (maxwell_finish.cpp) then rewrites the dialect into GLSL and
//   declares exactly what the context marked as used.
//
// Shader-body dialect: GLSL statements plus "as_type<T>(x)" bit casts,
// float2/uint4/... vector names, ulong/long, rsqrt, rint, fmin, fmax, mulhi,
// clz, popcount, saturate, the built-in names in.pos, in.v%d, in.a%d,
// out.pos, out.v%d, out.psize, vid, iid, front_facing, point_coord, lane,
// tid, ctaid, the helpers bfe_u, bfe_s, bfi, prmt, fswzadd, h2f, hx, hpack,
// qswap1..3, as_u, as_f, cbr, the guest-memory macros and constant buffers
// "cb%d[%d][%d]" (buffer, 16-byte element, component). shader_dialect.cpp
// holds their GLSL forms.
//
// Statement layout: one statement per line, four spaces of indentation, a
// family with several statements opens "    {" on its first line and closes
// with "    }\n". Registers are r0..r254 (uint); r255 (RZ) reads "0u" and its
// writes are dropped; predicates p0..p6 (bool), p7 (PT) reads "true".
#pragma once

#include <cstdarg>
#include <cstdint>

#include "nvn/shader/maxwell.h"

// Growing text (doubling capacity). A failed allocation sets `oom` and drops
// the text; the translation then fails.
struct sp_buf {
  char *text;
  int64_t len;
  int64_t cap;
  bool oom;
};
// Appends printf-formatted text.
void sp(sp_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends n bytes as they are.
void sp_raw(sp_buf *b, const char *s, int64_t n);
void sp_free(sp_buf *b);

// One jump table found in the program's constant data.
struct brx_table {
  uint64_t word;          // word index of the BRX
  int32_t count;          // 1..256
  uint32_t targets[256];  // target byte addresses, ascending, no repeats
  uint8_t forward;        // the BRX lies before its first target
};

enum { MAXWELL_MAX_WORDS = 0x10000, MAXWELL_TEX_HANDLES = 8192 };

// The work context of one translation: zero-filled at allocation, freed by
// glsl_finish (or by maxwell_translate after a failure).
struct maxwell_ctx {
  const uint64_t *words;  // the instruction area; word 4k is a control word
  uint32_t stage;
  const shader_key *key;  // may be null
  maxwell_result *res;
  sp_buf body;

  uint8_t reg_used[256];  // set by mx_reg and mx_assign; r255 is never marked
  uint8_t pred_used[8];   // set by mx_pred; p7 is never marked
  uint32_t in_mask;
  uint32_t out_mask;
  uint32_t attr_comp[32];  // VS: bit c = component c of attribute i read

  uint8_t branches;        // a branch was emitted
  uint8_t carry;           // cc, ccz and ccs are used
  uint8_t lmem;            // local memory used
  uint8_t smem;            // shared memory used
  uint8_t vid, iid;        // vertex index, instance index used
  uint8_t wpos;            // window position used
  uint8_t front;           // front facing used
  uint8_t lane;            // lane index used
  uint8_t rscale;          // render scale used (declares the RScale block outside the VS)
  uint32_t uniform_blocks; // uniform blocks the declarations made (the stage binds them all)

  uint32_t flat_in;        // FS generic inputs read in constant (flat) mode
  uint32_t noperspective_in;
  uint32_t fs_targets;     // FS: colour target mask of the header
  uint32_t fs_depth;       // FS: the header says the program writes depth

  uint8_t failed;
  uint8_t pc_switch;       // the body is a pc switch: EXIT must leave the guard loop too

  int32_t ipa_mode;        // interpolation mode of the IPA being emitted, -1 when none
  int32_t ipa_mul;         // its multiplier register

  uint8_t qswap;           // quad-swap helpers used
  uint8_t gmem_written;

  uint32_t cb_slots[MAXWELL_CBUFS];  // statically read 16-byte slots per constant buffer

  uint8_t static_stacks;   // the branch stacks were resolved at translation time
  uint8_t structured;      // the structurer took the program
  int32_t struct_flags;    // number of structurer flag variables g0..
  struct ast_ctx *ast;     // the structurer's blocks and tree: made by maxwell_structure, freed by
                           // maxwell_structure_emit, which the driver always runs after a success

  uint32_t *pop_targets;   // per word: address a SYNC, BRK or CONT was resolved to
  uint8_t *labels;         // per word (plus 4): a transfer may arrive here

  uint32_t lmem_words;     // power of two, 1..256
  uint32_t smem_words;     // power of two, 1..8192

  brx_table *brx;          // jump tables, one reallocation per record
  int32_t brx_n;
  uint8_t dispatch_used;   // structured BRX dispatch variables brx_t%d are used
  int32_t brx_count;       // jump tables kept for the finishing pass

  const char *gs_topology;  // "points", "line_strip" or "triangle_strip"
  uint32_t gs_max_vertices;
  uint32_t gs_invocations;

  uint8_t atomics;          // bit per atomic function: add, min, max, and, or, xor

  // Spine bookkeeping.
  const uint8_t *code;      // the code pointer handed to maxwell_translate
  uint32_t limit;           // the code limit handed to maxwell_translate
  uint32_t nwords;          // N: words of the program, control words included
  uint8_t has_branches;     // the label scan found branch instructions

  // Texture slots: handle index -> slot + 1 (0 = none), and slots made by a
  // query before their first use.
  uint8_t tex_map[MAXWELL_TEX_HANDLES];
  uint8_t tex_provisional[MAXWELL_TEX_SLOTS];
};

// Allocates a zero-filled context and result for one stage (key may be
// null); null when memory runs out. The driver uses it; tests build bodies
// with it and hand them to glsl_finish.
maxwell_ctx *maxwell_ctx_new(int32_t stage, const shader_key *key);
// Frees a context that glsl_finish will not see, with its body and arrays
// (not its result).
void maxwell_ctx_free(maxwell_ctx *ctx);

// Records a failure: the first one wins, later ones are dropped. The message
// is formatted with printf rules and cut to 255 characters.
void fail(maxwell_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Operations of the recognition table (maxwell_classify) ----
enum mx_op : uint8_t {
  MX_UNKNOWN = 0,
  MX_NO_TEXT,  // MEMBAR, DEPBAR, NOP, class 0x50E0
  // flow
  MX_KIL, MX_EXIT, MX_BRA, MX_SSY, MX_PBK, MX_PCNT, MX_SYNC, MX_CONT, MX_BRK, MX_BRX,
  // attr
  MX_IPA, MX_ISBERD, MX_ALD, MX_AST, MX_OUT, MX_LDC, MX_TXQ, MX_TMML, MX_S2R,
  // tex
  MX_TLDS, MX_TEXS, MX_TEX, MX_TEX_B, MX_SUST,
  // float
  MX_MUFU, MX_RRO, MX_FADD32I, MX_FADD, MX_FMUL, MX_FMUL32I, MX_FFMA, MX_FFMA32I, MX_FMNMX,
  MX_FSETP, MX_FSET, MX_FCMP, MX_F2I, MX_I2F, MX_F2F, MX_I2I, MX_FSWZADD,
  // int
  MX_VMAD, MX_VSETP, MX_MOV, MX_MOV32I, MX_SEL, MX_IADD, MX_IADD32I, MX_IADD3, MX_ISCADD,
  MX_ISCADD32I, MX_LEA, MX_ISETP, MX_ISET, MX_IMNMX, MX_SHL, MX_SHR, MX_LOP, MX_LOP32I, MX_LOP3,
  MX_BFE, MX_BFI, MX_XMAD, MX_FLO, MX_PSET, MX_PSETP, MX_POPC, MX_IMUL, MX_IMUL32I, MX_PRMT,
  MX_SHF, MX_ICMP, MX_R2P, MX_P2R, MX_CSET, MX_CSETP,
  // mem
  MX_RED, MX_LDG, MX_STG, MX_LDL, MX_LDS, MX_STL, MX_STS, MX_SHFL, MX_BAR,
  MX_OP_COUNT
};

enum mx_family : uint8_t {
  MX_FAM_NONE = 0,  // no text
  MX_FAM_FLOW,
  MX_FAM_FLOAT,
  MX_FAM_INT,
  MX_FAM_ATTR,
  MX_FAM_MEM,
  MX_FAM_TEX,
  MX_FAM_UNKNOWN,
};

struct mx_op_info {
  const char *name;  // mnemonic
  uint8_t family;    // mx_family
  uint8_t after_half;  // recognised only after the half-precision families declined
};
const mx_op_info *maxwell_op_info(int op);

// The first operation of the recognition order that the word matches,
// ignoring the guard and the half-precision families (which emit_insn tries
// between RED/LDG/STG and FSWZADD); MX_UNKNOWN when none does.
mx_op maxwell_classify(uint64_t word);

// Appends the text of one instruction word at byte address pc.
void emit_insn(maxwell_ctx *ctx, uint64_t word, uint32_t pc);

// The failure for a word nobody handles: "unknown instruction %016llx at %#x".
void maxwell_unknown(maxwell_ctx *ctx, uint64_t word, uint32_t pc);

// ---- Family entry points (each defined in its family's own file) ----
void maxwell_emit_flow(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc);
void maxwell_emit_float(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc);
void maxwell_emit_int(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc);
void maxwell_emit_attr(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc);
void maxwell_emit_mem(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc);
void maxwell_emit_tex(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc);
// Half-precision families: true when the word was theirs and was emitted;
// never fails a translation.
bool emit_half(maxwell_ctx *ctx, uint64_t word);

// Control-flow analyses (maxwell_flow.cpp), run by the driver before
// emission: marks labels (word 1 is already marked), finds jump tables
// (ctx->brx, ctx->brx_n), runs the static-stack pass (ctx->static_stacks,
// ctx->pop_targets). Returns whether the program has branch instructions.
bool maxwell_flow_scan(maxwell_ctx *ctx);
// Branch-stack text, in the form the frame declares: resolved stacks jump to
// the word's pop target; otherwise arrays or variables indexed & 15u.
// name is "ssy", "pbk" or "pcnt"; keep = 1 peeks (CONT) instead of popping.
void stack_push(maxwell_ctx *ctx, const char *name, uint32_t target);
void stack_pop(maxwell_ctx *ctx, const char *name, int keep, uint32_t pc);

// Constant-buffer offset of the LDC that loads a BRX's register, or -1
// (maxwell_flow.cpp).
int32_t brx_table_ldc(const uint64_t *words, uint64_t brx_index, uint64_t word_count);

// Structuring (maxwell_struct.cpp). maxwell_structure returns true when it
// took the program (ctx->structured, ctx->struct_flags, ctx->dispatch_used
// set); maxwell_structure_emit then runs the whole emission in structured
// form into ctx->body (counting res->insn_count) and returns false when a
// goto was left in the printed tree.
bool maxwell_structure(maxwell_ctx *ctx);
bool maxwell_structure_emit(maxwell_ctx *ctx);

// Texture slot of a handle, made on first use (maxwell_emit.cpp, for the
// texture instructions and the texture queries); a negative type asks for the
// slot without fixing its type.
int tex_slot(maxwell_ctx *ctx, uint32_t handle_index, int type, int shadow, int array);

// ---- Text helpers shared by the families (maxwell_emit.cpp) ----
// Operand and value texts live in fixed buffers; a text that does not fit
// fails the translation.
struct mx_text {
  char s[1024];
};
mx_text mx_fmt(maxwell_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

inline uint32_t mx_bits(uint64_t word, unsigned lo, unsigned n) {
  return uint32_t((word >> lo) & ((n >= 64 ? ~0ull : (1ull << n) - 1)));
}
// Register text for a read or write: "r%d" (marked used) or "0u" for RZ.
mx_text mx_reg(maxwell_ctx *ctx, unsigned r);
// Predicate text: "%sp%d" (marked used), or "true"/"false" for PT.
mx_text mx_pred(maxwell_ctx *ctx, unsigned p, bool neg);
// "as_type<float>(%s)".
mx_text mx_as_float(maxwell_ctx *ctx, const char *x);
// Negation and absolute value of an operand: "(-abs(%s))", "abs(%s)", "(-%s)".
mx_text mx_negabs(maxwell_ctx *ctx, const char *x, bool neg, bool abs);
// The float result wrapper: "as_type<uint>(%s)" or "as_type<uint>(saturate(%s))".
mx_text mx_fresult(maxwell_ctx *ctx, const char *value, bool sat);
// "    r%d = %s;\n" unless d is RZ.
void mx_assign(maxwell_ctx *ctx, unsigned d, const char *value);

// Operand B by the top four bits: 5 register B (bits 20..27), 4 the constant
// word (buffer bits 34..38, byte offset bits 20..33 x 4) through cbuf_ref,
// otherwise the 20-bit immediate of bits 20..38 with sign bit 56, printed
// "0x%08xu": sign-extended as an integer, (sign << 31) | (bits << 12) as a
// float. The text is a uint; float readers wrap it with mx_as_float.
mx_text operand_b(maxwell_ctx *ctx, uint64_t word, bool as_float);
// FFMA-style B and C: the register-constant form (top five bits 01010, bits
// 56..58 not all zero) takes B from register C's field and C from the
// constant word; every other form B = operand_b as a float, C = register C.
void operand_c_for_ffma(maxwell_ctx *ctx, uint64_t word, mx_text *b, mx_text *c);
// The word of constant buffer `index` at byte `offset`: "cb%d[%lld][%lld]",
// "cbr(cb%d, (%s) + %lldu)" for a register-indexed read (dynamic = register
// text), or an inlined "0x%08xu" of buffer 1's constant data. Records the
// buffer in the result and context.
mx_text cbuf_ref(maxwell_ctx *ctx, unsigned index, int64_t offset, const char *dynamic);
// Comparison texts (3-bit integer codes, 4-bit float codes).
mx_text icmp_expr(maxwell_ctx *ctx, unsigned code, const char *a, const char *b, bool is_signed);
mx_text fcmp_expr(maxwell_ctx *ctx, unsigned code, const char *a, const char *b);
// The condition of a 5-bit condition-code test (BRA, KIL, CSETP; 15 is
// "true"), or null for a test the flags cannot answer. A caller that uses a
// text sets ctx->carry.
const char *mx_cc_test(unsigned test);
// Combining operation: 0 "&&", 1 "||", 2 and 3 "!=".
const char *mx_combine(unsigned op);
// The predicate-pair writer of FSETP, ISETP, VSETP and CSETP: P bits 3..5,
// Q bits 0..2, combining predicate bits 39..41 (negation 42), operation bits
// 45..46.
void mx_pred_pair(maxwell_ctx *ctx, uint64_t word, const char *cmp);

// An environment switch read once per process with atoi; `set` tells an
// unset variable (which takes the caller's default) from one set to 0.
struct maxwell_switch {
  const char *name;
  bool read;
  bool set;
  int value;
};
int maxwell_switch_value(maxwell_switch *s, int def);

// Environment switches, each read once per process (unset: the default).
bool maxwell_env_static_stacks(void);  // default maxwell_glsl_structured
bool maxwell_env_structure(void);      // default maxwell_glsl_structured
bool maxwell_env_structure_brx(void);  // default 1
bool maxwell_env_brx_all_labels(void); // default 0
bool maxwell_env_save_msl(void);       // set at all

// Local and shared memory words (driver steps, exposed for tests).
uint32_t maxwell_program_words(const uint64_t *words, uint32_t n);
uint32_t maxwell_local_words(const uint64_t *words, uint32_t nwords, const uint8_t *header, int32_t stage);
uint32_t maxwell_shared_words(const uint64_t *words, uint32_t nwords);

// The finishing pass: builds the final text, fills the rest of the result,
// frees the body and the context, and returns the result.
maxwell_result *glsl_finish(maxwell_ctx *ctx, bool has_branches);
