// The NVN format table against the block geometry that the Vulkan headers
// publish for the formats that store the same texels.
#include "nvn/records/nvn_formats.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vulkan/vulkan_format_traits.hpp>

namespace {

using F = vk::Format;

// NVN formats and the Vulkan format whose texels have the same bytes. Format
// 25 is a three-byte RGB format (the back end widens it to four bytes on
// upload, but in game memory it is R8G8B8). Format 53 is D24S8.
const std::vector<std::pair<int, F>> k_equivalents = {
    {1, F::eR8Unorm}, {2, F::eR8Snorm}, {3, F::eR8Uint}, {4, F::eR8Sint},
    {5, F::eR16Sfloat}, {6, F::eR16Unorm}, {7, F::eR16Snorm}, {8, F::eR16Uint}, {9, F::eR16Sint},
    {10, F::eR32Sfloat}, {11, F::eR32Uint}, {12, F::eR32Sint},
    {13, F::eR8G8Unorm}, {14, F::eR8G8Snorm}, {15, F::eR8G8Uint}, {16, F::eR8G8Sint},
    {17, F::eR16G16Sfloat}, {18, F::eR16G16Unorm}, {19, F::eR16G16Snorm}, {20, F::eR16G16Uint},
    {21, F::eR16G16Sint},
    {22, F::eR32G32Sfloat}, {23, F::eR32G32Uint}, {24, F::eR32G32Sint},
    {25, F::eR8G8B8Unorm},
    {38, F::eR8G8B8A8Snorm}, {39, F::eR8G8B8A8Uint}, {40, F::eR8G8B8A8Sint},
    {41, F::eR16G16B16A16Sfloat}, {42, F::eR16G16B16A16Unorm}, {43, F::eR16G16B16A16Snorm},
    {44, F::eR16G16B16A16Uint}, {45, F::eR16G16B16A16Sint},
    {46, F::eR32G32B32A32Sfloat}, {47, F::eR32G32B32A32Uint}, {48, F::eR32G32B32A32Sint},
    {49, F::eS8Uint}, {50, F::eD16Unorm}, {51, F::eD32Sfloat}, {52, F::eD32Sfloat},
    {53, F::eD24UnormS8Uint},
    {55, F::eR8G8B8A8Srgb}, {56, F::eR8G8B8A8Srgb},
    {57, F::eR4G4B4A4UnormPack16}, {58, F::eR5G6B5UnormPack16}, {59, F::eR5G5B5A1UnormPack16},
    {60, F::eR5G6B5UnormPack16},
    {61, F::eA2B10G10R10UnormPack32}, {62, F::eA2B10G10R10UintPack32},
    {63, F::eB10G11R11UfloatPack32}, {64, F::eE5B9G9R9UfloatPack32},
    {65, F::eBc1RgbaUnormBlock}, {66, F::eBc1RgbaUnormBlock},
    {67, F::eBc2UnormBlock}, {68, F::eBc3UnormBlock},
    {69, F::eBc1RgbaSrgbBlock}, {70, F::eBc1RgbaSrgbBlock},
    {71, F::eBc2SrgbBlock}, {72, F::eBc3SrgbBlock},
    {73, F::eBc4UnormBlock}, {74, F::eBc4SnormBlock}, {75, F::eBc5UnormBlock}, {76, F::eBc5SnormBlock},
    {77, F::eBc7UnormBlock}, {78, F::eBc7SrgbBlock}, {79, F::eBc6HSfloatBlock}, {80, F::eBc6HUfloatBlock},
    {109, F::eR8G8B8A8Unorm}, {113, F::eR16G16B16A16Sfloat}, {118, F::eR32G32B32A32Sfloat},
    {121, F::eAstc4x4UnormBlock}, {122, F::eAstc5x4UnormBlock}, {123, F::eAstc5x5UnormBlock},
    {124, F::eAstc6x5UnormBlock}, {125, F::eAstc6x6UnormBlock}, {126, F::eAstc8x5UnormBlock},
    {127, F::eAstc8x6UnormBlock}, {128, F::eAstc8x8UnormBlock}, {129, F::eAstc10x5UnormBlock},
    {130, F::eAstc10x6UnormBlock}, {131, F::eAstc10x8UnormBlock}, {132, F::eAstc10x10UnormBlock},
    {133, F::eAstc12x10UnormBlock}, {134, F::eAstc12x12UnormBlock},
    {135, F::eAstc4x4SrgbBlock}, {136, F::eAstc5x4SrgbBlock}, {137, F::eAstc5x5SrgbBlock},
    {138, F::eAstc6x5SrgbBlock}, {139, F::eAstc6x6SrgbBlock}, {140, F::eAstc8x5SrgbBlock},
    {141, F::eAstc8x6SrgbBlock}, {142, F::eAstc8x8SrgbBlock}, {143, F::eAstc10x5SrgbBlock},
    {144, F::eAstc10x6SrgbBlock}, {145, F::eAstc10x8SrgbBlock}, {146, F::eAstc10x10SrgbBlock},
    {147, F::eAstc12x10SrgbBlock}, {148, F::eAstc12x12SrgbBlock},
    {149, F::eR5G5B5A1UnormPack16}, {150, F::eR5G5B5A1UnormPack16}, {151, F::eR5G5B5A1UnormPack16},
    {152, F::eB8G8R8A8Unorm}, {153, F::eB8G8R8A8Unorm}, {154, F::eB8G8R8A8Srgb}, {155, F::eB8G8R8A8Srgb},
};

// Every row written out: bytes per block, block width, block height, class,
// for formats 1 to 155 in order. The Vulkan check above covers only the
// rows that have a native equivalent; this one covers them all.
const uint8_t k_rows[155][4] = {
    {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 0}, {2, 1, 1, 0},  // 1-5
    {2, 1, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 0}, {4, 1, 1, 0},  // 6-10
    {4, 1, 1, 0}, {4, 1, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 0},  // 11-15
    {2, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0},  // 16-20
    {4, 1, 1, 0}, {8, 1, 1, 0}, {8, 1, 1, 0}, {8, 1, 1, 0}, {3, 1, 1, 0},  // 21-25
    {3, 1, 1, 0}, {3, 1, 1, 0}, {3, 1, 1, 0}, {6, 1, 1, 0}, {6, 1, 1, 0},  // 26-30
    {6, 1, 1, 0}, {6, 1, 1, 0}, {6, 1, 1, 0}, {12, 1, 1, 0}, {12, 1, 1, 0},  // 31-35
    {12, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0},  // 36-40
    {8, 1, 1, 0}, {8, 1, 1, 0}, {8, 1, 1, 0}, {8, 1, 1, 0}, {8, 1, 1, 0},  // 41-45
    {16, 1, 1, 0}, {16, 1, 1, 0}, {16, 1, 1, 0}, {1, 1, 1, 2}, {2, 1, 1, 1},  // 46-50
    {4, 1, 1, 1}, {4, 1, 1, 1}, {4, 1, 1, 3}, {8, 1, 1, 3}, {4, 1, 1, 0},  // 51-55
    {4, 1, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 0},  // 56-60
    {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {8, 4, 4, 4},  // 61-65
    {8, 4, 4, 4}, {16, 4, 4, 4}, {16, 4, 4, 4}, {8, 4, 4, 4}, {8, 4, 4, 4},  // 66-70
    {16, 4, 4, 4}, {16, 4, 4, 4}, {8, 4, 4, 4}, {8, 4, 4, 4}, {16, 4, 4, 4},  // 71-75
    {16, 4, 4, 4}, {16, 4, 4, 4}, {16, 4, 4, 4}, {16, 4, 4, 4}, {16, 4, 4, 4},  // 76-80
    {1, 1, 1, 0}, {1, 1, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 0}, {4, 1, 1, 0},  // 81-85
    {4, 1, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0},  // 86-90
    {8, 1, 1, 0}, {8, 1, 1, 0}, {3, 1, 1, 0}, {3, 1, 1, 0}, {6, 1, 1, 0},  // 91-95
    {6, 1, 1, 0}, {12, 1, 1, 0}, {12, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0},  // 96-100
    {8, 1, 1, 0}, {8, 1, 1, 0}, {16, 1, 1, 0}, {16, 1, 1, 0}, {4, 1, 1, 0},  // 101-105
    {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0},  // 106-110
    {4, 1, 1, 0}, {4, 1, 1, 0}, {8, 1, 1, 0}, {8, 1, 1, 0}, {8, 1, 1, 0},  // 111-115
    {8, 1, 1, 0}, {8, 1, 1, 0}, {16, 1, 1, 0}, {16, 1, 1, 0}, {16, 1, 1, 0},  // 116-120
    {16, 4, 4, 4}, {16, 5, 4, 4}, {16, 5, 5, 4}, {16, 6, 5, 4}, {16, 6, 6, 4},  // 121-125
    {16, 8, 5, 4}, {16, 8, 6, 4}, {16, 8, 8, 4}, {16, 10, 5, 4}, {16, 10, 6, 4},  // 126-130
    {16, 10, 8, 4}, {16, 10, 10, 4}, {16, 12, 10, 4}, {16, 12, 12, 4}, {16, 4, 4, 4},  // 131-135
    {16, 5, 4, 4}, {16, 5, 5, 4}, {16, 6, 5, 4}, {16, 6, 6, 4}, {16, 8, 5, 4},  // 136-140
    {16, 8, 6, 4}, {16, 8, 8, 4}, {16, 10, 5, 4}, {16, 10, 6, 4}, {16, 10, 8, 4},  // 141-145
    {16, 10, 10, 4}, {16, 12, 10, 4}, {16, 12, 12, 4}, {2, 1, 1, 0}, {2, 1, 1, 0},  // 146-150
    {2, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0}, {4, 1, 1, 0},  // 151-155
};

// The class that the Vulkan format's components imply.
uint8_t vulkan_class(F f) {
  // This test has to come first: a block-compressed format's components carry colour names, so
  // without the early return BC and ASTC formats would fall through to the colour class at the
  // end.
  if (vk::componentsAreCompressed(f)) return FORMAT_CLASS_COMPRESSED;
  bool depth = false, stencil = false;
  // Scans all components before deciding, because a combined format lists depth and stencil
  // separately. eD24UnormS8Uint yields "D" and then "S", so both flags end up set.
  for (uint8_t c = 0; c < vk::componentCount(f); c++) {
    // The std::string makes the comparisons below compare text; comparing the returned C string
    // with a literal directly would compare pointers.
    const std::string name = vk::componentName(f, c);
    depth |= name == "D";
    stencil |= name == "S";
  }
  // The combined case must be tested before the single ones, or a depth-stencil format would be
  // reported as plain depth.
  if (depth && stencil) return FORMAT_CLASS_DEPTH_STENCIL;
  if (depth) return FORMAT_CLASS_DEPTH;
  if (stencil) return FORMAT_CLASS_STENCIL;
  // Reached when no component is named D or S, which covers normalised, integer, float and
  // shared-exponent colour formats alike. The class says nothing about the numeric type.
  return FORMAT_CLASS_COLOR;
}

// Takes the expected size, extent and class from the Vulkan traits rather than from numbers typed
// here, so it does not depend on k_rows. It reaches only the formats listed in k_equivalents;
// several NVN numbers may map to one Vulkan format, as 51 and 52 both do to eD32Sfloat.
TEST(NvnFormats, RowsAgreeWithVulkanBlockGeometry) {
  for (const auto &[nvn, vkf] : k_equivalents) {
    // Adds the pair to any failure message in this iteration, since the expectations below would
    // otherwise not say which format they were checking.
    SCOPED_TRACE("NVN format " + std::to_string(nvn) + " = " + vk::to_string(vkf));
    const format_info *row = nvn_format_info(nvn);
    const auto extent = vk::blockExtent(vkf);
    // A block is one texel for uncompressed formats and a whole compressed block otherwise. Format
    // 25 gives 3 bytes with a 1x1 extent, while format 65 gives 8 bytes with a 4x4 extent.
    EXPECT_EQ(row->bytes_per_block, vk::blockSize(vkf));
    EXPECT_EQ(row->block_width, extent[0]);
    EXPECT_EQ(row->block_height, extent[1]);
    // The row is compared in width and height only, so this guards the mapping itself: a Vulkan
    // format with blocks deeper than one texel could not be described by those two fields.
    EXPECT_EQ(extent[2], 1);
    EXPECT_EQ(row->cls, vulkan_class(vkf));
  }
}

// Checks the table twice over: first the rows against k_rows, then k_rows against Vulkan, so a
// mistyped expectation is caught wherever an equivalent exists.
TEST(NvnFormats, EveryRowHoldsItsWrittenValues) {
  for (int f = NVN_FORMAT_FIRST; f <= NVN_FORMAT_LAST; f++) {
    const format_info *row = nvn_format_info(f);
    // k_rows starts at format 1, so the index is one less than the number: format 54 reads
    // k_rows[53], which is {8, 1, 1, 3}. If the format range grows, k_rows must grow with it, or
    // this reads past its end.
    const uint8_t *want = k_rows[f - 1];
    // Comparing whole vectors of int reports all four values on a mismatch and prints them as
    // numbers, where uint8_t would print as characters. The outer parentheses keep the commas
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<int>{row->bytes_per_block, row->block_width, row->block_height, row->cls}),
              (std::vector<int>{want[0], want[1], want[2], want[3]}))
        << "NVN format " << f;
  }
  // The written table agrees with Vulkan wherever a row has a native format.
  for (const auto &[nvn, vkf] : k_equivalents) {
    const auto extent = vk::blockExtent(vkf);
    // Only size and extent are compared here. The class column is tied to Vulkan indirectly,
    // through the rows that the previous test checks with vulkan_class.
    EXPECT_EQ(k_rows[nvn - 1][0], vk::blockSize(vkf)) << nvn;
    EXPECT_EQ(k_rows[nvn - 1][1], extent[0]) << nvn;
    EXPECT_EQ(k_rows[nvn - 1][2], extent[1]) << nvn;
  }
}

