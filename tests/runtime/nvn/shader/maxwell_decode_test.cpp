// Instruction decoding: every recognition row reaches its family with its
// operation, the order settles words that two rows would take, the guard
// wraps or drops an instruction, and the operand texts.
//
// This binary links the spine without the family files: the family entry
// points below record what reaches them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/shader/maxwell_emit.h"

namespace {

struct family_call {
  std::string family;
  int op;
  uint64_t word;
  uint32_t pc;
};
std::vector<family_call> g_calls;
uint64_t g_half_takes = 0;  // the one word the half-precision stand-in accepts

}  // namespace

void maxwell_emit_flow(maxwell_ctx *, mx_op op, uint64_t w, uint32_t pc) { g_calls.push_back({"flow", op, w, pc}); }
void maxwell_emit_float(maxwell_ctx *, mx_op op, uint64_t w, uint32_t pc) { g_calls.push_back({"float", op, w, pc}); }
void maxwell_emit_int(maxwell_ctx *, mx_op op, uint64_t w, uint32_t pc) { g_calls.push_back({"int", op, w, pc}); }
void maxwell_emit_attr(maxwell_ctx *, mx_op op, uint64_t w, uint32_t pc) { g_calls.push_back({"attr", op, w, pc}); }
void maxwell_emit_mem(maxwell_ctx *, mx_op op, uint64_t w, uint32_t pc) { g_calls.push_back({"mem", op, w, pc}); }
void maxwell_emit_tex(maxwell_ctx *, mx_op op, uint64_t w, uint32_t pc) { g_calls.push_back({"tex", op, w, pc}); }
bool emit_half(maxwell_ctx *, uint64_t w) {
  g_calls.push_back({"half", MX_UNKNOWN, w, 0});
  return w == g_half_takes;
}
bool maxwell_flow_scan(maxwell_ctx *) { return false; }
bool maxwell_structure(maxwell_ctx *) { return false; }
bool maxwell_structure_emit(maxwell_ctx *) { return false; }
int32_t brx_table_ldc(const uint64_t *, uint64_t, uint64_t) { return -1; }

