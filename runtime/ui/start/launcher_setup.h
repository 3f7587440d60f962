// The start screen's game-files setup: the worker thread behind "Set up"
// (find the game files in the chosen folder, copy them into the game folder,
// build the game code, check the result, prepare the shaders), the checks of
// the game folder the screen asks for its status line and first screen, the
// texts it publishes, and the folder dialog's answer. It drives the same
// setup pieces as the command line (finding, the staged copy and its swap,
// build). The worker never draws: it talks to the screen through launcher_state's
// statics only, strings under g_lock, progress through atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The empty text when the game folder holds usable copied game files, else
// the status text ("No game files yet", "Wrong version of the game", "Your
// game files are damaged", "Game files incomplete, 0 of 0 files"). Walks the RomFS only on the first
// call after the game files were marked changed.
std::string check_copied_files(void);
// check_copied_files's text, else "Game not built yet" (no game library) or
// "Game code out of date" (a library of other game files or another build),
// else empty: ready to play.
std::string check_game_files(void);
// The failed jobs' hints that name a path ("%s"), by kind: 0 a mount in
// the build cache, 1 a mount in the game folder, 2 a link or another drive
// there, 3 what an earlier setup set aside in its staging folder. The panel
// translates them by these frames, keeping the path.
extern const char *const kSetupPathHints[4];
// Thread entry of the setup worker; the starter sets g_src and g_busy first,
// the worker clears g_busy when it ends.
void *extract_thread(void *);
// Shader preparation on the game folder's RomFS; polls g_prep_skip. `quiet`
// publishes no job title (the background run beside the menu).
void prepare_shaders(bool quiet);
// Publishes the failed job of `kind` (1..6; others do nothing). Kind 5 with
// count >= 0 names the files counted; `detail` goes in front of the hint.
void set_failure(int kind, int count, const char *detail);
// The folder dialog's answer (on any thread): the chosen folder becomes the
// setup's source; a failed dialog is published with SDL's reason.
void picked(void *userdata, const char *const *files, int filter);
// What a player reads when a dialog of that kind ("file", "folder") could not
// open: what to install, and for folders that the path can be typed. SDL's
// own reason goes to the log.
std::string picker_hint(const char *what);
// Set once a folder window failed to open: the setup panel then offers a
// field in which the game files folder is typed or pasted.
extern std::atomic<bool> g_folder_typing;
// A typed or pasted game files folder: an existing folder becomes the setup's
// source (true); anything else is published as a failure naming the path.
bool typed_folder(const char *text);
// The hint for a game file cut short or damaged, naming it.
std::string damaged_hint(const std::string &file);
// The game folder's full path (g_root, under the data root when relative).
std::string game_folder_path(void);
// The hint for game files of another release (with their build ID when it
// can be read).
std::string version_hint(const std::string &exefs_folder);
// Publishes the wrong-version failure with version_hint.
void set_version_failure(const std::string &exefs_folder);
// The first 16 hex digits of <exefs>/main's build ID, or empty; logs why the
// files were refused, once per folder and answer.
std::string refused_main(const std::string &exefs_folder);
// Files counted below `folder` (at most 11 levels; links and names with a
// leading '.' are skipped); their bytes are added to *bytes when given.
unsigned count_files(const std::string &folder, int depth, uint64_t *bytes);
// Compile jobs for a machine: one per logical core, at most one per GiB of
// memory beyond the first two, at least one.
int setup_build_jobs(int cores, int ram_mib);
// The RomFS check of the copy reports missing files or a wrong byte total.
bool romfs_damaged(void);
// Marks the game files changed: the next check walks them again and the
// screen re-reads its cached facts.
void mark_files_changed(void);
