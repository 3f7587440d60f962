// The display's vsync as the layers below the display service see it: the
// service's vsync thread counts the ticks and hands the game a readable
// handle; the frame steps, the frame pacer and the kernel's wait trace read
// them here, without a lock.
#pragma once

#include <atomic>
#include <cstdint>

// Ticks so far and the host time of the last one.
extern std::atomic<uint64_t> g_vsync_count;
extern std::atomic<uint64_t> g_vsync_ns;
// The readable vsync handle the game was given (0 until it asked).
extern std::atomic<uint32_t> g_vsync_handle;
