// Control flow in the translator: branch targets and labels, jump tables
// found through the constant load that feeds a BRX (and never read past the
// stage's constant data), the static-stack pass with each of its outcomes,
// and the text of the control-flow words. Every translation that succeeds
// also passes the compile gate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "maxwell_asm.h"
#include "nvn/shader/maxwell_emit.h"
#include "nvn/shader/maxwell_flow.h"
#include "support/maxwell_fixture.h"
#include "support/shader_gate.h"

namespace {

using namespace mxa;

// A compute program's bytes: the words, zeros up to the limit (at least
// 0x100, as jump tables are looked for only from a limit of 0x80 on), then
// the constant data.
struct image {
  std::vector<uint8_t> bytes;
  uint32_t limit;
  // lim 0 picks the larger of the code size and 0x100. Five words take 40 bytes, so the limit is
  // 0x100, and four constants after it make 0x110 bytes in all.
  image(const std::vector<uint64_t> &words, const std::vector<uint32_t> &consts = {}, uint32_t lim = 0) {
    limit = lim ? lim : std::max<uint32_t>(uint32_t(words.size() * 8), 0x100);
    bytes.assign(std::max<size_t>(limit, words.size() * 8) + consts.size() * 4, 0);
    memcpy(bytes.data(), words.data(), words.size() * 8);
    // memcpy must not be given a null pointer, which an empty vector's data() may return.
    if (!consts.empty()) memcpy(bytes.data() + limit, consts.data(), consts.size() * 4);
  }
};

// The translator takes its switches and constant data from globals and the environment. They are
// reset on both sides of a test, so a switch set in one test does not reach the next, even when an
// ASSERT returns early.
class Flow : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    maxwell_glsl_structured = 0;
    maxwell_glsl_stack_vars = 0;
    maxwell_const_data = nullptr;
    maxwell_const_size = 0;
    unsetenv("CORVHOST_NO_DISCARD");
  }
};

// Translates once and keeps the result together with the counters from just before and after. All
// the work happens in the constructor, which is why tests can pass a temporary image. glsl is a
// copy, empty when there is no text, so it can be searched without a null check.
struct translated {
  maxwell_result *r;
  std::string glsl;
  maxwell_stack_stats before, after;
  translated(const image &im, int stage = MAXWELL_STAGE_CS) {
    maxwell_const_data = im.bytes.data() + im.limit;
    maxwell_const_size = uint32_t(im.bytes.size() - im.limit);
    // The counters add up over the whole process, so a single program's outcome shows only as a
    // difference between two readings.
    before = maxwell_stack_counters();
    r = maxwell_translate(im.bytes.data(), im.limit, stage, nullptr);
    after = maxwell_stack_counters();
    glsl = r->glsl ? r->glsl : "";
    std::string error;
    // This also runs for programs whose translation ends in an error, which some tests here
    // expect.
    EXPECT_TRUE(shader_gate(r, nullptr, error)) << error;
  }
  // Owns the result: r and its error string are valid only while this object lives.
  ~translated() { maxwell_free(r); }
  // 0: the stacks were resolved, else the reason they were kept, -1: the pass did not run.
  int outcome() const {
    // Reasons are numbered from 1 to 6, which leaves 0 free to mean resolved.
    if (after.resolved > before.resolved) return 0;
    for (int k = 1; k <= 6; k++)
      if (after.reason[k] > before.reason[k]) return k;
    return -1;
  }
};

// The pcs of the case labels of a pc switch.
std::set<uint32_t> cases(const std::string &glsl) {
  std::set<uint32_t> out;
  // The searched text is seven characters long, so the number starts at at + 7, and strtoul stops
  // at the u suffix: a label 40u gives 40, or 0x28.
  for (size_t at = glsl.find("  case "); at != std::string::npos; at = glsl.find("  case ", at + 1))
    out.insert(uint32_t(strtoul(glsl.c_str() + at + 7, nullptr, 10)));
  return out;
}

// The analyses alone, run as the driver runs them, to look at the labels and
// jump tables they leave on the context.
struct scanned {
  // The context keeps pointers into the image's bytes, so the image must outlive this object;
  // tests pass a named one.
  maxwell_ctx *ctx;
  bool branches;
  explicit scanned(const image &im) {
    maxwell_const_data = im.bytes.data() + im.limit;
    maxwell_const_size = uint32_t(im.bytes.size() - im.limit);
    ctx = maxwell_ctx_new(MAXWELL_STAGE_CS, nullptr);
    ctx->code = im.bytes.data();
    ctx->limit = im.limit;
    ctx->words = reinterpret_cast<const uint64_t *>(im.bytes.data());
    // The limit is in bytes and the scan works in 8-byte words, capped at MAXWELL_MAX_WORDS.
    ctx->nwords = maxwell_program_words(ctx->words, std::min<uint32_t>(im.limit / 8, MAXWELL_MAX_WORDS));
    ctx->labels = static_cast<uint8_t *>(calloc(ctx->nwords + 4, 1));
    ctx->pop_targets = static_cast<uint32_t *>(calloc(ctx->nwords + 4, 4));
    // Word 1 is where execution starts, so it is a label even when nothing jumps to it. That is
    // why 0x08 is in the expected label sets.
    ctx->labels[1] = 1;
    branches = maxwell_flow_scan(ctx);
  }
  // The result pointer must be fetched before the context that holds it is freed; the two are
  // released separately.
  ~scanned() {
    maxwell_result *r = ctx->res;
    maxwell_ctx_free(ctx);
    maxwell_free(r);
  }
  // Turns word indexes into byte addresses and leaves out every fourth word, which is a control
  // word.
  std::set<uint32_t> labels() const {
    std::set<uint32_t> out;
    for (uint32_t i = 0; i < ctx->nwords; i++)
      if (i % 4 && ctx->labels[i]) out.insert(8 * i);
    return out;
  }
  // What labels() must equal when a BRX has no usable table and could land anywhere.
  std::set<uint32_t> every_instruction() const {
    std::set<uint32_t> out;
    for (uint32_t i = 0; i < ctx->nwords; i++)
      if (i % 4) out.insert(8 * i);
    return out;
  }
};

