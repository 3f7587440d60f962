// The floating-point, conversion and half-precision emitters without a
// device: random words of every form pass the compile gate in compute,
// fragment and vertex programs; the failures and the edge cases of the
// recognition that only the text shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maxwell_alu_words.h"
#include "nvn/maxwell.h"
#include "nvn/maxwell_emit.h"

namespace {

using namespace mxw;

const std::vector<alu_form> &float_forms() {
  static const std::vector<alu_form> forms = {
      {"MUFU", 0x5080, 13, MX_MUFU},        {"RRO", 0x5C90, 13, MX_RRO},          {"RRO c", 0x4C90, 13, MX_RRO},
      {"RRO i", 0x3890, 13, MX_RRO},        {"FADD32I", 0x0800, 6, MX_FADD32I},   {"FADD", 0x5C58, 13, MX_FADD},
      {"FADD c", 0x4C58, 13, MX_FADD},      {"FADD i", 0x3858, 13, MX_FADD},      {"FMUL", 0x5C68, 13, MX_FMUL},
      {"FMUL c", 0x4C68, 13, MX_FMUL},      {"FMUL i", 0x3868, 13, MX_FMUL},      {"FMUL32I", 0x1E00, 8, MX_FMUL32I},
      {"FFMA", 0x5980, 9, MX_FFMA},         {"FFMA c", 0x4980, 9, MX_FFMA},       {"FFMA rc", 0x5180, 9, MX_FFMA},
      {"FFMA i", 0x3280, 9, MX_FFMA},       {"FFMA32I", 0x0C00, 6, MX_FFMA32I},   {"FMNMX", 0x5C60, 13, MX_FMNMX},
      {"FMNMX c", 0x4C60, 13, MX_FMNMX},    {"FMNMX i", 0x3860, 13, MX_FMNMX},    {"FSETP", 0x5BB0, 12, MX_FSETP},
      {"FSETP c", 0x4BB0, 12, MX_FSETP},    {"FSETP i", 0x36B0, 12, MX_FSETP},    {"FSET", 0x5800, 8, MX_FSET},
      {"FSET c", 0x4800, 7, MX_FSET},       {"FSET i", 0x3000, 7, MX_FSET},       {"FCMP", 0x5BA0, 12, MX_FCMP},
      {"FCMP c", 0x4BA0, 12, MX_FCMP},      {"FCMP rc", 0x53A0, 12, MX_FCMP},     {"FCMP i", 0x36A0, 12, MX_FCMP},
      {"F2I", 0x5CB0, 13, MX_F2I},          {"F2I c", 0x4CB0, 13, MX_F2I},        {"F2I i", 0x38B0, 13, MX_F2I},
      {"I2F", 0x5CB8, 13, MX_I2F},          {"I2F c", 0x4CB8, 13, MX_I2F},        {"I2F i", 0x38B8, 13, MX_I2F},
      {"F2F", 0x5CA8, 13, MX_F2F},          {"F2F c", 0x4CA8, 13, MX_F2F},        {"F2F i", 0x38A8, 13, MX_F2F},
      {"I2I", 0x5CE0, 13, MX_I2I},          {"I2I c", 0x4CE0, 13, MX_I2I},        {"I2I i", 0x38E0, 13, MX_I2I},
      {"FSWZADD", 0x50F8, 13, MX_FSWZADD},
      // Half-precision forms (offered to emit_half).
      {"HADD2", 0x5D10, 13, -1},            {"HMUL2", 0x5D08, 13, -1},            {"HMUL2 i", 0x7800, 9, -1},
      {"HMUL2 c", 0x7880, 9, -1},           {"HADD2 i", 0x7A00, 9, -1},           {"HADD2 c", 0x7A80, 9, -1},
      {"HMUL2 32I", 0x2A00, 7, -1},         {"HADD2 32I", 0x2C00, 7, -1},         {"HFMA2", 0x5D00, 13, -1},
      {"HFMA2 rc", 0x6080, 9, -1},          {"HFMA2 rc'", 0x6780, 9, -1},         {"HFMA2 cr", 0x7080, 9, -1},
      {"HFMA2 cr'", 0x7780, 9, -1},         {"HFMA2 i", 0x7000, 9, -1},           {"HFMA2 i'", 0x7500, 9, -1},
      {"HFMA2 32I", 0x2800, 7, -1},         {"HSETP2", 0x5D20, 13, -1},           {"HSET2", 0x5D18, 13, -1},
  };
  return forms;
}

bool mufu_failure(uint64_t w, const std::string &error) {
  const unsigned op = mx_bits(w, 20, 4);
  return maxwell_classify(w) == MX_MUFU && (op == 6 || op == 7 || op > 8) && error == "mufu " + std::to_string(op);
}

TEST(FloatEmitters, RandomWordsOfEveryFormPassTheCompileGate) {
  for (int stage : {MAXWELL_STAGE_CS, MAXWELL_STAGE_FS, MAXWELL_STAGE_VS}) {
    SCOPED_TRACE("stage " + std::to_string(stage));
    alu_sweep(float_forms(), stage, 24, 33 + stage, mufu_failure);
  }
}

std::string translate_error(uint64_t w) {
  maxwell_result *r = alu_translate({w});
  std::string e = r->error;
  if (r->glsl) e = "(translated)";
  maxwell_free(r);
  return e;
}

// The statements of main's body (between "do {" and "} while").
std::string body_of(uint64_t w, int stage = MAXWELL_STAGE_CS) {
  maxwell_result *r = alu_translate({w}, stage);
  std::string g = r->glsl ? r->glsl : "";
  maxwell_free(r);
  const size_t a = g.find("  do {\n"), b = g.find("  } while (false);");
  return a == std::string::npos || b == std::string::npos ? "(no body)" : g.substr(a + 7, b - a - 7);
}

TEST(FloatEmitters, MufuOperationsOutsideTheTableFail) {
  for (unsigned op = 0; op < 16; op++) {
    const uint64_t w = mxw::op(0x5080, 10, 1) | field(op, 20);
    const bool known = op <= 5 || op == 8;
    EXPECT_EQ(translate_error(w), known ? "(translated)" : "mufu " + std::to_string(op)) << op;
  }
}

TEST(FloatEmitters, HalfFormsAtTheEdgesOfTheRecognition) {
  // A half result into RZ writes nothing at all; a compare to two PT
  // predicates still opens and closes its block.
  EXPECT_EQ(body_of(op(0x5D10, RZ, 1) | rb(2)), "");
  EXPECT_EQ(body_of(op(0x5D00, RZ, 1) | rb(2) | rc(3)), "");
  const std::string both_pt = body_of(op(0x5D20, 0, 1) | rb(2) | field(PT, 39) | field(PT, 3) | PT);
  EXPECT_NE(both_pt.find("{ vec2 hx_ = "), std::string::npos) << both_pt;
  EXPECT_NE(both_pt.find("    }\n"), std::string::npos) << both_pt;
  EXPECT_EQ(both_pt.find("      p"), std::string::npos) << both_pt;  // no predicate written
  // The packed immediate: bits 20..29 all set, 30..38 clear, bit 56 set.
  EXPECT_NE(body_of(op(0x7A00, 10, 1) | field(0x3FF, 20) | bit(56)).find("hx(0x8000ffc0u, 0u)"), std::string::npos);
  // The constant-buffer and immediate forms of HSETP2 and HSET2 are not
  // taken, so the word stays unknown.
  for (uint32_t t16 : {0x7E80u, 0x7E00u, 0x7C80u, 0x7C00u}) {
    const uint64_t w = op(t16, 0, 1) | field(PT, 39) | field(0, 3) | PT;
    char want[64];
    snprintf(want, sizeof want, "unknown instruction %016llx at 0x8", static_cast<unsigned long long>(w));
    EXPECT_EQ(translate_error(w), want);
  }
}

}  // namespace
