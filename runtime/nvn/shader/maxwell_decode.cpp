// Instruction decoding: the guard, and the recognition order that routes
// every word to its family. The operand texts the families share sit below
// them, in maxwell_emit.cpp.
#include "nvn/shader/maxwell_emit.h"

namespace {

// T/k: the word's top k bits equal the top k bits of the 16-bit value T
// placed at bits 48..63.
inline bool top(uint64_t w, uint32_t t16, unsigned k) { return (w >> (64 - k)) == (t16 >> (16 - k)); }
// The same for an immediate form, whose bit 56 is the immediate's sign.
inline bool top_imm(uint64_t w, uint32_t t16, unsigned k) {
  // Bit 56 of the word is bit 8 of the 16-bit pattern, so it is cleared on both sides. Against
  // 0x3858, a word starting 0x3958 (negative immediate) then matches just as 0x3858 does.
  return top(w & ~(1ull << 56), t16 & ~0x100u, k);
}
// Register (5), constant-buffer (4) and immediate forms of one operation.
inline bool three13(uint64_t w, uint32_t reg) {
  // The other two patterns are derived from the register one. FADD's 0x5C58 gives 0x4C58 for the
  // constant-buffer form and 0x3858 for the immediate. Thirteen compared bits leave bits 48..50 to
  // the operation's own fields.
  return top(w, reg, 13) || top(w, reg - 0x1000, 13) || top_imm(w, reg - 0x2400, 13);
}
inline bool bit(uint64_t w, unsigned b) { return (w >> b) & 1; }

// Indexed by mx_op, so the rows must keep the order of that enum; a missing row would shift the
// later ones and leave a zeroed row at the end without a compile error. The last column is
// after_half: 1 for the operations that maxwell_classify tests after its half-precision note, and
// for unknown words.
const mx_op_info g_ops[MX_OP_COUNT] = {
    {"unknown", MX_FAM_UNKNOWN, 1},
    {"(no text)", MX_FAM_NONE, 0},
    {"KIL", MX_FAM_FLOW, 0},
    {"EXIT", MX_FAM_FLOW, 0},
    {"BRA", MX_FAM_FLOW, 0},
    {"SSY", MX_FAM_FLOW, 0},
    {"PBK", MX_FAM_FLOW, 0},
    {"PCNT", MX_FAM_FLOW, 0},
    {"SYNC", MX_FAM_FLOW, 0},
    {"CONT", MX_FAM_FLOW, 0},
    {"BRK", MX_FAM_FLOW, 0},
    {"BRX", MX_FAM_FLOW, 1},
    {"IPA", MX_FAM_ATTR, 0},
    {"ISBERD", MX_FAM_ATTR, 0},
    {"ALD", MX_FAM_ATTR, 0},
    {"AST", MX_FAM_ATTR, 0},
    {"OUT", MX_FAM_ATTR, 0},
    {"LDC", MX_FAM_ATTR, 0},
    {"TXQ", MX_FAM_ATTR, 0},
    {"TMML", MX_FAM_ATTR, 0},
    {"S2R", MX_FAM_ATTR, 0},
    {"TLDS", MX_FAM_TEX, 0},
    {"TEXS", MX_FAM_TEX, 0},
    {"TEX", MX_FAM_TEX, 0},
    {"TEX.B", MX_FAM_TEX, 0},
    {"SUST", MX_FAM_TEX, 1},
    {"MUFU", MX_FAM_FLOAT, 0},
    {"RRO", MX_FAM_FLOAT, 0},
    {"FADD32I", MX_FAM_FLOAT, 0},
    {"FADD", MX_FAM_FLOAT, 0},
    {"FMUL", MX_FAM_FLOAT, 0},
    {"FMUL32I", MX_FAM_FLOAT, 0},
    {"FFMA", MX_FAM_FLOAT, 0},
    {"FFMA32I", MX_FAM_FLOAT, 0},
    {"FMNMX", MX_FAM_FLOAT, 0},
    {"FSETP", MX_FAM_FLOAT, 0},
    {"FSET", MX_FAM_FLOAT, 0},
    {"FCMP", MX_FAM_FLOAT, 0},
    {"F2I", MX_FAM_FLOAT, 0},
    {"I2F", MX_FAM_FLOAT, 0},
    {"F2F", MX_FAM_FLOAT, 0},
    {"I2I", MX_FAM_FLOAT, 0},
    {"FSWZADD", MX_FAM_FLOAT, 1},
    {"VMAD", MX_FAM_INT, 0},
    {"VSETP", MX_FAM_INT, 0},
    {"MOV", MX_FAM_INT, 0},
    {"MOV32I", MX_FAM_INT, 0},
    {"SEL", MX_FAM_INT, 0},
    {"IADD", MX_FAM_INT, 0},
    {"IADD32I", MX_FAM_INT, 0},
    {"IADD3", MX_FAM_INT, 0},
    {"ISCADD", MX_FAM_INT, 0},
    {"ISCADD32I", MX_FAM_INT, 0},
    {"LEA", MX_FAM_INT, 0},
    {"ISETP", MX_FAM_INT, 0},
    {"ISET", MX_FAM_INT, 0},
    {"IMNMX", MX_FAM_INT, 0},
    {"SHL", MX_FAM_INT, 0},
    {"SHR", MX_FAM_INT, 0},
    {"LOP", MX_FAM_INT, 0},
    {"LOP32I", MX_FAM_INT, 0},
    {"LOP3", MX_FAM_INT, 0},
    {"BFE", MX_FAM_INT, 0},
    {"BFI", MX_FAM_INT, 0},
    {"XMAD", MX_FAM_INT, 0},
    {"FLO", MX_FAM_INT, 0},
    {"PSET", MX_FAM_INT, 0},
    {"PSETP", MX_FAM_INT, 0},
    {"POPC", MX_FAM_INT, 0},
    {"IMUL", MX_FAM_INT, 0},
    {"IMUL32I", MX_FAM_INT, 0},
    {"PRMT", MX_FAM_INT, 0},
    {"SHF", MX_FAM_INT, 0},
    {"ICMP", MX_FAM_INT, 1},
    {"R2P", MX_FAM_INT, 1},
    {"P2R", MX_FAM_INT, 1},
    {"CSET", MX_FAM_INT, 1},
    {"CSETP", MX_FAM_INT, 1},
    {"RED", MX_FAM_MEM, 0},
    {"LDG", MX_FAM_MEM, 0},
    {"STG", MX_FAM_MEM, 0},
    {"LDL", MX_FAM_MEM, 1},
    {"LDS", MX_FAM_MEM, 1},
    {"STL", MX_FAM_MEM, 1},
    {"STS", MX_FAM_MEM, 1},
    {"SHFL", MX_FAM_MEM, 1},
    {"BAR", MX_FAM_MEM, 1},
};

}  // namespace