TEST_F(Flow, TransfersMarkTheirTargetsAndAControlWordTargetMeansTheNextWord) {
  mx_program p;
  p.add(transfer_to(0xE24, 0x20), 0)  // 0x08: @p0 BRA to the control word at 0x20
      .add(ssy("s"))                  // 0x10
      .add(pbk("b"))                  // 0x18
      .add(pcnt("c"))                 // 0x28
      .label("s").add(nop())          // 0x30
      .label("b").add(nop())          // 0x38
      .label("c").add(exit_())         // 0x48
      .add(self_branch());
  image im(p.words());
  scanned s(im);
  EXPECT_TRUE(s.branches);
  // 0x28 comes from the BRA to 0x20, moved past the control word; the three pushes mark 0x30, 0x38
  // and 0x48, and 0x08 is the entry.
  EXPECT_EQ(s.labels(), (std::set<uint32_t>{0x08, 0x28, 0x30, 0x38, 0x48}));
  translated t(im);
  // The emitted jump uses the corrected target as well: 40 is 0x28, not 0x20.
  EXPECT_NE(t.glsl.find("  if (p0) {\n    pc = 40u; continue;\n  }\n"), std::string::npos) << t.glsl;
  EXPECT_EQ(cases(t.glsl), s.labels());
}

TEST_F(Flow, ProgramsWithoutTransfersHaveNoBranches) {
  mx_program p;
  p.add(nop()).add(exit_()).add(self_branch());
  image im(p.words());
  scanned s(im);
  EXPECT_FALSE(s.branches);
  translated t(im);
  // With no branches there is no pc switch, just a frame that runs once. The NOP leaves no text
  // and the EXIT becomes the break.
  EXPECT_NE(t.glsl.find("  do {\n    break;\n  } while (false);\n"), std::string::npos) << t.glsl;
}

// ---- Jump tables ----

// LDC r2 = c[1][r1 + start]; BRX r2 at 0x30; targets after it.
mx_program table_program(uint32_t start, int32_t brx_offset = 0) {
  // The control word at 0x20 puts the BRX at 0x28, and the one at 0x40 separates t1 from t2: t0 to
  // t3 are at 0x30, 0x38, 0x48 and 0x50.
  mx_program p;
  p.add(s2r_tid(0))
      .add(ldc(2, 1, 1, start))
      .add(mov32i(3, 0))
      .label("brx")
      .add(brx(2, brx_offset))  // 0x28
      .label("t0").add(iadd32i(3, 3, 1))
      .label("t1").add(iadd32i(3, 3, 2))
      .label("t2").add(iadd32i(3, 3, 4))
      .label("t3").add(exit_())
      .add(self_branch());
  // Assembles the program here so that callers can ask at() for label addresses.
  p.words();
  return p;
}

// Table entries relative to the BRX at 0x28 plus 8.
uint32_t entry(uint32_t target) { return target - 0x30; }

TEST_F(Flow, ForwardTableTargetsAreTheOnlyLabelsSortedWithoutRepeats) {
  mx_program p = table_program(0);
  // t2 follows a control word; the entry naming that control word means t2.
  const std::vector<uint32_t> table = {entry(p.at("t2") - 8), entry(p.at("t0")), entry(p.at("t3")), entry(p.at("t2"))};
  image im(p.words(), table);
  scanned s(im);
  ASSERT_EQ(s.ctx->brx_n, 1);
  const brx_table &rec = s.ctx->brx[0];
  // word is an index, not an address: 0x28 / 8 = 5.
  EXPECT_EQ(rec.word, p.at("brx") / 8);
  // Four entries give three targets, because the first one, 0x40, moves to 0x48 and so repeats t2.
  ASSERT_EQ(rec.count, 3);
  EXPECT_EQ(std::vector<uint32_t>(rec.targets, rec.targets + 3),
            (std::vector<uint32_t>{p.at("t0"), p.at("t2"), p.at("t3")}));
  // Every target lies after the BRX at 0x28.
  EXPECT_EQ(rec.forward, 1);
  EXPECT_EQ(s.labels(), (std::set<uint32_t>{0x08, p.at("t0"), p.at("t2"), p.at("t3")}));
  translated t(im);
  // 48 is 0x28 + 8. The generated code repeats the control word correction at run time, since r2
  // still holds the raw entry: 0x10 gives 0x40, then 0x48.
  EXPECT_NE(t.glsl.find("    { uint t = 48u + r2 + 0x00000000u; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; continue; }\n"),
            std::string::npos)
      << t.glsl;
  EXPECT_EQ(cases(t.glsl), s.labels());
}

