// The setup command line: vellrun started with a setup option is the
// launcher's worker. It checks, places or builds the player's game files,
// answers in a small line protocol on standard output (one line feed per
// line, flushed after each), logs on standard error and ends with an exit
// code. No window, start screen or game runs in such a process.
//
//   --check FOLDER    "ok" or "failed <word>"                 0 or 1
//                     (after "failed not_found", a sentence for a person)
//   --status          "none", "build" or "ready"               0
//   --setup FOLDER    phase lines, then "done" or the failure  0 or 1
//   --rebuild-code    build phase lines, "done" or the failure 0 or 1
//   --prepare FOLDER  progress lines, "progress 1 Ready"       0 or the verdict 8..15
//   --build-romfs     nothing                                  0 or 1
#pragma once

#include <cstddef>

// Reads the options (the last setup option wins); true when one was given.
// Runs before the platform layer starts.
bool setup_cli_parse(int argc, char **argv);
// Answers the option once the data root is the working folder; returns the
// exit code.
int setup_cli_run(void);
// Answers the option when there is no data root to work in (said on standard
// error): --status answers "none", the others end with 1.
int setup_cli_run_without_root(void);

// The player's hint for game files of another release, naming the releases
// this runtime supports.
void setup_release_hint(char *out, size_t size);

// What the start screen's setup shares with the command line's.
//
// True when one of the found pieces (exefs, RomFS folder or image; null or
// empty entries are skipped) is the game folder or lies inside it, or holds
// it: the setup replaces the game folder's files with the copy. Links and
// ".." are resolved first.
bool setup_inside_game_folder(const char *game_folder, const char *const *pieces, int count);
// True when the modules of an exefs folder read whole, as the loader reads
// them at play; otherwise logs what is wrong.
bool setup_modules_ok(const char *exefs);
// One setup at a time on a data folder (another launcher, the command line
// beside the start screen would remove and copy the same files): takes the
// lock on the working folder, the data root. Returns what setup_unlock_root
// takes (-1 when the folder couldn't be opened: nothing to hold), or
// SETUP_ROOT_BUSY, logged, while another setup holds it.
enum { SETUP_ROOT_BUSY = -2 };
int setup_lock_root(void);
void setup_unlock_root(int fd);
