// The runtime's log files beside the program: each run that owns its log
// writes "game-backup-<start time>-<pid>.log", "game.log" shows the latest
// such log (a hard link, or a copy), the newest five backups stay.
//
// Ownership is taken only when no one collects the output: the variable
// ZUVADAZIZA_LOG_FILE names a log inherited from a parent runtime, or
// standard error is closed or /dev/null. Under the launcher and from a
// terminal the runtime keeps writing to the standard error it was given.
#pragma once

#include <cstddef>
#include <cstdint>

// Takes log ownership when it applies (see above): creates or reopens the
// log, holds its "alive" lock, points standard output and error at it, sets
// ZUVADAZIZA_LOG_FILE, makes game.log show it, keeps a foreign game.log as a
// backup, prunes old backups and registers publish_log at exit. Failures are
// silent and leave the run without a log of its own.
void plat_log_init(void);

// Makes game.log show this run's log (a copy when game.log carries this
// run's tag but is another file). Nothing when this run owns no log or the
// installation's log lock cannot be had within 5 s.
void publish_log(void);

// publish_log, then ends the process at once with `status`. Callers pass 0
// only for an end that means success.
[[noreturn]] void plat_terminate(int status);

// This run's log path; "" when this run owns no log.
const char *plat_log_path(void);

// The game.log path ("" before plat_log_init formed it).
const char *plat_log_latest(void);

// This run's tag line ("[session] <file name>\n"); "" without a log.
const char *plat_log_tag(void);

// FNV-1a 64-bit hash (the log lock's name carries it for the game.log path).
uint64_t plat_fnv1a64(const char *text);

// Whether `name` is a backup log name: "game-backup-", one or more of
// '-', '0'-'9', 'a'-'f', then ".log".
bool plat_log_backup_name(const char *name);
