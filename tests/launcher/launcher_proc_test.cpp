// The launcher's child processes, run for real: how a child's end is
// reported, a process group killed with the orphans in it, the program
// looked up on PATH, and the escaped form of a command shown to the player.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "gate_fixture.h"
#include "gate_proc.h"

using namespace gatetest;

namespace {

// A fresh folder under TMPDIR, removed at the end.
struct scratch_dir {
  std::string path;
  scratch_dir() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellgate-proc-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~scratch_dir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

ExitStatus run(Command cmd) {
  Spawned sp;
  ExitStatus st;
  st.code = -1;
  const int e = proc_spawn(cmd, sp);
  EXPECT_EQ(e, 0) << quoted_form(cmd) << ": " << strerror(e);
  if (e == 0) EXPECT_TRUE(proc_wait(sp.pid, st));
  return st;
}

}  // namespace

// A death by a signal is reported as that signal, never as an exit code with
// the same number, and an exit code is not taken for a signal.
TEST(GateProc, AChildsEndIsItsExitCodeOrTheSignalThatKilledIt) {
  const struct {
    const char *script;
    bool signaled;
    int code;
  } cases[] = {
      {"exit 0", false, 0},
      {"exit 9", false, 9},
      {"exit 143", false, 143},
      {"kill -KILL $$", true, SIGKILL},
      {"kill -TERM $$", true, SIGTERM},
      {"kill -SEGV $$", true, SIGSEGV},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", c.script};
    const ExitStatus st = run(cmd);
    EXPECT_EQ(st.signaled, c.signaled);
    EXPECT_EQ(st.code, c.code);
  }
}

// A child that leads its own group takes the processes it started with it
// when the group is killed, also one whose parent has already ended and that
// is no longer its descendant.
TEST(GateProc, KillingAnOwnGroupEndsItsOrphansToo) {
  Command cmd;
  cmd.program = "/bin/sh";
  // The inner shell starts a sleep, says its pid and ends: the sleep is an
  // orphan in the child's group.
  cmd.args = {"-c", "sh -c 'sleep 60 & echo $!'; exec sleep 60"};
  cmd.out.kind = StreamKind::pipe;
  cmd.group = ProcGroup::own_group;
  Spawned sp;
  ASSERT_EQ(proc_spawn(cmd, sp), 0);
  std::string line;
  char ch;
  while (read(sp.out_pipe, &ch, 1) == 1 && ch != '\n') line += ch;
  close(sp.out_pipe);
  const pid_t orphan = pid_t(atoi(line.c_str()));
  ASSERT_GT(orphan, 1) << line;
  ASSERT_TRUE(wait_for([&] { return getpgid(orphan) == sp.pid; }, 10)) << "the sleep is not in the child's group";
  kill_tree(sp.pid, sp.pid);
  ExitStatus st;
  EXPECT_TRUE(proc_wait(sp.pid, st));
  EXPECT_TRUE(st.signaled);
  EXPECT_TRUE(wait_for([&] { return process_gone(orphan); }, 10)) << "the orphan " << orphan << " still runs";
  if (!process_gone(orphan)) kill(orphan, SIGKILL);
}

// An empty entry of PATH, at its end, its start or between two others, is
// the current folder; without one the program in the current folder is not
// found.
TEST(GateProc, AnEmptyPathEntryIsTheCurrentFolder) {
  scratch_dir s;
  ASSERT_FALSE(s.path.empty());
  const std::string program = "vellgate-proc-here";
  spit(s.path + "/" + program, "#!/bin/sh\nexit 7\n");
  chmod((s.path + "/" + program).c_str(), 0755);
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(s.path.c_str()), 0);
  const struct {
    const char *path;
    int spawn_error;
  } cases[] = {
      {"/nonexistent:", 0},
      {":/nonexistent", 0},
      {"/nonexistent::/also-not-there", 0},
      {"/nonexistent", ENOENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Command cmd;
    cmd.program = program;
    cmd.env = {{"PATH", c.path}};
    Spawned sp;
    const int e = proc_spawn(cmd, sp);
    EXPECT_EQ(e, c.spawn_error) << strerror(e);
    if (e != 0) continue;
    ExitStatus st;
    EXPECT_TRUE(proc_wait(sp.pid, st));
    EXPECT_FALSE(st.signaled);
    EXPECT_EQ(st.code, 7);
  }
  ASSERT_EQ(chdir(before), 0);
}

// Every control character is escaped in the shown form of a command: the
// line stays one line of plain text, and two commands that differ only in a
// control character never look the same.
TEST(GateProc, TheShownCommandEscapesEveryControlCharacter) {
  std::set<std::string> forms;
  for (int c = 0; c <= 0x7F; c++) {
    if (c >= 0x20 && c < 0x7F) continue;
    Command cmd;
    cmd.program = "run";
    cmd.args = {std::string("a") + char(c) + "b"};
    const std::string shown = quoted_form(cmd);
    SCOPED_TRACE(c);
    for (unsigned char b : shown) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "byte " << int(b) << " in " << shown;
    EXPECT_TRUE(forms.insert(shown).second) << shown << " is shown for another character too";
  }
  const struct {
    std::string arg, shown;
  } exact[] = {
      {std::string(1, '\0'), "\"run\" \"\\u{0}\""}, {"\n", "\"run\" \"\\n\""},   {"\t", "\"run\" \"\\t\""},
      {"\x1f", "\"run\" \"\\u{1f}\""},               {"\x7f", "\"run\" \"\\u{7f}\""}, {"a\"b\\", "\"run\" \"a\\\"b\\\\\""},
  };
  for (const auto &e : exact) {
    Command cmd;
    cmd.program = "run";
    cmd.args = {e.arg};
    EXPECT_EQ(quoted_form(cmd), e.shown);
  }
}

// A child whose parent is gone before the parent-death signal is set would
// never get it: it must see that at once and end. Run under strace, which
// holds every prctl call back; the middle process that starts the child is
// killed during that time, and this process, the subreaper, gets the child.
TEST(GateProc, AChildWhoseParentIsGoneBeforeItStartsEndsAtOnce) {
  if (getenv("GATE_PROC_PARENT_GONE")) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t middle = fork();
    if (middle == 0) {
      Command cmd;
      cmd.program = "/bin/sleep";
      cmd.args = {"30"};
      cmd.parent_death = true;
      Spawned sp;
      proc_spawn(cmd, sp);
      _exit(0);
    }
    usleep(300000);  // the middle process is in proc_spawn, its child held at prctl
    kill(middle, SIGKILL);
    int st;
    waitpid(middle, &st, 0);
    // The child, now ours: it ends by itself, or it is still there after 5 s.
    for (int i = 0; i < 500; i++) {
      const pid_t p = waitpid(-1, &st, WNOHANG);
      if (p > 0) {
        printf("child ended: %d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
        fflush(stdout);
        _exit(0);
      }
      if (p < 0) break;
      usleep(10000);
    }
    printf("child still running\n");
    fflush(stdout);
    kill(0, SIGKILL);
  }
  scratch_dir s;
  ASSERT_FALSE(s.path.empty());
  const std::string out = s.path + "/out.txt";
  const std::string cmd = "GATE_PROC_PARENT_GONE=1 setsid /usr/bin/strace -f -qq -o /dev/null -e trace=prctl "
                          "-e inject=prctl:delay_enter=1000000 /proc/" +
                          std::to_string(getpid()) +
                          "/exe --gtest_filter=GateProc.AChildWhoseParentIsGoneBeforeItStartsEndsAtOnce > " + out +
                          " 2>&1";
  std::system(cmd.c_str());
  EXPECT_NE(slurp(out).find("child ended: 127\n"), std::string::npos) << slurp(out);
}
