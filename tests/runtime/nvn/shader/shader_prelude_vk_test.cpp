// The prelude's helper functions, run as GLSL on lavapipe and compared with
// C++ references written from what each helper means: bit-field extract and
// insert, byte permute, leading zeros (32 for 0), bit counts, high products,
// sign extension, NaN-aware saturate, min and max, half conversion against
// the processor's F16C instructions, half pairs, the quad swizzle add, the
// constant-buffer word macro; and the branch stacks of the pc-switch frame,
// which wrap inside their 16 entries.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nvn/shader/maxwell_emit.h"
#include "nvn/shader/shader_dialect.h"
#include "support/shader_gate.h"
#include "support/shader_kit.h"
#include "support/vk_harness.h"

namespace {

// Compiles small GLSL snippets on top of the emitted prelude text, runs them as compute shaders
// and checks the words they write against values worked out on the processor. A helper test packs
// its cases into one flat word array, hands it with a snippet to run, and walks inputs and outputs
// by the same strides. The fixture's expectations don't stop a test, so a failed compile comes
// back as an empty vector and the caller's size assertion ends it. The stack test goes another
// way: it fills a translator context by hand, finishes it into a whole shader and reads registers
// back.
class Prelude : public vkh_test {
 protected:
  // Runs `body` once per input element: it reads inp.a[i * in_stride + k]
  // and writes outp.o[i * out_stride + k]. Returns the output words.
  std::vector<uint32_t> run(const std::string &body, const std::vector<uint32_t> &in, uint32_t in_stride,
                            uint32_t out_stride, bool exact_h2f = true, const std::vector<uint32_t> *ubo = nullptr) {
    // The prelude text comes first because the body calls its functions, and the half helpers are
    // added apart so that a test can choose the exact or the native form.
    sp_buf pre{};
    glsl_prelude(&pre, false);
    glsl_prelude_half(&pre, exact_h2f);
    std::string src(pre.text, size_t(pre.len));
    sp_free(&pre);
    // One element is in_stride words, so the input size must be a multiple of it; a remainder
    // would be dropped by the division.
    const uint32_t n = uint32_t(in.size() / in_stride);
    src += "layout(local_size_x = 64) in;\n"
           "layout(std430, set = 0, binding = 0) readonly buffer In { uint a[]; } inp;\n"
           "layout(std430, set = 0, binding = 1) buffer Out { uint o[]; } outp;\n";
    // Four uvec4 elements make 64 bytes, which is why a caller's ubo must hold at least 16 words:
    // that many bytes are copied from it below.
    if (ubo) src += "layout(std140, set = 0, binding = 2) uniform U { uvec4 cbx[4]; };\n";
    // Whole groups of 64 are dispatched, so invocations past the last element must return before
    // they touch the buffers. With 11 elements one group runs and 53 invocations leave here.
    src += "void main() { uint i = gl_GlobalInvocationID.x; if (i >= " + std::to_string(n) + "u) return;\n" + body +
           "\n}\n";
    std::vector<uint32_t> spirv;
    std::string err;
    EXPECT_TRUE(shader_gate_compile(src, 5, spirv, err)) << err;
    if (spirv.empty()) return {};
    vkh_buffer bin, bout, bu;
    EXPECT_TRUE(vkh_buffer_create(vk, in.size() * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, bin, err)) << err;
    EXPECT_TRUE(vkh_buffer_create(vk, size_t(n) * out_stride * 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, bout, err))
        << err;
    memcpy(bin.mapped, in.data(), in.size() * 4);
    // The fill makes an output word that the body never wrote read as 0xCDCDCDCD, where zeroed
    // memory could pass for a right answer of 0.
    memset(bout.mapped, 0xCD, size_t(n) * out_stride * 4);
    std::vector<vkh_binding> b = {vkh_storage_buffer(bin), vkh_storage_buffer(bout)};
    if (ubo) {
      EXPECT_TRUE(vkh_buffer_create(vk, 64, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, bu, err)) << err;
      memcpy(bu.mapped, ubo->data(), 64);
      b.push_back(vkh_uniform_buffer(bu));
    }
    // The group count is rounded up: 64 elements take one group, 65 take two.
    EXPECT_TRUE(vkh_run_compute(vk, spirv.data(), spirv.size() * 4, b, nullptr, 0, (n + 63) / 64, 1, 1, err)) << err;
    // The words are copied out while the buffer is still mapped, ahead of the destroy calls.
    std::vector<uint32_t> out(static_cast<uint32_t *>(bout.mapped), static_cast<uint32_t *>(bout.mapped) + n * out_stride);
    vkh_buffer_destroy(vk, bin);
    vkh_buffer_destroy(vk, bout);
    if (ubo) vkh_buffer_destroy(vk, bu);
    return out;
  }
};

// A shift by 32 is undefined in C++, so a full-width field gets its mask without one. Length 0
// gives 0, length 8 gives 0xFF.
uint32_t field_mask(uint32_t len) { return len >= 32 ? ~0u : (1u << len) - 1; }

// Bit-field extract and insert with a control word: position bits 0..7,
// length bits 8..15, the rest ignored.
uint32_t bfe_u_ref(uint32_t v, uint32_t ctl) {
  uint32_t p = ctl & 0xFF, l = (ctl >> 8) & 0xFF;
  if (l == 0 || p >= 32) return 0;
  // The field is cut at bit 31. This subtraction can't wrap, because positions from 32 up have
  // already returned. Position 4, length 8 of 0xDEADBEEF gives 0xEE; position 31, length 8 is cut
  // to one bit.
  if (l > 32 - p) l = 32 - p;
  return (v >> p) & field_mask(l);
}
uint32_t bfe_s_ref(uint32_t v, uint32_t ctl) {
  uint32_t p = ctl & 0xFF, l = (ctl >> 8) & 0xFF;
  if (l == 0) return 0;
  // Past the end of the word the signed form yields copies of bit 31, unlike the unsigned form's
  // 0. The length test comes first, so length 0 still gives 0 here.
  if (p >= 32) return int32_t(v) < 0 ? ~0u : 0u;
  if (l > 32 - p) l = 32 - p;
  const uint32_t x = (v >> p) & field_mask(l);
  // The field's top bit fills everything above it: 0xEE of length 8 becomes 0xFFFFFFEE. When the
  // field was cut at the word's end, that top bit is bit 31 of v.
  return (x >> (l - 1)) & 1 ? x | ~field_mask(l) : x;
}
uint32_t bfi_ref(uint32_t ins, uint32_t ctl, uint32_t base) {
  uint32_t p = ctl & 0xFF, l = (ctl >> 8) & 0xFF;
  // An empty field or one that starts past the word leaves base as it was.
  if (l == 0 || p >= 32) return base;
  if (l > 32 - p) l = 32 - p;
  // Position 4 and length 8 give the mask 0xFF0, so ins 0x12345678 puts 0x780 into those bits and
  // base keeps the rest.
  const uint32_t m = field_mask(l) << p;
  return (base & ~m) | ((ins << p) & m);
}

TEST_F(Prelude, BitFieldExtractAndInsert) {
  const uint32_t values[] = {0, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0xDEADBEEFu, 0x12345678u, 1};
  const uint32_t positions[] = {0, 1, 4, 15, 16, 31, 32, 33, 200, 255};
  const uint32_t lengths[] = {0, 1, 7, 8, 16, 31, 32, 33, 255};
  std::vector<uint32_t> in;
  // The control words carry 0xA5A5 in their upper half, so a helper that failed to mask the length
  // to its eight bits would give different results.
  for (uint32_t v : values)
    for (uint32_t p : positions)
      for (uint32_t l : lengths) in.insert(in.end(), {v, p | l << 8 | 0xA5A50000u, 0x5A5A5A5Au ^ v});
  std::vector<uint32_t> out = run(
      "uint v = inp.a[i * 3u], c = inp.a[i * 3u + 1u], b = inp.a[i * 3u + 2u];\n"
      "outp.o[i * 3u] = bfe_u(v, c); outp.o[i * 3u + 1u] = bfe_s(v, c); outp.o[i * 3u + 2u] = bfi(v, c, b);",
      in, 3, 3);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size() / 3; i++) {
    const uint32_t v = in[3 * i], c = in[3 * i + 1], b = in[3 * i + 2];
    SCOPED_TRACE(testing::Message() << std::hex << "v " << v << " ctl " << c);
    EXPECT_EQ(out[3 * i], bfe_u_ref(v, c));
    EXPECT_EQ(out[3 * i + 1], bfe_s_ref(v, c));
    EXPECT_EQ(out[3 * i + 2], bfi_ref(v, c, b));
  }
}

