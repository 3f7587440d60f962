// The game's RomFS as the core knows it: the folder it is served from, and
// what the file system's check of the game files found (for the crash
// report). The boot loop sets the folder at the first boot, the file
// system the results.
#pragma once

#include <cstdint>

// "%s/romfs" of the first boot's game folder ("" before the first boot).
const char *rt_romfs_dir(void);
void rt_romfs_dir_set(const char *folder);

// Results of the game-file check: files indexed and missing or changed, and
// the bytes of the indexed files.
extern int rt_romfs_files;
extern int rt_romfs_missing;
extern uint64_t rt_romfs_bytes;
