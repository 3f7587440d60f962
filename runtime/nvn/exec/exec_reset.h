// The executor's reset at a reboot of the game. A new boot of the game must
// find the executor as at its first use: no program, pipeline or copy made
// for the previous boot's memory may match again, and the execution state
// starts from its defaults. One-time decisions (how the guest heap reaches
// shaders) are kept.
//
// Render thread, with the render queue drained and the device idle.
#pragma once

// Releases all executor state; called by the back end's reboot reset.
void vk_exec_reset(void);
