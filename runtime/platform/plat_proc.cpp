#include "plat_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "rt_log.h"

extern char **environ;

RT_LOG_DEFINE(plog, "[plat] ")

struct plat_proc {
  pid_t pid;
  bool job;   // the child leads its own process group
  bool tree;  // the child shares the caller's group: killing it kills its descendants
  char name[128];
};

void append_arg(char *line, size_t size, const char *arg) {
  if (!line || size == 0) return;
  size_t cap = size - 1 < size_t(PLAT_CMDLINE_MAX) ? size - 1 : size_t(PLAT_CMDLINE_MAX);
  size_t n = strnlen(line, size);
  if (n >= size) {  // not terminated: treat the buffer as full
    line[size - 1] = 0;
    return;
  }
  auto put = [&](char c) {
    if (n < cap) line[n++] = c;
  };
  if (n > 0) put(' ');
  if (!arg) arg = "";
  bool quote = *arg == 0 || strpbrk(arg, " \t\"") != nullptr;
  if (!quote) {
    for (const char *p = arg; *p; ++p) put(*p);
  } else {
    put('"');
    size_t slashes = 0;
    for (const char *p = arg;; ++p) {
      if (*p == '\\') {
        ++slashes;
        continue;
      }
      if (*p == 0) {
        for (size_t i = 0; i < slashes * 2; ++i) put('\\');
        break;
      }
      if (*p == '"') {
        for (size_t i = 0; i < slashes * 2 + 1; ++i) put('\\');
      } else {
        for (size_t i = 0; i < slashes; ++i) put('\\');
      }
      slashes = 0;
      put(*p);
    }
    put('"');
  }
  line[n] = 0;
}

namespace {

// Moves a descriptor to 3 or above (close-on-exec), so that the child's
// dup2 onto 0..2 never overwrites one it still needs.
int high_fd(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  int h = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return h;
}

bool executable_file(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// argv[0] made absolute when it names a path, else looked for on PATH.
bool program_path(const char *arg0, std::string *out) {
  if (strchr(arg0, '/')) {
    if (arg0[0] == '/') {
      *out = arg0;
    } else {
      char cwd[PATH_MAX];
      if (!getcwd(cwd, sizeof cwd)) return false;
      *out = std::string(cwd) + "/" + arg0;
    }
    return true;
  }
  const char *path = getenv("PATH");
  if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
  std::string all(path);
  size_t start = 0;
  for (;;) {
    size_t colon = all.find(':', start);
    std::string dir = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + arg0;
    if (executable_file(cand)) {
      *out = cand;
      return true;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  errno = ENOENT;
  return false;
}

void close_from(unsigned first) {
  if (close_range(first, ~0U, 0) == 0) return;
  for (unsigned fd = first; fd < 65536; ++fd) close(int(fd));
}

// In the child after fork: only async-signal-safe calls from here on.
[[noreturn]] void child_fail(int errpipe) {
  int e = errno;
  ssize_t w = write(errpipe, &e, sizeof e);
  (void)w;
  _exit(127);
}

void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored dispositions survive exec; tools expect SIGPIPE to end them.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &sa, nullptr);
}

// Reads the child's exec error from the pipe: 0 when exec worked.
int exec_error(int rd) {
  int e = 0;
  for (;;) {
    ssize_t n = read(rd, &e, sizeof e);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof e)) e = 0;
    break;
  }
  close(rd);
  return e;
}

// The build's children and everything they start run in one process group
// that a small supervisor process leads. The supervisor waits on a pipe
// whose only writer is this process: however this process ends, a kill
// signal included, the pipe closes and the supervisor kills the group, so no
// compiler, linker or generator (nor what they started) outlives it. The
// parent-death signal alone ends only the direct children.
pid_t g_build_group = 0;
int g_build_pipe = -1;
pthread_mutex_t g_build_group_lock = PTHREAD_MUTEX_INITIALIZER;

pid_t build_group() {
  pthread_mutex_lock(&g_build_group_lock);
  if (g_build_group == 0) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) {
      p[0] = high_fd(p[0]);
      p[1] = high_fd(p[1]);
      pid_t pid = p[0] >= 0 && p[1] >= 0 ? fork() : -1;
      if (pid == 0) {
        setpgid(0, 0);
        reset_signals();
        // Nothing that reaches this process's own group (Ctrl-C, a
        // cancel) may end the supervisor before the group it guards.
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        if (dup3(p[0], 3, O_CLOEXEC) < 0 && p[0] != 3) _exit(1);
        close_from(4);
        char c;
        while (read(3, &c, 1) < 0 && errno == EINTR) {
        }
        kill(0, SIGKILL);  // the whole group, this process last
        _exit(0);
      }
      if (pid > 0) {
        setpgid(pid, pid);  // before any child joins it, as the child does too
        close(p[0]);
        g_build_group = pid;
        g_build_pipe = p[1];  // kept open for the life of this process
      } else {
        if (p[0] >= 0) close(p[0]);
        if (p[1] >= 0) close(p[1]);
        plog("could not start the build's supervisor (error %lu)\n", (unsigned long)errno);
        g_build_group = -1;
      }
    } else {
      g_build_group = -1;
    }
  }
  pid_t g = g_build_group;
  pthread_mutex_unlock(&g_build_group_lock);
  return g;
}

