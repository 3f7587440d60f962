#include "gate_play.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "gate_build_state.h"
#include "gate_proc.h"
#include "gate_steps.h"
#include "gate_text.h"

std::optional<std::string> play(App &app) {
  auto game = app.game.lock();
  if (*game) {
    ExitStatus st;
    if (proc_poll((*game)->pid, st) == PollResult::running) return std::nullopt;
  }
  if (build_state(app) != BuildState::ready)
    return std::string("The game code was not built by this version of the program. Open Set up and build it again.");
  app.crash.lock()->reset();

  // One open file description for both streams: the runtime's log lines on
  // standard error and anything on standard output share one offset, so
  // neither overwrites the other (least of all the last, fatal line).
  const std::string log_path = path_join(app.work, "game.log");
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return sys_error(errno);
  Command cmd = runtime_command(app);
  cmd.args = {"extracted", "--play"};
  cmd.env.emplace_back("CORVHOST_GAME_LIB", game_library_path(app));
  cmd.in.kind = StreamKind::null;
  cmd.out = Stream{StreamKind::fd, log_fd};
  cmd.err = Stream{StreamKind::fd, log_fd};
  cmd.group = ProcGroup::own_session;
  Spawned sp;
  int e = proc_spawn(cmd, sp);
  close(log_fd);
  if (e) return "Could not start the game: " + sys_error(e);
  *game = GameRun{sp.pid, mono_ns()};
  return std::nullopt;
}
