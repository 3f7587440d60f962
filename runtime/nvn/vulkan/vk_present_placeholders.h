// Stand-ins for what the window, the frame slots and the present paths call
// in parts built later: the input layer's event and frame hooks,
// frame interpolation, texture saving, the executor's skip counters, and the
// pipeline-cache file. Each is a weak definition doing the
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

// ---- Frame interpolation ----
// 0 off, 1 measure, 2 interpolate: CORVHOST_INTERP ("measure" 1, "0" or
// "off" 0, anything else 2; read once), else twice the frame_interp setting.
int interp_wanted(void);
// Added to frame numbers while a replay runs. Stand-in: 0.
uint64_t interp_replay_salt(void);
// The in-between images of a new game frame: measures, blends, replays and
// presents them, and returns how many it showed. Stand-in: none are made
// ("no in-between made" is logged once while interpolation is wanted).
int interp_present_betweens(texture_host *texture, vk_texture *image);

// ---- Textures ----
// Reads a texture's image back into a PNG file. Stand-in: logs once that
// texture saving is not built and writes nothing.
void renderer_save_texture_tex(vk_texture *texture, const char *path);

// ---- Executor ----
// Cumulative draws and dispatches skipped because their program or pipeline
// was still building, and skipped for any reason. Stand-ins: 0.
uint64_t vk_exec_build_skips(void);
uint64_t vk_exec_skips_total(void);
// Adds draws skipped in frames the build hold held to the statistics.
void vk_exec_note_held(uint64_t draws);
