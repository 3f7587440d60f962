// Rewriting the shader-body dialect into GLSL, and the GLSL of its helpers.
#include "nvn/shader/shader_dialect.h"

#include <cstring>

namespace {

// The replacement is pasted as text, so it may be a whole expression such as uint(gl_VertexIndex).
struct map_pair {
  const char *from;
  const char *to;
};

// Whole identifiers only.
const map_pair kRewriteMap[] = {
    {"float2", "vec2"},   {"float3", "vec3"},     {"float4", "vec4"},
    {"int2", "ivec2"},    {"int3", "ivec3"},      {"int4", "ivec4"},
    {"uint2", "uvec2"},   {"uint3", "uvec3"},     {"uint4", "uvec4"},
    {"bool2", "bvec2"},   {"ulong", "uint64_t"},  {"long", "int64_t"},
    {"rsqrt", "inversesqrt"}, {"rint", "roundEven"}, {"front_facing", "gl_FrontFacing"},
    {"point_coord", "gl_PointCoord"}, {"lane", "gl_SubgroupInvocationID"},
    {"vid", "uint(gl_VertexIndex)"}, {"iid", "uint(gl_InstanceIndex)"},
};

inline bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool ident_char(char c) { return ident_start(c) || digit(c); }

// The identifier is a slice of the input without a terminator, so the lengths must agree before
// the bytes are compared.
bool is(const char *id, int64_t n, const char *word) {
  return int64_t(strlen(word)) == n && memcmp(id, word, size_t(n)) == 0;
}

}  // namespace

