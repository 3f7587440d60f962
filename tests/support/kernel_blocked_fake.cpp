// Fakes the kernel's per-thread blocked time (kernel_thread) for programs
// that link the recorder or the device without the kernel: the counter the
// recorder adds its waits to, read by nobody there.
#include <cstdint>

thread_local uint64_t g_blocked_ns = 0;
