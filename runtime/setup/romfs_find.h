#pragma once
// Finding the game's pieces below a chosen folder (the code folder with
// `main` and `main.npdm`, the game RomFS folder with `msg` and `gfx`, a
// `romfs.bin` image), noticing console package files that were not
// extracted, and checking a RomFS image file.

#include <cstddef>

// True when <folder>/msg and <folder>/gfx are both folders (not links).
bool romfs_is_game(const char *folder);

// Empties both outputs, then searches `folder` and at most four levels below
// it, depth first in byte order of names; the first hit of each kind wins.
// `package_flag` may be null; when given it is set to 1 on a console package
// file (.xci .nsp .nca .nsz .xcz, any case) and never cleared.
void romfs_find_game(const char *folder, char *exefs_out, size_t exefs_size, char *romfs_out,
                     size_t romfs_size, unsigned char *package_flag);

// The same, and `image_out` receives the first `romfs.bin` found.
void romfs_find_game_image(const char *folder, char *exefs_out, size_t exefs_size, char *romfs_out,
                           size_t romfs_size, char *image_out, size_t image_size, unsigned char *package_flag);

// Checks a RomFS image file; true when usable, else false with a short reason
// in `error`.
bool romfs_image_ok(const char *path, char *error, size_t error_size);

// strcmp on two `const char *` array elements, for qsort.
int by_string(const void *a, const void *b);
