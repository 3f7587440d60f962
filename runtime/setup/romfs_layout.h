#pragma once
// The RomFS image of a host folder, laid out in memory without writing it:
// the header and all tables are built here, and each host file's data is
// placed at an offset of the image, so any range of the image can be served
// from memory and the host files.
//
// Image order: the 80-byte header, zeros up to 0x200, file data from 0x200
// (each file at the next multiple of 16, in file-list order), then at the
// next multiple of 4 the directory hash table, directory table, file hash
// table and file table back to back; the image ends with the file table.

#include <cstddef>
#include <cstdint>

#include "hle/fs/romfs_image.h"
#include "setup/romfs_tree.h"

enum : uint64_t {
  ROMFS_HEADER_SIZE = 0x50,
  ROMFS_DATA_OFFSET = 0x200,
};
enum : uint32_t { ROMFS_NONE = 0xFFFFFFFFu };

// Builds the layout of a host folder. On failure returns false, leaves the
// layout zeroed and writes the reason into `error` when it is not null.
bool romfs_layout(const char *folder, romfs_image_layout *layout, char *error, size_t error_size);

// Builds the layout of an already scanned tree whose root stands for `folder`
// (used in messages). Entry tables larger than `table_limit` bytes are
// refused: entry offsets are 32-bit. The tree's layout offsets are set.
bool romfs_layout_tree(romfs_tree::folder_node *root, const char *folder, uint64_t table_limit,
                       romfs_image_layout *layout, char *error, size_t error_size);

// Frees every span's host path, the span array and the tables block, and
// zeroes the layout. Harmless on a zeroed layout.
void romfs_layout_free(romfs_image_layout *layout);

// Serves `size` bytes of the image from `offset`: zeros, then the overlap
// with the image head, the tables block and every overlapping file span
// (host files opened for the read; a file that shrank since the scan reads
// as zeros past its end). False when a host file can't be opened or read.
bool romfs_layout_read(const romfs_image_layout *layout, uint64_t offset, void *out, size_t size);

// Hash buckets for n entries: 3 below 3, n with its lowest bit set below 19,
// else the smallest number >= n divisible by none of 2, 3, 5, 7, 11, 13, 17.
uint32_t romfs_bucket_count(uint32_t n);

// The bucket hash of an entry: its parent's entry offset and its name.
uint32_t romfs_name_hash(uint32_t parent, const char *name, size_t length);
