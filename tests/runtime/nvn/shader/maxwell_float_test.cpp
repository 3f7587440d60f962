// The floating-point, conversion and half-precision emitters without a
// device: random words of every form pass the compile gate in compute,
// fragment and vertex programs; the failures and the edge cases of the
// recognition that only the text shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maxwell_alu_words.h"
#include "nvn/shader/maxwell.h"
#include "nvn/shader/maxwell_emit.h"

namespace {

using namespace mxw;

bool mufu_failure(uint64_t w, const std::string &error) {
  const unsigned op = mx_bits(w, 20, 4);
  return maxwell_classify(w) == MX_MUFU && (op == 6 || op == 7 || op > 8) && error == "mufu " + std::to_string(op);
}

// The refusals a random word may meet: MUFU operations outside the table,
// and conversions with a 64-bit float (or a 64-bit integer source that is not
// a register pair), each with its own text.
bool expected_failure(uint64_t w, const std::string &error) {
  if (mufu_failure(w, error)) return true;
  const unsigned dst = mx_bits(w, 8, 2), src = mx_bits(w, 10, 2);
  switch (maxwell_classify(w)) {
    case MX_F2I:
      return src == 3 && error == "F2I from a 64-bit float";
    case MX_F2F:
      return (src == 3 || dst == 3) && error == "F2F with a 64-bit float";
    case MX_I2F:
      return dst == 3 ? error == "I2F to a 64-bit float"
                      : src == 3 && (w >> 60) != 5 && error == "I2F from a 64-bit constant or immediate";
    default:
      return false;
  }
}

TEST(FloatEmitters, RandomWordsOfEveryFormPassTheCompileGate) {
  for (int stage : {MAXWELL_STAGE_CS, MAXWELL_STAGE_FS, MAXWELL_STAGE_VS}) {
    SCOPED_TRACE("stage " + std::to_string(stage));
    alu_sweep(alu_float_forms(), stage, 24, 33 + stage, expected_failure);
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
  // The constant-buffer and immediate forms of HSETP2 and HSET2 are taken
  // (their values are checked on the GPU).
  for (uint32_t t16 : {0x7E80u, 0x7E00u, 0x7C80u, 0x7C00u}) {
    const uint64_t w = op(t16, 0, 1) | field(PT, 39) | field(0, 3) | PT;
    EXPECT_EQ(translate_error(w), "(translated)") << std::hex << t16;
  }
}

}  // namespace
