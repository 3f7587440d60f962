// The fatal path: one "FATAL:" line, the first message kept for the crash
// dialog, then a backtrace, the guest registers, the crash notice and exit
// code 3.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Formats the message (at most 511 characters), writes "FATAL: %s" to standard
// error and keeps the first one. Messages carry their own trailing newline.
// Every caller follows it with rt_fatal_trace().
void rt_fatal_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the host backtrace and, on a guest thread, the guest registers,
// publishes the log and shows the crash notice, then ends the process with
// exit code 3. Does not return. Only one thread reports: a second thread that
// fails meanwhile waits here until the process ends.
[[noreturn]] void rt_fatal_trace(void);

// The message kept by the first rt_fatal_msg of this process ("" before).
const char *rt_fatal_first(void);

// The host instruction address of the first fault, or 0.
uint64_t rt_fatal_pc(void);

// Keeps "%s accessing %#llx" as the first message when none is kept yet, and
// pc as the first fault address when none is kept yet.
void rt_crash_fault(const char *what, uint64_t address, uint64_t pc);

// Makes the calling thread the one that reports and returns. Another thread
// that arrives while one reports waits here until the process ends; a second
// failure on the reporting thread itself ends the process at once (code 3).
void rt_fatal_claim(void);

// Writes up to 64 frames of the calling thread's host backtrace, one
// "  #%-2d %016llx %s+%llx\n" line each.
void rt_fatal_backtrace(void);

// The name of a host code address as the backtrace writes it: "f_<guest>"
// inside a translated function, "corvzazere" inside the runtime itself, the
// module's file name without folder elsewhere, "?" outside every module.
// *offset receives the offset from the function or module start.
const char *rt_fatal_frame_name(const void *address, char *buf, size_t size, uint64_t *offset);

// The neighbours that make the report richer set these at static
// construction where they are linked; the report leaves out what an unset
// one would give.
//   name: "f_<guest address>" for a host address inside translated code, or
//   null (the dispatch's rt_host_fn_name)
//   cpu: the calling guest thread's registers, or null (the kernel's threads)
//   notice: the crash notice, which publishes the log (the crash handlers)
//   thread: installs the crash handlers on the calling thread (the crash
//   handlers); rt_fatal_thread_start calls it
struct guest_context;
extern const char *(*rt_fatal_name_hook)(const void *host_addr, uint64_t *offset_out);
extern struct guest_context *(*rt_fatal_cpu_hook)(void);
extern void (*rt_fatal_notice_hook)(void);
extern void (*rt_fatal_thread_hook)(void);

// Called by a thread before it runs game code.
void rt_fatal_thread_start(void);

#ifdef __cplusplus
}
#endif
