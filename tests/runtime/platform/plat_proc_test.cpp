// Child processes, run for real: the helper program is started through the
// platform layer and reports what it saw; exit statuses, killing whole
// process groups, deaths of the parent, restarts, and command-line quoting
// checked against an independent parser of the Windows C runtime's rules.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "platform/plat_proc.h"
#include "plat_test_util.h"

using namespace plat_t;

namespace {

const char *const kHelper = PLAT_HELPER;

// Waits (as the subreaper that adopted it) for a process that is not our
// child by birth; returns its wait status, or -1 when it is still alive
// after the limit.
int reap_adopted(pid_t pid) {
  int st = -1;
  bool done = eventually([&] {
    pid_t r = waitpid(pid, &st, WNOHANG);
    return r == pid;
  });
  return done ? st : -1;
}

int read_pid(const std::string &file) {
  EXPECT_TRUE(eventually([&] { return exists(file); })) << file;
  return atoi(slurp(file).c_str());
}

// Runs the helper directly (not through plat_spawn) and returns its status.
int run_direct(std::vector<const char *> args, const char *env_child = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    if (env_child) setenv("PLAT_T_CHILD", env_child, 1); else unsetenv("PLAT_T_CHILD");
    args.insert(args.begin(), kHelper);
    args.push_back(nullptr);
    execv(kHelper, const_cast<char *const *>(args.data()));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

}  // namespace

TEST(PlatProc, ExitStatusesAndSignalDeaths) {
  struct Case {
    std::vector<const char *> args;
    int want;
  } cases[] = {
      {{"exit", "0"}, 0},     {{"exit", "3"}, 3},       {{"exit", "254"}, 254},
      {{"exit", "255"}, 255}, {{"signal", "9"}, 255},   {{"signal", "11"}, 255},
      {{"signal", "6"}, 255}, {{"signal", "15"}, 255},
  };
  for (const Case &c : cases) {
    std::vector<const char *> argv = {kHelper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(nullptr);
    plat_proc *p = plat_spawn(argv.data(), nullptr, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_proc_wait(p, true), c.want) << c.args[0] << " " << c.args[1];
  }
}

TEST(PlatProc, PollingKeepsTheRecordUntilTheChildEnds) {
  const char *argv[] = {kHelper, "sleep", nullptr};
  plat_proc *p = plat_spawn(argv, nullptr, false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(plat_proc_wait(p, false), -1);
  EXPECT_EQ(plat_proc_wait(p, false), -1);
  pid_t pid = plat_proc_pid(p);
  plat_proc_kill(p);
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: the id is gone
  EXPECT_EQ(errno, ESRCH);

  const char *quick[] = {kHelper, "exit", "7", nullptr};
  p = plat_spawn(quick, nullptr, false);
  ASSERT_NE(p, nullptr);
  int code = -1;
  ASSERT_TRUE(eventually([&] { return (code = plat_proc_wait(p, false)) != -1; }));
  EXPECT_EQ(code, 7);
}

TEST(PlatProc, ProgramsOnPathAndMissingPrograms) {
  const char *t[] = {"true", nullptr};
  const char *f[] = {"false", nullptr};
  plat_proc *p = plat_spawn(t, nullptr, false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(plat_proc_wait(p, true), 0);
  p = plat_spawn(f, nullptr, false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(plat_proc_wait(p, true), 1);

  // The failure is logged on standard error with the system error.
  Scratch s("missing");
  std::string err = s / "err";
  int saved = dup(2);
  int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, 2);
  close(fd);
  std::string nowhere = s / "no-such-program";
  const char *m1[] = {nowhere.c_str(), nullptr};
  const char *m2[] = {"vell-no-such-program-on-path", nullptr};
  plat_proc *a = plat_spawn(m1, nullptr, false);
  plat_proc *b = plat_spawn(m2, nullptr, false);
  // An output file that cannot be opened (its folder is a file) also fails.
  spit(s / "file", "x");
  plat_proc *c = plat_spawn(t, (s / "file/out.log").c_str(), false);
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(c, nullptr);
  std::string log = slurp(err);
  EXPECT_NE(log.find("[plat] could not start " + nowhere + " (error 2)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[plat] could not start vell-no-such-program-on-path (error 2)\n"), std::string::npos) << log;
}

TEST(PlatProc, ChildSeesItsGroupNullInputOneOutputAndNoOtherDescriptors) {
  Scratch s("fds");
  std::string out = s / "child.log";
  int stray = open("/dev/null", O_RDONLY);  // not close-on-exec: must not leak
  ASSERT_GE(stray, 0);
  signal(SIGPIPE, SIG_IGN);  // as the runtime has it; the child must not
  spit(out, "old content\n");
  const char *argv[] = {kHelper, "fds", nullptr};
  plat_proc *p = plat_spawn(argv, out.c_str(), false);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(plat_proc_wait(p, true), 0);
  std::string text = slurp(out);
  EXPECT_EQ(text, "leader=1\nstdin-null=1\nsigpipe-default=1\nfds=0,1,2,\nto-stderr\n");

  p = plat_spawn(argv, out.c_str(), true);  // appending keeps the first run
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(plat_proc_wait(p, true), 0);
  EXPECT_EQ(slurp(out), text + text);
  close(stray);
  signal(SIGPIPE, SIG_DFL);
}

TEST(PlatProc, ArgumentsReachTheChildUnchangedWithoutAShell) {
  Scratch s("args");
  std::string out = s / "args.log";
  const char *argv[] = {kHelper, "args", "a b", "\"q\"", "$HOME", ";", "", "x\\\"y", "*", nullptr};
  plat_proc *p = plat_spawn(argv, out.c_str(), false);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(plat_proc_wait(p, true), 0);
  EXPECT_EQ(slurp(out), "<a b>\n<\"q\">\n<$HOME>\n<;>\n<>\n<x\\\"y>\n<*>\n");
}

TEST(PlatProc, KillEndsTheChildAndItsGrandchild) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Scratch s("kill");
  std::string pidfile = s / "grandchild.pid";
  const char *argv[] = {kHelper, "grandchild", pidfile.c_str(), nullptr};
  plat_proc *p = plat_spawn(argv, nullptr, false);
  ASSERT_NE(p, nullptr);
  pid_t g = read_pid(pidfile);
  ASSERT_GT(g, 0);
  plat_proc_kill(p);
  int st = reap_adopted(g);
  ASSERT_NE(st, -1) << "grandchild still alive";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(PlatProc, WhatAnEndedChildLeftInItsGroupEndsWithIt) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Scratch s("leftover");
  std::string pidfile = s / "grandchild.pid";
  const char *argv[] = {kHelper, "grandchild-exit", pidfile.c_str(), nullptr};
  plat_proc *p = plat_spawn(argv, nullptr, false);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(plat_proc_wait(p, true), 0);
  pid_t g = read_pid(pidfile);
  int st = reap_adopted(g);
  ASSERT_NE(st, -1) << "grandchild still alive";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(PlatProc, ParentKilledWithSigkillTakesItsChildWithIt) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Scratch s("orphan");
  std::string pidfile = s / "child.pid";
  pid_t parent = fork();
  if (parent == 0) {
    execl(kHelper, kHelper, "spawner", pidfile.c_str(), (char *)nullptr);
    _exit(127);
  }
  pid_t child = read_pid(pidfile);
  ASSERT_GT(child, 0);
  kill(parent, SIGKILL);
  int st = 0;
  waitpid(parent, &st, 0);
  st = reap_adopted(child);
  ASSERT_NE(st, -1) << "child outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST(PlatProc, ExecPassesTheChildsExitStatusOn) {
  struct Case {
    std::vector<const char *> args;
    int want;
  } cases[] = {
      {{"exec-args", "42"}, 42},  // an explicit argument list
      {{"reexec", "0"}, 0},       // the process's own arguments
      {{"reexec", "5"}, 5},
      {{"reexec", "-9"}, 128 + 9},  // the restarted run was killed
  };
  for (const Case &c : cases) {
    int st = run_direct(c.args);
    ASSERT_TRUE(WIFEXITED(st)) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(WEXITSTATUS(st), c.want) << c.args[0] << " " << c.args[1];
  }
}

TEST(PlatProc, NoCfgSpawnIsAPlainSpawnWithoutError) {
  const char *argv[] = {kHelper, "exit", "4", nullptr};
  unsigned long err = 77;
  plat_proc *p = plat_spawn_no_cfg(argv, nullptr, false, &err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(plat_proc_wait(p, true), 4);
}

// ---- command-line quoting ----------------------------------------------------

namespace {

// The Windows C runtime's parser for the arguments after the program name:
// 2n backslashes + quote -> n backslashes and the quote toggles quoting;
// 2n+1 backslashes + quote -> n backslashes and a literal quote; other
// backslashes are literal; blanks and tabs outside quotes separate.
std::vector<std::string> parse_ms(const std::string &line) {
  std::vector<std::string> out;
  size_t i = 0, n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t k = 0;
        while (i < n && line[i] == '\\') ++k, ++i;
        if (i < n && line[i] == '"') {
          arg.append(k / 2, '\\');
          if (k % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(k, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

std::string joined(std::vector<const char *> args) {
  std::vector<char> line(PLAT_CMDLINE_MAX + 1, 0);
  for (const char *a : args) append_arg(line.data(), line.size(), a);
  return line.data();
}

}  // namespace

TEST(PlatAppendArg, QuotingTable) {
  struct Case {
    std::vector<const char *> args;
    const char *want;
  } cases[] = {
      {{"a"}, "a"},
      {{"a", "b"}, "a b"},
      {{""}, "\"\""},
      {{"a", ""}, "a \"\""},
      {{"a b"}, "\"a b\""},
      {{"a\tb"}, "\"a\tb\""},
      {{"\\\""}, "\"\\\\\\\"\""},                    // \"  ->  "\\\""
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},        // say "hi"  ->  "say \"hi\""
      {{"C:\\dir\\"}, "C:\\dir\\"},                  // no blank: unchanged
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},      // backslash before the closing quote doubled
      {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},          // a\\"b  ->  "a\\\\\"b"
      {{"a\\b c"}, "\"a\\b c\""},                    // a lone backslash stays
  };
  for (const Case &c : cases) EXPECT_EQ(joined(c.args), c.want) << c.args[0];
}

TEST(PlatAppendArg, RoundTripsThroughTheRuntimeParser) {
  std::mt19937 rng(12345);
  const char alphabet[] = {'a', 'b', ' ', '\t', '"', '\\', '\\', 'x'};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args(1 + rng() % 4);
    for (std::string &a : args) {
      size_t len = rng() % 8;
      for (size_t i = 0; i < len; ++i) a += alphabet[rng() % sizeof alphabet];
    }
    std::vector<const char *> ptrs;
    for (const std::string &a : args) ptrs.push_back(a.c_str());
    std::string line = joined(ptrs);
    EXPECT_EQ(parse_ms(line), args) << line;
  }
}

TEST(PlatAppendArg, LineIsCutAtTheLimit) {
  std::string big(40000, 'z');
  EXPECT_EQ(joined({"a", big.c_str()}).size(), size_t(PLAT_CMDLINE_MAX));
  char small[8] = "";
  append_arg(small, sizeof small, "abc");
  append_arg(small, sizeof small, "defgh");
  EXPECT_STREQ(small, "abc def");
}