namespace {

// An instruction word: the top 16 bits, the guard PT (bits 16..19 = 7) and
// any other fields.
constexpr uint64_t W(uint32_t top16, uint64_t fields = 0) { return uint64_t(top16) << 48 | 0x7ull << 16 | fields; }

struct row_case {
  uint64_t word;
  const char *op;      // mnemonic the word must be recognised as
  const char *family;  // where its text comes from
};

// One word per test of every recognition row, in the recognition order,
// hand-assembled from the top-bit tests of the instruction table.
const row_case kRows[] = {
    {W(0xE330, 0xF), "KIL", "flow"},
    {W(0xE300, 0xF), "EXIT", "flow"},
    {W(0xE240, 0xFFFFF8ull << 20 | 0xF), "BRA", "flow"},
    {W(0xE290, 0x30ull << 20), "SSY", "flow"},
    {W(0xE2A0, 0x30ull << 20), "PBK", "flow"},
    {W(0xE2B0, 0x30ull << 20), "PCNT", "flow"},
    {W(0xF0F8, 0xF), "SYNC", "flow"},
    {W(0xE350, 0xF), "CONT", "flow"},
    {W(0xE340, 0xF), "BRK", "flow"},
    {W(0xEF98), "(no text)", ""},  // MEMBAR
    {W(0xF0F0), "(no text)", ""},  // DEPBAR
    {W(0x50B0), "(no text)", ""},  // NOP
    {W(0x50E0), "(no text)", ""},  // class 0x50E0
    {W(0xE000, 0xFFull << 8), "IPA", "attr"},                // address register RZ
    {W(0xE000, 1ull << 38 | 5ull << 8), "IPA", "attr"},      // indexed, address register r5
    {W(0xEFD0), "ISBERD", "attr"},
    {W(0xEFD8), "ALD", "attr"},
    {W(0xEFF0), "AST", "attr"},
    {W(0xF6E0), "OUT", "attr"},  // immediate form
    {W(0xFBE0), "OUT", "attr"},  // register form
    {W(0x5F00), "VMAD", "int"},
    {W(0x50F0), "VSETP", "int"},
    {W(0xEF90), "LDC", "attr"},
    {W(0xD200), "TLDS", "tex"},
    {W(0xDA00), "TLDS", "tex"},  // top byte 0xDA masked with 0xF6
    {W(0xD000), "TEXS", "tex"},
    {W(0xD800), "TEXS", "tex"},
    {W(0xC038), "TEX", "tex"},
    {W(0xC3B8), "TEX", "tex"},  // 0xC3B8 & 0xFC38 = 0xC038
    {W(0xDEB8), "TEX.B", "tex"},
    {W(0xDF48), "TXQ", "attr"},
    {W(0xDF58), "TMML", "attr"},
    {W(0x5080), "MUFU", "float"},
    {W(0x5C90), "RRO", "float"},
    {W(0x4C90), "RRO", "float"},
    {W(0x3890), "RRO", "float"},
    {W(0x0800), "FADD32I", "float"},
    {W(0x5C58), "FADD", "float"},
    {W(0x4C58), "FADD", "float"},
    {W(0x3858), "FADD", "float"},
    {W(0x3958), "FADD", "float"},  // bit 56 is the immediate's sign
    {W(0x5C68), "FMUL", "float"},
    {W(0x4C68), "FMUL", "float"},
    {W(0x3868), "FMUL", "float"},
    {W(0x1E00), "FMUL32I", "float"},
    {W(0x5980), "FFMA", "float"},
    {W(0x4980), "FFMA", "float"},  // FSET's 0x4800/7 would take it too
    {W(0x5180), "FFMA", "float"},
    {W(0x3280), "FFMA", "float"},
    {W(0x3380), "FFMA", "float"},
    {W(0x0C00), "FFMA32I", "float"},
    {W(0x5C60), "FMNMX", "float"},
    {W(0x4C60), "FMNMX", "float"},
    {W(0x3860), "FMNMX", "float"},
    {W(0x5BB0), "FSETP", "float"},
    {W(0x4BB0), "FSETP", "float"},
    {W(0x36B0), "FSETP", "float"},
    {W(0x37B0), "FSETP", "float"},
    {W(0x5800), "FSET", "float"},
    {W(0x4800), "FSET", "float"},
    {W(0x3000), "FSET", "float"},
    {W(0x5BA0), "FCMP", "float"},
    {W(0x4BA0), "FCMP", "float"},
    {W(0x53A0), "FCMP", "float"},
    {W(0x36A0), "FCMP", "float"},
    {W(0x5C98), "MOV", "int"},
    {W(0x4C98), "MOV", "int"},
    {W(0x3898), "MOV", "int"},
    {W(0x0100), "MOV32I", "int"},
    {W(0x5CA0), "SEL", "int"},
    {W(0x4CA0), "SEL", "int"},
    {W(0x38A0), "SEL", "int"},
    {W(0x5CB0), "F2I", "float"},
    {W(0x4CB0), "F2I", "float"},
    {W(0x38B0), "F2I", "float"},
    {W(0x5CB8), "I2F", "float"},
    {W(0x4CB8), "I2F", "float"},
    {W(0x39B8), "I2F", "float"},
    {W(0x5CA8), "F2F", "float"},
    {W(0x4CA8), "F2F", "float"},
    {W(0x38A8), "F2F", "float"},
    {W(0x5C10), "IADD", "int"},
    {W(0x4C10), "IADD", "int"},
    {W(0x3810), "IADD", "int"},
    {W(0x1C00), "IADD32I", "int"},
    {W(0x5CC0), "IADD3", "int"},
    {W(0x4CC0), "IADD3", "int"},
    {W(0x38C0), "IADD3", "int"},
    {W(0x5C18), "ISCADD", "int"},
    {W(0x4C18), "ISCADD", "int"},
    {W(0x3818), "ISCADD", "int"},
    {W(0x1400), "ISCADD32I", "int"},
    {W(0x5BD0), "LEA", "int"},
    {W(0x4BD0), "LEA", "int"},
    {W(0x36D0), "LEA", "int"},
    {W(0x5B60), "ISETP", "int"},
    {W(0x4B60), "ISETP", "int"},
    {W(0x3660), "ISETP", "int"},
    {W(0x5B50), "ISET", "int"},
    {W(0x4B50), "ISET", "int"},
    {W(0x3650), "ISET", "int"},
    {W(0x5C20), "IMNMX", "int"},
    {W(0x4C20), "IMNMX", "int"},
    {W(0x3820), "IMNMX", "int"},
    {W(0x5C48), "SHL", "int"},
    {W(0x4C48), "SHL", "int"},
    {W(0x3848), "SHL", "int"},
    {W(0x5C28), "SHR", "int"},
    {W(0x4C28), "SHR", "int"},
    {W(0x3828), "SHR", "int"},
    {W(0x5C40), "LOP", "int"},
    {W(0x4C40), "LOP", "int"},
    {W(0x3840), "LOP", "int"},
    {W(0x0400), "LOP32I", "int"},
    {W(0x3C00), "LOP3", "int"},
    {W(0x5BE0), "LOP3", "int"},
    {W(0x0200), "LOP3", "int"},
    {W(0x5C00), "BFE", "int"},
    {W(0x4C00), "BFE", "int"},
    {W(0x3800), "BFE", "int"},
    {W(0x5BF0), "BFI", "int"},
    {W(0x4BF0), "BFI", "int"},
    {W(0x53F0), "BFI", "int"},
    {W(0x36F0), "BFI", "int"},
    {W(0x5100), "XMAD", "int"},
    {W(0x3600), "XMAD", "int"},
    {W(0x3700), "XMAD", "int"},  // immediate with bit 56
    {W(0x3620), "XMAD", "int"},  // bit 53 is free in the immediate form
    {W(0x5B00), "XMAD", "int"},
    {W(0x4E00), "XMAD", "int"},
    {W(0xF0C8), "S2R", "attr"},
    {W(0x5C30), "FLO", "int"},
    {W(0x4C30), "FLO", "int"},
    {W(0x3830), "FLO", "int"},
    {W(0x5088), "PSET", "int"},
    {W(0x5090), "PSETP", "int"},
    {W(0x5C08), "POPC", "int"},
    {W(0x4C08), "POPC", "int"},
    {W(0x3808), "POPC", "int"},
    {W(0x5C38), "IMUL", "int"},
    {W(0x4C38), "IMUL", "int"},
    {W(0x3838), "IMUL", "int"},
    {W(0x1F00), "IMUL32I", "int"},
    {W(0x5CE0), "I2I", "float"},
    {W(0x4CE0), "I2I", "float"},
    {W(0x38E0), "I2I", "float"},
    {W(0x5BC0), "PRMT", "int"},
    {W(0x4BC0), "PRMT", "int"},
    {W(0x53C0), "PRMT", "int"},
    {W(0x36C0), "PRMT", "int"},
    {W(0x5BF8), "SHF", "int"},
    {W(0x5CF8), "SHF", "int"},
    {W(0x36F8), "SHF", "int"},
    {W(0x38F8), "SHF", "int"},
    {W(0xEBF8), "RED", "mem"},
    {W(0xEED0), "LDG", "mem"},
    {W(0xEED8), "STG", "mem"},
    {W(0x50F8), "FSWZADD", "float"},
    {W(0x5B40), "ICMP", "int"},
    {W(0x4B40), "ICMP", "int"},
    {W(0x5340), "ICMP", "int"},
    {W(0x3640), "ICMP", "int"},
    {W(0xEF40), "LDL", "mem"},
    {W(0xEF48), "LDS", "mem"},
    {W(0xEF50), "STL", "mem"},
    {W(0xEF58), "STS", "mem"},
    {W(0xEF10), "SHFL", "mem"},
    {W(0x5CF0), "R2P", "int"},
    {W(0x4CF0), "R2P", "int"},
    {W(0x38F0), "R2P", "int"},
    {W(0x5CE8), "P2R", "int"},
    {W(0x4CE8), "P2R", "int"},
    {W(0x38E8), "P2R", "int"},
    {W(0xE250, 0xF), "BRX", "flow"},
    {W(0xF0A8), "BAR", "mem"},
    {W(0x5098), "CSET", "int"},
    {W(0x50A0), "CSETP", "int"},
    {W(0xEB20), "SUST", "tex"},
    {W(0xEB30), "SUST", "tex"},  // raw data (.D)
};

// Words no row takes.
const uint64_t kUnknown[] = {
    W(0xE240, 0x20),  // BRA with its target in a constant buffer (bit 5)
    W(0xE290, 0x20),  // SSY, likewise
    W(0xE250, 0x20),  // BRX, likewise
    W(0xE200),        // a call
    W(0xE320),        // a return
    W(0xE000, 5ull << 8),  // IPA with an address register and bit 38 clear
    W(0x8000),        // a generic load (LD)
    W(0xEC00),        // an atomic other than RED
    W(0x0000),
};

struct ctx_holder {
  maxwell_ctx *ctx;
  explicit ctx_holder(int stage = MAXWELL_STAGE_FS) : ctx(maxwell_ctx_new(stage, nullptr)) {}
  ~ctx_holder() {
    if (ctx) {
      free(ctx->res);
      maxwell_ctx_free(ctx);
    }
  }
  std::string body() const { return ctx->body.text ? std::string(ctx->body.text, size_t(ctx->body.len)) : ""; }
};

class Decode : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_half_takes = 0;
    maxwell_glsl_push = 0;
    maxwell_const_data = nullptr;
    maxwell_const_size = 0;
  }
};

