/*
 * Moves the data by copying it, comparing the copy with the source and only then switching
 * data_root.txt. rt_data_move runs prepare_target, writes the markers, then calls copy_tree,
 * check_tree, point_to and finish_moves in that order; a failure before the switch is undone, so
 * the old folder stays the root. One move_state passes through both walks with the shared blocks,
 * the byte count and the first error. Another thread can stop the work through g_move_cancel,
 * which the loops poll. rt_data_use takes only the prepare and point steps.
 */
#include "setup/rt_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/plat_files.h"
#include "platform/plat_proc.h"
#include "platform/rt_log.h"
#include "setup/rt_folder_check.h"
#include "setup/rt_path_text.h"

RT_LOG_DEFINE(plog, "[paths] ")

namespace {

constexpr size_t kBlock = 0x100000;  // 1 MiB

std::atomic<int> g_move_cancel{0};

// done counts the bytes of the current stage and starts again at 0 for verifying. The two blocks
// belong to rt_data_move, which frees them on success and on failure.
struct move_state {
  move_progress progress = nullptr;
  uint64_t done = 0;
  uint64_t total = 0;
  int stage = 0;
  std::string error;  // the first failure's text
  char *a = nullptr;  // copy and compare blocks
  char *b = nullptr;
};

bool is_home(const char *path) { return same_dir(path, rt_data_home()); }

// The variable is read once per process; any value, even an empty one, forces byte copies.
bool no_links() {
  static const bool set = getenv("CORVHOST_MOVE_NO_LINKS") != nullptr;
  return set;
}

void copy_out(char *out, size_t size, const char *text) {
  if (out && size) snprintf(out, size, "%s", text);
}

void report(move_state &s) {
  // A total of 0 reports 1.0 instead of dividing by zero.
  if (s.progress) s.progress(s.stage, s.total ? double(s.done) / double(s.total) : 1.0);
}

void set_error(move_state &s, const std::string &text) {
  // Later failures can't replace the first text: after a cancel inside same_bytes, check_tree
  // still calls move_fail, and "Move cancelled." stays.
  if (s.error.empty()) s.error = text;
}

// "<what> <path> (<reason>)" with the current error number's text; false.
bool move_fail(move_state &s, const char *what, const std::string &path) {
  // An errno of 0 is how callers say that the contents differ without a system error, so they must
  // clear a stale number before they come here.
  const char *reason = errno ? strerror(errno) : "differs";
  set_error(s, std::string(what) + " " + path + " (" + reason + ")");
  return false;
}

bool cancelled(move_state &s) {
  if (!g_move_cancel.load()) return false;
  set_error(s, "Move cancelled.");
  return true;
}

// close may change errno, which move_fail still needs for its text.
void close_keep_errno(int fd) {
  int e = errno;
  close(fd);
  errno = e;
}

// Fills the block unless the file ends, so a short count means end of file, 0 means nothing was
// left and -1 is an error. same_bytes relies on this: single reads of two equal files could return
// different lengths.
ssize_t read_full(int fd, char *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return ssize_t(got);
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, or the loop might never end.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The names in a folder but "." and "..", and "._" files (another system's
// metadata, which moves with nothing); false when it can't be listed. Read
// whole first, so a deep tree holds no more than one folder open.
bool list(const std::string &folder, std::vector<std::string> &names) {
  // O_NOFOLLOW refuses a folder that was swapped for a link. Once fdopendir succeeds, closedir
  // closes the descriptor too.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close_keep_errno(fd);
    return false;
  }
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strncmp(e->d_name, "._", 2) == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  return true;
}

bool copy_file(move_state &s, const std::string &source, const std::string &target, const struct stat &st) {
  // Both link and O_EXCL fail on a name that exists, so it has to go first.
  unlink(target.c_str());
  if (!no_links() && link(source.c_str(), target.c_str()) == 0) {
    // A link brings the whole file at once, and its mode and times with it, so nothing below is
    // needed.
    s.done += uint64_t(st.st_size);
    report(s);
    return true;
  }
  int from = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return move_fail(s, "Couldn't copy", source);
  int to = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (to < 0) {
    close_keep_errno(from);
    return move_fail(s, "Couldn't copy", source);
  }
  bool ok = true;
  for (;;) {
    if (cancelled(s)) {
      ok = false;
      break;
    }
    ssize_t n = read_full(from, s.a, kBlock);
    if (n == 0) break;
    if (n < 0 || !write_all(to, s.a, size_t(n))) {
      ok = move_fail(s, "Couldn't copy", source);
      break;
    }
    s.done += uint64_t(n);
    report(s);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The umask may have cut the mode given to open, so it is set again. The times come after the
  // last write, which would change them, and fsync makes sure the data is on disk before the old
  // copy can be removed.
  if (ok && (fchmod(to, st.st_mode & 0777) != 0 || futimens(to, times) != 0 || fsync(to) != 0))
    ok = move_fail(s, "Couldn't copy", source);
  // Some file systems report a failed write only at close.
  if (close(to) != 0 && ok) ok = move_fail(s, "Couldn't copy", source);
  close(from);
  return ok;
}

// Copies one entry of any kind, calling itself for the names in a folder. Each false return leaves
// a text in s.error.
bool copy_tree(move_state &s, const std::string &source, const std::string &target) {
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) return move_fail(s, "Couldn't read", source);
  if (S_ISLNK(st.st_mode)) {
    errno = EPERM;  // links are never copied or followed
    return move_fail(s, "Couldn't read", source);
  }
  if (S_ISREG(st.st_mode)) return copy_file(s, source, target, st);
  if (!S_ISDIR(st.st_mode)) return true;  // pipes, sockets and devices stay behind
  if (mkdir(target.c_str(), 0755) != 0) {
    // mkdir's error is kept because lstat may overwrite it. A real folder already there is
    // accepted; a link to one is not.
    int e = errno;
    struct stat t;
    if (lstat(target.c_str(), &t) != 0 || !S_ISDIR(t.st_mode)) {
      errno = e;
      return move_fail(s, "Couldn't create", target);
    }
  }
  std::vector<std::string> names;
  if (!list(source, names)) return move_fail(s, "Couldn't read", source);
  for (const std::string &name : names) {
    if (cancelled(s)) return false;
    if (!copy_tree(s, path_in(source, name.c_str()), path_in(target, name.c_str()))) return false;
  }
  return true;
}

// False with errno 0 means the bytes differ; any other errno is the reason an open or read failed.
// After a cancel the text is already set.
bool same_bytes(move_state &s, const std::string &a, const std::string &b) {
  int fa = open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fa < 0) return false;
  int fb = open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fb < 0) {
    close_keep_errno(fa);
    return false;
  }
  bool ok = true;
  for (;;) {
    if (cancelled(s)) {
      ok = false;
      break;
    }
    ssize_t na = read_full(fa, s.a, kBlock);
    // The second read is skipped after a failed first one, so errno keeps the first reason.
    ssize_t nb = na < 0 ? 0 : read_full(fb, s.b, kBlock);
    if (na < 0 || nb < 0) {
      ok = false;
      break;
    }
    if (na != nb || memcmp(s.a, s.b, size_t(na)) != 0) {
      errno = 0;
      ok = false;
      break;
    }
    s.done += uint64_t(na);
    report(s);
    // Equal counts of 0 mean both files ended together. A file of exactly 1 MiB takes two rounds,
    // the second reading nothing.
    if (na == 0) break;
  }
  close_keep_errno(fa);
  close_keep_errno(fb);
  return ok;
}

