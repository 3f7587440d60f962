// Hand-assembled programs that the draw tests share: a vertex program that
// passes a position and a colour on, and a fragment program that writes the
// colour it is given.
#pragma once

#include <cstdint>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "runtime/nvn/shader/maxwell_asm.h"
#include "runtime/nvn/shader/maxwell_io_asm.h"

namespace drawprog {

// The vertex program: attribute 0 (x, y) becomes the position (z 0, w 1),
// attribute 1 (four components) the generic output 0.
inline std::vector<uint8_t> vs_code() {
  mx_program p;
  p.add(mxa::word(io::ald(0, io::attr(0), 2)));          // R0, R1 = attribute 0 .xy
  p.add(mxa::mov32i(2, 0));                              // R2 = 0.0
  p.add(mxa::mov32i(3, 0x3f800000u));                    // R3 = 1.0
  p.add(mxa::word(io::ast(0, io::A_POS, 4)));            // position = R0..R3
  p.add(mxa::word(io::ald(4, io::attr(1), 4)));          // R4..R7 = attribute 1
  p.add(mxa::word(io::ast(4, io::attr(0), 4)));          // output 0 = R4..R7
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_VS, p.words());
}

// The fragment program: colour target 0 = generic input 0.
inline std::vector<uint8_t> fs_varying_code() {
  mx_program p;
  for (unsigned c = 0; c < 4; c++) p.add(mxa::word(io::ipa(c, io::attr(0, c), io::PASS)));
  p.add(mxa::self_branch());
  return io_code(MAXWELL_STAGE_FS, p.words(), {{120, 0xF}});
}

}  // namespace drawprog
