// Local, shared and guest memory (LDL, STL, LDS, STS, LDG, STG, RED), the
// work-group barrier (BAR) and the lane shuffle (SHFL).
//
// Local and shared memory are arrays of 32-bit words whose sizes the driver
// chose (powers of two); every index is masked with the size, so a stray
// address wraps inside the array instead of leaving it. Guest memory is the
// game's heap at maxwell_gmem_base, reached through the macros and lookups
// the finishing pass defines for the way the heap is bound; an address
// outside the heap reads 0 and drops its stores.
#include "nvn/shader/maxwell_emit.h"

namespace {

inline bool bit(uint64_t w, unsigned b) { return (w >> b) & 1; }

// Words moved by an access of size code 0..7: 8- and 16-bit accesses and
// 32 bits one, 64 bits two, 128 bits four.
unsigned word_count(unsigned size) { return size == 5 ? 2 : size >= 6 ? 4 : 1; }

// Mask of a sub-word access (size codes 0..3).
unsigned small_mask(unsigned size) { return size < 2 ? 0xFFu : 0xFFFFu; }

// The value of word k of a store from registers D, D + 1, ...: RZ and
// numbers beyond it read 0.
mx_text store_value(maxwell_ctx *ctx, unsigned d, unsigned k) { return mx_reg(ctx, d + k >= 255 ? 255u : d + k); }

// Registers of a load: those from 255 on are dropped.
bool load_target(maxwell_ctx *ctx, unsigned d, unsigned k) {
  if (d + k >= 255) return false;
  ctx->reg_used[d + k] = 1;
  return true;
}

// Sub-word value of a local or shared word v at shift sh.
mx_text array_extract(maxwell_ctx *ctx, unsigned size) {
  switch (size) {
    case 0:
      return mx_fmt(ctx, "(v >> sh) & 0xFFu");
    case 1:
      return mx_fmt(ctx, "uint(int(char((v >> sh) & 0xFFu)))");
    case 2:
      return mx_fmt(ctx, "(v >> sh) & 0xFFFFu");
    default:
      return mx_fmt(ctx, "uint(int(short((v >> sh) & 0xFFFFu)))");
  }
}

// Sub-word value of guest word x at the byte offset of ga.
mx_text guest_extract(maxwell_ctx *ctx, unsigned size, const char *x) {
  switch (size) {
    case 0:
      return mx_fmt(ctx, "(%s >> (uint(ga & 3ul) * 8u)) & 0xFFu", x);
    case 1:
      return mx_fmt(ctx, "uint(sx8(%s >> (uint(ga & 3ul) * 8u)))", x);
    case 2:
      return mx_fmt(ctx, "(%s >> (uint(ga & 2ul) * 8u)) & 0xFFFFu", x);
    default:
      return mx_fmt(ctx, "uint(sx16(%s >> (uint(ga & 2ul) * 8u)))", x);
  }
}

void emit_local_shared(maxwell_ctx *ctx, uint64_t word) {
  const bool shared = bit(word, 51), store = bit(word, 52);
  if (shared && ctx->stage != MAXWELL_STAGE_CS) {
    fail(ctx, "shared memory outside a compute shader");
    return;
  }
  const char *array;
  uint32_t n;
  if (shared) {
    ctx->smem = 1;
    array = "smem";
    n = ctx->smem_words;
  } else {
    ctx->lmem = 1;
    array = "lmem";
    n = ctx->lmem_words;
  }
  const unsigned d = mx_bits(word, 0, 8), a = mx_bits(word, 8, 8), size = mx_bits(word, 48, 3);
  const int32_t offset = int32_t(mx_bits(word, 20, 24) << 8) >> 8;
  const mx_text address = a == 255 ? mx_fmt(ctx, "%du", offset) : mx_fmt(ctx, "(%s + %du)", mx_reg(ctx, a).s, offset);
  sp(&ctx->body, "    { uint la = %s;\n", address.s);
  const unsigned words = word_count(size);
  if (store && size >= 4) {
    for (unsigned k = 0; k < words; k++)
      sp(&ctx->body, "      %s[((la >> 2) + %uu) & %uu] = %s;\n", array, k, n - 1, store_value(ctx, d, k).s);
  } else if (store) {
    const unsigned mask = small_mask(size);
    const mx_text v = store_value(ctx, d, 0);
    // Neighbouring invocations may write the other bytes of the same shared
    // word at the same time: clear and set only this access's bits.
    if (shared)
      sp(&ctx->body,
         "      uint sh = (la & 3u) * 8u; uint i = (la >> 2) & %uu; atomicAnd(smem[i], ~(0x%xu << sh)); "
         "atomicOr(smem[i], (%s & 0x%xu) << sh);\n",
         n - 1, mask, v.s, mask);
    else
      sp(&ctx->body,
         "      uint sh = (la & 3u) * 8u; uint i = (la >> 2) & %uu; %s[i] = (%s[i] & ~(0x%xu << sh)) | ((%s & "
         "0x%xu) << sh);\n",
         n - 1, array, array, mask, v.s, mask);
  } else if (size < 4) {
    if (load_target(ctx, d, 0))
      sp(&ctx->body, "      uint v = %s[(la >> 2) & %uu]; uint sh = (la & 3u) * 8u; r%u = %s;\n", array, n - 1, d,
         array_extract(ctx, size).s);
  } else {
    for (unsigned k = 0; k < words; k++)
      if (load_target(ctx, d, k)) sp(&ctx->body, "      r%u = %s[((la >> 2) + %uu) & %uu];\n", d + k, array, k, n - 1);
  }
  sp(&ctx->body, "    }\n");
}

// The guest address of a load, store or reduction: register A (the pair
// A + 1 : A for a 64-bit address) plus the signed offset.
mx_text guest_address(maxwell_ctx *ctx, unsigned a, bool wide_address, int64_t offset) {
  const long long o = static_cast<long long>(offset);
  if (a == 255) return mx_fmt(ctx, "ulong(%lld)", o);
  if (wide_address)
    return mx_fmt(ctx, "((ulong(%s) << 32 | ulong(%s)) + ulong(%lld))", mx_reg(ctx, a + 1).s, mx_reg(ctx, a).s, o);
  return mx_fmt(ctx, "(ulong(%s) + ulong(%lld))", mx_reg(ctx, a).s, o);
}

void open_guest(maxwell_ctx *ctx, const mx_text &address) {
  sp(&ctx->body, "    { ulong ga = %s - 0x%llxul; bool ok = ga < 0x%llxul;\n", address.s,
     static_cast<unsigned long long>(maxwell_gmem_base), static_cast<unsigned long long>(maxwell_gmem_size));
}

// Compute programs and the mirrored heap look addresses up in the fast map
// first.
bool fast_map_mode(const maxwell_ctx *ctx) { return ctx->stage == MAXWELL_STAGE_CS || maxwell_gmem_mirror; }

// The values of a wide store, joined with ", ".
mx_text joined_values(maxwell_ctx *ctx, unsigned d, unsigned n) {
  mx_text out = mx_fmt(ctx, "%s", "");
  for (unsigned k = 0; k < n; k++) out = mx_fmt(ctx, "%s%s%s", out.s, k ? ", " : "", store_value(ctx, d, k).s);
  return out;
}

void guest_store_fast(maxwell_ctx *ctx, unsigned d, unsigned size, bool wide) {
  const bool mirror = maxwell_gmem_mirror != 0;
  const char *fallback = mirror ? "false" : "ok";
  const unsigned n = word_count(size);
  if (size >= 4 && !wide) {
    for (unsigned k = 0; k < n; k++) {
      const mx_text v = store_value(ctx, d, k);
      sp(&ctx->body, "      if (fw != 0xFFFFFFFFu) gfast_.w[fw + %uu] = %s; else if (%s) GMW(uint(ga >> 2) + %uu, %s);\n",
         k, v.s, fallback, k, v.s);
    }
  } else if (wide) {
    for (unsigned k = 0; k < n; k++)
      sp(&ctx->body, "      if (fw != 0xFFFFFFFFu) gfast_.w[fw + %uu] = %s;\n", k, store_value(ctx, d, k).s);
    sp(&ctx->body, "      if (fw == 0xFFFFFFFFu && ok) GMW%u(uint(ga >> 2), uvec%u(%s));\n", n, n,
       joined_values(ctx, d, n).s);
  } else {
    const unsigned mask = small_mask(size);
    sp(&ctx->body, "      if (ok) { uint sh = uint(ga & %s) * 8u; uint v = (%s & 0x%xu) << sh;\n",
       size < 2 ? "3ul" : "2ul", store_value(ctx, d, 0).s, mask);
    sp(&ctx->body, "        if (fw != 0xFFFFFFFFu) { atomicAnd(gfast_.w[fw], ~(0x%xu << sh)); atomicOr(gfast_.w[fw], v); }\n",
       mask);
    if (mirror)
      sp(&ctx->body, "      }\n");
    else
      sp(&ctx->body, "        else { GMAND(uint(ga >> 2), ~(0x%xu << sh)); GMOR(uint(ga >> 2), v); } }\n", mask);
  }
}

void guest_load_fast(maxwell_ctx *ctx, unsigned d, unsigned size, bool wide) {
  const bool mirror = maxwell_gmem_mirror != 0;
  const unsigned n = word_count(size);
  if (size < 4) {
    if (!load_target(ctx, d, 0)) return;
    const mx_text fast = guest_extract(ctx, size, "gfast_.w[fw]");
    if (mirror) {
      sp(&ctx->body, "      r%u = fw != 0xFFFFFFFFu ? %s : 0u;\n", d, fast.s);
    } else {
      const mx_text heap = guest_extract(ctx, size, "GMR(uint(ga >> 2))");
      sp(&ctx->body, "      r%u = fw != 0xFFFFFFFFu ? %s : ok ? %s : 0u;\n", d, fast.s, heap.s);
    }
  } else if (!wide) {
    for (unsigned k = 0; k < n; k++) {
      if (!load_target(ctx, d, k)) continue;
      if (mirror)
        sp(&ctx->body, "      r%u = fw != 0xFFFFFFFFu ? gfast_.w[fw + %uu] : 0u;\n", d + k, k);
      else
        sp(&ctx->body, "      r%u = fw != 0xFFFFFFFFu ? gfast_.w[fw + %uu] : ok ? GMR(uint(ga >> 2) + %uu) : 0u;\n",
           d + k, k, k);
    }
  } else {
    sp(&ctx->body, "      { uvec%u t = fw != 0xFFFFFFFFu ? uvec%u(", n, n);
    for (unsigned k = 0; k < n; k++) sp(&ctx->body, "%sgfast_.w[fw + %uu]", k ? ", " : "", k);
    sp(&ctx->body, ") : ok ? GMR%u(uint(ga >> 2)) : uvec%u(0u);\n", n, n);
    for (unsigned k = 0; k < n; k++)
      if (load_target(ctx, d, k)) sp(&ctx->body, "        r%u = t[%u];\n", d + k, k);
    sp(&ctx->body, "      }\n");
  }
}

void guest_store(maxwell_ctx *ctx, unsigned d, unsigned size, bool wide) {
  const unsigned n = word_count(size);
  if (size < 4) {
    const unsigned mask = small_mask(size);
    sp(&ctx->body,
       "      if (ok) { uint wi = uint(ga >> 2); uint sh = uint(ga & %s) * 8u; GMAND(wi, ~(0x%xu << sh)); GMOR(wi, "
       "(%s & 0x%xu) << sh); }\n",
       size < 2 ? "3ul" : "2ul", mask, store_value(ctx, d, 0).s, mask);
  } else if (!wide) {
    for (unsigned k = 0; k < n; k++)
      sp(&ctx->body, "      if (ok) GMW(uint(ga >> 2) + %uu, %s);\n", k, store_value(ctx, d, k).s);
  } else {
    sp(&ctx->body, "      if (ok) GMW%u(uint(ga >> 2), uvec%u(%s));\n", n, n, joined_values(ctx, d, n).s);
  }
}

void guest_load(maxwell_ctx *ctx, unsigned d, unsigned size, bool wide) {
  const unsigned n = word_count(size);
  if (size < 4) {
    if (load_target(ctx, d, 0))
      sp(&ctx->body, "      if (ok) r%u = %s; else r%u = 0u;\n", d, guest_extract(ctx, size, "GMR(uint(ga >> 2))").s, d);
  } else if (!wide) {
    for (unsigned k = 0; k < n; k++)
      if (load_target(ctx, d, k))
        sp(&ctx->body, "      if (ok) r%u = GMR(uint(ga >> 2) + %uu); else r%u = 0u;\n", d + k, k, d + k);
  } else {
    sp(&ctx->body, "      { uvec%u t = ok ? GMR%u(uint(ga >> 2)) : uvec%u(0u);\n", n, n, n);
    for (unsigned k = 0; k < n; k++)
      if (load_target(ctx, d, k)) sp(&ctx->body, "        r%u = t[%u];\n", d + k, k);
    sp(&ctx->body, "      }\n");
  }
}

void emit_guest(maxwell_ctx *ctx, uint64_t word) {
  maxwell_result *res = ctx->res;
  const bool store = bit(word, 51);
  const unsigned d = mx_bits(word, 0, 8), a = mx_bits(word, 8, 8), size = mx_bits(word, 48, 3);
  const int64_t offset = int64_t(int32_t(mx_bits(word, 20, 24) << 8) >> 8);
  res->gmem_access = 1;
  open_guest(ctx, guest_address(ctx, a, bit(word, 45), offset));
  // Lazily imported chunks read and write two or four words in one call.
  const bool wide = size >= 5 && maxwell_gmem_chunk_shift != 0 && maxwell_gmem_lazy;
  if (store) {
    ctx->gmem_written = 1;
    res->gmem_write = 1;
  }
  if (fast_map_mode(ctx)) {
    res->gmem_fast = 1;
    sp(&ctx->body, "      uint fw = ok ? %s(uint(ga)) : 0xFFFFFFFFu;\n", store && !maxwell_gmem_mirror ? "gfindw" : "gfind");
    if (store)
      guest_store_fast(ctx, d, size, wide);
    else
      guest_load_fast(ctx, d, size, wide);
  } else if (store) {
    guest_store(ctx, d, size, wide);
  } else {
    guest_load(ctx, d, size, wide);
  }
  sp(&ctx->body, "    }\n");
}

// Reduction functions by operation (bits 23..25) and their bit in the
// context's atomic-function mask; null where there is none.
struct red_fn {
  const char *name;
  int bit;
};
const red_fn kRedFns[8] = {{"atomicAdd", 0}, {"atomicMin", 1}, {"atomicMax", 2}, {nullptr, -1},
                           {nullptr, -1},    {"atomicAnd", 3}, {"atomicOr", 4},  {"atomicXor", 5}};

void emit_red(maxwell_ctx *ctx, uint64_t word) {
  const unsigned type = mx_bits(word, 20, 3), op = mx_bits(word, 23, 3);
  // Unsigned 32-bit values take every function; signed ones only those
  // whose result does not depend on the sign.
  const bool ok = (type == 0 && kRedFns[op].name) || (type == 1 && (op == 0 || op >= 5));
  if (!ok) {
    fail(ctx, "RED form %016llx", static_cast<unsigned long long>(word));
    return;
  }
  maxwell_result *res = ctx->res;
  const red_fn &fn = kRedFns[op];
  const unsigned d = mx_bits(word, 0, 8), a = mx_bits(word, 8, 8);
  const int64_t offset = int64_t(int32_t(mx_bits(word, 28, 20) << 12) >> 12);
  res->gmem_access = 1;
  res->gmem_write = 1;
  ctx->gmem_written = 1;
  ctx->atomics |= uint8_t(1u << fn.bit);
  open_guest(ctx, guest_address(ctx, a, bit(word, 48), offset));
  const mx_text v = mx_reg(ctx, d);
  if (fast_map_mode(ctx)) {
    res->gmem_fast = 1;
    const bool mirror = maxwell_gmem_mirror != 0;
    sp(&ctx->body, "      uint fw = ok ? %s(uint(ga)) : 0xFFFFFFFFu;\n", mirror ? "gfind" : "gfindw");
    sp(&ctx->body, "      if (fw != 0xFFFFFFFFu) %s(gfast_.w[fw], %s); else if (%s) GMATOM_%s(uint(ga >> 2), %s);\n",
       fn.name, v.s, mirror ? "false" : "ok", fn.name, v.s);
  } else {
    sp(&ctx->body, "      if (ok) GMATOM_%s(uint(ga >> 2), %s);\n", fn.name, v.s);
  }
  sp(&ctx->body, "    }\n");
}

void emit_bar(maxwell_ctx *ctx, uint64_t) {
  // Only a compute work group has invocations to wait for.
  sp(&ctx->body, ctx->stage == MAXWELL_STAGE_CS ? "    barrier();\n" : "    /* bar */\n");
}

void emit_shfl(maxwell_ctx *ctx, uint64_t word) {
  const unsigned d = mx_bits(word, 0, 8), a = mx_bits(word, 8, 8), mode = mx_bits(word, 30, 2);
  const bool imm_lane = bit(word, 28);
  const unsigned lane = mx_bits(word, 20, 5);
  const mx_text va = mx_reg(ctx, a);
  mx_text v;
  if (ctx->stage == MAXWELL_STAGE_VS) {
    // Vertex invocations are not lanes of one another here.
    v = va;
  } else if (ctx->stage == MAXWELL_STAGE_FS && maxwell_glsl_quad_deriv) {
    // The quad neighbours through derivatives; other exchanges keep the
    // invocation's own value.
    if (mode == 3 && imm_lane && lane >= 1 && lane <= 3) {
      ctx->qswap = 1;
      v = mx_fmt(ctx, "as_u(qswap%u(as_f(%s)))", lane, va.s);
    } else {
      v = va;
    }
  } else {
    // The source lane by the mode, inside the segment that C's mask (bits
    // 8..12) leaves and up to its clamp (bits 0..4; for UP the lowest lane):
    // out of range, the lane keeps its own value and the predicate is false.
    const mx_text l = imm_lane ? mx_fmt(ctx, "%uu", lane) : mx_reg(ctx, mx_bits(word, 20, 8));
    const mx_text c = bit(word, 29) ? mx_fmt(ctx, "%uu", mx_bits(word, 34, 13)) : mx_reg(ctx, mx_bits(word, 39, 8));
    static const char *const kSource[4] = {"(sl_ & sm_) | (sb_ & ~sm_)", "sl_ - sb_", "sl_ + sb_", "sl_ ^ sb_"};
    static const char *const kInRange[4] = {"sj_ <= sx_", "int(sj_) >= int(sx_)", "sj_ <= sx_", "sj_ <= sx_"};
    ctx->lane = 1;
    sp(&ctx->body,
       "    { uint sl_ = lane, sb_ = uint(%s) & 31u, sc_ = uint(%s), sm_ = (sc_ >> 8) & 31u;\n"
       "      uint sx_ = (sl_ & sm_) | (sc_ & 31u & ~sm_), sj_ = %s; bool sp_ = %s;\n",
       l.s, c.s, kSource[mode], kInRange[mode]);
    const unsigned p = mx_bits(word, 48, 3);
    if (d != 255) {
      ctx->reg_used[d] = 1;
      sp(&ctx->body, "      r%u = subgroupShuffle(%s, sp_ ? sj_ : sl_);\n", d, va.s);
    }
    if (p != 7) sp(&ctx->body, "      %s = sp_;\n", mx_pred(ctx, p, false).s);
    sp(&ctx->body, "    }\n");
    return;
  }
  mx_assign(ctx, d, v.s);
  const unsigned p = mx_bits(word, 48, 3);
  if (p != 7) sp(&ctx->body, "    %s = true;\n", mx_pred(ctx, p, false).s);
}

}  // namespace

namespace {

// By operation, in the order of mx_op from MX_RED on.
using emitter = void (*)(maxwell_ctx *, uint64_t);
const emitter kEmitters[] = {emit_red,          emit_guest,        emit_guest,        emit_local_shared, emit_local_shared,
                             emit_local_shared, emit_local_shared, emit_shfl,         emit_bar};
static_assert(sizeof kEmitters / sizeof kEmitters[0] == MX_BAR - MX_RED + 1, "one emitter per memory operation");

}  // namespace

void maxwell_emit_mem(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc) {
  if (op >= MX_RED && op <= MX_BAR)
    kEmitters[op - MX_RED](ctx, word);
  else
    maxwell_unknown(ctx, word, pc);
}
