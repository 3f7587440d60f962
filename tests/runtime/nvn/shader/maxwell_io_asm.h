// Hand assembly of the attribute, constant-buffer, special-register,
// texture-query, memory, barrier and shuffle words for the shader I/O tests,
// and the layout of a program: a scheduling control word before every three
// instructions, then the branch to itself that ends it.
//
//   std::vector<uint64_t> words = io_layout({io::s2r(0, io::SR_TID_X), io::bar()});
//   std::vector<uint8_t> code = io_code(MAXWELL_STAGE_FS, words, header);
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace io {

constexpr uint64_t CTRL = 0x001f8000fc0007e0ull;  // scheduling control word
constexpr uint64_t SELF_BRANCH = 0xe2400fffff87000full;
constexpr unsigned RZ = 255, PT = 7;

// Guard field bits 16..19: predicate p (7 = PT), negated when neg.
constexpr uint64_t guard(unsigned p, bool neg = false) { return uint64_t((neg ? 8u : 0u) | (p & 7)) << 16; }
constexpr uint64_t guarded(uint64_t w, unsigned p, bool neg = false) { return (w & ~(0xFull << 16)) | guard(p, neg); }

constexpr uint64_t field(uint64_t v, unsigned lo, unsigned n) { return (v & ((1ull << n) - 1)) << lo; }

// Attribute addresses.
constexpr uint32_t A_PSIZE = 0x6C, A_POS = 0x70, A_POINT = 0x2E0, A_IID = 0x2F8, A_VID = 0x2FC, A_FRONT = 0x3FC;
constexpr uint32_t attr(unsigned i, unsigned c = 0) { return 0x80 + 16 * i + 4 * c; }

// IPA: interpolation mode 0 pass, 1 multiply (by register mul), 2 constant.
enum ipa_mode { PASS = 0, MUL = 1, CONSTANT = 2 };
constexpr uint64_t ipa(unsigned d, uint32_t address, unsigned mode, unsigned mul = RZ, bool sat = false,
                       bool indexed = false) {
  return uint64_t(0xE0) << 56 | field(mode, 54, 2) | field(sat, 51, 1) | field(indexed, 38, 1) |
         field(address, 28, 10) | field(mul, 20, 8) | field(RZ, 8, 8) | guard(PT) | field(d, 0, 8);
}
// ALD of n words (1..4); vertex register (geometry), index register.
constexpr uint64_t ald(unsigned d, uint32_t address, unsigned n = 1, unsigned vertex = RZ, unsigned index = RZ,
                       unsigned patch = 0) {
  return uint64_t(0xEFD8) << 48 | field(n - 1, 47, 2) | field(vertex, 39, 8) | field(patch, 31, 2) |
         field(address, 20, 10) | guard(PT) | field(index, 8, 8) | field(d, 0, 8);
}
constexpr uint64_t ast(unsigned r, uint32_t address, unsigned n = 1) {
  return uint64_t(0xEFF0) << 48 | field(n - 1, 47, 2) | field(RZ, 39, 8) | field(address, 20, 10) | guard(PT) |
         field(RZ, 8, 8) | field(r, 0, 8);
}
// OUT, immediate form (stream in bits 20..38) or register form (stream register B).
constexpr uint64_t out_imm(unsigned d, bool emit, bool cut, uint32_t stream = 0) {
  return uint64_t(0xF6E0) << 48 | field(cut, 40, 1) | field(emit, 39, 1) | field(stream, 20, 19) | guard(PT) |
         field(RZ, 8, 8) | field(d, 0, 8);
}
constexpr uint64_t out_reg(unsigned d, bool emit, bool cut, unsigned stream_reg) {
  return uint64_t(0xFBE0) << 48 | field(cut, 40, 1) | field(emit, 39, 1) | field(stream_reg, 20, 8) | guard(PT) |
         field(RZ, 8, 8) | field(d, 0, 8);
}
constexpr uint64_t isberd(unsigned d, unsigned a, uint64_t extra = 0) {
  return uint64_t(0xEFD0) << 48 | extra | guard(PT) | field(a, 8, 8) | field(d, 0, 8);
}
// LDC: size code 4 = 32 bits, 5 = 64 bits; address register a (RZ: static).
constexpr uint64_t ldc(unsigned d, unsigned cb, uint32_t offset, unsigned a = RZ, unsigned size = 4) {
  return uint64_t(0xEF90) << 48 | field(size, 48, 3) | field(cb, 36, 5) | field(offset, 20, 16) | guard(PT) |
         field(a, 8, 8) | field(d, 0, 8);
}
// Special registers.
enum sr { SR_ZERO = 0x00, SR_INVOCATION = 0x11, SR_MINUS_ONE = 0x12, SR_1D = 0x1D, SR_TID_X = 0x21, SR_TID_Y = 0x22,
          SR_TID_Z = 0x23, SR_CTAID_X = 0x25, SR_CTAID_Y = 0x26, SR_CTAID_Z = 0x27 };
constexpr uint64_t s2r(unsigned d, unsigned reg) {
  return uint64_t(0xF0C8) << 48 | field(reg, 20, 8) | guard(PT) | field(RZ, 8, 8) | field(d, 0, 8);
}
// TXQ of texture handle `handle` (word index in the texture buffer), level register a.
constexpr uint64_t txq(unsigned d, unsigned a, unsigned handle, unsigned mask, unsigned kind = 1) {
  return uint64_t(0xDF48) << 48 | field(handle, 36, 13) | field(mask, 31, 4) | field(kind, 22, 6) | guard(PT) |
         field(a, 8, 8) | field(d, 0, 8);
}
// TMML: kind 0 1D, 1 2D, 2 3D, 3 cube; coordinates from register a (+1 with array).
constexpr uint64_t tmml(unsigned d, unsigned a, unsigned handle, unsigned kind, bool array, unsigned mask) {
  return uint64_t(0xDF58) << 48 | field(handle, 36, 13) | field(mask, 31, 4) | field(kind, 29, 2) |
         field(array, 28, 1) | guard(PT) | field(a, 8, 8) | field(d, 0, 8);
}

// Access size codes.
enum size { U8 = 0, S8 = 1, U16 = 2, S16 = 3, B32 = 4, B64 = 5, B128 = 6 };
// LDL, STL, LDS, STS: 24-bit signed offset, address register a.
constexpr uint64_t local_shared(bool shared, bool store, unsigned d, unsigned a, int32_t offset, unsigned sz) {
  return uint64_t(0xEF40) << 48 | field(store, 52, 1) | field(shared, 51, 1) | field(sz, 48, 3) |
         field(uint32_t(offset), 20, 24) | guard(PT) | field(a, 8, 8) | field(d, 0, 8);
}
constexpr uint64_t ldl(unsigned d, unsigned a, int32_t o, unsigned sz = B32) { return local_shared(false, false, d, a, o, sz); }
constexpr uint64_t stl(unsigned d, unsigned a, int32_t o, unsigned sz = B32) { return local_shared(false, true, d, a, o, sz); }
constexpr uint64_t lds(unsigned d, unsigned a, int32_t o, unsigned sz = B32) { return local_shared(true, false, d, a, o, sz); }
constexpr uint64_t sts(unsigned d, unsigned a, int32_t o, unsigned sz = B32) { return local_shared(true, true, d, a, o, sz); }
// LDG, STG: 24-bit signed offset; wide = the address is the pair a + 1 : a.
constexpr uint64_t global(bool store, unsigned d, unsigned a, int32_t offset, unsigned sz, bool wide) {
  return uint64_t(0xEED0) << 48 | field(store, 51, 1) | field(sz, 48, 3) | field(wide, 45, 1) |
         field(uint32_t(offset), 20, 24) | guard(PT) | field(a, 8, 8) | field(d, 0, 8);
}
constexpr uint64_t ldg(unsigned d, unsigned a, int32_t o, unsigned sz = B32, bool wide = true) {
  return global(false, d, a, o, sz, wide);
}
constexpr uint64_t stg(unsigned d, unsigned a, int32_t o, unsigned sz = B32, bool wide = true) {
  return global(true, d, a, o, sz, wide);
}
// RED: type 0 unsigned 32-bit, 1 signed; operation 0 add, 1 min, 2 max, 5 and, 6 or, 7 xor.
enum red_op { ADD = 0, MIN = 1, MAX = 2, INC = 3, DEC = 4, AND = 5, OR = 6, XOR = 7 };
constexpr uint64_t red(unsigned value, unsigned a, int32_t offset, unsigned op, unsigned type = 0, bool wide = true) {
  return uint64_t(0xEBF8) << 48 | field(wide, 48, 1) | field(uint32_t(offset), 28, 20) | field(op, 23, 3) |
         field(type, 20, 3) | guard(PT) | field(a, 8, 8) | field(value, 0, 8);
}
constexpr uint64_t bar() { return uint64_t(0xF0A8) << 48 | guard(PT); }
constexpr uint64_t membar() { return 0xef98000000070000ull; }
// SHFL: mode 0 index, 1 up, 2 down, 3 butterfly; lane immediate (bits
// 20..24, bit 28) or register b; predicate result p.
enum shfl_mode { IDX = 0, UP = 1, DOWN = 2, BFLY = 3 };
// The C operand (segment mask bits 8..12, clamp bits 0..4) as an immediate;
// by default the whole warp as compilers write it: clamp 31, or 0 for UP.
constexpr uint32_t shfl_whole_warp(unsigned mode) { return mode == UP ? 0u : 0x1Fu; }
constexpr uint64_t shfl_imm(unsigned d, unsigned a, unsigned lane, unsigned mode, unsigned p = PT, int c = -1) {
  return uint64_t(0xEF10) << 48 | field(p, 48, 3) | field(mode, 30, 2) | field(3, 28, 2) | field(lane, 20, 5) |
         field(c < 0 ? shfl_whole_warp(mode) : uint32_t(c), 34, 13) | guard(PT) | field(a, 8, 8) | field(d, 0, 8);
}
constexpr uint64_t shfl_reg(unsigned d, unsigned a, unsigned b, unsigned mode, unsigned p = PT, int c = -1) {
  return uint64_t(0xEF10) << 48 | field(p, 48, 3) | field(mode, 30, 2) | field(2, 28, 2) | field(b, 20, 8) |
         field(c < 0 ? shfl_whole_warp(mode) : uint32_t(c), 34, 13) | guard(PT) | field(a, 8, 8) | field(d, 0, 8);
}
// SHFL with C in a register (bits 39..46) and an immediate lane.
constexpr uint64_t shfl_imm_creg(unsigned d, unsigned a, unsigned lane, unsigned mode, unsigned c, unsigned p = PT) {
  return uint64_t(0xEF10) << 48 | field(p, 48, 3) | field(mode, 30, 2) | field(1, 28, 2) | field(lane, 20, 5) |
         field(c, 39, 8) | guard(PT) | field(a, 8, 8) | field(d, 0, 8);
}

}  // namespace io

// The instructions with a control word before every three, then the branch
// to itself that ends the program.
inline std::vector<uint64_t> io_layout(const std::vector<uint64_t> &insns) {
  std::vector<uint64_t> out;
  for (uint64_t w : insns) {
    if (out.size() % 4 == 0) out.push_back(io::CTRL);
    out.push_back(w);
  }
  if (out.size() % 4 == 0) out.push_back(io::CTRL);
  out.push_back(io::SELF_BRANCH);
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

// The bytes at the code pointer: graphics stages get a 128-byte header with
// the given 32-bit words at byte offsets (offset, value pairs).
inline std::vector<uint8_t> io_code(int stage, const std::vector<uint64_t> &words,
                                    const std::vector<std::pair<uint32_t, uint32_t>> &header = {}) {
  const size_t head = stage == 5 ? 0 : 128;
  std::vector<uint8_t> code(head + words.size() * 8, 0);
  for (auto &[at, v] : header) memcpy(code.data() + at, &v, 4);
  memcpy(code.data() + head, words.data(), words.size() * 8);
  return code;
}
