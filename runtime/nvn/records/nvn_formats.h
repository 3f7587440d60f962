// The NVN format table: for every NVN format number, the size and footprint
// of one texel block and the format's class. Texture sizes, block-linear
// layouts and buffer-texture copies all take their block geometry from here.
#pragma once

#include <cstdint>

enum format_class : uint8_t {
  FORMAT_CLASS_COLOR = 0,
  FORMAT_CLASS_DEPTH = 1,
  FORMAT_CLASS_STENCIL = 2,
  FORMAT_CLASS_DEPTH_STENCIL = 3,
  FORMAT_CLASS_COMPRESSED = 4,
};

// One 16-byte row. The first three bytes are the format record that the
// block-linear layout functions read.
struct format_info {
  uint8_t bytes_per_block;
  uint8_t block_width;   // texels across one block (1 for plain formats)
  uint8_t block_height;  // texels down one block
  uint8_t cls;           // a format_class
  uint8_t reserved[12];
};
static_assert(sizeof(format_info) == 16, "format rows are 16 bytes");

enum { NVN_FORMAT_FIRST = 1, NVN_FORMAT_LAST = 155 };

// The row of `format` for 1 <= format <= 155; any other number gets a
// separate 4-byte colour row {4, 1, 1, 0}. Never null.
const format_info *nvn_format_info(int64_t format);
