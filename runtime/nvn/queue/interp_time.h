// The replay time: how long frame interpolation's replays have run on the
// render thread. The render queue's waits, the pacer and the GPU budget take
// it out of the render thread's time; interpolation marks each replay's start
// and end. Read from any thread.
#pragma once

#include <cstdint>

// Replay time so far, including the running replay's up to `now`.
uint64_t interp_replay_ns(uint64_t now);
// The replay start and end, as the time above counts them.
void interp_replay_time_start(uint64_t now);
void interp_replay_time_stop(uint64_t dt);
