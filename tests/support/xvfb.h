// A private X server for tests that open windows: Xvfb on a display number
// it picks itself (-displayfd), so tests running in parallel never share or
// race for one. DISPLAY points at it for the test process and every child it
// starts, WAYLAND_DISPLAY is removed, and Vulkan is pointed at lavapipe
// unless VK_ICD_FILENAMES is already set. The server is killed when the
// process exits.
//
//   std::string err;
//   ASSERT_TRUE(xvfb_start(err)) << err;
#pragma once

#include <string>

// Starts the server once per process (later calls return true at once).
// `screen` is Xvfb's screen geometry.
bool xvfb_start(std::string &error, const char *screen = "1920x1080x24");
// The display it serves (":N"), empty before a start.
const std::string &xvfb_display(void);
