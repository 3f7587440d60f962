// The core of the fatal path. Crash handlers, the backtrace and the crash
// dialog build on these two functions.
#include "rt_fatal.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "rt_log.h"

namespace {
// The first message is claimed with a compare-and-swap before it is written,
// so two threads failing at once never mix their bytes in it.
std::atomic<int> g_line_state{0};  // 0 empty, 1 being written, 2 complete
char g_line[512];
}  // namespace

extern "C" void rt_fatal_msg(const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);

  char line[600];
  int n = snprintf(line, sizeof line, "FATAL: %s", msg);
  if (n > 0) rt_log_raw(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);

  int expected = 0;
  if (g_line_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    memcpy(g_line, msg, sizeof g_line);
    g_line_state.store(2, std::memory_order_release);
  }
}

extern "C" const char *rt_fatal_first(void) {
  return g_line_state.load(std::memory_order_acquire) == 2 ? g_line : "";
}

extern "C" [[noreturn]] void rt_fatal_trace(void) {
  fflush(stdout);
  fflush(stderr);
  _exit(3);
}
