// Weak stand-ins for the neighbours of the window and the present paths (see
// vk_present_placeholders.h).
#include "nvn/vulkan/vk_present_placeholders.h"

#include <cstdlib>
#include <cstring>

#include "rt_log.h"
#include "settings.h"

RT_LOG_DEFINE(ilog, "[interp] ");
RT_LOG_DEFINE(vlog, "[vk] ");

__attribute__((weak)) void input_apply_background(void) {}
__attribute__((weak)) void input_load_user_mappings(void) {}
__attribute__((weak)) void input_rumble_poll(void) {}
__attribute__((weak)) void input_rumble_stop(void) {}
__attribute__((weak)) void input_led_poll(void) {}
__attribute__((weak)) void input_led_stop(void) {}
__attribute__((weak)) void input_pad_poll(void) {}
__attribute__((weak)) bool input_user_blocked(const SDL_Event *) { return false; }
__attribute__((weak)) void input_cursor_event(const SDL_Event *) {}
__attribute__((weak)) void input_handle_event(const SDL_Event *) {}
__attribute__((weak)) void input_frame(uint64_t) {}
__attribute__((weak)) char g_window_shot_request[256] = {};
__attribute__((weak)) uint8_t g_debug_frame_request = 0;


// The environment is parsed once, in a thread-safe static initialiser. The setting is read again
// on each call, so a change to it takes effect at once unless the variable overrides it.
__attribute__((weak)) int interp_wanted(void) {
  static const int from_env = [] {
    const char *e = getenv("CORVHOST_INTERP");
    // -1 marks an unset or empty variable and leaves the choice to the setting.
    if (!e || !*e) return -1;
    // The match is exact and case-sensitive: "off" gives 0, but "OFF" gives 2.
    const int mode = strcmp(e, "measure") == 0 ? 1 : strcmp(e, "0") == 0 || strcmp(e, "off") == 0 ? 0 : 2;
    ilog("CORVHOST_INTERP=%s: mode %d\n", e, mode);
    return mode;
  }();
  // The setting yields 0 or 2; measuring, mode 1, can be chosen only through the environment.
  return from_env >= 0 ? from_env : 2 * (g_settings.frame_interp ? 1 : 0);
}
__attribute__((weak)) uint64_t interp_replay_salt(void) { return 0; }
__attribute__((weak)) int interp_present_betweens(texture_host *, vk_texture *) {
  // The mode is tested first, so a run with interpolation off logs nothing; measuring counts as
  // wanted here.
  if (interp_wanted() != 0) RT_LOG_ONCE(ilog, "no in-between made (frame interpolation is not in this build)\n");
  return 0;
}

__attribute__((weak)) void renderer_save_texture_tex(vk_texture *, const char *path) {
  // As the message appears once, it names only the path of the first request.
  RT_LOG_ONCE(vlog, "saving game images is not in this build: %s not written\n", path);
}

__attribute__((weak)) uint64_t vk_exec_build_skips(void) { return 0; }
__attribute__((weak)) uint64_t vk_exec_skips_total(void) { return 0; }
__attribute__((weak)) void vk_exec_note_held(uint64_t) {}

// The kernel's per-thread time counters the present path and the pacer add
// to and read. Programs that link these without the kernel get these ones.
__attribute__((weak)) thread_local uint64_t g_present_ns = 0;
// Each thread has its own copy of these counters, so adding needs no atomics, and a reader sees
// only the time its own thread added.
__attribute__((weak)) thread_local uint64_t g_hooks_ns = 0;
__attribute__((weak)) thread_local uint64_t g_submit_ns = 0;
__attribute__((weak)) thread_local uint64_t g_gpu_wait_ns = 0;
__attribute__((weak)) thread_local uint64_t g_rq_wait_ns = 0;
__attribute__((weak)) thread_local uint64_t g_rq_lock_ns = 0;
