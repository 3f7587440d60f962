/*
 * Both calls share one display connection, opened on first use, and one error count. Each holds
 * the lock throughout, zeroes the count, sends its request and syncs, so the count then tells
 * whether that request failed.
 */
#include "vk_window_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

namespace {

std::mutex g_x_lock;
Display *g_x = nullptr;
int g_x_errors = 0;

// A read of an unmapped window is a protocol error, which must not end the
// process the way Xlib's default handler does.
int note_error(Display *, XErrorEvent *) {
  g_x_errors++;
  return 0;
}

Display *x(void) {
  // A failed open leaves the pointer null, so the next call tries again.
  if (!g_x) {
    g_x = XOpenDisplay(nullptr);
    if (g_x) XSetErrorHandler(note_error);
  }
  return g_x;
}

// Scales a masked field to 0..255, rounding down: mask 0xF800 shifts by 11 to 0x1F, so pixel
// 0x8000 gives 16 * 255 / 31 = 131.
uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    shift++;
  }
  return uint8_t(((pixel >> shift) & mask) * 255 / mask);
}

}  // namespace

bool x11_set_mapped(unsigned long xid, bool mapped) {
  std::lock_guard<std::mutex> hold(g_x_lock);
  Display *d = x();
  if (!d) return false;
  g_x_errors = 0;
  if (mapped)
    XMapWindow(d, xid);
  else
    XUnmapWindow(d, xid);
  // Xlib buffers requests and errors arrive later, so the count is complete only after this round
  // trip.
  XSync(d, False);
  return g_x_errors == 0;
}

bool x11_pixel(unsigned long xid, int px, int py, uint8_t rgb[3]) {
  std::lock_guard<std::mutex> hold(g_x_lock);
  Display *d = x();
  if (!d) return false;
  g_x_errors = 0;
  XImage *im = XGetImage(d, xid, px, py, 1, 1, AllPlanes, ZPixmap);
  XSync(d, False);
  if (!im || g_x_errors) {
    if (im) XDestroyImage(im);
    return false;
  }
  const unsigned long p = XGetPixel(im, 0, 0);
  rgb[0] = channel(p, im->red_mask);
  rgb[1] = channel(p, im->green_mask);
  rgb[2] = channel(p, im->blue_mask);
  XDestroyImage(im);
  return true;
}
