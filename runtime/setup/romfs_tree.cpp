/*
 * Reads a host folder into a tree of nodes, and flattens, measures or copies that tree. scan opens
 * the top folder and scan_fd recurses through open directory descriptors, leaving out links,
 * hidden names and special files, and sorts each folder by name. The tree owns its names, paths
 * and nodes until free_tree, while the lists made by flatten only borrow the nodes.
 * romfs_dir_bytes and romfs_copy_tree each scan afresh, use the tree and free it; copying tries a
 * hard link before it moves bytes.
 */
#include "setup/romfs_tree.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "platform/rt_log.h"

RT_LOG_DEFINE(tlog, "[setup] ");

namespace romfs_tree {

namespace {

// Returns a malloc'd "folder/name" that the caller frees, or null when memory runs out. The last
// memcpy takes b + 1 bytes to bring the terminator along.
char *join_path(const char *folder, const char *name) {
  size_t a = strlen(folder), b = strlen(name);
  char *p = static_cast<char *>(malloc(a + 1 + b + 1));
  if (!p) return nullptr;
  memcpy(p, folder, a);
  p[a] = '/';
  memcpy(p + a + 1, name, b + 1);
  return p;
}

// Makes room for one more pointer, doubling the capacity: with `first` 8 it goes 0, 8, 16, 32. On
// failure the old array and capacity stay valid, so the owner can still free them. Capacities past
// half of INT32_MAX are refused because doubling would overflow.
template <typename T> bool grow(T ***items, int32_t count, int32_t *capacity, int32_t first) {
  if (count < *capacity) return true;
  if (*capacity > INT32_MAX / 2) return false;
  int32_t cap = *capacity ? *capacity * 2 : first;
  T **p = static_cast<T **>(realloc(*items, sizeof(T *) * static_cast<size_t>(cap)));
  if (!p) return false;
  *items = p;
  *capacity = cap;
  return true;
}

// Also takes a half-built node: calloc left its unset pointers null, which free accepts.
void free_file(file_node *f) {
  if (!f) return;
  free(f->name);
  free(f->host_path);
  free(f);
}

// Scans the open folder `fd` (taken over and closed here).
// Entries the tree leaves out are said, each once per process (the same
// folder is scanned for the check, the layout and the copy).
void skipped(const char *folder, const char *name, const char *why) {
  static std::mutex lock;
  static std::set<std::string> told;
  std::string path = std::string(folder) + "/" + name;
  {
    // Only the set is guarded, and the log call runs after the lock is released. The path alone is
    // the key, so a second reason for the same path is not logged.
    std::lock_guard<std::mutex> g(lock);
    if (!told.insert(path).second) return;
  }
  tlog("romfs: skipped %s: %s\n", path.c_str(), why);
}

// Takes over `fd` on every path and closes it. A null result with `*oom` unset means the folder
// could not be opened as a directory stream; with `*oom` set, memory ran out and the whole scan is
// given up.
folder_node *scan_fd(int fd, const char *host_path, const char *name, folder_node *parent, int depth,
                     bool *oom) {
  DIR *dir = fdopendir(fd);
  // fdopendir takes the descriptor only when it succeeds, so a failure has to close it here; later
  // closedir does so.
  if (!dir) {
    close(fd);
    return nullptr;
  }
  folder_node *node = static_cast<folder_node *>(calloc(1, sizeof(folder_node)));
  if (node) {
    node->name = strdup(name);
    node->host_path = strdup(host_path);
    node->parent = parent;
  }
  if (!node || !node->name || !node->host_path) {
    free_tree(node);
    closedir(dir);
    *oom = true;
    return nullptr;
  }
  int dfd = dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(dir);
    if (!e) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (e->d_name[0] == '.') {
      skipped(host_path, e->d_name, "a hidden name (system metadata, not game data)");
      continue;
    }
    struct stat st;
    // Looks at the entry itself and not at a link's target, so links reach the last branch and are
    // skipped.
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      skipped(host_path, e->d_name, strerror(errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 > SCAN_MAX_DEPTH) {
        skipped(host_path, e->d_name, "a folder more than 32 levels deep");
        continue;
      }
      // Opening relative to the parent's descriptor avoids resolving the whole path again, and
      // O_NOFOLLOW refuses an entry that became a link after the check above.
      int cfd = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        skipped(host_path, e->d_name, strerror(errno));
        continue;
      }
      char *path = join_path(host_path, e->d_name);
      folder_node *child = nullptr;
      // The call takes over `cfd`; without a path there is no call, so it is closed here.
      if (path) child = scan_fd(cfd, path, e->d_name, node, depth + 1, oom);
      else close(cfd);
      free(path);
      // A child that did not get into the array is not reachable from `node` yet and must be freed
      // on its own. A null child without `*oom` is just left out of the tree.
      if (!path || *oom || (child && !grow(&node->subfolders, node->subfolder_count,
                                           &node->subfolder_capacity, 8))) {
        free_tree(child);
        *oom = true;
        break;
      }
      if (child) node->subfolders[node->subfolder_count++] = child;
    } else if (S_ISREG(st.st_mode)) {
      file_node *f = static_cast<file_node *>(calloc(1, sizeof(file_node)));
      if (f) {
        f->name = strdup(e->d_name);
        f->host_path = join_path(host_path, e->d_name);
        f->size = static_cast<uint64_t>(st.st_size);
        f->parent = node;
      }
      if (!f || !f->name || !f->host_path ||
          !grow(&node->files, node->file_count, &node->file_capacity, 16)) {
        free_file(f);
        *oom = true;
        break;
      }
      node->files[node->file_count++] = f;
    } else {
      skipped(host_path, e->d_name,
              S_ISLNK(st.st_mode)    ? "a link (links are never followed)"
              : S_ISFIFO(st.st_mode) ? "a FIFO, not a file"
                                     : "neither a file nor a folder");
    }
  }
  // Closing the stream also closes `dfd`, so this comes after the last use of it.
  closedir(dir);
  // Frees this folder with all it holds so far; each caller up the recursion sees the flag and
  // does the same.
  if (*oom) {
    free_tree(node);
    return nullptr;
  }
  // readdir gives no fixed order, so sorting is what makes the same names yield the same order on
  // each scan. The count test also keeps a null array away from qsort.
  if (node->subfolder_count > 1)
    qsort(node->subfolders, static_cast<size_t>(node->subfolder_count), sizeof(folder_node *), by_name_dir);
  if (node->file_count > 1)
    qsort(node->files, static_cast<size_t>(node->file_count), sizeof(file_node *), by_name_file);
  return node;
}

