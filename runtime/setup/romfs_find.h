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

// One sentence (no final full stop) naming what a search of `folder` that
// found no code folder (`exefs_missing`) or no game data (`data_missing`)
// lacks: a folder that isn't there, the first file a code folder misses, or
// the first game data folder that misses `msg` or `gfx` or has a link in
// their place (links are never followed), looked for as the search looks.
// When nothing comes near, it says which kind of folder is not there.
void romfs_find_explain(const char *folder, bool exefs_missing, bool data_missing, char *out, size_t size);

// Checks a RomFS image file; true when usable, else false with a short reason
// in `error`.
bool romfs_image_ok(const char *path, char *error, size_t error_size);

// strcmp on two `const char *` array elements, for qsort.
int by_string(const void *a, const void *b);
