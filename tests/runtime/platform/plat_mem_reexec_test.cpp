// Starting the program again when the guest range is taken: a preloaded shim
// takes part of the range for real before the probe's constructors run, and
// the tests count the runs, read the reason each run inherited and check the
// exit status the first run ends with.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "support/test_tmp.h"

// Runs the probe as a child process and compares its exit status, its output and the shim's log
// with what each chain of restarts should leave. The fixture's run method builds a clean
// environment, forks, waits for the first process and gathers everything in a run_result.
// Environment variables carry the try count and the reason from one run to the next, so a test can
// begin in the middle of a chain by setting the count itself.
extern char **environ;

namespace {

// The status is the raw value from waitpid and needs WIFEXITED or WIFSIGNALED before use. Both
// texts cover the whole chain of runs, since restarted runs write to the same files.
struct run_result {
  int status = -1;
  std::string out, err;
  std::vector<std::string> runs;  // one shim log line per run
};

// A file that does not exist reads as an empty string.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) v.push_back(l);
  return v;
}

class Reexec : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = test_tmp_template("vell_reexec_");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Runs the probe with the given arguments and variables (a null value
  // leaves the variable out). Every run is logged by the shim.
  run_result run(const std::vector<std::string> &args, const std::map<std::string, const char *> &vars) {
    run_result r;
    std::string log = dir_ + "/runs.log", out = dir_ + "/out", err = dir_ + "/err";
    // A test may call this method several times, and the log must count the runs of this call
    // alone.
    unlink(log.c_str());
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
      std::string kv = *e;
      // Settings inherited from the test's own environment would change the try count or the
      // shim's behaviour.
      if (kv.rfind("CORVHOST_", 0) == 0 || kv.rfind("VELL_SHIM_", 0) == 0 || kv.rfind("LD_PRELOAD=", 0) == 0)
        continue;
      env.push_back(kv);
    }
    env.push_back(std::string("LD_PRELOAD=") + VELL_SHIM_PATH);
    env.push_back("VELL_SHIM_LOG=" + log);
    for (auto &[k, v] : vars)
      if (v) env.push_back(k + "=" + v);
    std::vector<char *> envp, argv;
    // Pointers are taken only once env is complete, because a growing vector moves its strings and
    // would leave earlier pointers dangling.
    for (auto &s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = VELL_PROBE_PATH;
    std::vector<std::string> all{prog};
    all.insert(all.end(), args.begin(), args.end());
    for (auto &s : all) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
      // Redirected before execve, so the probe and each run it starts inherit the files. Codes 98
      // and 97 mark a failed set-up, and _exit skips the test runner's own exit handlers.
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(98);
      execve(prog.c_str(), argv.data(), envp.data());
      _exit(97);
    }
    EXPECT_GT(pid, 0);
    EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
    r.out = slurp(out);
    r.err = slurp(err);
    r.runs = lines_of(slurp(log));
    return r;
  }

  std::string dir_;
};

const char k_fatal[] = "FATAL: guest address range 7000000000-7320000000 is not free\n";

TEST_F(Reexec, TakenRangeRunsUpToTwentyTriesThenStops) {
  struct {
    const char *reexec;
    size_t runs;
    const char *first, *last;
  } cases[] = {
      {"19", 2, "reexec=19", "reexec=20"},
      {"20", 1, "reexec=20", "reexec=20"},
      {"25", 1, "reexec=25", "reexec=25"},
      {nullptr, 21, "reexec=(unset)", "reexec=20"},
  };
  // The count names the restarts so far, and 20 is the last that may run. From 19 there is one
  // more run, so two in all; unset gives the first run plus 1 to 20, so 21. A count already past
  // the limit, such as 25, stops at once.
  for (auto &c : cases) {
    SCOPED_TRACE(c.reexec ? c.reexec : "unset");
    run_result r = run({"7"}, {{"VELL_SHIM_MODE", "anon"}, {"CORVHOST_REEXEC", c.reexec}});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_EQ(r.err, k_fatal);  // printed once, by the last run only
    EXPECT_EQ(r.out, "");       // main never ran
    ASSERT_EQ(r.runs.size(), c.runs);
    EXPECT_EQ(r.runs.front().rfind(c.first, 0), 0u) << r.runs.front();
    EXPECT_EQ(r.runs.back().rfind(c.last, 0), 0u) << r.runs.back();
  }
}

