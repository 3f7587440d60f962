/*
 * Floating-point support of translated code: the guest's conversions and
 * comparisons where C's operators behave differently. A C cast from a float
 * to an integer is undefined outside the integer's range; the guest's FCVTZS
 * and FCVTZU round toward zero, saturate at the limits and turn NaN into 0.
 */
#ifndef VELL_GAMELIB_SIMD_FP_H
#define VELL_GAMELIB_SIMD_FP_H

#include <stdint.h>

#define FP_CVTZ(name, ftype, itype, lo, hi, lo_limit, hi_limit)     \
  static inline itype name(ftype x) {                              \
    if (x != x) return 0;                                          \
    if (x >= (ftype)(hi_limit)) return (hi);                       \
    if (x <= (ftype)(lo_limit)) return (lo);                       \
    return (itype)x;                                               \
  }
/* hi_limit is the first value past the largest integer (a power of two, so it
 * is exact in every float type); lo_limit the smallest integer, or -1.0 for
 * the unsigned conversions, whose results below 1 are 0. */
FP_CVTZ(fp_cvtzs_s32_f32, float, int32_t, INT32_MIN, INT32_MAX, -2147483648.0, 2147483648.0)
FP_CVTZ(fp_cvtzs_s32_f64, double, int32_t, INT32_MIN, INT32_MAX, -2147483648.0, 2147483648.0)
FP_CVTZ(fp_cvtzs_s64_f32, float, int64_t, INT64_MIN, INT64_MAX, -9223372036854775808.0, 9223372036854775808.0)
FP_CVTZ(fp_cvtzs_s64_f64, double, int64_t, INT64_MIN, INT64_MAX, -9223372036854775808.0, 9223372036854775808.0)
FP_CVTZ(fp_cvtzu_u32_f32, float, uint32_t, 0, UINT32_MAX, -1.0, 4294967296.0)
FP_CVTZ(fp_cvtzu_u32_f64, double, uint32_t, 0, UINT32_MAX, -1.0, 4294967296.0)
FP_CVTZ(fp_cvtzu_u64_f32, float, uint64_t, 0, UINT64_MAX, -1.0, 18446744073709551616.0)
FP_CVTZ(fp_cvtzu_u64_f64, double, uint64_t, 0, UINT64_MAX, -1.0, 18446744073709551616.0)
#undef FP_CVTZ

/* FMAXNM / FMINNM: a NaN against a number gives the number. */
static inline float fp_maxnm_f32(float a, float b) { return __builtin_fmaxf(a, b); }
static inline float fp_minnm_f32(float a, float b) { return __builtin_fminf(a, b); }
static inline double fp_maxnm_f64(double a, double b) { return __builtin_fmax(a, b); }
static inline double fp_minnm_f64(double a, double b) { return __builtin_fmin(a, b); }

/* FMAX / FMIN: any NaN gives the default NaN, and +0 is larger than -0. */
static inline float fp_max_f32(float a, float b) {
  if (a != a || b != b) return __builtin_nanf("");
  if (a == b) return __builtin_signbit(a) ? b : a;
  return a > b ? a : b;
}
static inline float fp_min_f32(float a, float b) {
  if (a != a || b != b) return __builtin_nanf("");
  if (a == b) return __builtin_signbit(a) ? a : b;
  return a < b ? a : b;
}

#endif /* VELL_GAMELIB_SIMD_FP_H */
