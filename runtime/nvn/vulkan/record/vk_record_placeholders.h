// Stand-ins for the neighbours the recorder calls that are built elsewhere:
// the window-frame counters of the swapchain. Each definition is weak and
// does the least the recorder needs; the neighbour's own definition replaces
// it when it is linked.
#pragma once

#include <atomic>
#include <cstdint>

// Window-frame counters: [0] slot waits, [1] acquires, [2] present ns and
// [3] presents, cumulative.
extern std::atomic<uint64_t> g_vk_frame_waits[4];
