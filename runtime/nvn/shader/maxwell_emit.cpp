// The bottom of the shader translator, shared by every step above it: the
// options and per-call inputs of maxwell.h, the environment switches, the
// body text builder and the failure rule, the work context, and the operand
// and value texts the instruction families build their statements from. It
// calls no other file of the translator.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/shader/maxwell_emit.h"

// Turns fields of instruction words into expression text and appends finished statements to a body
// that grows as needed. The register, predicate and constant-buffer builders also mark what they
// name in the context or result, so building a text already counts as a use, even if the text is
// then dropped. Errors do not unwind: the first message is kept with a flag, and the calls go on
// returning text. A context has to start zero-filled, because zero stands for an unused register,
// an unassigned texture handle and an empty body. The options and cached switches are shared by
// the whole process.
uint64_t maxwell_gmem_base = 0x7240000000ull;
uint64_t maxwell_gmem_size = 0xd0000000ull;
uint32_t maxwell_gmem_chunk_shift = 0;
uint8_t maxwell_gmem_lazy = 0;
uint8_t maxwell_gmem_mirror = 0;
uint8_t maxwell_gmem_fs_miss = 0;
const uint8_t *maxwell_const_data = nullptr;
uint32_t maxwell_const_size = 0;
uint32_t maxwell_push_base = 0;
uint32_t maxwell_push_cap = 0;
int maxwell_glsl_structured = 0;
int maxwell_glsl_stack_vars = 0;
int maxwell_glsl_push = 0;
int maxwell_glsl_quad_deriv = 0;
int maxwell_glsl_tint_branch = 0;
int maxwell_glsl_fast_minmax = 0;
uint32_t maxwell_stage_ubos = 0;

namespace {

maxwell_switch g_sw_static_stacks{"CORVHOST_VK_STATIC_STACKS", false, false, 0};
maxwell_switch g_sw_structure{"CORVHOST_VK_STRUCTURE", false, false, 0};
maxwell_switch g_sw_structure_brx{"CORVHOST_VK_STRUCTURE_BRX", false, false, 0};
maxwell_switch g_sw_brx_all_labels{"CORVHOST_BRX_ALL_LABELS", false, false, 0};
maxwell_switch g_sw_save_msl{"CORVHOST_SAVE_MSL", false, false, 0};

}  // namespace

// Only the environment lookup is cached, not the default: while the variable is unset, a later
// call with another def returns that new def. Text that atoi cannot parse counts as set, with
// value 0.
int maxwell_switch_value(maxwell_switch *s, int def) {
  if (!s->read) {
    const char *v = getenv(s->name);
    s->set = v != nullptr;
    s->value = v ? atoi(v) : 0;
    s->read = true;
  }
  return s->set ? s->value : def;
}

bool maxwell_env_static_stacks(void) { return maxwell_switch_value(&g_sw_static_stacks, maxwell_glsl_structured) != 0; }
bool maxwell_env_structure(void) { return maxwell_switch_value(&g_sw_structure, maxwell_glsl_structured) != 0; }
bool maxwell_env_structure_brx(void) { return maxwell_switch_value(&g_sw_structure_brx, 1) != 0; }
bool maxwell_env_brx_all_labels(void) { return maxwell_switch_value(&g_sw_brx_all_labels, 0) != 0; }
bool maxwell_env_save_msl(void) {
  // Called only to fill in the set flag; the value is ignored, so setting the variable to 0 still
  // turns this on.
  maxwell_switch_value(&g_sw_save_msl, 0);
  return g_sw_save_msl.set;
}

namespace {

// Room for n more bytes and the terminator; false (and oom) when there is none.
bool sp_room(sp_buf *b, int64_t n) {
  if (b->oom) return false;
  if (b->len + n + 1 <= b->cap) return true;
  // Doubles the needed size, not the old capacity: with len 10, n 5 and cap 12, 16 bytes are
  // needed and 32 are requested. If realloc fails, the old block stays owned by b, and oom makes
  // later appends do nothing.
  const int64_t cap = 2 * (b->len + n + 1);
  char *t = static_cast<char *>(realloc(b->text, size_t(cap)));
  if (!t) {
    b->oom = true;
    return false;
  }
  b->text = t;
  b->cap = cap;
  return true;
}

}  // namespace

