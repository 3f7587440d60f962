#include "setup/rt_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/plat_files.h"
#include "platform/rt_log.h"
#include "core/data/rt_paths.h"

RT_LOG_DEFINE(plog, "[paths] ")

const char *const GAME_FILE_NAMES[GAME_FILE_NAME_COUNT] = {
    "exefs",    "romfs",       "romfs.bin",  "corvgame.dll", "corvgame.dll.id", ".gamebuild", ".zigcache",
    ".extract", "extract.log", "xci_secure", "nso_raw",      "update_pfs",      ".DS_Store",  ".staging"};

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
  int n =
      snprintf(out, RT_RESOLVED_MAX, "%s%sextracted", final_root, final_root[strlen(final_root) - 1] == '/' ? "" : "/");
  return n > 0 && n < RT_RESOLVED_MAX;
}

// A link, or an entry something is mounted on (the Linux form of a
// junction): removing through it would delete whatever it shows, the
// player's own files included.
bool is_junction(const char *path, const struct stat &st) { return S_ISLNK(st.st_mode) || plat_mount_point(path); }

// A mount point at or below the folder `path`, logged by name with what was
// refused ("delete" or "replace"); `mount` gets its path.
bool mount_inside(const std::string &path, const char *what, std::string *mount = nullptr) {
  std::string found;
  if (!plat_tree_mount(path.c_str(), &found)) return false;
  plog("refusing to %s %s: %s is a mount point (another disk or a bind mount)\n", what, path.c_str(), found.c_str());
  if (mount) *mount = found;
  return true;
}

// Keeps the first refusal of a walk: the one the player meets first.
bool refuse(rt_remove_result *why, int cause, const std::string &path) {
  if (why && why->cause == RT_REMOVE_DONE) {
    why->cause = cause;
    snprintf(why->path, sizeof why->path, "%s", path.c_str());
  }
  return false;
}

}  // namespace

bool game_dir_ok(const char *folder, rt_remove_result *why) {
  std::string f = no_trailing_slash(folder);
  struct stat st;
  if (lstat(f.c_str(), &st) == 0 && is_junction(f.c_str(), st)) {
    plog("%s is a link (symlink / junction): its game files are not ours to delete\n", folder);
    return refuse(why, S_ISLNK(st.st_mode) ? RT_REMOVE_LINK : RT_REMOVE_MOUNT, f);
  }
  char expected[RT_RESOLVED_MAX], final_folder[RT_RESOLVED_MAX];
  if (!game_dir_expected(expected) || !resolve(f.c_str(), final_folder)) return refuse(why, RT_REMOVE_OUTSIDE, f);
  if (strcmp(final_folder, expected) == 0) return true;
  plog("%s resolves to %s, not the data folder's %s\n", folder, final_folder, expected);
  return refuse(why, RT_REMOVE_OUTSIDE, f);
}

bool rt_remove_game_file(const char *folder, const char *name, rt_remove_result *why) {
  if (!is_game_file_name(name) || !game_dir_ok(folder, why)) {
    plog("refusing to delete %s/%s (not app-created game files in the data root)\n", folder, name);
    return refuse(why, RT_REMOVE_OUTSIDE, no_trailing_slash(folder) + "/" + name);
  }
  std::string path = no_trailing_slash(folder) + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  if (is_junction(path.c_str(), st)) {
    plog("refusing to delete %s (%s)\n", path.c_str(), S_ISLNK(st.st_mode) ? "a link" : "a mount point");
    return refuse(why, S_ISLNK(st.st_mode) ? RT_REMOVE_LINK : RT_REMOVE_MOUNT, path);
  }
  // Below the game folder, never the folder itself: the same containment
  // test as every other path check of the data folder, so "<root>/extracted2"
  // is never taken for a part of "<root>/extracted".
  char expected[RT_RESOLVED_MAX], final_path_[RT_RESOLVED_MAX];
  bool have_expected = game_dir_expected(expected);
  if (!have_expected || !resolve(path.c_str(), final_path_) || strcmp(final_path_, expected) == 0 ||
      !within(final_path_, expected)) {
    plog("refusing to delete %s (resolves outside %s)\n", path.c_str(), have_expected ? expected : "the data folder");
    return refuse(why, RT_REMOVE_OUTSIDE, path);
  }
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || refuse(why, RT_REMOVE_STAYED, path);
  std::string mount;
  if (mount_inside(path, "delete", &mount)) return refuse(why, RT_REMOVE_MOUNT, mount);
  return plat_remove_tree(path.c_str()) || refuse(why, RT_REMOVE_STAYED, path);
}