TEST_F(Prelude, BytePermute) {
  // A fixed seed gives the same selectors on each run, so a failure can be repeated.
  std::mt19937 rng(31);
  std::vector<uint32_t> in;
  // Every single selector nibble in every position, over bytes of both
  // signs, then random selectors.
  for (uint32_t pos = 0; pos < 4; pos++)
    for (uint32_t k = 0; k < 16; k++) {
      // The XOR runs one nibble through all 16 values while the others keep picking their own
      // byte. For position 1 and k 9 the nibble becomes 8, byte 0 with sign fill. Here the byte
      // values 00, 11 to 77 show which byte was picked; their top bits are all clear, so the next
      // case supplies set ones.
      in.insert(in.end(), {0x33221100u, 0x77665544u, 0x76543210u ^ (k << (4 * pos))});
      in.insert(in.end(), {0xB322F180u, 0x7FE655C4u, 0x76543210u ^ (k << (4 * pos))});
    }
  for (int i = 0; i < 2000; i++) in.insert(in.end(), {uint32_t(rng()), uint32_t(rng()), uint32_t(rng())});
  std::vector<uint32_t> out = run("outp.o[i] = prmt(inp.a[i * 3u], inp.a[i * 3u + 1u], inp.a[i * 3u + 2u]);", in, 3, 1);
  ASSERT_EQ(out.size(), in.size() / 3);
  for (size_t i = 0; i < out.size(); i++) {
    // The second operand is the upper word, so selector values 4 to 7 pick its bytes.
    const uint64_t pair = uint64_t(in[3 * i + 1]) << 32 | in[3 * i];
    uint32_t want = 0;
    for (int b = 0; b < 4; b++) {
      // Bit 3 of a selector nibble replicates the picked byte's sign.
      const uint32_t n = (in[3 * i + 2] >> (4 * b)) & 15, byte = uint32_t(pair >> (8 * (n & 7))) & 0xFF;
      want |= (n & 8 ? (byte & 0x80 ? 0xFFu : 0u) : byte) << (8 * b);
    }
    EXPECT_EQ(out[i], want) << std::hex << in[3 * i] << " " << in[3 * i + 1] << " sel " << in[3 * i + 2];
  }
}

