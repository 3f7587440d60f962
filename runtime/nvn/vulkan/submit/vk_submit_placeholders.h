// Stand-ins for what the submission ring, the transient ring, the GPU timers
// and the statistics call in parts built later: the frame pacer. Each is a
// weak definition doing the least its caller needs (false, zero or its input
// unchanged); the neighbour's own definition replaces it when it is linked.
// None of this is the system's behaviour.
#pragma once

#include <cstdint>

// Frame pacer: the end of a start/end counter pair (returns `ticks`
// unchanged in the stand-in), the 30 fps mode, frames over budget.
uint64_t pace_end_counter(const void *previous, const void *report, uint64_t ticks);
bool pace_is_slow(void);
uint64_t pace_frames_over(void);
