// Compute programs of the dispatch tests and benchmark, hand-assembled from
// the instruction tables (maxwell_io_asm.h, maxwell_asm.h).
#pragma once

#include <cstdint>
#include <vector>

#include "../maxwell_asm.h"
#include "../maxwell_io_asm.h"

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

}  // namespace csprog
