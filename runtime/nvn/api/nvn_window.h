// NVN windows and the present entry points.
//
// The game renders into a small ring of its own textures that it registers
// with a window, acquires one per frame and presents it. There is no
// swapchain behind the window: acquiring hands out the window's textures in
// turn at once, and presenting passes the texture's record to the back end,
// which queues the present on the render queue. A window's record lives for
// the rest of the process.
#pragma once

#include <cstdint>

enum { NVN_WINDOW_TEXTURES = 8 };

struct window_host {
  uint64_t textures[NVN_WINDOW_TEXTURES];  // the game's texture objects
  int32_t count;     // textures registered, 0..8
  int32_t active;    // textures acquire cycles over
  int32_t interval;  // present interval (stored and answered only)
  int32_t next;      // the index the next acquire hands out
  int32_t crop[4];   // x, y, width, height (stored and answered only)
};
