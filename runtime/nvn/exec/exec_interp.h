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
// The record kind of a draw stage's uniform buffers, -1 for stages that
// interpolation does not keep. Kinds 2..6 are taken by texture entries and
// storage tables.
inline int interp_uniform_kind(int stage) { return stage == 0 || stage == 1 ? stage : stage == 2 ? 8 : -1; }
// A vertex or fragment stage's texture-pool entry (48 bytes) for the shader's
// texture binding `slot`, while recording or replaying: returns the entry
// to use, the live one or the one recorded for the in-between's frame.
extern const void *(*g_interp_texentry_hook)(int stage, int slot, const void *entry, uint32_t size);
// At the executor's reset, first: the records name programs, pipelines and
// objects of the game.
extern void (*g_interp_reset_hook)(void);
