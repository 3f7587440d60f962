#include "placeholders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat_files.h"
#include "rt_log.h"
#include "setup/rt_paths.h"

RT_LOG_DEFINE(plog, "[paths] ")

// Stands in for the start screen until it exists: goes straight to play.
void launcher_run(const char *) {}

// Stands in for the guarded removal of game files until it exists (weak, so
// the real one replaces it): the least it must guard. Only the names the
// setup creates, only in the data root's own `extracted` folder (resolved),
// never a link, never a path that resolves outside that folder.
__attribute__((weak)) bool rt_remove_game_file(const char *folder, const char *name) {
  static const char *const names[] = {"exefs",  "romfs",      "romfs.bin", "corvgame.dll", "corvgame.dll.id",
                                      ".gamebuild", ".zigcache", ".extract", "extract.log", "xci_secure",
                                      "nso_raw", "update_pfs", ".DS_Store"};
  bool known = false;
  for (const char *n : names) known = known || strcmp(n, name) == 0;
  char root[PATH_MAX], game[PATH_MAX];
  struct stat st;
  bool ours = known && lstat(folder, &st) == 0 && S_ISDIR(st.st_mode) && realpath(rt_data_root(), root) &&
              realpath(folder, game) && std::string(game) == std::string(root) + "/extracted";
  if (!ours) {
    plog("refusing to delete %s/%s (not app-created game files in the data root)\n", folder, name);
    return false;
  }
  const std::string path = std::string(folder) + "/" + name;
  if (lstat(path.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) {
    plog("refusing to delete %s (a link)\n", path.c_str());
    return false;
  }
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real) || strncmp(real, game, strlen(game)) != 0 || real[strlen(game)] != '/') {
    plog("refusing to delete %s (resolves outside %s)\n", path.c_str(), game);
    return false;
  }
  return S_ISDIR(st.st_mode) ? plat_remove_tree(path.c_str()) : unlink(path.c_str()) == 0;
}

// Stands in for the input bindings until they exist: binding keys are ignored.
void bind_settings_load(const char *, const char *) {}

// Stands in for the input bindings until they exist: no binding lines.
void bind_settings_save(FILE *) {}
