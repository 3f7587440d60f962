// The integer, bit-field, predicate and video emitters without a device:
// random words of every form pass the compile gate in compute, fragment and
// vertex programs, and the forms the translator refuses fail with their
// texts (and emit nothing more).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "maxwell_alu_words.h"
#include "nvn/maxwell.h"
#include "nvn/maxwell_emit.h"

namespace {

using namespace mxw;

// The rows for the integer, bit-field, predicate and video sweep. One MX_ operation can own
// several encodings, and each gets its own row because the opcode bits differ: LOP3, for example,
// is listed under 0x3C00, 0x5BE0 and 0x0200. The 0x5098 word has no row here and int_failure has
// no case for it; its refusal is checked by hand in RefusedFormsFailWithTheirTexts.
const std::vector<alu_form> &int_forms() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for each stage's sweep.
  static const std::vector<alu_form> forms = {
      {"VMAD", 0x5F00, 9, MX_VMAD},          {"VSETP", 0x50F0, 13, MX_VSETP},       {"MOV", 0x5C98, 13, MX_MOV},
      {"MOV c", 0x4C98, 13, MX_MOV},         {"MOV i", 0x3898, 13, MX_MOV},         {"MOV32I", 0x0100, 12, MX_MOV32I},
      {"SEL", 0x5CA0, 13, MX_SEL},           {"SEL c", 0x4CA0, 13, MX_SEL},         {"SEL i", 0x38A0, 13, MX_SEL},
      {"IADD", 0x5C10, 13, MX_IADD},         {"IADD c", 0x4C10, 13, MX_IADD},       {"IADD i", 0x3810, 13, MX_IADD},
      {"IADD32I", 0x1C00, 7, MX_IADD32I},    {"IADD3", 0x5CC0, 12, MX_IADD3},       {"IADD3 c", 0x4CC0, 12, MX_IADD3},
      {"IADD3 i", 0x38C0, 12, MX_IADD3},     {"ISCADD", 0x5C18, 13, MX_ISCADD},     {"ISCADD c", 0x4C18, 13, MX_ISCADD},
      {"ISCADD i", 0x3818, 13, MX_ISCADD},   {"ISCADD32I", 0x1400, 6, MX_ISCADD32I}, {"LEA", 0x5BD0, 13, MX_LEA},
      {"LEA c", 0x4BD0, 13, MX_LEA},         {"LEA i", 0x36D0, 13, MX_LEA},         {"ISETP", 0x5B60, 12, MX_ISETP},
      {"ISETP c", 0x4B60, 12, MX_ISETP},     {"ISETP i", 0x3660, 12, MX_ISETP},     {"ISET", 0x5B50, 12, MX_ISET},
      {"ISET c", 0x4B50, 12, MX_ISET},       {"ISET i", 0x3650, 12, MX_ISET},       {"IMNMX", 0x5C20, 13, MX_IMNMX},
      {"IMNMX c", 0x4C20, 13, MX_IMNMX},     {"IMNMX i", 0x3820, 13, MX_IMNMX},     {"SHL", 0x5C48, 13, MX_SHL},
      {"SHL c", 0x4C48, 13, MX_SHL},         {"SHL i", 0x3848, 13, MX_SHL},         {"SHR", 0x5C28, 13, MX_SHR},
      {"SHR c", 0x4C28, 13, MX_SHR},         {"SHR i", 0x3828, 13, MX_SHR},         {"LOP", 0x5C40, 13, MX_LOP},
      {"LOP c", 0x4C40, 13, MX_LOP},         {"LOP i", 0x3840, 13, MX_LOP},         {"LOP32I", 0x0400, 6, MX_LOP32I},
      {"LOP3 i", 0x3C00, 6, MX_LOP3},        {"LOP3", 0x5BE0, 13, MX_LOP3},         {"LOP3 c", 0x0200, 7, MX_LOP3},
      {"BFE", 0x5C00, 13, MX_BFE},           {"BFE c", 0x4C00, 13, MX_BFE},         {"BFE i", 0x3800, 13, MX_BFE},
      {"BFI", 0x5BF0, 13, MX_BFI},           {"BFI c", 0x4BF0, 13, MX_BFI},         {"BFI rc", 0x53F0, 13, MX_BFI},
      {"BFI i", 0x36F0, 13, MX_BFI},         {"XMAD rc", 0x5100, 9, MX_XMAD},       {"XMAD i", 0x3600, 7, MX_XMAD},
      {"XMAD", 0x5B00, 10, MX_XMAD},         {"XMAD cr", 0x4E00, 7, MX_XMAD},       {"FLO", 0x5C30, 13, MX_FLO},
      {"FLO c", 0x4C30, 13, MX_FLO},         {"FLO i", 0x3830, 13, MX_FLO},         {"PSET", 0x5088, 13, MX_PSET},
      {"PSETP", 0x5090, 13, MX_PSETP},       {"POPC", 0x5C08, 13, MX_POPC},         {"POPC c", 0x4C08, 13, MX_POPC},
      {"POPC i", 0x3808, 13, MX_POPC},       {"IMUL", 0x5C38, 13, MX_IMUL},         {"IMUL c", 0x4C38, 13, MX_IMUL},
      {"IMUL i", 0x3838, 13, MX_IMUL},       {"IMUL32I", 0x1F00, 8, MX_IMUL32I},    {"PRMT", 0x5BC0, 12, MX_PRMT},
      {"PRMT c", 0x4BC0, 12, MX_PRMT},       {"PRMT rc", 0x53C0, 12, MX_PRMT},      {"PRMT i", 0x36C0, 12, MX_PRMT},
      {"SHF l", 0x5BF8, 13, MX_SHF},         {"SHF r", 0x5CF8, 13, MX_SHF},         {"SHF l i", 0x36F8, 13, MX_SHF},
      {"SHF r i", 0x38F8, 13, MX_SHF},       {"ICMP", 0x5B40, 12, MX_ICMP},         {"ICMP c", 0x4B40, 12, MX_ICMP},
      {"ICMP rc", 0x5340, 12, MX_ICMP},      {"ICMP i", 0x3640, 12, MX_ICMP},       {"R2P", 0x5CF0, 13, MX_R2P},
      {"R2P c", 0x4CF0, 13, MX_R2P},         {"R2P i", 0x38F0, 13, MX_R2P},         {"P2R", 0x5CE8, 13, MX_P2R},
      {"P2R c", 0x4CE8, 13, MX_P2R},         {"P2R i", 0x38E8, 13, MX_P2R},         {"CSETP", 0x50A0, 13, MX_CSETP},
  };
  return forms;
}

