// Maxwell fixture programs: hand-assembled shader binaries kept as text, one
// 64-bit word per line with a comment saying what the word is.
//
//   # a comment line
//   stage fs                      vs, fs, gs or cs
//   header 120 0x0000000f         a 32-bit word of the 128-byte program header at a byte offset
//   key 32 2                      one byte of the translation key (default: all zero, byte 48 = 1)
//   nokey                         translate without a key
//   0x50b0000000070f00  // NOP    an instruction or control word, in program order (comment required)
//   const 0x3f800000              a 32-bit word of the constant data after the code
//   limit 0x200                   the code limit (default: the end of the words)
//   expect glsl                   the translation succeeds
//   expect error TEXT             it fails with exactly TEXT
//   result r10 0x00000002         compute: register 10 holds this at the end (run by the tests that run fixtures)
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nvn/shader/maxwell.h"

struct maxwell_fixture {
  std::string path;
  int stage = -1;
  bool has_key = true;
  shader_key key{};
  std::vector<uint64_t> words;
  std::vector<uint32_t> consts;
  uint32_t limit = 0;
  bool expect_glsl = false;
  std::string expect_error;
  std::vector<std::pair<int, uint32_t>> results;  // register, value at the program's end
  std::vector<uint8_t> code;  // header (graphics), words, constant data; 8-byte aligned
};

bool maxwell_fixture_load(const std::string &path, maxwell_fixture &out, std::string &error);
// Translates the fixture with its constant data as the stage's constant data.
maxwell_result *maxwell_fixture_translate(const maxwell_fixture &f);
