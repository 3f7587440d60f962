/*
 * Checks a setup request, then runs its steps on a detached worker thread that reports through the
 * shared setup state. start_setup claims the run by putting a running phase into that state, and
 * setup_worker ends it as idle or failed. The steps run one after another, the first error ending
 * the run. cancel_setup works from outside the worker: it sets a flag that stops the next step
 * from starting and takes away the child that the current step is waiting for.
 */
#include "gate_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "gate_folder.h"
#include "gate_lines.h"
#include "gate_proc.h"
#include "gate_steps.h"
#include "gate_text.h"
#include "gate_tools.h"

std::string gigabytes(uint64_t bytes) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e9);
  return buf;
}

// Returns the text of the first check that fails, or none. None also comes back when a setup is
// already running, so it does not prove that this call started one.
std::optional<std::string> start_setup(const AppRef &app_ref, bool code_only) {
  App &app = *app_ref;
  struct stat st;
  const std::string romfs = path_join(app.work, "extracted/romfs");
  // A code-only run needs the extracted RomFS of an installed layout. Without either the request
  // silently becomes a full setup, which then needs a game folder and the larger free space.
  code_only = code_only && app.packaged() && stat(romfs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);

  std::optional<std::string> game_dir;
  if (!code_only) {
    game_dir = resolve_game_dir(app);
    if (!game_dir) return std::string("Select your game folder first.");
    if (!app.packaged())
      if (auto refused = check_game_dir(*game_dir)) return refused;
  }
  if (app.work_error) return app.work_error;
  auto missing = missing_tools(app);
  if (!missing.empty()) {
    std::string list;
    for (const auto &m : missing) list += (list.empty() ? "" : ", ") + m;
    return "Missing build tools: " + list + ".";
  }
  uint64_t need = code_only ? SPACE_CODE_ONLY : SPACE_FULL_SETUP, free_bytes;
  // Only a known shortage stops the run: when the free space cannot be read, the setup goes ahead.
  if (app_free_space(app, app.work, free_bytes) && free_bytes < need)
    return "There is not enough free disk space on " + utf8_clean(mount_point_of(app.work)) +
           ". The build needs about " + gigabytes(need) + " GB and " + gigabytes(free_bytes) +
           " GB are free. Free some space, or move this folder to a drive with more room.";

  {
    // The running check and the new phase share one lock, so of two calls at once only one starts
    // a worker, and a status poll sees the run before its thread does anything.
    auto s = app.setup.lock();
    if (phase_running(s->phase)) return std::nullopt;
    *s = SetupState{};
    s->phase = code_only ? Phase::translate : app.packaged() ? Phase::files : Phase::runtime;
  }
  // The thread takes its own copy of the AppRef, as nothing joins it.
  std::thread(setup_worker, game_dir, app_ref).detach();
  return std::nullopt;
}

void setup_worker(std::optional<std::string> game_dir, AppRef app_ref) {
  App &app = *app_ref;
  try {
    cpu_set_t set;
    // Counts the processors this process may run on, which can be fewer than the machine has; 4
    // stands in when the call fails.
    int jobs = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (jobs <= 0) jobs = 4;

    std::optional<std::string> error;
    const std::string log_path = path_join(app.work, "setup.log");
    // The log is locked before it is emptied: a second launcher on this
    // folder must neither truncate the running setup's log nor start a
    // setup of its own beside it. The steps' output shares the lock, so it
    // holds until the last of them ends.
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      error = "The launcher cannot write to its folder (" + sys_error(errno) +
              "). Move the Vellmark Zazere folder somewhere you can write to, such as Documents.";
    } else if (flock(log_fd, LOCK_EX | LOCK_NB) != 0) {
      // errno is saved first because close may change it.
      const int e = errno;
      close(log_fd);
      log_fd = -1;
      error = e == EWOULDBLOCK ? verdict_message("busy")
                               : "The launcher cannot lock its setup log (" + sys_error(e) + ").";
    } else if (ftruncate(log_fd, 0) != 0) {
      error = "The launcher cannot write to its folder (" + sys_error(errno) +
              "). Move the Vellmark Zazere folder somewhere you can write to, such as Documents.";
    } else if (app.packaged()) {
      // No game folder here means that start_setup settled on a code-only run.
      Command cmd = runtime_command(app);
      if (game_dir)
        cmd.args = {"--setup", *game_dir};
      else
        cmd.args = {"--rebuild-code"};
      error = run_runtime_step(app, cmd, log_fd);
    } else {
      for (const CheckoutStep &step : checkout_steps(app, jobs)) {
        error = step.protocol ? run_runtime_step(app, step.cmd, log_fd, step.phase)
                              : run_checkout_step(app, step.phase, step.cmd, log_fd);
        if (error) break;
      }
    }
    if (log_fd >= 0) close(log_fd);

    // Looked up only after a failure; a text from here replaces the step's own error below.
    std::optional<std::string> full = error ? disk_full_text(app) : std::nullopt;
    // The runtime's answer is asked again after every run: a build that
    // failed or was stopped may leave the five files it is keyed on as they
    // were, yet it changes whether the build can be resumed.
    app.build_cache.lock()->filled = false;
    auto s = app.setup.lock();
    if (!error) {
      s->phase = Phase::idle;
    } else if (s->cancelled) {
      s->phase = Phase::idle;
      // A cancelled step comes back as an error too, but the player asked for it, so the run ends
      // idle with no message.
      s->error.clear();
    } else {
      s->phase = Phase::failed;
      s->error = full ? *full : *error;
    }
  } catch (const std::exception &) {
    // A broken lock: the record is not repaired; the worker only ends.
  }
}

void cancel_setup(App &app) {
  std::optional<StepProcess> child;
  {
    // Flag and child change under one lock. Taking the child out makes this call the one that
    // reaps it: wait_step then finds no child and stops, rather than polling a process id that is
    // already gone.
    auto s = app.setup.lock();
    s->cancelled = true;
    child = std::exchange(s->child, std::nullopt);
  }
  if (!child) return;
  // Done after the lock is released, so that status polls and the worker need not wait for the
  // processes to end.
  kill_tree(child->pid, child->group);
  ExitStatus st;
  proc_wait(child->pid, st);
}

// Walks with a list of folders still to do instead of recursion, so depth costs no stack. Folders
// and entries that cannot be opened or examined are skipped, which makes the count a lower bound.
uint64_t count_by_extension(const std::string &folder, const std::string &ext) {
  uint64_t count = 0;
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<std::string> todo{folder};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    // The starting folder may itself be a link; below it, a folder swapped for a link since it was
    // listed is refused.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir == folder ? 0 : O_NOFOLLOW));
    if (fd < 0) continue;
    struct stat ds;
    if (fstat(fd, &ds) != 0 || !visited.insert({ds.st_dev, ds.st_ino}).second) {
      close(fd);
      continue;
    }
    DIR *d = fdopendir(fd);
    if (!d) {
      close(fd);
      continue;
    }
    while (dirent *de = readdir(d)) {
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        todo.push_back(path_join(dir, name));
        continue;
      }
      // Only the last dot counts: "a.tar.gz" has the extension "gz", while ".cpp" and "Makefile"
      // have none.
      size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      std::string e = name.substr(dot + 1);
      if (utf8_valid(e) && e == ext) count++;
    }
    closedir(d);
  }
  return count;
}
