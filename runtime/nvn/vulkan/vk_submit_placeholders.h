// Stand-ins for what the submission ring, the transient ring, the GPU timers
// and the statistics call in parts built later: the executor's pass end and
// pass count, the vertex cache, frame interpolation and the frame pacer; and, for programs that link the back
// end without them, deferred destruction, the live textures and the NVN
// device's window origin. Each is a weak definition doing the least its
// caller needs (nothing, false, zero or its input unchanged); the
// neighbour's own definition replaces it when it is linked. None of this is the system's behaviour.
#pragma once

#include <cstdint>

// Executor: ends the open dynamic-rendering pass. Stand-in: no pass is open.
void vk_end_pass(void);
// Executor: passes begun since the last submission; the submission sets it
// back to 0.
extern int32_t passes_in_sub;

// Vertex cache: brings the entries used in this submission up to date.
void vc_flush(void);
// Vertex cache: marks pages the write watch reported as written.
void vc_mark_written_pages(const uint64_t *pages, int64_t count);


// Deferred destruction: destroys what the GPU no longer uses.
void vk_collect_dead(void);

// Frame interpolation: a replay runs / an in-between image is presented, and
// the GPU time of each (ms).
extern uint8_t g_interp_replaying;
bool interp_presenting_between(void);
void interp_replay_gpu(double ms);
void interp_compose_gpu(double ms);

// Frame pacer: the end of a start/end counter pair (returns `ticks`
// unchanged in the stand-in), the 30 fps mode, frames over budget.
uint64_t pace_end_counter(const void *previous, const void *report, uint64_t ticks);
bool pace_is_slow(void);
uint64_t pace_frames_over(void);

// NVN device: the window origin mode (0: lower left, the default).
uint32_t nvn_window_origin(void);

// Live textures on the device: count and bytes.
void vk_live_textures(uint32_t *count, uint64_t *bytes);
