// The guest context layout is the same in C and C++, and the address map is
// internally consistent.
#include <gtest/gtest.h>

#include "cpu.h"

extern "C" size_t cpu_layout_c_offset_v0(void);
extern "C" size_t cpu_layout_c_offset_owner(void);
extern "C" size_t cpu_layout_c_size(void);

// Each value on the left comes from a function compiled as C, each on the right from this C++
// file. Generated or hand-written code in either language can then reach the same member at the
// same offset.
TEST(CpuLayout, CAndCppAgree) {
  EXPECT_EQ(cpu_layout_c_size(), sizeof(guest_context));
  EXPECT_EQ(cpu_layout_c_offset_v0(), offsetof(guest_context, v));
  EXPECT_EQ(cpu_layout_c_offset_owner(), offsetof(guest_context, owner));
}

TEST(CpuLayout, AddressMapAreasDoNotOverlap) {
  struct Area {
    uint64_t lo, hi;
  };
  // Each area is half-open, so neighbours may touch: the second ends at GUEST_HLE_HEAP_BASE,
  // exactly where the third begins, and the overlap check accepts that.
  const Area areas[] = {
      {GUEST_HLE_STUB_BASE, GUEST_HLE_STUB_BASE + GUEST_HLE_STUB_STRIDE * GUEST_HLE_STUB_MAX},
      {GUEST_TLS_BASE, GUEST_HLE_HEAP_BASE},
      {GUEST_HLE_HEAP_BASE, GUEST_HLE_HEAP_END},
      {GUEST_ALIAS_BASE, GUEST_ALIAS_BASE + GUEST_ALIAS_SIZE},
      {GUEST_STACK_BASE, GUEST_STACK_END},
      {GUEST_HEAP_BASE, GUEST_HEAP_BASE + GUEST_HEAP_MAX},
  };
  for (size_t i = 0; i < std::size(areas); i++) {
    EXPECT_GE(areas[i].lo, GUEST_LO);
    EXPECT_LE(areas[i].hi, GUEST_HI);
    // Starting at i + 1 compares each pair once and never an area with itself.
    for (size_t j = i + 1; j < std::size(areas); j++)
      EXPECT_TRUE(areas[i].hi <= areas[j].lo || areas[j].hi <= areas[i].lo) << i << " overlaps " << j;
  }
  EXPECT_LT(GUEST_SUBSDK0_BASE, GUEST_HLE_STUB_BASE);
}
