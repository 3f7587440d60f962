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
// CORVHOST_VK_PROF is set.
bool vk_exec_prof(void);
// The GPU timer's query pool was created.
bool vk_exec_gpu_timer(void);
