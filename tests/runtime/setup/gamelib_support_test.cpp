// The shipped helpers of translated code against the guest's rules: float to
// integer conversions that saturate and turn NaN into 0, the FMAX family's
// zero and NaN cases, and byte-lane saturation and bit counts against plain
// scalar arithmetic over every input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tools/simd.h"
#include "tools/simd_fp.h"

namespace {

const float nanf_ = std::numeric_limits<float>::quiet_NaN(), inff = std::numeric_limits<float>::infinity();
const double nan_ = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();

TEST(GamelibSupport, ConversionsSaturateLikeTheGuest) {
  // One input with the result wanted from each of the four conversions. Fractions are cut toward
  // zero, so -0.5 gives 0 even unsigned, while -3.9 gives -3 signed and clamps to 0 unsigned.
  // 2147483648 is 2^31, one past INT32_MAX: s32 saturates and the wider ranges hold it exactly.
  const struct {
    float in;
    int32_t s32;
    uint32_t u32;
    int64_t s64;
    uint64_t u64;
  } f32[] = {
      {nanf_, 0, 0, 0, 0},
      {inff, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
      {-inff, INT32_MIN, 0, INT64_MIN, 0},
      {3.9f, 3, 3, 3, 3},
      {-3.9f, -3, 0, -3, 0},
      {-0.5f, 0, 0, 0, 0},
      {2147483648.0f, INT32_MAX, 2147483648u, 2147483648ll, 2147483648ull},
      {-2147483648.0f, INT32_MIN, 0, -2147483648ll, 0},
      {4294967296.0f, INT32_MAX, UINT32_MAX, 4294967296ll, 4294967296ull},
      {9223372036854775808.0f, INT32_MAX, UINT32_MAX, INT64_MAX, 9223372036854775808ull},
      {1e30f, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
  };
  for (const auto &c : f32) {
    EXPECT_EQ(fp_cvtzs_s32_f32(c.in), c.s32) << c.in;
    EXPECT_EQ(fp_cvtzu_u32_f32(c.in), c.u32) << c.in;
    EXPECT_EQ(fp_cvtzs_s64_f32(c.in), c.s64) << c.in;
    EXPECT_EQ(fp_cvtzu_u64_f32(c.in), c.u64) << c.in;
  }
  // Doubles come closer to the limits than floats can. 9223372036854774784 is 2^63 - 1024, the
  // largest double below 2^63, and must pass through s64 unchanged; 18446744073709549568 is 2^64 -
  // 2048, the largest below 2^64, and does the same for u64. The last row, 2^64 itself, has to
  // saturate.
  const struct {
    double in;
    int32_t s32;
    uint32_t u32;
    int64_t s64;
    uint64_t u64;
  } f64[] = {
      {nan_, 0, 0, 0, 0},
      {-inf, INT32_MIN, 0, INT64_MIN, 0},
      {2147483647.9, INT32_MAX, 2147483647u, 2147483647ll, 2147483647ull},
      {-2147483648.9, INT32_MIN, 0, -2147483648ll, 0},
      {4294967295.5, INT32_MAX, UINT32_MAX, 4294967295ll, 4294967295ull},
      {9223372036854774784.0, INT32_MAX, UINT32_MAX, 9223372036854774784ll, 9223372036854774784ull},
      {18446744073709549568.0, INT32_MAX, UINT32_MAX, INT64_MAX, 18446744073709549568ull},
      {18446744073709551616.0, INT32_MAX, UINT32_MAX, INT64_MAX, UINT64_MAX},
  };
  for (const auto &c : f64) {
    EXPECT_EQ(fp_cvtzs_s32_f64(c.in), c.s32) << c.in;
    EXPECT_EQ(fp_cvtzu_u32_f64(c.in), c.u32) << c.in;
    EXPECT_EQ(fp_cvtzs_s64_f64(c.in), c.s64) << c.in;
    EXPECT_EQ(fp_cvtzu_u64_f64(c.in), c.u64) << c.in;
  }
}

TEST(GamelibSupport, MaxAndMinOfZerosAndNaNs) {
  // 0.0f and -0.0f compare equal, so EXPECT_EQ could not tell them apart; the sign bit can. Both
  // argument orders are tried because a bare comparison would pick by position.
  EXPECT_FALSE(std::signbit(fp_max_f32(0.0f, -0.0f)));
  EXPECT_FALSE(std::signbit(fp_max_f32(-0.0f, 0.0f)));
  EXPECT_TRUE(std::signbit(fp_min_f32(0.0f, -0.0f)));
  EXPECT_TRUE(std::signbit(fp_min_f32(-0.0f, 0.0f)));
  EXPECT_TRUE(std::isnan(fp_max_f32(nanf_, 1.0f)));
  EXPECT_TRUE(std::isnan(fp_min_f32(1.0f, nanf_)));
  // The nm forms return the number when one operand is NaN, where the plain forms above return
  // NaN.
  EXPECT_EQ(fp_maxnm_f32(nanf_, 1.0f), 1.0f);
  EXPECT_EQ(fp_minnm_f32(2.0f, nanf_), 2.0f);
  EXPECT_EQ(fp_maxnm_f64(nan_, -1.0), -1.0);
  EXPECT_EQ(fp_max_f32(-3.0f, 2.0f), 2.0f);
  EXPECT_EQ(fp_min_f32(-3.0f, 2.0f), -3.0f);
}

TEST(GamelibSupport, ByteLanesAgreeWithScalarArithmetic) {
  for (int a = 0; a < 256; a++) {
    simd_u8x16 va, vb;
    for (int i = 0; i < 16; i++) va[i] = uint8_t(a);
    // va holds a in all lanes while vb counts from b0 to b0 + 15, so sixteen steps cover all 256
    // values of b.
    for (int b0 = 0; b0 < 256; b0 += 16) {
      for (int i = 0; i < 16; i++) vb[i] = uint8_t(b0 + i);
      const simd_u8x16 add = simd_uqadd_u8(va, vb), sub = simd_uqsub_u8(va, vb);
      for (int i = 0; i < 16; i++) {
        const int b = b0 + i;
        // The int arithmetic can't wrap: 200 + 100 is 300 and clamps to 255, 100 - 200 is -100 and
        // clamps to 0.
        ASSERT_EQ(add[i], std::min(a + b, 255)) << a << " + " << b;
        ASSERT_EQ(sub[i], std::max(a - b, 0)) << a << " - " << b;
      }
    }
    const simd_u8x16 cnt = simd_cnt_u8(va);
    ASSERT_EQ(cnt[0], __builtin_popcount(unsigned(a))) << a;
  }
}

}  // namespace
