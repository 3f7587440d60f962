// Stand-ins for neighbours of the HLE functions that are built later (the
// file system). Each is weak, so the real function replaces it as soon as
// its component is linked. None of this is the system's behaviour.
#include <cstdlib>
#include <cstring>

// Stands in for the file system service until it exists: there is no RomFS, so no path starts with anything.
__attribute__((weak)) bool romfs_has_prefix(const char *) { return false; }
