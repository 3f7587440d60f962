#include "gate_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "gate_build_state.h"
#include "gate_crash.h"
#include "gate_folder.h"
#include "gate_proc.h"
#include "gate_settings.h"
#include "gate_setup.h"
#include "gate_text.h"
#include "gate_tools.h"

bool game_at_start_screen(const std::string &log_path, long block) {
  // The lines the runtime writes when its start screen opens and when PLAY
  // leaves it (each at the start of a line).
  static const std::string entered = "\n[launcher] start screen: ", left = "\n[launcher] PLAY\n";
  const int fd = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t end = lseek(fd, 0, SEEK_END);
  // Blocks from the end, each read with a margin into the one after it so
  // no line is cut between two; the start screen writes little, so the
  // newest of the two lines is near the end.
  const off_t step = block > 0 ? off_t(block) : 1, limit = 16 * step;
  bool at = false;
  std::string buf;
  for (off_t hi = end; hi > 0 && end - hi < limit;) {
    const off_t lo = hi > step ? hi - step : 0;
    const off_t want = std::min<off_t>(end, hi + off_t(left.size() + entered.size())) - lo;
    buf.assign(size_t(want) + 1, '\n');  // a line feed before the file's first byte
    ssize_t got = pread(fd, &buf[1], size_t(want), lo);
    if (got <= 0) break;
    buf.resize(size_t(got) + 1);
    if (lo > 0) buf.erase(0, 1);
    const size_t e = buf.rfind(entered), l = buf.rfind(left);
    if (e != std::string::npos || l != std::string::npos) {
      at = e != std::string::npos && (l == std::string::npos || e > l);
      break;
    }
    hi = lo;
  }
  close(fd);
  return at;
}

Status build_status(App &app) {
  Status st;
  Phase first;
  {
    auto s = app.setup.lock();
    first = s->phase;
  }
  if (!phase_running(first)) {
    bool stopped = false;
    BuildState b = build_state(app, &stopped);
    st.built = b == BuildState::ready;
    st.rebuild = b == BuildState::build;
    st.resumable = st.rebuild && stopped;
  }

  std::optional<std::string> found = resolve_game_dir(app);
  if (found) {
    char buf[PATH_MAX];
    st.game_dir = realpath(found->c_str(), buf) ? std::string(buf) : *found;
  }
  if (!app.packaged() && found) st.game_error = check_game_dir(*found);
  // A refused pick is about the folder that was offered, not the one in use:
  // set_game_dir's answer already told the player, and a folder in use stays
  // as playable and buildable as it was. Only with no folder in use is the
  // note what is wrong with the game folder.
  if (!st.game_error && !found) {
    auto note = app.folder_note.lock();
    if (!note->empty()) st.game_error = *note;
  }

  {
    auto game = app.game.lock();
    if (*game) {
      uint64_t seconds = (mono_ns() - (*game)->start_ns) / 1000000000ull;
      ExitStatus es;
      PollResult r = proc_poll((*game)->pid, es);
      if (r == PollResult::running) {
        st.running = true;
        st.start_screen = game_at_start_screen(path_join(app.work, "game.log"));
      } else {
        if (r == PollResult::ended) detect_crash(app, es, seconds);
        game->reset();
      }
    }
  }

  {
    auto note = app.open_note.lock();
    if (!note->empty()) st.notice = std::move(*note);
    note->clear();
  }

  {
    auto s = app.setup.lock();
    // In both layouts the runtime's own lines carry the progress; a
    // checkout's set-up and runtime build report none.
    st.progress = s->progress;
    st.work = app.work;
    st.tools_missing = missing_tools(app);
    st.work_error = app.work_error;
    st.phase = s->phase;
    st.detail = s->detail;
    st.error = s->error;
    std::vector<std::string> keys(std::begin(LAUNCHER_SETTING_KEYS), std::end(LAUNCHER_SETTING_KEYS));
    st.settings = read_settings(settings_text(app), keys);
    st.crash = *app.crash.lock();
    st.packaged = app.packaged();
  }
  return st;
}

namespace {

std::string jstr(const std::string &s) { return nlohmann::json(utf8_clean(s)).dump(); }

std::string jopt(const std::optional<std::string> &s) { return s ? jstr(*s) : "null"; }

}  // namespace

std::string status_json(const Status &st) {
  std::string o = "{";
  auto key = [&](const char *k) {
    if (o.size() > 1) o += ',';
    o += '"';
    o += k;
    o += "\":";
  };
  key("work");
  o += jstr(st.work);
  key("game_dir");
  o += jopt(st.game_dir);
  key("game_error");
  o += jopt(st.game_error);
  key("tools_missing");
  o += '[';
  for (size_t i = 0; i < st.tools_missing.size(); i++) o += (i ? "," : "") + jstr(st.tools_missing[i]);
  o += ']';
  key("work_error");
  o += jopt(st.work_error);
  key("built");
  o += st.built ? "true" : "false";
  key("rebuild");
  o += st.rebuild ? "true" : "false";
  key("running");
  o += st.running ? "true" : "false";
  key("phase");
  o += jstr(phase_name(st.phase));
  key("progress");
  o += st.progress ? float_json(*st.progress) : "null";
  key("detail");
  o += jopt(st.detail);
  key("error");
  o += jstr(st.error);
  key("settings");
  o += '[';
  for (size_t i = 0; i < st.settings.size(); i++)
    o += (i ? ",[" : "[") + jstr(st.settings[i].first) + "," + jstr(st.settings[i].second) + "]";
  o += ']';
  key("crash");
  o += st.crash ? "{\"reason\":" + jstr(st.crash->reason) + ",\"log\":" + jstr(st.crash->log) + "}" : "null";
  key("packaged");
  o += st.packaged ? "true" : "false";
  key("resumable");
  o += st.resumable ? "true" : "false";
  key("start_screen");
  o += st.start_screen ? "true" : "false";
  key("notice");
  o += jopt(st.notice);
  o += '}';
  return o;
}
