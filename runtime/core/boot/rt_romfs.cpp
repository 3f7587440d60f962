/*
 * Keeps its own copy of the folder; pointers from rt_romfs_dir last until the next set.
 */
#include "rt_romfs.h"

#include <string>

int rt_romfs_files = 0;
int rt_romfs_missing = 0;
uint64_t rt_romfs_bytes = 0;

namespace {
std::string g_romfs_dir;
}  // namespace

const char *rt_romfs_dir(void) { return g_romfs_dir.c_str(); }

void rt_romfs_dir_set(const char *folder) { g_romfs_dir = folder; }