TEST_F(Flow, BackwardTableClearsTheForwardFlag) {
  mx_program p;
  p.label("head").add(iadd32i(3, 3, 1))  // 0x08
      .add(ldc(2, 1, 1, 4))
      .add(mov32i(4, 0))
      .label("brx").add(brx(2))          // 0x28
      .add(exit_())
      .add(self_branch());
  p.words();
  // The load starts at byte 4, so the first 0 is not part of the table. The entries read are
  // -0x28, which leads back to 0x08, and 0, which leads to 0x30.
  image im(p.words(), {0, uint32_t(0x08 - 0x30), 0});
  scanned s(im);
  ASSERT_EQ(s.ctx->brx_n, 1);
  EXPECT_EQ(s.ctx->brx[0].forward, 0);
  EXPECT_EQ(s.labels(), (std::set<uint32_t>{0x08, 0x30}));
}

// Where reading a table stops, and what a table without entries leaves.
TEST_F(Flow, TablesEndAtTheFirstEntryOutsideTheProgram) {
  struct table_case {
    const char *what;
    std::vector<int32_t> entries;  // relative to the BRX + 8; in t0..t3 units when small
    std::set<std::string> targets; // labels made besides word 1; empty: every instruction
  };
  mx_program p = table_program(0);
  // As offsets from 0x30 these are 0, 8 and 0x20, so t3 + 4 is inside the program but misaligned,
  // and -0x30 leads to address 0.
  const int32_t t0 = int32_t(entry(p.at("t0"))), t1 = int32_t(entry(p.at("t1"))), t3 = int32_t(entry(p.at("t3")));
  const std::vector<table_case> rows = {
      {"second entry past the program", {t1, 0x1000, t0}, {"t1"}},
      {"entry not a multiple of 8", {t0, t3 + 4, t1}, {"t0"}},
      {"entry before the first instruction", {t1, -0x30, t3}, {"t1"}},
      {"first entry past the program: no table", {0x1000, t0}, {}},
  };
  for (const table_case &row : rows) {
    SCOPED_TRACE(row.what);
    // Negative entries wrap to their 32-bit two's complement form, the way the constant data
    // stores them.
    std::vector<uint32_t> consts(row.entries.begin(), row.entries.end());
    image im(p.words(), consts);
    scanned s(im);
    std::set<uint32_t> want{0x08};
    for (const std::string &t : row.targets) want.insert(p.at(t));
    // A bad entry ends the table but keeps the targets before it. When the very first one is bad
    // there is no table, and the scan falls back to labelling every instruction.
    EXPECT_EQ(s.labels(), row.targets.empty() ? s.every_instruction() : want);
    EXPECT_EQ(s.ctx->brx_n, row.targets.empty() ? 0 : 1);
    translated t(im);
    EXPECT_EQ(cases(t.glsl), s.labels());
  }
}

TEST_F(Flow, TableReadsStayInsideTheConstantData) {
  mx_program p = table_program(0);
  // Eight valid entries; the stage's constant data holds only the first bytes.
  const std::vector<uint32_t> entries = {entry(p.at("t0")), entry(p.at("t1")), entry(p.at("t2")), entry(p.at("t3")),
                                         entry(p.at("t3")), entry(p.at("t3")), entry(p.at("t3")), entry(p.at("t3"))};
  const image whole(p.words(), entries);
  // Pairs of constant data size in bytes and expected target count. Only whole entries count, so 6
  // bytes hold one and 3 bytes none; 32 bytes hold eight entries, but the last four repeat t3.
  const std::pair<uint32_t, int> rows[] = {{32, 4}, {8, 2}, {6, 1}, {3, 0}, {0, 0}};
  for (auto &[size, count] : rows) {
    SCOPED_TRACE(size);
    // A copy that ends with the constant data: nothing past it is even there.
    image cut = whole;
    cut.bytes = std::vector<uint8_t>(whole.bytes.begin(), whole.bytes.begin() + whole.limit + size);
    scanned s(cut);
    if (count) {
      ASSERT_EQ(s.ctx->brx_n, 1);
      EXPECT_EQ(s.ctx->brx[0].count, count);
      std::set<uint32_t> want{0x08};
      // Adding 0x30 undoes entry(). The first four entries are distinct and already in rising
      // order, so the target count also tells how many entries to take.
      for (int k = 0; k < count; k++) want.insert(entries[size_t(k)] + 0x30);
      EXPECT_EQ(s.labels(), want);
    } else {
      // Not even one whole entry: no table, so every word is a case.
      EXPECT_EQ(s.ctx->brx_n, 0);
      EXPECT_EQ(s.labels(), s.every_instruction());
    }
  }
}

