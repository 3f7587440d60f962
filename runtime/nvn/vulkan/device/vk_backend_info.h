// What presentation and the overlay ask of the back end about its
// neighbours: shader builds still pending, and the game's window origin;
// and the modes the game last set on its device, which the draw path, the
// texture saves and the present read.
#pragma once

#include <atomic>
#include <cstdint>

// Shader and pipeline build jobs queued or running.
int vk_builds_pending(void);
// The game's window origin is lower-left (NVN origin mode 0): the present
// flips the image vertically.
bool renderer_origin_lower_left(void);

// The window origin mode (0 lower left) and the depth mode (0 the default)
// last set by the game; the NVN device's entry points write them, its reset
// puts both back to 0. Written by game threads and read by the render thread
// without a lock: a change applies to work executed after it is seen.
inline std::atomic<uint32_t> g_nvn_window_origin{0};
inline std::atomic<uint32_t> g_nvn_depth_mode{0};
inline uint32_t nvn_window_origin(void) { return g_nvn_window_origin.load(std::memory_order_relaxed); }
inline uint32_t nvn_depth_mode(void) { return g_nvn_depth_mode.load(std::memory_order_relaxed); }
