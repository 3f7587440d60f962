// The Maxwell comparison codes and predicate combinations as CPU models,
// for the ALU tests that check the translated comparisons on the device.
#pragma once

#include <cmath>

// Float comparison codes: 1..6 ordered (<, ==, <=, >, !=, >=), 7 both
// numbers, 8 either NaN, 9..14 unordered or the comparison, 0 false, 15 true.
inline bool mxw_fcmp(unsigned code, float a, float b) {
  const bool un = std::isnan(a) || std::isnan(b);
  switch (code) {
    case 0: return false;
    case 1: return a < b;
    case 2: return a == b;
    case 3: return a <= b;
    case 4: return a > b;
    case 5: return a != b && !un;
    case 6: return a >= b;
    case 7: return !un;
    case 8: return un;
    case 15: return true;
    default: return un || mxw_fcmp(code - 8, a, b);
  }
}

// How a comparison joins its predicate operand: 0 AND, 1 OR, 2 XOR.
inline bool mxw_combine(unsigned op, bool x, bool y) { return op == 0 ? x && y : op == 1 ? x || y : x != y; }
