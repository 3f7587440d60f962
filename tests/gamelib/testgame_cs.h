/* The test game's compute program: every invocation writes gid * 3 + 1 into
 * word gid of the buffer bound as compute storage slot 0, gid being the
 * global invocation index (work-group x * 64 + thread x; the work-group size
 * is 64 x 1 x 1, from the control section).
 *
 * Hand-assembled from the instruction tables (word layouts in
 * tests/runtime/nvn/maxwell_io_asm.h, written apart from the translator's
 * decoder); every instruction is guarded by PT, and every fourth word is the
 * scheduling control word of the three after it. Compute code has no
 * program header. The buffer's address comes from the driver constant
 * buffer (c[0][0x310], storage slot 0's {address, size}); only its low word
 * is offset, so the buffer must not cross a 4 GiB boundary. */
#ifndef TESTGAME_CS_H
#define TESTGAME_CS_H

#include <stdint.h>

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

/* The control section's work-group size (three words at this byte). */
#define TG_CS_LOCAL_SIZE_AT 1864u
#define TG_CS_LOCAL_X 64u

#endif
