/* The test game's scene programs, shared by the game (which writes them
 * into its memory pool) and the build step that packs the same bytes into
 * the game's shader container (tg_shader_pack.c), so that the runtime can
 * find a program's code in the game files by its content.
 *
 * A program's bytes: a 128-byte header, then the words; its code and
 * constant data end at tg_program_size (no constants). Its control section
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

#endif
