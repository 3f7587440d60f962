// The frame state the executor and the back end read on every draw, bind and
// packet: how many game frames were presented, which frame the work being
// executed belongs to, whether frame interpolation records or replays it,
// the debug-frame flag, the window-frame counters and the pacer's hold of
// the game's 30 fps mode. The present path, the render queue,
// interpolation, the swapchain, the recorder and the pacer write it; it calls
// none of them, so a program without them reads what the runtime reads before
// its first present (nothing presented, nothing recorded, not holding).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/frames/rt_display.h"

// ---- Frame numbers.

// Game presents so far are the core's count (rt_display.h), which the game
// thread's present raises after it has handed each image on.
// The render thread's frame: the frame number of the last present the
// render queue ran plus that present's new-frame flag (the queue writes it
// as each present finishes).
extern std::atomic<uint64_t> g_render_frame;
// The render queue's thread says when it starts and ends running an item.
void vk_frame_item(bool running);
// The frame number of the work executing now: inside an item on the render
// thread the render thread's frame, elsewhere the present count; during a
// replay plus the replay's salt.
uint64_t renderer_exec_frame(void);

// ---- Frame interpolation (render thread only; plain bytes).

// Recording is wanted for the frame now being executed; forced to 1 while a
// replay runs.
extern uint8_t g_interp_log;
// A replay runs: the recording hooks answer from the records.
extern uint8_t g_interp_replaying;
// Grows with every replay; added to the back end's frame numbers while a
// replay runs, so that work keyed on frame numbers sees each replay as a
// frame of its own.
extern uint64_t g_interp_salt;
inline uint64_t interp_replay_salt(void) { return g_interp_replaying ? g_interp_salt : 0; }
// One more at every presented game frame (the records' rotation).
extern uint64_t g_interp_serial;
// True while an in-between's window frame is being made.
bool interp_presenting_between(void);
void interp_set_presenting_between(bool on);

// ---- Debug frames: true while the present count lies in the debug frames
// (CORVHOST_DEBUG_FRAME, CORVHOST_DEBUG_FRAMES, or the F9 key's request).
extern bool g_debug_frame;

// ---- Window-frame counters, cumulative: [0] ns waiting for a slot's
// previous submission and [1] ns in image acquires (the swapchain adds
// them), [2] ns in present calls and [3] the number of presents (added where
// the recorder makes the present call).
extern std::atomic<uint64_t> g_vk_frame_waits[4];

// ---- The frame pacer's decisions, as the statistics and the counter
// reports see them: whether it holds the game's 30 fps mode, and the frames
// over budget since the last take (taking clears them).
extern std::atomic<uint8_t> g_pace_slow;
extern std::atomic<uint64_t> g_pace_over;
bool pace_is_slow(void);
uint64_t pace_frames_over(void);
// The timestamp filter for the game's GPU counter reports: while the pacer
// holds 30 fps, the end of a start/end pair (reports 16 bytes apart, the
// previous one's ticks at its offset 8) reads at least 12288000 ticks after
// the start; otherwise `ticks` unchanged.
uint64_t pace_end_counter(const void *previous, const void *report, uint64_t ticks);