TEST_F(Decode, EveryRowRoutesItsSampleWordToItsFamily) {
  for (const row_case &c : kRows) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word << " " << c.op);
    EXPECT_STREQ(maxwell_op_info(maxwell_classify(c.word))->name, c.op);
    ctx_holder h;
    g_calls.clear();
    emit_insn(h.ctx, c.word, 0x28);
    EXPECT_FALSE(h.ctx->failed) << h.ctx->res->error;
    std::vector<family_call> reached;
    for (auto &call : g_calls)
      if (call.family != "half") reached.push_back(call);
    if (!*c.family) {
      EXPECT_TRUE(reached.empty());
      EXPECT_EQ(h.body(), "");
      continue;
    }
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].family, c.family);
    EXPECT_STREQ(maxwell_op_info(reached[0].op)->name, c.op);
    EXPECT_EQ(reached[0].word, c.word);
    EXPECT_EQ(reached[0].pc, 0x28u);
  }
}

TEST_F(Decode, WordsNoRowTakesFailAsUnknownInstructions) {
  for (uint64_t w : kUnknown) {
    ctx_holder h;
    g_calls.clear();
    emit_insn(h.ctx, w, 0x1f0);
    char want[96];
    snprintf(want, sizeof want, "unknown instruction %016llx at 0x1f0", static_cast<unsigned long long>(w));
    EXPECT_STREQ(h.ctx->res->error, want);
    ASSERT_EQ(g_calls.size(), 1u) << std::hex << w;  // the half families were asked first
    EXPECT_EQ(g_calls[0].family, "half");
  }
}

