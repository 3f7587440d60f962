// A setup's new game files beside the old ones: every setup (the command
// line's and the start screen's) copies into `<game folder>/.staging`, checks
// the copy there and only then swaps it with the old `exefs`, `romfs` and
// `romfs.bin`. A copy that fails, is refused, is cancelled or is killed thus
// leaves the game set up before as it was; a swap cut short by a kill is
// rolled back by the next start of the runtime, whatever it was started for
// (`--status`, `--play`, the start screen, a setup), before anything looks at
// the game files.
#pragma once

#include <cstdint>
#include <string>

// The program id of the one game this runtime sets up.
constexpr uint64_t SETUP_BASE_PROGRAM_ID = 0x0100A7710B3E2000ull;

// The program id in <exefs>/main.npdm, 0 when it can't be read.
uint64_t setup_program_id(const char *exefs);

// `<game>/.staging/<name>`: where the copy of `name` goes.
std::string setup_stage_path(const char *game, const char *name);

// Before a copy: rolls back a swap a kill cut short and refuses (logged by
// name, nothing changed) old game files that are a link or a mount point.
// False when the copy must not start.
bool setup_stage_begin(const char *game);
// Clears what a killed copy left in the staging folder and makes it anew;
// refused (logged, naming the folder) while anything is still set aside in
// it, and when the game folder is not the data folder's own. False when the
// copy must not start.
bool setup_stage_make(const char *game);
// Whether something is still set aside in `<game>/.staging/old` (an earlier
// swap's old files, put back or not): no setup starts until it is gone.
bool setup_stage_held_aside(const char *game);
// Rolls back a swap a kill cut short (part of setup_stage_begin; the start
// screen also calls it before it looks at the files set up). What the swap
// set aside goes back only when it is the old game as a setup checks its copy
// (real folders on the game folder's own file system, no link and no mount,
// sound code and data); anything else there is named, left as it is and the
// current game stays, and no setup starts until it is gone.
void setup_stage_recover(const char *game);
// True when the staged copy is the game: its program id, modules that read
// whole and a game RomFS (the folder, or the image when `image`). Logged
// otherwise.
bool setup_stage_check(const char *game, bool image);
// Moves the staged files into place, the old ones aside first, then removes
// the old ones; every move is undone on a failure. True when the new files
// are in place.
bool setup_stage_swap(const char *game);
// Removes the staging folder after a copy that will not be swapped in (not
// while anything is still aside in it), and says that the game set up before
// (when `had_files`) is kept.
void setup_stage_drop(const char *game, bool had_files);
