// vellgate: the launcher. Its page runs in a window of its own; the page's
// calls reach the core through the window's shell. The one switch,
// --automation, is WebKitWebDriver's: a WebDriver session may then drive
// the window.
#include <cstring>

#include "gate_config.h"
#include "gate_start.h"
#include "gate_window.h"

int main(int argc, char **argv) {
  WindowOptions options;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--automation") == 0) options.automation = true;
  return launcher_main([&](const AppRef &app) {
    ShellConfig config = build_shell_config();
    return window_shell_run(app, config, options);
  });
}
