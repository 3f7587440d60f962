// Fakes the file system's RomFS index (romfs_has_prefix): no RomFS is open, so no path starts with anything.
// For programs that link the NVN bootstrap's stage jump without the file system.
#include "hle/fs/hle_fs_romfs.h"

bool romfs_has_prefix(const char *) { return false; }
