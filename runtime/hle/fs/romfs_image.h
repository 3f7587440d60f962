// The layout record of a RomFS image made from a host folder: the file
// system serves the image from it, the setup's RomFS code (romfs_layout.h)
// builds it. Nothing is written: the header and tables are held in memory,
// and each host file's data is placed at an offset of the image.
#pragma once

#include <cstdint>

struct romfs_file_span {
  uint64_t image_offset; // 0x200 + the file's data offset
  uint64_t size;
  char *host_path;       // owned
};

struct romfs_image_layout {
  uint8_t image_head[512];   // the header, then zeros
  uint64_t tables_offset;
  uint64_t tables_size;
  uint8_t *tables_block;     // owned
  romfs_file_span *file_spans; // owned, in rising image offset
  int32_t span_count;
  uint64_t image_size;
};
static_assert(sizeof(romfs_image_layout) == 560, "the layout record is 560 bytes");
