// Logging: every source file logs through its own printf-style function that
// prefixes the file's bracketed tag ("[boot] ", "[kernel] ", ...). A line is
// formatted into a 2048-byte buffer and written to standard error with one
// write, so lines from different threads never interleave; a longer line is
// formatted into a heap buffer of its exact size and still written whole.
//
//   RT_LOG_DEFINE(blog, "[boot] ");          // once per file, at file scope
//   blog("version %s\n", v);
//   RT_LOG_CAPPED(10, blog, "odd value %d\n", x);  // at most 10 times per process
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>

enum { RT_LOG_BUFFER = 2048 };

// Formats tag + text and writes it to fd 2 in one write. Never cuts a line.
void rt_log_vwrite(const char *tag, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Writes bytes to fd 2, retrying on EINTR and short writes.
void rt_log_raw(const char *data, size_t len);

#define RT_LOG_DEFINE(name, tag)                                                  \
  __attribute__((format(printf, 1, 2), unused)) static void name(const char *fmt, ...) { \
    va_list ap;                                                                   \
    va_start(ap, fmt);                                                            \
    rt_log_vwrite(tag, fmt, ap);                                                  \
    va_end(ap);                                                                   \
  }

// Per-call-site cap: the line is logged the first `cap` times this site runs.
#define RT_LOG_CAPPED(cap, name, ...)                                             \
  do {                                                                            \
    static std::atomic<int> rt_log_site_count_{0};                                \
    if (rt_log_site_count_.fetch_add(1, std::memory_order_relaxed) < (cap))       \
      name(__VA_ARGS__);                                                          \
  } while (0)

#define RT_LOG_ONCE(name, ...) RT_LOG_CAPPED(1, name, __VA_ARGS__)
