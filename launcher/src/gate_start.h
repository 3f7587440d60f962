// The launcher's start: which layout it runs in, its work folder and whether
// that folder can be used, the shared App, and the shell that shows the page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "gate_app.h"

// Reads an environment variable; none when unset (or not valid UTF-8).
using EnvReader = std::function<std::optional<std::string>(const char *)>;
EnvReader process_env();

std::optional<std::string> find_repo(const std::string &start, const EnvReader &env);

struct StartState {
  std::string work;
  Layout layout;
  std::optional<std::string> work_error;
};

// Steps 1 to 6 of the start for the launcher's own executable path.
StartState launcher_start(const std::string &exe_path, const EnvReader &env);

// The shell runs the window (or another transport for the page's calls)
// until it closes, handing each call to dispatch_command.
using Shell = std::function<int(const AppRef &)>;

// The program's entry: start, run the shell, and end every setup process
// still running when the shell returns. Returns the shell's exit code.
int launcher_main(const Shell &shell);
