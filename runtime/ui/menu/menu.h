// The overlay menu: its open state and the name-entry state, the event filter
// that decides what the menu takes away from the game, the queue of taken
// events for the presenting thread, the window requests applied on the main
// thread, the remembered window size, the reset hook and the test entry.
// The frame that draws it is menu_render (menu_frame.cpp); the bar and its
// popups are in menu_bar.cpp, the settings tabs in menu_tabs.cpp.
#pragma once

union SDL_Event;
struct SDL_Window;
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One queued menu event, copied by value.
struct QEvent {
  uint32_t kind;  // QEV_*
  uint8_t event[128];
  int32_t key;
  uint8_t down;
  float value;
  float x, y;
  int32_t button;
  char text[32];
};
enum : uint32_t {
  QEV_KEY = 0,
  QEV_ANALOG = 1,
  QEV_MOUSE_POS = 2,
  QEV_MOUSE_BUTTON = 3,
  QEV_WHEEL = 4,
  QEV_TOUCH = 5,
  QEV_TEXT = 6,
  QEV_RESET = 7
};

extern std::atomic<uint8_t> g_open;
extern std::atomic<int32_t> g_kbd;  // 0 none, 1 waiting, 2 confirmed, 3 cancelled
extern std::atomic<uint8_t> g_text_busy;
extern std::atomic<uint8_t> g_last_pad;
extern std::atomic<uint8_t> g_want_fullscreen_apply;
extern std::atomic<int32_t> g_page;  // -1 the bar, 0 the settings window
extern float g_pixel_density;
extern int32_t g_win_px_w, g_win_px_h;

bool menu_is_open(void);
bool menu_input_captured(void);
void menu_toggle(void);
void set_open(bool open);
bool menu_handle_event(const SDL_Event *event);
void menu_apply_window_requests(SDL_Window *window);
void rt_window_size(int *w, int *h);
void rt_window_remember(SDL_Window *window);
void menu_save_failed(const char *path);
void menu_test_open(void);
void menu_reset(void);

// The frame's side of the queue and the notice: takes every queued event,
// and the pending save-failure path (empty when none).
std::vector<QEvent> menu_take_events(void);
void menu_drop_events(void);
std::string menu_take_notice(void);

// The build-progress notice: `total` 0 hides it.
void menu_notice(int done, int total);
extern std::atomic<int> g_notice_done, g_notice_total;

// Drawn by the present path into the open window pass.
void menu_render(VkCommandBuffer cmd, uint32_t width, uint32_t height);