TEST_F(Flow, TablesEndWhereTheNextTableBegins) {
  // Two BRX whose loads read c[1] at 0 and at 8: the first table has two entries.
  mx_program p;
  // The addresses come out as a = 0x18, b = 0x38 and c = 0x48, with the second load at 0x28.
  p.add(ldc(2, 1, 1, 0))
      .add(brx(2))      // 0x10, BRX + 8 = 0x18
      .label("a").add(exit_())
      .add(ldc(4, 1, 1, 8))
      .add(brx(4))      // 0x30, BRX + 8 = 0x38
      .label("b").add(exit_())
      .label("c").add(exit_())
      .add(self_branch());
  p.words();
  const uint32_t a = p.at("a"), b = p.at("b"), c = p.at("c");
  // The first table's third entry (the second table's first) would be a
  // target of the first BRX too (0x28).
  image im(p.words(), {a - 0x18, b - 0x18, c - 0x38, b - 0x38});
  scanned s(im);
  ASSERT_EQ(s.ctx->brx_n, 2);
  EXPECT_EQ(s.ctx->brx[0].count, 2);
  EXPECT_EQ(s.ctx->brx[1].count, 2);
  // The table lists c before b, while the record holds them sorted.
  EXPECT_EQ(std::vector<uint32_t>(s.ctx->brx[1].targets, s.ctx->brx[1].targets + 2), (std::vector<uint32_t>{b, c}));
}

TEST_F(Flow, WithoutATableEveryInstructionIsACase) {
  struct no_table_case {
    const char *what;
    std::vector<uint64_t> words;
    uint32_t limit;  // 0: end of the words
  };
  mx_program loads = table_program(0);
  mx_program other;  // the BRX register comes from a MOV32I, not a load
  // r2 gets a plausible offset, yet from an immediate, so there is no constant load to lead to a
  // table.
  other.add(mov32i(2, 8)).add(brx(2)).add(exit_()).add(exit_()).add(self_branch());
  const std::vector<uint32_t> table = {entry(loads.at("t1"))};
  const std::vector<no_table_case> rows = {
      {"no load feeds the BRX", other.words(), 0},
      {"no constant data (limit 0x10000)", loads.words(), 0x10000},
  };
  for (const no_table_case &row : rows) {
    SCOPED_TRACE(row.what);
    // The first row still gets a valid table in its constant data, so the missing load alone must
    // be what prevents its use. The second row has no constant data at all.
    image im(row.words, row.limit ? std::vector<uint32_t>{} : table, row.limit);
    scanned s(im);
    EXPECT_EQ(s.ctx->brx_n, 0);
    EXPECT_EQ(s.labels(), s.every_instruction());
  }
}

// ---- The load search ----

TEST_F(Flow, TheLoadSearchFindsOnlyAStraightLineLoadOfBufferOne) {
  struct ldc_case {
    const char *what;
    std::function<void(mx_program &)> before;  // words between the load and the BRX
    form load;
    // The byte offset in c[1] where the table starts, or -1 when no load qualifies.
    int32_t want;
  };
  auto nothing = [](mx_program &) {};
  const std::vector<ldc_case> rows = {
      {"32-bit load of c[1]", nothing, ldc(2, 1, 1, 0x40), 0x40},
      {"a load of c[0]", nothing, ldc(2, 1, 0, 0x40), -1},
      {"a 64-bit load", nothing, ldc(2, 1, 1, 0x40, 5), -1},
      {"another write to the register", [](mx_program &p) { p.add(mov32i(2, 0)); }, ldc(2, 1, 1, 0x40), -1},
      {"writes to other registers", [](mx_program &p) { p.add(mov32i(3, 0)).add(iadd32i(1, 1, 4)); },
       ldc(2, 1, 1, 0x40), 0x40},
      {"a forward branch over code to the BRX",
       [](mx_program &p) { p.add(bra("brx"), 0).add(mov32i(3, 0)); }, ldc(2, 1, 1, 0x40), 0x40},
      {"an EXIT in between", [](mx_program &p) { p.add(exit_(), 0); }, ldc(2, 1, 1, 0x40), -1},
      {"an SSY in between", [](mx_program &p) { p.add(ssy("brx")); }, ldc(2, 1, 1, 0x40), -1},
      {"32 instructions back, a wide write below the register",
       [](mx_program &p) {
         p.add(word(0xC000000000000000ull | 0x7ull << 16 | 0));  // a four-register write r0..r3
         // With 32 fillers the wide write, which also covers r2, hides the load; with 31 in the
         // next case the same write does not, and the offset is still found.
         for (int k = 0; k < 32; k++) p.add(nop());
       },
       ldc(2, 1, 1, 0x40), -1},
      {"31 instructions back, the same wide write",
       [](mx_program &p) {
         p.add(word(0xC000000000000000ull | 0x7ull << 16 | 0));
         for (int k = 0; k < 31; k++) p.add(nop());
       },
       ldc(2, 1, 1, 0x40), 0x40},
      {"256 instructions back", [](mx_program &p) { for (int k = 0; k < 256; k++) p.add(nop()); },
       ldc(2, 1, 1, 0x40), -1},
  };
  for (const ldc_case &row : rows) {
    SCOPED_TRACE(row.what);
    mx_program p;
    p.add(row.load);
    row.before(p);
    // The label also serves the rows whose inserted words name the BRX as their target.
    p.label("brx").add(brx(2)).add(exit_()).add(self_branch());
    const std::vector<uint64_t> w = p.words();
    const uint32_t n = maxwell_program_words(w.data(), uint32_t(w.size()));
    // The search takes word indexes, so the BRX address is divided by 8.
    EXPECT_EQ(brx_table_ldc(w.data(), p.at("brx") / 8, n), row.want);
  }
}

