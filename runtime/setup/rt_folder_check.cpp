/*
 * Decides which folder a pick would really turn into and whether a move there can work.
 * rt_data_target resolves the pick, chooses between that folder and a new subfolder in it,
 * measures the data and the room, and sets at most one refusal text at the end. The predicates
 * has_entries, has_own_data and usable_dir go by names and never open a data file; rt_move.cpp
 * asks the first two again before it copies.
 */
#include "setup/rt_folder_check.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "setup/rt_path_text.h"
#include "setup/rt_remove.h"

namespace {

constexpr uint64_t kMoveHeadroom = 0x4000000;  // 64 MiB

bool is_home(const char *path) { return same_dir(path, rt_data_home()); }

// Names a folder may hold and still count as empty: a system's folder
// metadata and this program's own logs.
bool ignorable(const char *name) {
  static const char *const kSystem[] = {".DS_Store", ".localized", "desktop.ini", "Thumbs.db"};
  for (const char *n : kSystem)
    if (strcmp(name, n) == 0) return true;
  size_t len = strlen(name);
  // The first two tests guarantee at least ten characters, so name + len - 4 stays inside the
  // string; "zuvadaziza_2.log" passes.
  return len >= 5 && strncmp(name, "zuvadaziza", 10) == 0 && strcmp(name + len - 4, ".log") == 0;
}

void set_error(data_target *t, const char *text) { snprintf(t->error, sizeof t->error, "%s", text); }

}  // namespace

bool has_entries(const char *folder) {
  for (const char *e : DATA_ENTRIES)
    if (path_exists(path_in(folder, e))) return true;
  return false;
}

bool has_own_data(const char *folder) {
  if (path_exists(path_in(folder, "corvhost.ini")) || path_exists(path_in(folder, ".zuvadaziza_move_to")) ||
      path_exists(path_in(folder, ".zuvadaziza_move_from")))
    return true;
  return path_is_dir(path_in(folder, "save")) &&
         (path_is_dir(path_in(folder, "rando")) || path_is_dir(path_in(folder, "extracted")));
}

bool usable_dir(const char *folder) {
  if (!path_is_dir(folder)) return true;  // a file there is refused when the move prepares it
  if (has_own_data(folder)) return true;
  if (path_exists(path_in(folder, ".zuvadaziza_incomplete"))) return true;  // the move clears it
  DIR *d = opendir(folder);
  if (!d) return true;
  bool usable = true;
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!ignorable(e->d_name)) {
      usable = false;
      break;
    }
  }
  closedir(d);
  return usable;
}

uint64_t entries_size(const char *folder) {
  uint64_t sum = 0;
  for (const char *e : DATA_ENTRIES) sum += tree_size(path_in(folder, e).c_str());
  return sum;
}

data_target *rt_data_target(const char *picked_folder, data_target *t) {
  memset(t, 0, sizeof *t);
  snprintf(t->path, sizeof t->path, "%s", picked_folder);

  char f[RT_RESOLVED_MAX], r[RT_RESOLVED_MAX];
  if (!resolve(picked_folder, f) || !path_is_dir(f) || !resolve(rt_data_root(), r)) {
    set_error(t, "That folder can't be opened.");
    return t;
  }
  const bool f_home = is_home(f);
  if (f_home || usable_dir(f)) {
    snprintf(t->path, sizeof t->path, "%s", f);
  } else {
    // A folder of other things gets the data in a new subfolder of its own.
    int n = snprintf(t->path, sizeof t->path, "%s%sCORV Zazere", f, f[strlen(f) - 1] == '/' ? "" : "/");
    // snprintf returns the length it wanted, so a cut path shows here. It would name another
    // folder, so the pick goes back into the record and is refused.
    if (n < 0 || size_t(n) >= sizeof t->path) {
      snprintf(t->path, sizeof t->path, "%s", picked_folder);
      set_error(t, "That folder can't be opened.");
      return t;
    }
  }

  const bool path_home = is_home(t->path);
  // A folder with the unfinished-copy marker never reports data, even when every entry is already
  // there.
  if ((path_home ? has_entries(t->path) : has_own_data(t->path)) &&
      !path_exists(path_in(t->path, ".zuvadaziza_incomplete")))
    t->has_data = 1;

  t->bytes = entries_size(rt_data_root());
  struct statvfs vfs;
  // Asked of f, because the new subfolder may not exist yet. On failure free keeps the 0 from
  // memset.
  if (statvfs(f, &vfs) == 0) t->free = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
  struct stat root_st, f_st;
  const bool same_drive = stat(rt_data_root(), &root_st) == 0 && stat(f, &f_st) == 0 && root_st.st_dev == f_st.st_dev;
  // On one device the files can be hard-linked, so only the headroom is needed. Across devices 1
  // GiB of data asks for 1 GiB + 64 MiB.
  t->needed = same_drive ? kMoveHeadroom : t->bytes + kMoveHeadroom;

  if (strcmp(t->path, r) == 0) {
    set_error(t, "That's the data folder already.");
  } else if (within(t->path, r)) {
    set_error(t, "That folder is inside the data folder.");
  } else if (within(r, t->path)) {
    set_error(t, "That folder holds the data folder.");
  } else if (!writable(f)) {
    set_error(t, "CORV Zazere can't write to that folder.");
  } else if (!(path_home || usable_dir(t->path))) {
    // Reached when the subfolder chosen above already exists and holds other things.
    set_error(t, "Choose an empty folder.");
  }
  return t;
}
