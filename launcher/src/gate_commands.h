// The eight page commands and the one handler that the window's shell calls
// for every call from the page. The shell owns the transport; it hands each
// call here with its JSON arguments and a way to answer it exactly once.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gate_app.h"

struct PageCall {
  std::string name;
  nlohmann::json args;
  // ok: `json` is the answer (JSON text); otherwise `json` is the rejection,
  // a JSON string with the text the page shows.
  std::function<void(bool ok, const std::string &json)> answer;
};

// Runs a task off the UI thread (the shell's task pool).
using TaskRunner = std::function<void(std::function<void()>)>;

// False for a name that is none of the eight (the call is not answered; the
// shell answers it with its own error).
bool dispatch_command(const AppRef &app, PageCall call, const TaskRunner &tasks);

// Opens a path with the desktop's opener (xdg-open) without waiting for it;
// when the opener ends with an error (nothing can show the path), the
// status record's next notice says so.
std::optional<std::string> open_path(const AppRef &app, const std::string &which);
void dismiss_crash(App &app);
