// Compute programs of the dispatch tests and benchmark, hand-assembled from
// the instruction tables (maxwell_io_asm.h, maxwell_asm.h).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/nvn/shader/maxwell_asm.h"
#include "runtime/nvn/shader/maxwell_io_asm.h"

namespace csprog {

constexpr uint64_t mov32i(unsigned d, uint32_t v) {
  return uint64_t(0x010) << 52 | uint64_t(v) << 20 | 0xF000 | io::guard(io::PT) | d;
}

// Each 1x1x1 work-group stores opaque green at (group x, group y) of image
// slot 0 (handle word 72, byte 288 of constant buffer 0).
inline std::vector<uint64_t> image_words() {
  return io_layout({
      io::s2r(0, io::SR_CTAID_X),                          // R0 = group x
      io::s2r(1, io::SR_CTAID_Y),                          // R1 = group y
      mov32i(4, 0),                                        // R4 = 0.0
      mov32i(5, 0x3f800000u),                              // R5 = 1.0
      mov32i(6, 0),                                        // R6 = 0.0
      mov32i(7, 0x3f800000u),                              // R7 = 1.0
      mxa::sust_indexed(3, 0, 4, 72) | io::guard(io::PT),  // SUST 2D (R0, R1) = R4..R7
  });
}

// The fill program, as the test game's (tests/gamelib/testgame.c) but built
// here from the encoders: with a work-group size of 64, every invocation
// writes gid * 3 + 1 into word gid of compute storage slot 0.
constexpr uint32_t LOCAL_SIZE_AT = 1864, FILL_LOCAL_X = 64;
inline std::vector<uint64_t> fill_words() {
  const uint64_t g = io::guard(io::PT);
  const auto iscadd = [](unsigned d, unsigned a, unsigned b, unsigned shift) {
    return uint64_t(0x5C18) << 48 | uint64_t(shift) << 39 | uint64_t(b) << 20 | io::guard(io::PT) | uint64_t(a) << 8 | d;
  };
  return io_layout({
      io::s2r(0, io::SR_CTAID_X),
      io::s2r(1, io::SR_TID_X),
      iscadd(2, 0, 1, 6),                                                // gid = group * 64 + thread
      uint64_t(0x1F) << 56 | uint64_t(3) << 20 | g | 2u << 8 | 3,        // IMUL32I R3 = gid * 3
      uint64_t(0x1C) << 56 | uint64_t(1) << 20 | g | 3u << 8 | 3,        // IADD32I R3 += 1
      io::ldc(4, 0, 0x310, io::RZ, io::B64),                             // R4:R5 = storage slot 0's address
      iscadd(4, 2, 4, 2),                                                // + gid * 4
      io::stg(3, 4, 0, io::B32, true),
  });
}

}  // namespace csprog
