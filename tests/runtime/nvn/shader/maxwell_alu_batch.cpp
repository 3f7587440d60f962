// Batches of arithmetic rows run as one compute program (see maxwell_alu_batch.h).
#include "maxwell_alu_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "nvn/shader/maxwell.h"
#include "support/shader_gate.h"
#include "support/shader_kit.h"

// Queues rows of shader instructions with their input constants and expected results, then runs
// them together as one compute program. row() comes first for each row, since it may run and empty
// what is queued; in(), constant(), out(), add() and expect() then fill the lists that run()
// takes, translates, executes and compares. Expectations work on raw register bits, with looser
// kinds for NaNs, tolerances and packed halves.
alu_expect exact(uint32_t v) {
  alu_expect e;
  e.want = v;
  return e;
}
alu_expect any_nan() {
  alu_expect e;
  e.kind = alu_expect::ANY_NAN;
  return e;
}
alu_expect one_of(uint32_t a, uint32_t b) {
  alu_expect e;
  e.kind = alu_expect::ONE_OF;
  e.want = a;
  e.other = b;
  return e;
}
// An infinite want becomes EXACT because the NEAR comparison rejects any infinite result.
alu_expect near(float want, double abs_tol, double rel_tol) {
  if (std::isnan(want)) return any_nan();
  alu_expect e;
  e.kind = std::isinf(want) ? alu_expect::EXACT : alu_expect::NEAR;
  e.want = bits(want);
  e.abs_tol = abs_tol;
  e.rel_tol = rel_tol;
  return e;
}
alu_expect fexact(float want) { return std::isnan(want) ? any_nan() : exact(bits(want)); }
alu_expect halves(uint32_t want) {
  alu_expect e;
  e.kind = alu_expect::HALVES;
  e.want = want;
  return e;
}

namespace {

// The exponent must be all ones and the mantissa nonzero: 0x7E00 and 0xFE00 count, the infinity
// 0x7C00 does not.
bool half_nan(uint32_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

bool matches(const alu_expect &e, uint32_t got) {
  switch (e.kind) {
    case alu_expect::EXACT:
      return got == e.want;
    case alu_expect::ANY_NAN:
      return std::isnan(flt(got));
    case alu_expect::ONE_OF:
      return got == e.want || got == e.other;
    case alu_expect::HALVES:
      // A want of 0x7E003C00 needs exactly 0x3C00 in the low half but takes any NaN in the high
      // one.
      for (int shift : {0, 16}) {
        const uint32_t g = (got >> shift) & 0xFFFF, w = (e.want >> shift) & 0xFFFF;
        if (half_nan(w) ? !half_nan(g) : g != w) return false;
      }
      return true;
    case alu_expect::NEAR: {
      const double g = flt(got), w = flt(e.want);
      if (std::isnan(g) || std::isinf(g)) return false;
      const double d = std::fabs(g - w);
      // Either tolerance is enough. When w is 0 the relative one allows nothing, so only abs_tol
      // gives room.
      return d <= e.abs_tol || d <= e.rel_tol * std::fabs(w);
    }
  }
  return false;
}

std::string describe(const alu_expect &e) {
  char s[160];
  switch (e.kind) {
    case alu_expect::EXACT:
      snprintf(s, sizeof s, "0x%08x (%g)", e.want, double(flt(e.want)));
      break;
    case alu_expect::ANY_NAN:
      snprintf(s, sizeof s, "a NaN");
      break;
    case alu_expect::ONE_OF:
      snprintf(s, sizeof s, "0x%08x or 0x%08x", e.want, e.other);
      break;
    case alu_expect::HALVES:
      snprintf(s, sizeof s, "halves 0x%04x 0x%04x (a NaN half as any NaN)", e.want >> 16, e.want & 0xFFFF);
      break;
    case alu_expect::NEAR:
      snprintf(s, sizeof s, "%.9g within %g or %g of it", double(flt(e.want)), e.abs_tol, e.rel_tol);
      break;
  }
  return s;
}

}  // namespace

alu_batch::alu_batch(vkh_context &vk, std::string table) : vk_(vk), table_(std::move(table)) {}

alu_batch::~alu_batch() { finish(); }

unsigned alu_batch::in(unsigned r, uint32_t value) {
  add(mxw::mov_cb(r, 3, constant(value)));
  return r;
}

// Equal values are not merged; the third value queued gets offset 8 even if it repeats the first.
uint32_t alu_batch::constant(uint32_t value) {
  consts_.push_back(value);
  return uint32_t(4 * (consts_.size() - 1));
}

unsigned alu_batch::out() { return next_++; }

void alu_batch::add(uint64_t word) { code_.push_back(word); }

void alu_batch::expect(unsigned reg, const std::string &what, alu_expect e) { checks_.push_back({reg, what, e}); }

// Results stop at r254 because 255 encodes RZ: with next_ at 254 one register still fits, at 255
// the batch runs. The margin of 16 words lets a row add up to 16 constants.
void alu_batch::row(unsigned regs) {
  // The constant buffer holds at most 16384 words.
  if (next_ + regs > 255 || consts_.size() + 16 > 16384) run();
}

void alu_batch::finish() {
  if (!code_.empty() || !checks_.empty()) run();
}

void alu_batch::run() {
  SCOPED_TRACE(table_ + " program " + std::to_string(runs_++));
  // The queues are emptied before the first ASSERT, which returns from run(), so finish() does not
  // repeat rows that failed.
  std::vector<uint64_t> code;
  code.swap(code_);
  std::vector<uint32_t> consts;
  consts.swap(consts_);
  std::vector<check> checks;
  checks.swap(checks_);
  const unsigned last = next_;
  next_ = 10;

  maxwell_result *r = alu_translate(code);
  ASSERT_NE(r->glsl, nullptr) << r->error;
  std::string err;
  EXPECT_TRUE(shader_gate(r, nullptr, err)) << err;
  if (on_glsl) on_glsl(r->glsl);
  shk_compute c;
  c.cs.result = r;
  if (consts.empty()) consts.push_back(0);
  c.cs.cb[3] = consts;
  // Registers are captured in order from r10, so the checks below index with reg - 10.
  for (unsigned reg = 10; reg < last; reg++) c.capture.push_back(int(reg));
  const bool ran = shk_run_compute(vk_, c, err);
  maxwell_free(r);
  ASSERT_TRUE(ran) << err;
  for (const check &k : checks) {
    const uint32_t got = c.captured[k.reg - 10];
    EXPECT_TRUE(matches(k.e, got)) << k.what << ": r" << k.reg << " holds " << std::hex << "0x" << got << " ("
                                   << flt(got) << "), want " << describe(k.e);
  }
}