TEST_F(Decode, HalfPrecisionFamiliesComeAfterGuestMemoryAndBeforeTheLaterRows) {
  // A word the later rows would take goes to the half families first.
  g_half_takes = W(0x50F8);
  {
    ctx_holder h;
    emit_insn(h.ctx, W(0x50F8), 8);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].family, "half");
  }
  // A word of the rows before them never reaches them.
  g_calls.clear();
  g_half_takes = W(0xEED0);
  {
    ctx_holder h;
    emit_insn(h.ctx, W(0xEED0), 8);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].family, "mem");
  }
  // Declined, the word goes on to its row.
  g_calls.clear();
  g_half_takes = 0;
  {
    ctx_holder h;
    emit_insn(h.ctx, W(0xEF10), 8);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].family, "half");
    EXPECT_EQ(g_calls[1].family, "mem");
  }
}

uint64_t guard(uint64_t w, unsigned pred, bool neg) { return (w & ~(0xFull << 16)) | uint64_t(pred | (neg ? 8 : 0)) << 16; }

TEST_F(Decode, GuardWrapsDropsOrIsIgnored) {
  struct guard_case {
    uint64_t word;
    const char *body;
    size_t calls;
    const char *error;
  };
  const guard_case cases[] = {
      // A guarded instruction sits inside an if on its predicate.
      {guard(W(0x5C58), 3, false), "  if (p3) {\n  }\n", 1, ""},
      {guard(W(0x5C58), 2, true), "  if (!p2) {\n  }\n", 1, ""},
      {guard(W(0x50B0), 0, false), "  if (p0) {\n  }\n", 0, ""},
      // PT: no if.
      {guard(W(0x5C58), 7, false), "", 1, ""},
      // Never executes: nothing at all, even for a word nobody knows.
      {guard(W(0x5C58), 7, true), "", 0, ""},
      {guard(W(0x8000), 7, true), "", 0, ""},
      // The stack pushes and class 0xE27 ignore their guard.
      {guard(W(0xE290), 7, true), "", 1, ""},
      {guard(W(0xE2A0), 4, false), "", 1, ""},
      {guard(W(0xE270), 7, true), "", 0, "unknown instruction e2700000000f0000 at 0x8"},
  };
  for (const guard_case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    ctx_holder h;
    g_calls.clear();
    emit_insn(h.ctx, c.word, 8);
    EXPECT_EQ(h.body(), c.body);
    size_t calls = 0;
    for (auto &call : g_calls) calls += call.family != "half";
    EXPECT_EQ(calls, c.calls);
    EXPECT_STREQ(h.ctx->res->error, c.error);
  }
  ctx_holder h;
  emit_insn(h.ctx, guard(W(0x5C58), 5, false), 8);
  EXPECT_TRUE(h.ctx->pred_used[5]);
}

