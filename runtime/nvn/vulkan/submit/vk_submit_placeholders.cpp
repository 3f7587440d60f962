// Weak stand-ins for the neighbours of the submission ring, the transient
// ring, the GPU timers and the statistics (see vk_submit_placeholders.h).
#include "nvn/vulkan/submit/vk_submit_placeholders.h"

__attribute__((weak)) uint64_t pace_end_counter(const void *, const void *, uint64_t ticks) { return ticks; }
__attribute__((weak)) bool pace_is_slow(void) { return false; }
__attribute__((weak)) uint64_t pace_frames_over(void) { return 0; }
