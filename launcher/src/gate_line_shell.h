// A shell without a window: page calls arrive as JSON lines on a descriptor
// and answers leave as JSON lines on another. It serves the core's test
// entry point and scripted use; the window's shell takes its place in the
// launcher program.
//
//   in:  {"id": 7, "cmd": "set_game_dir", "args": {"path": "/games/x"}}
//   out: {"id":7,"ok":false,"value":"..."}
//
// The end of the input closes the shell, as closing the window would; it
// returns once every task it started has answered.
#pragma once

#include "gate_app.h"

int line_shell_run(const AppRef &app, int in_fd, int out_fd);
