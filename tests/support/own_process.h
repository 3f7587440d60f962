// Runs a case's checks in a process of its own: a fresh start of the test
// program that runs only this case (not a fork of the running one), for
// what the runtime does once per process (a line logged the first time, a
// limit that holds for good, a switch read once). The case then holds in
// any order and when it runs again in the same process; its failures fail
// the child, whose output the failure shows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace testsupport {

template <class F>
void in_own_process(F checks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        checks();
        _exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace testsupport