plat_proc *spawn(const char *const *argv, const char *log_path, bool append, bool own_group) {
  if (!argv || !argv[0]) return nullptr;
  const char *out_path = log_path ? log_path : "/dev/null";
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int out = high_fd(open(out_path, flags, 0644));
  if (out < 0) {
    plog("could not start %s (error %lu)\n", argv[0], (unsigned long)errno);
    return nullptr;
  }
  int null_in = high_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::string prog;
  int pfd[2] = {-1, -1};
  if (null_in < 0 || !program_path(argv[0], &prog) || pipe2(pfd, O_CLOEXEC) != 0) {
    int e = errno;
    plog("could not start %s (error %lu)\n", argv[0], (unsigned long)e);
    close(out);
    if (null_in >= 0) close(null_in);
    return nullptr;
  }
  pfd[0] = high_fd(pfd[0]);
  pfd[1] = high_fd(pfd[1]);
  plat_proc *rec = new (std::nothrow) plat_proc{};
  if (!rec || pfd[0] < 0 || pfd[1] < 0) {
    plog("could not start %s (error %lu)\n", argv[0], (unsigned long)ENOMEM);
    delete rec;
    close(out);
    close(null_in);
    if (pfd[0] >= 0) close(pfd[0]);
    if (pfd[1] >= 0) close(pfd[1]);
    return nullptr;
  }
  snprintf(rec->name, sizeof rec->name, "%s", argv[0]);
  char **env = environ;
  pid_t parent = getpid();
  const pid_t group = own_group ? 0 : build_group();
  pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    else if (group > 0) setpgid(0, group);
    // Dies with the spawning thread; the re-check closes the race where
    // the parent died before the request took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    reset_signals();
    if (dup2(null_in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) child_fail(pfd[1]);
    int ep = pfd[1];
    if (ep != 3) {
      if (dup3(ep, 3, O_CLOEXEC) < 0) child_fail(ep);
      ep = 3;
    }
    close_from(4);
    execve(prog.c_str(), const_cast<char *const *>(argv), env);
    child_fail(ep);
  }
  int fork_errno = errno;
  close(out);
  close(null_in);
  close(pfd[1]);
  if (pid < 0) {
    close(pfd[0]);
    plog("could not start %s (error %lu)\n", argv[0], (unsigned long)fork_errno);
    delete rec;
    return nullptr;
  }
  rec->pid = pid;
  if (!own_group && group > 0) setpgid(pid, group);  // EACCES once it has called exec: it joined then
  if (own_group) {
    // Set the group from this side too, so it exists before we return even
    // when the child has not run yet. EACCES: the child already called exec
    // (after its own setpgid); ESRCH: it already ended.
    rec->job = setpgid(pid, pid) == 0 || errno == EACCES || errno == ESRCH;
    if (!rec->job)
      plog("could not supervise %s (error %lu); starting without a job\n", argv[0], (unsigned long)errno);
  } else {
    rec->tree = true;
  }
  int e = exec_error(pfd[0]);
  if (e != 0) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    plog("could not start %s (error %lu)\n", argv[0], (unsigned long)e);
    delete rec;
    errno = e;
    return nullptr;
  }
  return rec;
}

}  // namespace

plat_proc *plat_spawn(const char *const *argv, const char *log_path, bool append) {
  return spawn(argv, log_path, append, true);
}

plat_proc *plat_spawn_in_group(const char *const *argv, const char *log_path, bool append) {
  return spawn(argv, log_path, append, false);
}

plat_proc *plat_spawn_no_cfg(const char *const *argv, const char *log_path, bool append,
                             unsigned long *error_out) {
  if (error_out) *error_out = 0;
  if (argv && argv[0])
    RT_LOG_ONCE(plog, "no Control Flow Guard on Linux: %s is started as any other child\n", argv[0]);
  return spawn(argv, log_path, append, true);
}

int plat_proc_pid(const plat_proc *child) { return child ? int(child->pid) : -1; }