void sp(sp_buf *b, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0 || !sp_room(b, n)) return;
  // n leaves out the terminator, so 511 characters still fit in small. From 512 on the text was
  // cut and is formatted again straight into the body, with a restarted va_list because the first
  // vsnprintf used it up.
  if (size_t(n) < sizeof small) {
    memcpy(b->text + b->len, small, size_t(n) + 1);
  } else {
    va_start(ap, fmt);
    vsnprintf(b->text + b->len, size_t(n) + 1, fmt, ap);
    va_end(ap);
  }
  b->len += n;
}

void sp_raw(sp_buf *b, const char *s, int64_t n) {
  if (n <= 0 || !sp_room(b, n)) return;
  memcpy(b->text + b->len, s, size_t(n));
  b->len += n;
  b->text[b->len] = 0;
}

void sp_free(sp_buf *b) {
  free(b->text);
  b->text = nullptr;
  b->len = b->cap = 0;
}

// Returns to the caller normally, so emission may continue after a failure; whoever needs to stop
// has to look at ctx->failed.
void fail(maxwell_ctx *ctx, const char *fmt, ...) {
  if (ctx->failed) return;
  ctx->failed = 1;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(ctx->res->error, sizeof ctx->res->error, fmt, ap);
  va_end(ap);
}

void maxwell_unknown(maxwell_ctx *ctx, uint64_t word, uint32_t pc) {
  fail(ctx, "unknown instruction %016llx at %#x", static_cast<unsigned long long>(word), pc);
}

maxwell_ctx *maxwell_ctx_new(int32_t stage, const shader_key *key) {
  auto *res = static_cast<maxwell_result *>(calloc(1, sizeof(maxwell_result)));
  auto *ctx = static_cast<maxwell_ctx *>(calloc(1, sizeof(maxwell_ctx)));
  if (!res || !ctx) {
    // Either allocation may be the one that failed; free accepts null, so both are released
    // without asking which.
    free(res);
    free(ctx);
    return nullptr;
  }
  res->stage = stage;
  ctx->stage = uint32_t(stage);
  // Only the pointer is kept, so the key has to outlive every use of the context.
  ctx->key = key;
  ctx->res = res;
  // Zero-filling would leave 0 here, which would not read as "none"; the two word counts below
  // likewise start at their minimum of 1.
  ctx->ipa_mode = -1;
  ctx->lmem_words = 1;
  ctx->smem_words = 1;
  return ctx;
}

void maxwell_ctx_free(maxwell_ctx *ctx) {
  if (!ctx) return;
  sp_free(&ctx->body);
  free(ctx->labels);
  free(ctx->pop_targets);
  free(ctx->brx);
  free(ctx);
}

mx_text mx_fmt(maxwell_ctx *ctx, const char *fmt, ...) {
  mx_text t;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(t.s, sizeof t.s, fmt, ap);
  va_end(ap);
  // vsnprintf returns the full length it wanted, so 1023 characters fit and 1024 fail. The cut
  // text is still returned, terminated, for the caller to go on with.
  if (n < 0 || size_t(n) >= sizeof t.s) fail(ctx, "instruction text longer than %zu bytes", sizeof t.s - 1);
  return t;
}

mx_text mx_reg(maxwell_ctx *ctx, unsigned r) {
  r &= 0xFF;
  if (r == 255) return mx_fmt(ctx, "0u");
  ctx->reg_used[r] = 1;
  return mx_fmt(ctx, "r%u", r);
}

mx_text mx_pred(maxwell_ctx *ctx, unsigned p, bool neg) {
  p &= 7;
  if (p == 7) return mx_fmt(ctx, "%s", neg ? "false" : "true");
  ctx->pred_used[p] = 1;
  return mx_fmt(ctx, "%sp%u", neg ? "!" : "", p);
}

