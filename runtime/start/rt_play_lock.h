// One game at a time on a data folder: while a game plays it holds the play
// lock of its data root, so a second copy of the runtime on the same folder
// is refused before it reads or commits a save.
#pragma once

#include <cstddef>

enum { RT_PLAY_BUSY = -2 };

// The exit code of a game refused because another one plays on its folder
// (the setup's "busy" verdict's code).
enum { RT_PLAY_BUSY_EXIT = 16 };

// Takes the play lock of the data root (the working folder) without waiting.
// The descriptor to keep while the game plays; -1 when no lock could be made
// there (logged: the game plays unguarded, as on a folder it cannot write);
// RT_PLAY_BUSY when another process plays on it: `why` then holds the text
// for the player, naming that process.
int rt_play_lock_take(char *why, size_t size);

// Ends the process after a refused start: logs `why`, shows it in a dialog
// where the crash dialog would show (a display and a log of this run's
// own), and exits with RT_PLAY_BUSY_EXIT.
[[noreturn]] void rt_play_refused(const char *why);
