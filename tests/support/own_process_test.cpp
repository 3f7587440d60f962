// in_own_process as the cases that use it see it: the probe's cases run in
// a program of their own, and how that program ends says whether a check
// that failed in the child, a crash of the child or a child that hangs made
// the case fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/test_tmp.h"

namespace {

TEST(OwnProcess, WhatHappensInTheChildDecidesTheCase) {
  const struct {
    const char *name;
    bool passes;
    std::vector<std::string> said;  // in the program's output; "a|b": either
  } cases[] = {
      {"Holds", true, {}},
      {"FailsACheck", false, {"the check inside the child"}},
      {"FailsAnAssertion", false, {"the assertion inside the child"}},
      // The death by the signal, or a sanitizer's report of it.
      {"Crashes", false, {"Terminated by signal 11|SEGV on unknown address"}},
      // The bound is short here, and the case never finishes: only a hang
      // meets it.
      {"Hangs", false, {"own_process: the case still ran after 3 s: a hang", "Exited with exit status 124"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_tmp_dir t("vell-own-process-");
    ASSERT_FALSE(t.path.empty());
    // run_child's own limit stops a probe that the bound did not.
    const testsupport::child_result r =
        testsupport::run_child(OWN_PROCESS_PROBE, {std::string("--gtest_filter=OwnProcessProbe.") + c.name},
                               {"VELL_OWN_PROCESS_LIMIT_S=3"}, t.path, t.path, 120);
    const std::string all = r.out + r.err;
    EXPECT_FALSE(r.killed) << "the probe hung: " << all;
    EXPECT_EQ(r.code, c.passes ? 0 : 1) << all;
    EXPECT_NE(all.find(std::string(c.passes ? "[       OK ] " : "[  FAILED  ] ") + "OwnProcessProbe." + c.name),
              std::string::npos)
        << all;
    for (const std::string &s : c.said) {
      bool found = false;
      for (size_t from = 0, bar; !found && from <= s.size(); from = bar + 1) {
        bar = s.find('|', from);
        if (bar == std::string::npos) bar = s.size();
        found = all.find(s.substr(from, bar - from)) != std::string::npos;
      }
      EXPECT_TRUE(found) << s << "\n" << all;
    }
  }
}

}  // namespace
