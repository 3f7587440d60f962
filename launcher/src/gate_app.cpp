#include "gate_app.h"

#include "gate_text.h"

const char *phase_name(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::runtime: return "runtime";
    case Phase::files: return "files";
    case Phase::translate: return "translate";
    case Phase::compile: return "compile";
    case Phase::failed: return "failed";
  }
  return "idle";
}

std::string runtime_exe_path(const App &app) {
  // A checkout builds the runtime into a tree of the work folder's own.
  return path_join(app.work, app.packaged() ? "vellrun" : "build/runtime/vellrun");
}

std::string game_library_path(const App &app) {
  // The runtime's code-only build installs it beside the game files in both
  // layouts.
  return path_join(app.work, "extracted/corvgame.dll");
}