// The console keeps D32 + S8 in an 8-byte texel (24 bits of padding); Vulkan
// leaves that format's memory layout open and counts only the 5 bytes that
// hold data. The row must follow the console.
TEST(NvnFormats, PaddedDepthStencilKeepsTheConsoleTexelSize) {
  const format_info *row = nvn_format_info(54);
  EXPECT_EQ(row->bytes_per_block, 8);
  EXPECT_EQ(row->block_width, 1);
  EXPECT_EQ(row->block_height, 1);
  EXPECT_EQ(row->cls, FORMAT_CLASS_DEPTH_STENCIL);
  // Pins the disagreement that keeps format 54 out of k_equivalents: a pair for it would make the
  // geometry test compare 8 with 5 and fail.
  EXPECT_EQ(vk::blockSize(F::eD32SfloatS8Uint), 5);
  // The class, unlike the size, does agree on both sides, because the Vulkan format has both a D
  // and an S component.
  EXPECT_EQ(vulkan_class(F::eD32SfloatS8Uint), FORMAT_CLASS_DEPTH_STENCIL);
}

TEST(NvnFormats, NumbersOutsideTheTableGetTheFallbackRow) {
  // Covers both edges of the range (0 and 156), negatives, and the extremes of 32-bit and 64-bit
  // integers. -155 is the negation of the last valid number, so a lookup that dropped the sign
  // would land on a real row.
  const int64_t outside[] = {0, 156, 157, 1000, -1, -155, 0xFFFFFFFFll, INT_MIN, INT64_MIN, INT64_MAX};
  // Number 0 supplies the reference pointer, so the pointer comparison for the first loop entry
  // compares the lookup with itself; the later entries show that the same row is shared.
  const format_info *fallback = nvn_format_info(0);
  for (int64_t f : outside) {
    SCOPED_TRACE(f);
    const format_info *row = nvn_format_info(f);
    // An assertion rather than an expectation, because it ends the test before the field reads
    // below could dereference a null pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row, fallback);
    // The fallback describes a plain four-byte colour texel, so size calculations based on it get
    // nonzero block dimensions to divide by.
    EXPECT_EQ(row->bytes_per_block, 4);
    EXPECT_EQ(row->block_width, 1);
    EXPECT_EQ(row->block_height, 1);
    EXPECT_EQ(row->cls, FORMAT_CLASS_COLOR);
  }
  // The fallback is its own row, not the table's unused row 0 nor a real one.
  for (int f = NVN_FORMAT_FIRST; f <= NVN_FORMAT_LAST; f++) EXPECT_NE(nvn_format_info(f), fallback) << f;
}

