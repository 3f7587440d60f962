// The game window, its surface and the window loop (see ui_window.h).
#include "nvn/vulkan/present/ui_window.h"

#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hle/input/input_cursor.h"
#include "hle/input/input_rumble.h"
#include "hle/input/input_script.h"
#include "hle/input/input_state.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "core/frames/rt_display.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"
#include "core/data/rt_paths.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(ulog, "");
RT_LOG_DEFINE(key_log, "[frame] ");

std::atomic<uint8_t> ui_ready{0};
void (*g_ui_after_instance)(void) = nullptr;
bool (*g_ui_event_hook)(const SDL_Event *event) = nullptr;
void (*g_ui_window_requests_hook)(SDL_Window *window) = nullptr;
void (*g_ui_window_size_hook)(int *width, int *height) = nullptr;
void (*g_ui_window_made_hook)(SDL_Window *window) = nullptr;

// The boot loop's reboot request; absent in programs without the boot loop.
int rt_reboot_requested(void) __attribute__((weak));

namespace {

SDL_Window *g_window = nullptr;

[[noreturn]] void fatal_sdl(const char *what) {
  rt_fatal_msg("%s: %s\n", what, SDL_GetError());
  rt_fatal_trace();
}

bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

// A display that cannot be opened is the environment's fault, not the
// runtime's: the player hears which display and what to do, without a crash
// report.
[[noreturn]] void no_display(void) {
  const char *wayland = getenv("WAYLAND_DISPLAY"), *x11 = getenv("DISPLAY");
  if (wayland && *wayland)
    fprintf(stderr, "[window] cannot open the display %s (WAYLAND_DISPLAY): %s\n", wayland, SDL_GetError());
  else if (x11 && *x11)
    fprintf(stderr, "[window] cannot open the display %s (DISPLAY): %s\n", x11, SDL_GetError());
  else
    fprintf(stderr, "[window] no display is set (neither DISPLAY nor WAYLAND_DISPLAY): %s\n", SDL_GetError());
  fprintf(stderr, "[window] start the game from a desktop session, or set DISPLAY to a display that is running "
                  "(for example DISPLAY=:0)\n");
  fflush(stderr);
  exit(1);
}

void handle(const SDL_Event &ev) {
  ui_window_note_key(&ev);
  input_rumble_poll();
  if (ev.type == SDL_EVENT_QUIT) {
    input_rumble_stop();
    input_led_stop();
    ulog("window closed\n");
    backend_quit();
    exit(0);
  }
  if (input_user_blocked(&ev)) return;
  input_cursor_event(&ev);
  if (!(g_ui_event_hook && g_ui_event_hook(&ev))) input_handle_event(&ev);
}

}  // namespace

void ui_window_note_key(const SDL_Event *event) {
  static const bool logged = [] {
    const char *v = getenv("CORVHOST_FRAME_LOG");
    return v && *v && strcmp(v, "0") != 0;
  }();
  if (!logged || (event->type != SDL_EVENT_KEY_DOWN && event->type != SDL_EVENT_KEY_UP) || event->key.repeat) return;
  key_log("key %s %s after %llu\n", SDL_GetKeyName(event->key.key),
          event->type == SDL_EVENT_KEY_DOWN ? "down" : "up", (unsigned long long)vk_frames_shown());
}

void ui_window_size(const char *env, int *width, int *height) {
  int w = 1280, h = 720;
  int ew = 0, eh = 0;
  if (env && sscanf(env, "%dx%d", &ew, &eh) == 2 && ew > 0 && eh > 0) {
    w = ew;
    h = eh;
  } else if (g_ui_window_size_hook) {
    g_ui_window_size_hook(&w, &h);
  }
  *width = w;
  *height = h;
}

bool ui_window_quiet(const char *no_user_input, bool scripted) {
  if (no_user_input && *no_user_input) return atoi(no_user_input) != 0;
  return scripted;
}

void ui_window_init(void) {
  if (g_window) return;
  vk_exit_handler_install();
  settings_load();
  input_apply_background();
  // Without a Wayland display named but with an X display, the window is an
  // X11 one: SDL would otherwise probe for a Wayland compositor first.
  if (!env_set("SDL_VIDEO_DRIVER") && !env_set("WAYLAND_DISPLAY") && env_set("DISPLAY"))
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
  if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) no_display();
  input_load_user_mappings();

  int w, h;
  const char *size_env = getenv("CORVHOST_WINDOW");
  ui_window_size(size_env, &w, &h);
  const bool scripted = env_set("CORVHOST_INPUT") || env_set("CORVHOST_DOORJUMP_TEST") || env_set("CORVHOST_PLACE") ||
                        env_set("CORVHOST_HOST_INPUT") || env_set("CORVHOST_BIND_TEST");
  if (ui_window_quiet(getenv("CORVHOST_NO_USER_INPUT"), scripted))
    SDL_SetHint("SDL_WINDOW_ACTIVATE_WHEN_SHOWN", "0");

  // A window for Vulkan has SDL ask the loader for its extensions: the
  // drivers' load that started with the game's start is waited for first.
  vk_driver_preload_wait();
  const bool hidden = env_set("CORVHOST_HIDDEN");
  SDL_WindowFlags flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY;
  if (hidden) flags |= SDL_WINDOW_HIDDEN;
  g_window = SDL_CreateWindow("Vellmark Zazere", w, h, flags);
  if (!g_window) fatal_sdl("SDL_CreateWindow");
  rt_window_icon(g_window);
  if (g_ui_window_made_hook) g_ui_window_made_hook(g_window);
  if (g_settings.fullscreen == 1 && !size_env && !hidden) SDL_SetWindowFullscreen(g_window, true);

  Uint32 n = 0;
  const char *const *exts = SDL_Vulkan_GetInstanceExtensions(&n);
  vk_instance_create(exts, exts ? n : 0);
  if (g_ui_after_instance) g_ui_after_instance();
  if (!SDL_Vulkan_CreateSurface(g_window, g_vk.instance, nullptr, &g_vk.surface))
    fatal_sdl("SDL_Vulkan_CreateSurface");
  vk_device_create();
  vk_swapchain_create();
  vk_device_ready();
}

SDL_Window *ui_window(void) { return g_window; }

bool ui_window_focused(void) { return g_window && (SDL_GetWindowFlags(g_window) & SDL_WINDOW_INPUT_FOCUS) != 0; }

namespace {
// The display service and the input layer ask the window through the core.
struct focus_hook {
  focus_hook() { g_window_focused_hook = ui_window_focused; }
} g_focus_hook;
}  // namespace

int ui_in_background(void) { return 0; }

int ui_run(void) {
  ui_window_init();
  ui_ready.exchange(1);
  ui_ready.notify_all();
  for (;;) {
    if (rt_reboot_requested)
      if (int kind = rt_reboot_requested()) return kind;
    SDL_Event ev;
    if (SDL_WaitEventTimeout(&ev, 16)) {
      handle(ev);
      // Everything already queued is handled before the next wait, so a
      // stream of events never delays a reboot request.
      while (SDL_PollEvent(&ev)) handle(ev);
      continue;
    }
    if (g_ui_window_requests_hook) g_ui_window_requests_hook(g_window);
    input_rumble_poll();
    input_led_poll();
    input_pad_poll();
  }
}
