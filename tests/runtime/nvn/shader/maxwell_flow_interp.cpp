// CPU interpreter of the control-flow tests' words (see maxwell_flow_interp.h).
#include "maxwell_flow_interp.h"

#include <cstdio>

namespace {

// Takes n bits of w from bit lo up. n must stay below 64 for the shift in the mask, and the result
// keeps 32 bits, which suits the widest field read here, the 32-bit immediates.
uint32_t bits(uint64_t w, unsigned lo, unsigned n) { return uint32_t((w >> lo) & ((1ull << n) - 1)); }
// Moves bit 23 into the sign position and shifts back arithmetically: 0xFFFFF8 becomes 0xFFFFF800
// and then -8.
int32_t sext24(uint32_t v) { return int32_t(v << 8) >> 8; }

// Where a relative transfer lands: the instruction after a control word.
uint32_t relative(uint64_t w, uint32_t pc) {
  // The sum wraps modulo 2^32, so a negative offset jumps back: at pc 0x28 an offset of -0x28
  // gives 0x30 - 0x28 = 0x08.
  uint32_t t = pc + 8 + uint32_t(sext24(bits(w, 20, 24)));
  // Words at multiples of 32 bytes are control words, so 0x20 becomes 0x28.
  if (t % 32 == 0) t += 8;
  return t;
}

// n runs freely and is masked at each access. A pop with nothing pushed wraps n and reads slot 15,
// which holds 0 until something is stored there.
struct ring {
  uint32_t e[16] = {};
  uint32_t n = 0;
  void push(uint32_t v) { e[n++ & 15] = v; }
  uint32_t pop() { return e[--n & 15]; }
  uint32_t top() const { return e[(n - 1) & 15]; }
};

// Widening to 64 bits lets one set of comparisons serve both signs: 0xFFFFFFFF is -1 when signed
// and 4294967295 when not. In the code, 1 stands for less, 2 for equal and 4 for greater, so 3 is
// less or equal.
bool compare(unsigned code, uint32_t a, uint32_t b, bool is_signed) {
  const int64_t x = is_signed ? int64_t(int32_t(a)) : int64_t(a);
  const int64_t y = is_signed ? int64_t(int32_t(b)) : int64_t(b);
  switch (code & 7) {
    case 0: return false;
    case 1: return x < y;
    case 2: return x == y;
    case 3: return x <= y;
    case 4: return x > y;
    case 5: return x != y;
    case 6: return x >= y;
    default: return true;
  }
}

bool combine(unsigned op, bool a, bool b) {
  switch (op & 3) {
    case 0: return a && b;
    case 1: return a || b;
    default: return a != b;
  }
}

}  // namespace