TEST_F(Prelude, CountsProductsAndSignExtension) {
  std::mt19937 rng(7);
  std::vector<uint32_t> in = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x00010000u, 0xFFFF8000u, 0x80u};
  // The random shift spreads the leading-zero counts; unshifted, half of the random words would
  // start with a set bit.
  for (int i = 0; i < 500; i++) in.push_back(uint32_t(rng()) >> (rng() % 32));
  std::vector<uint32_t> partner(in.rbegin(), in.rend());
  std::vector<uint32_t> pairs;
  for (size_t i = 0; i < in.size(); i++) pairs.insert(pairs.end(), {in[i], partner[i]});
  std::vector<uint32_t> out = run(
      "uint x = inp.a[i * 2u], y = inp.a[i * 2u + 1u];\n"
      "outp.o[i * 6u] = clz(x); outp.o[i * 6u + 1u] = popcount(x); outp.o[i * 6u + 2u] = mulhi(x, y);\n"
      "outp.o[i * 6u + 3u] = uint(mulhi(int(x), int(y))); outp.o[i * 6u + 4u] = uint(sx8(x));\n"
      "outp.o[i * 6u + 5u] = uint(sx16(x));",
      pairs, 2, 6);
  ASSERT_EQ(out.size(), in.size() * 6);
  for (size_t i = 0; i < in.size(); i++) {
    const uint32_t x = in[i], y = partner[i];
    SCOPED_TRACE(testing::Message() << std::hex << x << " " << y);
    // __builtin_clz is undefined for 0, so that case is spelled out.
    EXPECT_EQ(out[6 * i], x ? uint32_t(__builtin_clz(x)) : 32u);
    EXPECT_EQ(out[6 * i + 1], uint32_t(__builtin_popcount(x)));
    EXPECT_EQ(out[6 * i + 2], uint32_t((uint64_t(x) * y) >> 32));
    // The product is formed in signed 64 bits, and only then is its upper word taken. For two
    // words of 0xFFFFFFFF this is -1 times -1, upper word 0, where the unsigned product above
    // gives 0xFFFFFFFE.
    EXPECT_EQ(out[6 * i + 3], uint32_t(uint64_t(int64_t(int32_t(x)) * int32_t(y)) >> 32));
    EXPECT_EQ(out[6 * i + 4], uint32_t(int32_t(int8_t(x & 0xFF))));
    EXPECT_EQ(out[6 * i + 5], uint32_t(int32_t(int16_t(x & 0xFFFF))));
  }
}

