// Attributes (IPA, ISBERD, ALD, AST, OUT), constant-buffer loads (LDC),
// special registers (S2R) and the texture queries TXQ and TMML. Constant
// buffer operands of every family go through cbuf_ref (maxwell_emit.cpp).
//
// Every read and write records what it touches (inputs, outputs, built-ins,
// render scale, constant-buffer ranges) so that the finishing pass declares
// exactly that and the pipeline side binds it.
#include "nvn/shader/maxwell_attr.h"

namespace {

inline bool bit(uint64_t w, unsigned b) { return (w >> b) & 1; }

inline bool generic(uint32_t address) { return address >= MX_ATTR_GENERIC && address < MX_ATTR_GENERIC_END; }

// A register of a run D, D + 1, ...: numbers from 255 on read as RZ.
mx_text run_reg(maxwell_ctx *ctx, unsigned base, unsigned k) {
  return mx_reg(ctx, base + k >= 255 ? 255u : base + k);
}

// Generic input i of a fragment or geometry program: when the previous
// stage leaves it unwritten it reads as (0, 0, 0, 1.0) (true, the constant in
// out); otherwise it is recorded as read (false).
bool absent_input(maxwell_ctx *ctx, unsigned i, unsigned c, mx_text &out) {
  if (ctx->key && ((ctx->key->prev_outputs >> i) & 1)) {
    ctx->in_mask |= 1u << i;
    return false;
  }
  out = mx_fmt(ctx, "%s", c == 3 ? "0x3f800000u" : "0u");
  return true;
}

mx_text fs_generic(maxwell_ctx *ctx, unsigned i, unsigned c) {
  if (ctx->ipa_mode == 1 && ctx->ipa_mul != 255)
    return mx_fmt(ctx, "as_type<uint>(in.v%u[%u] * in.pos.w * as_type<float>(%s))", i, c,
                  mx_reg(ctx, unsigned(ctx->ipa_mul)).s);
  if (ctx->ipa_mode == 0) return mx_fmt(ctx, "as_type<uint>(in.v%u[%u] * in.pos.w)", i, c);
  return mx_fmt(ctx, "as_type<uint>(in.v%u[%u])", i, c);
}

// The value text of one attribute word; false when the read fails.
bool load_text(maxwell_ctx *ctx, uint32_t address, const char *vertex, mx_text &out) {
  const unsigned c = (address / 4) % 4;
  const unsigned i = (address - MX_ATTR_GENERIC) / 16;
  const bool pos = address >= MX_ATTR_POS && address < MX_ATTR_GENERIC;
  switch (ctx->stage) {
    case MAXWELL_STAGE_VS:
      if (generic(address)) {
        ctx->in_mask |= 1u << i;
        ctx->attr_comp[i] |= 1u << c;
        out = mx_fmt(ctx, "as_type<uint>(in.a%u[%u])", i, c);
        return true;
      }
      if (address == MX_ATTR_VERTEX) {
        ctx->vid = 1;
        out = mx_fmt(ctx, "vid");
        return true;
      }
      if (address == MX_ATTR_INSTANCE) {
        ctx->iid = 1;
        out = mx_fmt(ctx, "iid");
        return true;
      }
      break;
    case MAXWELL_STAGE_FS:
      if (pos) {
        ctx->wpos = 1;
        if (c >= 2) {
          out = mx_fmt(ctx, "as_type<uint>(in.pos[%u])", c);
          return true;
        }
        // The guest sees its own window: the render target's scale and
        // offset are undone, and a mirrored program reflects x against the
        // width in the extra entry.
        ctx->rscale = 1;
        if (c == 0 && ctx->key && ctx->key->flip_x == 1)
          out = mx_fmt(ctx, "as_type<uint>(rscale[65][0] - (in.pos[0] - rscale[0][2]) / rscale[0][0])");
        else
          out = mx_fmt(ctx, "as_type<uint>((in.pos[%u] - rscale[0][%u]) / rscale[0][%u])", c, c + 2, c);
        return true;
      }
      if (generic(address)) {
        if (!absent_input(ctx, i, c, out)) out = fs_generic(ctx, i, c);
        return true;
      }
      if (address == MX_ATTR_FRONT) {
        ctx->front = 1;
        out = mx_fmt(ctx, "(front_facing ? 0xFFFFFFFFu : 0u)");
        return true;
      }
      if (address == MX_ATTR_POINT_COORD || address == MX_ATTR_POINT_COORD + 4) {
        out = mx_fmt(ctx, "as_type<uint>(point_coord[%u])", (address - MX_ATTR_POINT_COORD) / 4);
        return true;
      }
      break;
    case MAXWELL_STAGE_GS: {
      // A triangle has three vertices; a larger index reads the last.
      const mx_text v = mx_fmt(ctx, "min(%s, %du)", vertex ? vertex : "0u", 2);
      if (pos) {
        out = mx_fmt(ctx, "as_type<uint>(gl_in[%s].gl_Position[%u])", v.s, c);
        return true;
      }
      if (generic(address)) {
        if (!absent_input(ctx, i, c, out)) out = mx_fmt(ctx, "as_type<uint>(gin%u[%s][%u])", i, v.s, c);
        return true;
      }
      fail(ctx, "geometry input attribute %#x", address);
      return false;
    }
    default:
      break;
  }
  out = mx_fmt(ctx, "0u /* attr %#x */", address);
  return true;
}

void emit_ipa(maxwell_ctx *ctx, uint64_t word) {
  const unsigned d = mx_bits(word, 0, 8);
  const uint32_t address = mx_bits(word, 28, 10);
  const int mode = int(mx_bits(word, 54, 2));
  if (bit(word, 38)) fail(ctx, "ipa idx");
  if (mode == 2 && generic(address)) ctx->flat_in |= 1u << ((address - MX_ATTR_GENERIC) / 16);
  ctx->ipa_mode = mode;
  ctx->ipa_mul = int(mx_bits(word, 20, 8));
  attr_load(ctx, d, address, nullptr);
  ctx->ipa_mode = -1;
  if (bit(word, 51) && d != 255) sp(&ctx->body, "    r%u = as_type<uint>(saturate(as_type<float>(r%u)));\n", d, d);
}

void emit_ald(maxwell_ctx *ctx, uint64_t word) {
  const unsigned d = mx_bits(word, 0, 8);
  if (mx_bits(word, 8, 8) != 255) fail(ctx, "indexed ld a[]");
  const bool gs = ctx->stage == MAXWELL_STAGE_GS;
  if (gs && mx_bits(word, 31, 2) != 0) fail(ctx, "geometry ld a[] of a patch or an output");
  const uint32_t address = mx_bits(word, 20, 10);
  const unsigned n = mx_bits(word, 47, 2) + 1;
  const mx_text vertex = gs ? mx_reg(ctx, mx_bits(word, 39, 8)) : mx_fmt(ctx, "%s", "");
  for (unsigned k = 0; k < n; k++) attr_load(ctx, d + k >= 255 ? 255u : d + k, address + 4 * k, gs ? vertex.s : nullptr);
}

void emit_ast(maxwell_ctx *ctx, uint64_t word) {
  const unsigned r = mx_bits(word, 0, 8);
  const uint32_t address = mx_bits(word, 20, 10);
  const unsigned n = mx_bits(word, 47, 2) + 1;
  for (unsigned k = 0; k < n; k++) attr_store(ctx, r + k >= 255 ? 255u : r + k, address + 4 * k);
}

void emit_out(maxwell_ctx *ctx, uint64_t word) {
  if (ctx->stage != MAXWELL_STAGE_GS) {
    fail(ctx, "OUT outside a Vulkan geometry shader");
    return;
  }
  // The immediate form's stream is the low two bits of its sign-extended
  // immediate: the four streams the hardware has. A negative immediate
  // names a stream as any other does.
  const bool immediate = ((word >> 48) & 0xFEF8) == 0xF6E0;
  if (immediate ? mx_bits(word, 20, 2) != 0 : mx_bits(word, 20, 8) != 255) {
    fail(ctx, "OUT to a stream other than 0");
    return;
  }
  if (bit(word, 39)) {
    const shader_key *key = ctx->key;
    if (key && key->flip_y == 1) sp(&ctx->body, "    out.pos.y = -out.pos.y;\n");
    if (key && key->flip_x == 1) sp(&ctx->body, "    out.pos.x = -out.pos.x;\n");
    if (key && key->depth_fix == 1) sp(&ctx->body, "    out.pos.z = (out.pos.z + out.pos.w) * 0.5f;\n");
    sp(&ctx->body, "    EmitVertex();\n");
  }
  if (bit(word, 40)) sp(&ctx->body, "    EndPrimitive();\n");
  mx_assign(ctx, mx_bits(word, 0, 8), "0u");
}

void emit_isberd(maxwell_ctx *ctx, uint64_t word) {
  if (mx_bits(word, 31, 4) != 0 || mx_bits(word, 47, 2) != 0) {
    fail(ctx, "ISBERD form %016llx", static_cast<unsigned long long>(word));
    return;
  }
  mx_assign(ctx, mx_bits(word, 0, 8), mx_reg(ctx, mx_bits(word, 8, 8)).s);
}

// LDC of a byte or a half (size 0 U8, 1 S8, 2 U16, 3 S16): the word that
// holds it, shifted down by its place in the word, zero- or sign-extended.
void emit_ldc_part(maxwell_ctx *ctx, uint64_t word, unsigned size) {
  const unsigned d = mx_bits(word, 0, 8), a = mx_bits(word, 8, 8);
  const unsigned index = mx_bits(word, 36, 5);
  const uint32_t offset = mx_bits(word, 20, 16);
  const bool half = size >= 2, sign = size & 1;
  const uint32_t align = half ? 2u : 3u;
  mx_text shift, v;
  if (a == 255) {
    v = cbuf_ref(ctx, index, int64_t(offset & ~3u), nullptr);
    shift = mx_fmt(ctx, "%uu", (offset & align) * 8);
  } else {
    const mx_text address = mx_reg(ctx, a);
    v = cbuf_ref(ctx, index, int64_t(offset), address.s);
    if (index < MAXWELL_CBUFS) ctx->res->cb_bytes[index] = 0x10000;
    shift = mx_fmt(ctx, "((((%s) + %uu) & %uu) * 8u)", address.s, offset, align);
  }
  const mx_text part = mx_fmt(ctx, "(%s >> %s)", v.s, shift.s);
  if (sign)
    v = mx_fmt(ctx, "uint(%s(%s))", half ? "sx16" : "sx8", part.s);
  else
    v = mx_fmt(ctx, "(%s & %s)", part.s, half ? "0xFFFFu" : "0xFFu");
  if (d < 255) mx_assign(ctx, d, v.s);
}

// LDC whose address register also picks the buffer (address mode bits
// 44..45, the register not RZ; with RZ every mode reads buffer b at the
// offset o, as the plain form does):
//   1 (IL)   the register is a buffer number: buffer b + A, byte o;
//   2 (IS)   A + o is one flat address over the 64 KiB buffers:
//            buffer b + ((A + o) >> 16), byte (A + o) & 0xFFFF;
//   3 (ISL)  A is a buffer:offset pair: buffer b + (A >> 16), byte
//            ((A & 0xFFFF) + o) & 0xFFFF, the offset wrapping in its buffer.
// The buffer is only known when the program runs, so every buffer from b to
// the stage's last (17) is declared and a switch reads the one chosen; past
// the last there is no buffer, which reads as 0. A device that cannot bind
// that many buffers in one stage refuses the program when it is finished.
// The words are read into locals first, so a destination that is also the
// address register does not change the address.
void emit_ldc_banked(maxwell_ctx *ctx, uint64_t word, unsigned mode) {
  const unsigned d = mx_bits(word, 0, 8), a = mx_bits(word, 8, 8);
  const unsigned index = mx_bits(word, 36, 5);
  const uint32_t offset = mx_bits(word, 20, 16);
  const unsigned size = mx_bits(word, 48, 3);
  if (size > 5) {
    fail(ctx, "LDC size %u", size);
    return;
  }
  const mx_text ra = mx_reg(ctx, a);
  if (mode == 1)
    sp(&ctx->body, "    { uint ldc_b = %uu + %s; uint ldc_o = %uu;\n", index, ra.s, offset);
  else if (mode == 2)
    sp(&ctx->body, "    { uint ldc_s = %s + %uu; uint ldc_b = %uu + (ldc_s >> 16); uint ldc_o = ldc_s & 0xFFFFu;\n",
       ra.s, offset, index);
  else
    sp(&ctx->body, "    { uint ldc_b = %uu + (%s >> 16); uint ldc_o = ((%s & 0xFFFFu) + %uu) & 0xFFFFu;\n", index,
       ra.s, ra.s, offset);
  const unsigned n = size == 5 ? 2 : 1;
  sp(&ctx->body, "      uint ldc_w0 = 0u, ldc_w1 = 0u;\n      switch (ldc_b) {\n");
  for (unsigned b = index; b < MAXWELL_CBUFS; b++) {
    sp(&ctx->body, "        case %uu:", b);
    for (unsigned k = 0; k < n; k++) {
      const mx_text v = cbuf_ref(ctx, b, int64_t(4 * k), "ldc_o");
      sp(&ctx->body, " ldc_w%u = %s;", k, v.s);
    }
    sp(&ctx->body, " break;\n");
    ctx->res->cb_bytes[b] = 0x10000;
  }
  sp(&ctx->body, "      }\n");
  if (size < 4) {
    const bool half = size >= 2, sign = size & 1;
    const mx_text part = mx_fmt(ctx, "(ldc_w0 >> ((ldc_o & %uu) * 8u))", half ? 2u : 3u);
    mx_text v;
    if (sign)
      v = mx_fmt(ctx, "uint(%s(%s))", half ? "sx16" : "sx8", part.s);
    else
      v = mx_fmt(ctx, "(%s & %s)", part.s, half ? "0xFFFFu" : "0xFFu");
    mx_assign(ctx, d, v.s);
  } else {
    for (unsigned k = 0; k < n; k++)
      if (d + k < 255) mx_assign(ctx, d + k, k ? "ldc_w1" : "ldc_w0");
  }
  sp(&ctx->body, "    }\n");
}

void emit_ldc(maxwell_ctx *ctx, uint64_t word) {
  const unsigned d = mx_bits(word, 0, 8), a = mx_bits(word, 8, 8);
  const unsigned index = mx_bits(word, 36, 5);
  const uint32_t offset = mx_bits(word, 20, 16);
  const unsigned size = mx_bits(word, 48, 3);
  const unsigned mode = mx_bits(word, 44, 2);
  if (mode != 0 && a != 255) {
    emit_ldc_banked(ctx, word, mode);
    return;
  }
  if (size < 4) {
    emit_ldc_part(ctx, word, size);
    return;
  }
  if (size > 5) {
    fail(ctx, "LDC size %u", size);
    return;
  }
  const unsigned n = size == 5 ? 2 : 1;
  // The first load of a pair may overwrite its own address register.
  const bool save = n == 2 && a != 255 && (a == d || a == d + 1);
  mx_text address = mx_reg(ctx, a);
  if (save) {
    sp(&ctx->body, "    { uint ldc_addr = %s;\n", address.s);
    address = mx_fmt(ctx, "ldc_addr");
  }
  for (unsigned k = 0; k < n; k++) {
    const mx_text v = cbuf_ref(ctx, index, int64_t(offset) + 4 * k, a == 255 ? nullptr : address.s);
    if (a != 255 && index < MAXWELL_CBUFS) ctx->res->cb_bytes[index] = 0x10000;
    if (d + k < 255) mx_assign(ctx, d + k, v.s);
  }
  if (save) sp(&ctx->body, "    }\n");
}

// The invocation's lane in its subgroup. Vertex invocations are not lanes
// of one another here (SHFL keeps their own values), so each is lane 0.
mx_text lane_text(maxwell_ctx *ctx) {
  if (ctx->stage == MAXWELL_STAGE_VS) return mx_fmt(ctx, "0u");
  ctx->lane = 1;
  return mx_fmt(ctx, "lane");
}

void emit_s2r(maxwell_ctx *ctx, uint64_t word) {
  const unsigned sr = mx_bits(word, 20, 8);
  const bool gs = ctx->stage == MAXWELL_STAGE_GS;
  mx_text v;
  switch (sr) {
    case 0x00:  // lane index
      v = lane_text(ctx);
      break;
    case 0x11:
      v = gs ? mx_fmt(ctx, "uint(gl_InvocationID)") : mx_fmt(ctx, "0u /* sr %#x */", sr);
      break;
    case 0x12:
      v = mx_fmt(ctx, "0xbf800000u");  // -1.0
      break;
    case 0x1D:
      v = gs ? mx_fmt(ctx, "0x%08xu", 0x30000u) : mx_fmt(ctx, "0u /* sr %#x */", sr);
      break;
    case 0x21:
    case 0x22:
    case 0x23:
      v = mx_fmt(ctx, "tid.%c", "xyz"[sr - 0x21]);
      break;
    case 0x25:
    case 0x26:
    case 0x27:
      v = mx_fmt(ctx, "ctaid.%c", "xyz"[sr - 0x25]);
      break;
    // Lane masks: equal, below, at or below, above, at or above the lane.
    case 0x38:
      v = mx_fmt(ctx, "(1u << %s)", lane_text(ctx).s);
      break;
    case 0x39:
      v = mx_fmt(ctx, "((1u << %s) - 1u)", lane_text(ctx).s);
      break;
    case 0x3A:
      v = mx_fmt(ctx, "((2u << %s) - 1u)", lane_text(ctx).s);
      break;
    case 0x3B:
      v = mx_fmt(ctx, "~((2u << %s) - 1u)", lane_text(ctx).s);
      break;
    case 0x3C:
      v = mx_fmt(ctx, "~((1u << %s) - 1u)", lane_text(ctx).s);
      break;
    case 0x50:
    case 0x51:
    case 0x52:
    case 0x53:
      // The clocks need a shader-clock device feature the device does not
      // turn on; a constant would stop every loop that waits on them.
      fail(ctx, "S2R clock register %#x", sr);
      return;
    default:
      v = mx_fmt(ctx, "0u /* sr %#x */", sr);
      break;
  }
  mx_assign(ctx, mx_bits(word, 0, 8), v.s);
}

// The slot of a query's texture handle (bits 36..48); -1 when the
// translation failed making it.
int query_slot(maxwell_ctx *ctx, uint64_t word, int type, int array) {
  const int slot = tex_slot(ctx, mx_bits(word, 36, 13), type, 0, array);
  return ctx->failed ? -1 : slot;
}

void emit_txq(maxwell_ctx *ctx, uint64_t word) {
  const unsigned kind = mx_bits(word, 22, 6);
  if (kind != 1) {
    fail(ctx, "txq type %d", int(kind));
    return;
  }
  const int t = query_slot(ctx, word, -1, 0);
  if (t < 0) return;
  const mx_text lv = mx_reg(ctx, mx_bits(word, 8, 8));
  if (ctx->stage == MAXWELL_STAGE_VS) {
    sp(&ctx->body,
       "    { uint lv = %s; uvec4 q = uvec4(uint(tsize%d(int(lv)).x), uint(tsize%d(int(lv)).y), 1u, "
       "uint(textureQueryLevels(t%d)));\n",
       lv.s, t, t, t);
  } else {
    // The image may be allocated at the render scale; the guest asks for the
    // size it made.
    ctx->rscale = 1;
    sp(&ctx->body,
       "    { uint lv = %s; uvec4 q = uvec4(uint(floor(float(tsize%d(int(lv)).x) * rscale[%d].z / rscale[%d].x + "
       "0.5f)), uint(floor(float(tsize%d(int(lv)).y) * rscale[%d].w / rscale[%d].y + 0.5f)), 1u, "
       "uint(textureQueryLevels(t%d)));\n",
       lv.s, t, t + 1, t + 1, t, t + 1, t + 1, t);
  }
  const unsigned d = mx_bits(word, 0, 8), mask = mx_bits(word, 31, 4);
  unsigned written = 0;
  for (unsigned k = 0; k < 4; k++) {
    if (!(mask & (1u << k))) continue;
    const unsigned r = d + written++;
    if (r >= 255) continue;
    ctx->reg_used[r] = 1;
    sp(&ctx->body, "      r%u = q[%u];\n", r, k);
  }
  sp(&ctx->body, "    }\n");
}

void emit_tmml(maxwell_ctx *ctx, uint64_t word) {
  static const int kTypes[4][2] = {{MAXWELL_TEX_1D, MAXWELL_TEX_1D_ARRAY},
                                   {MAXWELL_TEX_2D, MAXWELL_TEX_2D_ARRAY},
                                   {MAXWELL_TEX_3D, MAXWELL_TEX_3D},
                                   {MAXWELL_TEX_CUBE, MAXWELL_TEX_CUBE_ARRAY}};
  const unsigned kind = mx_bits(word, 29, 2), array_bit = mx_bits(word, 28, 1);
  // There are no 3D arrays; the bit still moves the coordinates.
  const unsigned array = kind == 2 ? 0 : array_bit;
  const int slot = query_slot(ctx, word, kTypes[kind][array], int(array));
  if (slot < 0) return;
  const unsigned n = kind == 0 ? 1 : kind == 1 ? 2 : 3;
  const unsigned a = mx_bits(word, 8, 8);
  mx_text coords = mx_fmt(ctx, "%s", "");
  for (unsigned j = 0; j < n; j++)
    coords = mx_fmt(ctx, "%s%sas_type<float>(%s)", coords.s, j ? ", " : "", run_reg(ctx, a, array_bit + j).s);
  if (ctx->stage == MAXWELL_STAGE_FS)
    sp(&ctx->body, "    { vec2 lq = textureQueryLod(t%d, %s(%s)).yx;\n", slot, n == 1 ? "" : n == 2 ? "vec2" : "vec3",
       coords.s);
  else
    sp(&ctx->body, "    { float2 lq = float2(0.0f);\n");
  const unsigned d = mx_bits(word, 0, 8), mask = mx_bits(word, 31, 4);
  if ((mask & 1) && d != 255) {
    ctx->reg_used[d] = 1;
    sp(&ctx->body, "      r%u = uint(int(lq[%d] * 256.0f));\n", d, 0);
  }
  if ((mask & 2) && d + 1 < 255) {
    ctx->reg_used[d + 1] = 1;
    sp(&ctx->body, "      r%u = uint(int(lq[%d] * 256.0f));\n", d + 1, 1);
  }
  sp(&ctx->body, "    }\n");
}

}  // namespace

