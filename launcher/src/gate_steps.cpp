/*
 * Builds the commands of a setup and runs them one at a time, with their output going to the setup
 * log. Both runners write a heading to the log, start the process through spawn_step and end in
 * wait_step; run_runtime_step also reads the runtime's standard output line by line and turns it
 * into phase, progress and a failure word. The child recorded in the setup state is the link to
 * cancel_setup, so it is read and changed only under the setup lock.
 */
#include "gate_steps.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "gate_lines.h"
#include "gate_text.h"
#include "gate_tools.h"

namespace {

// Continues after short writes and interrupted calls. Any other error drops the rest without a
// report, so a heading that cannot be written does not fail the step.
void write_all(int fd, const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// "/a//b/./c" becomes "/", "a", "b", "c". A ".." is kept as a part of its own and not resolved.
std::vector<std::string> components(const std::string &p) {
  std::vector<std::string> c;
  if (!p.empty() && p[0] == '/') c.push_back("/");
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    std::string part = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!part.empty() && part != ".") c.push_back(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return c;
}

// Every step gets no input to wait for and a process group of its own, which lets a cancel reach
// the processes it started.
Command setup_step(Command cmd) {
  cmd.in.kind = StreamKind::null;
  cmd.group = ProcGroup::own_group;
  cmd.parent_death = true;
  return cmd;
}

}  // namespace

// Leaves the arguments empty; each caller adds those of its own step.
Command runtime_command(const App &app) {
  Command cmd;
  cmd.program = runtime_exe_path(app);
  cmd.cwd = app.work;
  // The work folder is the data root in both layouts: "extracted" is found
  // there, and a checkout's code-only build works on it.
  cmd.env.emplace_back("CORVHOST_DATA_ROOT", app.work);
  return cmd;
}

Command romfs_step_command(const App &app) {
  Command cmd = runtime_command(app);
  cmd.args = {"extracted", "--build-romfs"};
  return cmd;
}

Command checkout_script_command(const App &app, const std::string &script, const std::vector<std::string> &args,
                                int jobs) {
  Command cmd;
  cmd.program = path_join(app.layout.repo, "scripts/" + script);
  cmd.cwd = app.layout.repo;
  cmd.args = args;
  cmd.env.emplace_back("VELL_JOBS", std::to_string(jobs));
  return cmd;
}

std::vector<CheckoutStep> checkout_steps(const App &app, int jobs) {
  // The checkout's own road to a runtime: its dependency set-up (which does
  // nothing when it has run before), then its CMake build of the runtime and
  // what the runtime's code build takes from beside it, into a build tree of
  // the work folder. The runtime then checks the game's RomFS and builds the
  // game code itself, reporting its phases as in the installed layout.
  Command build = checkout_script_command(
      app, "build", {"--target", "vellrun", "--target", "corvgen_standin", "--target", "gamelib_src"}, jobs);
  build.env.emplace_back("VELL_BUILD_DIR", path_join(app.work, "build"));
  Command code = runtime_command(app);
  code.args = {"--rebuild-code"};
  // The order matters, as each step uses what the ones before it left. The trailing true marks the
  // last step as one that reports progress, which setup_worker therefore hands to
  // run_runtime_step.
  return {{Phase::runtime, checkout_script_command(app, "setup", {}, jobs)},
          {Phase::runtime, build},
          {Phase::files, romfs_step_command(app)},
          {Phase::translate, code, true}};
}

// For the repo /src/zpk and the work folder /src/work/zpk the common part is "/", "src", which
// leaves one ".." and then "work/zpk": "../work/zpk". Only the repo's links are resolved here, and
// equal paths give an empty text.
std::string work_relative_to_repo(const std::string &repo, const std::string &work) {
  char buf[PATH_MAX];
  std::string r = realpath(repo.c_str(), buf) ? std::string(buf) : repo;
  auto rc = components(utf8_clean(r)), wc = components(utf8_clean(work));
  // Without a common first part, such as one absolute and one relative path, no relative form can
  // be built, so the work path is returned unchanged.
  if (rc.empty() != wc.empty() || (!rc.empty() && rc[0] != wc[0])) return work;
  size_t i = 0;
  while (i < rc.size() && i < wc.size() && rc[i] == wc[i]) i++;
  std::string out;
  auto add = [&](const std::string &part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  for (size_t k = i; k < rc.size(); k++) add("..");
  for (size_t k = i; k < wc.size(); k++) add(wc[k]);
  return out;
}

// The lock is held from the cancel check until the child is recorded. A cancel thus comes either
// before, and nothing starts, or after, and finds a child to kill; in between, a process could
// slip past it.
std::optional<std::string> spawn_step(App &app, Phase phase, Command cmd, int &pipe) {
  pipe = -1;
  auto s = app.setup.lock();
  if (s->cancelled) return std::string("Cancelled.");
  cmd = setup_step(std::move(cmd));
  Spawned sp;
  if (int e = proc_spawn(cmd, sp)) return quoted_form(cmd) + ": " + sys_error(e);
  s->phase = phase;
  // The step leads its own group, so its process id is the group id as well.
  s->child = StepProcess{sp.pid, sp.pid};
  pipe = sp.out_pipe;
  return std::nullopt;
}

// Polls instead of blocking, because the lock must be free between two looks for cancel_setup to
// take the child.
std::optional<std::string> wait_step(App &app) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto s = app.setup.lock();
    if (!s->child) return std::string("Cancelled.");
    ExitStatus st;
    PollResult r = proc_poll(s->child->pid, st);
    if (r == PollResult::running) continue;
    // ECHILD means there is no such child left to ask, so its exit status is lost and the step
    // counts as failed; other poll errors are tried again.
    if (r == PollResult::failed && errno != ECHILD) continue;
    s->child.reset();
    if (r == PollResult::ended && !st.signaled && st.code == 0) return std::nullopt;
    return std::string("A build step failed. Open the setup log for the details.");
  }
}

