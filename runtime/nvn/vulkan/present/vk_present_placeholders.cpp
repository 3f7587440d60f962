// Weak stand-ins for the neighbours of the window and the present paths (see
// vk_present_placeholders.h).
#include "nvn/vulkan/present/vk_present_placeholders.h"


#include "rt_log.h"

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


__attribute__((weak)) void renderer_save_texture_tex(vk_texture *, const char *path) {
  RT_LOG_ONCE(vlog, "saving game images is not in this build: %s not written\n", path);
}


// The kernel's per-thread time counters the present path and the pacer add
// to and read. Programs that link these without the kernel get these ones.
__attribute__((weak)) thread_local uint64_t g_present_ns = 0;
__attribute__((weak)) thread_local uint64_t g_hooks_ns = 0;
__attribute__((weak)) thread_local uint64_t g_submit_ns = 0;
__attribute__((weak)) thread_local uint64_t g_gpu_wait_ns = 0;
__attribute__((weak)) thread_local uint64_t g_rq_wait_ns = 0;
__attribute__((weak)) thread_local uint64_t g_rq_lock_ns = 0;
