// Weak stand-ins for the neighbours of the submission ring, the transient
// ring, the GPU timers and the statistics (see vk_submit_placeholders.h).
#include "nvn/vulkan/submit/vk_submit_placeholders.h"

__attribute__((weak)) void vk_end_pass(void) {}
__attribute__((weak)) int32_t passes_in_sub = 0;

__attribute__((weak)) void vk_collect_dead(void) {}


__attribute__((weak)) uint32_t nvn_window_origin(void) { return 0; }

__attribute__((weak)) void vk_live_textures(uint32_t *count, uint64_t *bytes) {
  *count = 0;
  *bytes = 0;
}
