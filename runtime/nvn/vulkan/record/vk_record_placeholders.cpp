// Weak stand-ins for the recorder's neighbours (see vk_record_placeholders.h).
#include "nvn/vulkan/record/vk_record_placeholders.h"

__attribute__((weak)) void rq_watch(const char *, uint64_t) {}

// The kernel's per-thread blocked time. Programs that link the recorder
// without the kernel (its tests and benchmarks) get this one.
__attribute__((weak)) thread_local uint64_t g_blocked_ns = 0;
