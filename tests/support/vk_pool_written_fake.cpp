// Fakes the back end's notice of CPU writes into a memory pool (vk_upload)
// for programs that link the NVN objects without the back end; the Vulkan
// back end does nothing with it either (every use checks).
#include <cstdint>

void backend_pool_written(uint64_t, uint64_t) {}