TEST_F(Flow, AFarLoadIsRefusedWhenABranchLandsBetweenItAndTheBrx) {
  // Landing at mid would reach the BRX without running the load, so r2 could hold anything.
  // Landing on the load itself runs it again, and the table offset stays valid.
  for (bool landing : {false, true}) {
    SCOPED_TRACE(landing);
    mx_program p;
    p.label("load").add(ldc(2, 1, 1, 0x40));
    // Forty fillers put the load further back than the 32 at which the wide write case above
    // changes its result.
    for (int k = 0; k < 40; k++) {
      if (k == 20) p.label("mid");
      p.add(nop());
    }
    p.label("brx").add(brx(2)).add(exit_());
    // From after the BRX, back into the code between the load and the BRX.
    p.add(landing ? bra("mid") : bra("load"), 0).add(self_branch());
    const std::vector<uint64_t> w = p.words();
    const uint32_t n = maxwell_program_words(w.data(), uint32_t(w.size()));
    EXPECT_EQ(brx_table_ldc(w.data(), p.at("brx") / 8, n), landing ? -1 : 0x40);
  }
}

TEST_F(Flow, TheLoadSearchNeedsARegister) {
  // Built by hand without labels: each builder is called with its own address and an empty label
  // map. Register 255 reads as zero, so a load into it cannot feed the BRX at word 2.
  const std::vector<uint64_t> w = {CTRL, ldc(255, 1, 1, 0)(8, {}), brx(255)(16, {}), exit_()(24, {})};
  EXPECT_EQ(brx_table_ldc(w.data(), 2, 4), -1);
}

// ---- The static-stack pass ----

struct stack_case {
  const char *what;
  // A function, so that each case assembles its program only when the test reaches it.
  std::function<mx_program()> make;
  int outcome;  // 0 resolved, else the reason the stacks were kept
  // False where the text cannot be produced although the pass has already recorded its reason.
  bool translates = true;
};

// The SYNCs unwind the pushes in reverse, each landing on the next. For n = 2 the order is SSY j0,
// SSY j1, SYNC, then at j1 another SYNC, then at j0 the EXIT. The depth reaches n, so 16 fills the
// stack and 17 is one too many.
mx_program nested_ssy(int n) {
  mx_program p;
  for (int k = 0; k < n; k++) p.add(ssy("j" + std::to_string(k)));
  for (int k = n - 1; k >= 0; k--) p.add(sync_()).label("j" + std::to_string(k));
  p.add(exit_()).add(self_branch());
  return p;
}

const std::vector<stack_case> &stack_cases() {
  static const std::vector<stack_case> rows = {
      {"SSY around a divergent branch",
       [] {
         mx_program p;
         // Both arms end in their own SYNC and pop the one entry pushed before the branch, so they
         // meet at join with equal stacks.
         p.add(ssy("join")).add(bra("then"), 0).add(mov32i(1, 1)).add(sync_());
         p.label("then").add(mov32i(1, 2)).add(sync_()).label("join").add(exit_()).add(self_branch());
         return p;
       },
       0},
      {"paths disagree: SSY at 0x28 to 0x58, @p0 BRA at 0x30 to 0x58, SYNC at 0x50",
       [] {
         mx_program p;
         p.add(nop()).add(nop()).add(nop());
         // The branch reaches 0x58 with the SSY entry still on the stack, while the SYNC arrives
         // there after popping it, so one address has two different stacks.
         p.add(transfer_to(0xE29, 0x58, 0)).add(transfer_to(0xE24, 0x58), 0).add(nop());
         p.add(nop()).add(sync_()).add(exit_()).add(self_branch());
         return p;
       },
       MAXWELL_STACK_DISAGREE},
      {"sixteen nested SSY", [] { return nested_ssy(16); }, 0},
      {"seventeen nested SSY", [] { return nested_ssy(17); }, MAXWELL_STACK_OVERFLOW},
      {"SYNC with nothing pushed",
       [] {
         mx_program p;
         // The PBK entry is on another stack and cannot satisfy the SYNC.
         p.add(pbk("x")).add(sync_()).label("x").add(exit_()).add(self_branch());
         return p;
       },
       MAXWELL_STACK_EMPTY_POP},
      {"BRA past the program's end",
       [] {
         mx_program p;
         p.add(transfer_to(0xE24, 0x400), 0).add(exit_()).add(self_branch());
         return p;
       },
       MAXWELL_STACK_NO_LABEL},
      {"a call", [] {
         mx_program p;
         // The call word is one the translator does not know, so the case expects both a recorded
         // reason and a failed translation.
         p.add(ssy("j")).add(word(uint64_t(0xE26) << 52 | 0xF)).add(sync_()).label("j").add(exit_());
         p.add(self_branch());
         return p;
       },
       MAXWELL_STACK_INDIRECT, false},
      {"BRX without a table",
       [] {
         mx_program p;
         p.add(mov32i(2, 0)).add(brx(2)).add(exit_()).add(self_branch());
         return p;
       },
       MAXWELL_STACK_INDIRECT},
      {"PCNT loop: CONT keeps the entry, BRK leaves",
       [] {
         mx_program p;
         // head is reached by falling in from the PCNT and again from the CONTs. As CONT leaves
         // its entry in place, the stacks agree on every arrival.
         p.add(pbk("out")).add(pcnt("head")).label("head").add(iadd32i(1, 1, 1));
         p.add(brk(), 0).add(cont(), 1).add(cont()).label("out").add(exit_()).add(self_branch());
         return p;
       },
       0},
      {"EXIT with flow test 0x1C does not end the path",
       [] {
         mx_program p;
         p.add(ssy("j")).add(exit_(0x1C)).add(sync_()).label("j").add(exit_()).add(self_branch());
         return p;
       },
       0},
      {"an SSY guarded by !PT still pushes",
       [] {
         mx_program p;
         // Predicate 7 negated never holds. If the guard stopped the push, the SYNC would find an
         // empty stack and the outcome would be an empty pop.
         p.add(ssy("j"), 7, true).add(sync_()).label("j").add(exit_()).add(self_branch());
         return p;
       },
       0},
      {"a SYNC guarded by !PT never pops",
       [] {
         mx_program p;
         // The stack is empty here, so counting this SYNC as a pop would report an empty pop
         // instead of 0.
         p.add(sync_(), 7, true).add(exit_()).add(self_branch());
         return p;
       },
       0},
  };
  return rows;
}

