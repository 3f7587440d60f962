// vellgate: the launcher. Until the window's shell is in place the page's
// calls come as JSON lines on standard input.
#include <unistd.h>

#include "gate_line_shell.h"
#include "gate_start.h"

int main() {
  return launcher_main([](const AppRef &app) { return line_shell_run(app, STDIN_FILENO, STDOUT_FILENO); });
}
