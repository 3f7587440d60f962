#include "setup/setup_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Whether `.staging/old` still holds old game files: a swap cut short whose
// roll-back did not finish. Nothing may remove the staging folder then.
bool old_files_aside(const char *game) {
  DIR *d = opendir(setup_stage_path(game, "old").c_str());
  if (!d) return false;
  bool any = false;
  while (dirent *e = readdir(d)) any = any || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0);
  closedir(d);
  return any;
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
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (game_dir_ok(game)) {
      const bool interrupted = lstat(setup_stage_path(game, "old").c_str(), &st) == 0;
      if (interrupted) slog("a setup was interrupted while it swapped the game files: the ones set up before go back\n");
      setup_stage_recover(game);
      if (old_files_aside(game))
        slog("the game files set up before are still in %s: set up again to put them back\n",
             setup_stage_path(game, "old").c_str());
      else
        rt_remove_game_file(game, STAGING);
    }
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

void setup_stage_recover(const char *game) {
  // The old files aside mean the swap did not finish: whatever of the new
  // files already moved in goes back to the staging folder and the old ones
  // return, so the game folder never holds a mix of the two.
  if (!exists(setup_stage_path(game, "old"))) return;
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
}

bool setup_stage_begin(const char *game) {
  setup_stage_recover(game);
  // Old game files that are a link or a mount point are never replaced
  // through it: said by name before anything changes.
  bool replaceable = true;
  for (const char *name : SWAPPED) replaceable = rt_game_file_replaceable(game, name) && replaceable;
  return replaceable;
}

bool setup_stage_make(const char *game) {
  // What a killed copy left half done; the removal's guards also refuse a
  // game folder that is not the data folder's own.
  const std::string staging = setup_stage_path(game, "");
  if (old_files_aside(game)) {
    slog("could not make %s: the game files set up before are still in %s and could not be put back\n",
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
  rt_remove_game_file(game, STAGING);
  if (had_files) slog("the game files set up before are kept: the game still plays as it did\n");
}
