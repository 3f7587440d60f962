// What the X server itself does with a test's window, through a connection
// of the test's own: map and unmap it (what a window manager does when it
// restores or minimises a window), and read a pixel of what the server
// shows in it. Kept apart from the window tests because Xlib's names
// (Window, None, Status) would clash with theirs.
#pragma once

#include <cstdint>

// Maps or unmaps the window with this X id and waits until the server has
// handled the request.
bool x11_set_mapped(unsigned long xid, bool mapped);
// The red, green and blue bytes the server shows at (x, y) of the window;
// false while it cannot be read (unmapped, or outside the screen).
bool x11_pixel(unsigned long xid, int x, int y, uint8_t rgb[3]);