// Copying the bytes keeps the exact pattern, which the half tests need to compare NaN payloads and
// the sign of zero.
uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
float flt(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

TEST_F(Prelude, NaNAwareSaturateMinAndMax) {
  const float nan = std::nanf(""), inf = INFINITY;
  const float values[] = {nan, -inf, inf, -0.0f, 0.0f, 0.25f, 1.0f, 1.5f, -2.0f, 0.999999f, 1e30f, -1e-30f};
  std::vector<uint32_t> in;
  for (float a : values)
    for (float b : values) in.insert(in.end(), {bits(a), bits(b)});
  std::vector<uint32_t> out = run(
      "float a = uintBitsToFloat(inp.a[i * 2u]), b = uintBitsToFloat(inp.a[i * 2u + 1u]);\n"
      "outp.o[i * 4u] = floatBitsToUint(saturate(a));\n"
      "outp.o[i * 4u + 1u] = floatBitsToUint(fmin(a, b)); outp.o[i * 4u + 2u] = floatBitsToUint(fmax(a, b));\n"
      "vec2 s = saturate(vec2(a, b)); outp.o[i * 4u + 3u] = floatBitsToUint(s.y);",
      in, 2, 4);
  ASSERT_EQ(out.size(), in.size() * 2);
  // NaN never equals itself, so a wanted NaN accepts any NaN. The == treats -0 and +0 as equal, so
  // the sign of a zero result isn't checked here.
  auto same = [](float got, float want) { return std::isnan(want) ? std::isnan(got) : got == want; };
  for (size_t i = 0; i < in.size() / 2; i++) {
    const float a = flt(in[2 * i]), b = flt(in[2 * i + 1]);
    SCOPED_TRACE(testing::Message() << a << " " << b);
    // NaN has to be caught first: std::max and std::min return their first argument when a
    // comparison with NaN is false, so it would pass through the clamp.
    const float sat = std::isnan(a) ? 0.0f : std::min(std::max(a, 0.0f), 1.0f);
    // The vector overload is checked through its second component, so a version that copied the
    // first one into both would fail.
    const float sat_b = std::isnan(b) ? 0.0f : std::min(std::max(b, 0.0f), 1.0f);
    EXPECT_TRUE(same(flt(out[4 * i]), sat)) << flt(out[4 * i]);
    EXPECT_FALSE(std::isnan(flt(out[4 * i])));
    // IEEE minNum and maxNum: a NaN operand gives the other one.
    EXPECT_TRUE(same(flt(out[4 * i + 1]), std::fmin(a, b))) << flt(out[4 * i + 1]);
    EXPECT_TRUE(same(flt(out[4 * i + 2]), std::fmax(a, b))) << flt(out[4 * i + 2]);
    EXPECT_TRUE(same(flt(out[4 * i + 3]), sat_b));
  }
}

// The target attribute enables the F16C intrinsic for this function alone, without a flag for the
// whole file; the processor that runs the test must still support it.
__attribute__((target("f16c"))) float f16c_to_float(uint16_t h) { return _cvtsh_ss(h); }
// The immediate 0 selects rounding to nearest, ties to even.
__attribute__((target("f16c"))) uint16_t f16c_to_half(float f) { return uint16_t(_cvtss_sh(f, 0)); }

TEST_F(Prelude, ExactHalfConversionMatchesF16C) {
  std::vector<uint32_t> in(65536);
  // The upper half is the complement of the lower, so both components of unpack_h2 see every half
  // value and a swap of the two shows up. Half 0x3C00 travels with 0xC3FF.
  for (uint32_t h = 0; h < 65536; h++) in[h] = h | (h ^ 0xFFFFu) << 16;
  std::vector<uint32_t> out = run(
      "uint v = inp.a[i]; vec2 p = unpack_h2(v);\n"
      "outp.o[i * 3u] = floatBitsToUint(h2f(v & 0xFFFFu)); outp.o[i * 3u + 1u] = floatBitsToUint(p.x);\n"
      "outp.o[i * 3u + 2u] = floatBitsToUint(p.y);",
      in, 1, 3);
  ASSERT_EQ(out.size(), in.size() * 3);
  int nan_quieted = 0;
  for (uint32_t h = 0; h < 65536; h++) {
    const uint32_t want = bits(f16c_to_float(uint16_t(h)));
    const uint32_t got = out[3 * h];
    if (got != want) {
      // F16C quiets a signalling NaN; the exact form keeps its payload.
      const bool nan = std::isnan(flt(want));
      // Bit 22 is the quiet bit of a float. Half 0x7C01 gives 0x7F802000 in the exact form and
      // 0x7FC02000 from the processor, which differ in that bit alone.
      EXPECT_TRUE(nan && (got | 0x400000u) == want) << std::hex << "half " << h << " got " << got << " want " << want;
      nan_quieted += nan;
    }
    EXPECT_EQ(out[3 * h + 1], got);
    const uint32_t hi = bits(f16c_to_float(uint16_t(h ^ 0xFFFF)));
    // NaNs are left out for the upper half, since their payload may differ in the quiet bit as
    // above.
    if (!std::isnan(flt(hi))) EXPECT_EQ(out[3 * h + 2], hi) << std::hex << (h ^ 0xFFFF);
  }
  // A signalling half NaN has a mantissa of 1 to 511, with either sign, which makes 1022. The
  // count also fails if the shader quiets them itself, as there would then be no differences.
  EXPECT_EQ(nan_quieted, 2 * 511) << "only the signalling NaNs differ";
}

TEST_F(Prelude, NativeHalfConversionAgreesOnEveryNumber) {
  std::vector<uint32_t> in(65536);
  for (uint32_t h = 0; h < 65536; h++) in[h] = h;
  std::vector<uint32_t> out = run("outp.o[i] = floatBitsToUint(h2f(inp.a[i]));", in, 1, 1, false);
  ASSERT_EQ(out.size(), in.size());
  for (uint32_t h = 0; h < 65536; h++) {
    const float want = f16c_to_float(uint16_t(h));
    // The native form needs only to give some NaN for a NaN; numbers, subnormals and both zeros
    // must match bit for bit.
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(flt(out[h])));
    else
      EXPECT_EQ(out[h], bits(want)) << std::hex << h;
  }
}

