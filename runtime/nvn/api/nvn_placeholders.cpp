// Stand-in for the neighbour of the command records that is built later: the
// back end's view hook. It is weak, so the real function replaces it as soon
// as its component is linked. None of this is the system's behaviour.
#include <cstdint>

#include "nvn/api/nvn_cmd.h"

// Stands in for the back end's view hook, which has no effect in the Vulkan back end.
__attribute__((weak)) void backend_texture_view_format(texture_host *, uint32_t) {}
