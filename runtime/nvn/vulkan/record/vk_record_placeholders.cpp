// Weak stand-ins for the recorder's neighbours (see vk_record_placeholders.h).
#include "nvn/vulkan/record/vk_record_placeholders.h"

__attribute__((weak)) std::atomic<uint64_t> g_vk_frame_waits[4];
