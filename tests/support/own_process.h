// Runs a case's checks in a process of its own: a fresh start of the test
// program that runs only this case (not a fork of the running one), for
// what the runtime does once per process (a line logged the first time, a
// limit that holds for good, a switch read once). The case then holds in
// any order and when it runs again in the same process; its failures fail
// the child, and the parent's failure shows them. A child still running
// after VELL_OWN_PROCESS_LIMIT_S seconds (default 600: a bound for a hang
// only, far beyond any case's run on a loaded machine and within the 900 s
// ctest gives a whole case) ends and fails the case instead of holding the
// run up.
#pragma once

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define VELL_OWN_PROCESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELL_OWN_PROCESS_TSAN 1
#endif
#endif

namespace testsupport {

#ifdef VELL_OWN_PROCESS_TSAN
// The child ends with _exit once its checks ran, with the runtime's threads
// (guest threads, the render thread) still standing, as any process may end.
// ThreadSanitizer would call each of them a leaked thread and fail the
// child's exit code; races are still reported.
inline void own_process_quiet_thread_leaks() {
  static const bool once = [] {
    const char *old = getenv("TSAN_OPTIONS");
    std::string v = old ? old : "";
    if (v.find("report_thread_leaks") == std::string::npos) {
      v += v.empty() ? "" : ":";
      v += "report_thread_leaks=0";
      setenv("TSAN_OPTIONS", v.c_str(), 1);
    }
    return true;
  }();
  (void)once;
}
#else
inline void own_process_quiet_thread_leaks() {}
#endif

// In the child: ends it with code 124 and a line saying so once the bound
// has passed. A thread of its own, so that no signal the code under test
// handles (the fatal path's alarm) takes the bound away.
inline void own_process_hang_bound() {
  const char *v = getenv("VELL_OWN_PROCESS_LIMIT_S");
  const long given = v && *v ? strtol(v, nullptr, 10) : 0;
  const long seconds = given > 0 ? given : 600;
  std::thread([seconds] {
    timespec left{seconds, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    char line[128];
    const int n = snprintf(line, sizeof line, "own_process: the case still ran after %ld s: a hang\n", seconds);
    if (n > 0) (void)!write(2, line, size_t(n));
    _exit(124);
  }).detach();
}

// In the child, once its checks ran: true when one failed. Each failure is
// written to standard error, which the parent's report of the case shows (a
// death test's child reports to no one else).
inline bool own_process_failed() {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  const testing::TestResult *result = info ? info->result() : nullptr;
  for (int i = 0; result && i < result->total_part_count(); i++) {
    const testing::TestPartResult &part = result->GetTestPartResult(i);
    if (!part.failed()) continue;
    const std::string text = std::string(part.file_name() ? part.file_name() : "unknown file") + ":" +
                             std::to_string(part.line_number()) + ": Failure\n" + part.message() + "\n";
    (void)!write(2, text.data(), text.size());
  }
  return testing::Test::HasFailure();
}

template <class F>
void in_own_process(F checks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  own_process_quiet_thread_leaks();
  EXPECT_EXIT(
      {
        own_process_hang_bound();
        checks();
        _exit(own_process_failed() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace testsupport
