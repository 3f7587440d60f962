// The command executor's start on a new device: the GPU timer, the command
// buffers of the 24 submission slots, the recorder, and the shader
// translator's code-generation defaults that differ between drivers. Every
// choice is logged in one line.
#pragma once

#include <cstdint>

// The translator's switches (nvn/shader/maxwell.h) are set here and read when
// programs are translated: branch stacks as separate variables, structured
// control flow, constant buffers as push constants, fragment quad shuffles
// through derivatives, recolour variants, fast min / max.

// Runs once per device, at the end of device creation (main thread, before
// any other thread uses the device). Fatal when the command buffers cannot
// be allocated.
void vk_exec_init(void);
// What the executor sets up on every new device before any list runs: the
// execution state's defaults. The executor's state sets this when it is
// linked; unset, there is no state to set up.
inline void (*vk_exec_state_start)(void) = nullptr;
// CORVHOST_VK_PROF is set (read at the executor's start).
inline bool g_vk_exec_prof = false;
inline bool vk_exec_prof(void) { return g_vk_exec_prof; }
// The GPU timer's query pool was created.
bool vk_exec_gpu_timer(void);