// Follows the source and looks up each name in the copy, with the same skips as copy_tree, so a
// pipe left behind isn't reported as missing.
bool check_tree(move_state &s, const std::string &source, const std::string &copy) {
  errno = 0;
  struct stat a, b;
  if (lstat(source.c_str(), &a) != 0) return move_fail(s, "Missing in the copy:", copy);
  if (S_ISLNK(a.st_mode)) {
    errno = EPERM;
    return move_fail(s, "Missing in the copy:", copy);
  }
  if (!S_ISREG(a.st_mode) && !S_ISDIR(a.st_mode)) return true;  // not copied either
  if (lstat(copy.c_str(), &b) != 0) return move_fail(s, "Missing in the copy:", copy);
  if (S_ISLNK(b.st_mode)) {
    errno = EPERM;
    return move_fail(s, "Missing in the copy:", copy);
  }
  if (S_ISDIR(a.st_mode) != S_ISDIR(b.st_mode) || S_ISREG(a.st_mode) != S_ISREG(b.st_mode)) {
    errno = 0;
    return move_fail(s, "Differs in the copy:", copy);
  }
  if (S_ISREG(a.st_mode)) {
    // A hard link refused during copying may have left its number in errno, and a mere size
    // difference would then show that as its reason.
    errno = 0;
    if (a.st_size != b.st_size || !same_bytes(s, source, copy)) return move_fail(s, "Differs in the copy:", copy);
    return true;
  }
  std::vector<std::string> names;
  if (!list(source, names)) return move_fail(s, "Couldn't read", source);
  for (const std::string &name : names) {
    if (cancelled(s)) return false;
    if (!check_tree(s, path_in(source, name.c_str()), path_in(copy, name.c_str()))) return false;
  }
  return true;
}

}  // namespace

