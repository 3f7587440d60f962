// The game's RomFS as the file-system service serves it: from one RomFS
// image file or from the image layout of the extracted romfs folder, with an
// index of the image's files built from its own tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hle/fs/romfs_image.h"
#include "core/boot/rt_romfs.h"

struct rom_file {
  uint64_t offset;     // absolute: the RomFS data offset plus the file's offset
  uint64_t size;
  char *path;          // components joined by "/", no leading slash (owned)
  uint32_t file_entry; // offset of the file's entry in the file table
  uint32_t zero;
};

// The index, sorted by offset; valid from a successful fs_romfs_open until
// fs_romfs_reset.
extern rom_file *rom_files;
extern int rom_nfiles;
extern uint64_t rom_data_off;

// RomFS source: the image file, or -1 when the layout `g_base` serves it.
extern int g_base_fd;
extern romfs_image_layout g_base;
extern bool g_base_open;

// An extracted RomFS folder is served through its image layout, which the
// setup's RomFS code builds; it sets these when it is linked. Unset, only an
// image file ("<folder>.bin") is served.
//   layout: true, with the layout, when the folder is the game's RomFS tree
//   and its layout was built; false otherwise (with the reason in `error`
//   when building failed)
//   free: releases a layout that `layout` built
extern bool (*g_fs_romfs_layout_hook)(const char *folder, romfs_image_layout *layout, char *error, size_t error_size);
extern void (*g_fs_romfs_layout_free_hook)(romfs_image_layout *layout);

// Opens the RomFS of `romfs_folder` once per reset (later calls just answer
// true): the folder's layout when it is the game's RomFS tree, else the image
// "<folder>.bin"; then builds the index and checks the files against the
// game release. False with the reason in `error` when neither source opens.
bool fs_romfs_open(const char *romfs_folder, char *error, size_t error_size);

// Size of the open RomFS image (0 before it is open).
uint64_t fs_romfs_size(void);

// Reads from the RomFS source; -1 on a failure. In layout mode parts that no
// file covers read as zeros.
int64_t base_pread(void *buffer, size_t size, uint64_t offset);

// IStorage Read: min(size, out_size) bytes at `offset` (FS_INVALID_READ
// when `out` is null). A failed read is logged and still answers success.
uint32_t fs_romfs_storage_read(uint64_t offset, uint64_t size, void *out, size_t out_size);

// Whether some RomFS file path starts with `text`.
bool romfs_has_prefix(const char *text);
// The file at `path` (components joined by "/", no leading slash): its
// absolute offset and size in the open RomFS; false when there is none.
bool romfs_find_file(const char *path, uint64_t *offset, uint64_t *size);
// The path of the file whose data contains the absolute offset, or null.
// For tools: a C name.
extern "C" const char *romfs_file_at(uint64_t offset);
// Open overlay descriptors: nothing opens such files, so 0.
int fs_overlay_open_fds(void);

// Closes every descriptor, frees the index and the layout, forgets the open.
void fs_romfs_reset(void);
