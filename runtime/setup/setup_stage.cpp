#include "setup/setup_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/plat_files.h"
#include "platform/rt_log.h"
#include "core/data/rt_paths.h"
#include "core/loader/rt_npdm.h"
#include "setup/romfs_find.h"
#include "setup/rt_remove.h"
#include "setup/setup_cli.h"

RT_LOG_DEFINE(slog, "[setup] ")

namespace {

const char STAGING[] = ".staging";
const char *const SWAPPED[] = {"exefs", "romfs", "romfs.bin"};
enum { SWAPPED_COUNT = 3 };

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string at_of(const char *game, const char *name) { return std::string(game) + "/" + name; }
std::string old_of(const char *game, const char *name) { return setup_stage_path(game, "old") + "/" + name; }

void sync_folder(const char *path) {
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

// A folder another file system, or a bind mount of any folder, is mounted
// on: moving it would carry the player's own files into the game folder.
bool mount_root(const std::string &path) {
  struct statx sx;
  const unsigned flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0 || !S_ISDIR(sx.stx_mode)) return false;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct statx up;
  if (statx(AT_FDCWD, (path + "/..").c_str(), flags, STATX_TYPE | STATX_MNT_ID, &up) != 0) return true;
  if (sx.stx_dev_major != up.stx_dev_major || sx.stx_dev_minor != up.stx_dev_minor) return true;
  return (sx.stx_mask & up.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id != up.stx_mnt_id;
}

// A real folder (no link) with no mount point at or below it, on the file
// system of `dev`.
bool own_folder(const std::string &path, dev_t dev) {
  struct stat st;
  std::string mount;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && !mount_root(path) &&
         !plat_tree_mount(path.c_str(), &mount);
}

// Whether `<dir>/<name>` is the game's entry of that name as a setup takes
// it: the code of the supported program with modules that read whole, a game
// RomFS folder, or a RomFS image that reads whole. `dev`: the file system it
// must lie on. Folders are real ones with no mount inside.
bool game_entry_ok(const std::string &dir, const char *name, dev_t dev) {
  const std::string path = dir + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || st.st_dev != dev) return false;
  if (strcmp(name, "romfs.bin") == 0) {
    char msg[128];
    return S_ISREG(st.st_mode) && romfs_image_ok(path.c_str(), msg, sizeof msg);
  }
  if (!own_folder(path, dev)) return false;
  if (strcmp(name, "exefs") == 0)
    return setup_program_id(path.c_str()) == SETUP_BASE_PROGRAM_ID && setup_modules_ok(path.c_str());
  return romfs_is_game(path.c_str());
}

// What a swap left in `<game>/.staging/old`, read without following a link or
// entering a mount, and before anything moves.
enum class aside {
  none,     // nothing: no swap was cut short, or it was cut short before it moved anything
  game,     // old game files, each one sound: the recovery puts them back
  refused,  // something else (said by name): nothing is moved, nothing removed
};

// A refusal is said once a process, however often the state is read.
void say_refused(const std::string &line) {
  static std::mutex lock;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> hold(lock);
  if (said.insert(line).second) slog("%s", line.c_str());
}

aside aside_of(const char *game) {
  const std::string staging = setup_stage_path(game, ""), old = setup_stage_path(game, "old");
  // Neither a game folder nor a staging folder that is a link or a mount
  // point is read through: the removal's guards refuse to touch them, by name.
  struct stat gs, st;
  if (lstat(game, &gs) != 0 || !S_ISDIR(gs.st_mode) || mount_root(game)) return aside::none;
  if (lstat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != gs.st_dev || mount_root(staging))
    return aside::none;
  if (lstat(old.c_str(), &st) != 0) return aside::none;
  if (!own_folder(old, gs.st_dev)) {
    say_refused("old in " + staging + " is not a set-up game: left as it is\n");
    return aside::refused;
  }
  DIR *d = opendir(old.c_str());
  if (!d) {
    say_refused("old in " + staging + " is not a set-up game: left as it is\n");
    return aside::refused;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  bool refused = false;
  for (const std::string &name : names) {
    bool swapped = false;
    for (const char *n : SWAPPED) swapped = swapped || name == n;
    if (swapped && game_entry_ok(old, name.c_str(), gs.st_dev)) continue;
    say_refused(name + " in " + old + " is not a set-up game: left as it is\n");
    refused = true;
  }
  if (refused) return aside::refused;
  return names.empty() ? aside::none : aside::game;
}

// Puts the old game files back when `found` (what aside_of said) holds them;
// what is left aside then. Anything but aside::none there keeps the staging
// folder: nothing may remove it.
aside recover(const char *game, aside found) {
  if (found != aside::game) return found;
  // The old files aside mean the swap did not finish: whatever of the new
  // files already moved in goes back to the staging folder and the old ones
  // return, so the game folder never holds a mix of the two.
  for (const char *name : SWAPPED) {
    const std::string at = at_of(game, name), old = old_of(game, name);
    if (!exists(old)) continue;
    if (exists(at) && rename(at.c_str(), setup_stage_path(game, name).c_str()) != 0) {
      slog("could not move %s aside to put the old one back: %s\n", at.c_str(), strerror(errno));
      continue;
    }
    if (rename(old.c_str(), at.c_str()) == 0) slog("put back %s from an interrupted setup\n", at.c_str());
    else slog("could not put back %s from %s: %s\n", at.c_str(), old.c_str(), strerror(errno));
  }
  sync_folder(game);
  return aside_of(game);
}

// What every start does in the data root (the working folder) before anything
// looks at the game files: a setup killed in its swap left the old game
// files aside in the staging folder, and `--status`, `--play` and the start
// screen would take the game for gone. They are put back as the next setup
// would, and what a killed setup left in the staging folder goes.
void settle_at_start() {
  static const char game[] = "extracted";
  struct stat st;
  if (lstat(setup_stage_path(game, "").c_str(), &st) != 0) return;
  // A setup running on this data folder holds it alone and owns its
  // staging folder; a playing game holds it shared and no setup runs.
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && game_dir_ok(game)) {
    const aside found = aside_of(game);
    if (found == aside::game)
      slog("a setup was interrupted while it swapped the game files: the ones set up before go back\n");
    const aside left = recover(game, found);
    if (left == aside::game)
      slog("the game files set up before are still in %s: set up again to put them back\n",
           setup_stage_path(game, "old").c_str());
    else if (left == aside::none)
      rt_remove_game_file(game, STAGING);
  }
  close(fd);
}

struct start_hook {
  start_hook() { g_paths_ready_hook = settle_at_start; }
} g_start_hook;

}  // namespace

