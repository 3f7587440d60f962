// Fakes the back end's view-format notice (vk_views) for programs that link
// the NVN objects or command records without the back end; the Vulkan back
// end does nothing with it either.
#include <cstdint>

struct texture_host;

void backend_texture_view_format(texture_host *, uint32_t) {}