TEST_F(Prelude, HalfPairOperandsAndPacking) {
  // Halves that convert exactly both ways.
  const uint16_t lo = 0x3C00 /* 1.0 */, hi = 0xC500 /* -5.0 */;
  const uint32_t v = uint32_t(hi) << 16 | lo;
  const uint32_t old = 0xAAAABBBBu;
  std::vector<uint32_t> in;
  for (uint32_t swz = 0; swz < 4; swz++)
    for (uint32_t merge = 0; merge < 4; merge++) in.insert(in.end(), {v, swz, merge, old});
  std::vector<uint32_t> out = run(
      "vec2 h = hx(inp.a[i * 4u], inp.a[i * 4u + 1u]);\n"
      "outp.o[i * 3u] = floatBitsToUint(h.x); outp.o[i * 3u + 1u] = floatBitsToUint(h.y);\n"
      "outp.o[i * 3u + 2u] = hpack(h * 2.0f, inp.a[i * 4u + 2u], inp.a[i * 4u + 3u]);",
      in, 4, 3);
  ASSERT_EQ(out.size(), in.size() / 4 * 3);
  for (size_t i = 0; i < in.size() / 4; i++) {
    const uint32_t swz = in[4 * i + 1], merge = in[4 * i + 2];
    float x = f16c_to_float(lo), y = f16c_to_float(hi);
    // Swizzle 0 keeps low and high apart as 1.0 and -5.0. Swizzle 1 reads the whole word
    // 0xC5003C00 as one float, -2051.75, and 2 and 3 repeat the low or the high half.
    if (swz == 1) x = y = flt(v);
    if (swz == 2) y = x;
    if (swz == 3) x = y;
    EXPECT_EQ(out[3 * i], bits(x)) << "swizzle " << swz;
    EXPECT_EQ(out[3 * i + 1], bits(y)) << "swizzle " << swz;
    const uint32_t packed = uint32_t(f16c_to_half(2 * y)) << 16 | f16c_to_half(2 * x);
    uint32_t want = packed;
    // Merge 1 stores the first component as a full float and drops the second. With swizzle 0 the
    // packed word is 0xC9004000 (2.0 and -10.0), so merge 2 gives 0xAAAA4000 and merge 3 gives
    // 0xC900BBBB.
    if (merge == 1) want = bits(2 * x);
    if (merge == 2) want = (old & 0xFFFF0000u) | (packed & 0xFFFFu);
    if (merge == 3) want = (old & 0xFFFFu) | (packed & 0xFFFF0000u);
    // Doubled it is -4103.5, while halves of that size are 4 apart, so the result would depend on
    // rounding.
    if (swz == 1 && merge != 1) continue;  // 2 x (the whole word as a float) does not convert exactly
    EXPECT_EQ(out[3 * i + 2], want) << std::hex << "swizzle " << swz << " merge " << merge;
  }
}