bool write_line(const char *path, const char *text) {
  std::string tmp = std::string(path) + ".tmp";
  unlink(tmp.c_str());  // a link of that name goes itself; its target is never written
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string line = std::string(text) + "\n";
  bool ok = write_all(fd, line.data(), line.size()) && fsync(fd) == 0;
  // close stands first so that it runs even when the write failed. The rename comes only after
  // fsync and close succeeded, so path never gets a half-written file.
  ok = close(fd) == 0 && ok;
  ok = ok && plat_replace_file(tmp.c_str(), path);
  if (!ok) {
    int e = errno;
    unlink(tmp.c_str());
    errno = e;
  }
  return ok;
}

bool point_to(const char *folder) {
  const char *home = rt_data_home();
  char final_folder[RT_RESOLVED_MAX];
  if (!home || !*home || !resolve(folder, final_folder)) return false;
  std::string pointer = path_in(home, "data_root.txt");
  // No pointer file stands for the home folder, so one that was never there is as good as deleted.
  if (is_home(final_folder)) return unlink(pointer.c_str()) == 0 || errno == ENOENT;
  paths_make_dirs(home);
  return write_line(pointer.c_str(), final_folder);
}

bool prepare_target(const char *folder, char *error, size_t error_size) {
  paths_make_dirs(folder);
  // Whether the folder could be made is judged here, by its being there and taking a write.
  if (!path_is_dir(folder) || !writable(folder)) {
    char text[RT_PATH_MAX + 64];
    snprintf(text, sizeof text, "CORV Zazere can't write to %s.", folder);
    copy_out(error, error_size, text);
    return false;
  }
  if (path_exists(path_in(folder, ".zuvadaziza_incomplete"))) remove_partial(folder);
  unlink(path_in(folder, ".zuvadaziza_move_from").c_str());
  return true;
}

