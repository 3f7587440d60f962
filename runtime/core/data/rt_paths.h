// The data root: the one folder in which the runtime keeps the game files,
// the game library and its build cache, saves, settings, fonts and caches.
// rt_paths_init chooses it, creates it, proves it can be written and makes it
// the working folder, so every other file of the runtime is opened relative
// to it. Paths are UTF-8 byte strings with "/" separators, compared byte for
// byte.
#pragma once

#include <cstddef>

enum { RT_PATH_MAX = 1024, RT_RESOLVED_MAX = 1100 };

// The seven data entries, in the order that moves, size counts and removals walk.
extern const char *const DATA_ENTRIES[7];

void rt_paths_init(void);
// rt_paths_init for the setup command line, whose caller reads its answers:
// never a window (a data root it can't use is said on standard error), false
// instead of the end of the process when there is no data root to work in,
// and a root that is there but can't be written is used to read from.
bool rt_paths_init_answers_only(void);
// Called at the end of rt_paths_init, in the data root, before anything
// reads the game files; the setup sets it (at static construction) to finish
// what a setup killed in the data folder left half done.
extern void (*g_paths_ready_hook)(void);
const char *rt_data_root(void);
const char *rt_data_home(void);
// The working folder the process started in (empty when it couldn't be read).
const char *rt_start_dir(void);
unsigned char rt_dev_mode(void);
const char *rt_data_root_fixed(void);
// The data root as rt_paths_init would choose it, with no side effect; for
// tools, so a C name.
extern "C" bool rt_data_root_early(char *out, size_t size);

void default_home(char out[RT_PATH_MAX]);
bool pointer_root(const char *home, char *out, size_t size);
bool writable(const char *folder);
// Creates the folder and every folder on its way; errors are left to the caller's checks.
void paths_make_dirs(const char *path);
[[noreturn]] void fail(const char *text);

// Final path of an existing file or folder (links followed); for a path that
// does not exist, its absolute form.
bool resolve(const char *path, char out[RT_RESOLVED_MAX]);
// The absolute form of a path, made from the text alone: the working folder
// in front, "." dropped and ".." folded; links are not resolved.
bool paths_absolute(const char *path, char *out, size_t size);
bool same_dir(const char *a, const char *b);
bool within(const char *path, const char *parent);
bool overlap(const char *a, const char *b);

typedef void (*paths_progress_fn)(int phase, double fraction);
// Completes or undoes a data-folder move an earlier run left unfinished. Data
// is deleted in the other folder only when that folder's marker names this
// data root back.
void finish_moves(const char *data_root, paths_progress_fn progress);
void remove_partial(const char *folder);

// Reads the first line of a small state file (at most 1023 bytes, cut at the
// first CR or LF) into out; false when the file is missing or the line empty,
// and when the line is longer than that or than `out`, or holds a NUL byte.
bool paths_read_first_line(const char *path, char *out, size_t size);

struct SDL_Window;
// Sets the window's icon from the shipped icon.png; nothing when it is missing.
void rt_window_icon(SDL_Window *window);
