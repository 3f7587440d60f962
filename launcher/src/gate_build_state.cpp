/*
 * Turns the runtime's printed answer into a BuildState and remembers it with the modification
 * times it belongs to. build_state compares a fresh fingerprint with the cached one and starts the
 * runtime when they differ or nothing is cached yet; the two text functions then pick the answer
 * and the resumable flag from its output.
 */
#include "gate_build_state.h"

#include <sys/stat.h>

#include "gate_proc.h"
#include "gate_steps.h"
#include "gate_text.h"

BuildFingerprint build_fingerprint(const App &app) {
  const std::string lib = game_library_path(app);
  const std::string paths[5] = {runtime_exe_path(app), lib, lib + ".id", path_join(app.work, "extracted/romfs"),
                                path_join(app.work, "extracted/romfs.bin")};
  BuildFingerprint fp;
  for (int i = 0; i < 5; i++) {
    struct stat st;
    if (stat(paths[i].c_str(), &st) == 0) {
      fp.entry[i].present = true;
      fp.entry[i].modified = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                             static_cast<uint64_t>(st.st_mtim.tv_nsec);
    }
  }
  return fp;
}

std::optional<std::string> status_answer(std::string_view output) {
  for (auto line : text_lines(output)) {
    std::string_view t = trim_unicode(line);
    if (t == "ready" || t == "build" || t == "none") return std::string(t);
  }
  return std::nullopt;
}

bool status_resumable(std::string_view output) {
  if (status_answer(output) != "build") return false;
  for (auto line : text_lines(output))
    if (trim_unicode(line) == "resumable") return true;
  return false;
}

BuildState build_state(App &app, bool *resumable) {
  if (resumable) *resumable = false;
  if (app.work_error) return BuildState::none;
  // Taken before the runtime is asked: a file that changes during the query leaves the older times
  // in the cache, so the next call asks again.
  BuildFingerprint fp = build_fingerprint(app);
  // Held through the query, so callers arriving together wait and share one answer.
  auto cache = app.build_cache.lock();
  if (cache->filled && cache->fingerprint == fp) {
    if (resumable) *resumable = cache->resumable;
    return cache->state;
  }
  Command cmd = runtime_command(app);
  cmd.args = {"--status"};
  std::string out;
  ExitStatus st;
  // A runtime that can't be run counts as none, and that is cached too until a fingerprint entry
  // changes.
  BuildState state = BuildState::none;
  bool stopped = false;
  if (proc_capture(cmd, out, st) == 0) {
    const std::string text = utf8_clean(out);
    auto answer = status_answer(text);
    if (answer == "ready")
      state = BuildState::ready;
    else if (answer == "build")
      state = BuildState::build;
    stopped = status_resumable(text);
  }
  *cache = BuildCache{true, fp, state, stopped};
  if (resumable) *resumable = stopped;
  return state;
}
