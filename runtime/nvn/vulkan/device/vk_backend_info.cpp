/*
 * Forwards the pending-job count and turns origin mode 0 into true.
 */
#include "nvn/vulkan/device/vk_backend_info.h"

#include "nvn/vulkan/shaders/vk_shader_jobs.h"

int vk_builds_pending(void) { return shader_jobs_pending(); }

bool renderer_origin_lower_left(void) { return nvn_window_origin() == 0; }
