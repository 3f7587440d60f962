// NVN windows and the present entry points.
//
// The game renders into a small ring of its own textures that it registers
// with a window, acquires one per frame and presents it. There is no
// swapchain behind the window: acquiring hands out the window's textures in
// turn at once, and presenting passes the texture's record to the present
// path, which queues the present on the render queue. A window's record lives
// for the rest of the process.
#pragma once

#include <cstdint>

struct texture_host;

// The game thread's present of one game image: the present path sets it
// (it queues the image on the render queue, or presents at once without a
// render thread, and runs the per-frame steps); without it nothing is shown.
extern void (*g_nvn_present_hook)(texture_host *texture);

enum { NVN_WINDOW_TEXTURES = 8 };

struct window_host {
  uint64_t textures[NVN_WINDOW_TEXTURES];  // the game's texture objects
  int32_t count;     // textures registered, 0..8
  int32_t active;    // textures acquire cycles over
  int32_t interval;  // present interval (stored and answered only)
  int32_t next;      // the index the next acquire hands out
  int32_t crop[4];   // x, y, width, height (stored and answered only)
};
