// The launcher's window: one undecorated GTK window holding a WebKit view
// that shows the page from the embedded assets. The page's calls arrive
// through a script message handler and go to dispatch_command; the page
// may also open the folder dialog and minimise, close, drag or maximise the
// window. Nothing else is callable, and only from the page's own address.
#pragma once

#include "gate_app.h"
#include "gate_config.h"

struct WindowOptions {
  // Lets a WebDriver session drive the window (the program was started by
  // WebKitWebDriver with --automation).
  bool automation = false;
};

// Runs the window until it is closed. Returns 0, or 1 after "launcher failed
// to start" when there is no display to open it on.
int window_shell_run(const AppRef &app, const ShellConfig &config, const WindowOptions &options);
