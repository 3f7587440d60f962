/* The test game's scene programs, shared by the game (which writes them
 * into its memory pool) and the build step that packs the same bytes into
 * the game's shader container (tg_shader_pack.c), so that the runtime can
 * find a program's code in the game files by its content.
 *
 * A graphics program's bytes: a 128-byte header, then the words; its code
 * and constant data end at tg_program_size (no constants); compute code has
 * no header and ends with its last word. A program's control section
 * (TG_PROGRAM_CONTROL bytes) holds the constant-data size at byte 1788 and
 * the constant-data offset (the end of the code) at byte 1792. */
#ifndef TESTGAME_PROGRAMS_H
#define TESTGAME_PROGRAMS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* The programs, hand-assembled from the instruction tables (word layouts in
 * tests/runtime/nvn/shader/maxwell_asm.h and maxwell_io_asm.h, written apart from
 * the translator's decoder). Every fourth word is the scheduling control word
 * of the three after it. Each program starts with its 128-byte header: word 0
 * the header mark, the word at byte 48 the stage (bits 10..13: 1 vertex, 5
 * fragment), the fragment header's word at byte 120 the colour targets'
 * written components (target 0: x y z w). */
static const uint64_t tg_scene_vs[] = {
    0x001f8000fc0007e0ull, /* control word */
    0xefd8ff800807ff00ull, /* ALD R0, a[0x80], 2 words: attribute 0 .xy (position) */
    0x010000000007f002ull, /* MOV32I R2, 0x00000000 (z = 0.0) */
    0x0103f8000007f003ull, /* MOV32I R3, 0x3f800000 (w = 1.0) */
    0x001f8000fc0007e0ull, /* control word */
    0xeff1ff800707ff00ull, /* AST a[0x70], R0..R3: the position */
    0xefd8ff800907ff04ull, /* ALD R4, a[0x90], 2 words: attribute 1 .xy (texture coordinates) */
    0xeff0ff800807ff04ull, /* AST a[0x80], R4..R5: generic output 0 .xy */
    0x001f8000fc0007e0ull, /* control word */
    0xe2400fffff87000full, /* BRA to itself: the end */
    0, 0,
};
static const uint64_t tg_scene_fs[] = {
    0x001f8000fc0007e0ull, /* control word */
    0xe00000080ff7ff04ull, /* IPA R4, a[0x80] pass: generic input 0 .x */
    0xe00000084ff7ff05ull, /* IPA R5, a[0x84] pass: generic input 0 .y */
    0xc0380087aff70400ull, /* TEX 2D R0..R3, R4..R5, handle word 8 (texture slot 0), mask xyzw */
    0x001f8000fc0007e0ull, /* control word */
    0xe2400fffff87000full, /* BRA to itself: the end */
    0, 0,
};

#define TG_SCENE_VS_WORDS (sizeof tg_scene_vs / 8)
#define TG_SCENE_FS_WORDS (sizeof tg_scene_fs / 8)
#define TG_PROGRAM_CONTROL 2048

/* The compute scenario's program: every invocation writes gid * 3 + 1 into
 * word gid of the buffer bound as compute storage slot 0, gid being the
 * global invocation index (work-group x * 64 + thread x; the work-group size
 * is 64 x 1 x 1, from the control section).
 *
 * Every instruction is guarded by PT. Compute code has no program header.
 * The buffer's address comes from the driver constant buffer (c[0][0x310],
 * storage slot 0's {address, size}); only its low word is offset, so the
 * buffer must not cross a 4 GiB boundary. */
static const uint64_t tg_cs_fill[] = {
    0x001f8000fc0007e0ull, /* control word */
    0xf0c800000257ff00ull, /* S2R R0, SR_CTAID.X: the work-group */
    0xf0c800000217ff01ull, /* S2R R1, SR_TID.X: the thread in it */
    0x5c18030000170002ull, /* ISCADD R2, R0, R1, 6: gid = group * 64 + thread */
    0x001f8000fc0007e0ull, /* control word */
    0x1f00000000370203ull, /* IMUL32I R3, R2, 3 */
    0x1c00000000170303ull, /* IADD32I R3, R3, 1: gid * 3 + 1 */
    0xef9500003107ff04ull, /* LDC.64 R4, c[0][0x310]: storage slot 0's address */
    0x001f8000fc0007e0ull, /* control word */
    0x5c18010000470204ull, /* ISCADD R4, R2, R4, 2: + gid * 4 */
    0xeedc200000070403ull, /* STG.E.32 [R5:R4], R3 */
    0xe2400fffff87000full, /* BRA to itself: the end */
};

