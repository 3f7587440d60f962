// Test tables for the arithmetic instruction families: a batch lays many
// rows out as one compute program, translates it, passes it through the
// compile gate, runs it on lavapipe and compares every row's result register
// with its reference.
//
//   alu_batch b(vk, "FADD");
//   b.row();
//   unsigned a = b.in(1, bits(1.5f)), d = b.out();
//   b.add(mxw::op(0x5C58, d, a) | mxw::rb(b.in(2, bits(2.0f))));
//   b.expect(d, "1.5 + 2", bits(3.5f));
//   // the destructor runs what is left; full batches run on their own
//
// Inputs reach the program through constant buffer 3 (MOV from c[3][..]),
// so neither the shader compiler nor the driver can fold them; results are
// the registers at the program's end, read back by the kit's compute
// harness. Rows take their result registers from r10 up; r1..r9 are the
// rows' scratch inputs, loaded again by every row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "maxwell_alu_words.h"
#include "support/vk_harness.h"

// What a row's register must hold.
struct alu_expect {
  enum kind_t { EXACT, ANY_NAN, NEAR, ONE_OF, HALVES } kind = EXACT;
  uint32_t want = 0, other = 0;
  double abs_tol = 0, rel_tol = 0;
};
alu_expect exact(uint32_t v);
alu_expect any_nan();
alu_expect one_of(uint32_t a, uint32_t b);
// A float within abs_tol or rel_tol of want (NaN and infinities exactly).
alu_expect near(float want, double abs_tol, double rel_tol);
// A float: NaN matches any NaN, everything else bit for bit.
alu_expect fexact(float want);
// Two halves, each bit for bit except that a NaN half matches any NaN half.
alu_expect halves(uint32_t want);

class alu_batch {
 public:
  alu_batch(vkh_context &vk, std::string table);
  ~alu_batch();
  // Loads `value` into register r (1..9) for the row being built.
  unsigned in(unsigned r, uint32_t value);
  // Places `value` in constant buffer 3 without loading it; returns its
  // byte offset there (for the constant-buffer forms).
  uint32_t constant(uint32_t value);
  // A fresh result register for the row being built (never an input).
  unsigned out();
  // Appends an instruction word of the row.
  void add(uint64_t word);
  void expect(unsigned reg, const std::string &what, alu_expect e);
  void expect(unsigned reg, const std::string &what, uint32_t want) { expect(reg, what, exact(want)); }
  // Room for a row needing `regs` result registers; runs the batch when full.
  void row(unsigned regs = 1);
  // Runs what is left. Called by the destructor too.
  void finish();
  // Each translation's GLSL, for tests that look at the text too.
  std::function<void(const std::string &)> on_glsl;

 private:
  struct check {
    unsigned reg;
    std::string what;
    alu_expect e;
  };
  void run();
  vkh_context &vk_;
  std::string table_;
  std::vector<uint64_t> code_;
  std::vector<uint32_t> consts_;
  std::vector<check> checks_;
  unsigned next_ = 10;
  int runs_ = 0;
};

