/*
 * Routes each named page call to its handler and turns the outcome into a JSON answer.
 * dispatch_command hands status and set_game_dir to the task runner and runs the other commands on
 * the calling thread; guarded_run wraps them all, so a thrown bad_args or lock_broken becomes a
 * rejection. Handlers that can fail return an optional error text, which answer_result maps to a
 * rejection or to null. open_path starts the opener and leaves its ending to a detached thread,
 * which reports through open_note.
 */
#include "gate_commands.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "gate_folder.h"
#include "gate_play.h"
#include "gate_proc.h"
#include "gate_settings.h"
#include "gate_setup.h"
#include "gate_status.h"
#include "gate_text.h"

namespace {

// Cleaned first because dump() throws on invalid UTF-8, and error texts can carry raw path bytes.
std::string json_text(const std::string &s) { return nlohmann::json(utf8_clean(s)).dump(); }

struct bad_args : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string string_arg(const PageCall &call, const char *key) {
  if (!call.args.is_object()) throw bad_args("invalid arguments for command " + call.name + ": not an object");
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string())
    throw bad_args("invalid arguments for command " + call.name + ": \"" + key + "\" must be a string");
  return it->get<std::string>();
}

// A missing key and a JSON null both give nullopt, so the caller's default applies; the string
// "true" is refused, not converted.
std::optional<bool> optional_bool_arg(const PageCall &call, const char *key) {
  if (!call.args.is_object()) throw bad_args("invalid arguments for command " + call.name + ": not an object");
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean())
    throw bad_args("invalid arguments for command " + call.name + ": \"" + key + "\" must be a boolean");
  return it->get<bool>();
}

void answer_result(const PageCall &call, const std::optional<std::string> &error) {
  if (error)
    call.answer(false, json_text(*error));
  else
    call.answer(true, "null");
}

// Runs a handler; a broken lock or a bad argument rejects the call.
template <class F>
void guarded_run(const PageCall &call, F &&f) {
  // The argument checks throw from inside f, so a bad argument ends the handler before it changes
  // anything and still gets the call answered.
  try {
    f();
  } catch (const std::exception &e) {
    call.answer(false, json_text(e.what()));
  }
}

}  // namespace

bool dispatch_command(const AppRef &app, PageCall call, const TaskRunner &tasks) {
  const std::string &n = call.name;
  if (n == "status") {
    // The task may run after this function has returned, so it copies app and call; the commands
    // that run at once can capture by reference.
    tasks([app, call] { guarded_run(call, [&] { call.answer(true, status_json(build_status(*app))); }); });
  } else if (n == "set_game_dir") {
    tasks([app, call] {
      guarded_run(call, [&] {
        std::string path = string_arg(call, "path");
        answer_result(call, apply_game_dir(*app, path));
      });
    });
  } else if (n == "start_setup") {
    guarded_run(call, [&] {
      bool code_only = optional_bool_arg(call, "codeOnly").value_or(false);
      answer_result(call, start_setup(app, code_only));
    });
  } else if (n == "cancel_setup") {
    guarded_run(call, [&] {
      cancel_setup(*app);
      call.answer(true, "null");
    });
  } else if (n == "play") {
    guarded_run(call, [&] { answer_result(call, play(*app)); });
  } else if (n == "set_setting") {
    guarded_run(call, [&] {
      std::string key = string_arg(call, "key"), value = string_arg(call, "value");
      answer_result(call, set_setting(*app, key, value));
    });
  } else if (n == "open_path") {
    guarded_run(call, [&] {
      std::string which = string_arg(call, "which");
      answer_result(call, open_path(app, which));
    });
  } else if (n == "dismiss_crash") {
    guarded_run(call, [&] {
      dismiss_crash(*app);
      call.answer(true, "null");
    });
  } else {
    return false;
  }
  return true;
}

std::optional<std::string> open_path(const AppRef &ref, const std::string &which) {
  App &app = *ref;
  std::string path;
  if (which == "work") {
    path = app.work;
  } else if (which == "game_log") {
    path = path_join(app.work, "game.log");
  } else if (which == "setup_log") {
    path = path_join(app.work, "setup.log");
  } else if (which == "crash_log") {
    // The lock lives just for this branch and is released before the stat and the spawn below. The
    // stored log is a file name relative to the work folder.
    auto crash = app.crash.lock();
    if (!*crash) return std::string("There is no crash log.");
    path = path_join(app.work, (*crash)->log);
  } else {
    return std::string("Unknown path.");
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return utf8_clean(path) + " does not exist yet.";
  Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {path};
  cmd.group = ProcGroup::own_session;
  Spawned sp;
  if (int e = proc_spawn(cmd, sp)) return sys_error(e);
  // Not waited for by the command (the opener may stay as long as what it
  // opened); a small thread reaps it, so that no zombie stays behind, and
  // keeps its complaint for the page when it could open nothing.
  std::weak_ptr<App> weak = ref;
  // Holds App weakly, so that an opener that stays long doesn't keep it alive; the pid and the
  // cleaned path are copied because open_path may return first.
  std::thread([pid = sp.pid, weak, shown = utf8_clean(path)] {
    ExitStatus es;
    // Exit code 0 leaves the note untouched, and so does a failed wait; code 4 would put
    // "(xdg-open ended with code 4)" in it.
    if (!proc_wait(pid, es) || (!es.signaled && es.code == 0)) return;
    const std::string how = es.signaled ? "was stopped by signal " + std::to_string(es.code)
                                        : "ended with code " + std::to_string(es.code);
    try {
      if (AppRef app = weak.lock())
        *app->open_note.lock() = shown + " did not open: no program on this system opened it (xdg-open " + how + ").";
    } catch (const lock_broken &) {
      // Nobody can read the note any more.
    }
  }).detach();
  return std::nullopt;
}

// The temporary lock lasts to the end of the statement, so the reset happens under it; with no
// crash stored it does nothing.
void dismiss_crash(App &app) { app.crash.lock()->reset(); }
