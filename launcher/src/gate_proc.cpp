/*
 * Starts children with fork and execve, collects their exit status, and finds and kills process
 * trees through /proc. proc_spawn prepares its vectors and descriptors before the fork and learns
 * over a close-on-exec pipe whether the exec worked, so a failed start comes back as an errno, not
 * as an exit code. After a successful start the caller owns the pid and any pipe, and must reap
 * the child with proc_poll or proc_wait; proc_capture does both halves itself.
 */
#include "gate_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

extern char **environ;

std::string quoted_form(const Command &cmd) {
  std::string out;
  auto quote = [&](const std::string &s) {
    out += '"';
    // Taken as unsigned, or the bytes of UTF-8 text could be negative and be escaped as control
    // characters.
    for (unsigned char c : s) {
      if (c == '\\' || c == '"') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        char esc[8];
        switch (c) {
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            snprintf(esc, sizeof esc, "\\u{%x}", c);
            out += esc;
        }
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  };
  quote(cmd.program);
  for (const auto &a : cmd.args) {
    out += ' ';
    quote(a);
  }
  return out;
}

namespace {

// The child's environment: the launcher's own with the command's variables
// set on top.
std::vector<std::string> child_env(const Command &cmd) {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) {
    const char *eq = strchr(*e, '=');
    std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    bool replaced = false;
    for (const auto &kv : cmd.env)
      if (kv.first == name) replaced = true;
    // An inherited entry is dropped rather than left beside the new one, since a lookup of a
    // doubled name may stop at the old value.
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto &kv : cmd.env) env.push_back(kv.first + "=" + kv.second);
  return env;
}

// A program name without "/" is looked for on the child's PATH.
int resolve_program(const std::string &program, const std::vector<std::string> &env, std::string &out) {
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    // A wrong path shows up later as the error of execve. That call follows the chdir, so a
    // relative path counts from cmd.cwd.
    out = program;
    return 0;
  }
  std::string path;
  for (const auto &e : env)
    if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
  size_t at = 0;
  int err = ENOENT;
  // "<=" lets a trailing colon count as one more, empty entry: for "/bin:" the second round starts
  // at 5, the size, and looks in ".".
  while (at <= path.size()) {
    size_t colon = path.find(':', at);
    std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) {
        out = candidate;
        return 0;
      }
      // A file that cannot be executed does not end the search; EACCES is returned if no later
      // directory has a usable one.
      err = EACCES;
    }
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return err;
}

int high_fd(int fd) { return fd >= 3 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// An int is far below the size up to which pipe writes are atomic, so the parent reads the whole
// value or nothing.
void write_errno(int fd, int err) {
  while (write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
}

// Closes everything from first upward except keep: with 3 and 9 it closes 3 to 8, then 10 and
// above. When keep equals first the lower range is empty and must be skipped.
void close_from(int first, int keep) {
  // close_range is there on every kernel this runs on; the loop is the fallback.
  if (keep >= first) {
    if (keep > first && syscall(SYS_close_range, first, keep - 1, 0) != 0)
      for (int fd = first; fd < keep; fd++) close(fd);
    first = keep + 1;
  }
  if (syscall(SYS_close_range, first, ~0U, 0) != 0) {
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < max && fd < 65536; fd++) close(static_cast<int>(fd));
  }
}

}  // namespace

