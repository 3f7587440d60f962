// Index expansion of the primitive types Vulkan lacks, and the widening of
// 8-bit indices, against hand-written index lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/exec/exec_index.h"

namespace {

struct expand_row {
  const char *name;
  // As the rows use them, mode 6 is a fan, 7 quads and 9 a polygon; type 0 is 8-bit, 1 is 16-bit
  // and anything else 32-bit. first offsets the implicit range.
  uint32_t mode, count, type, first;
  std::vector<uint32_t> source;  // empty: no source indices
  std::vector<uint32_t> want;
};

// Lays the indices out at the width of the type by copying the low bytes of each value, which
// relies on a little-endian host. An empty list gives an empty buffer.
std::vector<uint8_t> pack(const std::vector<uint32_t> &v, uint32_t type) {
  const size_t w = type == 0 ? 1 : type == 1 ? 2 : 4;
  std::vector<uint8_t> b(v.size() * w);
  for (size_t i = 0; i < v.size(); i++) memcpy(&b[i * w], &v[i], w);
  return b;
}

// A fan or polygon of n vertices gives 3 x (n - 2) indices, so 5 give 9; quads give 6 for each
// whole group of four, so 7 give 6. With source indices, first is not added: the 8-bit quad row
// passes 100 and still expects 9, 8, 7.
TEST(ExpandIndices, FansQuadsAndPolygonsBecomeTriangleLists) {
  const expand_row rows[] = {
      {"fan of 3", 6, 3, 0, 0, {}, {0, 1, 2}},
      {"fan of 5", 6, 5, 0, 0, {}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"fan of 2 gives nothing", 6, 2, 0, 0, {}, {}},
      {"fan of 0", 6, 0, 0, 0, {}, {}},
      {"fan from vertex 10", 6, 4, 0, 10, {}, {10, 11, 12, 10, 12, 13}},
      {"polygon of 5", 9, 5, 0, 0, {}, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"quads of 7 drop the trailing three", 7, 7, 0, 0, {}, {0, 1, 2, 0, 2, 3}},
      {"quads of 8", 7, 8, 0, 4, {}, {4, 5, 6, 4, 6, 7, 8, 9, 10, 8, 10, 11}},
      {"quads of 3 give nothing", 7, 3, 0, 0, {}, {}},
      {"8-bit quad indices", 7, 4, 0, 100, {9, 8, 7, 6}, {9, 8, 7, 9, 7, 6}},
      {"16-bit fan indices", 6, 4, 1, 0, {0xFFFE, 3, 0x8000, 1}, {0xFFFE, 3, 0x8000, 0xFFFE, 0x8000, 1}},
      {"32-bit polygon indices", 9, 3, 2, 0, {0x10000, 0xFFFFFFFF, 7}, {0x10000, 0xFFFFFFFF, 7}},
      {"type 5 reads 32-bit indices", 7, 4, 5, 0, {1, 2, 3, 0x01000004}, {1, 2, 3, 1, 3, 0x01000004}},
  };
  for (const expand_row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<uint8_t> src = pack(r.source, r.type);
    // Starts at a value no row expects, so an unwritten count fails even where the list is empty.
    uint32_t n = 77;
    uint32_t *out = expand_indices(r.mode, r.count, r.source.empty() ? nullptr : src.data(), r.type, r.first, &n);
    // Holds for the empty lists too: a null result means refusal, not zero indices.
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(n, r.want.size());
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), r.want);
    // Room for one index more, so the caller may copy n * 4 + 4 bytes.
    out[n] = 0xA5A5A5A5u;
    // The caller owns the list and releases it with free.
    free(out);
  }
}

// A quad list of 0xFFFFFFFF vertices would need 6 x 1073741823 = 6442450938 indices, beyond a
// 32-bit count. There is no source, so the huge count is never backed by memory. Refusal means a
// null result, a count of 0 and a logged message.
TEST(ExpandIndices, AListTooLongForThirtyTwoBitsIsRefused) {
  for (uint32_t mode : {6u, 7u, 9u}) {
    uint32_t n = 5;
    testing::internal::CaptureStderr();
    uint32_t *out = expand_indices(mode, 0xFFFFFFFFu, nullptr, 0, 0, &n);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr) << mode;
    EXPECT_EQ(n, 0u);
    EXPECT_NE(log.find("needs more than 2^32 indices"), std::string::npos) << log;
  }
  // The longest quad list that still fits: 6 x floor(count / 4) below 2^32 - 1.
  uint32_t n = 0;
  uint32_t *out = expand_indices(7, 4 * 10, nullptr, 0, 0, &n);
  EXPECT_EQ(n, 60u);
  free(out);
}

TEST(WidenIndices, RestartIndexBecomesTheSixteenBitOneOnlyWithRestart) {
  const uint8_t src[6] = {1, 0xFF, 3, 0xFE, 0, 0xFF};
  uint16_t out[6];
  // The return value is the largest index, leaving out restarts: 0xFE here. Without restart, 0xFF
  // is an ordinary index and becomes the largest.
  EXPECT_EQ(widen_indices8(src, 6, true, out), 0xFEu);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{1, 0xFFFF, 3, 0xFE, 0, 0xFFFF}));
  EXPECT_EQ(widen_indices8(src, 6, false, out), 0xFFu);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 6), (std::vector<uint16_t>{1, 0xFF, 3, 0xFE, 0, 0xFF}));
  const uint8_t only_restart[2] = {0xFF, 0xFF};
  // With nothing but restarts there is no index to report, and the result is 0.
  EXPECT_EQ(widen_indices8(only_restart, 2, true, out), 0u);
}

TEST(MaxIndex, TheRestartValueDoesNotCount) {
  const uint16_t a16[4] = {5, 0xFFFF, 9, 2};
  EXPECT_EQ(max_index(a16, 4, 1, 0xFFFF), 9u);
  // No 16-bit index can equal this restart value, so 0xFFFF counts as an ordinary index.
  EXPECT_EQ(max_index(a16, 4, 1, 0xFFFFFFFF), 0xFFFFu);
  const uint32_t a32[3] = {7, 0xFFFFFFFF, 0x10000};
  EXPECT_EQ(max_index(a32, 3, 2, 0xFFFFFFFF), 0x10000u);
  const uint8_t a8[3] = {4, 200, 0};
  EXPECT_EQ(max_index(a8, 3, 0, 0xFFFFFFFF), 200u);
  EXPECT_EQ(max_index(a8, 0, 0, 0xFFFFFFFF), 0u);
}

}  // namespace