// An op outside the table yields row 0, the unknown one, so the result is never null and callers
// read its fields unchecked.
const mx_op_info *maxwell_op_info(int op) { return &g_ops[op >= 0 && op < MX_OP_COUNT ? op : 0]; }

// The first matching test wins, so the order of the tests is part of the decoding. A new pattern
// has to be compared with those above and below it, since a shorter prefix can swallow a longer
// one. It reads only the word and emits nothing; the guard is left to emit_insn.
mx_op maxwell_classify(uint64_t w) {
  // For the tests whose fixed bits are not one unbroken run from bit 63, which top cannot express.
  const uint32_t top16 = uint32_t(w >> 48);
  const bool b5 = bit(w, 5);
  if (top(w, 0xE330, 12)) return MX_KIL;
  if (top(w, 0xE300, 12)) return MX_EXIT;
  // With bit 5 set, no later test accepts these four either, and the word ends as MX_UNKNOWN. BRX
  // further down has the same condition.
  if (!b5) {
    if (top(w, 0xE240, 12)) return MX_BRA;
    if (top(w, 0xE290, 12)) return MX_SSY;
    if (top(w, 0xE2A0, 12)) return MX_PBK;
    if (top(w, 0xE2B0, 12)) return MX_PCNT;
  }
  if (top(w, 0xF0F8, 13)) return MX_SYNC;
  if (top(w, 0xE350, 12)) return MX_CONT;
  if (top(w, 0xE340, 12)) return MX_BRK;
  // These words are recognised only to be dropped: route emits nothing for them, where an
  // unmatched word would reach maxwell_unknown.
  if (top(w, 0xEF98, 13) || top(w, 0xF0F0, 13) || top(w, 0x50B0, 13) || top(w, 0x50E0, 13)) return MX_NO_TEXT;
  // Bit 38 is accepted here although emit_ipa fails on it, so an indexed IPA is reported by that
  // name and not as an unknown word.
  if (top(w, 0xE000, 8) && (mx_bits(w, 8, 8) == 0xFF || bit(w, 38))) return MX_IPA;
  if (top(w, 0xEFD0, 13)) return MX_ISBERD;
  if (top(w, 0xEFD8, 13)) return MX_ALD;
  if (top(w, 0xEFF0, 13)) return MX_AST;
  // Bit 56 of OUT's immediate form is the immediate's sign; bit 55 of VMAD
  // its saturation.
  if (top(w, 0xF6E0, 13) || top(w, 0xF7E0, 13) || top(w, 0xFBE0, 13)) return MX_OUT;
  if (top(w, 0x5F00, 8)) return MX_VMAD;
  if (top(w, 0x50F0, 13)) return MX_VSETP;
  if (top(w, 0xEF90, 13)) return MX_LDC;
  // The mask 0xF6 ignores bits 56 and 59, so top bytes 0xD2, 0xD3, 0xDA and 0xDB are all TLDS. Bit
  // 57 alone separates it from TEXS below.
  if (((w >> 56) & 0xF6) == 0xD2) return MX_TLDS;
  if (((w >> 56) & 0xF6) == 0xD0) return MX_TEXS;
  // Compares bits 63..58 and 51..53; bits 54..57 and 48..50 between and below them may hold
  // anything.
  if ((top16 & 0xFC38) == 0xC038) return MX_TEX;
  if (top(w, 0xDEB8, 13)) return MX_TEX_B;
  if (top(w, 0xDF48, 13)) return MX_TXQ;
  if (top(w, 0xDF58, 13)) return MX_TMML;
  if (top(w, 0x5080, 13)) return MX_MUFU;
  if (three13(w, 0x5C90)) return MX_RRO;
  if (top(w, 0x0800, 6)) return MX_FADD32I;
  if (three13(w, 0x5C58)) return MX_FADD;
  if (three13(w, 0x5C68)) return MX_FMUL;
  if (top(w, 0x1E00, 8)) return MX_FMUL32I;
  // Must stay ahead of FSET: the constant-buffer form 0x4980 also agrees with FSET's 0x4800 in its
  // top 7 bits and would be taken for it.
  if (top(w, 0x5980, 9) || top(w, 0x4980, 9) || top(w, 0x5180, 9) || top_imm(w, 0x3280, 9)) return MX_FFMA;
  if (top(w, 0x0C00, 6)) return MX_FFMA32I;
  if (three13(w, 0x5C60)) return MX_FMNMX;
  // Twelve bits leave bit 51 free, so 0x5BB8 is FSETP as well; three13 would fix that bit and miss
  // it.
  if (top(w, 0x5BB0, 12) || top(w, 0x4BB0, 12) || top_imm(w, 0x36B0, 12)) return MX_FSETP;
  if (top(w, 0x5800, 8) || top(w, 0x4800, 7) || top_imm(w, 0x3000, 7)) return MX_FSET;
  if (top(w, 0x5BA0, 12) || top(w, 0x4BA0, 12) || top(w, 0x53A0, 12) || top_imm(w, 0x36A0, 12)) return MX_FCMP;
  if (three13(w, 0x5C98)) return MX_MOV;
  if (top(w, 0x0100, 12)) return MX_MOV32I;
  if (three13(w, 0x5CA0)) return MX_SEL;
  if (three13(w, 0x5CB0)) return MX_F2I;
  if (three13(w, 0x5CB8)) return MX_I2F;
  if (three13(w, 0x5CA8)) return MX_F2F;
  if (three13(w, 0x5C10)) return MX_IADD;
  // Seven bits cover top bytes 0x1C and 0x1D; the neighbours 0x1E and 0x1F are FMUL32I and
  // IMUL32I.
  if (top(w, 0x1C00, 7)) return MX_IADD32I;
  if (top(w, 0x5CC0, 12) || top(w, 0x4CC0, 12) || top_imm(w, 0x38C0, 12)) return MX_IADD3;
  if (three13(w, 0x5C18)) return MX_ISCADD;
  if (top(w, 0x1400, 6)) return MX_ISCADD32I;
  if (top(w, 0x5BD0, 13) || top(w, 0x4BD0, 13) || top_imm(w, 0x36D0, 13)) return MX_LEA;
  if (top(w, 0x5B60, 12) || top(w, 0x4B60, 12) || top_imm(w, 0x3660, 12)) return MX_ISETP;
  if (top(w, 0x5B50, 12) || top(w, 0x4B50, 12) || top_imm(w, 0x3650, 12)) return MX_ISET;
  if (three13(w, 0x5C20)) return MX_IMNMX;
  if (three13(w, 0x5C48)) return MX_SHL;
  if (three13(w, 0x5C28)) return MX_SHR;
  if (three13(w, 0x5C40)) return MX_LOP;
  if (top(w, 0x0400, 6)) return MX_LOP32I;
  if (top(w, 0x3C00, 6) || top(w, 0x5BE0, 13) || top(w, 0x0200, 7)) return MX_LOP3;
  if (three13(w, 0x5C00)) return MX_BFE;
  // Spelled out because of the fourth form, 0x53F0, which three13 does not derive from 0x5BF0.
  if (top(w, 0x5BF0, 13) || top(w, 0x4BF0, 13) || top(w, 0x53F0, 13) || top_imm(w, 0x36F0, 13)) return MX_BFI;
  // XMAD's immediate form compares bits 63..57, 55 and 54.
  if (top(w, 0x5100, 9) || (top16 & 0xFEC0) == 0x3600 || top(w, 0x5B00, 10) || top(w, 0x4E00, 7)) return MX_XMAD;
  if (top(w, 0xF0C8, 13)) return MX_S2R;
  if (three13(w, 0x5C30)) return MX_FLO;
  if (top(w, 0x5088, 13)) return MX_PSET;
  if (top(w, 0x5090, 13)) return MX_PSETP;
  if (three13(w, 0x5C08)) return MX_POPC;
  if (three13(w, 0x5C38)) return MX_IMUL;
  if (top(w, 0x1F00, 8)) return MX_IMUL32I;
  if (three13(w, 0x5CE0)) return MX_I2I;
  if (top(w, 0x5BC0, 12) || top(w, 0x4BC0, 12) || top(w, 0x53C0, 12) || top_imm(w, 0x36C0, 12)) return MX_PRMT;
  if (top(w, 0x5BF8, 13) || top(w, 0x5CF8, 13) || top_imm(w, 0x36F8, 13) || top_imm(w, 0x38F8, 13)) return MX_SHF;
  if (top(w, 0xEBF8, 13)) return MX_RED;
  if (top(w, 0xEED0, 13)) return MX_LDG;
  if (top(w, 0xEED8, 13)) return MX_STG;
  // The half-precision families are offered the word here (emit_insn).
  if (top(w, 0x50F8, 13)) return MX_FSWZADD;
  if (top(w, 0x5B40, 12) || top(w, 0x4B40, 12) || top(w, 0x5340, 12) || top_imm(w, 0x3640, 12)) return MX_ICMP;
  if (top(w, 0xEF40, 12) || top(w, 0xEF50, 12)) {
    // Bit 51 shared, bit 52 store.
    static const mx_op forms[4] = {MX_LDL, MX_LDS, MX_STL, MX_STS};
    // The two bits form the index: 0xEF58 has both set, giving 3 and STS, while 0xEF50 has only
    // bit 52, giving 2 and STL.
    return forms[bit(w, 51) | (bit(w, 52) << 1)];
  }
  if (top(w, 0xEF10, 13)) return MX_SHFL;
  if (three13(w, 0x5CF0)) return MX_R2P;
  if (three13(w, 0x5CE8)) return MX_P2R;
  if (!b5 && top(w, 0xE250, 12)) return MX_BRX;
  if (top(w, 0xF0A8, 13)) return MX_BAR;
  if (top(w, 0x5098, 13)) return MX_CSET;
  if (top(w, 0x50A0, 13)) return MX_CSETP;
  // Bit 52 is SUST's data mode (formatted or raw), not part of the opcode.
  if (top(w, 0xEB20, 11)) return MX_SUST;
  // Not yet a failure: the unknown row has after_half set, so emit_insn still offers the word to
  // emit_half before route hands it to maxwell_unknown.
  return MX_UNKNOWN;
}