// One pass from left to right: each branch takes a token at i, appends its result to out and moves
// i past it. Replacement text is not scanned again, so a mapped name can't be mapped twice. On
// failure out keeps what was written before the bad token.
bool glsl_rewrite(maxwell_ctx *ctx, const char *in, int64_t len, sp_buf *out) {
  const bool fs = ctx->stage == MAXWELL_STAGE_FS;
  const bool cs = ctx->stage == MAXWELL_STAGE_CS;
  int64_t i = 0;
  auto copy = [&](int64_t from, int64_t to) { sp_raw(out, in + from, to - from); };
  auto put = [&](const char *s) { sp_raw(out, s, int64_t(strlen(s))); };
  while (i < len) {
    const char c = in[i];
    if (c == '/' && i + 1 < len && in[i + 1] == '/') {
      int64_t j = i;
      while (j < len && in[j] != '\n') j++;
      // The line end is left for the next turn, which copies it as an ordinary character.
      copy(i, j);
      i = j;
      continue;
    }
    if (c == '/' && i + 1 < len && in[i + 1] == '*') {
      int64_t j = i + 2;
      while (j + 1 < len && !(in[j] == '*' && in[j + 1] == '/')) j++;
      j = j + 1 < len ? j + 2 : len;
      copy(i, j);
      i = j;
      continue;
    }
    // Takes letters along with the digits, so that the tail of 0x1F or 2u is not read as an
    // identifier. In 1e-5 the token ends at the sign, and the sign and the 5 are then copied by
    // later turns, which gives the same text.
    if (digit(c)) {
      int64_t j = i + 1;
      while (j < len && (ident_char(in[j]) || in[j] == '.')) j++;
      copy(i, j);
      i = j;
      continue;
    }
    if (!ident_start(c)) {
      copy(i, i + 1);
      i++;
      continue;
    }
    int64_t j = i + 1;
    while (j < len && ident_char(in[j])) j++;
    const char *id = in + i;
    const int64_t n = j - i;
    // A name straight after a dot is a member or a swizzle and stays as it is, even when it is
    // spelled like a mapped word. The words matched below are all shorter than 64 characters, so
    // longer names are copied at once.
    if (n > 63 || (i > 0 && in[i - 1] == '.')) {
      copy(i, j);
      i = j;
      continue;
    }
    // Must come before the table lookup, which would turn lane into gl_SubgroupInvocationID. Here
    // the lane is the pixel's place in its 2x2 quad, x in bit 0 and y in bit 1: pixel (5, 2) gives
    // 1 and pixel (4, 3) gives 2.
    if (fs && maxwell_glsl_quad_deriv && is(id, n, "lane")) {
      put("uint((int(gl_FragCoord.x) & 1) | ((int(gl_FragCoord.y) & 1) << 1))");
      i = j;
      continue;
    }
    // Only the name and the type in angle brackets are replaced: as_type<float>(r3) becomes
    // as_f(r3), and the argument passes through the loop like other text. No space is accepted
    // around the brackets or the type. The half2 form calls unpack_h2, which glsl_prelude_half
    // defines.
    if (is(id, n, "as_type")) {
      if (j >= len || in[j] != '<') {
        fail(ctx, "glsl: bad as_type");
        return false;
      }
      int64_t t = j + 1, e = t;
      while (e < len && ident_char(in[e])) e++;
      if (e >= len || in[e] != '>') {
        fail(ctx, "glsl: bad as_type");
        return false;
      }
      const char *type = in + t;
      const int64_t tn = e - t;
      const char *fn = is(type, tn, "int")     ? "as_i"
                       : is(type, tn, "uint")  ? "as_u"
                       : is(type, tn, "float") ? "as_f"
                       : is(type, tn, "half2") ? "unpack_h2"
                                               : nullptr;
      if (!fn) {
        fail(ctx, "glsl: as_type<%.*s>", int(tn), type);
        return false;
      }
      put(fn);
      i = e + 1;
      continue;
    }
    // Drops the structure prefix, as the member becomes a global name: out.color turns into color,
    // while pos and psize become built-ins. A swizzle after the member, as in out.pos.xy, is left
    // for later turns and copied. A bare in or out without a dot falls through and stays a GLSL
    // qualifier.
    if ((is(id, n, "out") || is(id, n, "in")) && j + 1 < len && in[j] == '.' && ident_start(in[j + 1])) {
      int64_t m = j + 1, me = m;
      while (me < len && ident_char(in[me])) me++;
      const char *member = in + m;
      const int64_t mn = me - m;
      if (is(member, mn, "pos"))
        put(fs ? "gl_FragCoord" : "gl_Position");
      else if (is(member, mn, "psize"))
        put("gl_PointSize");
      else
        copy(m, me);
      i = me;
      continue;
    }
    // Only the cast form is replaced, and the parenthesis stays in place for the helper call. The
    // length tells the two words apart, 4 for char and 5 for short. For example, char(200) becomes
    // sx8(200), which gives -56.
    if ((is(id, n, "char") || is(id, n, "short")) && j < len && in[j] == '(') {
      put(n == 4 ? "sx8" : "sx16");
      i = j;
      continue;
    }
    if (is(id, n, "tid") || is(id, n, "ctaid")) {
      // Length 3 is tid, otherwise it is ctaid. Outside compute the built-ins do not exist, so a
      // zero vector stands in and the text still compiles.
      put(!cs ? "uvec3(0u)" : n == 3 ? "gl_LocalInvocationID" : "gl_WorkGroupID");
      i = j;
      continue;
    }
    // An r followed by one to four digits is a register and must lie in r0 to r255, so r256 fails
    // the rewrite. Names such as rint and rsqrt also begin with r but are not all digits, and go
    // on to the table.
    if (id[0] == 'r' && n >= 2 && n <= 5) {
      bool all_digits = true;
      for (int64_t k = 1; k < n; k++) all_digits = all_digits && digit(id[k]);
      int value = 0;
      for (int64_t k = 1; all_digits && k < n; k++) value = value * 10 + (id[k] - '0');
      if (all_digits && value >= 256) {
        fail(ctx, "register %.*s out of range", int(n), id);
        return false;
      }
    }
    const char *mapped = nullptr;
    for (const map_pair &p : kRewriteMap) {
      if (is(id, n, p.from)) {
        mapped = p.to;
        break;
      }
    }
    if (mapped)
      put(mapped);
    else
      copy(i, j);
    i = j;
  }
  return true;
}