// Operand B of a word with the given top 16 bits and fields.
std::string operand(uint64_t word, bool as_float) {
  ctx_holder h;
  return operand_b(h.ctx, word, as_float).s;
}

TEST_F(Decode, ImmediateOperandsSignExtendOrFillTheTopOfAFloat) {
  struct imm_case {
    uint32_t bits;  // bits 20..38
    bool sign;      // bit 56
    const char *as_int;
    const char *as_float;
  };
  const imm_case cases[] = {
      {0x7FFFF, false, "0x0007ffffu", "0x7ffff000u"},
      {0, true, "0xfff80000u", "0x80000000u"},
      {0x3F800, false, "0x0003f800u", "0x3f800000u"},
      {0x7FFFF, true, "0xffffffffu", "0xfffff000u"},
      {1, false, "0x00000001u", "0x00001000u"},
  };
  for (const imm_case &c : cases) {
    const uint64_t w = W(0x3858, uint64_t(c.bits) << 20 | (c.sign ? 1ull << 56 : 0) | 0x12345ull << 39);
    EXPECT_EQ(operand(w, false), c.as_int);
    EXPECT_EQ(operand(w, true), c.as_float);
  }
}

TEST_F(Decode, RegisterAndConstantOperands) {
  ctx_holder h;
  // Register B = r9; RZ reads 0u and is never marked.
  EXPECT_STREQ(operand_b(h.ctx, W(0x5C58, 9ull << 20), false).s, "r9");
  EXPECT_TRUE(h.ctx->reg_used[9]);
  EXPECT_STREQ(operand_b(h.ctx, W(0x5C58, 0xFFull << 20), true).s, "0u");
  EXPECT_FALSE(h.ctx->reg_used[255]);
  // Constant buffer 3, word offset 0x25 = byte 0x94: element 9, component 1.
  EXPECT_STREQ(operand_b(h.ctx, W(0x4C58, 3ull << 34 | 0x25ull << 20), true).s, "cb3[9][1]");
  EXPECT_EQ(h.ctx->res->cb_mask, 1u << 3);
  EXPECT_EQ(h.ctx->res->cb_bytes[3], 0x100u);
  EXPECT_EQ(h.ctx->cb_slots[3], 10u);
  // The bytes needed reach the end of the highest slot read, rounded up to
  // 256: word 0x3D (byte 0xF4) still fits in the first 256 bytes, and the
  // last word of the buffer needs exactly 64 KiB.
  operand_b(h.ctx, W(0x4C58, 3ull << 34 | 0x3Dull << 20), false);
  EXPECT_EQ(h.ctx->res->cb_bytes[3], 0x100u);
  operand_b(h.ctx, W(0x4C58, 3ull << 34 | 0x3FFFull << 20), false);
  EXPECT_EQ(h.ctx->res->cb_bytes[3], 0x10000u);
  EXPECT_EQ(h.ctx->cb_slots[3], 0x1000u);

  // FFMA's register-constant form (top five bits 01010, bits 56..58 set):
  // B from register C's field, C from the constant word.
  mx_text b, c;
  operand_c_for_ffma(h.ctx, W(0x5180, 7ull << 39 | 2ull << 34 | 4ull << 20), &b, &c);
  EXPECT_STREQ(b.s, "r7");
  EXPECT_STREQ(c.s, "cb2[1][0]");
  // Constant-buffer B form: B the constant word, C register C.
  operand_c_for_ffma(h.ctx, W(0x4980, 6ull << 39 | 2ull << 34 | 1ull << 20), &b, &c);
  EXPECT_STREQ(b.s, "cb2[0][1]");
  EXPECT_STREQ(c.s, "r6");
}