namespace {

// Dispatches on the family in g_ops, so an operation's row there decides which emitter receives
// it.
void route(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc) {
  switch (maxwell_op_info(op)->family) {
    case MX_FAM_NONE:
      return;
    case MX_FAM_FLOW:
      maxwell_emit_flow(ctx, op, word, pc);
      return;
    case MX_FAM_FLOAT:
      maxwell_emit_float(ctx, op, word, pc);
      return;
    case MX_FAM_INT:
      maxwell_emit_int(ctx, op, word, pc);
      return;
    case MX_FAM_ATTR:
      maxwell_emit_attr(ctx, op, word, pc);
      return;
    case MX_FAM_MEM:
      maxwell_emit_mem(ctx, op, word, pc);
      return;
    case MX_FAM_TEX:
      maxwell_emit_tex(ctx, op, word, pc);
      return;
    default:
      maxwell_unknown(ctx, word, pc);
      return;
  }
}

}  // namespace

// Writes the text of one instruction into ctx->body: guard first, then classification, then the
// half-precision families or route.
void emit_insn(maxwell_ctx *ctx, uint64_t word, uint32_t pc) {
  const uint32_t top12 = uint32_t(word >> 52);
  // The stack pushes and class 0xE27 ignore their guard entirely.
  const bool ignore_guard = top12 == 0xE29 || top12 == 0xE2A || top12 == 0xE2B || top12 == 0xE27;
  // The low three bits pick the predicate, 7 being always true, and bit 3 negates it: 0x9 is "not
  // predicate 1", 0x7 is unconditional and 0xF is "not true".
  const unsigned guard = mx_bits(word, 16, 4);
  // Returning before classification means a word that never runs records no inputs or buffers and
  // cannot fail the translation.
  if (!ignore_guard && guard == 0xF) return;  // never executes
  const bool guarded = !ignore_guard && (guard & 7) != 7;
  if (guarded) sp(&ctx->body, "  if (%s) {\n", mx_pred(ctx, guard & 7, guard & 8).s);
  const mx_op op = maxwell_classify(word);
  // emit_half returning true means it has handled the word, so route must not run as well.
  // Operations with after_half clear skip it, so their patterns take precedence over the
  // half-precision ones.
  if (!maxwell_op_info(op)->after_half || !emit_half(ctx, word)) route(ctx, op, word, pc);
  // The emitters return here even after a failure, so the brace opened for the guard is closed on
  // every path.
  if (guarded) sp(&ctx->body, "  }\n");
}
