// Shader containers ("BNSH") as the game files hold them, for the tests and
// the fuzz target of the start-up preparation: stage code of a given size
// with its constant data at its end, its code hash, and a container of
// programs of such stages.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "nvn/shader/shader_hash.h"

namespace prep_fixture {

inline void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
inline void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }

struct stage_def {
  std::vector<uint8_t> code;  // code and constants
  uint32_t const_offset, const_size;
};

// Stage code of `n` bytes whose last `consts` are its constant data.
inline stage_def stage(uint8_t seed, uint32_t n = 256, uint32_t consts = 32) {
  stage_def s{std::vector<uint8_t>(n), n - consts, consts};
  for (uint32_t i = 0; i < n; i++) s.code[i] = uint8_t(seed * 31 + i * 7);
  return s;
}
// The stage's hash (of its bytes only, for a stage whose constants would lie past them).
inline uint64_t hash_of(const stage_def &s) {
  const size_t n = s.const_offset + s.const_size;
  return shader_code_hash(s.code.data(), n < s.code.size() ? n : s.code.size());
}

// A container of programs of up to six stages each (a stage list slot
// holds a stage of the table, in order).
inline std::vector<uint8_t> container(const std::vector<std::vector<stage_def>> &programs) {
  const size_t table = 128, lists = table + 64 * programs.size();
  size_t nstages = 0;
  for (auto &p : programs) nstages += p.size();
  const size_t recs = lists + 64 * programs.size(), ctls = recs + 32 * nstages;
  size_t code = ctls + 1872 * nstages;
  code = (code + 255) & ~size_t(255);
  size_t size = code;
  for (auto &p : programs)
    for (auto &s : p) size += (s.code.size() + 255) & ~size_t(255);
  std::vector<uint8_t> c(size);
  memcpy(c.data(), "BNSH\0\0\0\0", 8);
  put16(c, 12, 0xFEFF);
  put16(c, 22, 64);
  put32(c, 28, uint32_t(size));
  memcpy(&c[64], "grsc", 4);
  put32(c, 64 + 28, uint32_t(programs.size()));
  put64(c, 64 + 32, table);
  size_t k = 0, at = code;
  for (size_t p = 0; p < programs.size(); p++) {
    put64(c, table + 64 * p + 16, lists + 64 * p);
    for (size_t s = 0; s < programs[p].size(); s++, k++) {
      const stage_def &d = programs[p][s];
      put64(c, lists + 64 * p + 8 * (s + 1), recs + 32 * k);
      put64(c, recs + 32 * k + 8, ctls + 1872 * k);
      put64(c, recs + 32 * k + 16, at);
      put32(c, recs + 32 * k + 24, uint32_t(d.code.size()));
      put32(c, ctls + 1872 * k + 1788, d.const_size);
      put32(c, ctls + 1872 * k + 1792, d.const_offset);
      memcpy(&c[at], d.code.data(), d.code.size());
      at += (d.code.size() + 255) & ~size_t(255);
    }
  }
  return c;
}

}  // namespace prep_fixture