uint64_t setup_program_id(const char *exefs) {
  const std::string path = std::string(exefs) + "/main.npdm";
  return npdm_read_program_id(path.c_str());
}

std::string setup_stage_path(const char *game, const char *name) {
  std::string p = std::string(game) + "/" + STAGING;
  return *name ? p + "/" + name : p;
}

void setup_stage_recover(const char *game) { recover(game, aside_of(game)); }

bool setup_stage_begin(const char *game) {
  setup_stage_recover(game);
  // Old game files that are a link or a mount point are never replaced
  // through it: said by name before anything changes.
  bool replaceable = true;
  for (const char *name : SWAPPED) replaceable = rt_game_file_replaceable(game, name) && replaceable;
  return replaceable;
}

bool setup_stage_held_aside(const char *game) { return aside_of(game) != aside::none; }

bool setup_stage_make(const char *game) {
  // What a killed copy left half done; the removal's guards also refuse a
  // game folder that is not the data folder's own.
  const std::string staging = setup_stage_path(game, "");
  switch (aside_of(game)) {
    case aside::none: break;
    case aside::game:
      slog("could not make %s: the game files set up before are still in %s and could not be put back\n",
           staging.c_str(), setup_stage_path(game, "old").c_str());
      return false;
    case aside::refused:
      slog("could not make %s: %s holds what is not a set-up game; move it out of the data folder, then set up "
           "again\n",
           staging.c_str(), setup_stage_path(game, "old").c_str());
      return false;
  }
  if (!rt_remove_game_file(game, STAGING)) {
    slog("could not make %s: what an earlier setup left there could not be removed (see above)\n", staging.c_str());
    return false;
  }
  if (mkdir(staging.c_str(), 0755) != 0) {
    slog("could not make %s: %s\n", staging.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool setup_stage_check(const char *game, bool image) {
  const std::string exefs = setup_stage_path(game, "exefs");
  bool ok = setup_program_id(exefs.c_str()) == SETUP_BASE_PROGRAM_ID && setup_modules_ok(exefs.c_str());
  if (ok && image) {
    const std::string bin = setup_stage_path(game, "romfs.bin");
    struct stat st;
    char msg[128];
    ok = stat(bin.c_str(), &st) == 0 && S_ISREG(st.st_mode) && romfs_image_ok(bin.c_str(), msg, sizeof msg);
  } else if (ok) {
    ok = romfs_is_game(setup_stage_path(game, "romfs").c_str());
  }
  if (!ok) slog("the copy in %s is not the game files found: nothing replaced\n", setup_stage_path(game, "").c_str());
  return ok;
}

bool setup_stage_swap(const char *game) {
  // The staged copies' data reach the disk before anything of the old game
  // moves: a copy (not a hard link) is written through the page cache, and
  // after a power cut the swap must leave whole files, the old or the new.
  {
    const int fd = open(setup_stage_path(game, "").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      if (syncfs(fd) != 0) slog("could not flush %s: %s\n", setup_stage_path(game, "").c_str(), strerror(errno));
      close(fd);
    }
  }
  if (mkdir(setup_stage_path(game, "old").c_str(), 0755) != 0) {
    slog("could not make %s: %s\n", setup_stage_path(game, "old").c_str(), strerror(errno));
    return false;
  }
  const char *moved_old[SWAPPED_COUNT];
  const char *placed[SWAPPED_COUNT];
  int n_old = 0, n_new = 0;
  bool ok = true;
  for (const char *name : SWAPPED) {
    const std::string at = at_of(game, name);
    if (!exists(at)) continue;
    if (rename(at.c_str(), old_of(game, name).c_str()) != 0) {
      slog("could not move %s aside: %s\n", at.c_str(), strerror(errno));
      ok = false;
      break;
    }
    moved_old[n_old++] = name;
  }
  for (const char *name : SWAPPED) {
    if (!ok) break;
    const std::string staged = setup_stage_path(game, name);
    if (!exists(staged)) continue;
    if (rename(staged.c_str(), at_of(game, name).c_str()) != 0) {
      slog("could not move %s into place: %s\n", staged.c_str(), strerror(errno));
      ok = false;
      break;
    }
    placed[n_new++] = name;
  }
  if (!ok) {
    for (int i = 0; i < n_new; i++) rename(at_of(game, placed[i]).c_str(), setup_stage_path(game, placed[i]).c_str());
    for (int i = 0; i < n_old; i++) rename(old_of(game, moved_old[i]).c_str(), at_of(game, moved_old[i]).c_str());
    return false;
  }
  // The moves last before the old files go. The swap counts as done once the
  // old files no longer sit where a roll-back looks for them, so a removal
  // that fails or is killed never undoes it.
  sync_folder(game);
  if (rename(setup_stage_path(game, "old").c_str(), setup_stage_path(game, "replaced").c_str()) == 0)
    sync_folder(setup_stage_path(game, "").c_str());
  rt_remove_game_file(game, STAGING);
  return true;
}

void setup_stage_drop(const char *game, bool had_files) {
  // What is still aside (old files the recovery could not put back, or what
  // it would not touch) stays with the staging folder.
  if (aside_of(game) == aside::none) rt_remove_game_file(game, STAGING);
  if (had_files) slog("the game files set up before are kept: the game still plays as it did\n");
}
