/*
 * Vector support of translated code: the guest's 128-bit registers seen as
 * lanes, and the lane operations that C has no operator for. Registers and
 * guest memory are read and written through memcpy, so neither alignment nor
 * the register union's type matters.
 */
#ifndef VELL_GAMELIB_SIMD_H
#define VELL_GAMELIB_SIMD_H

#include <stdint.h>
#include <string.h>

#include "cpu.h"

typedef uint8_t simd_u8x16 __attribute__((vector_size(16)));
typedef int8_t simd_s8x16 __attribute__((vector_size(16)));
typedef uint16_t simd_u16x8 __attribute__((vector_size(16)));
typedef int16_t simd_s16x8 __attribute__((vector_size(16)));
typedef uint32_t simd_u32x4 __attribute__((vector_size(16)));
typedef int32_t simd_s32x4 __attribute__((vector_size(16)));
typedef uint64_t simd_u64x2 __attribute__((vector_size(16)));
typedef float simd_f32x4 __attribute__((vector_size(16)));
typedef double simd_f64x2 __attribute__((vector_size(16)));

#define SIMD_ACCESS(type)                                                                        \
  static inline simd_##type simd_get_##type(const guest_vreg *r) {                               \
    simd_##type v;                                                                               \
    memcpy(&v, r, 16);                                                                           \
    return v;                                                                                    \
  }                                                                                              \
  static inline void simd_set_##type(guest_vreg *r, simd_##type v) { memcpy(r, &v, 16); }        \
  static inline simd_##type simd_load_##type(uint64_t addr) {                                    \
    simd_##type v;                                                                               \
    memcpy(&v, guest_ptr(addr), 16);                                                             \
    return v;                                                                                    \
  }                                                                                              \
  static inline void simd_store_##type(uint64_t addr, simd_##type v) { memcpy(guest_ptr(addr), &v, 16); }
SIMD_ACCESS(u8x16)
SIMD_ACCESS(s8x16)
SIMD_ACCESS(u16x8)
SIMD_ACCESS(s16x8)
SIMD_ACCESS(u32x4)
SIMD_ACCESS(s32x4)
SIMD_ACCESS(u64x2)
SIMD_ACCESS(f32x4)
SIMD_ACCESS(f64x2)
#undef SIMD_ACCESS

/* UQADD / UQSUB on bytes: unsigned saturation. */
static inline simd_u8x16 simd_uqadd_u8(simd_u8x16 a, simd_u8x16 b) {
  simd_u8x16 s = a + b;
  return s | (simd_u8x16)(s < a);
}
static inline simd_u8x16 simd_uqsub_u8(simd_u8x16 a, simd_u8x16 b) { return (a - b) & (simd_u8x16)(a >= b); }

/* CNT: the number of set bits in each byte. */
static inline simd_u8x16 simd_cnt_u8(simd_u8x16 a) {
  const simd_u8x16 one = a - ((a >> 1) & 0x55);
  const simd_u8x16 two = (one & 0x33) + ((one >> 2) & 0x33);
  return (two + (two >> 4)) & 0x0F;
}

#endif /* VELL_GAMELIB_SIMD_H */
