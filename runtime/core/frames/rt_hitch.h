// Hitch notices for the frame pacer: a layer below it that is about to
// stall the game's thread (a save commit, a movie opening) says so, and the
// pacer, which sets the hook when it is linked, keeps the stall out of its
// frame-time figures. Unset, nobody listens.
#pragma once

extern void (*g_hitch_hook)(const char *reason);
void rt_hitch(const char *reason);
