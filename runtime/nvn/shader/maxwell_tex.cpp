// Texture and surface instructions: TEXS, TLDS, TEX and SUST. Each distinct
// texture handle gets a slot (a binding of the translated program, made by
// tex_slot, which the texture queries share); a lookup samples or fetches
// into a temporary `t` whose selected components go to the destination
// registers, as 32-bit words or as packed half pairs. Two-dimensional
// coordinates outside the vertex stage go through the render-scale helpers
// uvs and rsc.
#include <cstring>

#include "nvn/shader/maxwell_emit.h"

namespace {

enum lod_mode { LOD_IMPLICIT, LOD_EXPLICIT, LOD_BIAS };

// Components selected by the 3-bit mask field of TEXS and TLDS, with and
// without a second destination pair.
const uint8_t kMaskPair[8] = {7, 11, 13, 14, 15, 15, 15, 15};
const uint8_t kMaskSingle[8] = {1, 2, 4, 8, 3, 9, 10, 12};

// Register base + k; reads past r254 are RZ, and RZ stays RZ.
unsigned reg_at(unsigned base, unsigned k) {
  base &= 0xFF;
  return base == 255 || base + k > 255 ? 255 : base + k;
}

mx_text reg_text(maxwell_ctx *ctx, unsigned base, unsigned k = 0) { return mx_reg(ctx, reg_at(base, k)); }
mx_text reg_float(maxwell_ctx *ctx, unsigned base, unsigned k = 0) {
  return mx_as_float(ctx, reg_text(ctx, base, k).s);
}

bool is_shadow_slot(const maxwell_ctx *ctx, int slot) { return ctx->res->tex[slot].shadow != 0; }

// Coordinates per lookup of a slot type.
int coordinate_count(int type) {
  switch (type) {
    case MAXWELL_TEX_1D:
    case MAXWELL_TEX_1D_ARRAY:
      return 1;
    case MAXWELL_TEX_2D:
    case MAXWELL_TEX_2D_ARRAY:
      return 2;
    default:
      return 3;
  }
}

bool is_array_type(int type) {
  return type == MAXWELL_TEX_2D_ARRAY || type == MAXWELL_TEX_CUBE_ARRAY || type == MAXWELL_TEX_1D_ARRAY;
}

// An integer coordinate pair, scaled with the texture's render scale outside
// the vertex stage.
mx_text rsc2(maxwell_ctx *ctx, int slot, const char *coord) {
  if (ctx->stage == MAXWELL_STAGE_VS) return mx_fmt(ctx, "%s", coord);
  ctx->rscale = 1;
  return mx_fmt(ctx, "rsc(%s, rscale[%d])", coord, slot + 1);
}

// The integer offset pair packed in the low byte of a register.
mx_text offset_pair(maxwell_ctx *ctx, const char *reg) {
  return mx_fmt(ctx, "int2(int(%s << 28) >> 28, int(%s << 24) >> 28)", reg, reg);
}

mx_text glsl_sample(maxwell_ctx *ctx, int slot, const char *const coords[3], const char *array_index,
                    const char *depth_ref, int lod, const char *lod_text, const char *offset_text) {
  if (ctx->failed) return mx_fmt(ctx, "vec4(0.0f)");
  const maxwell_tex_slot &t = ctx->res->tex[slot];
  const int type = t.type;
  const int n = coordinate_count(type);
  if (t.shadow && type == MAXWELL_TEX_3D) {
    fail(ctx, "3d shadow texture");
    return mx_fmt(ctx, "vec4(0.0f)");
  }
  if (array_index && !is_array_type(type)) {
    fail(ctx, "array lookup on a 3d texture");
    return mx_fmt(ctx, "vec4(0.0f)");
  }
  // Only fragment programs have derivatives for an implicit level.
  if (ctx->stage != MAXWELL_STAGE_FS) {
    if (lod == LOD_IMPLICIT) lod_text = "0.0f";
    lod = LOD_EXPLICIT;
  }
  const mx_text size_lod = lod == LOD_EXPLICIT ? mx_fmt(ctx, "int(%s)", lod_text) : mx_fmt(ctx, "0");

  mx_text coord;
  if (n == 1) {
    coord = offset_text ? mx_fmt(ctx, "(%s + float((%s).x) / float(tsize%d(%s).x))", coords[0], offset_text, slot,
                                 size_lod.s)
                        : mx_fmt(ctx, "%s", coords[0]);
  } else if (n == 2) {
    coord = offset_text ? mx_fmt(ctx, "(vec2(%s, %s) + vec2(%s) / vec2(tsize%d(%s).xy))", coords[0], coords[1],
                                 offset_text, slot, size_lod.s)
                        : mx_fmt(ctx, "vec2(%s, %s)", coords[0], coords[1]);
    if (ctx->stage != MAXWELL_STAGE_VS) {
      ctx->rscale = 1;
      coord = mx_fmt(ctx, "uvs(%s, rscale[%d])", coord.s, slot + 1);
    }
  } else {
    const bool cube = type == MAXWELL_TEX_CUBE || type == MAXWELL_TEX_CUBE_ARRAY;
    coord = offset_text && !cube ? mx_fmt(ctx, "vec3(vec2(%s, %s) + vec2(%s) / vec2(tsize%d(%s).xy), %s)", coords[0],
                                          coords[1], offset_text, slot, size_lod.s, coords[2])
                                 : mx_fmt(ctx, "vec3(%s, %s, %s)", coords[0], coords[1], coords[2]);
  }

  mx_text arg;
  mx_text extra = mx_fmt(ctx, "%s", "");
  if (!t.shadow) {
    arg = array_index ? mx_fmt(ctx, "vec%d(%s, float(%s))", n + 1, coord.s, array_index) : coord;
  } else {
    const char *ref = depth_ref ? depth_ref : "0.0f";
    if (type == MAXWELL_TEX_CUBE_ARRAY) {
      arg = mx_fmt(ctx, "vec4(%s, float(%s))", coord.s, array_index ? array_index : "0u");
      extra = mx_fmt(ctx, ", %s", ref);
    } else if (type == MAXWELL_TEX_1D) {
      arg = mx_fmt(ctx, "vec3(%s, 0.0f, %s)", coord.s, ref);
    } else if (array_index) {
      arg = mx_fmt(ctx, "vec%d(%s, float(%s), %s)", n + 2, coord.s, array_index, ref);
    } else {
      arg = mx_fmt(ctx, "vec%d(%s, %s)", n + 1, coord.s, ref);
    }
  }

  // Core GLSL has no level form for compares on array and cube samplers and
  // no bias form on array ones; those go through the prelude's compare
  // helpers, which emit the same SPIR-V sampling instructions directly.
  const bool helper = t.shadow &&
                      ((lod == LOD_EXPLICIT &&
                        (type == MAXWELL_TEX_2D_ARRAY || type == MAXWELL_TEX_CUBE || type == MAXWELL_TEX_CUBE_ARRAY)) ||
                       (lod == LOD_BIAS && (type == MAXWELL_TEX_2D_ARRAY || type == MAXWELL_TEX_CUBE_ARRAY)));
  if (helper) {
    const char *ref = depth_ref ? depth_ref : "0.0f";
    const mx_text where = type == MAXWELL_TEX_CUBE ? coord
                          : type == MAXWELL_TEX_CUBE_ARRAY
                              ? mx_fmt(ctx, "vec4(%s, float(%s))", coord.s, array_index ? array_index : "0u")
                              : mx_fmt(ctx, "vec3(%s, float(%s))", coord.s, array_index ? array_index : "0u");
    const mx_text call = mx_fmt(ctx, "vec4(%s(t%d, %s, %s, %s))",
                                lod == LOD_EXPLICIT ? "textureLodCompare" : "textureBiasCompare", slot, where.s, ref,
                                lod_text);
    return call;
  }

  mx_text call;
  if (lod == LOD_IMPLICIT)
    call = mx_fmt(ctx, "texture(t%d, %s%s)", slot, arg.s, extra.s);
  else if (lod == LOD_EXPLICIT)
    call = mx_fmt(ctx, "textureLod(t%d, %s%s, %s)", slot, arg.s, extra.s, lod_text);
  else
    call = mx_fmt(ctx, "texture(t%d, %s%s, %s)", slot, arg.s, extra.s, lod_text);
  // A compare sampler gives one value; every component carries it.
  if (t.shadow) return mx_fmt(ctx, "vec4(%s)", call.s);
  return call;
}

void write_reg(maxwell_ctx *ctx, unsigned r, const char *fmt_value) {
  ctx->reg_used[r] = 1;
  sp(&ctx->body, "      r%u = %s;\n", r, fmt_value);
}

// The statement block of a lookup: `t` holds the texel (integer textures
// reinterpreted as float bits), the selected components go to the
// destinations in order.
void write_tex_result(maxwell_ctx *ctx, int slot, const char *expression, unsigned mask, unsigned dest0, unsigned dest1,
                      bool pair_mode, bool half_mode) {
  const shader_key *key = ctx->key;
  const char *cast = nullptr;
  if (!is_shadow_slot(ctx, slot) && slot < 64 && key) {
    if ((key->tex_uint >> slot) & 1)
      cast = "uintBitsToFloat";
    else if ((key->tex_sint >> slot) & 1)
      cast = "intBitsToFloat";
  }
  if (cast)
    sp(&ctx->body, "    { float4 t = %s(%s);\n", cast, expression);
  else
    sp(&ctx->body, "    { float4 t = %s;\n", expression);
  dest0 &= 0xFF;
  dest1 &= 0xFF;
  if (half_mode) {
    mx_text names[4];
    int got = 0;
    for (int c = 0; c < 4; c++)
      if ((mask >> c) & 1) names[got++] = mx_fmt(ctx, "t[%d]", c);
    for (int k = got; k < 4; k++) names[k] = mx_fmt(ctx, "0.0f");
    const unsigned dests[2] = {dest0, dest1};
    for (int p = 0; p < 2; p++) {
      if (dests[p] == 255) continue;
      const mx_text v = mx_fmt(ctx, "packHalf2x16(vec2(%s, %s))", names[2 * p].s, names[2 * p + 1].s);
      write_reg(ctx, dests[p], v.s);
    }
  } else {
    unsigned list[4];
    int len = 0;
    if (pair_mode) {
      list[len++] = reg_at(dest0, 0);
      list[len++] = reg_at(dest0, 1);
      if (dest1 != 255) {
        list[len++] = reg_at(dest1, 0);
        list[len++] = reg_at(dest1, 1);
      }
    } else {
      for (unsigned k = 0; k < 4; k++) list[len++] = reg_at(dest0, k);
    }
    int next = 0;
    for (int c = 0; c < 4 && next < len; c++) {
      if (!((mask >> c) & 1)) continue;
      const unsigned r = list[next++];
      if (r == 255) continue;
      const mx_text v = mx_fmt(ctx, "as_type<uint>(t[%d])", c);
      write_reg(ctx, r, v.s);
    }
  }
  sp(&ctx->body, "    }\n");
}

// The lookup of a TEXS (is_tlds false) or TLDS; false after a failure.
bool glsl_texs(maxwell_ctx *ctx, uint64_t word, bool is_tlds, int *out_slot, mx_text *out) {
  const unsigned info = mx_bits(word, 53, 4);
  const uint32_t handle = mx_bits(word, 36, 13);
  const unsigned ra = mx_bits(word, 8, 8), rb = mx_bits(word, 20, 8);
  if (!is_tlds) {
    struct texs_form {
      int8_t type, shadow;
      int8_t coords[3];  // 0 Ra, 1 Ra+1, 2 Rb, 3 Rb+1; -1 none
      int8_t array;      // 0 none, 1 clamped Ra, 2 Ra as it is
      int8_t ref;        // -1 none, else an operand as in coords
      int8_t lod;        // lod_mode
      int8_t lod_from;   // -1 "0.0f" (explicit) or none, else an operand
    };
    // Info 0 is the one-dimensional lookup at level zero.
    static const texs_form forms[14] = {
        {MAXWELL_TEX_1D, 0, {0, -1, -1}, 0, -1, LOD_EXPLICIT, -1},
        {MAXWELL_TEX_2D, 0, {0, 2, -1}, 0, -1, LOD_IMPLICIT, -1},
        {MAXWELL_TEX_2D, 0, {0, 2, -1}, 0, -1, LOD_EXPLICIT, -1},
        {MAXWELL_TEX_2D, 0, {0, 1, -1}, 0, -1, LOD_EXPLICIT, 2},
        {MAXWELL_TEX_2D, 1, {0, 1, -1}, 0, 2, LOD_IMPLICIT, -1},
        {MAXWELL_TEX_2D, 1, {0, 1, -1}, 0, 3, LOD_EXPLICIT, 2},
        {MAXWELL_TEX_2D, 1, {0, 1, -1}, 0, 2, LOD_EXPLICIT, -1},
        {MAXWELL_TEX_2D_ARRAY, 0, {1, 2, -1}, 1, -1, LOD_IMPLICIT, -1},
        {MAXWELL_TEX_2D_ARRAY, 0, {1, 2, -1}, 1, -1, LOD_EXPLICIT, -1},
        {MAXWELL_TEX_2D_ARRAY, 1, {1, 2, -1}, 2, 3, LOD_EXPLICIT, -1},
        {MAXWELL_TEX_3D, 0, {0, 1, 2}, 0, -1, LOD_IMPLICIT, -1},
        {MAXWELL_TEX_3D, 0, {0, 1, 2}, 0, -1, LOD_EXPLICIT, -1},
        {MAXWELL_TEX_CUBE, 0, {0, 1, 2}, 0, -1, LOD_IMPLICIT, -1},
        {MAXWELL_TEX_CUBE, 0, {0, 1, 2}, 0, -1, LOD_EXPLICIT, 3},
    };
    if (info >= 14) {
      fail(ctx, "texs info %d", int(info));
      return false;
    }
    const texs_form &f = forms[info];
    const int slot = tex_slot(ctx, handle, f.type, f.shadow, f.type == MAXWELL_TEX_2D_ARRAY);
    auto operand = [&](int which) {
      return which < 2 ? reg_float(ctx, ra, unsigned(which)) : reg_float(ctx, rb, unsigned(which - 2));
    };
    mx_text c[3], ref, lod_text, array;
    const char *coords[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; k < 3; k++) {
      if (f.coords[k] < 0) continue;
      c[k] = operand(f.coords[k]);
      coords[k] = c[k].s;
    }
    if (f.ref >= 0) ref = operand(f.ref);
    lod_text = f.lod_from >= 0 ? operand(f.lod_from) : mx_fmt(ctx, "0.0f");
    if (f.array == 1)
      array = mx_fmt(ctx, "min(%s, uint(tsize%d(0).z) - 1u)", reg_text(ctx, ra).s, slot);
    else if (f.array == 2)
      array = reg_text(ctx, ra);
    *out = glsl_sample(ctx, slot, coords, f.array ? array.s : nullptr, f.ref >= 0 ? ref.s : nullptr, f.lod, lod_text.s,
                       nullptr);
    *out_slot = slot;
    return !ctx->failed;
  }

  // Integer texel fetches.
  int type;
  switch (info) {
    case 0:
    case 1:
      type = MAXWELL_TEX_1D;
      break;
    case 2:
    case 4:
    case 5:
    case 12:
      type = MAXWELL_TEX_2D;
      break;
    case 7:
      type = MAXWELL_TEX_3D;
      break;
    case 8:
      type = MAXWELL_TEX_2D_ARRAY;
      break;
    default:
      fail(ctx, "tlds info %d", int(info));
      return false;
  }
  const int slot = tex_slot(ctx, handle, type, 0, info == 8);
  const mx_text a = reg_text(ctx, ra), a1 = reg_text(ctx, ra, 1), b = reg_text(ctx, rb), b1 = reg_text(ctx, rb, 1);
  auto offset_form = [&](const char *x, const char *y, const char *off) {
    return mx_fmt(ctx, "uint2(int2(%s, %s) + %s)", x, y, offset_pair(ctx, off).s);
  };
  switch (info) {
    case 0:
      *out = mx_fmt(ctx, "texelFetch(t%d, int(%s), 0)", slot, a.s);
      break;
    case 1:
      *out = mx_fmt(ctx, "texelFetch(t%d, int(%s), int(%s))", slot, a.s, b.s);
      break;
    case 2:
      *out = mx_fmt(ctx, "texelFetch(t%d, ivec2(%s), 0)", slot, rsc2(ctx, slot, mx_fmt(ctx, "uint2(%s, %s)", a.s, b.s).s).s);
      break;
    case 4:
      *out = mx_fmt(ctx, "texelFetch(t%d, ivec2(%s), 0)", slot, rsc2(ctx, slot, offset_form(a.s, a1.s, b.s).s).s);
      break;
    case 5:
      *out = mx_fmt(ctx, "texelFetch(t%d, ivec2(%s), int(%s))", slot,
                    rsc2(ctx, slot, mx_fmt(ctx, "uint2(%s, %s)", a.s, a1.s).s).s, b.s);
      break;
    case 7:
      *out = mx_fmt(ctx, "texelFetch(t%d, ivec3(%s, %s, %s), 0)", slot, a.s, a1.s, b.s);
      break;
    case 8:
      *out = mx_fmt(ctx, "texelFetch(t%d, ivec3(ivec2(%s), int(%s)), 0)", slot,
                    rsc2(ctx, slot, mx_fmt(ctx, "uint2(%s, %s)", a1.s, b.s).s).s, a.s);
      break;
    default:  // 12
      *out = mx_fmt(ctx, "texelFetch(t%d, ivec2(%s), int(%s))", slot, rsc2(ctx, slot, offset_form(a.s, a1.s, b1.s).s).s,
                    b.s);
      break;
  }
  *out_slot = slot;
  return !ctx->failed;
}

void emit_texs(maxwell_ctx *ctx, uint64_t word, bool is_tlds) {
  int slot = 0;
  mx_text expression;
  if (!glsl_texs(ctx, word, is_tlds, &slot, &expression)) return;
  const unsigned dest0 = mx_bits(word, 0, 8), dest1 = mx_bits(word, 28, 8);
  const unsigned index = mx_bits(word, 50, 3);
  const unsigned mask = dest1 != 255 ? kMaskPair[index] : kMaskSingle[index];
  // Bit 59 asks for 32-bit results; without it the results are half pairs.
  const bool half = !((word >> 59) & 1);
  write_tex_result(ctx, slot, expression.s, mask, dest0, dest1, true, half);
}

void emit_tex(maxwell_ctx *ctx, uint64_t word, bool bindless) {
  if (bindless) {
    fail(ctx, "bindless tex");
    return;
  }
  const unsigned dest = mx_bits(word, 0, 8), ra = mx_bits(word, 8, 8), rb = mx_bits(word, 20, 8);
  const unsigned mask = mx_bits(word, 31, 4);
  const bool array = (word >> 28) & 1;
  const unsigned dim = mx_bits(word, 29, 2);
  const uint32_t handle = mx_bits(word, 36, 13);
  const bool shadow = (word >> 50) & 1;
  const bool with_offset = (word >> 54) & 1;
  const unsigned lod_field = mx_bits(word, 55, 3) & 3;
  static const int types[4][2] = {{MAXWELL_TEX_1D, MAXWELL_TEX_1D_ARRAY},
                                  {MAXWELL_TEX_2D, MAXWELL_TEX_2D_ARRAY},
                                  {MAXWELL_TEX_3D, MAXWELL_TEX_3D},
                                  {MAXWELL_TEX_CUBE, MAXWELL_TEX_CUBE_ARRAY}};
  const int slot = tex_slot(ctx, handle, types[dim][array], shadow, array);
  mx_text layer;
  if (array) layer = mx_fmt(ctx, "min(uint(%s), uint(tsize%d(0).z) - 1u)", reg_text(ctx, ra).s, slot);
  const unsigned first = array ? 1 : 0;
  const int count = dim == 0 ? 1 : dim == 1 ? 2 : 3;
  mx_text c[3];
  const char *coords[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < count; k++) {
    c[k] = reg_float(ctx, ra, first + unsigned(k));
    coords[k] = c[k].s;
  }
  // Operands from Rb on: the level or bias, the offset, the depth reference.
  unsigned next = 0;
  int lod = lod_field == 1 ? LOD_EXPLICIT : LOD_IMPLICIT;
  mx_text lod_text = mx_fmt(ctx, "0.0f");
  if (lod_field & 2) {
    lod = lod_field == 2 ? LOD_BIAS : LOD_EXPLICIT;
    lod_text = reg_float(ctx, rb, next++);
  }
  mx_text offset, ref;
  if (with_offset) offset = offset_pair(ctx, reg_text(ctx, rb, next++).s);
  if (shadow) ref = reg_float(ctx, rb, next++);
  const mx_text expression = glsl_sample(ctx, slot, coords, array ? layer.s : nullptr, shadow ? ref.s : nullptr, lod,
                                         lod_text.s, with_offset ? offset.s : nullptr);
  if (ctx->failed) return;
  write_tex_result(ctx, slot, expression.s, mask, dest, 255, false, false);
}

// Comparisons that write predicates only; the handle trace steps over them.
bool writes_predicates_only(uint64_t d) {
  switch (uint32_t(d >> 52)) {
    case 0x366: case 0x367: case 0x368: case 0x36B: case 0x4B6: case 0x4B8: case 0x4BB:
    case 0x509: case 0x50A: case 0x5B6: case 0x5B8: case 0x5BB: case 0x5D2:
      return true;
    default:
      return false;
  }
}

bool writes_register(uint64_t d, unsigned h) {
  const unsigned dest = mx_bits(d, 0, 8);
  if ((d >> 61) < 3 || ((d >> 48) & 0xFFF8) == 0xF0C8) return dest == h;
  if (((d >> 56) & 0xF4) == 0xD0) {
    const unsigned d1 = mx_bits(d, 28, 8);
    return h == dest || h == dest + 1 || h == d1 || h == d1 + 1;
  }
  return h >= dest && h < dest + 4;
}

// The byte offset in constant buffer 2 that the surface handle register was
// loaded from, tracing back over straight-line code; -1 when not found.
int64_t sust_handle_offset(const maxwell_ctx *ctx, unsigned h, uint32_t pc) {
  for (int64_t j = int64_t(pc / 8) - 1; j >= 0; j--) {
    if (j % 4 == 0) continue;
    const uint64_t d = ctx->words[j];
    const uint32_t top16 = uint32_t(d >> 48) & 0xFFF8;
    if (top16 == 0x4C98 && mx_bits(d, 0, 8) == h && mx_bits(d, 34, 5) == 2) return int64_t(mx_bits(d, 20, 14)) * 4;
    if (top16 == 0xEF90 && mx_bits(d, 8, 8) == 255 && mx_bits(d, 36, 5) == 2) {
      const unsigned dest = mx_bits(d, 0, 8);
      const unsigned count = mx_bits(d, 48, 3) == 5 ? 2 : 1;
      if (h >= dest && h < dest + count) return int64_t(h - dest) * 4 + mx_bits(d, 20, 16);
    }
    if (!writes_predicates_only(d) && writes_register(d, h)) return -1;
    // A branch target ends the straight-line code, after it was examined.
    if (ctx->labels && ctx->labels[j]) return -1;
  }
  return -1;
}

void emit_sust(maxwell_ctx *ctx, uint64_t word, uint32_t pc) {
  if (ctx->key && !ctx->key->glsl) {
    fail(ctx, "sust: GLSL only");
    return;
  }
  if (ctx->stage != MAXWELL_STAGE_CS) {
    fail(ctx, "sust outside a compute shader");
    return;
  }
  // Bit 52: raw data (.D), byte-addressed in x, its size in bits 20..22
  // (0 U8, 1 S8, 2 U16, 3 S16, 4 32, 5 64, 6 128 bits); otherwise formatted
  // data (.P) with a component mask in bits 20..23.
  const bool raw = (word >> 52) & 1;
  const unsigned size = mx_bits(word, 20, 3);
  const unsigned mask = mx_bits(word, 20, 4);
  if (raw && size == 7) {
    fail(ctx, "sust.d: size %u", size);
    return;
  }
  if (!raw && mask != 15) {
    fail(ctx, "sust: component mask %#x", mask);
    return;
  }
  const unsigned dim = mx_bits(word, 33, 3);
  if (dim != 0 && dim != 3 && dim != 5) {
    fail(ctx, "sust: dimension %d", int(dim));
    return;
  }
  uint32_t handle;
  if ((word >> 51) & 1) {
    handle = mx_bits(word, 36, 13);
  } else {
    const unsigned h = mx_bits(word, 39, 8);
    const int64_t offset = sust_handle_offset(ctx, h, pc);
    // Handles below byte 0x120 of the buffer are not image handles.
    if (offset < 0x120) {
      fail(ctx, "sust: image handle r%d not loaded from c[%d] at %#x", int(h), 2, pc);
      return;
    }
    handle = uint32_t(offset / 4);
  }
  const int type = dim == 0 ? MAXWELL_TEX_1D : dim == 3 ? MAXWELL_TEX_2D : MAXWELL_TEX_3D;
  const int count = dim == 0 ? 1 : dim == 3 ? 2 : 3;
  const int slot = tex_slot(ctx, handle, type, 0, 0);
  if (ctx->failed) return;
  // An image of an integer format is declared as one (the key says which);
  // its data are the registers' integers rather than their float bits.
  const shader_key *key = ctx->key;
  const int cls = slot < 64 && key && ((key->tex_uint >> slot) & 1)   ? 1
                  : slot < 64 && key && ((key->tex_sint >> slot) & 1) ? 2
                                                                      : 0;
  // Raw data reach the texel's bits unchanged, which an image declared as
  // integers does: its channels take the registers' low bits. Through a
  // float image the bits would pass the format's conversion (an RGBA8 texel
  // would take the word as one float in red), and which format the image has
  // is not known here, so a raw store needs an image the key marks as one of
  // integers.
  if (raw && cls == 0) {
    fail(ctx, "sust.d: raw store into an image not known to hold integers");
    return;
  }
  ctx->res->tex[slot].image = 1;
  const unsigned ra = mx_bits(word, 8, 8), rd = mx_bits(word, 0, 8);
  // A raw store's x is a byte address: texels of the store's size.
  const unsigned words = !raw ? 4u : size == 6 ? 4u : size == 5 ? 2u : 1u;
  const unsigned x_shift = !raw ? 0u : size < 2 ? 0u : size < 4 ? 1u : size == 4 ? 2u : size == 5 ? 3u : 4u;
  mx_text coords = mx_fmt(ctx, "%s", "");
  for (int k = 0; k < count; k++) {
    const mx_text c = reg_text(ctx, ra, unsigned(k));
    if (k == 0 && x_shift)
      coords = mx_fmt(ctx, "int(%s >> %uu)", c.s, x_shift);
    else
      coords = mx_fmt(ctx, "%s%sint(%s)", coords.s, k ? ", " : "", c.s);
  }
  mx_text data = mx_fmt(ctx, "%s", "");
  for (unsigned k = 0; k < 4; k++) {
    mx_text v;
    if (k >= words)
      v = mx_fmt(ctx, "%s", cls == 1 ? "0u" : "0");
    else if (cls == 0)
      v = reg_float(ctx, rd, k);
    else if (raw && size < 4 && cls == 1)
      v = mx_fmt(ctx, "(%s & %s)", reg_text(ctx, rd, k).s, size < 2 ? "0xFFu" : "0xFFFFu");
    else if (raw && size < 4)  // the low bits as a signed value, so a signed channel holds them
      v = mx_fmt(ctx, "%s(%s)", size < 2 ? "sx8" : "sx16", reg_text(ctx, rd, k).s);
    else
      v = mx_fmt(ctx, cls == 1 ? "%s" : "int(%s)", reg_text(ctx, rd, k).s);
    data = mx_fmt(ctx, "%s%s%s", data.s, k ? ", " : "", v.s);
  }
  const char *vec = cls == 0 ? "float4" : cls == 1 ? "uvec4" : "ivec4";
  if (count == 1)
    sp(&ctx->body, "    imageStore(t%d, %s, %s(%s));\n", slot, coords.s, vec, data.s);
  else
    sp(&ctx->body, "    imageStore(t%d, int%d(%s), %s(%s));\n", slot, count, coords.s, vec, data.s);
}

}  // namespace

void maxwell_emit_tex(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc) {
  switch (op) {
    case MX_TEXS:
      emit_texs(ctx, word, false);
      return;
    case MX_TLDS:
      emit_texs(ctx, word, true);
      return;
    case MX_TEX:
      emit_tex(ctx, word, false);
      return;
    case MX_TEX_B:
      emit_tex(ctx, word, true);
      return;
    case MX_SUST:
      emit_sust(ctx, word, pc);
      return;
    default:
      maxwell_unknown(ctx, word, pc);
      return;
  }
}