// One buffer for the whole process: at most one copy runs at a time.
alignas(4096) unsigned char g_copy_buffer[0x100000];

// write may take fewer bytes than asked, so this goes on from where it stopped until all n are
// out. An interrupted call is repeated.
bool write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

} // namespace

// The top folder is opened without O_NOFOLLOW, so it may itself be a link, unlike the folders
// below it. Null arguments or a depth past the limit give null with the flag false.
folder_node *scan(const char *host_folder, const char *name, folder_node *parent, int depth,
                  bool *out_of_memory) {
  bool oom = false;
  folder_node *node = nullptr;
  if (depth <= SCAN_MAX_DEPTH && host_folder && name) {
    int fd = open(host_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) node = scan_fd(fd, host_folder, name, parent, depth, &oom);
  }
  if (out_of_memory) *out_of_memory = oom;
  return node;
}

// Appends all direct subfolders before going into any of them, so siblings stay next to each
// other: a root with a, b and a/c gives a, b, a/c. romfs_layout_tree finds an entry's sibling by
// looking at the next element and depends on this. False means memory ran out and the lists are
// incomplete.
bool flatten(folder_node *node, tree_lists *lists) {
  for (int32_t i = 0; i < node->file_count; i++) {
    if (!grow(&lists->files, lists->file_count, &lists->file_capacity, 256)) return false;
    lists->files[lists->file_count++] = node->files[i];
  }
  for (int32_t i = 0; i < node->subfolder_count; i++) {
    if (!grow(&lists->folders, lists->folder_count, &lists->folder_capacity, 64)) return false;
    lists->folders[lists->folder_count++] = node->subfolders[i];
  }
  for (int32_t i = 0; i < node->subfolder_count; i++)
    if (!flatten(node->subfolders[i], lists)) return false;
  return true;
}

// Frees the arrays but not the nodes, and zeroes the lists so that a second call does nothing.
void tree_lists_free(tree_lists *lists) {
  free(lists->folders);
  free(lists->files);
  memset(lists, 0, sizeof *lists);
}

// Accepts null and half-built nodes, which the error paths of scan_fd rely on. It does not detach
// the node from its parent's array.
void free_tree(folder_node *node) {
  if (!node) return;
  for (int32_t i = 0; i < node->subfolder_count; i++) free_tree(node->subfolders[i]);
  for (int32_t i = 0; i < node->file_count; i++) free_file(node->files[i]);
  free(node->subfolders);
  free(node->files);
  free(node->name);
  free(node->host_path);
  free(node);
}

// qsort passes pointers to the array elements, which are pointers themselves, hence the double
// indirection. The order is by byte value, so "Z" sorts before "a".
int by_name_dir(const void *a, const void *b) {
  return strcmp((*static_cast<folder_node *const *>(a))->name, (*static_cast<folder_node *const *>(b))->name);
}

