// What the back end tells frame interpolation: that a texture was destroyed
// (while a frame is recorded it loses its in-betweens), and the GPU time of
// each finished replay submission and in-between window frame, for the GPU
// budget. Interpolation sets these hooks at start-up (it is part of every
// runtime); a program without it has nothing to tell.
#pragma once

// On the thread that executes graphics work, for each destroyed texture.
extern void (*g_interp_texture_destroyed_hook)(void);
// From any thread that retires submissions.
extern void (*g_interp_replay_gpu_hook)(double ms);
extern void (*g_interp_compose_gpu_hook)(double ms);