/* The storage scenario's compute program: word gid of storage slot 1 takes
 * word gid of storage slot 0 times 3 plus 1 (slot 1's address at
 * c[0][0x320]). */
static const uint64_t tg_cs_step[] = {
    0x001f8000fc0007e0ull, /* control word */
    0xf0c800000257ff00ull, /* S2R R0, SR_CTAID.X */
    0xf0c800000217ff01ull, /* S2R R1, SR_TID.X */
    0x5c18030000170002ull, /* ISCADD R2, R0, R1, 6: gid */
    0x001f8000fc0007e0ull, /* control word */
    0xef9500003107ff04ull, /* LDC.64 R4, c[0][0x310]: storage slot 0 (the input) */
    0x5c18010000470204ull, /* ISCADD R4, R2, R4, 2: + gid * 4 */
    0xeed4200000070406ull, /* LDG.E.32 R6, [R5:R4] */
    0x001f8000fc0007e0ull, /* control word */
    0x1f00000000370606ull, /* IMUL32I R6, R6, 3 */
    0x1c00000000170606ull, /* IADD32I R6, R6, 1 */
    0xef9500003207ff08ull, /* LDC.64 R8, c[0][0x320]: storage slot 1 (the output) */
    0x001f8000fc0007e0ull, /* control word */
    0x5c18010000870208ull, /* ISCADD R8, R2, R8, 2: + gid * 4 */
    0xeedc200000070806ull, /* STG.E.32 [R9:R8], R6 */
    0xe2400fffff87000full, /* BRA to itself: the end */
};

/* The storage scenario's fragment program: the fragment in column x writes
 * word x of the buffer bound as fragment storage slot 0 (its address at
 * c[0][0x510]) into component x of an unsigned-integer colour target. */
static const uint64_t tg_readout_fs[] = {
    0x001f8000fc0007e0ull, /* control word */
    0xe00000070ff7ff00ull, /* IPA R0, a[0x70] pass: the fragment's x (a pixel centre) */
    0x5cb0018000070a01ull, /* F2I.U32.F32.TRUNC R1, R0: its column */
    0xef9500005107ff04ull, /* LDC.64 R4, c[0][0x510]: fragment storage slot 0 */
    0x001f8000fc0007e0ull, /* control word */
    0x5c18010000470104ull, /* ISCADD R4, R1, R4, 2: + column * 4 */
    0xeed4200000070400ull, /* LDG.E.32 R0, [R5:R4]: colour target 0 .x */
    0xe2400fffff87000full, /* BRA to itself: the end */
};

#define TG_CS_FILL_WORDS (sizeof tg_cs_fill / 8)
#define TG_CS_STEP_WORDS (sizeof tg_cs_step / 8)
#define TG_READOUT_FS_WORDS (sizeof tg_readout_fs / 8)
/* A compute program's work-group size in its control section (three words
 * at this byte). */
#define TG_CS_LOCAL_SIZE_AT 1864u
#define TG_CS_LOCAL_X 64u

static inline uint32_t tg_program_size(size_t words) { return (uint32_t)(128 + 8 * words); }

static inline void tg_put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

static inline void tg_program_bytes(uint8_t *out, const uint64_t *words, size_t n, uint32_t stage, uint32_t targets) {
  memset(out, 0, 128);
  tg_put32(out, 0x12345678u);
  tg_put32(out + 48, stage << 10);
  tg_put32(out + 120, targets);
  memcpy(out + 128, words, n * 8);
}

static inline void tg_program_control(uint8_t *out, uint32_t code_size) {
  memset(out, 0, TG_PROGRAM_CONTROL);
  tg_put32(out + 1788, 0);
  tg_put32(out + 1792, code_size);
}

/* A compute program's control section: where its code ends, as for the
 * other stages (the code hash covers the bytes up to there), and its
 * work-group size of TG_CS_LOCAL_X x 1 x 1. */
static inline void tg_compute_control(uint8_t *out, size_t words) {
  tg_program_control(out, (uint32_t)(8 * words));
  tg_put32(out + TG_CS_LOCAL_SIZE_AT, TG_CS_LOCAL_X);
  tg_put32(out + TG_CS_LOCAL_SIZE_AT + 4, 1);
  tg_put32(out + TG_CS_LOCAL_SIZE_AT + 8, 1);
}

#endif
