// Guarded removal of game files and the sizes of file trees.
//
// Setting up makes hard links to the player's own files where it can, and a
// game folder could be a link into the player's files, so deletion is held to
// a fixed list of names the setup itself creates, only inside the data root's
// own `extracted` folder, never through a link or a mount point (a bind mount
// shows the player's own files as well as a link does) and never when the
// final path lies outside that folder. Names are compared byte for byte.
#pragma once

#include <cstdint>

#include "core/data/rt_paths.h"

// Why a removal did not finish, for the player's message: what stood in the
// way and where. The first refusal of a walk is kept.
enum rt_remove_cause {
  RT_REMOVE_DONE = 0,
  RT_REMOVE_OUTSIDE,  // not <data root>/extracted, or a name that resolves outside it
  RT_REMOVE_LINK,     // a link at `path`
  RT_REMOVE_MOUNT,    // another file system or a bind mount at `path`
  RT_REMOVE_STAYED,   // `path` could not be removed (its log line says why)
};
struct rt_remove_result {
  int cause;
  char path[RT_RESOLVED_MAX];
};

enum { GAME_FILE_NAME_COUNT = 14 };

// The names that may be deleted, in the order rt_remove_game_files walks them.
extern const char *const GAME_FILE_NAMES[GAME_FILE_NAME_COUNT];

// Deletes <folder>/<name> under the guards; true when it was deleted or didn't
// exist. Every refusal is false with one log line and nothing changed.
bool rt_remove_game_file(const char *folder, const char *name, rt_remove_result *why = nullptr);
// True when <folder>/<name> is missing or may be replaced: no link and no
// mount point (either is logged by name, and nothing changes).
bool rt_game_file_replaceable(const char *folder, const char *name);
// Deletes every game-file name in folder, then the folder itself when that
// left it empty; true when every name succeeded. `why`, when given, gets the
// first refusal's cause (RT_REMOVE_DONE when none).
bool rt_remove_game_files(const char *folder, rt_remove_result *why = nullptr);
// True when folder is no link or mount point and its final path is
// <final data root>/extracted.
bool game_dir_ok(const char *folder, rt_remove_result *why = nullptr);

// Bytes of a file or of every file in a folder tree. A link adds 0, and so
// does a mount point (as a junction would: the top included) or a folder
// that can't be listed.
uint64_t tree_size(const char *path);
uint64_t rt_tree_size(const char *path);
// The sum of tree_size over <folder>/<name> for every game-file name.
uint64_t rt_game_files_size(const char *folder);
