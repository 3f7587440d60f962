// Stand-ins for what the texture records call in programs that do not link
// the Vulkan back end (NVN object tests and benchmarks). Each is weak, so the
// back end's own function replaces it wherever the back end is linked. None
// of this is the system's behaviour.
#include "nvn/vulkan/textures/vk_dead.h"

// Without a back end no texture ever gets a Vulkan side, so there is nothing
// to release.
__attribute__((weak)) void backend_texture_destroyed(texture_host *) {}