namespace {

int wait_child(plat_proc *child, bool block, bool signal_code) {
  if (!child) return 255;
  siginfo_t si;
  memset(&si, 0, sizeof si);
  int r;
  // Look without reaping: while the ended child is a zombie its id cannot
  // be reused, so the group can still be killed safely below.
  while ((r = waitid(P_PID, id_t(child->pid), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) < 0 &&
         errno == EINTR) {
  }
  if (r == 0 && si.si_pid == 0) return -1;  // still running
  int code = 255;
  if (r == 0) {
    // Whatever the child left running in its group ends with it, as a job
    // that is closed kills its processes.
    if (child->job) kill(-child->pid, SIGKILL);
    int st = 0;
    pid_t w;
    while ((w = waitpid(child->pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (w == child->pid) {
      if (WIFEXITED(st)) {
        code = WEXITSTATUS(st);
      } else if (WIFSIGNALED(st)) {
        RT_LOG_CAPPED(20, plog, "%s (process %d) was ended by signal %d\n", child->name, int(child->pid),
                      WTERMSIG(st));
        code = signal_code ? 128 + WTERMSIG(st) : 255;
      }
    }
  }
  delete child;
  return code;
}

// The process ids of a process's children, from every thread's list.
void children_of(pid_t pid, std::vector<pid_t> *out) {
  char dir[64];
  snprintf(dir, sizeof dir, "/proc/%d/task", int(pid));
  DIR *d = opendir(dir);
  if (!d) return;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[128];
    snprintf(path, sizeof path, "%s/%s/children", dir, e->d_name);
    FILE *f = fopen(path, "re");
    if (!f) continue;
    int c;
    while (fscanf(f, "%d", &c) == 1) out->push_back(pid_t(c));
    fclose(f);
  }
  closedir(d);
}

// Ends a child and everything below it. Each process is stopped before its
// children are listed, so none of them can start another one meanwhile.
void kill_tree(pid_t root) {
  std::vector<pid_t> all{root};
  kill(root, SIGSTOP);
  for (size_t i = 0; i < all.size() && all.size() < 4096; i++) {
    std::vector<pid_t> kids;
    children_of(all[i], &kids);
    for (pid_t k : kids) {
      kill(k, SIGSTOP);
      all.push_back(k);
    }
  }
  for (pid_t p : all) kill(p, SIGKILL);
}

}  // namespace

int plat_proc_wait(plat_proc *child, bool block) { return wait_child(child, block, false); }

int plat_proc_wait_status(plat_proc *child, bool block) { return wait_child(child, block, true); }

void plat_proc_kill(plat_proc *child) {
  if (!child) return;
  if (child->job)
    kill(-child->pid, SIGKILL);
  else if (child->tree)
    kill_tree(child->pid);
  else
    kill(child->pid, SIGKILL);
  int st;
  while (waitpid(child->pid, &st, 0) < 0 && errno == EINTR) {
  }
  delete child;
}

bool plat_exec(const char *const *argv) {
  std::vector<std::string> own;
  std::vector<const char *> args;
  if (!argv) {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) all.append(buf, size_t(n));
    close(fd);
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      own.emplace_back(all.substr(start, end - start));
      start = end + 1;
    }
    if (own.empty()) own.emplace_back("vellrun");
    for (const std::string &s : own) args.push_back(s.c_str());
    args.push_back(nullptr);
    argv = args.data();
  }
  fflush(stdout);
  fflush(stderr);
  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) != 0) return false;
  char **env = environ;
  pid_t pid = fork();
  if (pid == 0) {
    close(pfd[0]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve("/proc/self/exe", const_cast<char *const *>(argv), env);
    child_fail(pfd[1]);
  }
  int fork_errno = errno;
  close(pfd[1]);
  if (pid < 0) {
    close(pfd[0]);
    errno = fork_errno;
    return false;
  }
  int e = exec_error(pfd[0]);
  int st = 0;
  pid_t w;
  while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (e != 0) {
    errno = e;
    return false;
  }
  int code = 1;
  if (w == pid && WIFEXITED(st)) code = WEXITSTATUS(st);
  else if (w == pid && WIFSIGNALED(st)) code = 128 + WTERMSIG(st);
  exit(code);
}

int plat_flock_holder(int fd, bool exclusive, char *name, size_t size) {
  if (name && size) name[0] = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  FILE *locks = fopen("/proc/locks", "re");
  if (!locks) return 0;
  const char *want = exclusive ? "WRITE" : "READ";
  char line[256];
  int pid = 0;
  while (!pid && fgets(line, sizeof line, locks)) {
    char kind[16], mode[16], access[16];
    int holder;
    unsigned maj, mnr;
    unsigned long long inode;
    // A probe of our own on the same file is in the table too.
    if (sscanf(line, "%*d: %15s %15s %15s %d %x:%x:%llu", kind, mode, access, &holder, &maj, &mnr, &inode) == 7 &&
        strcmp(kind, "FLOCK") == 0 && strcmp(access, want) == 0 && inode == st.st_ino &&
        maj == major(st.st_dev) && mnr == minor(st.st_dev) && holder != getpid())
      pid = holder;
  }
  fclose(locks);
  if (pid > 0 && name && size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    if (FILE *f = fopen(path, "re")) {
      if (fgets(name, int(size), f)) name[strcspn(name, "\n")] = 0;
      fclose(f);
    }
  }
  return pid;
}