TEST_F(Decode, ConstantReadsRecordWhatTheBindingsNeed) {
  struct cb_case {
    unsigned index;
    int64_t offset;
    const char *dynamic;
    const char *text;
    uint16_t groups;
  };
  const cb_case cases[] = {
      {0, 0x130, nullptr, "cb0[19][0]", 1u << 2},  // driver constants 0x110..0x20F
      {0, 0x520, nullptr, "cb0[82][0]", 1u << 1},  // 0x510..0x60F
      {0, 0x410, nullptr, "cb0[65][0]", 1u << 0},  // 0x410..0x50F
      {0, 0x210, nullptr, "cb0[33][0]", 0},
      {0, 0x10, "r4", "cbr(cb0, (r4) + 16u)", 0xFFFF},
      {5, 0x8, "r3", "cbr(cb5, (r3) + 8u)", 0},
  };
  for (const cb_case &c : cases) {
    ctx_holder h;
    EXPECT_STREQ(cbuf_ref(h.ctx, c.index, c.offset, c.dynamic).s, c.text);
    EXPECT_EQ(h.ctx->res->cb0_groups, c.groups);
    EXPECT_EQ(h.ctx->res->cb_mask, 1u << c.index);
    EXPECT_EQ(h.ctx->res->cb_dynamic_mask, c.dynamic ? 1u << c.index : 0u);
    EXPECT_EQ(h.ctx->cb_slots[c.index], c.dynamic ? 0u : uint32_t(c.offset / 16 + 1));
  }
  // A buffer beyond 17 is recorded in the mask only (the finishing pass
  // refuses it); no per-buffer entry is written.
  ctx_holder h;
  maxwell_result before = *h.ctx->res;
  EXPECT_STREQ(cbuf_ref(h.ctx, 20, 0x40, nullptr).s, "cb20[4][0]");
  EXPECT_EQ(h.ctx->res->cb_mask, 1u << 20);
  EXPECT_EQ(memcmp(before.cb_bytes, h.ctx->res->cb_bytes, sizeof before.cb_bytes), 0);
  EXPECT_EQ(memcmp(before.cb_static_bytes, h.ctx->res->cb_static_bytes, sizeof before.cb_static_bytes), 0);
}

TEST_F(Decode, BufferOneReadsInlineTheStagesConstantData) {
  const uint8_t data[16] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0x80, 0x3f, 1, 2, 3, 4, 5, 6, 7, 8};
  maxwell_const_data = data;
  maxwell_const_size = sizeof data;
  maxwell_glsl_push = 1;
  {
    ctx_holder h;
    EXPECT_STREQ(cbuf_ref(h.ctx, 1, 4, nullptr).s, "0x3f800000u");
    EXPECT_STREQ(cbuf_ref(h.ctx, 1, 12, nullptr).s, "0x08070605u");
    EXPECT_EQ(h.ctx->res->cb_mask, 0u);
    // Past the data, unaligned, dynamic or another buffer: a real read.
    EXPECT_STREQ(cbuf_ref(h.ctx, 1, 16, nullptr).s, "cb1[1][0]");
    EXPECT_EQ(h.ctx->res->cb_mask, 1u << 1);
    EXPECT_STREQ(cbuf_ref(h.ctx, 1, 0, "r2").s, "cbr(cb1, (r2) + 0u)");
    EXPECT_STREQ(cbuf_ref(h.ctx, 2, 4, nullptr).s, "cb2[0][1]");
  }
  maxwell_glsl_push = 0;
  ctx_holder h;
  EXPECT_STREQ(cbuf_ref(h.ctx, 1, 4, nullptr).s, "cb1[0][1]");
}