// The branch stacks start empty on each call, but registers, predicates and st.steps carry over
// from the caller, so max_steps limits the total of a reused state. error is written just before a
// false return.
bool flow_interp_run(const flow_interp_input &in, flow_interp_state &st, std::string &error, uint64_t max_steps) {
  ring stacks[3];  // ssy, pbk, pcnt
  auto reg = [&](unsigned r) -> uint32_t { return r == 255 ? 0u : st.r[r]; };
  auto set = [&](unsigned r, uint32_t v) {
    if (r != 255) st.r[r] = v;
  };
  // The modulo keeps a 5-bit index inside the 18 buffers. A read past a buffer's end gives 0, and
  // the low two bits of the byte offset are dropped.
  auto cbuf = [&](unsigned index, uint32_t byte) -> uint32_t {
    const std::vector<uint32_t> &b = in.cb[index % 18];
    return byte / 4 < b.size() ? b[byte / 4] : 0u;
  };
  // Operand B of the integer forms: register, constant word, or immediate.
  auto operand_b = [&](uint64_t w) -> uint32_t {
    // The top four bits choose the form. An immediate has 19 bits plus its sign in bit 56, which
    // fills bits 19 to 31: 0x7FFF8 with the sign set is -8.
    const unsigned form = unsigned(w >> 60);
    if (form == 5) return reg(bits(w, 20, 8));
    if (form == 4) return cbuf(bits(w, 34, 5), bits(w, 20, 14) * 4);
    return bits(w, 20, 19) | (bits(w, 56, 1) ? 0xFFF80000u : 0u);
  };
  uint32_t pc = 8;
  for (;;) {
    const uint32_t i = pc / 8;
    if (i >= in.nwords) return true;  // ran off the end
    // Falling through from 0x18 arrives at the control word at 0x20; it is passed over without
    // counting as a step.
    if (i % 4 == 0) {
      pc += 8;
      continue;
    }
    // Counted before the guard is tested, so a loop of skipped instructions also reaches the
    // limit.
    if (++st.steps > max_steps) {
      error = "the program did not end";
      return false;
    }
    const uint64_t w = in.words[i];
    // Bit 56 is 0x100 in top16. For immediate operands it is the sign, so the matches below clear
    // it to accept both signs.
    const uint32_t top12 = uint32_t(w >> 52), top16 = uint32_t(w >> 48);
    const unsigned g = bits(w, 16, 4);
    // SSY, PBK and PCNT push whatever their guard says, so they bypass the test below.
    const bool pushes = top12 == 0xE29 || top12 == 0xE2A || top12 == 0xE2B;
    if (!pushes) {
      // Guard bit 3 negates the predicate named by the low three bits: 7 runs while p[7] is true,
      // 15 is its opposite.
      const bool taken = (g & 8) ? !st.p[g & 7] : st.p[g & 7];
      if (!taken) {
        pc += 8;
        continue;
      }
    }
    const unsigned d = bits(w, 0, 8), a = bits(w, 8, 8);
    if (top12 == 0xE24) {  // BRA
      pc = relative(w, pc);
      continue;
    }
    if (pushes) {
      // 0xE29, 0xE2A and 0xE2B select stacks 0, 1 and 2. Control then goes on to the next word
      // through the shared step at the loop's end.
      stacks[top12 - 0xE29].push(relative(w, pc));
    } else if ((top16 & 0xFFF8) == 0xF0F8) {  // SYNC
      pc = stacks[0].pop();
      continue;
    } else if (top12 == 0xE34) {  // BRK
      pc = stacks[1].pop();
      continue;
    } else if (top12 == 0xE35) {  // CONT
      // CONT reads the entry without removing it, so the next turn of the loop finds it again.
      pc = stacks[2].top();
      continue;
    } else if (top12 == 0xE25) {  // BRX: the register holds the table entry
      uint32_t t = pc + 8 + reg(a) + uint32_t(sext24(bits(w, 20, 24)));
      if (((t >> 3) & 3) == 0) t += 8;
      pc = t;
      continue;
    } else if (top12 == 0xE30) {  // EXIT
      // Flow test 0xF ends the run, while 0x1C falls through to the next word.
      const unsigned test = bits(w, 0, 5);
      if (test == 0xF) return true;
      if (test != 0x1C) {
        error = "EXIT with an unknown flow test";
        return false;
      }
    } else if (top16 == 0x50B0) {  // NOP
    } else if ((w >> 52) == 0x010) {  // MOV32I
      set(d, bits(w, 20, 32));
    } else if ((top16 & 0xFFF8) == 0x5C98 || (top16 & 0xFFF8) == 0x4C98 || ((top16 & ~0x100u) & 0xFFF8) == 0x3898) {
      set(d, operand_b(w));  // MOV
    } else if ((w >> 57) == 0x0E) {  // IADD32I
      const uint32_t x = bits(w, 56, 1) ? 0u - reg(a) : reg(a);
      set(d, x + bits(w, 20, 32));
    } else if (((top16 & ~0x100u) & 0xFFF8) == 0x3848) {  // SHL immediate
      // With bit 39 set the count wraps, so 33 shifts by 1; without it 33 gives 0. The check for
      // 32 and above also avoids a shift C++ leaves undefined.
      const uint32_t s = operand_b(w);
      set(d, bits(w, 39, 1) ? reg(a) << (s & 31) : s >= 32 ? 0u : reg(a) << s);
    } else if ((top16 >> 4) == 0x5B6 || ((top16 & ~0x100u) >> 4) == 0x366) {  // ISETP
      const bool c = compare(bits(w, 49, 3), reg(a), operand_b(w), bits(w, 48, 1));
      const unsigned pr = bits(w, 39, 3);
      // Read before either write, since P or Q may name this same predicate.
      const bool pp = bits(w, 42, 1) ? !st.p[pr] : st.p[pr];
      const unsigned op = bits(w, 45, 2), P = bits(w, 3, 3), Q = bits(w, 0, 3);
      // Index 7 is never written, which keeps p[7] as the caller set it. Q combines the negated
      // comparison with pp, so it is not simply the opposite of P: with AND and pp false both
      // become false.
      if (P != 7) st.p[P] = combine(op, c, pp);
      if (Q != 7) st.p[Q] = combine(op, !c, pp);
    } else if ((top16 & 0xFFF8) == 0xF0C8) {  // S2R
      const unsigned sr = bits(w, 20, 8);
      if (sr < 0x21 || sr > 0x23) {
        error = "S2R of a register the interpreter does not know";
        return false;
      }
      set(d, in.tid[sr - 0x21]);
    } else if ((top16 & 0xFFF8) == 0xEF90 && bits(w, 48, 3) == 4) {  // LDC, 32 bits
      set(d, cbuf(bits(w, 36, 5), reg(a) + bits(w, 20, 16)));
    } else {
      char text[96];
      snprintf(text, sizeof text, "unknown word %016llx at %#x", static_cast<unsigned long long>(w), pc);
      error = text;
      return false;
    }
    pc += 8;
  }
}
