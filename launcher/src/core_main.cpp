// vellgate-core: the launcher's core without a window, driven by JSON lines
// on standard input (see gate_line_shell.h). Tests and scripts use it.
#include <unistd.h>

#include "gate_line_shell.h"
#include "gate_start.h"

int main() {
  return launcher_main([](const AppRef &app) { return line_shell_run(app, STDIN_FILENO, STDOUT_FILENO); });
}
