// Child processes of the launcher: fork and exec with argument and
// environment vectors prepared before the fork (never a shell), standard
// streams to the null device, a pipe or a given descriptor, every other
// descriptor closed. A setup step leads a process group of its own and gets
// SIGKILL when the launcher's thread that started it dies; the game leads a
// session of its own and outlives the launcher.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gate_app.h"

enum class StreamKind { null, inherit, pipe, fd };

struct Stream {
  StreamKind kind = StreamKind::null;
  int fd = -1;  // for StreamKind::fd: the descriptor given to the child (not closed here)
};

enum class ProcGroup { inherit, own_group, own_session };

struct Command {
  std::string program;  // a name without "/" is searched on the child's PATH
  std::vector<std::string> args;
  std::string cwd;  // empty: the launcher's own
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the launcher's environment
  Stream in, out, err;
  ProcGroup group = ProcGroup::inherit;
  bool parent_death = false;  // SIGKILL when the starting thread ends
};

// The program path followed by every argument in double quotes, with a
// backslash before each backslash and double quote inside, control
// characters escaped, separated by single blanks.
std::string quoted_form(const Command &cmd);

struct Spawned {
  pid_t pid = -1;
  int out_pipe = -1;  // the read end when out.kind is pipe (close-on-exec)
};

// Starts the command. Returns 0, or the errno of what failed (resolving the
// program, a pipe, the fork, the child's chdir or exec).
int proc_spawn(const Command &cmd, Spawned &out);

enum class PollResult { running, ended, failed };

// Asks without waiting whether the child has ended; reaps it when it has.
PollResult proc_poll(pid_t pid, ExitStatus &status);

// Waits for the child's end and reaps it; false when the wait failed.
bool proc_wait(pid_t pid, ExitStatus &status);

// Runs the command to its end with standard output captured (the other
// streams as the command says). Returns 0, or the errno of the start.
int proc_capture(Command cmd, std::string &out, ExitStatus &status);

// The processes of a tree: the root, every member of its process group, and
// every descendant of those (parents read from /proc).
std::vector<pid_t> proc_tree(pid_t root, pid_t group);

// Kills a process tree: stops every process found (so none can start new
// ones or slip away to another parent), looks again until nothing new turns
// up, then kills them all and the group. The root is not reaped here.
void kill_tree(pid_t root, pid_t group);

// The monotonic clock in nanoseconds.
uint64_t mono_ns();

// Reads the state letter of /proc/<pid>/stat ('Z' for a zombie); 0 when the
// process does not exist.
char proc_state(pid_t pid);