TEST_F(Prelude, QuadSwizzleAdd) {
  std::vector<uint32_t> in;
  for (uint32_t swz = 0; swz < 256; swz++)
    for (uint32_t lane = 0; lane < 8; lane++) in.insert(in.end(), {swz, lane});
  std::vector<uint32_t> out =
      run("outp.o[i] = floatBitsToUint(fswzadd(3.0f, 5.0f, inp.a[i * 2u], inp.a[i * 2u + 1u]));", in, 2, 1);
  ASSERT_EQ(out.size(), in.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    // Each lane owns two bits of the swizzle, and lanes 4 to 7 repeat 0 to 3. Swizzle 0xE4 with
    // lane 6 takes bits 4 and 5, mode 2.
    const uint32_t m = (in[2 * i] >> ((in[2 * i + 1] & 3) * 2)) & 3;
    // With 3 and 5 the modes 0 to 3 give 8, 2, -2 and 5, all different, so no mode can pass for
    // another.
    const float want = 3.0f * (m == 1 ? -1.0f : m == 3 ? 0.0f : 1.0f) + 5.0f * (m == 2 ? -1.0f : 1.0f);
    EXPECT_EQ(flt(out[i]), want) << "swizzle " << in[2 * i] << " lane " << in[2 * i + 1];
  }
}

TEST_F(Prelude, ConstantWordMacroStopsAtTheLastElement) {
  std::vector<uint32_t> cb(16);
  for (uint32_t k = 0; k < 16; k++) cb[k] = 0x100 + k;
  const std::vector<uint32_t> offsets = {0, 4, 8, 12, 16, 36, 60, 64, 100, 0xFFFFFFF0u, 0xFFFFFFFCu};
  std::vector<uint32_t> out = run("outp.o[i] = cbr(cbx, inp.a[i]);", offsets, 1, 1, true, &cb);
  ASSERT_EQ(out.size(), offsets.size());
  for (size_t i = 0; i < offsets.size(); i++) {
    uint32_t element = offsets[i] >> 4;
    // Only the element is clamped; the word inside it still comes from offset bits 2 and 3. Offset
    // 100 is element 6, word 1, so it reads element 3, word 1, which holds 0x10D.
    if (element > 3) element = 3;
    EXPECT_EQ(out[i], cb[element * 4 + ((offsets[i] >> 2) & 3)]) << offsets[i];
  }
}

