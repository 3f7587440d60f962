// The runtime and build runs of the launcher: how each command is composed,
// how a setup step is started so that a cancel always reaches it, how its
// end is awaited, how the runtime's lines are read during a setup, and what
// goes into setup.log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gate_app.h"
#include "gate_proc.h"

// The runtime in the work folder, with the layout's environment: in the
// installed layout the data root is the work folder.
Command runtime_command(const App &app);
Command romfs_step_command(const App &app);
// A script of the checkout (scripts/setup, scripts/build) with its jobs.
Command checkout_script_command(const App &app, const std::string &script, const std::vector<std::string> &args,
                                int jobs);
// The checkout's steps in order, each with the phase it shows: set-up,
// runtime build, RomFS check, the runtime's code-only build (whose lines
// move the phase on: `protocol`).
struct CheckoutStep {
  Phase phase;
  Command cmd;
  bool protocol = false;
};
std::vector<CheckoutStep> checkout_steps(const App &app, int jobs);

// The work folder relative to the checkout ("../work/zpk"), or the work
// folder as given when the two share no first component.
std::string work_relative_to_repo(const std::string &repo, const std::string &work);

// Starts a setup step under the setup lock: "Cancelled." when a cancel came
// first, "<quoted command>: <error>" when it cannot start. On success the
// step is the record's child and `pipe` holds its output's read end (or -1).
std::optional<std::string> spawn_step(App &app, Phase phase, Command cmd, int &pipe);
std::optional<std::string> wait_step(App &app);
// A runtime run whose line protocol moves the phase; it shows `first` until
// its first phase line.
std::optional<std::string> run_runtime_step(App &app, Command cmd, int log_fd, Phase first = Phase::files);
std::optional<std::string> run_checkout_step(App &app, Phase phase, Command cmd, int log_fd);