mx_text mx_as_float(maxwell_ctx *ctx, const char *x) { return mx_fmt(ctx, "as_type<float>(%s)", x); }

mx_text mx_negabs(maxwell_ctx *ctx, const char *x, bool neg, bool abs) {
  if (neg && abs) return mx_fmt(ctx, "(-abs(%s))", x);
  if (abs) return mx_fmt(ctx, "abs(%s)", x);
  if (neg) return mx_fmt(ctx, "(-%s)", x);
  return mx_fmt(ctx, "%s", x);
}

mx_text mx_fresult(maxwell_ctx *ctx, const char *value, bool sat) {
  return sat ? mx_fmt(ctx, "as_type<uint>(saturate(%s))", value) : mx_fmt(ctx, "as_type<uint>(%s)", value);
}

void mx_assign(maxwell_ctx *ctx, unsigned d, const char *value) {
  d &= 0xFF;
  // Drops only the write: registers named in value were already marked when its text was built.
  if (d == 255) return;
  ctx->reg_used[d] = 1;
  sp(&ctx->body, "    r%u = %s;\n", d, value);
}

mx_text operand_b(maxwell_ctx *ctx, uint64_t word, bool as_float) {
  const unsigned form = unsigned(word >> 60);
  if (form == 5) return mx_reg(ctx, mx_bits(word, 20, 8));
  if (form == 4) return cbuf_ref(ctx, mx_bits(word, 34, 5), int64_t(mx_bits(word, 20, 14)) * 4, nullptr);
  const uint32_t imm = mx_bits(word, 20, 19);
  const uint32_t sign = mx_bits(word, 56, 1);
  // The immediate holds the upper bits of a float: 0x3F800 with sign 0 becomes 0x3F800000, which
  // is 1.0. As an integer, 0x7FFFF with sign 1 becomes 0xFFFFFFFF, which is -1.
  const uint32_t v = as_float ? (sign << 31) | (imm << 12) : imm | (sign ? 0xFFF80000u : 0u);
  return mx_fmt(ctx, "0x%08xu", v);
}

void operand_c_for_ffma(maxwell_ctx *ctx, uint64_t word, mx_text *b, mx_text *c) {
  // Has to be tested before operand_b, which sees 0101 in the top four bits of this form and would
  // take bits 20..27 as a register, though here they belong to the constant's offset.
  if ((word >> 59) == 0x0A && mx_bits(word, 56, 3) != 0) {
    *b = mx_reg(ctx, mx_bits(word, 39, 8));
    *c = cbuf_ref(ctx, mx_bits(word, 34, 5), int64_t(mx_bits(word, 20, 14)) * 4, nullptr);
    return;
  }
  *b = operand_b(ctx, word, true);
  *c = mx_reg(ctx, mx_bits(word, 39, 8));
}

namespace {

maxwell_switch g_inline_c1{"CORVHOST_VK_INLINE_C1", false, false, 0};

bool inline_c1(void) { return maxwell_switch_value(&g_inline_c1, maxwell_glsl_push) != 0; }

}  // namespace