int proc_spawn(const Command &cmd, Spawned &spawned) {
  spawned = Spawned{};
  std::vector<std::string> env = child_env(cmd);
  std::string program;
  if (int e = resolve_program(cmd.program, env, program)) return e;

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  // These point into argv_s and env, which must not change from here to the execve.
  std::vector<char *> argv, envp;
  for (auto &s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Descriptors for the child's 0, 1 and 2, all at 3 or above so that the
  // dup2 calls never overwrite one still needed. -1 means the null device.
  int child_fd[3] = {-1, -1, -1};
  int inherit[3] = {0, 0, 0};
  int pipe_read = -1, pipe_write = -1;
  std::vector<int> own;  // descriptors opened here, closed after the fork
  auto cleanup = [&] {
    for (int fd : own) close(fd);
  };
  const Stream *streams[3] = {&cmd.in, &cmd.out, &cmd.err};
  for (int i = 0; i < 3; i++) {
    const Stream &s = *streams[i];
    if (s.kind == StreamKind::inherit) {
      inherit[i] = 1;
    } else if (s.kind == StreamKind::fd) {
      // Duplicated even when s.fd is high enough, so that cleanup closes the copy and never the
      // caller's descriptor.
      int h = fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
      if (h < 0) {
        int e = errno;
        cleanup();
        return e;
      }
      own.push_back(h);
      child_fd[i] = h;
    } else if (s.kind == StreamKind::pipe && i == 1) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        cleanup();
        return e;
      }
      // pipe2 can return 0, 1 or 2 when the launcher itself runs with one of them closed.
      pipe_read = high_fd(p[0]);
      pipe_write = high_fd(p[1]);
      if (pipe_read != p[0]) close(p[0]);
      if (pipe_write != p[1]) close(p[1]);
      // The read end stays out of own because it goes to the caller on success.
      own.push_back(pipe_write);
      child_fd[i] = pipe_write;
    }
  }
  int err_pipe[2];
  // A successful exec closes the write end, and the parent reads end of file; a failed step sends
  // its errno first.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    if (pipe_read >= 0) close(pipe_read);
    return e;
  }
  int err_r = high_fd(err_pipe[0]), err_w = high_fd(err_pipe[1]);
  if (err_r != err_pipe[0]) close(err_pipe[0]);
  if (err_w != err_pipe[1]) close(err_pipe[1]);

  const char *cwd = cmd.cwd.empty() ? nullptr : cmd.cwd.c_str();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the launcher has threads.
    if (cmd.group == ProcGroup::own_group) setpgid(0, 0);
    if (cmd.group == ProcGroup::own_session) setsid();
    if (cmd.parent_death) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the launcher died before the prctl, the death signal would never come; a changed parent
      // pid reveals that.
      if (getppid() != parent) _exit(127);
    }
    // Blocked and ignored signals survive an exec, so without this reset the program could start
    // with, say, SIGTERM blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    for (int i = 0; i < 3; i++) {
      if (inherit[i]) continue;
      int src = child_fd[i];
      if (src < 0) {
        src = open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (src < 0) {
          write_errno(err_w, errno);
          _exit(127);
        }
      }
      // The copy made by dup2 lacks the close-on-exec flag, so it lives through the exec.
      if (dup2(src, i) < 0) {
        write_errno(err_w, errno);
        _exit(127);
      }
      // Closes just a null device opened above. If open returned i itself, that descriptor is
      // already in place and must stay.
      if (src != child_fd[i] && src != i) close(src);
    }
    close_from(3, err_w);
    if (cwd && chdir(cwd) != 0) {
      write_errno(err_w, errno);
      _exit(127);
    }
    execve(program.c_str(), argv.data(), envp.data());
    write_errno(err_w, errno);
    _exit(127);
  }
  // Saved first, because the close calls in cleanup can change errno.
  int fork_err = pid < 0 ? errno : 0;
  cleanup();
  // The parent's own write end must go before the read, which would otherwise never see end of
  // file.
  close(err_w);
  if (pid < 0) {
    close(err_r);
    if (pipe_read >= 0) close(pipe_read);
    return fork_err;
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = read(err_r, &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close(err_r);
  // A whole int means the child failed and is exiting, so it is reaped here and leaves no zombie.
  // A value of 0 is turned into ECHILD, as 0 would read as success.
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (pipe_read >= 0) close(pipe_read);
    return child_err ? child_err : ECHILD;
  }
  spawned.pid = pid;
  spawned.out_pipe = pipe_read;
  return 0;
}

namespace {
// code holds the signal number when signaled is set, otherwise the exit code.
ExitStatus status_of(int st) {
  ExitStatus s;
  if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.code = WTERMSIG(st);
  } else {
    s.code = WEXITSTATUS(st);
  }
  return s;
}
}  // namespace

