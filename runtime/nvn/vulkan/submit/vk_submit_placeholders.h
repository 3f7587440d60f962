// Stand-ins for what the submission ring, the transient ring, the GPU timers
// and the statistics call in parts built later: the executor's pass end and
// pass count; and, for programs that
// link the back end without them, deferred destruction, the live textures
// and the NVN device's window origin. Each is a weak definition doing the
// least its caller needs (nothing or zero); the
// neighbour's own definition replaces it when it is linked. None of this is
// the system's behaviour.
#pragma once

#include <cstdint>

// Executor: ends the open dynamic-rendering pass. Stand-in: no pass is open.
void vk_end_pass(void);
// Executor: passes begun since the last submission; the submission sets it
// back to 0.
extern int32_t passes_in_sub;



// Deferred destruction: destroys what the GPU no longer uses.
void vk_collect_dead(void);


// NVN device: the window origin mode (0: lower left, the default).
uint32_t nvn_window_origin(void);

// Live textures on the device: count and bytes.
void vk_live_textures(uint32_t *count, uint64_t *bytes);
