// Stand-ins for the neighbours of the command records that are built later:
// the texture records and the back end's view hook. Each is weak, so the real
// function replaces it as soon as its component is linked. None of this is
// the system's behaviour.
#include <cstdint>

#include "nvn/nvn_cmd.h"

// Stands in for the texture records until they exist: no texture has a format.
__attribute__((weak)) uint32_t texture_host_format(const texture_host *) { return 0; }

// Stands in for the back end's view hook, which has no effect in the Vulkan back end.
__attribute__((weak)) void backend_texture_view_format(texture_host *, uint32_t) {}
