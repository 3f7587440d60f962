// Control-flow structuring: nested if, else and do-while in place of the pc
// switch, and the search for the constant load that feeds an indirect
// branch.
//
// The structurer itself is not built: it declines every program, which
// keeps the state machine exactly as a refusal does.
#include "nvn/maxwell_emit.h"

bool maxwell_structure(maxwell_ctx *) { return false; }

bool maxwell_structure_emit(maxwell_ctx *) { return false; }

namespace {

inline uint32_t top12(uint64_t w) { return uint32_t(w >> 52); }
inline bool is_ldc(uint64_t w) { return ((w >> 48) & 0xFFF8) == 0xEF90; }

// A BRA, SSY, PBK or PCNT with a relative target (bit 5 clear) and that target.
bool relative_target(uint64_t w, uint64_t index, int64_t *target) {
  const uint32_t t = top12(w);
  if ((t != 0xE24 && t != 0xE29 && t != 0xE2A && t != 0xE2B) || ((w >> 5) & 1)) return false;
  int64_t a = int64_t(index) * 8 + 8 + int64_t(int32_t(mx_bits(w, 20, 24) << 8) >> 8);
  if (a >= 0 && a % 32 == 0) a += 8;
  *target = a;
  return true;
}

// Registers an instruction may write from its destination field.
uint32_t registers_written(uint64_t d) {
  const uint32_t top16 = uint32_t(d >> 48) & 0xFFF8;
  if (top12(d) == 0xEF4 || top16 == 0xEED0 || top16 == 0xEF90) {
    const uint32_t size = mx_bits(d, 48, 3);
    return size == 6 || size == 7 ? 4 : size == 5 ? 2 : 1;
  }
  if (top16 == 0xEFD8) return mx_bits(d, 47, 2) + 1;
  const uint32_t top4 = uint32_t(d >> 60);
  if (top4 == 0x8 || top4 == 0x9 || top4 == 0xC || top4 == 0xD) return 4;
  return 1;
}

}  // namespace

// Walks back from the BRX over straight-line code to the 32-bit load from the
// program's constant buffer that gives the branch its table entry. A load
// more than 32 instructions back is taken only when nothing written in
// between can reach its register and no branch lands between it and the BRX.
int32_t brx_table_ldc(const uint64_t *words, uint64_t brx_index, uint64_t word_count) {
  if (brx_index >= word_count) return -1;
  const uint32_t reg = mx_bits(words[brx_index], 8, 8);
  if (reg == 255) return -1;
  uint32_t stepped = 0;
  for (uint64_t j = brx_index; stepped < 256;) {
    if (j <= 1) return -1;  // the next step would reach index 0
    j--;
    if (j % 4 == 0) continue;
    const uint64_t d = words[j];
    int64_t target;
    if (top12(d) == 0xE24 && relative_target(d, j, &target) && int64_t(8 * j) < target &&
        target <= int64_t(8 * brx_index)) {
      stepped++;
      continue;
    }
    if (top12(d) >= 0xE20 && top12(d) <= 0xE35) return -1;
    const uint32_t dest = mx_bits(d, 0, 8);
    if (dest == reg) {
      if (!is_ldc(d) || mx_bits(d, 48, 3) != 4 || mx_bits(d, 36, 5) != 1) return -1;
      if (stepped >= 32) {
        for (uint64_t k = 0; k < word_count; k++) {
          if (k % 4 == 0 || (k > j && k < brx_index)) continue;
          if (relative_target(words[k], k, &target) && target > int64_t(8 * j) && target <= int64_t(8 * brx_index))
            return -1;
        }
      }
      return int32_t(mx_bits(d, 20, 16));
    }
    if (stepped >= 32 && dest < reg && dest + registers_written(d) > reg) return -1;
    stepped++;
  }
  return -1;
}