bool rt_data_move(const char *folder, move_progress progress, char *error, size_t error_size) {
  copy_out(error, error_size, "");
  const std::string old = rt_data_root();
  char t[RT_RESOLVED_MAX];
  // Once before the folder is made, so a refused folder inside the data is
  // never created, and a stray marker in the data root itself never gets the
  // data there thrown away as an unfinished copy; once after, when links on
  // the way can be resolved.
  if (overlap(folder, old.c_str())) {
    copy_out(error, error_size, "That folder is inside the data folder.");
    return false;
  }
  if (!prepare_target(folder, error, error_size)) return false;
  if (!resolve(folder, t) || overlap(t, old.c_str())) {
    copy_out(error, error_size, "That folder is inside the data folder.");
    return false;
  }
  // copy_file unlinks a name it finds in its way, so data entries already in the target must stop
  // the move before any copying.
  if (has_entries(t)) {
    copy_out(error, error_size,
             is_home(t) || has_own_data(t) ? "That folder already has CORV Zazere data." : "Choose an empty folder.");
    return false;
  }
  const std::string target = t;

  g_move_cancel.store(0);
  move_state s;
  s.progress = progress;
  s.total = entries_size(old.c_str());
  s.a = static_cast<char *>(malloc(kBlock));
  s.b = static_cast<char *>(malloc(kBlock));

  auto failed = [&]() {
    plog("move failed: %s\n", s.error.c_str());
    free(s.a);
    free(s.b);
    // The partial copy goes before the old folder's marker: if the program stops in between, the
    // next start still finds the marker and finishes the cleanup.
    remove_partial(target.c_str());
    unlink(path_in(old, ".zuvadaziza_move_to").c_str());
    copy_out(error, error_size, s.error.c_str());
    return false;
  };

  // The old folder's marker goes first: a start that finds it throws away
  // whatever the new folder got, and a new folder never keeps a marker that
  // no start would look for.
  errno = ENOMEM;
  // The ENOMEM set above is the reason shown when a block is missing; a write_line that fails
  // brings its own.
  if (!s.a || !s.b || !write_line(path_in(old, ".zuvadaziza_move_to").c_str(), t) ||
      !write_line(path_in(target, ".zuvadaziza_incomplete").c_str(), old.c_str())) {
    move_fail(s, "Couldn't write to", target);
    plog("moving the data (%.2f GB) from %s to %s\n", double(s.total) / 1e9, old.c_str(), t);
    return failed();
  }
  plog("moving the data (%.2f GB) from %s to %s\n", double(s.total) / 1e9, old.c_str(), t);

  report(s);
  for (const char *e : DATA_ENTRIES) {
    std::string source = path_in(old, e);
    if (!path_exists(source)) continue;
    // The extra poll catches a cancel that came during the last file, since a hard-linked file
    // returns without looking at the flag.
    if (!copy_tree(s, source, path_in(target, e)) || cancelled(s)) return failed();
  }
  s.stage = 1;
  // Verifying reads the same bytes again, so it counts from 0 against the same total.
  s.done = 0;
  report(s);
  for (const char *e : DATA_ENTRIES) {
    std::string source = path_in(old, e);
    if (!path_exists(source)) continue;
    if (!check_tree(s, source, path_in(target, e)) || cancelled(s)) return failed();
  }
  free(s.a);
  free(s.b);
  // failed() frees both pointers again if a later step goes wrong, which is harmless only when
  // they are null.
  s.a = s.b = nullptr;
  if (cancelled(s)) return failed();

  // The new marker is written before the old one is removed, so the finished copy is never without
  // a marker at this point.
  if (!write_line(path_in(target, ".zuvadaziza_move_from").c_str(), old.c_str()) ||
      unlink(path_in(target, ".zuvadaziza_incomplete").c_str()) != 0) {
    move_fail(s, "Couldn't write to", target);
    return failed();
  }
  // This is the switch. Up to here failed() can throw the new copy away; afterwards it is the data
  // root, and finish_moves may remove the old one, so there is no way back.
  if (!point_to(t)) {
    char text[RT_PATH_MAX + 64];
    snprintf(text, sizeof text, "Couldn't save the data folder's location in %s.", rt_data_home());
    set_error(s, text);
    return failed();
  }
  plog("data moved to %s\n", t);
  finish_moves(t, progress);
  return true;
}

void rt_data_move_cancel(void) { g_move_cancel.store(1); }

bool rt_data_use(const char *folder, char *error, size_t error_size) {
  copy_out(error, error_size, "");
  if (!prepare_target(folder, error, error_size)) return false;
  if (!point_to(folder)) {
    char text[RT_PATH_MAX + 64];
    snprintf(text, sizeof text, "Couldn't save the data folder's location in %s.", rt_data_home());
    copy_out(error, error_size, text);
    return false;
  }
  plog("data folder: %s from the next start\n", folder);
  return true;
}

void rt_paths_restart(void) {
  plog("restarting\n");
  fflush(stderr);
  const char *start = rt_start_dir();
  // A failed chdir is only logged, and the restart goes on from the current folder.
  if (chdir(start) != 0) plog("can't go back to %s\n", start);
  plat_exec(nullptr);
}
