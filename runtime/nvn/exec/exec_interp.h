// What the executor hands frame interpolation: the submitted lists, the
// draws and the uniform buffers of a recorded frame, and the reset of the
// records at a reboot. Interpolation sets these hooks at start-up (it is part
// of every runtime); a program without it records nothing, binds the live
// bytes and has no records to drop. The recording and replay flags that
// decide when the draws and buffers are handed on are the back end's frame
// state (g_interp_log, g_interp_replaying).
//
// Render thread only.
#pragma once

#include <cstdint>

// Each submitted list, before it runs; true when it opened a recorded frame
// (the executor then keeps the execution state the frame began with).
extern bool (*g_interp_list_hook)(uint64_t handle);
// Each draw whose program is ready, while recording (g_interp_log 1), before
// its bindings: the draw's key and whether it has no colour target.
extern void (*g_interp_draw_hook)(uint64_t key, int depth_only);
// A draw stage's uniform buffer at `slot` (kind interp_uniform_kind(stage):
// 0 vertex, 1 fragment, 8 geometry), while recording or replaying (`used`
// the length the shader reads, 0 all): returns the bytes to bind, the live
// ones or recorded ones (blended ones for the vertex and fragment stages).
extern const void *(*g_interp_cbuf_hook)(int kind, int ignored, int slot, const void *data, uint32_t size,
                                         uint32_t used);
// The record kinds of a frame's bindings, per draw stage (vertex, fragment,
// geometry): uniform buffers 0, 1, 8; texture-pool entries 2, 3, 7; storage
// tables 4, 5, 6. -1 for stages that interpolation does not keep.
inline int interp_uniform_kind(int stage) { return stage == 0 || stage == 1 ? stage : stage == 2 ? 8 : -1; }
inline int interp_texture_kind(int stage) { return stage == 0 || stage == 1 ? stage + 2 : stage == 2 ? 7 : -1; }
// A draw stage's texture-pool entries (48 bytes each) go to g_interp_cbuf_hook
// under interp_texture_kind(stage), with the texture binding as both slot
// arguments and `used` 0, so they are recorded and replayed as the stage's
// uniform buffers and storage tables are.
// At the executor's reset, first: the records name programs, pipelines and
// objects of the game.
extern void (*g_interp_reset_hook)(void);
