// The file-system service "fsp-srv": save data and "sdcard" on host folders
// (hle_fs_save.h) and the game's RomFS (hle_fs_romfs.h), reached by the game
// through IPC.
#pragma once

// Reset hook: frees the RomFS source and index, empties the live-mount list
// and returns to the "save" folder.
void fs_reset(void);