TEST_F(Flow, StaticStackPassOutcomes) {
  maxwell_glsl_structured = 1;  // the pass's default switch
  for (const stack_case &row : stack_cases()) {
    SCOPED_TRACE(row.what);
    mx_program p = row.make();
    translated t{image(p.words())};
    EXPECT_EQ(t.outcome(), row.outcome);
    if (!row.translates) {
      // rfind with position 0 matches only at the start of the string, so this checks the prefix
      // and leaves out the word and address after it.
      EXPECT_EQ(std::string(t.r->error).rfind("unknown instruction", 0), 0u) << t.r->error;
      continue;
    }
    ASSERT_NE(t.r->glsl, nullptr) << t.r->error;
    // Resolved programs jump; the others declare and use the stacks.
    const bool stacks = t.glsl.find("uint ssy[16]") != std::string::npos;
    // Outcome 0 must leave no stack array in the text, and any other outcome must keep it.
    EXPECT_EQ(stacks, row.outcome != 0);
  }
}

TEST_F(Flow, ResolvedPopsJumpToTheirEntries) {
  maxwell_glsl_structured = 1;
  mx_program p;
  p.add(pbk("out")).add(pcnt("head"));
  p.label("head").add(iadd32i(1, 1, 1)).add(brk(), 0).add(cont(), 1).add(cont());
  p.label("out").add(exit_()).add(self_branch());
  translated t{image(p.words())};
  ASSERT_EQ(t.outcome(), 0);
  const std::string head = std::to_string(p.at("head")), out = std::to_string(p.at("out"));
  // BRK to the loop's exit; both CONTs to the loop head, the second one after
  // the first left its entry in place.
  EXPECT_NE(t.glsl.find("  if (p0) {\n    pc = " + out + "u; continue;\n  }\n"), std::string::npos) << t.glsl;
  // The second CONT has no guard, so its jump stands alone after the first one's closing brace.
  // With head at 0x18 both read pc = 24u.
  EXPECT_NE(t.glsl.find("  if (p1) {\n    pc = " + head + "u; continue;\n  }\n    pc = " + head + "u; continue;\n"),
            std::string::npos)
      << t.glsl;
  EXPECT_NE(t.glsl.find("  uint pc = 8u;\n  bool exit_now"), std::string::npos) << "no stacks are declared";
}

TEST_F(Flow, TheCountersLineEveryFiveHundredPrograms) {
  maxwell_glsl_structured = 1;
  mx_program p = nested_ssy(2);
  const image im(p.words());
  // stderr is captured in two parts, one for the programs before the multiple of 500 and one for
  // the program that reaches it, to show that the line appears only then.
  testing::internal::CaptureStderr();
  maxwell_stack_stats s = maxwell_stack_counters();
  // Starts from the current total, as earlier tests in the same process have already counted
  // programs, and stops when one more makes a multiple of 500. The loop may run zero times.
  for (uint32_t n = s.resolved + s.kept; n % 500 != 499; n++)
    maxwell_free(maxwell_translate(im.bytes.data(), im.limit, MAXWELL_STAGE_CS, nullptr));
  const std::string quiet = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  { translated t(im); }
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("[shader] static stacks"), std::string::npos);
  // Read again after the last translation, because the printed totals include that program.
  s = maxwell_stack_counters();
  char want[256];
  snprintf(want, sizeof want,
           "[shader] static stacks: %u branchy shaders resolved, %u kept their stacks (no label %u, paths disagree "
           "%u, overflow %u, call / indirect %u, empty pop %u, pop target %u)\n",
           s.resolved, s.kept, s.reason[1], s.reason[2], s.reason[3], s.reason[4], s.reason[5], s.reason[6]);
  EXPECT_EQ(line, want);
}

