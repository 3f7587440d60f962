// A private Xvfb for window tests; see xvfb.h.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Starts one Xvfb child per process, learns its display number through a pipe and points the
// environment at it. The lock serializes starts, and a positive `server` marks one that is
// running; an exit handler ends it.
std::mutex lock;
pid_t server = 0;
std::string display;

void stop_server(void) {
  if (server <= 0) return;
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  server = 0;
}

}  // namespace

const std::string &xvfb_display(void) { return display; }

bool xvfb_start(std::string &error, const char *screen) {
  std::lock_guard<std::mutex> hold(lock);
  if (server > 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    // The server dies with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // The pipe ends close on exec, but this duplicate does not, so Xvfb inherits it.
    const int keep = fcntl(fds[1], F_DUPFD, 3);
    char fd_text[16];
    snprintf(fd_text, sizeof fd_text, "%d", keep);
    execlp("Xvfb", "Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
           (char *)nullptr);
    _exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end of file instead of a
  // full wait.
  close(fds[1]);
  // Xvfb writes the display number once it accepts connections.
  char buf[32] = {};
  size_t got = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (got < sizeof buf - 1) {
    // The 60 seconds apply to each wait, not to the whole loop.
    const int r = poll(&p, 1, 60000);
    if (r <= 0) break;
    const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += size_t(n);
    if (memchr(buf, '\n', got)) break;
  }
  close(fds[0]);
  // Digits without a newline count as failure, since the number could be cut short.
  if (!got || !memchr(buf, '\n', got)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error = "Xvfb did not start (is the xvfb package installed?)";
    return false;
  }
  server = pid;
  // "99\n" becomes ":99".
  display = ":" + std::string(buf, strcspn(buf, "\n"));
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
#ifdef VKH_LAVAPIPE_ICD
  setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
  atexit(stop_server);
  return true;
}
