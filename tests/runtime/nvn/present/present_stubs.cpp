// What the output scale, the dynamic-resolution controller and the frame
// pacer ask of their neighbours, as the presentation tests play them: the
// render thread's CPU time, the GPU total, the menu and the game-state hooks
// are the test's to set; nothing replays or reports slow frames.
#include "present_stubs.h"

#include <atomic>

#include "nvn/present/dynres.h"
#include "core/fatal/rt_diag.h"

uint64_t g_stub_render_cpu = 0;
bool g_stub_menu_open = false;

uint64_t rq_render_cpu_ns(void) { return g_stub_render_cpu; }
uint64_t interp_replay_ns(uint64_t) { return 0; }
int64_t pace_gpu_ns(void) { return -1; }
void slow_frame_present(uint64_t, uint64_t) {}
// The menu's open state, through the hook the menu sets.
static bool stub_menu_open(void) { return g_stub_menu_open; }
const bool g_menu_hook_set = (g_dynres_menu_open_hook = stub_menu_open, true);

extern "C" int game_in_play(void) { return 0; }
extern "C" int world_on_screen(void) { return 0; }
extern "C" const char *game_level_name(void) { return "-"; }
extern "C" uint64_t game_camera_zone(void) { return 0; }

thread_local uint64_t g_blocked_ns = 0;
thread_local uint64_t g_submit_ns = 0;
thread_local uint64_t g_gpu_wait_ns = 0;
thread_local uint64_t g_rq_wait_ns = 0;
thread_local uint64_t g_rq_lock_ns = 0;
thread_local uint64_t g_present_ns = 0;
thread_local uint64_t g_hooks_ns = 0;

void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}