// ---- Text of the control-flow words ----

TEST_F(Flow, ExitLeavesTheFrameItIsIn) {
  mx_program straight;
  straight.add(exit_(), 0).add(exit_(0x1C)).add(self_branch());
  translated a{image(straight.words())};
  // The guarded EXIT breaks out of the frame, and the EXIT with test 0x1C adds no text.
  EXPECT_NE(a.glsl.find("  do {\n  if (p0) {\n    break;\n  }\n  } while (false);\n"), std::string::npos) << a.glsl;

  mx_program branchy;
  branchy.add(bra("x"), 0).label("x").add(exit_()).add(self_branch());
  translated b{image(branchy.words())};
  // Inside the pc switch a break leaves just the switch, so exit_now has to be set as well to end
  // the loop around it.
  EXPECT_NE(b.glsl.find("  case 16u:\n    exit_now = true; break;\n"), std::string::npos) << b.glsl;

  mx_program bad;
  bad.add(exit_(0x03)).add(self_branch());
  translated c{image(bad.words())};
  EXPECT_STREQ(c.r->error, "EXIT with flow test 0x3 at 0x8");
}

TEST_F(Flow, KilDiscardsOnlyInFragmentPrograms) {
  struct kil_case {
    int stage;
    bool no_discard;
    // Null demands that neither spelling appears anywhere in the body.
    const char *text;  // the body line, or null when none
  };
  const kil_case rows[] = {
      {MAXWELL_STAGE_FS, false, "    discard;\n"},
      {MAXWELL_STAGE_VS, false, "    /* kil */\n"},
      {MAXWELL_STAGE_FS, true, nullptr},
  };
  for (const kil_case &row : rows) {
    SCOPED_TRACE(row.stage);
    if (row.no_discard) setenv("CORVHOST_NO_DISCARD", "1", 1);
    mx_program p;
    p.add(kil()).add(exit_()).add(self_branch());
    std::vector<uint64_t> w = p.words();
    // These stages get their code after 128 leading bytes, unlike the compute programs elsewhere
    // in this file, which start at byte 0.
    std::vector<uint8_t> bytes(128 + w.size() * 8, 0);
    memcpy(bytes.data() + 128, w.data(), w.size() * 8);
    maxwell_result *r = maxwell_translate(bytes.data(), uint32_t(bytes.size()), row.stage, nullptr);
    ASSERT_NE(r->glsl, nullptr) << r->error;
    std::string error;
    EXPECT_TRUE(shader_gate(r, nullptr, error)) << error;
    // The flag records that the program holds a KIL, even in the rows where no discard is written.
    EXPECT_EQ(r->uses_discard, 1);
    const std::string body = r->glsl;
    EXPECT_EQ(body.find("discard;") != std::string::npos || body.find("/* kil */") != std::string::npos,
              row.text != nullptr);
    if (row.text) EXPECT_NE(body.find(std::string("  do {\n") + row.text), std::string::npos) << body;
    maxwell_free(r);
    // reset() runs only around a whole test, so the variable has to be cleared here or it would
    // reach any row added after this one.
    unsetenv("CORVHOST_NO_DISCARD");
  }
}

TEST_F(Flow, RuntimeStacksPushTheTargetAndPopOrPeek) {
  // 0 keeps each stack in an array, 1 in separate variables picked by index. The structured switch
  // stays off, as reset() left it, so the pushes and pops remain in the text.
  for (int vars : {0, 1}) {
    SCOPED_TRACE(vars);
    maxwell_glsl_stack_vars = vars;
    mx_program p;
    p.add(pcnt("head")).label("head").add(iadd32i(1, 1, 1)).add(cont(), 0).add(ssy("j")).add(sync_());
    p.label("j").add(exit_()).add(self_branch());
    translated t{image(p.words())};
    ASSERT_NE(t.r->glsl, nullptr) << t.r->error;
    const std::string head = std::to_string(p.at("head")), j = std::to_string(p.at("j"));
    if (vars) {
      EXPECT_NE(t.glsl.find("    { uint i_ = (pcnt_n++) & 15u; if (i_ == 0u) pcnt0 = " + head + "u;"),
                std::string::npos);
      // CONT looks at pcnt_n - 1 and leaves the count alone, while SYNC in the next check
      // decrements ssy_n. Mixing them up would lose the loop entry or never drop the join.
      EXPECT_NE(t.glsl.find("{ uint i_ = (pcnt_n - 1u) & 15u; pc = i_ == 0u ? pcnt0 :"), std::string::npos);
      EXPECT_NE(t.glsl.find("{ uint i_ = (--ssy_n) & 15u; pc = i_ == 0u ? ssy0 :"), std::string::npos);
    } else {
      // The mask wraps the index at 16, the same ring the interpreter uses.
      EXPECT_NE(t.glsl.find("    pcnt[(pcnt_n++) & 15u] = " + head + "u;\n"), std::string::npos) << t.glsl;
      EXPECT_NE(t.glsl.find("    ssy[(ssy_n++) & 15u] = " + j + "u;\n"), std::string::npos);
      EXPECT_NE(t.glsl.find("    pc = pcnt[(pcnt_n - 1u) & 15u]; continue;\n"), std::string::npos);
      EXPECT_NE(t.glsl.find("    pc = ssy[(--ssy_n) & 15u]; continue;\n"), std::string::npos);
    }
  }
}

