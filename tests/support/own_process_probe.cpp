// Cases for own_process_test to run: each does its work inside
// in_own_process, and the test reads how the program ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/own_process.h"

namespace {

TEST(OwnProcessProbe, Holds) {
  testsupport::in_own_process([] { EXPECT_EQ(2 + 2, 4); });
}

TEST(OwnProcessProbe, FailsACheck) {
  testsupport::in_own_process([] { EXPECT_EQ(1 + 1, 3) << "the check inside the child"; });
}

TEST(OwnProcessProbe, FailsAnAssertion) {
  testsupport::in_own_process([] {
    ASSERT_TRUE(false) << "the assertion inside the child";
  });
}

TEST(OwnProcessProbe, Crashes) {
  testsupport::in_own_process([] { raise(SIGSEGV); });
}

// Waits for what never comes: a read of a pipe whose write end it holds.
TEST(OwnProcessProbe, Hangs) {
  testsupport::in_own_process([] {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char c;
    (void)!read(fds[0], &c, 1);
  });
}

}  // namespace
