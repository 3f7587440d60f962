// The game-code build's child processes: one process-wide table of the
// running generators, compile jobs and link, so that a cancelled or failed
// build can stop what still runs and nothing outlives the runtime (the first
// build registers end_all to run at exit). Every start, poll, removal and
// stop happens under the table's lock. Children are started from argument
// lists, never through a shell, and share the build's process group.
#pragma once

#include "platform/plat_proc.h"

struct build_tools;

namespace gamebuild {

enum { MAX_PROCS = 80 };

// The argument list of one child. Once it holds a text the array always has
// a null entry after the last one.
struct arg_list {
  char **texts = nullptr;
  int count = 0;
  int capacity = 0;
};

void add(arg_list *list, const char *text);
// The compiler program (and "cc" for zig).
void compiler(arg_list *list, const build_tools *tools);
// The link flags, one argument per word.
void add_split(arg_list *list);
void args_free(arg_list *list);
// The link flags as one text (a part of the build's identity).
const char *link_flags(void);

// Starts a child with its output in log_path (replaced) and records it;
// null when it does not start or the table is closed.
plat_proc *spawn(const arg_list *arguments, const char *log_path);
// The same for a generator. `cfg_error` receives the error of turning
// Control Flow Guard off for it: always 0, Linux has none.
plat_proc *spawn_generator(const arg_list *arguments, const char *log_path, unsigned long *cfg_error);

enum { STILL_RUNNING = -1, TABLE_CLOSED = -2 };
// Polls a child without waiting. STILL_RUNNING while it runs; its exit status
// once it ended (128 + signal for a death by a signal), after which it is
// removed from the table and freed. TABLE_CLOSED when the process is ending
// and end_all has already stopped (and freed) the recorded children: the
// handle must not be used again.
int poll(plat_proc *child);
// Removes a recorded child from the table and kills it; nothing when it is
// not recorded.
void stop(plat_proc *child);
// Closes the table for good and kills every recorded child.
void end_all(void);
// The number of recorded children.
int recorded(void);

// Logs why a child failed: its status and the last line of its log.
void helper_failed(const char *name, int status, const char *log_path);

}  // namespace gamebuild