PollResult proc_poll(pid_t pid, ExitStatus &status) {
  int st;
  pid_t r;
  do {
    r = waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return PollResult::running;
  if (r < 0) return PollResult::failed;
  status = status_of(st);
  // The pid is now free for reuse and must not be signalled or polled again.
  return PollResult::ended;
}

bool proc_wait(pid_t pid, ExitStatus &status) {
  int st;
  pid_t r;
  do {
    r = waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return false;
  status = status_of(st);
  return true;
}

int proc_capture(Command cmd, std::string &out, ExitStatus &status) {
  out.clear();
  cmd.out.kind = StreamKind::pipe;
  Spawned sp;
  if (int e = proc_spawn(cmd, sp)) return e;
  char buf[8192];
  // Reads to the end before waiting, since a child facing a full pipe would never exit. A
  // grandchild that keeps standard output open prolongs this loop.
  for (;;) {
    ssize_t n = read(sp.out_pipe, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(sp.out_pipe);
  // When the status is lost it is marked as signaled, so it cannot pass for exit code 0.
  if (!proc_wait(sp.pid, status)) status = ExitStatus{true, 0};
  return 0;
}

namespace {

struct proc_entry {
  pid_t ppid;
  pid_t pgrp;
  char state;
};

bool read_stat(pid_t pid, proc_entry &e) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name may hold blanks and parentheses: the fields follow the last ')'.
  char *rp = strrchr(buf, ')');
  if (!rp) return false;
  char state;
  int ppid, pgrp;
  // "42 (a) b) S 1 42" gives state S, parent 1 and group 42.
  if (sscanf(rp + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
  e = proc_entry{ppid, pgrp, state};
  return true;
}

std::map<pid_t, proc_entry> all_processes() {
  std::map<pid_t, proc_entry> procs;
  DIR *d = opendir("/proc");
  if (!d) return procs;
  while (dirent *de = readdir(d)) {
    char *end;
    long v = strtol(de->d_name, &end, 10);
    // Skips names that are not numbers, such as "self". A process that ends before its stat is
    // read is left out too.
    if (*end || v <= 0) continue;
    proc_entry e;
    if (read_stat(static_cast<pid_t>(v), e)) procs[static_cast<pid_t>(v)] = e;
  }
  closedir(d);
  return procs;
}

}  // namespace

std::vector<pid_t> proc_tree(pid_t root, pid_t group) {
  auto procs = all_processes();
  std::set<pid_t> tree;
  if (procs.count(root)) tree.insert(root);
  procs.erase(getpid());  // never the launcher itself
  for (const auto &[pid, e] : procs)
    if (group > 0 && e.pgrp == group) tree.insert(pid);
  // Repeats because a child can have a lower pid than its parent. With root 50, its child 40 and
  // grandchild 30, the first pass adds 40, the second 30, and the third finds nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto &[pid, e] : procs)
      if (!tree.count(pid) && tree.count(e.ppid)) {
        tree.insert(pid);
        grew = true;
      }
  }
  return std::vector<pid_t>(tree.begin(), tree.end());
}

// The root must not have been reaped yet, or its number could belong to another process. Each
// round catches children forked before their parent was stopped; the limit of 50 rounds ends the
// search in any case.
void kill_tree(pid_t root, pid_t group) {
  std::set<pid_t> stopped;
  for (int round = 0; round < 50; round++) {
    bool fresh = false;
    for (pid_t p : proc_tree(root, group)) {
      if (stopped.insert(p).second) {
        kill(p, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  for (pid_t p : stopped) kill(p, SIGKILL);
  // Both tests matter: kill with 0 would signal the launcher's own group, and with -1 every
  // process it may signal.
  if (group > 0) kill(-group, SIGKILL);
  if (root > 0) kill(root, SIGKILL);
}

// The starting point is arbitrary, so only differences between two readings mean anything.
uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

char proc_state(pid_t pid) {
  proc_entry e;
  return read_stat(pid, e) ? e.state : 0;
}