// Sixteen lower-case digits with leading zeros, so 0x1F becomes 000000000000001f. The failure
// texts are compared exactly, so the padding and the case matter.
std::string hex_word(uint64_t w) {
  char s[24];
  snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(w));
  return s;
}

// The failures of the family, each for exactly its forms.
bool int_failure(uint64_t w, const std::string &e) {
  // Each case needs both the offending bits and the exact text. A legal word of the same operation
  // that fails, or a refused one that fails with another text, therefore returns false.
  switch (maxwell_classify(w)) {
    case MX_LEA:
      // 0x1C is binary 11100 over bits 46 to 50: bits 46 and 47 clear, bits 48 to 50 set. Any
      // other value is refused. The address in the text is fixed, so this matches only a word at
      // 0x8, the first slot after the control word.
      return mx_bits(w, 46, 5) != 0x1C && e == "LEA.X/.CC/predicate " + hex_word(w) + " at 0x8";
    case MX_SHF:
      return mx_bits(w, 47, 3) != 0 && e == "shf cc/x/hi";
    case MX_BFE:
      return ((w >> 40) & 1) && e == "bfe brev";
    case MX_PRMT:
      return mx_bits(w, 48, 4) != 0 && e == "prmt mode";
    case MX_CSETP: {
      const unsigned t = mx_bits(w, 8, 5);
      // The test number is five bits wide; 0 to 6 and 9 to 15 are accepted, and the text gives the
      // refused number in decimal.
      return (t == 7 || t == 8 || t > 15) && e == "csetp test " + std::to_string(t);
    }
    case MX_R2P:
      return ((w >> 40) & 1) && e == "r2p cc";
    case MX_VMAD:
      // Two separate fields refuse the word: bit 47 alone, or anything set in bits 51 to 54. Bit
      // 50 lies between them and is not a reason to fail. Unlike the LEA text, this one carries no
      // address.
      return (((w >> 47) & 1) || mx_bits(w, 51, 4) != 0) && e == "VMAD form " + hex_word(w);
    default:
      // An operation without a case has no expected failure, whatever its text says.
      return false;
  }
}

TEST(IntEmitters, RandomWordsOfEveryFormPassTheCompileGate) {
  for (int stage : {MAXWELL_STAGE_CS, MAXWELL_STAGE_FS, MAXWELL_STAGE_VS}) {
    // The same forms run once per stage, so the trace is what tells which stage a failure belongs
    // to.
    SCOPED_TRACE("stage " + std::to_string(stage));
    alu_sweep(int_forms(), stage, 24, 34 + stage, int_failure);
  }
}

// Pairs accepted words with near neighbours that differ in the refused bits. For LEA, field values
// 0x1D, 0x1E and 0x18 each flip one bit of the accepted 0x1C; for CSETP, 15 is accepted while 7,
// 8, 16 and 31 are not.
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
      {op(0x5F00, 10, 1) | rb(2) | bit(50) | rc(3) | bit(47), "VMAD form @"},
      {op(0x5F00, 10, 1) | rb(2) | bit(50) | rc(3) | bit(54), "VMAD form @"},
  };
  for (auto &k : cases) {
    // The refused word, then a word that would translate: the failure keeps
    // the first text and the result has no GLSL.
    maxwell_result *r = alu_translate({k.word, op(0x5C98, 11) | rb(12)});
    // Rows have no names, so the word itself identifies the failing one.
    SCOPED_TRACE(hex_word(k.word));
    std::string want = k.error;
    // The row keeps its short form and only this copy is expanded. Just the first @ is replaced,
    // so a text can hold the word once.
    if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, hex_word(k.word));
    // An empty text marks a row that must translate, so one table drives both outcomes.
    if (!want.empty()) {
      EXPECT_EQ(r->glsl, nullptr);
      // Compares the whole text, so anything the second word added after the first failure would
      // show up here.
      EXPECT_EQ(r->error, want);
    } else {
      // Both words have to translate for this to hold, since a failure in either leaves no GLSL.
      // The error is printed to show which text came back.
      EXPECT_NE(r->glsl, nullptr) << r->error;
    }
    // Comes after the last use of the result's strings. The checks above are EXPECT and not
    // ASSERT, so a failing row still reaches this and the remaining rows still run.
    maxwell_free(r);
  }
}

}  // namespace
