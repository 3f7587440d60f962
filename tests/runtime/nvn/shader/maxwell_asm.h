// Hand assembly of Maxwell words for the control-flow and texture tests:
// one function per instruction form the tests use, and a program builder
// that inserts the scheduling control words and resolves labels.
//
//   mx_program p;
//   p.add(mxa::ssy("join"));
//   p.add(mxa::bra("then"), 0);      // guarded by p0
//   p.label("join");
//   std::vector<uint64_t> words = p.words();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mxa {

constexpr uint64_t CTRL = 0x001f8000fc0007e0ull;  // scheduling control word
constexpr uint64_t PT = 7;

// Guard field: predicate p (7 = PT) and its negation.
constexpr uint64_t guard(unsigned p, bool neg = false) { return uint64_t((neg ? 8u : 0u) | (p & 7)) << 16; }

// Relative offset field of a transfer at pc to target.
constexpr uint64_t rel(uint32_t pc, uint32_t target) { return uint64_t((target - (pc + 8)) & 0xFFFFFF) << 20; }

using label_map = std::map<std::string, uint32_t>;
// A word that may depend on its own pc and on label addresses.
using form = std::function<uint64_t(uint32_t pc, const label_map &labels)>;

inline form word(uint64_t w) {
  return [w](uint32_t, const label_map &) { return w; };
}
inline form transfer(uint32_t top12, const std::string &target, uint64_t low = 0xF) {
  return [=](uint32_t pc, const label_map &l) { return uint64_t(top12) << 52 | rel(pc, l.at(target)) | low; };
}
inline form transfer_to(uint32_t top12, uint32_t address, uint64_t low = 0xF) {
  return [=](uint32_t pc, const label_map &) { return uint64_t(top12) << 52 | rel(pc, address) | low; };
}
inline form bra(const std::string &t) { return transfer(0xE24, t); }
inline form ssy(const std::string &t) { return transfer(0xE29, t, 0); }
inline form pbk(const std::string &t) { return transfer(0xE2A, t, 0); }
inline form pcnt(const std::string &t) { return transfer(0xE2B, t, 0); }
inline form brx(unsigned r, int32_t offset = 0) {
  return word(uint64_t(0xE25) << 52 | uint64_t(uint32_t(offset) & 0xFFFFFF) << 20 | uint64_t(r) << 8 | 0xF);
}
inline form sync_() { return word(uint64_t(0xF0F8) << 48 | 0xF); }
inline form brk() { return word(uint64_t(0xE34) << 52 | 0xF); }
inline form cont() { return word(uint64_t(0xE35) << 52 | 0xF); }
inline form exit_(unsigned flow_test = 0xF) { return word(uint64_t(0xE30) << 52 | flow_test); }
inline form kil() { return word(uint64_t(0xE33) << 52 | 0xF); }
inline form nop() { return word(0x50b0000000000f00ull); }
inline form self_branch() { return word(0xe2400fffff80000full); }

// Values and predicates (integer and attribute families).
inline form mov32i(unsigned d, uint32_t imm) { return word(uint64_t(0x010) << 52 | uint64_t(imm) << 20 | 0xF000 | d); }
inline form iadd32i(unsigned d, unsigned a, uint32_t imm) {
  return word(uint64_t(0x1C) << 56 | uint64_t(imm) << 20 | uint64_t(a) << 8 | d);
}
inline form s2r_tid(unsigned d) { return word(uint64_t(0xF0C8) << 48 | uint64_t(0x21) << 20 | d); }
inline form ldc(unsigned d, unsigned a, unsigned cb, uint32_t offset, unsigned size = 4) {
  return word(uint64_t(0xEF90 | size) << 48 | uint64_t(cb) << 36 | uint64_t(offset & 0xFFFF) << 20 | uint64_t(a) << 8 | d);
}
// MOV from a constant-buffer word.
inline form mov_cb(unsigned d, unsigned cb, uint32_t byte_offset) {
  return word(uint64_t(0x4C98) << 48 | uint64_t(cb) << 34 | uint64_t(byte_offset / 4) << 20 | d);
}
enum cmp { LT = 1, EQ = 2, LE = 3, GT = 4, NE = 5, GE = 6 };
inline form isetp_imm(unsigned p, unsigned a, uint32_t imm, cmp c) {
  return word(uint64_t(0x366) << 52 | uint64_t(c) << 49 | uint64_t(7) << 39 | uint64_t(imm & 0x7FFFF) << 20 |
              uint64_t(a) << 8 | p << 3 | 7);
}
inline form isetp_reg(unsigned p, unsigned a, unsigned b, cmp c) {
  return word(uint64_t(0x5B6) << 52 | uint64_t(c) << 49 | uint64_t(7) << 39 | uint64_t(b) << 20 | uint64_t(a) << 8 |
              p << 3 | 7);
}