TEST_F(Decode, ComparisonTables) {
  ctx_holder h;
  const char *icmp[8] = {"false", "(a < b)", "(a == b)", "(a <= b)", "(a > b)", "(a != b)", "(a >= b)", "true"};
  for (unsigned code = 0; code < 8; code++) EXPECT_STREQ(icmp_expr(h.ctx, code, "a", "b", false).s, icmp[code]);
  EXPECT_STREQ(icmp_expr(h.ctx, 1, "a", "b", true).s, "(int(a) < int(b))");
  EXPECT_STREQ(icmp_expr(h.ctx, 7, "a", "b", true).s, "true");
  const char *fcmp[16] = {"false",
                          "(a < b)",
                          "(a == b)",
                          "(a <= b)",
                          "(a > b)",
                          "((a != b) && !isnan(a) && !isnan(b))",  // GLSL's != alone is unordered
                          "(a >= b)",
                          "(!isnan(a) && !isnan(b))",
                          "(isnan(a) || isnan(b))",
                          "((a < b) || isnan(a) || isnan(b))",
                          "((a == b) || isnan(a) || isnan(b))",
                          "((a <= b) || isnan(a) || isnan(b))",
                          "((a > b) || isnan(a) || isnan(b))",
                          "((a != b) || isnan(a) || isnan(b))",
                          "((a >= b) || isnan(a) || isnan(b))",
                          "true"};
  for (unsigned code = 0; code < 16; code++) EXPECT_STREQ(fcmp_expr(h.ctx, code, "a", "b").s, fcmp[code]);
  EXPECT_STREQ(mx_combine(0), "&&");
  EXPECT_STREQ(mx_combine(1), "||");
  EXPECT_STREQ(mx_combine(2), "!=");
  EXPECT_STREQ(mx_combine(3), "!=");
}

TEST_F(Decode, PredicatePairWriter) {
  {
    // P = p1, Q = p2, combining predicate !p4 with ||.
    ctx_holder h;
    mx_pred_pair(h.ctx, W(0x5BB0, 1ull << 3 | 2 | 4ull << 39 | 1ull << 42 | 1ull << 45), "(x < y)");
    EXPECT_EQ(h.body(),
              "    { bool cmp = (x < y); bool pp = !p4;\n"
              "      p1 = cmp || pp;\n"
              "      p2 = !cmp || pp;\n"
              "    }\n");
    EXPECT_TRUE(h.ctx->pred_used[1] && h.ctx->pred_used[2] && h.ctx->pred_used[4]);
  }
  // PT destinations write nothing; PT combining reads true.
  ctx_holder h;
  mx_pred_pair(h.ctx, W(0x5BB0, 7ull << 3 | 7 | 7ull << 39), "c");
  EXPECT_EQ(h.body(), "    { bool cmp = c; bool pp = true;\n    }\n");
}

TEST_F(Decode, ValueTextsAndTheResultStatement) {
  ctx_holder h;
  EXPECT_STREQ(mx_negabs(h.ctx, "x", true, true).s, "(-abs(x))");
  EXPECT_STREQ(mx_negabs(h.ctx, "x", false, true).s, "abs(x)");
  EXPECT_STREQ(mx_negabs(h.ctx, "x", true, false).s, "(-x)");
  EXPECT_STREQ(mx_negabs(h.ctx, "x", false, false).s, "x");
  EXPECT_STREQ(mx_fresult(h.ctx, "v", false).s, "as_type<uint>(v)");
  EXPECT_STREQ(mx_fresult(h.ctx, "v", true).s, "as_type<uint>(saturate(v))");
  EXPECT_STREQ(mx_as_float(h.ctx, mx_reg(h.ctx, 255).s).s, "as_type<float>(0u)");
  mx_assign(h.ctx, 255, "1u");
  mx_assign(h.ctx, 12, "2u");
  EXPECT_EQ(h.body(), "    r12 = 2u;\n");
  EXPECT_TRUE(h.ctx->reg_used[12]);
  EXPECT_FALSE(h.ctx->reg_used[255]);
  // A text that cannot fit fails the translation instead of being cut.
  std::string huge(2000, 'x');
  mx_fmt(h.ctx, "%s", huge.c_str());
  EXPECT_STREQ(h.ctx->res->error, "instruction text longer than 1023 bytes");
}

}  // namespace
