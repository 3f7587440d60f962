// Host file systems, working copies and atomic commits of save data.

#include "hle/hle_fs_save.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat_files.h"
#include "rt_hitch.h"
#include "rt_log.h"

RT_LOG_DEFINE(fslog, "[fs] ");
RT_LOG_DEFINE(savelog, "[save] ");

void (*g_fs_save_failed_hook)(const char *root) = nullptr;

namespace {

std::mutex g_mount_lock;
fs_host *g_live_mounts[FS_MAX_LIVE];
char g_save_dir[FS_ROOT_MAX] = "save";
bool g_save_dir_read = false;
std::atomic<bool> g_save_failure_told{false};

const char kPending[] = ".pending";
const char kSidecarPending[] = ".flagsx.pending";
const char kSidecar[] = ".flagsx";

// "<a><b>" into out; false when it does not fit.
bool join(char *out, size_t size, const char *a, const char *b) {
  int n = snprintf(out, size, "%s%s", a, b);
  return n >= 0 && size_t(n) < size;
}

bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool ends_with(const char *s, size_t n, const char *suffix) {
  size_t k = strlen(suffix);
  return n >= k && memcmp(s + n - k, suffix, k) == 0;
}

// mkdir -p; false with errno set.
bool make_folders(const char *path) {
  char buf[FS_HOST_PATH_MAX];
  if (!join(buf, sizeof buf, path, "")) {
    errno = ENAMETOOLONG;
    return false;
  }
  for (char *p = buf + 1;; p++) {
    if (*p == '/' || *p == 0) {
      char c = *p;
      *p = 0;
      if (buf[0] && mkdir(buf, 0755) != 0 && errno != EEXIST) return false;
      *p = c;
      if (c == 0) break;
    }
  }
  struct stat st;
  if (stat(buf, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// Opens, flushes to disk and closes; false with errno set.
bool flush_path(const char *path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  int e = errno;
  close(fd);
  errno = e;
  return ok;
}

// Writes all of `size` bytes at `offset`; interrupted writes are retried and
// a write that moves nothing is an I/O error.
bool write_all(int fd, const uint8_t *p, size_t size, int64_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= size_t(n);
    offset += n;
  }
  return true;
}

// Copies the bytes of the open descriptor `in` into `to` in 64 KiB blocks.
bool copy_fd(int in, int to) {
  static thread_local uint8_t block[65536];
  int64_t off = 0;
  for (;;) {
    ssize_t n = pread(in, block, sizeof block, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(to, block, size_t(n), off)) return false;
    off += n;
  }
}

// Copies the bytes of `from` into the open descriptor.
bool copy_into(const char *from, int to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  bool ok = copy_fd(in, to);
  int e = errno;
  close(in);
  errno = e;
  return ok;
}

// The working copy of `saved` (of `size` bytes), created read-write and
// truncated, then filled; returns its descriptor, or -1 with errno set. A
// saved file that holds no data, only a hole (as CreateFile leaves one with
// a size), gets a working copy of the same size that is one hole too,
// rather than a copy of all its zeros. A file system without hole reports
// says the data start at 0, so such a file is copied.
int stage_copy(const char *saved, const char *pending, uint64_t size) {
  int fd = open(pending, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || size == 0) return fd;
  int in = open(saved, O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  if (ok) {
    if (lseek(in, 0, SEEK_DATA) < 0 && errno == ENXIO) ok = ftruncate(fd, off_t(size)) == 0;
    else ok = copy_fd(in, fd);
  }
  int e = errno;
  if (in >= 0) close(in);
  if (!ok) {
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A copy of `saved` in an unnamed file of the temporary folder, which
// vanishes when it is closed; -1 with errno set.
int scratch_copy(const char *saved) {
  const char *tmp = getenv("TMPDIR");
  if (!tmp || !*tmp) tmp = "/tmp";
  int fd = open(tmp, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    char name[FS_HOST_PATH_MAX];
    if (!join(name, sizeof name, tmp, "/vell-scratch-XXXXXX")) {
      errno = ENAMETOOLONG;
      return -1;
    }
    fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) return -1;
    unlink(name);
  }
  if (!copy_into(saved, fd)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void remove_pending_pair(const char *saved) {
  char p[FS_HOST_PATH_MAX + 32];
  if (join(p, sizeof p, saved, kPending)) unlink(p);
  if (join(p, sizeof p, saved, kSidecarPending)) unlink(p);
}

// Recovery of a save folder that no one has mounted: finishes commits that
// moved the data but not the sidecar, then drops every working copy.
bool recover(const char *root, int *err) {
  for (int pass = 0; pass < 2; pass++) {
    DIR *d = opendir(root);
    if (!d) {
      *err = errno;
      return false;
    }
    while (struct dirent *e = readdir(d)) {
      size_t n = strlen(e->d_name);
      char path[FS_HOST_PATH_MAX + 32];
      if (snprintf(path, sizeof path, "%s/%s", root, e->d_name) >= int(sizeof path)) continue;
      if (pass == 0) {
        if (!ends_with(e->d_name, n, kSidecarPending)) continue;
        char saved[FS_HOST_PATH_MAX + 32], pending[FS_HOST_PATH_MAX + 32];
        snprintf(saved, sizeof saved, "%.*s", int(strlen(path) - strlen(kSidecarPending)), path);
        join(pending, sizeof pending, saved, kPending);
        if (exists(pending)) {
          unlink(path);
        } else if (!fs_commit_file(saved)) {
          *err = errno ? errno : EIO;
          closedir(d);
          return false;
        }
      } else if (n >= 9 && ends_with(e->d_name, n, kPending)) {
        savelog("dropping uncommitted %s\n", path);
        unlink(path);
      }
    }
    closedir(d);
  }
  return true;
}

int find_working(const fs_host *fs, const char *path) {
  for (int i = 0; i < fs->staged_count; i++)
    if (strcmp(fs->working[i], path) == 0) return i;
  return -1;
}

fs_file *new_file(int fd, const char *path, const char *suffix, fs_host *owner, int working) {
  fs_file *f = static_cast<fs_file *>(calloc(1, sizeof(fs_file)));
  size_t n = strlen(path) + strlen(suffix) + 1;
  f->name = static_cast<char *>(malloc(n));
  snprintf(f->name, n, "%s%s", path, suffix);
  f->fd = fd;
  f->owner = owner;
  f->working = working;
  if (owner) {
    std::lock_guard<std::mutex> lock(g_mount_lock);
    owner->open_files++;
  }
  return f;
}

void mark_failed(fs_file *f, const char *step, int err) {
  if (f->owner && f->working >= 0 && f->working < f->owner->staged_count)
    f->owner->working_failed[f->working] = 1;
  fs_save_failed(f->owner, step, f->name, err);
}

} // namespace

uint32_t fs_result_of_errno(int err) {
  switch (err) {
  case ENOENT:
  case ENOTDIR:
    return FS_PATH_NOT_FOUND;
  case EEXIST:
    return FS_PATH_EXISTS;
  case ENOTEMPTY:
    return FS_DIR_NOT_EMPTY;
  default:
    return FS_OTHER_FAILURE;
  }
}

const char *fs_save_dir(void) {
  if (!g_save_dir_read) {
    g_save_dir_read = true;
    const char *env = getenv("CORVHOST_SAVE_DIR");
    if (env && *env) snprintf(g_save_dir, sizeof g_save_dir, "%s", env);
  }
  return g_save_dir;
}

void fs_save_failed(const fs_host *fs, const char *step, const char *path, int err) {
  savelog("SAVE FAILED: %s %s (%s) - not saved, the last committed save is kept\n", step, path,
          err ? strerror(err) : "earlier error");
  if (!g_save_failure_told.exchange(true) && g_fs_save_failed_hook)
    g_fs_save_failed_hook(fs && fs->root[0] ? fs->root : "?");
}

bool fs_host_open(const char *name, fs_host **out, int *err) {
  *out = nullptr;
  char root[FS_ROOT_MAX];
  if (snprintf(root, sizeof root, "%s/%s", fs_save_dir(), name) >= int(sizeof root)) {
    *err = ENAMETOOLONG;
    return false;
  }
  if (!make_folders(root)) {
    *err = errno;
    return false;
  }
  fs_host *fs = static_cast<fs_host *>(calloc(1, sizeof(fs_host)));
  memcpy(fs->root, root, sizeof root);
  fs->is_save = strcmp(name, "sdcard") != 0;
  if (fs->is_save) {
    std::lock_guard<std::mutex> lock(g_mount_lock);
    bool live = false;
    for (fs_host *m : g_live_mounts) live = live || (m && strcmp(m->root, root) == 0);
    if (live) {
      savelog("%s is still mounted: its working copies are left alone\n", root);
    } else if (!recover(root, err)) {
      free(fs);
      return false;
    }
    for (fs_host *&m : g_live_mounts) {
      if (!m) {
        m = fs;
        fs->registered = 1;
        break;
      }
    }
  }
  fslog("mounted host directory %s\n", root);
  *out = fs;
  return true;
}

namespace {
void free_host(fs_host *fs) {
  for (int i = 0; i < fs->staged_count; i++) free(fs->working[i]);
  free(fs);
}
} // namespace

void fs_host_close(fs_host *fs) {
  if (!fs) return;
  bool last;
  {
    std::lock_guard<std::mutex> lock(g_mount_lock);
    for (fs_host *&m : g_live_mounts)
      if (m == fs) m = nullptr;
    fs->registered = 0;
    fs->closed = 1;
    last = fs->open_files == 0;
  }
  if (last) free_host(fs);
}

uint32_t fs_host_path(const fs_host *fs, const char *path, size_t size, char *out, size_t out_size) {
  size_t n = path ? strnlen(path, size) : 0;
  // Refuse any ".." component, so that no path leaves the root.
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && path[j] != '/') j++;
    if (j - i == 2 && path[i] == '.' && path[i + 1] == '.') {
      RT_LOG_CAPPED(20, fslog, "refused path %.*s: it leaves the file system\n", int(n), path);
      return FS_PATH_NOT_FOUND;
    }
    i = j + 1;
  }
  const char *sep = (n > 0 && path[0] == '/') ? "" : "/";
  int w = snprintf(out, out_size, "%s%s%.*s", fs->root, sep, int(n), n ? path : "");
  if (w < 0 || size_t(w) >= out_size) {
    if (out_size) out[0] = 0;
    RT_LOG_CAPPED(20, fslog, "path %.60s...: name too long\n", n ? path : "");
    return FS_OTHER_FAILURE;
  }
  return FS_OK;
}

#define FS_HOST_PATH_OR_RETURN(var, fs, p, n)                                                 \
  char var[FS_HOST_PATH_MAX];                                                                 \
  do {                                                                                        \
    uint32_t rc_ = fs_host_path(fs, p, n, var, sizeof var);                                   \
    if (rc_ != FS_OK) return rc_;                                                             \
  } while (0)

uint32_t fs_create_file(fs_host *fs, const char *path, size_t n, uint64_t size) {
  FS_HOST_PATH_OR_RETURN(host, fs, path, n);
  int fd = open(host, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fs_result_of_errno(errno);
  uint32_t rc = FS_OK;
  if (size && ftruncate(fd, off_t(size)) != 0) rc = fs_result_of_errno(errno);
  close(fd);
  return rc;
}

uint32_t fs_delete_file(fs_host *fs, const char *path, size_t n) {
  FS_HOST_PATH_OR_RETURN(host, fs, path, n);
  return unlink(host) == 0 ? FS_OK : fs_result_of_errno(errno);
}

uint32_t fs_create_dir(fs_host *fs, const char *path, size_t n) {
  FS_HOST_PATH_OR_RETURN(host, fs, path, n);
  return mkdir(host, 0755) == 0 ? FS_OK : fs_result_of_errno(errno);
}

uint32_t fs_delete_dir(fs_host *fs, const char *path, size_t n) {
  FS_HOST_PATH_OR_RETURN(host, fs, path, n);
  return rmdir(host) == 0 ? FS_OK : fs_result_of_errno(errno);
}

uint32_t fs_delete_dir_recursive(fs_host *fs, const char *path, size_t n) {
  FS_HOST_PATH_OR_RETURN(host, fs, path, n);
  struct stat st;
  if (lstat(host, &st) != 0) return fs_result_of_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fs_result_of_errno(ENOTDIR);
  return plat_remove_tree(host) ? FS_OK : FS_OTHER_FAILURE;
}

uint32_t fs_clean_dir_recursive(fs_host *fs, const char *path, size_t n) {
  FS_HOST_PATH_OR_RETURN(host, fs, path, n);
  // As for the removal of a tree: a link is no folder to empty, or the
  // folder it points to, outside the save, would lose its entries.
  struct stat st;
  if (lstat(host, &st) != 0) return fs_result_of_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fs_result_of_errno(ENOTDIR);
  DIR *d = opendir(host);
  if (!d) return fs_result_of_errno(errno);
  uint32_t rc = FS_OK;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char child[FS_HOST_PATH_MAX + 256];
    snprintf(child, sizeof child, "%s/%s", host, e->d_name);
    if (!plat_remove_tree(child)) rc = FS_OTHER_FAILURE;
  }
  closedir(d);
  return rc;
}

uint32_t fs_rename(fs_host *fs, const char *from, size_t from_n, const char *to, size_t to_n) {
  FS_HOST_PATH_OR_RETURN(a, fs, from, from_n);
  FS_HOST_PATH_OR_RETURN(b, fs, to, to_n);
  return rename(a, b) == 0 ? FS_OK : fs_result_of_errno(errno);
}

uint32_t fs_entry_type(fs_host *fs, const char *path, size_t n, uint32_t *type) {
  *type = 0;
  FS_HOST_PATH_OR_RETURN(host, fs, path, n);
  struct stat st;
  if (stat(host, &st) != 0) return FS_PATH_NOT_FOUND;
  *type = S_ISDIR(st.st_mode) ? 0 : 1;
  return FS_OK;
}

uint32_t fs_open_file(fs_host *fs, const char *path, size_t n, uint32_t mode, fs_file **out) {
  *out = nullptr;
  FS_HOST_PATH_OR_RETURN(host, fs, path, n);
  const bool write = (mode & 2) != 0;
  const int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  struct stat st;
  if (stat(host, &st) != 0) return fs_result_of_errno(errno);

  char pending[FS_HOST_PATH_MAX + 32];
  if (!join(pending, sizeof pending, host, kPending)) pending[0] = 0;
  int idx = fs->is_save ? find_working(fs, host) : -1;

  if (!fs->is_save || (!write && idx < 0)) {
    int fd = open(host, flags);
    if (fd < 0) return fs_result_of_errno(errno);
    *out = new_file(fd, host, "", fs->is_save ? fs : nullptr, -1);
    return FS_OK;
  }
  if (idx >= 0) {
    int fd = open(pending, flags);
    if (fd >= 0) {
      *out = new_file(fd, host, "", fs, idx);
      return FS_OK;
    }
    if (!write) return fs_result_of_errno(errno);
    fs_save_failed(fs, "could not stage", host, errno);
  } else {
    int err = 0;
    if (fs->staged_count >= FS_MAX_WORKING) {
      err = ENOSPC;
    } else if (strlen(host) > FS_STAGE_PATH_MAX) {
      err = ENAMETOOLONG;
    } else {
      // The descriptor that made the working copy is the one the game uses.
      int fd = stage_copy(host, pending, uint64_t(st.st_size));
      if (fd >= 0) {
        idx = fs->staged_count++;
        fs->working[idx] = strdup(host);
        fs->working_failed[idx] = 0;
        *out = new_file(fd, host, "", fs, idx);
        return FS_OK;
      }
      err = errno;
      unlink(pending);
    }
    fs_save_failed(fs, "could not stage", host, err);
  }
  // The game's writes must never reach the save now: a scratch copy, or
  // failing that the saved file read-only with writes dropped.
  int fd = scratch_copy(host);
  if (fd >= 0) {
    fs_file *f = new_file(fd, host, " (scratch copy)", fs, -1);
    f->scratch = 1;
    *out = f;
    return FS_OK;
  }
  fs_save_failed(fs, "could not make a scratch copy of", host, errno);
  fs_file *f = new_file(open(host, O_RDONLY | O_CLOEXEC), host, " (writes dropped)", fs, -1);
  f->dropped = 1;
  *out = f;
  return FS_OK;
}

uint32_t fs_open_dir(fs_host *fs, const char *path, size_t n, uint32_t mode, fs_dir **out) {
  *out = nullptr;
  FS_HOST_PATH_OR_RETURN(host, fs, path, n);
  DIR *stream = opendir(host);
  if (!stream) return fs_result_of_errno(errno);
  fs_dir *d = static_cast<fs_dir *>(calloc(1, sizeof(fs_dir)));
  d->stream = stream;
  d->path = strdup(host);
  d->mode = mode;
  *out = d;
  return FS_OK;
}

namespace {

// Commits one file. `synced`: the commit has just flushed the whole file
// system, so the working copies need no flush of their own and a move needs
// no folder flush of its own (the commit flushes once after all moves). The
// folder is still flushed between a file's move and its sidecar's, so the
// sidecar never lands before the data it belongs to.
bool commit_file(const char *saved, bool synced) {
  char pending[FS_HOST_PATH_MAX + 32], side_pending[FS_HOST_PATH_MAX + 32], side[FS_HOST_PATH_MAX + 32];
  if (!join(pending, sizeof pending, saved, kPending) ||
      !join(side_pending, sizeof side_pending, saved, kSidecarPending) ||
      !join(side, sizeof side, saved, kSidecar)) {
    errno = ENAMETOOLONG;
    return false;
  }
  struct stat st;
  bool have_side = false;
  if (lstat(side_pending, &st) == 0) {
    if (!synced && !flush_path(side_pending)) return false;
    have_side = true;
  } else if (errno != ENOENT) {
    return false;
  }
  // After the file system flush a plain rename answers whether the working
  // copy exists; otherwise it is examined and flushed first.
  bool have_pending, moved = false;
  if (synced && !have_side) {
    moved = rename(pending, saved) == 0;
    have_pending = moved || errno != ENOENT;
  } else {
    have_pending = lstat(pending, &st) == 0;
    if (have_pending) {
      if (!synced && !flush_path(pending)) return false;
      moved = plat_replace_file(pending, saved);
    }
  }
  if (have_pending) {
    if (!moved) {
      savelog("replace %s failed (%s)\n", saved, strerror(errno));
      errno = EIO;
      return false;
    }
    if (!have_side) return true;
  } else if (!have_side) {
    errno = ENOENT;
    return false;
  }
  if (!plat_replace_file(side_pending, side)) {
    savelog("replace %s failed (%s)\n", side, strerror(errno));
    errno = EIO;
    return false;
  }
  return true;
}

} // namespace

bool fs_commit_file(const char *saved) { return commit_file(saved, false); }

void fs_commit(fs_host *fs) {
  if (!fs || fs->staged_count == 0) return;
  rt_hitch("a save commit");
  // One flush of the whole file system puts every working copy on disk
  // before anything moves (a flush per file costs a journal commit each);
  // a second one after the moves makes them last. A crash at any point
  // leaves each saved file old or new, never half-written.
  int root = open(fs->root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = root >= 0 && syncfs(root) == 0;
  const int sync_err = synced ? 0 : errno;
  bool moved = false;
  for (int i = 0; i < fs->staged_count; i++) {
    const char *saved = fs->working[i];
    if (fs->working_failed[i]) {
      remove_pending_pair(saved);
      fs_save_failed(fs, "dropped the failed save", saved, 0);
    } else if (!synced) {
      remove_pending_pair(saved);
      fs_save_failed(fs, "could not commit", saved, sync_err);
    } else if (commit_file(saved, true)) {
      savelog("committed %s\n", saved);
      moved = true;
    } else {
      int err = errno;
      char pending[FS_HOST_PATH_MAX + 32];
      if (join(pending, sizeof pending, saved, kPending) && !exists(pending)) {
        savelog("committed %s, but not its flags sidecar yet (%s): the next mount finishes it\n", saved,
                strerror(err));
      } else {
        remove_pending_pair(saved);
        fs_save_failed(fs, "could not commit", saved, err);
      }
    }
    free(fs->working[i]);
    fs->working[i] = nullptr;
    fs->working_failed[i] = 0;
  }
  fs->staged_count = 0;
  if (moved && syncfs(root) != 0) fs_save_failed(fs, "could not flush the moves of", fs->root, errno);
  if (root >= 0) close(root);
}

uint32_t fs_file_read(fs_file *f, int64_t offset, int64_t size, void *buffer, size_t buffer_size,
                      uint64_t guest, uint64_t *done) {
  *done = 0;
  if (offset < 0 || size < 0 || !buffer) return FS_INVALID_READ;
  if (f->dropped && f->fd < 0) return FS_OK;
  size_t want = uint64_t(size) < buffer_size ? size_t(size) : buffer_size;
  int64_t got = want ? plat_pread(f->fd, buffer, want, offset) : 0;
  if (got < 0) return fs_result_of_errno(errno);
  if (got > 0 && !f->scratch && !f->dropped)
    savelog("read %s off %lld size %lld -> guest %llx\n", f->name, (long long)offset, (long long)got,
            (unsigned long long)guest);
  *done = uint64_t(got);
  return FS_OK;
}

uint32_t fs_file_write(fs_file *f, int64_t offset, int64_t size, const void *data, size_t data_size,
                       uint64_t guest) {
  savelog("write %s off %lld size %lld <- guest %llx\n", f->name, (long long)offset, (long long)size,
          (unsigned long long)guest);
  if (size <= 0 || f->dropped) return FS_OK;
  if (offset < 0 || !data) return FS_INVALID_READ;
  size_t n = uint64_t(size) < data_size ? size_t(size) : data_size;
  if (write_all(f->fd, static_cast<const uint8_t *>(data), n, offset)) return FS_OK;
  int err = errno;
  if (f->owner) {
    mark_failed(f, "write", err);
    return FS_OK; // the game carries on; the commit drops this copy
  }
  return fs_result_of_errno(err);
}

uint32_t fs_file_flush(fs_file *f) {
  if (f->fd < 0 || f->dropped) return FS_OK;
  // A working copy reaches the game's save only through the commit, which
  // flushes all of them at once (and reports a failed write-back there).
  if (f->owner && f->working >= 0) return FS_OK;
  if (fsync(f->fd) == 0) return FS_OK;
  int err = errno;
  if (f->owner) {
    mark_failed(f, "flush", err);
    return FS_OK;
  }
  return fs_result_of_errno(err);
}

uint32_t fs_file_set_size(fs_file *f, uint64_t size) {
  if (f->dropped) return FS_OK;
  if (ftruncate(f->fd, off_t(size)) == 0) return FS_OK;
  int err = errno;
  if (f->owner) {
    mark_failed(f, "resize", err);
    return FS_OK;
  }
  return fs_result_of_errno(err);
}

uint64_t fs_file_size(const fs_file *f) {
  struct stat st;
  if (f->fd < 0 || fstat(f->fd, &st) != 0) return 0;
  return uint64_t(st.st_size);
}

void fs_file_close(fs_file *f) {
  if (!f) return;
  if (f->owner) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(g_mount_lock);
      last = --f->owner->open_files == 0 && f->owner->closed;
    }
    if (last) free_host(f->owner);
  }
  if (f->fd >= 0) close(f->fd);
  free(f->name);
  free(f);
}

uint64_t fs_dir_read(fs_dir *d, void *out, size_t out_size) {
  const size_t slots = out ? out_size / FS_DIR_ENTRY_SIZE : 0;
  uint8_t *p = static_cast<uint8_t *>(out);
  uint64_t written = 0;
  while (written < slots) {
    struct dirent *e = readdir(d->stream);
    if (!e) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char child[FS_HOST_PATH_MAX + 256];
    snprintf(child, sizeof child, "%s/%s", d->path, e->d_name);
    struct stat st;
    bool known = stat(child, &st) == 0;
    bool is_dir = known && S_ISDIR(st.st_mode);
    if (is_dir ? !(d->mode & 1) : !(d->mode & 2)) continue;
    uint8_t *entry = p + written * FS_DIR_ENTRY_SIZE;
    memset(entry, 0, FS_DIR_ENTRY_SIZE);
    size_t n = strlen(e->d_name);
    memcpy(entry, e->d_name, n < 768 ? n : 768);
    entry[772] = is_dir ? 0 : 1;
    uint64_t size = (!is_dir && known) ? uint64_t(st.st_size) : 0;
    memcpy(entry + 776, &size, 8);
    written++;
  }
  return written;
}

uint64_t fs_dir_count(const fs_dir *d) {
  DIR *s = opendir(d->path);
  if (!s) return 0;
  uint64_t n = 0;
  while (struct dirent *e = readdir(s))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
  closedir(s);
  return n;
}

void fs_dir_close(fs_dir *d) {
  if (!d) return;
  if (d->stream) closedir(d->stream);
  free(d->path);
  free(d);
}

void fs_save_reset(void) {
  std::lock_guard<std::mutex> lock(g_mount_lock);
  for (fs_host *&m : g_live_mounts) {
    if (m) m->registered = 0;
    m = nullptr;
  }
  snprintf(g_save_dir, sizeof g_save_dir, "save");
  g_save_dir_read = false;
}

void fs_save_reset_for_test(void) {
  fs_save_reset();
  g_save_failure_told.store(false);
}