// A structured program dispatches on a variable per table instead of
// jumping; a forward table takes only its own targets.
TEST_F(Flow, StructuredBrxSetsItsDispatchVariable) {
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward);
    maxwell_ctx *ctx = maxwell_ctx_new(MAXWELL_STAGE_CS, nullptr);
    maxwell_result *res = ctx->res;
    ctx->structured = 1;
    // Two records, with the one for this BRX second, so that the expected name brx_t1 proves the
    // index comes from the matching record and not from a fixed 0.
    ctx->brx = static_cast<brx_table *>(calloc(2, sizeof(brx_table)));
    ctx->brx_n = 2;
    ctx->brx[1].word = 5;  // the BRX at 0x28
    ctx->brx[1].count = 2;
    ctx->brx[1].targets[0] = forward ? 0x30 : 0x08;
    ctx->brx[1].targets[1] = 0x48;
    ctx->brx[1].forward = forward;
    // The offset of -8 shows up as 0xfffffff8u, and 48 is again the BRX address 0x28 plus 8.
    emit_insn(ctx, brx(2, -8)(0x28, {}) | guard(7), 0x28);
    const std::string body(ctx->body.text, size_t(ctx->body.len));
    const std::string head = "    { uint t = 48u + r2 + 0xfffffff8u; if (((t >> 3) & 3u) == 0u) t += 8u;";
    // In the forward form a value outside the table becomes 1, which is no instruction address
    // since those are multiples of 8. The backward form passes t on unchecked.
    EXPECT_EQ(body, head + (forward ? " brx_t1 = (t == 0x30u || t == 0x48u) ? t : 1u; }\n" : " brx_t1 = t; }\n"));
    EXPECT_EQ(ctx->dispatch_used, 1);
    maxwell_ctx_free(ctx);
    maxwell_free(res);
  }
}

TEST_F(Flow, TransfersThroughConstantBuffersAreUnknown) {
  for (uint32_t top : {0xE24u, 0xE25u, 0xE29u, 0xE2Au, 0xE2Bu}) {
    SCOPED_TRACE(top);
    // Bit 5 is what sets these words apart as the constant buffer form; guard 7 makes them
    // unconditional.
    const uint64_t w = uint64_t(top) << 52 | 0x20 | 0x7ull << 16;
    translated t{image({CTRL, w, exit_()(16, {}), self_branch()(24, {})})};
    char want[96];
    // The error must show the whole word as 16 hex digits and the address of the first
    // instruction.
    snprintf(want, sizeof want, "unknown instruction %016llx at 0x8", static_cast<unsigned long long>(w));
    EXPECT_STREQ(t.r->error, want);
  }
}

// The control-flow fixture programs: what the static-stack pass makes of
// each (the same programs run on lavapipe in maxwell_flow_vk_test).
TEST_F(Flow, FixtureProgramsStaticStacks) {
  maxwell_glsl_structured = 1;
  const std::pair<const char *, int> rows[] = {
      {"cs_ssy_divergent.mxw", 0},       {"cs_pbk_loop.mxw", 0},
      {"cs_pcnt_loop.mxw", 0},           {"cs_brx_forward.mxw", 0},
      {"cs_brx_backward.mxw", 0},        {"cs_ssy_paths_disagree.mxw", MAXWELL_STACK_DISAGREE},
      {"cs_ssy_nested16.mxw", 0},        {"cs_ssy_nested17.mxw", MAXWELL_STACK_OVERFLOW},
  };
  for (auto &[name, outcome] : rows) {
    SCOPED_TRACE(name);
    maxwell_fixture f;
    std::string error;
    ASSERT_TRUE(maxwell_fixture_load(std::string(VELL_SHADER_FIXTURES) + "/flow/" + name, f, error)) << error;
    // Read right around the one translation, so that exactly one counter may be expected to rise
    // by one.
    const maxwell_stack_stats before = maxwell_stack_counters();
    maxwell_result *r = maxwell_fixture_translate(f);
    const maxwell_stack_stats after = maxwell_stack_counters();
    ASSERT_NE(r->glsl, nullptr) << r->error;
    EXPECT_TRUE(shader_gate(r, nullptr, error)) << error;
    // Outcome 0 is counted in resolved; any other value is itself the index into reason.
    if (outcome == 0)
      EXPECT_EQ(after.resolved, before.resolved + 1);
    else
      EXPECT_EQ(after.reason[outcome], before.reason[outcome] + 1);
    maxwell_free(r);
  }
}

}  // namespace
