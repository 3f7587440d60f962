#include "setup/rt_remove.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "plat_files.h"
#include "rt_log.h"
#include "setup/rt_paths.h"

RT_LOG_DEFINE(plog, "[paths] ")

const char *const GAME_FILE_NAMES[GAME_FILE_NAME_COUNT] = {
    "exefs",    "romfs",      "romfs.bin", "corvgame.dll", "corvgame.dll.id", ".gamebuild", ".zigcache",
    ".extract", "extract.log", "xci_secure", "nso_raw",    "update_pfs",      ".DS_Store"};

namespace {

bool is_game_file_name(const char *name) {
  for (const char *n : GAME_FILE_NAMES)
    if (strcmp(n, name) == 0) return true;
  return false;
}

// The path without trailing slashes: "x/" would make lstat follow a link x.
std::string no_trailing_slash(const char *path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// <final data root>/extracted; false when the root is empty, can't be
// resolved or the text doesn't fit.
bool game_dir_expected(char out[RT_RESOLVED_MAX]) {
  const char *root = rt_data_root();
  char final_root[RT_RESOLVED_MAX];
  if (!root || !*root || !resolve(root, final_root)) return false;
  int n = snprintf(out, RT_RESOLVED_MAX, "%s%sextracted", final_root,
                   final_root[strlen(final_root) - 1] == '/' ? "" : "/");
  return n > 0 && n < RT_RESOLVED_MAX;
}

}  // namespace

bool game_dir_ok(const char *folder) {
  std::string f = no_trailing_slash(folder);
  struct stat st;
  if (lstat(f.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    plog("%s is a link (symlink / junction): its game files are not ours to delete\n", folder);
    return false;
  }
  char expected[RT_RESOLVED_MAX], final_folder[RT_RESOLVED_MAX];
  if (!game_dir_expected(expected) || !resolve(f.c_str(), final_folder)) return false;
  if (strcmp(final_folder, expected) == 0) return true;
  plog("%s resolves to %s, not the data folder's %s\n", folder, final_folder, expected);
  return false;
}

bool rt_remove_game_file(const char *folder, const char *name) {
  if (!is_game_file_name(name) || !game_dir_ok(folder)) {
    plog("refusing to delete %s/%s (not app-created game files in the data root)\n", folder, name);
    return false;
  }
  std::string path = no_trailing_slash(folder) + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) {
    plog("refusing to delete %s (a link)\n", path.c_str());
    return false;
  }
  char expected[RT_RESOLVED_MAX], final_path_[RT_RESOLVED_MAX];
  bool have_expected = game_dir_expected(expected);
  size_t n = have_expected ? strlen(expected) : 0;
  if (!have_expected || !resolve(path.c_str(), final_path_) || strlen(final_path_) <= n ||
      strncmp(final_path_, expected, n) != 0 || final_path_[n] != '/') {
    plog("refusing to delete %s (resolves outside %s)\n", path.c_str(), have_expected ? expected : "the data folder");
    return false;
  }
  if (S_ISDIR(st.st_mode)) return plat_remove_tree(path.c_str());
  return unlink(path.c_str()) == 0;
}

bool rt_remove_game_files(const char *folder) {
  if (!game_dir_ok(folder)) {
    plog("refusing to delete game files in %s (not <data root>/extracted)\n", folder);
    return false;
  }
  bool all = true;
  for (const char *name : GAME_FILE_NAMES) all = rt_remove_game_file(folder, name) && all;
  rmdir(folder);  // only when nothing else is left in it
  return all;
}

namespace {

thread_local uint64_t t_tree_bytes;

int add_file_size(const char *, const struct stat *st, int kind, struct FTW *) {
  if (kind == FTW_F) t_tree_bytes += uint64_t(st->st_size);
  return 0;
}

}  // namespace

uint64_t tree_size(const char *path) {
  std::string p = no_trailing_slash(path);
  if (p.empty()) return 0;
  // A physical walk that stays on the tree's file system: links are reported,
  // not followed (and add nothing), folders that can't be read add nothing.
  uint64_t saved = t_tree_bytes;
  t_tree_bytes = 0;
  nftw(p.c_str(), add_file_size, 16, FTW_PHYS | FTW_MOUNT);
  uint64_t bytes = t_tree_bytes;
  t_tree_bytes = saved;
  return bytes;
}

uint64_t rt_tree_size(const char *path) { return tree_size(path); }

uint64_t rt_game_files_size(const char *folder) {
  uint64_t sum = 0;
  std::string f = no_trailing_slash(folder);
  for (const char *name : GAME_FILE_NAMES) sum += tree_size((f + "/" + name).c_str());
  return sum;
}