// The pc-switch frame with 17 pushes on one stack, then pops until the 20th:
// the stack is a ring of 16 entries, so the pops read pushes 17, 16, ..., 2,
// then 17 again (the wrapped slot 0), then the slot the counter wrapped to.
class Stacks : public Prelude {};

std::vector<uint32_t> expected_pops() {
  // Push k (1..17) stored target 0x100 + 8k at slot (k - 1) & 15.
  std::vector<uint32_t> slots(16);
  // Push 17 lands on slot 0 and replaces push 1, which no pop can return any more.
  for (uint32_t k = 1; k <= 17; k++) slots[(k - 1) & 15] = 0x100 + 8 * k;
  std::vector<uint32_t> pops;
  uint32_t n = 17;
  // The counter is unsigned, so the 18th pop takes it from 0 to 0xFFFFFFFF, whose low four bits
  // name slot 15. The last three pops therefore read pushes 16, 15 and 14.
  for (int i = 0; i < 20; i++) pops.push_back(slots[(--n) & 15]);
  return pops;
}

TEST_F(Stacks, OverflowAndEmptyPopsStayInsideTheSixteenEntries) {
  for (int vars : {0, 1}) {
    // The expected registers don't depend on this setting, so both values must give the same pops.
    // It is set before any code is generated.
    maxwell_glsl_stack_vars = vars;
    maxwell_ctx *ctx = maxwell_ctx_new(MAXWELL_STAGE_CS, nullptr);
    // The hand-written text names r1, r2 and r3 directly, so they are marked as used by hand, r3
    // further down but still before glsl_finish.
    ctx->reg_used[1] = ctx->reg_used[2] = 1;
    sp(&ctx->body, "  case 8u:\n");
    // The targets run from 0x108 to 0x188 and so can't collide with the cases 8 and 16 that hold
    // the pushes and the pop.
    for (uint32_t k = 1; k <= 17; k++) stack_push(ctx, "ssy", 0x100 + 8 * k);
    sp(&ctx->body, "    pc = 16u; continue;\n  case 16u:\n");
    stack_pop(ctx, "ssy", 0, 16);
    // Every pushed target records itself in r1 (one hex digit per pop,
    // low bits first is not enough for 20 pops, so r1 and r2 share them)
    // and returns to the pop until 20 pops were made.
    for (uint32_t k = 1; k <= 17; k++)
      sp(&ctx->body,
         "  case %uu:\n    if (r2 < 10u) r1 = r1 * 18u + %uu; else r3 = r3 * 18u + %uu;\n"
         "    r2 = r2 + 1u; if (r2 == 20u) { exit_now = true; break; } pc = 16u; continue;\n",
         0x100 + 8 * k, k, k);
    ctx->reg_used[3] = 1;
    maxwell_result *r = glsl_finish(ctx, true);
    ASSERT_NE(r->glsl, nullptr) << r->error;
    shk_compute c;
    c.cs.result = r;
    // The captured values follow this order, so index 1 is the pop count in r2 and index 2 is r3.
    c.capture = {1, 2, 3};
    std::string err;
    ASSERT_TRUE(shk_run_compute(vk, c, err)) << err;
    ASSERT_EQ(c.captured.size(), 3u);
    EXPECT_EQ(c.captured[1], 20u);
    // Ten base-18 digits overflow 32 bits. The reference uses uint32_t so that it wraps just as
    // the shader's uint does.
    uint32_t r1 = 0, r3 = 0;
    const std::vector<uint32_t> pops = expected_pops();
    for (int i = 0; i < 20; i++) {
      const uint32_t k = (pops[size_t(i)] - 0x100) / 8;
      if (i < 10)
        r1 = r1 * 18 + k;
      else
        r3 = r3 * 18 + k;
    }
    EXPECT_EQ(c.captured[0], r1) << "variables " << vars;
    EXPECT_EQ(c.captured[2], r3) << "variables " << vars;
    maxwell_free(r);
  }
  // The setting is a global, so it goes back to 0 for the tests that follow in this process.
  maxwell_glsl_stack_vars = 0;
}

}  // namespace