// Must be written before the other preludes, because GLSL wants the version line first and the
// extension lines ahead of other code.
void glsl_prelude(sp_buf *out, bool buffer_reference) {
  sp(out, "#version 460\n");
  if (buffer_reference) sp(out, "#extension GL_EXT_buffer_reference : require\n");
  // cbr takes a byte offset: 20 selects vector 1, component 1. clz of 0 gives 32, since findMSB
  // returns -1. The bit-field helpers cut the length at bit 31, so control 0x0808 on 0x12345678
  // extracts 0x56. In fswzadd the lane picks two bits of swz: 0 gives a + b, 1 gives b - a, 2
  // gives a - b and 3 gives b. rsc scales pixel centres, so 5 at scale 0.5 becomes 2; uvs limits
  // the coordinate to 1 before scaling, so that it can't leave the scaled part.
  sp(out,
     "#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require\n"
     "#extension GL_KHR_shader_subgroup_basic : require\n"
     "#extension GL_KHR_shader_subgroup_shuffle : require\n"
     "#extension GL_KHR_shader_subgroup_shuffle_relative : require\n"
     // Compares with a level on array and cube samplers, and with a bias on
     // array samplers, have no core GLSL function; these helpers emit the
     // SPIR-V sampling instructions themselves (89: implicit level with the
     // Bias operand 0x1, 90: explicit level with the Lod operand 0x2), so
     // compilers without GL_EXT_texture_shadow_lod take them as well.
     "#extension GL_EXT_spirv_intrinsics : require\n"
     "spirv_instruction(id = 90) float mx_dref_lod(sampler2DArrayShadow s, vec3 p, float ref, spirv_literal int "
     "operands, float lod);\n"
     "spirv_instruction(id = 90) float mx_dref_lod(samplerCubeShadow s, vec3 p, float ref, spirv_literal int "
     "operands, float lod);\n"
     "spirv_instruction(id = 90) float mx_dref_lod(samplerCubeArrayShadow s, vec4 p, float ref, spirv_literal int "
     "operands, float lod);\n"
     "spirv_instruction(id = 89) float mx_dref_bias(sampler2DArrayShadow s, vec3 p, float ref, spirv_literal int "
     "operands, float bias);\n"
     "spirv_instruction(id = 89) float mx_dref_bias(samplerCubeArrayShadow s, vec4 p, float ref, spirv_literal int "
     "operands, float bias);\n"
     "#define textureLodCompare(s, p, ref, lod) mx_dref_lod(s, p, ref, 2, lod)\n"
     "#define textureBiasCompare(s, p, ref, bias) mx_dref_bias(s, p, ref, 1, bias)\n"
     // The last element answers offsets past the end of the buffer.
     "#define cbr(cb, off) cb[min(uint(off) >> 4, uint(cb.length()) - 1u)][(uint(off) >> 2) & 3u]\n"
     "uint as_u(uint x) { return x; }\n"
     "uint as_u(int x) { return uint(x); }\n"
     "uint as_u(float x) { return floatBitsToUint(x); }\n"
     "uvec2 as_u(vec2 x) { return floatBitsToUint(x); }\n"
     "uvec4 as_u(vec4 x) { return floatBitsToUint(x); }\n"
     "float as_f(float x) { return x; }\n"
     "float as_f(uint x) { return uintBitsToFloat(x); }\n"
     "float as_f(int x) { return intBitsToFloat(x); }\n"
     "vec2 as_f(uvec2 x) { return uintBitsToFloat(x); }\n"
     "vec4 as_f(uvec4 x) { return uintBitsToFloat(x); }\n"
     "int as_i(int x) { return x; }\n"
     "int as_i(uint x) { return int(x); }\n"
     "int as_i(float x) { return floatBitsToInt(x); }\n"
     "int sx8(uint x) { return int(x << 24) >> 24; }\n"
     "int sx8(int x) { return (x << 24) >> 24; }\n"
     "int sx16(uint x) { return int(x << 16) >> 16; }\n"
     "int sx16(int x) { return (x << 16) >> 16; }\n"
     // NaN fails the comparison and gives 0.
     "float saturate(float x) { return x > 0.0f ? min(x, 1.0f) : 0.0f; }\n"
     "vec2 saturate(vec2 x) { return vec2(saturate(x.x), saturate(x.y)); }\n"
     // A NaN operand gives the other operand.
     "float fmin(float a, float b) { return isnan(a) ? b : isnan(b) ? a : min(a, b); }\n"
     "float fmax(float a, float b) { return isnan(a) ? b : isnan(b) ? a : max(a, b); }\n"
     "uint clz(uint x) { return uint(31 - findMSB(x)); }\n"
     "uint clz(int x) { return clz(uint(x)); }\n"
     "uint popcount(uint x) { return uint(bitCount(x)); }\n"
     "uint popcount(int x) { return uint(bitCount(x)); }\n"
     "uint mulhi(uint a, uint b) { uint hi, lo; umulExtended(a, b, hi, lo); return hi; }\n"
     "int mulhi(int a, int b) { int hi, lo; imulExtended(a, b, hi, lo); return hi; }\n"
     // Control word: position in bits 0..7, length in bits 8..15.
     "uint bfe_u(uint v, uint c) { uint p = c & 0xFFu, l = (c >> 8) & 0xFFu;\n"
     "  if (l == 0u || p >= 32u) return 0u;\n"
     "  return bitfieldExtract(v, int(p), int(min(l, 32u - p))); }\n"
     "uint bfe_s(uint v, uint c) { uint p = c & 0xFFu, l = (c >> 8) & 0xFFu;\n"
     "  if (l == 0u) return 0u;\n"
     "  if (p >= 32u) return uint(int(v) >> 31);\n"
     "  return uint(bitfieldExtract(int(v), int(p), int(min(l, 32u - p)))); }\n"
     "uint bfi(uint ins, uint c, uint base) { uint p = c & 0xFFu, l = (c >> 8) & 0xFFu;\n"
     "  if (l == 0u || p >= 32u) return base;\n"
     "  return bitfieldInsert(base, ins, int(p), int(min(l, 32u - p))); }\n"
     "float fswzadd(float a, float b, uint swz, uint lane) { uint m = (swz >> ((lane & 3u) * 2u)) & 3u;\n"
     "  float ma = m == 1u ? -1.0f : m == 3u ? 0.0f : 1.0f; float mb = m == 2u ? -1.0f : 1.0f;\n"
     "  return a * ma + b * mb; }\n"
     "uvec2 rsc(uvec2 c, vec4 s) { if (s.x == 1.0f && s.y == 1.0f) return c;\n"
     "  return uvec2(floor((vec2(c) + 0.5f) * s.xy)); }\n"
     "vec2 uvs(vec2 uv, vec4 s) { if (s.z == 1.0f && s.w == 1.0f) return uv;\n"
     "  return min(uv, vec2(1.0f)) * s.zw; }\n");
}