bool rt_game_file_replaceable(const char *folder, const char *name) {
  std::string path = no_trailing_slash(folder) + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return true;
  if (is_junction(path.c_str(), st)) {
    plog("refusing to replace %s (%s)\n", path.c_str(), S_ISLNK(st.st_mode) ? "a link" : "a mount point");
    return false;
  }
  // Moved aside whole, a mount inside would go along into the staging
  // folder, where no removal may enter it.
  return !mount_inside(path, "replace");
}

bool rt_remove_game_files(const char *folder, rt_remove_result *why) {
  if (why) *why = rt_remove_result{};
  if (!game_dir_ok(folder, why)) {
    plog("refusing to delete game files in %s (not <data root>/extracted)\n", folder);
    return false;
  }
  // A mount point in any of them keeps all of them: nothing is deleted
  // before every name was looked over.
  const std::string f = no_trailing_slash(folder);
  for (const char *name : GAME_FILE_NAMES) {
    const std::string path = f + "/" + name;
    struct stat st;
    std::string mount;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && plat_mount_point(path.c_str())) {
      plog("refusing to delete %s: it is a mount point (a bind mount of one file)\n", path.c_str());
      mount = path;
    }
    if (!mount.empty() || (S_ISDIR(st.st_mode) && mount_inside(path, "delete", &mount))) {
      plog("refusing to delete the game files in %s: nothing was deleted\n", folder);
      return refuse(why, RT_REMOVE_MOUNT, mount);
    }
  }
  bool all = true;
  for (const char *name : GAME_FILE_NAMES) all = rt_remove_game_file(folder, name, why) && all;
  rmdir(folder);  // only when nothing else is left in it
  return all;
}

namespace {

constexpr size_t kSizePathMax = 2048;

// The file system a walk started on: a folder elsewhere (a mount point, the
// Linux form of a junction) is not entered, whether it is another device or
// a bind mount of this one.
struct walk_fs {
  dev_t dev;
  uint64_t mnt_id;  // 0 when the kernel doesn't report it
};

bool stat_entry(int dirfd, const char *name, struct statx *sx) {
  return statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE | STATX_MNT_ID, sx) == 0;
}

walk_fs fs_of(const struct statx &sx) {
  return {makedev(sx.stx_dev_major, sx.stx_dev_minor), (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0};
}

bool same_fs(const walk_fs &a, const walk_fs &b) {
  return a.dev == b.dev && (a.mnt_id == 0 || b.mnt_id == 0 || a.mnt_id == b.mnt_id);
}

uint64_t entry_bytes(int dirfd, const char *name, const walk_fs &top, size_t path_len);

// The bytes below an open folder. Its names are read whole first, so a deep
// tree holds one descriptor per level.
uint64_t folder_bytes(int fd, const walk_fs &top, size_t path_len) {
  int list_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
  if (!d) {
    if (list_fd >= 0) close(list_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  uint64_t sum = 0;
  for (const std::string &n : names) {
    size_t len = path_len + 1 + n.size();
    if (len <= kSizePathMax) sum += entry_bytes(fd, n.c_str(), top, len);
  }
  return sum;
}

uint64_t entry_bytes(int dirfd, const char *name, const walk_fs &top, size_t path_len) {
  struct statx sx;
  if (!stat_entry(dirfd, name, &sx) || S_ISLNK(sx.stx_mode)) return 0;
  if (!S_ISDIR(sx.stx_mode)) return sx.stx_size;
  if (!same_fs(fs_of(sx), top)) return 0;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t sum = folder_bytes(fd, top, path_len);
  close(fd);
  return sum;
}

}  // namespace

uint64_t tree_size(const char *path) {
  std::string p = no_trailing_slash(path);
  struct statx sx;
  if (p.empty() || !stat_entry(AT_FDCWD, p.c_str(), &sx) || plat_mount_point(p.c_str())) return 0;
  return entry_bytes(AT_FDCWD, p.c_str(), fs_of(sx), p.size());
}

uint64_t rt_tree_size(const char *path) { return tree_size(path); }

uint64_t rt_game_files_size(const char *folder) {
  uint64_t sum = 0;
  std::string f = no_trailing_slash(folder);
  for (const char *name : GAME_FILE_NAMES) sum += tree_size((f + "/" + name).c_str());
  return sum;
}
