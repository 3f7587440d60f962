// Crash reports: the signal handlers that turn a host fault into the
// "*** exception" report, the alternate signal stacks they run on, the crash
// explanation for the player and the crash dialog.
#pragma once

#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called by every thread the runtime creates for the game when it starts:
// gives the thread a 64 KiB alternate signal stack and, the first time only,
// installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT and
// the C++ terminate handler, and sets g_report_crashes.
void crash_handler_install(void);

// Writes "\n*** %s accessing %#llx\n    host pc %llx (%s+%llx)\n    host lr
// %llx (%s)\n" after keeping the fault (rt_crash_fault), then rt_fatal_trace.
[[noreturn]] void rt_fault_report(const char *what, uint64_t address, uint64_t pc, uint64_t lr);

// The Windows exception code a signal is reported with (c0000005 for an
// access fault, c000001d for an illegal instruction, c0000094 for an integer
// divide by zero, ...).
uint32_t rt_crash_code(int sig, int si_code);

// Chooses the title and text that explain the kept message and fault address,
// writes "[crash] %s: %s" (title, message, newline added when missing) to
// standard error and formats out as "%s\n\n%s\n\nLog file:\n%s" (title, text,
// log path) or, without a log path, "%s\n\n%s". Returns the formatted length.
int rt_crash_explain(char *out, size_t size, const char *log_path);
// The same for a given message and fault address.
int rt_crash_explain_for(const char *line, uint64_t pc, char *out, size_t size, const char *log_path);

// Whether the module holding pc is a GPU driver; false for 0 or an address
// in no module.
bool in_gpu_driver(uint64_t pc);
// Whether the first fault lies in a GPU driver or the kept message names
// Vulkan ("VK_" or "Vulkan").
bool rt_fatal_is_driver(void);
// Whether a module file name (without folder) is one of a GPU driver.
bool rt_crash_driver_name(const char *file_name);

// Publishes this run's log, writes the "[crash]" line and, when this process
// owns its log file and a display can be opened, shows the crash dialog.
void plat_fatal_notice(void);
// Whether the dialog would be shown: this run owns its log file and a
// display is named (DISPLAY or WAYLAND_DISPLAY).
bool rt_crash_dialog_wanted(void);

#ifdef __cplusplus
}
#endif
