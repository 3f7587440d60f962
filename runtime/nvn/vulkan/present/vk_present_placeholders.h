// Stand-ins for what the window, the frame slots and the present paths call
// in parts built later: the input layer's event and frame hooks, texture
// saving, the executor's skip counters, and the pipeline-cache file. Each is
// a weak definition doing the
// least its caller needs; the neighbour's own definition replaces it when it
// is linked. None of this is the system's behaviour.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

union SDL_Event;
struct SDL_Window;
struct texture_host;
struct vk_texture;

// ---- Input ----
// Joystick background events follow the background-input setting.
void input_apply_background(void);
// Gamepad mappings from gamecontrollerdb.txt in the data folder.
void input_load_user_mappings(void);
void input_rumble_poll(void);
void input_rumble_stop(void);
void input_led_poll(void);
void input_led_stop(void);
void input_pad_poll(void);
// A scripted run drops this real input event. Stand-in: nothing is dropped.
bool input_user_blocked(const SDL_Event *event);
void input_cursor_event(const SDL_Event *event);
void input_handle_event(const SDL_Event *event);
// The per-frame input step after each game present.
void input_frame(uint64_t frame);
// A screenshot path requested by scripted input (empty: none) and the F9
// key's debug-frame request; the present path takes and clears both.
extern char g_window_shot_request[256];
extern uint8_t g_debug_frame_request;

// ---- Menu ----
// The overlay menu's event filter, window requests, frame and notices.
#include "ui/menu.h"

// ---- Textures ----
// Reads a texture's image back into a PNG file. Stand-in: logs once that
// texture saving is not built and writes nothing.
void renderer_save_texture_tex(vk_texture *texture, const char *path);