int by_name_file(const void *a, const void *b) {
  return strcmp((*static_cast<file_node *const *>(a))->name, (*static_cast<file_node *const *>(b))->name);
}

uint64_t tree_bytes(const folder_node *node) {
  uint64_t sum = 0;
  for (int32_t i = 0; i < node->file_count; i++) sum += node->files[i]->size;
  for (int32_t i = 0; i < node->subfolder_count; i++) sum += tree_bytes(node->subfolders[i]);
  return sum;
}

// Tries a hard link first and copies bytes when that fails, for example across file systems. A
// linked target shares its data with the source, so writing into one later changes both. `done`
// runs on across calls and `progress` may be null.
bool copy_file(const char *source, const char *target, uint64_t size, uint64_t *done, uint64_t total,
               romfs_copy_progress progress) {
  // A target of the same name goes first, also when it is a hard link to
  // another file, so that file is never written through.
  unlink(target);
  if (linkat(AT_FDCWD, source, AT_FDCWD, target, 0) == 0) {
    *done += size;
    if (progress) progress(*done, total);
    return true;
  }
  int in = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    tlog("copy: can't open %s (%s)\n", source, strerror(errno));
    return false;
  }
  int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    tlog("copy: can't create %s (%s)\n", target, strerror(errno));
    close(in);
    return false;
  }
  bool ok = true;
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = read(in, g_copy_buffer, sizeof g_copy_buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      tlog("copy: can't read %s (%s)\n", source, strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, g_copy_buffer, static_cast<size_t>(n))) {
      tlog("copy: can't write %s (%s)\n", target, strerror(errno));
      ok = false;
      break;
    }
    copied += static_cast<uint64_t>(n);
    *done += static_cast<uint64_t>(n);
    if (progress) progress(*done, total);
  }
  close(in);
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(out) != 0) ok = false;
  // A source that grew or shrank after the scan no longer matches the size used for the totals,
  // and its copy is refused.
  if (ok && copied != size) {
    tlog("copy: %s changed size while copying (%llu bytes, %llu when scanned)\n", source,
         static_cast<unsigned long long>(copied), static_cast<unsigned long long>(size));
    ok = false;
  }
  // A cut-short copy must not pass for the file later.
  if (!ok) unlink(target);
  return ok;
}

// Copies the files of a folder before its subfolders and stops at the first failure, leaving what
// was already copied in place.
bool copy_dir(const folder_node *node, const char *target, uint64_t *done, uint64_t total,
              romfs_copy_progress progress) {
  // An existing folder is fine; any other failure shows up in the first file.
  mkdir(target, 0777);
  for (int32_t i = 0; i < node->file_count; i++) {
    const file_node *f = node->files[i];
    char *to = join_path(target, f->name);
    // A null path from join_path skips the copy and counts as a failure; free accepts the null.
    bool ok = to && copy_file(f->host_path, to, f->size, done, total, progress);
    free(to);
    if (!ok) return false;
  }
  for (int32_t i = 0; i < node->subfolder_count; i++) {
    const folder_node *sub = node->subfolders[i];
    char *to = join_path(target, sub->name);
    bool ok = to && copy_dir(sub, to, done, total, progress);
    free(to);
    if (!ok) return false;
  }
  return true;
}

} // namespace romfs_tree

// Gives 0 for a folder that can't be scanned as well as for one without files. Entries the scan
// skips are not counted.
uint64_t romfs_dir_bytes(const char *folder) {
  romfs_tree::folder_node *root = romfs_tree::scan(folder, "", nullptr, 0);
  if (!root) return 0;
  uint64_t sum = romfs_tree::tree_bytes(root);
  romfs_tree::free_tree(root);
  return sum;
}

bool romfs_copy_tree(const char *source, const char *target, romfs_copy_progress progress) {
  romfs_tree::folder_node *root = romfs_tree::scan(source, "", nullptr, 0);
  if (!root) return false;
  // The tree is complete before the first write, so the total is fixed for `progress` and files
  // made by the copy are not picked up as sources.
  uint64_t total = romfs_tree::tree_bytes(root), done = 0;
  bool ok = romfs_tree::copy_dir(root, target, &done, total, progress);
  romfs_tree::free_tree(root);
  return ok;
}

bool romfs_copy_file(const char *source, const char *target) {
  struct stat st;
  // Never through a symbolic link, and never a folder: it has no bytes to copy.
  if (lstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The size serves both as the total and as the byte count the copy has to reach.
  uint64_t done = 0, size = static_cast<uint64_t>(st.st_size);
  return romfs_tree::copy_file(source, target, size, &done, size, nullptr);
}