// Checks rules that hold across the table without consulting k_rows or Vulkan, so they also cover
// rows that have no pair in k_equivalents.
TEST(NvnFormats, EveryRowIsWellFormed) {
  const uint8_t zero[12] = {};
  // Collects format numbers during the loop so that the exact membership can be compared
  // afterwards, which catches missing entries as well as extra ones.
  std::set<int> stencil, three_byte;
  for (int f = NVN_FORMAT_FIRST; f <= NVN_FORMAT_LAST; f++) {
    SCOPED_TRACE(f);
    const format_info *row = nvn_format_info(f);
    EXPECT_GT(row->bytes_per_block, 0);
    // Relies on FORMAT_CLASS_COMPRESSED being the highest class value; a class added above it
    // would fail here.
    EXPECT_LE(row->cls, FORMAT_CLASS_COMPRESSED);
    // Blocks larger than one texel are exactly the compressed formats.
    EXPECT_EQ(row->block_width * row->block_height > 1, row->cls == FORMAT_CLASS_COMPRESSED);
    // The comparison covers 12 bytes, the size of the local array, so a change to the length of
    // the reserved field needs a matching change there.
    EXPECT_EQ(std::memcmp(row->reserved, zero, sizeof zero), 0);
    // Depth and stencil rows sit together at 49..54.
    EXPECT_EQ(row->cls == FORMAT_CLASS_DEPTH || row->cls == FORMAT_CLASS_STENCIL ||
                  row->cls == FORMAT_CLASS_DEPTH_STENCIL,
              f >= 49 && f <= 54);
    // Tests for the pure stencil class, so the combined formats 53 and 54 stay out of this set.
    if (row->cls == FORMAT_CLASS_STENCIL) stencil.insert(f);
    if (row->bytes_per_block == 3) three_byte.insert(f);
  }
  EXPECT_EQ(stencil, (std::set<int>{49}));
  // The rows whose texels are widened to four bytes on upload.
  EXPECT_EQ(three_byte, (std::set<int>{25, 26, 27, 28, 93, 94}));
  const format_info *d24s8 = nvn_format_info(53);
  EXPECT_EQ((std::vector<int>{d24s8->bytes_per_block, d24s8->block_width, d24s8->block_height, d24s8->cls}),
            (std::vector<int>{4, 1, 1, 3}));
}

TEST(NvnFormats, AstcLinearAndSrgbRowsShareTheFourteenFootprints) {
  const std::pair<int, int> footprints[14] = {{4, 4}, {5, 4}, {5, 5}, {6, 5}, {6, 6},   {8, 5},   {8, 6},
                                              {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
  for (int i = 0; i < 14; i++) {
    // The two bases are 14 apart, so the linear run 121 to 134 and the sRGB run 135 to 148 meet
    // without a gap. Index 2 checks formats 123 and 137 against the same 5x5 footprint.
    for (int base : {121, 135}) {
      const format_info *row = nvn_format_info(base + i);
      SCOPED_TRACE(base + i);
      // The block size stays at 16 bytes whatever the footprint: a 4x4 block spends them on 16
      // texels, a 12x12 block on 144.
      EXPECT_EQ(row->bytes_per_block, 16);
      EXPECT_EQ(std::make_pair(int{row->block_width}, int{row->block_height}), footprints[i]);
      EXPECT_EQ(row->cls, FORMAT_CLASS_COMPRESSED);
    }
  }
}

}  // namespace