// Both branches define h2f and unpack_h2 with the same signatures, so hx below works with either
// one.
void glsl_prelude_half(sp_buf *out, bool exact_h2f) {
  if (exact_h2f) {
    // Rebuilds the float from sign, exponent and mantissa. Adding 112 moves the exponent bias from
    // 15 to 127: 0x3C00 has exponent 15, becomes 127 and gives 1.0. Exponent 0 covers zero and
    // subnormals, counted in steps of 2^-24, and exponent 31 keeps infinity and the NaN bits.
    sp(out,
       "float h2f(uint h) { uint s = (h >> 15) & 1u, e = (h >> 10) & 31u, m = h & 0x3FFu;\n"
       "  if (e == 0u) { float f = float(m) * 5.9604644775390625e-8f; return s != 0u ? -f : f; }\n"
       "  if (e == 31u) return uintBitsToFloat((s << 31) | 0x7F800000u | (m << 13));\n"
       "  return uintBitsToFloat((s << 31) | ((e + 112u) << 23) | (m << 13)); }\n"
       "vec2 unpack_h2(uint v) { return vec2(h2f(v & 0xFFFFu), h2f(v >> 16)); }\n");
  } else {
    sp(out,
       "float h2f(uint h) { return unpackHalf2x16(h).x; }\n"
       // Each half through the low lane: Mesa 22.3 folds the high lane of
       // unpackHalf2x16 of a constant (an immediate pair) to 0.
       "vec2 unpack_h2(uint v) { return vec2(unpackHalf2x16(v).x, unpackHalf2x16(v >> 16).x); }\n");
  }
  // In hx, swz 1 reads the word as one 32-bit float for both components, 2 doubles the low half, 3
  // doubles the high half, and other values give both halves. hpack mirrors this: merge 1 stores a
  // full float, while 2 and 3 replace only the low or high half of old. In prmt, sel 0x3210
  // returns a unchanged, and sel 0x8880 with a = 0x80 gives 0xFFFFFF80.
  sp(out,
     "vec2 hx(uint v, uint swz) { if (swz == 1u) return vec2(uintBitsToFloat(v));\n"
     "  vec2 h = unpack_h2(v); return swz == 2u ? h.xx : swz == 3u ? h.yy : h; }\n"
     "uint hpack(vec2 r, uint merge, uint old) { if (merge == 1u) return floatBitsToUint(r.x);\n"
     "  uint p = packHalf2x16(r);\n"
     "  if (merge == 2u) return (old & 0xFFFF0000u) | (p & 0xFFFFu);\n"
     "  if (merge == 3u) return (old & 0xFFFFu) | (p & 0xFFFF0000u);\n"
     "  return p; }\n"
     // Result byte i is byte (sel >> 4i) & 7 of the pair a (bytes 0..3), b
     // (bytes 4..7); with bit 3 of the nibble set it is that byte's sign bit
     // replicated, which is how compiled code sign-extends bytes (0x8880).
     "uint prmt(uint a, uint b, uint sel) { uint r = 0u;\n"
     "  for (uint i = 0u; i < 4u; i++) { uint n = (sel >> (4u * i)) & 15u, k = n & 7u;\n"
     "    uint v = ((k < 4u ? a : b) >> ((k & 3u) * 8u)) & 0xFFu;\n"
     "    if (n >= 8u) v = (v & 0x80u) != 0u ? 0xFFu : 0u;\n"
     "    r |= v << (8u * i); }\n"
     "  return r; }\n");
}

// A fine derivative is the difference across the pixel pair, so the even pixel adds it and the odd
// one subtracts it. With 3 on the even and 5 on the odd pixel, d is 2 and the two values change
// places. qswap3 swaps across and then down, which reaches the diagonal.
void glsl_prelude_qswap(sp_buf *out) {
  sp(out,
     "float qswap1(float v) { float d = dFdxFine(v); return (int(gl_FragCoord.x) & 1) == 0 ? v + d : v - d; }\n"
     "float qswap2(float v) { float d = dFdyFine(v); return (int(gl_FragCoord.y) & 1) == 0 ? v + d : v - d; }\n"
     "float qswap3(float v) { return qswap2(qswap1(v)); }\n");
}

// These are macros, so they must follow glsl_prelude; ahead of it they would rewrite the
// definitions of the functions with the same names. With them the result for a NaN operand is no
// longer fixed.
void glsl_prelude_fast_minmax(sp_buf *out) {
  sp(out, "#define fmin min\n#define fmax max\n#define saturate(x) clamp((x), 0.0f, 1.0f)\n");
}
