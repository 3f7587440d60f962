// Runs a case's checks in a process of its own: a fresh start of the test
// program that runs only this case (not a fork of the running one), for
// what the runtime does once per process (a line logged the first time, a
// limit that holds for good, a switch read once). The case then holds in
// any order and when it runs again in the same process; its failures fail
// the child, whose output the failure shows.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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

template <class F>
void in_own_process(F checks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  own_process_quiet_thread_leaks();
  EXPECT_EXIT(
      {
        checks();
        _exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace testsupport
