/*
 * Defines the shared vsync count, time and handle, initially zero.
 */
#include "rt_vsync.h"

std::atomic<uint64_t> g_vsync_count{0};
std::atomic<uint64_t> g_vsync_ns{0};
std::atomic<uint32_t> g_vsync_handle{0};