// Texture words. TEXS/TLDS: info, handle, Ra, Rb, destinations, mask field,
// and bit 59 for 32-bit results.
inline uint64_t texs_word(bool tlds, unsigned info, unsigned handle, unsigned ra, unsigned rb, unsigned d0,
                          unsigned d1, unsigned mask, bool full) {
  const uint64_t top = tlds ? 0xD2 : 0xD0;
  return top << 56 | uint64_t(full) << 59 | uint64_t(info & 15) << 53 | uint64_t(mask & 7) << 50 |
         uint64_t(handle & 0x1FFF) << 36 | uint64_t(d1) << 28 | uint64_t(rb) << 20 | uint64_t(ra) << 8 | d0;
}
// TEX: dimension 0 1D, 1 2D, 2 3D, 3 cube; LOD field bits 55..57.
inline uint64_t tex_word(unsigned dim, bool array, unsigned handle, unsigned ra, unsigned rb, unsigned d,
                         unsigned mask, bool shadow, bool offset, unsigned lod) {
  return uint64_t(0xC038) << 48 | uint64_t(lod & 7) << 55 | uint64_t(offset) << 54 | uint64_t(shadow) << 50 |
         uint64_t(handle & 0x1FFF) << 36 | uint64_t(mask & 15) << 31 | uint64_t(dim & 3) << 29 |
         uint64_t(array) << 28 | uint64_t(rb) << 20 | uint64_t(ra) << 8 | d;
}
// SUST: dimension field 0 1D, 3 2D, 5 3D; handle register or (bit 51) index.
inline uint64_t sust_word(unsigned dim, unsigned ra, unsigned rd, unsigned handle_reg, unsigned mask = 15) {
  return uint64_t(0xEB2) << 52 | uint64_t(handle_reg) << 39 | uint64_t(dim & 7) << 33 | uint64_t(mask & 15) << 20 |
         uint64_t(ra) << 8 | rd;
}
// SUST of raw data (.D): x in bytes, size code 0 U8, 1 S8, 2 U16, 3 S16, 4 32, 5 64, 6 128 bits.
inline uint64_t sust_raw(unsigned dim, unsigned ra, unsigned rd, unsigned handle_reg, unsigned size) {
  return sust_word(dim, ra, rd, handle_reg, size & 7) | uint64_t(1) << 52;
}
inline uint64_t sust_indexed(unsigned dim, unsigned ra, unsigned rd, unsigned handle) {
  return uint64_t(0xEB2) << 52 | uint64_t(1) << 51 | uint64_t(handle & 0x1FFF) << 36 | uint64_t(dim & 7) << 33 |
         uint64_t(15) << 20 | uint64_t(ra) << 8 | rd;
}
inline uint64_t sust_indexed_raw(unsigned dim, unsigned ra, unsigned rd, unsigned handle, unsigned size) {
  return (sust_indexed(dim, ra, rd, handle) & ~(uint64_t(15) << 20)) | uint64_t(size & 7) << 20 | uint64_t(1) << 52;
}

}  // namespace mxa

// A program as a list of instructions and labels; words() lays it out with a
// control word before every three instructions.
struct mx_program {
  struct item {
    bool is_label;
    std::string name;
    mxa::form f;
    uint64_t guard;
  };
  std::vector<item> items;
  mxa::label_map labels;

  // Guard p (7 = PT), negated when neg.
  mx_program &add(mxa::form f, unsigned p = 7, bool neg = false) {
    items.push_back({false, "", std::move(f), mxa::guard(p, neg)});
    return *this;
  }
  mx_program &add_word(uint64_t w) {
    items.push_back({false, "", mxa::word(w), ~0ull});
    return *this;
  }
  mx_program &label(const std::string &name) {
    items.push_back({true, name, nullptr, 0});
    return *this;
  }
  std::vector<uint64_t> words() {
    labels.clear();
    std::vector<std::pair<uint32_t, const item *>> placed;
    uint32_t index = 0;
    for (const item &it : items) {
      while (index % 4 == 0) index++;
      if (it.is_label) {
        labels[it.name] = index * 8;
      } else {
        placed.push_back({index, &it});
        index++;
      }
    }
    while (index % 4 != 0) index++;
    std::vector<uint64_t> out(index, 0);
    for (uint32_t i = 0; i < index; i += 4) out[i] = mxa::CTRL;
    for (auto &[i, it] : placed) {
      const uint64_t w = it->f(i * 8, labels);
      // add_word keeps its own guard bits.
      out[i] = it->guard == ~0ull ? w : (w & ~(0xFull << 16)) | it->guard;
    }
    return out;
  }
  uint32_t at(const std::string &name) const { return labels.at(name); }
};
