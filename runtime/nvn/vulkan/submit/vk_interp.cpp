// What the back end tells frame interpolation (see vk_interp.h).
#include "nvn/vulkan/submit/vk_interp.h"

void (*g_interp_texture_destroyed_hook)(void) = nullptr;
void (*g_interp_replay_gpu_hook)(double ms) = nullptr;
void (*g_interp_compose_gpu_hook)(double ms) = nullptr;
