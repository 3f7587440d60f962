// The integer, bit-field, predicate and video emitters without a device:
// random words of every form pass the compile gate in compute, fragment and
// vertex programs, and the forms the translator refuses fail with their
// texts (and emit nothing more).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "maxwell_alu_words.h"
#include "nvn/shader/maxwell.h"
#include "nvn/shader/maxwell_emit.h"

namespace {

using namespace mxw;

std::string hex_word(uint64_t w) {
  char s[24];
  snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(w));
  return s;
}

// The failures of the family, each for exactly its forms.
bool int_failure(uint64_t w, const std::string &e) {
  switch (maxwell_classify(w)) {
    case MX_LEA:
      return mx_bits(w, 46, 5) != 0x1C && e == "LEA.X/.CC/predicate " + hex_word(w) + " at 0x8";
    case MX_SHF:
      return mx_bits(w, 47, 3) != 0 && e == "shf cc/x/hi";
    case MX_BFE:
      return ((w >> 40) & 1) && e == "bfe brev";
    case MX_PRMT:
      return mx_bits(w, 48, 4) != 0 && e == "prmt mode";
    case MX_CSETP: {
      const unsigned t = mx_bits(w, 8, 5);
      return (t == 7 || t == 8 || t > 15) && e == "csetp test " + std::to_string(t);
    }
    case MX_R2P:
      return ((w >> 40) & 1) && e == "r2p cc";
    case MX_VMAD:
      return (mx_bits(w, 53, 2) != 0 || mx_bits(w, 51, 2) == 3) && e == "VMAD form " + hex_word(w);
    default:
      return false;
  }
}

TEST(IntEmitters, RandomWordsOfEveryFormPassTheCompileGate) {
  for (int stage : {MAXWELL_STAGE_CS, MAXWELL_STAGE_FS, MAXWELL_STAGE_VS}) {
    SCOPED_TRACE("stage " + std::to_string(stage));
    alu_sweep(alu_int_forms(), stage, 24, 34 + stage, int_failure);
  }
}

TEST(IntEmitters, RefusedFormsFailWithTheirTexts) {
  struct {
    uint64_t word;
    std::string error;  // "" when the word translates; "@" stands for the word in hexadecimal
  } cases[] = {
      {op(0x5BD0, 10, 1) | rb(2) | field(0x1C, 46), ""},
      {op(0x5BD0, 10, 1) | rb(2) | field(0x1D, 46), "LEA.X/.CC/predicate @ at 0x8"},
      {op(0x5BD0, 10, 1) | rb(2) | field(0x1E, 46), "LEA.X/.CC/predicate @ at 0x8"},
      {op(0x5BD0, 10, 1) | rb(2) | field(0x18, 46), "LEA.X/.CC/predicate @ at 0x8"},
      {op(0x5CF8, 10, 1) | rb(2) | rc(3), ""},
      {op(0x5CF8, 10, 1) | rb(2) | rc(3) | bit(47), "shf cc/x/hi"},
      {op(0x5CF8, 10, 1) | rb(2) | rc(3) | bit(48), "shf cc/x/hi"},
      {op(0x36F8, 10, 1) | field(5, 20) | rc(3) | bit(49), "shf cc/x/hi"},
      {op(0x5C00, 10, 1) | rb(2) | bit(40), "bfe brev"},
      {op(0x5BC0, 10, 1) | rb(2) | rc(3) | field(1, 48), "prmt mode"},
      {op(0x5BC0, 10, 1) | rb(2) | rc(3) | field(8, 48), "prmt mode"},
      {op(0x50A0, 0, 0) | field(7, 8) | field(PT, 39) | PT, "csetp test 7"},
      {op(0x50A0, 0, 0) | field(8, 8) | field(PT, 39) | PT, "csetp test 8"},
      {op(0x50A0, 0, 0) | field(16, 8) | field(PT, 39) | PT, "csetp test 16"},
      {op(0x50A0, 0, 0) | field(31, 8) | field(PT, 39) | PT, "csetp test 31"},
      {op(0x50A0, 0, 0) | field(15, 8) | field(PT, 39) | PT, ""},
      {op(0x5098, 10, 0), "cset"},
      {op(0x5CF0, 0, 1) | rb(2) | bit(40), "r2p cc"},
      {op(0x5F00, 10, 1) | rb(2) | bit(50) | rc(3), ""},
      {op(0x5F00, 10, 1) | rb(2) | bit(50) | rc(3) | bit(47), ""},
      {op(0x5F00, 10, 1) | rb(2) | bit(50) | rc(3) | field(2, 51) | bit(55), ""},
      {op(0x5F00, 10, 1) | rb(2) | bit(50) | rc(3) | field(3, 51), "VMAD form @"},
      {op(0x5F00, 10, 1) | rb(2) | bit(50) | rc(3) | bit(53), "VMAD form @"},
      {op(0x5F00, 10, 1) | rb(2) | bit(50) | rc(3) | bit(54), "VMAD form @"},
  };
  for (auto &k : cases) {
    // The refused word, then a word that would translate: the failure keeps
    // the first text and the result has no GLSL.
    maxwell_result *r = alu_translate({k.word, op(0x5C98, 11) | rb(12)});
    SCOPED_TRACE(hex_word(k.word));
    std::string want = k.error;
    if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, hex_word(k.word));
    if (!want.empty()) {
      EXPECT_EQ(r->glsl, nullptr);
      EXPECT_EQ(r->error, want);
    } else {
      EXPECT_NE(r->glsl, nullptr) << r->error;
    }
    maxwell_free(r);
  }
}

}  // namespace
