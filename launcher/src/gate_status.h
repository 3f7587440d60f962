// The status record: everything the page knows of the launcher, gathered on
// every poll. It is also where the end of a started game is noticed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gate_app.h"

struct Status {
  std::string work;
  std::optional<std::string> game_dir;
  std::optional<std::string> game_error;
  std::vector<std::string> tools_missing;
  std::optional<std::string> work_error;
  bool built = false;
  bool rebuild = false;
  bool running = false;
  Phase phase = Phase::idle;
  std::optional<float> progress;
  std::optional<std::string> detail;
  std::string error;
  std::vector<std::pair<std::string, std::string>> settings;
  std::optional<Crash> crash;
  bool packaged = false;
  // With rebuild: the last setup was stopped during its build, which the
  // next one resumes; without it the game code is of another version.
  // Last, so that a reader of the first 15 keys reads the record as before.
  bool resumable = false;
  // With running: the game went back to the runtime's own start screen
  // (its menu's "Return to Launcher") and waits there for its PLAY or QUIT.
  bool start_screen = false;
  // Something the page did not get as a command's answer, told once: a path
  // that open_path started that nothing could open.
  std::optional<std::string> notice;
};

Status build_status(App &app);

// Whether the runtime writing the game log `log_path` is at its own start
// screen: the log's last start-screen entry line comes after its last PLAY.
// Read from the end in blocks of `block` bytes (at most 16 of them); a log
// without either line there is a game that runs. Tests and the fuzz target
// pick small blocks so that lines fall across their boundaries.
bool game_at_start_screen(const std::string &log_path, long block = 65536);

// The record as compact JSON with its 18 keys in their fixed order; every
// text is made valid UTF-8 first.
std::string status_json(const Status &status);
