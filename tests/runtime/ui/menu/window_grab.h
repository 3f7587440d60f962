// The game window on the private X server as the player sees it: where it
// sits on the screen (xdotool) and its 1280 x 720 pixels read back from the
// server (ffmpeg's x11grab), for runs in which the game presents nothing
// the host script could capture (a name entry waiting) or that are driven
// from outside.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/xvfb.h"

namespace window_grab {

inline bool sh(const std::string &cmd) { return system(cmd.c_str()) == 0; }

// The game window's top-left corner on the X screen (a file goes to `dir`).
inline bool corner(const std::string &dir, int *x, int *y) {
  const std::string geo = dir + "/geometry.txt";
  if (!sh("DISPLAY=" + xvfb_display() + " xdotool search --sync --name 'Vellmark Zazere' getwindowgeometry --shell > '" +
          geo + "'"))
    return false;
  std::ifstream f(geo);
  std::string line;
  *x = *y = -1;
  while (std::getline(f, line)) {
    if (line.rfind("X=", 0) == 0) *x = atoi(line.c_str() + 2);
    if (line.rfind("Y=", 0) == 0) *y = atoi(line.c_str() + 2);
  }
  return *x >= 0 && *y >= 0;
}

// The window's 1280 x 720 pixels from the X server, as dir/name.png.
inline bool grab(const std::string &dir, int x, int y, const char *name) {
  char cmd[512];
  snprintf(cmd, sizeof cmd,
           "ffmpeg -loglevel error -y -f x11grab -video_size 1280x720 -i '%s+%d,%d' -frames:v 1 '%s/%s.png'",
           xvfb_display().c_str(), x, y, dir.c_str(), name);
  return sh(cmd);
}

}  // namespace window_grab
