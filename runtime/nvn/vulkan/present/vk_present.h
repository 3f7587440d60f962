// The graphics back end's outer interface: its life-cycle calls, the game
// thread's present and the presenting thread's present, which turns one game
// image into a window frame: it holds frames while shader and pipeline
// builds are pending (the window keeps the previous image), asks frame
// interpolation for in-betweens, scales the game image into the window with
// the output scale, draws the menu, ends the frame, and hosts the diagnostic
// switches for window captures, GPU profiles and the periodic FPS line.
//
// backend_present runs on game threads; backend_present_now on the render
// thread (or the game thread without one), never concurrently with itself;
// the life-cycle calls on the main thread.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>

#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "core/frames/rt_display.h"

struct texture_host;
struct vk_texture;

// The present count and the debug-frame flag it writes are the back end's
// frame state (vk_frame_state.h); the texture of the last game present and
// the texture last shown (g_last_presented, g_vk_shown) live with texture
// destruction (vk_dead.h), which forgets them.

// The overlay menu, which sets these when it is linked: its frame, drawn
// into the open window pass; the build-progress notice over a held frame
// (`total` 0 hides it); and its opening by a script (CORVHOST_MENU_AT).
// Without them nothing is drawn over the game.
extern void (*g_menu_render_hook)(VkCommandBuffer cb, uint32_t width, uint32_t height);
extern void (*g_menu_notice_hook)(int done, int total);
extern void (*g_menu_test_open_hook)(void);

// Waits until the window loop has made the window and the device.
void backend_init(void);
// At a guest reboot: every queued item run, the device idle, every texture
// released, the execution state forgotten, no last present.
void backend_reset(void);
void backend_guest_memory_reset(void);
// One frame cleared to opaque black (at reboots), unless the render queue is
// stopping.
void backend_clear_window(void);
// Once per process: stops the render thread and the recorder, waits for the
// GPU and saves the pipeline cache.
void backend_quit(void);
// Shows the last game image again, or black before the first one, with the
// overlay over it (a 16 ms sleep before the device exists).
void backend_represent(void);
void backend_present(texture_host *texture);
void backend_present_now(texture_host *texture, uint64_t frame);

// Holds the frame while builds are pending when draws were skipped for them
// since the last call: calls `begin` once when a hold starts and `notice`
// (done, total) at most every 250 ms after the first second; at most 10 s
// per call. True when the frame was held.
bool vk_build_hold(void (*begin)(void), void (*notice)(int done, int total));

// Game presents so far are the core's count (rt_display.h,
// renderer_present_count); the frame number of the work executing now is the
// frame state's (renderer_exec_frame).
uint64_t vk_frame_counter(void);

// The in-between hold image: with `restore` false copies the texture's
// image into it (made or remade to the texture's size and format; false
// when it cannot be), with `restore` true copies it back (false without one).
bool ip_hold(texture_host *texture, bool restore);
// Spaces presents for the rate being shown (ip_hz), and counts gaps and
// oversleeps; before every window-frame end.
void ip_space(void);

// Where the last real present put the game image, and how: the destination
// rectangle, the present parameters and whether they are set yet.
struct ip_placement {
  float rect[4];
  float params[8];
  bool valid;
};
extern ip_placement ip_place;
// In-between images per second being shown (0: none), and the spacing's
// counters.
extern double ip_hz;
struct ip_space_stats {
  uint64_t presents, gaps, overslept;
  double gap_max_ms;
};
ip_space_stats ip_space_take(void);
