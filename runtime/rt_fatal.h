// The fatal path: one "FATAL:" line, the first message kept for the crash
// dialog, then a backtrace and exit code 3.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Formats the message (at most 511 characters), writes "FATAL: %s" to standard
// error and keeps the first one. Messages carry their own trailing newline.
// Every caller follows it with rt_fatal_trace().
void rt_fatal_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the process with exit code 3. Does not return.
[[noreturn]] void rt_fatal_trace(void);

// The message kept by the first rt_fatal_msg of this process ("" before).
const char *rt_fatal_first(void);

#ifdef __cplusplus
}
#endif