mx_text cbuf_ref(maxwell_ctx *ctx, unsigned index, int64_t offset, const char *dynamic) {
  maxwell_result *res = ctx->res;
  index &= 31;
  // An inlined word returns before any bookkeeping, so it does not mark buffer 1 as used. A
  // register-indexed read has no offset known here, and an offset outside the supplied data falls
  // through to an ordinary buffer read.
  if (!dynamic && index == 1 && offset % 4 == 0 && maxwell_const_data && inline_c1()) {
    if (offset >= 0 && offset + 4 <= int64_t(maxwell_const_size)) {
      uint32_t v;
      memcpy(&v, maxwell_const_data + offset, 4);
      return mx_fmt(ctx, "0x%08xu", v);
    }
  }
  res->cb_mask |= 1u << index;
  if (index == 0) {
    if (dynamic) {
      // The register may select any offset, so all 16 groups count as read.
      res->cb0_groups = 0xFFFF;
    } else {
      static const int64_t bases[3] = {0x110, 0x510, 0x410};
      for (int64_t base : bases) {
        if (offset >= base && offset < base + 0x100) {
          // Each window is 0x100 bytes, split into 16 groups of 16 bytes, and all three share the
          // same bits: offset 0x534 lies 0x24 into the window at 0x510 and sets bit 2.
          res->cb0_groups |= uint16_t(1u << ((offset - base) / 16));
          break;
        }
      }
    }
  }
  // The bytes needed reach the end of the read's 16-byte slot, rounded up to
  // 256, so the last word of a 64 KiB buffer needs exactly 64 KiB. Buffers
  // above 17 are refused by the finishing pass and have no entries.
  if (index < MAXWELL_CBUFS && offset >= 0) {
    const int64_t slot_end = (offset | 15) + 1;
    if (slot_end > int64_t(res->cb_bytes[index])) res->cb_bytes[index] = uint32_t((slot_end + 0xFF) & ~int64_t(0xFF));
  }
  if (dynamic) {
    res->cb_dynamic_mask |= 1u << index;
    return mx_fmt(ctx, "cbr(cb%u, (%s) + %lldu)", index, dynamic, static_cast<long long>(offset));
  }
  if (index < MAXWELL_CBUFS && offset >= 0) {
    // Offset 0x24 needs 3 slots and prints as element 2, component 1. Register-indexed reads have
    // returned by now, so they never raise this count.
    const uint32_t slots = uint32_t(offset / 16 + 1);
    if (slots > ctx->cb_slots[index]) ctx->cb_slots[index] = slots;
  }
  return mx_fmt(ctx, "cb%u[%lld][%lld]", index, static_cast<long long>(offset / 16),
                static_cast<long long>((offset / 4) % 4));
}

int tex_slot(maxwell_ctx *ctx, uint32_t handle_index, int type, int shadow, int array) {
  if (handle_index >= MAXWELL_TEX_HANDLES) return 0;
  maxwell_result *res = ctx->res;
  if (ctx->tex_map[handle_index]) {
    // The map stores slot + 1, so that a zero-filled entry means no slot yet.
    const int slot = ctx->tex_map[handle_index] - 1;
    if (type < 0) return slot;
    maxwell_tex_slot &t = res->tex[slot];
    // A query made this slot with a placeholder type; the first typed use fixes it, and later uses
    // are checked against it.
    if (ctx->tex_provisional[slot]) {
      t.type = uint8_t(type);
      t.shadow = shadow ? 1 : 0;
      t.array = array ? 1 : 0;
      ctx->tex_provisional[slot] = 0;
    } else if (t.type != type || t.shadow != (shadow ? 1 : 0)) {
      fail(ctx, "texture %u used as two types", handle_index);
    }
    return slot;
  }
  // Bindings 32..62 hold the slots.
  if (res->tex_count >= 31) {
    fail(ctx, "too many textures");
    return 0;
  }
  const int slot = res->tex_count++;
  maxwell_tex_slot &t = res->tex[slot];
  t.handle_offset = handle_index * 4;
  t.type = uint8_t(type < 0 ? MAXWELL_TEX_2D : type);
  t.shadow = type >= 0 && shadow ? 1 : 0;
  t.array = type >= 0 && array ? 1 : 0;
  t.image = 0;
  ctx->tex_provisional[slot] = type < 0;
  ctx->tex_map[handle_index] = uint8_t(slot + 1);
  return slot;
}

namespace {
// The code is a set of bits: 1 less, 2 equal, 4 greater, so 3 is "<=" and 5 is "!=". Both
// comparison builders handle 0 and 7 themselves, so entry 0 is never printed and no entry 7 is
// needed.
const char *const kCmpOps[7] = {"", "<", "==", "<=", ">", "!=", ">="};
inline bool bit(uint64_t w, unsigned b) { return (w >> b) & 1; }
}

