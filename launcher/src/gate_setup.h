// The launcher's road for "set up the game": the checks before a run, one
// worker thread per run that drives the runtime (installed layout) or the
// four build steps (source checkout), and the cancel that ends the running
// step together with every process it started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gate_app.h"

std::optional<std::string> start_setup(const AppRef &app, bool code_only);
void cancel_setup(App &app);
void setup_worker(std::optional<std::string> game_dir, AppRef app);

// Files under the folder whose extension is exactly `ext`. Links are not
// followed, and a folder met twice (same device and inode) is walked once.
uint64_t count_by_extension(const std::string &folder, const std::string &ext);

// Formats bytes as decimal gigabytes with one decimal ("6.5").
std::string gigabytes(uint64_t bytes);
