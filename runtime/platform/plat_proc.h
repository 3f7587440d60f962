// Child processes of the platform layer: the build tools and the update check
// (plat_spawn), and the runtime's own restart (plat_exec).
//
// A spawned child runs in a process group of its own (the group stands for
// the child's "job": killing it kills every process the child started), gets
// SIGKILL when the thread that spawned it dies, reads /dev/null, writes both
// standard output and standard error to the given file and inherits no other
// descriptor. It is started from an argument array, never through a shell.
#pragma once

#include <cstddef>

struct plat_proc;

enum { PLAT_CMDLINE_MAX = 32767 };

// Appends one argument to a command line with the quoting of the Windows C
// runtime's argument parser (a blank between arguments; quoted when empty or
// holding a blank, tab or double quote; a quote becomes \" with the
// backslashes before it doubled; backslashes before the closing quote
// doubled). `line` holds a NUL-terminated text in `size` bytes; the line is
// cut at PLAT_CMDLINE_MAX characters (or size - 1). Used for log text.
void append_arg(char *line, size_t size, const char *arg);

// Starts argv[0] (searched on PATH when it holds no "/") with the list argv
// (null-terminated). Output goes to `log_path` (appended when `append`, else
// replaced) or /dev/null when it is null. Null when the output file cannot be
// opened or the program cannot be started (logged).
plat_proc *plat_spawn(const char *const *argv, const char *log_path, bool append);

// As plat_spawn, but for the build's children: they share one process group
// led by a supervisor that kills the whole group when the caller ends in any
// way (a kill signal, Ctrl-C, a normal exit), so nothing they started
// outlives it; plat_proc_kill ends the child and every process below it.
plat_proc *plat_spawn_in_group(const char *const *argv, const char *log_path, bool append);

// The same as plat_spawn: Linux has no Control Flow Guard to switch off, so
// *error_out is always 0.
plat_proc *plat_spawn_no_cfg(const char *const *argv, const char *log_path, bool append,
                             unsigned long *error_out);

// -1 while the child runs (only when !block; the record stays valid).
// Otherwise frees the record and returns the status: the exit code 0 to 254
// itself, 255 for exit code 255, a death by a signal, or a failed wait.
int plat_proc_wait(plat_proc *child, bool block);
// As plat_proc_wait, but a death by a signal answers 128 + the signal number.
int plat_proc_wait_status(plat_proc *child, bool block);

// Kills the child's process group (or the child alone when it has none) with
// SIGKILL, reaps the child and frees the record.
void plat_proc_kill(plat_proc *child);

// The child's process id (for logs and tests).
int plat_proc_pid(const plat_proc *child);

// The process that holds a flock() lock on the file open as `fd`, read from
// the kernel's lock table: a shared holder (`exclusive` false) or the
// exclusive one. Its name from /proc goes to `name` ("" when unknown). 0 when
// none but this process is found.
int plat_flock_holder(int fd, bool exclusive, char *name, size_t size);

// Starts the running program again (/proc/self/exe) with argv, or with this
// process's own arguments when argv is null, inheriting descriptors,
// environment and working folder; waits for it and exits with its exit code
// (128 + signal when it died by one, 1 when no status could be read).
// Returns false (errno set) only when the new process cannot be started.
bool plat_exec(const char *const *argv);