void attr_load(maxwell_ctx *ctx, unsigned d, uint32_t address, const char *vertex) {
  d &= 0xFF;
  if (d == 255) return;
  mx_text v;
  if (load_text(ctx, address, vertex, v)) mx_assign(ctx, d, v.s);
}

void attr_store(maxwell_ctx *ctx, unsigned r, uint32_t address) {
  const bool pos = address >= MX_ATTR_POS && address < MX_ATTR_GENERIC;
  const unsigned c = (address / 4) % 4;
  const unsigned i = (address - MX_ATTR_GENERIC) / 16;
  if (ctx->stage == MAXWELL_STAGE_VS || ctx->stage == MAXWELL_STAGE_GS) {
    if (pos) {
      sp(&ctx->body, "    out.pos[%u] = as_type<float>(%s);\n", c, mx_reg(ctx, r).s);
      return;
    }
    if (generic(address)) {
      ctx->out_mask |= 1u << i;
      sp(&ctx->body, "    out.v%u[%u] = as_type<float>(%s);\n", i, c, mx_reg(ctx, r).s);
      return;
    }
    if (address == MX_ATTR_PSIZE) {
      ctx->res->writes_psize = 1;
      sp(&ctx->body, "    out.psize = as_type<float>(%s);\n", mx_reg(ctx, r).s);
      return;
    }
    if (address >= MX_ATTR_CLIP && address < MX_ATTR_CLIP + 32) {
      sp(&ctx->body, "    gl_ClipDistance[%u] = as_type<float>(%s);\n", (address - MX_ATTR_CLIP) / 4,
         mx_reg(ctx, r).s);
      return;
    }
    // Passes draw into one layer through one viewport, and a vertex program
    // cannot write either without a device feature that is not turned on:
    // the program's draws would land on the wrong layer or viewport.
    if (address == MX_ATTR_LAYER || address == MX_ATTR_VIEWPORT) {
      fail(ctx, "attribute store to the %s", address == MX_ATTR_LAYER ? "layer" : "viewport index");
      return;
    }
  } else {
    // Fragment and compute programs have no attribute outputs; what they
    // would write is still recorded.
    if (generic(address)) ctx->out_mask |= 1u << i;
    if (address == MX_ATTR_PSIZE) ctx->res->writes_psize = 1;
  }
  sp(&ctx->body, "    /* store attr %#x */\n", address);
}

namespace {

// By operation, in the order of mx_op from MX_IPA on.
using emitter = void (*)(maxwell_ctx *, uint64_t);
const emitter kEmitters[] = {emit_ipa, emit_isberd, emit_ald, emit_ast, emit_out, emit_ldc, emit_txq, emit_tmml, emit_s2r};
static_assert(sizeof kEmitters / sizeof kEmitters[0] == MX_S2R - MX_IPA + 1, "one emitter per attribute operation");

}  // namespace

void maxwell_emit_attr(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc) {
  if (op >= MX_IPA && op <= MX_S2R)
    kEmitters[op - MX_IPA](ctx, word);
  else
    maxwell_unknown(ctx, word, pc);
}
