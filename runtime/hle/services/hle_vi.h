// Display and vsync: the console's display, layer and native window are
// placeholder blocks in guest memory, and one host thread plays the
// display's 60 Hz vsync by signalling a kernel event every 1/60 s.
#pragma once

#include <cstdint>

#include "core/frames/rt_vsync.h"

enum : uint64_t {
  VI_VSYNC_PERIOD_NS = 16666667,
  // Waking later than this after the previous tick restarts the schedule.
  VI_VSYNC_LATE_NS = 66666668,
};

// The ticks and the readable handle the game is given are kept in the core
// (rt_vsync.h), where the layers below the display read them.

// The current readable vsync handle (0 until the game asked for it).
uint32_t vi_vsync_handle(void);
// Reset hook: the handles and the native window belong to one boot.
void vi_reset(void);