namespace {

// The setup log from `start` on (at most a megabyte), read through a
// descriptor of its own: the log's is open for writing only.
std::string step_log(int log_fd, off_t start) {
  std::string text;
  if (start < 0) return text;
  const std::string self = "/proc/self/fd/" + std::to_string(log_fd);
  const int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  ssize_t n;
  // pread leaves file positions alone. The size is tested before each append, so the text can pass
  // the megabyte by less than one buffer.
  for (off_t at = start; (n = pread(fd, buf, sizeof buf, at)) > 0 && text.size() < (1u << 20); at += n)
    text.append(buf, size_t(n));
  close(fd);
  return text;
}

}  // namespace

std::optional<std::string> run_runtime_step(App &app, Command cmd, int log_fd, Phase first) {
  // The duplicate shares the log's position and its lock, so the step's output follows the heading
  // and the lock lasts as long as a process holds a copy.
  int err_fd = fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
  if (err_fd < 0) return sys_error(errno);
  cmd.out.kind = StreamKind::pipe;
  cmd.err = Stream{StreamKind::fd, err_fd};
  write_all(err_fd, "== " + quoted_form(cmd) + "\n");
  // Where this step's own log starts: a failure is read back from there.
  const off_t log_start = lseek(err_fd, 0, SEEK_CUR);
  int pipe;
  auto started = spawn_step(app, first, cmd, pipe);
  close(err_fd);
  if (started) return started;

  std::optional<std::string> failed_word;
  auto take = [&](std::string_view raw) {
    ParsedLine p = parse_setup_line(utf8_clean(raw));
    if (p.kind == ParsedLine::Progress) {
      auto s = app.setup.lock();
      s->phase = p.phase;
      s->progress = p.fraction;
      s->detail = p.detail;
    } else if (p.kind == ParsedLine::Done) {
      // The last verdict counts: a Done line clears an earlier failure.
      failed_word.reset();
    } else if (p.kind == ParsedLine::Failed) {
      failed_word = p.word;
    }
  };
  std::string pending;
  char buf[8192];
  for (;;) {
    // Read to the end before waiting for the process, since a full pipe would block the runtime.
    // The end comes only when the last holder of the writing side has closed it.
    ssize_t n = read(pipe, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t at = 0, nl;
    while ((nl = pending.find('\n', at)) != std::string::npos) {
      std::string_view line(pending.data() + at, nl - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      take(line);
      at = nl + 1;
    }
    // Keeps the unfinished line for the next read: after "ab\ncd", "ab" has been handled and "cd"
    // stays. The views into pending are no longer valid from here on.
    pending.erase(0, at);
  }
  // The last line may lack its line feed.
  if (!pending.empty()) take(pending);
  close(pipe);

  // The exit status decides. A failure word only chooses a better message once the step has
  // failed, and is ignored after a clean exit.
  auto waited = wait_step(app);
  if (!waited) return std::nullopt;
  if (failed_word) return failure_message(*failed_word, step_log(log_fd, log_start));
  return waited;
}

// For steps without progress lines: both output streams go straight to the log, so the page sees
// only the phase.
std::optional<std::string> run_checkout_step(App &app, Phase phase, Command cmd, int log_fd) {
  int out_fd = fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
  if (out_fd < 0) return sys_error(errno);
  int err_fd = fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
  if (err_fd < 0) {
    int e = errno;
    close(out_fd);
    return sys_error(e);
  }
  cmd.out = Stream{StreamKind::fd, out_fd};
  cmd.err = Stream{StreamKind::fd, err_fd};
  write_all(out_fd, "\n== " + quoted_form(cmd) + "\n");
  int pipe;
  auto started = spawn_step(app, phase, cmd, pipe);
  close(out_fd);
  close(err_fd);
  if (started) return started;
  return wait_step(app);
}
