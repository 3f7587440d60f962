// Diagnostics and the game library's small hooks: the per-function call
// profiler, the write watch on a guest range, the frame-step hook and the
// default game-state queries. All are switched on by CORVHOST_ variables or
// by the game library; switched off they cost one test.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Function profiler ----
// Non-zero while the profiling window is open; the instrumented game library
// reads it to decide whether to call fnprof_hit.
extern int32_t g_fnprof;
// Counts one entry of the guest function at `addr` (also outside the
// window) and reports the first entry of each address listed in
// CORVHOST_FNPROF_BT with a backtrace.
void fnprof_hit(uint64_t addr, uint64_t lr, uint64_t x0);
// Per presented frame: opens and closes the window of CORVHOST_FNPROF
// ("first:last") and writes the profile, highest count first, to
// CORVHOST_FNPROF_OUT (default "build/fnprof.txt").
void fnprof_frame(uint64_t frame);
// The count kept for `addr` (0 when never counted).
uint64_t fnprof_count(uint64_t addr);

// ---- Memory watch ----
extern uint64_t g_watch_lo, g_watch_hi;  // the watched guest range [lo, hi)
extern int32_t g_watch_stop;             // ends the watch thread
extern uint64_t g_fault_lr;              // a guest return address the game library may record
typedef bool (*rt_fault_watch_fn)(uint64_t address, uint64_t pc);
// Every input frame: arms the watch once CORVHOST_WATCH_ADDR ("lo[,hi]" in
// hexadecimal) is found, and starts the watch thread.
void watch_arm(void);
// Offered every access fault once crash handlers are installed; true when
// the fault was the watch's (the access is then repeated).
bool rt_fault_watch(uint64_t address, uint64_t pc);
// Installs a hook that rt_fault_watch asks first.
void rt_fault_watch_hook(rt_fault_watch_fn fn);

// ---- Frame steps ----
extern uint64_t g_frame_steps_late;
// Called by the game library once per game frame with the number of vsync
// intervals the game wants; returns how many simulation steps to take.
uint32_t rt_frame_steps(uint32_t interval);

// ---- Game-state queries (this game supplies no answers of its own) ----
int game_in_play(void);
const char *game_level_name(void);
int world_on_screen(void);
uint64_t game_camera_zone(void);
int game_camera_zone_id(uint64_t *id);
// Called by the file system whenever a RomFS read moves to another file;
// hands the path to the scripted input's anchors, which set the hook when
// they are linked.
void romfs_file_read_hook(const char *path);
extern void (*g_romfs_anchor_hook)(const char *path);

#ifdef __cplusplus
}
#endif