mx_text icmp_expr(maxwell_ctx *ctx, unsigned code, const char *a, const char *b, bool is_signed) {
  code &= 7;
  if (code == 0) return mx_fmt(ctx, "false");
  if (code == 7) return mx_fmt(ctx, "true");
  // The operand texts are uint, so signed order needs the casts: 0xFFFFFFFF is below 1 as int but
  // above it as uint.
  if (is_signed) return mx_fmt(ctx, "(int(%s) %s int(%s))", a, kCmpOps[code], b);
  return mx_fmt(ctx, "(%s %s %s)", a, kCmpOps[code], b);
}

mx_text fcmp_expr(maxwell_ctx *ctx, unsigned code, const char *a, const char *b) {
  code &= 15;
  if (code == 0) return mx_fmt(ctx, "false");
  if (code == 15) return mx_fmt(ctx, "true");
  if (code == 7) return mx_fmt(ctx, "(!isnan(%s) && !isnan(%s))", a, b);
  if (code == 8) return mx_fmt(ctx, "(isnan(%s) || isnan(%s))", a, b);
  // GLSL's != is true for NaN; the guest's ordered not-equal is not.
  if (code == 5) return mx_fmt(ctx, "((%s != %s) && !isnan(%s) && !isnan(%s))", a, b, a, b);
  if (code <= 6) return mx_fmt(ctx, "(%s %s %s)", a, kCmpOps[code], b);
  // Codes 9..14 are the relations 1..6 that also hold when either side is NaN: code 9 prints "<"
  // with the two isnan tests. The operands appear more than once in the text, so they must have no
  // side effects.
  return mx_fmt(ctx, "((%s %s %s) || isnan(%s) || isnan(%s))", a, kCmpOps[code - 8], b, a, b);
}

const char *mx_cc_test(unsigned test) {
  // The flags are modelled as the zero flag (ccz), the sign flag (ccs) and
  // the carry (bit 0 of cc); there is no overflow flag, so the tests that
  // read it (and the ordered/unordered number tests) have no text. The
  // unordered comparisons read like the ordered ones: NaN is not modelled.
  static const char *const tests[32] = {
      "false", "ccs", "ccz", "(ccz || ccs)", "(!ccz && !ccs)", "!ccz", "!ccs", nullptr,
      nullptr, "ccs", "ccz", "(ccz || ccs)", "(!ccz && !ccs)", "!ccz", "!ccs", "true",
      // OFF, LO (carry clear), SFF (sign clear), LS (carry clear or zero),
      // HI (carry set, not zero), SFT (sign set), HS (carry set), OFT.
      nullptr, "((cc & 1u) == 0u)", "!ccs", "((cc & 1u) == 0u || ccz)", "((cc & 1u) != 0u && !ccz)", "ccs",
      "((cc & 1u) != 0u)", nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // Null stands both for a gap in the table and for a number past its end, so callers have to
  // check before printing.
  return test < 32 ? tests[test] : nullptr;
}

const char *mx_combine(unsigned op) {
  switch (op & 3) {
    case 0:
      return "&&";
    case 1:
      return "||";
    default:
      // On bools "!=" is exclusive or.
      return "!=";
  }
}

void mx_pred_pair(maxwell_ctx *ctx, uint64_t word, const char *cmp) {
  const unsigned p = mx_bits(word, 3, 3), q = mx_bits(word, 0, 3);
  const char *op = mx_combine(mx_bits(word, 45, 2));
  // Both inputs are copied into locals before either write, because P may be the same predicate as
  // the combining one; Q would otherwise read P's new value. The braces let the next pair reuse
  // the names.
  sp(&ctx->body, "    { bool cmp = %s; bool pp = %s;\n", cmp, mx_pred(ctx, mx_bits(word, 39, 3), bit(word, 42)).s);
  if (p != 7) sp(&ctx->body, "      %s = cmp %s pp;\n", mx_pred(ctx, p, false).s, op);
  if (q != 7) sp(&ctx->body, "      %s = !cmp %s pp;\n", mx_pred(ctx, q, false).s, op);
  sp(&ctx->body, "    }\n");
}
