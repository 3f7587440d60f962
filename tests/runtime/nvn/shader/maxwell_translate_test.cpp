// The translator driver: where a program ends, local and shared memory
// sizing, the program header of geometry and fragment programs, the code
// limit, and the first-failure rule. Every translation that succeeds also
// passes the compile gate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/shader/maxwell_emit.h"
#include "support/shader_gate.h"

namespace {

// Words used below (guard PT, bits 16..19 = 7).
constexpr uint64_t CTRL = 0x001f8000fc0007e0ull;    // scheduling control word
constexpr uint64_t NOP = 0x50b0000000070f00ull;     // NOP
constexpr uint64_t SELF = 0xe2400fffff87000full;    // BRA to itself (offset -8)
constexpr uint64_t LD = 0x8000000000070000ull;      // a generic load: no family takes it
// LDL/STL/LDS/STS: top 16 bits, size code (bits 48..50), address register
// (bits 8..15), offset (bits 20..43).
constexpr uint64_t mem(uint32_t top16, unsigned size, unsigned areg, uint64_t offset) {
  // For example mem(LDL, 5, 0xFF, 100) gives 0xEF4500000647FF00: 0xEF40 | 5 on top, 100 << 20, the
  // guard 7 and register 0xFF, which stands for no address register. The mask keeps 24 offset
  // bits, so 0x800000 and up encode negative offsets: 0xFFFFFC is -4.
  return uint64_t(top16 | size) << 48 | uint64_t(offset & 0xFFFFFF) << 20 | 0x7ull << 16 | uint64_t(areg) << 8;
}
constexpr uint32_t LDL = 0xEF40, STL = 0xEF50, LDS = 0xEF48, STS = 0xEF58;

// A program in memory: a 128-byte header for graphics stages, then words.
struct program {
  // Program header first, if the stage has one, then the words. The code limit counts from byte 0
  // here, so it includes the header.
  std::vector<uint8_t> bytes;
  uint32_t limit = 0;
  // Each header pair is a byte offset from the start of the program and the 32-bit value stored
  // there. Graphics stages keep the offset below 125 to stay inside the 128 bytes; a compute
  // program has no header, so a pair there would land in the area of the words, which are copied
  // afterwards.
  program(int stage, const std::vector<uint64_t> &words, std::vector<std::pair<int, uint32_t>> header = {}) {
    const size_t start = stage == MAXWELL_STAGE_CS ? 0 : 128;
    bytes.assign(start + words.size() * 8, 0);
    for (auto &[off, v] : header) memcpy(bytes.data() + off, &v, 4);
    if (!words.empty()) memcpy(bytes.data() + start, words.data(), words.size() * 8);
    limit = uint32_t(bytes.size());
  }
};

// Owns one translation result and frees it at the end of the scope, so strings read through r must
// not be kept longer than this object.
struct translated {
  maxwell_result *r;
  explicit translated(maxwell_result *res) : r(res) {}
  ~translated() { maxwell_free(r); }
  // A failed translation has no text and reads as the empty string, so a search in it finds
  // nothing instead of following a null pointer.
  std::string text() const { return r->glsl ? r->glsl : ""; }
};

// A limit of ~0u means the program's own size; any other value, 0 included, is passed on as it is.
// Failed translations come through here as well, so the gate has to accept a result that carries
// an error and no text.
translated translate(const program &p, int stage, const shader_key *key = nullptr, uint32_t limit = ~0u) {
  translated t(maxwell_translate(p.bytes.data(), limit == ~0u ? p.limit : limit, stage, key));
  std::string error;
  EXPECT_TRUE(shader_gate(t.r, nullptr, error)) << error;
  return t;
}

TEST(TranslateDriver, ProgramEnds) {
  struct end_case {
    const char *what;
    std::vector<uint64_t> words;
    uint32_t end;  // N: words of the program, control words included
  };
  // Indices 0, 4, 8 and so on are control words and end nothing, whatever they hold: in the sixth
  // case SELF at 4 and the zero at 8 are passed over and SELF at 10 ends the program. The ending
  // branch is not counted, so SELF at index 3 gives 3. A zero at index 5 gives 4, which leaves out
  // the control word in front of it too.
  const end_case cases[] = {
      {"at a branch to itself", {CTRL, NOP, NOP, SELF, CTRL, NOP}, 3},
      {"not at a first instruction that branches to itself", {CTRL, SELF, NOP, SELF}, 3},
      {"at a zero word from index 5", {CTRL, NOP, NOP, NOP, CTRL, 0, NOP, NOP}, 4},
      {"not at a zero word before index 5", {CTRL, NOP, 0, NOP, CTRL, NOP, SELF}, 6},
      {"at the limit", {CTRL, NOP, NOP, NOP, CTRL, NOP, NOP, NOP}, 8},
      {"not at control words", {CTRL, NOP, NOP, NOP, SELF, NOP, NOP, NOP, 0, NOP, SELF}, 10},
      {"nowhere in an empty program", {}, 0},
  };
  for (const end_case &c : cases)
    EXPECT_EQ(maxwell_program_words(c.words.data(), uint32_t(c.words.size())), c.end) << c.what;
  // Eight words more than the cap and no ending among them, so that only the cap can stop the
  // scan.
  std::vector<uint64_t> big(0x10008, NOP);
  EXPECT_EQ(maxwell_program_words(big.data(), uint32_t(big.size())), 0x10000u) << "at most 0x10000 words";
}

TEST(TranslateDriver, EmissionVisitsTheProgramsInstructions) {
  {
    // A compute program with limit 0 has no words and an empty body.
    program p(MAXWELL_STAGE_CS, {});
    // Limit 0 is valid for compute because there is no header for it to cut into; the graphics
    // stages refuse it, as the limit test below shows.
    translated t = translate(p, MAXWELL_STAGE_CS, nullptr, 0);
    ASSERT_NE(t.r->glsl, nullptr) << t.r->error;
    EXPECT_EQ(t.r->insn_count, 0);
    EXPECT_NE(t.text().find("void main() {\n  do {\n  } while (false);\n}\n"), std::string::npos) << t.text();
  }
  {
    // Words 0 and 4 are control words and SELF at index 6 ends the program, which leaves the NOPs
    // at 1, 2, 3 and 5: four instructions. The LD behind the end would fail the translation if it
    // were visited.
    program p(MAXWELL_STAGE_CS, {CTRL, NOP, NOP, NOP, CTRL, NOP, SELF, LD});
    translated t = translate(p, MAXWELL_STAGE_CS);
    ASSERT_NE(t.r->glsl, nullptr) << t.r->error;
    EXPECT_EQ(t.r->insn_count, 4);
  }
  {
    // Emission stops at the first failure; the failing word is counted.
    program p(MAXWELL_STAGE_VS, {CTRL, NOP, LD, NOP, CTRL, LD});
    translated t = translate(p, MAXWELL_STAGE_VS);
    EXPECT_EQ(t.r->glsl, nullptr);
    // The address counts from the first code word and not from the header: index 2 times 8 bytes
    // is 0x10. The second LD, at index 5, would have been reported at 0x28.
    EXPECT_STREQ(t.r->error, "unknown instruction 8000000000070000 at 0x10");
    // The NOP at index 1 and the failing LD at index 2; the control word is not an instruction.
    EXPECT_EQ(t.r->insn_count, 2);
  }
}

TEST(TranslateDriver, CodeLimitInsideTheHeaderFailsInsteadOfScanning) {
  program p(MAXWELL_STAGE_FS, {CTRL, NOP});
  // The smallest limit, one in the middle and the last one that is still short of the 128 header
  // bytes.
  for (uint32_t limit : {0u, 0x40u, 127u}) {
    for (int stage : {MAXWELL_STAGE_VS, MAXWELL_STAGE_FS, MAXWELL_STAGE_GS}) {
      translated t = translate(p, stage, nullptr, limit);
      char want[80];
      // The # flag adds no 0x to a zero, so limit 0 reads "code limit 0 inside" while 127 reads
      // "code limit 0x7f inside". Formatting the expected text the same way covers both.
      snprintf(want, sizeof want, "code limit %#x inside the program header", limit);
      EXPECT_STREQ(t.r->error, want);
      EXPECT_EQ(t.r->glsl, nullptr);
    }
  }
  // Exactly the header: no instructions.
  translated t = translate(p, MAXWELL_STAGE_VS, nullptr, 128);
  EXPECT_NE(t.r->glsl, nullptr) << t.r->error;
  EXPECT_EQ(t.r->insn_count, 0);
}

TEST(TranslateDriver, LocalMemorySizing) {
  struct local_case {
    const char *what;
    std::vector<uint64_t> words;
    // Stored at bytes 52 and 56 of the header. Their sum is the memory size in bytes that the
    // header declares, used when an address register hides the real reach.
    uint32_t header_lo, header_hi;
    int stage;
    uint32_t local_words;
  };
  // The highest byte reached is turned into words and rounded up to a power of two between 1 and
  // 256: 108 bytes are 27 words, so 32. With an address register the header size joins in: 0x100 +
  // 0x40 is 320 bytes or 80 words, so 128. If the header says 0, or the stage is compute, nothing
  // bounds the access and the full 256 is taken. A constant offset can still exceed the header:
  // 0x204 bytes are 129 words, so 256.
  const local_case cases[] = {
      {"no access", {CTRL, NOP}, 0, 0, MAXWELL_STAGE_VS, 1},
      {"LDL.64 at 100 reaches 108", {CTRL, mem(LDL, 5, 0xFF, 100)}, 0, 0, MAXWELL_STAGE_VS, 32},
      {"STL.32 at 0 reaches 4", {CTRL, mem(STL, 4, 0xFF, 0)}, 0, 0, MAXWELL_STAGE_VS, 1},
      {"STL.128 at 0x30 reaches 0x40", {CTRL, mem(STL, 6, 0xFF, 0x30)}, 0, 0, MAXWELL_STAGE_FS, 16},
      {"the highest of several", {CTRL, mem(LDL, 4, 0xFF, 8), mem(STL, 7, 0xFF, 0x70)}, 0, 0, MAXWELL_STAGE_VS, 32},
      {"capped at 256 words", {CTRL, mem(LDL, 4, 0xFF, 0x400)}, 0, 0, MAXWELL_STAGE_VS, 256},
      {"a negative offset", {CTRL, mem(LDL, 4, 0xFF, 0x800000)}, 0, 0, MAXWELL_STAGE_VS, 256},
      {"an address register, header size 0", {CTRL, mem(LDL, 5, 3, 100)}, 0, 0, MAXWELL_STAGE_VS, 256},
      {"an address register, header 0x100 + 0x40", {CTRL, mem(LDL, 4, 3, 0)}, 0x100, 0x40, MAXWELL_STAGE_FS, 128},
      {"an address register, reach beyond the header", {CTRL, mem(LDL, 4, 3, 0), mem(LDL, 4, 0xFF, 0x200)}, 0x10, 0,
       MAXWELL_STAGE_GS, 256},
      {"an address register in compute", {CTRL, mem(STL, 4, 3, 0)}, 0x100, 0, MAXWELL_STAGE_CS, 256},
      {"shared accesses do not count", {CTRL, mem(LDS, 4, 0xFF, 0x1000)}, 0, 0, MAXWELL_STAGE_CS, 1},
      {"control words do not count", {mem(LDL, 4, 0xFF, 0x200), NOP}, 0, 0, MAXWELL_STAGE_VS, 1},
  };
  for (const local_case &c : cases) {
    uint8_t header[128] = {};
    memcpy(header + 52, &c.header_lo, 4);
    // This copy also fills byte 59, so the stray value for that byte has to be written after it or
    // it would be lost.
    memcpy(header + 56, &c.header_hi, 4);
    // Bits 24..31 of bytes 56..59 are not part of the size.
    header[59] = 0x5A;
    // The header is handed over for compute cases too, where it must be ignored: 0x100 bytes would
    // give 64 words, but 256 are expected.
    EXPECT_EQ(maxwell_local_words(c.words.data(), uint32_t(c.words.size()), header, c.stage), c.local_words)
        << c.what;
  }
}

TEST(TranslateDriver, SharedMemorySizing) {
  struct shared_case {
    const char *what;
    std::vector<uint64_t> words;
    uint32_t shared_words;
  };
  // Same rounding as for local memory, with a cap of 8192 words, which is 32 KiB: 0x110 bytes are
  // 68 words, so 128, and an access ending at 0x8000 fits exactly. There is no header size to fall
  // back on, so an address register always gives the cap.
  const shared_case cases[] = {
      {"no access", {CTRL, NOP}, 1},
      {"LDS.128 at 0x100 reaches 0x110", {CTRL, mem(LDS, 6, 0xFF, 0x100)}, 128},
      {"STS.64 at 0x7FF8 reaches 0x8000", {CTRL, mem(STS, 5, 0xFF, 0x7FF8)}, 8192},
      {"capped at 8192 words", {CTRL, mem(STS, 4, 0xFF, 0x9000)}, 8192},
      {"an address register", {CTRL, mem(LDS, 4, 2, 0)}, 8192},
      {"a negative offset", {CTRL, mem(LDS, 4, 0xFF, 0xFFFFFC)}, 8192},
      {"local accesses do not count", {CTRL, mem(LDL, 4, 0xFF, 0x1000)}, 1},
  };
  for (const shared_case &c : cases)
    EXPECT_EQ(maxwell_shared_words(c.words.data(), uint32_t(c.words.size())), c.shared_words) << c.what;
}

// Header word 60..63 holds the output topology in byte 63; 64..67 the maximum
// output vertices; 56..59 bits 24..31 the invocations.
program gs_program(uint32_t topology, uint32_t max_vertices, uint32_t invocations) {
  // The low 0x40 is part of the local memory size that shares this word with the invocation count;
  // it must not leak into the count. SELF at index 3 ends the code after two NOPs, so what the
  // tests see comes from the header.
  return program(MAXWELL_STAGE_GS, {CTRL, NOP, NOP, SELF},
                 {{60, topology << 24}, {64, max_vertices}, {56, invocations << 24 | 0x40}});
}

TEST(TranslateDriver, GeometryHeader) {
  struct gs_case {
    uint32_t topology, max_vertices, invocations;
    const char *line;  // a line the text must hold, or the failure
    bool ok;
  };
  // Only topologies 1, 6 and 7 are accepted here, and 1 to 256 vertices. The vertex count is taken
  // from 12 bits, so 0x1000 reads as 0 and fails as no vertices, while 257 fails with its own
  // number.
  const gs_case cases[] = {
      {6, 4, 1, "layout(line_strip, max_vertices = 4) out;\n", true},
      {1, 1, 1, "layout(points, max_vertices = 1) out;\n", true},
      {7, 256, 3, "layout(triangle_strip, max_vertices = 256) out;\n", true},
      {7, 3, 3, "layout(invocations = 3) in;\n", true},
      {2, 4, 1, "geometry output topology 2", false},
      {0xF, 4, 1, "geometry output topology 15", false},
      {6, 0, 1, "geometry shader with no output vertices", false},
      {6, 0x1000, 1, "geometry shader with no output vertices", false},  // only bits 0..11
      {6, 257, 1, "geometry shader with 257 output vertices", false},
      // Two failures: the first one is kept.
      {2, 0, 1, "geometry output topology 2", false},
  };
  for (const gs_case &c : cases) {
    program p = gs_program(c.topology, c.max_vertices, c.invocations);
    translated t = translate(p, MAXWELL_STAGE_GS);
    if (c.ok) {
      EXPECT_NE(t.text().find(c.line), std::string::npos) << t.text() << t.r->error;
      EXPECT_NE(t.text().find("layout(triangles) in;\n"), std::string::npos);
      // A single invocation is the default in GLSL, so the qualifier may appear only when the
      // count is above 1.
      EXPECT_EQ(t.text().find("invocations") != std::string::npos, c.invocations > 1);
    } else {
      EXPECT_STREQ(t.r->error, c.line);
      EXPECT_EQ(t.r->glsl, nullptr);
    }
  }
}

TEST(TranslateDriver, FragmentHeaderGivesTheColourTargetsAndDepth) {
  // Targets 0 (rgba) and 2 (red only), writes depth.
  program p(MAXWELL_STAGE_FS, {CTRL, NOP, SELF}, {{120, 0x10F}, {124, 2}});
  translated t = translate(p, MAXWELL_STAGE_FS);
  ASSERT_NE(t.r->glsl, nullptr) << t.r->error;
  // Four bits per target, red lowest: 0x10F is 0xF for target 0, 0 for target 1 and 1, red alone,
  // for target 2. The 2 in the next header word is the depth bit.
  EXPECT_EQ(t.r->out_mask, 0x10Fu);
  EXPECT_EQ(t.r->writes_depth, 1);
  for (const char *line : {"layout(location = 0) out vec4 c0;\n", "layout(location = 2) out vec4 c2;\n",
                           "  c0[0] = 0;\n", "  c0[3] = 0;\n", "  c2[0] = 0;\n", "  gl_FragDepth = gl_FragCoord.z;\n"})
    EXPECT_NE(t.text().find(line), std::string::npos) << line;
  // Searches the whole text, so target 1 may be neither declared nor assigned.
  EXPECT_EQ(t.text().find("c1"), std::string::npos);
}

TEST(TranslateDriver, FirstFailureWins) {
  maxwell_ctx *ctx = maxwell_ctx_new(MAXWELL_STAGE_VS, nullptr);
  ASSERT_NE(ctx, nullptr);
  fail(ctx, "first %d", 1);
  fail(ctx, "second %d", 2);
  EXPECT_STREQ(ctx->res->error, "first 1");
  // The result outlives its context and is freed on its own, so the pointer has to be taken out
  // before the context goes.
  maxwell_result *res = ctx->res;
  maxwell_ctx_free(ctx);
  maxwell_free(res);
  // Long messages are cut to 255 characters.
  ctx = maxwell_ctx_new(MAXWELL_STAGE_VS, nullptr);
  fail(ctx, "%s", std::string(400, 'y').c_str());
  EXPECT_EQ(strlen(ctx->res->error), 255u);
  res = ctx->res;
  maxwell_ctx_free(ctx);
  maxwell_free(res);
}

TEST(TranslateDriver, AStageTheCallersNeverUseIsRefused) {
  program p(MAXWELL_STAGE_VS, {CTRL, NOP});
  // Calls the translator directly, without the compile gate that translate() applies.
  translated t(maxwell_translate(p.bytes.data(), p.limit, 3, nullptr));
  EXPECT_STREQ(t.r->error, "unsupported shader stage 3");
}

TEST(TranslateDriver, MisalignedCodeTranslatesLikeAlignedCode) {
  // The header word gives the program a colour target, so a misread header would change the text
  // just as misread code would.
  program p(MAXWELL_STAGE_FS, {CTRL, NOP, NOP, NOP, CTRL, NOP, SELF}, {{120, 0xF}});
  // Four spare bytes in front move every 8-byte code word to an address that is 4 past a multiple
  // of 8. A translator that loads words through a uint64_t pointer would depend on alignment here.
  std::vector<uint8_t> shifted(p.bytes.size() + 4);
  memcpy(shifted.data() + 4, p.bytes.data(), p.bytes.size());
  translated a(maxwell_translate(p.bytes.data(), p.limit, MAXWELL_STAGE_FS, nullptr));
  // The limit stays p.limit, since it counts from the start of the program and not from the start
  // of the buffer.
  translated b(maxwell_translate(shifted.data() + 4, p.limit, MAXWELL_STAGE_FS, nullptr));
  ASSERT_NE(a.r->glsl, nullptr);
  ASSERT_NE(b.r->glsl, nullptr);
  EXPECT_EQ(a.text(), b.text());
  EXPECT_EQ(a.r->insn_count, b.r->insn_count);
}

}  // namespace