TEST_F(Reexec, ReasonNamesWhatHoldsTheRange) {
  std::string file = dir_ + "/data.bin";
  // One page of 4096 bytes, which is why the mapped file case ends at 731fff1000, 0x1000 past its
  // start.
  std::ofstream(file) << std::string(4096, 'x');
  struct {
    const char *mode, *addr, *why;
  } cases[] = {
      {"anon", nullptr, "committed private memory at 7000000000-7000010000"},
      {"none", nullptr, "reserved private memory at 7000000000-7000010000"},
      {"anon", "7123450000", "committed private memory at 7123450000-7123460000"},
      {"file", "731fff0000", "committed mapped file at 731fff0000-731fff1000"},
      {"module", nullptr, "committed module at 7000000000-7000001000 " VELL_SHIM_NAME},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.mode);
    // Starting at 19 leaves exactly one restart. The first run finds the reason but has inherited
    // none, so the text appears in the second run's log line.
    run_result r = run({}, {{"VELL_SHIM_MODE", c.mode},
                            {"VELL_SHIM_ADDR", c.addr},
                            {"VELL_SHIM_FILE", file.c_str()},
                            {"CORVHOST_REEXEC", "19"}});
    EXPECT_EQ(r.err, k_fatal);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0], "reexec=19 why=(unset)");
    EXPECT_EQ(r.runs[1], std::string("reexec=20 why=") + c.why);
  }
}

TEST_F(Reexec, ForceSwitchStartsExactlyOneMoreRun) {
  struct {
    const char *force, *reexec;
    size_t runs;
    const char *line;
  } cases[] = {
      {"0", nullptr, 1, "reserved=1 lo=7000000000 hi=7320000000 reexec=(unset) why=(unset) args=[7]\n"},
      {"", nullptr, 1, "reserved=1 lo=7000000000 hi=7320000000 reexec=(unset) why=(unset) args=[7]\n"},
      {"1", nullptr, 2,
       "reserved=1 lo=7000000000 hi=7320000000 reexec=1 why=forced by CORVHOST_REEXEC_FORCE args=[7]\n"},
      {"yes", nullptr, 2,
       "reserved=1 lo=7000000000 hi=7320000000 reexec=1 why=forced by CORVHOST_REEXEC_FORCE args=[7]\n"},
      // A run that was itself started again is never forced again.
      {"1", "3", 1, "reserved=1 lo=7000000000 hi=7320000000 reexec=3 why=(unset) args=[7]\n"},
  };
  // No shim mode is set, so the range stays free and only the switch can cause a restart. Empty
  // and "0" leave it off. A forced first run never reaches main, hence one output line for two
  // runs.
  for (auto &c : cases) {
    SCOPED_TRACE(std::string("force=") + c.force + " reexec=" + (c.reexec ? c.reexec : "unset"));
    run_result r = run({"7"}, {{"CORVHOST_REEXEC_FORCE", c.force}, {"CORVHOST_REEXEC", c.reexec}});
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 7);  // the child's code, passed on
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.runs.size(), c.runs);
  }
}

TEST_F(Reexec, NewRunKeepsCommandLineAndEndsAsTheChildEnded) {
  run_result r = run({"5", "a b", "", "--play"}, {{"CORVHOST_REEXEC_FORCE", "1"}});
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 5);
  EXPECT_NE(r.out.find("args=[5][a b][][--play]\n"), std::string::npos) << r.out;

  // A child that dies by a signal is not reported as a clean exit.
  r = run({"signal"}, {{"CORVHOST_REEXEC_FORCE", "1"}});
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
  EXPECT_EQ(r.runs.size(), 2u);
}

}  // namespace
