// Runs a real program as a child process with exactly the environment a test
// gives, in a chosen working folder, and collects its exit code and output;
// plus the small file helpers such tests need.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline int count(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

struct child_result {
  int code = -1;        // exit code, or 128 + signal
  bool killed = false;  // stopped after the time limit
  std::string out, err;
};

// Runs `program` with `args` (argv[0] is the program) in `cwd`, with `env`
// plus PATH=/usr/bin:/bin and TMPDIR=`scratch` (unless `env` names either)
// and nothing else: a child without TMPDIR would write into the system's
// temporary folder (the validation layer keeps its shader cache there), and
// `scratch` goes with the test. Standard output and error go to
// files in `scratch`. A run still going after `limit_s` seconds is killed, so
// a hang fails the test instead of holding it up.
inline child_result run_child(const std::string &program, const std::vector<std::string> &args,
                              std::vector<std::string> env, const std::string &cwd,
                              const std::string &scratch, int limit_s = 120) {
  const std::string outp = scratch + "/child-stdout.txt", errp = scratch + "/child-stderr.txt";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(99);
    auto named = [&env](const char *key) {
      for (const std::string &e : env)
        if (e.rfind(key, 0) == 0) return true;
      return false;
    };
    if (!named("PATH=")) env.push_back("PATH=/usr/bin:/bin");
    if (!named("TMPDIR=")) env.push_back("TMPDIR=" + scratch);
    std::vector<char *> envp;
    for (auto &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = {program};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (!freopen(outp.c_str(), "w", stdout) || !freopen(errp.c_str(), "w", stderr)) _exit(97);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(98);
  }
  child_result r;
  int st = 0;
  for (int waited = 0;; waited++) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (waited == limit_s * 100) {
      kill(pid, SIGKILL);
      r.killed = true;
    }
    usleep(10000);
  }
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(outp);
  r.err = slurp(errp);
  return r;
}

}  // namespace testsupport
