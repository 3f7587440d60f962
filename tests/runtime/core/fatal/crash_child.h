// Runs this test program again as a child with VELL_CRASH_SCENARIO set
// (its main runs the scenario instead of the tests) and collects its exit
// status and standard error.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct run_result {
  int exit_code = -1;  // -1: not a normal exit
  int signal = 0;
  std::string err;
};

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

run_result run_child(const std::string &scenario, const std::vector<std::string> &extra_env = {}) {
  run_result r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  std::string var = "VELL_CRASH_SCENARIO=" + scenario;
  // The child gets no display of the test's: with one (and a log file) its
  // crash dialog would wait for a click. A case that wants a display names
  // one in extra_env.
  std::vector<char *> envp;
  for (char **e = environ; *e; e++)
    if (strncmp(*e, "VELL_CRASH_SCENARIO=", 20) != 0 && strncmp(*e, "DISPLAY=", 8) != 0 &&
        strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
      envp.push_back(*e);
  envp.push_back(var.data());
  std::vector<std::string> extra = extra_env;
  for (std::string &e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string exe = self_path();
  char *argv[] = {exe.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.err.append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

}  // namespace
