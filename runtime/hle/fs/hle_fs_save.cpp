// Host file systems, working trees and atomic commits of save data.

#include "hle/fs/hle_fs_save.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/plat_files.h"
#include "core/frames/rt_hitch.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(fslog, "[fs] ");
RT_LOG_DEFINE(savelog, "[save] ");

void (*g_fs_save_failed_hook)(const char *root) = nullptr;

struct fs_save_state {
  std::mutex lock; // held by every command that reads or changes the tree state
  std::string root;
  std::string work; // the working tree's folder while `working`
  int refs = 0;
  bool working = false;
  bool failed = false;  // a change of this tree was lost: the commit drops it
  bool scratch = false; // the tree sits in the temporary folder: it can never be committed
  int scratch_err = 0;
  bool told_unwritable = false;
  uint32_t generation = 0;
  // Paths (relative to the tree's folder) that this tree changed, and the
  // ones brought up to date when it was made from the spare.
  std::set<std::string> changed, resynced;
  // After a commit or a drop the tree that is no longer in use stays beside
  // the save as the spare: it differs from the save only at `spare_differs`,
  // so the next tree is made by fixing those paths, not by linking every file.
  bool spare = false;
  std::set<std::string> spare_differs;
  // The save folder is a link to a folder elsewhere, or a mount point: the
  // player arranged it, so it stays what it is. Its trees live inside it and
  // a commit moves their entries one level down (see commit_inside).
  bool inside = false;
  // Its recovery found a journal it could not settle: nothing is committed
  // there (changes go to a tree in the temporary folder) until it is.
  bool unsettled = false;
};

namespace {

std::mutex g_mount_lock;
fs_host *g_live_mounts[FS_MAX_LIVE];
std::vector<fs_save_state *> g_states; // one per save folder with a live file system or file
char g_save_dir[FS_ROOT_MAX] = "save";
bool g_save_dir_read = false;
std::atomic<bool> g_save_failure_told{false};

const char kWorking[] = ".working";
const char kOld[] = ".old";
// Inside a save folder the player arranged: the working tree, the old tree
// of a commit and its journal, names the game never sees.
const char kInWorking[] = "/.vell-working";
const char kInOld[] = "/.vell-old";
const char kInJournal[] = "/.vell-commit";

bool reserved_name(const char *name) {
  return strcmp(name, kInWorking + 1) == 0 || strcmp(name, kInOld + 1) == 0 || strcmp(name, kInJournal + 1) == 0 ||
         (strncmp(name, kInJournal + 1, sizeof kInJournal - 2) == 0 && strcmp(name + sizeof kInJournal - 2, ".tmp") == 0);
}

// Where the save's working tree goes: beside the folder, or inside it.
std::string beside_of(const fs_save_state *st) { return st->root + (st->inside ? kInWorking : kWorking); }

// "<a><b>" into out; false when it does not fit.
bool join(char *out, size_t size, const char *a, const char *b) {
  int n = snprintf(out, size, "%s%s", a, b);
  return n >= 0 && size_t(n) < size;
}

bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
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

// Copies bytes [from, to) of `in` into `out` at the same offsets, in 64 KiB
// blocks; stops early at the end of `in`.
bool copy_range(int in, int out, int64_t from, int64_t to) {
  static thread_local uint8_t block[65536];
  for (int64_t off = from; off < to;) {
    size_t want = size_t(std::min<int64_t>(int64_t(sizeof block), to - off));
    ssize_t n = pread(in, block, want, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!write_all(out, block, size_t(n), off)) return false;
    off += n;
  }
  return true;
}

// Copies a file of `size` bytes into `out`, holes as holes: only the data
// the file system reports are read and written, so a large file that
// CreateFile or SetSize left mostly empty costs what it holds, not its size.
// A file system without hole reports says the data start at 0 and run to
// the end, so the file is copied whole.
bool copy_fd(int in, int out, uint64_t size) {
  const int64_t end = int64_t(std::min<uint64_t>(size, uint64_t(INT64_MAX)));
  for (int64_t pos = 0; pos < end;) {
    off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break; // nothing but a hole to the end
      data = pos;
    }
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    if (!copy_range(in, out, data, hole)) return false;
    pos = hole;
  }
  return ftruncate(out, off_t(end)) == 0;
}

// Copies the file `from` into the open descriptor.
bool copy_into(const char *from, int to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  bool ok = fstat(in, &st) == 0 && copy_fd(in, to, uint64_t(st.st_size));
  int e = errno;
  close(in);
  errno = e;
  return ok;
}

// A copy of `saved` (of `size` bytes) in the file `pending`, created
// read-write and truncated, then filled; returns its descriptor, or -1 with
// errno set.
int stage_copy(const char *saved, const char *pending, uint64_t size) {
  int fd = open(pending, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || size == 0) return fd;
  int in = open(saved, O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0 && copy_fd(in, fd, size);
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

// The folder holding `path` ("." for a bare name).
std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Mirrors the tree `from` into the new folder `to`: folders are made, every
// other entry (files, and links as links) becomes a hard link, or a copy
// where the file system refuses links. `inside`: `from` is a save folder
// that holds its own trees, which are left out. False with errno set.
bool mirror(const std::string &from, const std::string &to, bool inside = false) {
  if (mkdir(to.c_str(), 0755) != 0) return false;
  DIR *d = opendir(from.c_str());
  if (!d) return false;
  bool ok = true;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (inside && reserved_name(e->d_name)) continue;
    const std::string a = from + "/" + e->d_name, b = to + "/" + e->d_name;
    struct stat st;
    if (lstat(a.c_str(), &st) != 0) {
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode) ? !mirror(a, b) : !plat_link_or_copy(a.c_str(), b.c_str())) {
      ok = false;
      break;
    }
  }
  int e = errno;
  closedir(d);
  errno = e;
  return ok;
}

// Gives a file of the working tree that still shares its data with the
// committed save a private copy, moved into place over the shared link.
bool make_private(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    // A link the player put in the save: the game's writes never go through
    // it to where it points. The new save of the file is a file of its own.
    if (stat(path, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    RT_LOG_CAPPED(20, savelog, "%s is a link: the game's save of it is kept in the save, its target is left as it was\n",
                  path);
  } else if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) {
    return true;
  }
  std::string tmp = parent_of(path) + "/.vell-stage-XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  fd = stage_copy(path, tmp.c_str(), uint64_t(st.st_size));
  bool ok = fd >= 0 && fchmod(fd, st.st_mode & 07777) == 0 && rename(tmp.c_str(), path) == 0;
  int e = errno;
  if (fd >= 0) close(fd);
  if (!ok) unlink(tmp.c_str());
  errno = e;
  return ok;
}

bool same_entry(const struct stat &a, const struct stat &b) {
  return S_ISDIR(a.st_mode) ? S_ISDIR(b.st_mode) : (a.st_ino == b.st_ino && a.st_dev == b.st_dev);
}

// Makes the folder `to` hold what `from` holds: entries that differ go, and
// missing ones are linked (folders made and filled the same way).
bool resync_dir(const std::string &from, const std::string &to, bool inside = false) {
  DIR *d = opendir(to.c_str());
  if (!d) return false;
  bool ok = true;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat a, b;
    const std::string t = to + "/" + e->d_name;
    if (lstat(t.c_str(), &b) != 0) continue;
    if (lstat((from + "/" + e->d_name).c_str(), &a) != 0 || !same_entry(a, b)) ok = plat_remove_tree(t.c_str()) && ok;
  }
  closedir(d);
  if (!ok || !(d = opendir(from.c_str()))) return false;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (inside && reserved_name(e->d_name)) continue;
    const std::string f = from + "/" + e->d_name, t = to + "/" + e->d_name;
    struct stat a, b;
    if (lstat(f.c_str(), &a) != 0) {
      ok = false;
      break;
    }
    const bool there = lstat(t.c_str(), &b) == 0;
    if (S_ISDIR(a.st_mode)) ok = there ? resync_dir(f, t) : mirror(f, t);
    else if (!there) ok = plat_link_or_copy(f.c_str(), t.c_str());
    if (!ok) break;
  }
  closedir(d);
  return ok;
}

// Brings one path of the spare tree `to` up to what it is in `from`; "" or
// "/" is the whole tree.
bool resync_path(const std::string &from, const std::string &to, const std::string &rel, bool inside) {
  if (rel.empty() || rel == "/") return resync_dir(from, to, inside);
  const std::string f = from + rel, t = to + rel;
  struct stat a, b;
  const bool in_from = lstat(f.c_str(), &a) == 0, in_to = lstat(t.c_str(), &b) == 0;
  if (!in_from) return !in_to || plat_remove_tree(t.c_str());
  if (in_to && !same_entry(a, b) && !plat_remove_tree(t.c_str())) return false;
  if (S_ISDIR(a.st_mode)) return in_to && S_ISDIR(b.st_mode) ? resync_dir(f, t) : mirror(f, t);
  if (in_to && same_entry(a, b)) return true;
  return plat_link_or_copy(f.c_str(), t.c_str());
}

// Flushes to disk what the tree changed: every changed file that is its own
// (new, or given its private copy; a file it shares is the save's and on disk
// already) and the folders holding every changed or brought-up-to-date path.
// The same durability as writing each file to a temporary name, flushing it
// and renaming it, at about the same cost; a flush of the whole file system
// would also write out everything else on it.
int flush_changes(fs_save_state *st) {
  std::set<std::string> folders = {st->work};
  auto flush = [](const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : errno;
    const int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
  };
  for (const std::set<std::string> *paths : {&st->changed, &st->resynced}) {
    for (const std::string &rel : *paths) {
      const std::string p = st->work + rel;
      struct stat sb;
      if (lstat(p.c_str(), &sb) == 0 && (S_ISDIR(sb.st_mode) || (S_ISREG(sb.st_mode) && sb.st_nlink == 1))) {
        if (S_ISDIR(sb.st_mode)) folders.insert(p);
        else if (int err = flush(p)) return err;
      }
      // Every folder above it down from the tree's own, so that the new
      // entries are on disk at every level.
      for (size_t at = p.rfind('/'); at != std::string::npos && at > st->work.size(); at = p.rfind('/', at - 1))
        folders.insert(p.substr(0, at));
    }
  }
  for (const std::string &f : folders)
    if (int err = flush(f)) return err;
  return 0;
}

fs_save_state *state_for(const char *root) {
  for (fs_save_state *s : g_states)
    if (s->root == root) return s;
  fs_save_state *s = new fs_save_state;
  s->root = root;
  g_states.push_back(s);
  return s;
}

void release_state(fs_save_state *s) {
  if (!s || --s->refs > 0) return;
  for (size_t i = 0; i < g_states.size(); i++)
    if (g_states[i] == s) g_states.erase(g_states.begin() + long(i));
  if (s->working && s->scratch) plat_remove_tree(s->work.c_str());
  if (s->spare || (s->working && !s->scratch)) plat_remove_tree(beside_of(s).c_str());
  delete s;
}

// Ends the working tree: dropped, or (after a commit) the old tree that the
// exchange left in its place; kept as the spare unless `spare` is false.
// Later writes through files opened before this see the generation move on
// and stage again.
void end_working(fs_save_state *st, bool spare = true) {
  const bool beside = spare && st->working && !st->scratch && st->work == beside_of(st);
  if (beside && exists(st->work.c_str())) {
    // Kept as the spare: the committed tree's predecessor, or the dropped
    // tree, each differing from the save only where this tree changed.
    st->spare = true;
    st->spare_differs = st->changed;
  } else if (st->working && exists(st->work.c_str()) && !plat_remove_tree(st->work.c_str())) {
    savelog("could not remove %s: the next change or mount removes it\n", st->work.c_str());
  }
  st->changed.clear();
  st->resynced.clear();
  st->working = st->failed = st->scratch = false;
  st->scratch_err = 0;
  st->generation++;
}

int scratch_tree(fs_save_state *st, int err);

// Makes sure the save has a working tree (st->lock held); 0 or the errno.
// Beside the committed folder first; where the save folder cannot take it,
// the player hears once which folder and why, and the game plays on in a
// tree in the temporary folder that no commit ever keeps.
int ensure_working(fs_save_state *st) {
  if (st->working) {
    if (exists(st->work.c_str())) return 0;
    end_working(st); // someone removed it: its changes are gone
  }
  const std::string beside = beside_of(st);
  if (st->unsettled) return scratch_tree(st, EBUSY);
  if (st->spare) {
    st->spare = false;
    bool ok = exists(beside.c_str());
    for (const std::string &rel : st->spare_differs) {
      if (!ok) break;
      ok = resync_path(st->root, beside, rel, st->inside);
      st->resynced.insert(rel);
    }
    st->spare_differs.clear();
    if (ok) {
      st->work = beside;
      st->working = true;
      return 0;
    }
    st->resynced.clear();
  }
  // A tree whose removal failed, or a spare that could not be brought up
  // to date: made again from nothing.
  if (exists(beside.c_str()) && !plat_remove_tree(beside.c_str())) return EIO;
  if (mirror(st->root, beside, st->inside)) {
    st->work = beside;
    st->working = true;
    return 0;
  }
  const int err = errno ? errno : EIO;
  if (exists(beside.c_str())) plat_remove_tree(beside.c_str());
  return scratch_tree(st, err);
}

// The working tree in the temporary folder, which no commit ever keeps, for
// a save folder that can't take one (the player hears once which and why).
int scratch_tree(fs_save_state *st, int err) {
  if (!st->told_unwritable) {
    st->told_unwritable = true;
    savelog("the save folder %s cannot be written (%s): the game plays on, but nothing it saves is kept; "
            "the last committed save is kept\n",
            st->root.c_str(), strerror(err));
  }
  const char *tmp = getenv("TMPDIR");
  std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/vell-save-XXXXXX";
  if (!mkdtemp(&scratch[0])) return err;
  rmdir(scratch.c_str());
  if (!mirror(st->root, scratch, st->inside)) {
    plat_remove_tree(scratch.c_str());
    return err;
  }
  st->work = scratch;
  st->working = st->scratch = true;
  st->scratch_err = err;
  return 0;
}

// Flushes a folder's entries to disk; 0 or the errno.
int sync_dir(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  close(fd);
  return err;
}

// The names in a folder but "." and ".." (the save's own trees left out with
// `inside`), sorted; false with errno set when it can't be listed.
bool names_in(const std::string &dir, bool inside, std::vector<std::string> *out) {
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (inside && reserved_name(e->d_name)) continue;
    out->push_back(e->d_name);
  }
  closedir(d);
  std::sort(out->begin(), out->end());
  return true;
}

// Moves every entry of `from` into `to`, each by one rename (the save's own
// trees stay with `inside`); the names moved go to `moved`. 0 or the errno
// of the first move that failed.
int move_entries(const std::string &from, const std::string &to, bool inside, std::vector<std::string> *moved) {
  std::vector<std::string> names;
  if (!names_in(from, inside, &names)) return errno;
  for (const std::string &n : names) {
    // Never over an entry of that name: a folder the player arranged may
    // hold anything, and a move must not replace what it holds.
    if (renameat2(AT_FDCWD, (from + "/" + n).c_str(), AT_FDCWD, (to + "/" + n).c_str(), RENAME_NOREPLACE) != 0)
      return errno;
    if (moved) moved->push_back(n);
  }
  return 0;
}

bool is_folder(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Replaces the commit journal of a save folder the player arranged with
// `text`, on disk before it returns; 0 or the errno.
int write_journal(const std::string &root, const char *text) {
  const std::string journal = root + kInJournal, tmp = journal + ".tmp";
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const size_t n = strlen(text);
  int err = write(fd, text, n) == ssize_t(n) && fsync(fd) == 0 ? 0 : (errno ? errno : EIO);
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(tmp.c_str(), journal.c_str()) != 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  return sync_dir(root);
}

// The journal's first word: "aside" while the old entries move into the
// old tree, "in" while the new ones move into the save; "" when none.
std::string journal_word(const std::string &root) {
  const int fd = open((root + kInJournal).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[16] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string w(buf, n > 0 ? size_t(n) : 0);
  return w.substr(0, w.find('\n'));
}

// A commit inside a save folder the player arranged that a crash cut short:
// with the whole new tree still there it is finished (the tree was on disk
// before the journal was written), else the old entries go back. A journal
// that can't be settled that way (names on both sides: not one of our
// commits) leaves everything as it is and marks the save unsettled: it is
// named, and no commit goes there until it is resolved. False then.
bool recover_inside(const std::string &root) {
  const std::string work = root + kInWorking, old = root + kInOld, journal = root + kInJournal;
  struct stat st;
  if (lstat(journal.c_str(), &st) == 0) {
    const std::string word = journal_word(root);
    int err = 0;
    if (is_folder(work) && (word == "in" || word == "aside")) {
      if (!is_folder(old)) {
        if (lstat(old.c_str(), &st) == 0) unlink(old.c_str());  // the name is ours
        if (mkdir(old.c_str(), 0755) != 0) err = errno;
      }
      if (!err && word != "in") err = move_entries(root, old, true, nullptr);
      if (!err) err = move_entries(work, root, false, nullptr);
      if (!err) savelog("finished an interrupted commit of %s\n", root.c_str());
    } else if (is_folder(old)) {
      err = move_entries(old, root, false, nullptr);
      if (!err) savelog("restored %s from an interrupted commit\n", root.c_str());
    }
    sync_dir(root);
    if (err) {
      savelog("could not settle the interrupted commit of %s (%s): its files stay as they are and nothing is "
              "committed there; move %s away once the save is as it should be\n",
              root.c_str(), strerror(err), journal.c_str());
      return false;
    }
    unlink(journal.c_str());
  }
  unlink((journal + ".tmp").c_str());
  if (lstat(work.c_str(), &st) == 0) {
    savelog("dropping uncommitted %s\n", work.c_str());
    plat_remove_tree(work.c_str());
  }
  if (lstat(old.c_str(), &st) == 0) plat_remove_tree(old.c_str());
  return true;
}

// Recovery of a save folder that no one has mounted, before its folders are
// made: a commit cut between the two moves of its fallback leaves the old
// tree under "F.old" and no F.
void recover_before(const char *root) {
  char old[FS_ROOT_MAX + 16];
  if (join(old, sizeof old, root, kOld) && !exists(root) && is_folder(old) && rename(old, root) == 0)
    savelog("restored %s from an interrupted commit\n", root);
}

// ...and after: the working tree of a session that ended without a commit,
// and the old tree of a commit that ended before removing it, go.
bool recover_after(const char *root, bool inside, bool *unsettled, int *err) {
  DIR *d = opendir(root);
  if (!d) {
    *err = errno;
    return false;
  }
  closedir(d);
  // Beside the folder (also what a session before the player arranged it
  // left there), then inside it.
  char other[FS_ROOT_MAX + 16];
  if (join(other, sizeof other, root, kWorking) && exists(other)) {
    savelog("dropping uncommitted %s\n", other);
    plat_remove_tree(other);
  }
  if (join(other, sizeof other, root, kOld) && exists(other)) plat_remove_tree(other);
  if (inside) *unsettled = !recover_inside(root);
  return true;
}

// Looks at what the save folder `root` is before it is used, and names what
// is in the way: a file where it or a folder on its way should be, a link
// to nothing. A link to a folder and a mount point are folders the player
// arranged: *inside is set and the save is committed inside them. 0, or the
// errno the open fails with.
int settle_root(const char *root, bool *inside) {
  *inside = false;
  std::string path = root;
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string up = path.substr(0, at);
    struct stat st;
    if (lstat(up.c_str(), &st) != 0) break;  // made when the save is opened
    if (stat(up.c_str(), &st) != 0) {
      if (errno == ELOOP) {
        savelog("%s is a loop of links (it leads back to itself): the save folder %s can't be made; remove one of "
                "the links\n",
                up.c_str(), root);
        return ELOOP;
      }
      savelog("%s is a link to nothing: the save folder %s can't be made; remove the link or make its folder\n",
              up.c_str(), root);
      return ENOENT;
    }
    if (!S_ISDIR(st.st_mode)) {
      savelog("%s is a file, not a folder: the save folder %s can't be made there; move the file away\n", up.c_str(),
              root);
      return ENOTDIR;
    }
  }
  struct stat st;
  if (lstat(root, &st) != 0) return 0;
  if (S_ISLNK(st.st_mode)) {
    char target[FS_ROOT_MAX] = "?";
    const ssize_t n = readlink(root, target, sizeof target - 1);
    if (n > 0) target[n] = 0;
    if (stat(root, &st) != 0) {
      if (errno == ELOOP) {
        savelog("%s is a link to %s, which is a loop of links (it leads back to itself): the save can't be opened; "
                "point the link at a folder or remove it\n",
                root, target);
        return ELOOP;
      }
      savelog("%s is a link to %s, which is missing: the save can't be opened; connect its disk or remove the link\n",
              root, target);
      return ENOENT;
    }
    if (!S_ISDIR(st.st_mode)) {
      savelog("%s is a link to %s, which is not a folder: the save can't be opened there\n", root, target);
      return ENOTDIR;
    }
    savelog("%s is a link to %s: the save is committed inside it and the link stays\n", root, target);
    *inside = true;
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    savelog("%s is a file, not a folder: the save can't be opened there; move the file away\n", root);
    return ENOTDIR;
  }
  struct statx sx;
  if (statx(AT_FDCWD, root, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    savelog("%s is a mount point: the save is committed inside it\n", root);
    *inside = true;
  }
  return 0;
}

// The first folder on the way from `base` to `host` (the last name left out)
// that is a link: a change through it would land outside the save, where it
// points. "" when there is none.
std::string link_on_way(const char *base, const char *host) {
  const size_t n = strlen(base);
  if (strncmp(host, base, n) != 0) return "";
  std::string path = host;
  for (size_t at = path.find('/', n + 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string up = path.substr(0, at);
    struct stat st;
    if (lstat(up.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return up;
  }
  return "";
}

fs_file *new_file(int fd, const char *path, const char *suffix, fs_host *owner) {
  fs_file *f = static_cast<fs_file *>(calloc(1, sizeof(fs_file)));
  size_t n = strlen(path) + strlen(suffix) + 1;
  f->name = static_cast<char *>(malloc(n));
  snprintf(f->name, n, "%s%s", path, suffix);
  f->fd = fd;
  f->owner = owner;
  if (owner) {
    std::lock_guard<std::mutex> lock(g_mount_lock);
    owner->open_files++;
  }
  return f;
}

void mark_failed(fs_file *f, const char *step, int err) {
  if (f->owner && f->owner->state && f->game_path) {
    std::lock_guard<std::mutex> lock(f->owner->state->lock);
    // Only the tree the file was opened in loses the change.
    if (f->generation == f->owner->state->generation) f->owner->state->failed = true;
  }
  fs_save_failed(f->owner, step, f->name, err);
}

// The game path checked for ".." and joined to `base`.
uint32_t path_in(const char *base, const char *path, size_t size, char *out, size_t out_size) {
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
  int w = snprintf(out, out_size, "%s%s%.*s", base, sep, int(n), n ? path : "");
  if (w < 0 || size_t(w) >= out_size) {
    if (out_size) out[0] = 0;
    RT_LOG_CAPPED(20, fslog, "path %.60s...: name too long\n", n ? path : "");
    return FS_OTHER_FAILURE;
  }
  return FS_OK;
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

namespace {
// The first save failure of the process tells the menu too.
void tell_save_failure(const fs_host *fs) {
  if (!g_save_failure_told.exchange(true) && g_fs_save_failed_hook)
    g_fs_save_failed_hook(fs && fs->root[0] ? fs->root : "?");
}

// A save failure that says in its own words what to do.
void save_failed_text(const fs_host *fs, const std::string &text) {
  savelog("SAVE FAILED: %s\n", text.c_str());
  tell_save_failure(fs);
}
} // namespace

void fs_save_failed(const fs_host *fs, const char *step, const char *path, int err) {
  savelog("SAVE FAILED: %s %s (%s) - not saved, the last committed save is kept\n", step, path,
          err ? strerror(err) : "earlier error");
  tell_save_failure(fs);
}

bool fs_host_open(const char *name, fs_host **out, int *err) {
  *out = nullptr;
  char root[FS_ROOT_MAX];
  if (snprintf(root, sizeof root, "%s/%s", fs_save_dir(), name) >= int(sizeof root) - 16) {
    *err = ENAMETOOLONG;
    return false;
  }
  const bool is_save = strcmp(name, "sdcard") != 0;
  if (!is_save) {
    if (!make_folders(root)) {
      *err = errno;
      return false;
    }
    fs_host *fs = static_cast<fs_host *>(calloc(1, sizeof(fs_host)));
    memcpy(fs->root, root, sizeof root);
    fslog("mounted host directory %s\n", root);
    *out = fs;
    return true;
  }
  // The save's state lock comes before the mount lock, as in every command
  // (a command holds its tree's lock when it records an open file).
  fs_save_state *st;
  {
    std::lock_guard<std::mutex> lock(g_mount_lock);
    st = state_for(root);
    st->refs++;  // held across the unlocked moment below
  }
  std::unique_lock<std::mutex> sl(st->lock);
  std::unique_lock<std::mutex> lock(g_mount_lock);
  bool live = false;
  for (fs_host *m : g_live_mounts) live = live || (m && strcmp(m->root, root) == 0);
  bool inside = st->inside;
  int in_way = live ? 0 : settle_root(root, &inside);
  if (!live && !in_way && !inside) recover_before(root);
  bool ok = !in_way && make_folders(root);
  if (in_way) {
    *err = in_way;
  } else if (!ok) {
    *err = errno;
    savelog("the save folder %s can't be made: %s\n", root, strerror(errno));
  } else if (live) {
    savelog("%s is still mounted: its working copies are left alone\n", root);
  } else {
    // Files of an unmounted file system may still hold the state.
    if (st->working && st->scratch) plat_remove_tree(st->work.c_str());
    st->working = st->failed = st->scratch = st->spare = false;
    st->changed.clear();
    st->resynced.clear();
    st->spare_differs.clear();
    st->generation++;
    st->inside = inside;
    st->unsettled = false;
    ok = recover_after(root, inside, &st->unsettled, err);
  }
  if (!ok) {
    lock.unlock();
    sl.unlock();  // before the state can go
    std::lock_guard<std::mutex> again(g_mount_lock);
    release_state(st);
    return false;
  }
  fs_host *fs = static_cast<fs_host *>(calloc(1, sizeof(fs_host)));
  memcpy(fs->root, root, sizeof root);
  fs->is_save = 1;
  fs->state = st;
  for (fs_host *&m : g_live_mounts) {
    if (!m) {
      m = fs;
      fs->registered = 1;
      break;
    }
  }
  fslog("mounted host directory %s\n", root);
  *out = fs;
  return true;
}

namespace {
// g_mount_lock held.
void free_host(fs_host *fs) {
  release_state(fs->state);
  free(fs);
}
} // namespace

void fs_host_close(fs_host *fs) {
  if (!fs) return;
  std::lock_guard<std::mutex> lock(g_mount_lock);
  for (fs_host *&m : g_live_mounts)
    if (m == fs) m = nullptr;
  fs->registered = 0;
  fs->closed = 1;
  if (fs->open_files == 0) free_host(fs);
}

uint32_t fs_host_path(const fs_host *fs, const char *path, size_t size, char *out, size_t out_size) {
  return path_in(fs->root, path, size, out, out_size);
}

const char *fs_view_root(const fs_host *fs) {
  return fs->state && fs->state->working ? fs->state->work.c_str() : fs->root;
}

uint32_t fs_save_generation(const fs_host *fs) { return fs->state ? fs->state->generation : 0; }

namespace {

// A change of `host` that would go through a link on its way (a folder the
// player linked into the save) is refused, and the link named: what it
// points to is not the save's to change or remove.
bool change_allowed(const fs_host *fs, const char *host) {
  // The names of the trees a save committed inside its folder keeps there
  // are not the game's to make.
  if (fs->state && fs->state->inside) {
    const size_t n = strlen(fs_view_root(fs));
    std::string top = strncmp(host, fs_view_root(fs), n) == 0 ? std::string(host + n) : std::string();
    while (!top.empty() && top[0] == '/') top.erase(0, 1);
    top = top.substr(0, top.find('/'));
    if (!top.empty() && reserved_name(top.c_str())) {
      RT_LOG_CAPPED(20, savelog, "refused a change of %s: the save keeps its own trees under that name\n", host);
      return false;
    }
  }
  const std::string link = link_on_way(fs_view_root(fs), host);
  if (link.empty()) return true;
  RT_LOG_CAPPED(20, savelog, "refused a change of %s: %s on its way is a link, and what it points to is left alone\n",
                host, link.c_str());
  return false;
}

// Records a path of the working tree that a command changes (state lock held).
void note_change(fs_host *fs, const char *host) {
  if (!fs->state) return;
  const size_t n = strlen(fs_view_root(fs));
  if (strncmp(host, fs_view_root(fs), n) == 0) fs->state->changed.insert(host + n);
}

// Holds the save's state lock for a command (no lock for "sdcard") and, for
// a change, makes the working tree first.
struct tree_guard {
  std::unique_lock<std::mutex> lock;
  int err = 0;
  tree_guard(fs_host *fs, bool change) {
    if (!fs->state) return;
    lock = std::unique_lock<std::mutex>(fs->state->lock);
    if (change) err = ensure_working(fs->state);
  }
};

} // namespace

// The host path of a game path in the folder that commands act on; a change
// that cannot get a working tree fails with that errno's result.
#define FS_VIEW_PATH_OR_RETURN(var, fs, p, n, change)                                         \
  tree_guard guard_(fs, change);                                                              \
  if (guard_.err) return fs_result_of_errno(guard_.err);                                      \
  char var[FS_HOST_PATH_MAX];                                                                 \
  do {                                                                                        \
    uint32_t rc_ = path_in(fs_view_root(fs), p, n, var, sizeof var);                          \
    if (rc_ != FS_OK) return rc_;                                                             \
    if (change && !change_allowed(fs, var)) return FS_PATH_NOT_FOUND;                         \
    if (change) note_change(fs, var);                                                         \
  } while (0)

uint32_t fs_create_file(fs_host *fs, const char *path, size_t n, uint64_t size) {
  FS_VIEW_PATH_OR_RETURN(host, fs, path, n, true);
  int fd = open(host, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fs_result_of_errno(errno);
  uint32_t rc = FS_OK;
  if (size && ftruncate(fd, off_t(size)) != 0) {
    // A size the host cannot give: no file of the wrong size is left.
    rc = size > uint64_t(INT64_MAX) ? FS_OTHER_FAILURE : fs_result_of_errno(errno);
    unlink(host);
  }
  close(fd);
  return rc;
}

uint32_t fs_delete_file(fs_host *fs, const char *path, size_t n) {
  FS_VIEW_PATH_OR_RETURN(host, fs, path, n, true);
  return unlink(host) == 0 ? FS_OK : fs_result_of_errno(errno);
}

uint32_t fs_create_dir(fs_host *fs, const char *path, size_t n) {
  FS_VIEW_PATH_OR_RETURN(host, fs, path, n, true);
  return mkdir(host, 0755) == 0 ? FS_OK : fs_result_of_errno(errno);
}

uint32_t fs_delete_dir(fs_host *fs, const char *path, size_t n) {
  FS_VIEW_PATH_OR_RETURN(host, fs, path, n, true);
  if (strcmp(host, fs_view_root(fs)) == 0 || strcmp(host + strlen(fs_view_root(fs)), "/") == 0)
    return FS_OTHER_FAILURE; // the root itself stays
  return rmdir(host) == 0 ? FS_OK : fs_result_of_errno(errno);
}

uint32_t fs_delete_dir_recursive(fs_host *fs, const char *path, size_t n) {
  FS_VIEW_PATH_OR_RETURN(host, fs, path, n, true);
  struct stat st;
  if (lstat(host, &st) != 0) return fs_result_of_errno(errno);
  if (!S_ISDIR(st.st_mode)) return fs_result_of_errno(ENOTDIR);
  if (strcmp(host + strlen(fs_view_root(fs)), "/") == 0 || strcmp(host, fs_view_root(fs)) == 0)
    return FS_OTHER_FAILURE; // the root itself stays
  return plat_remove_tree(host) ? FS_OK : FS_OTHER_FAILURE;
}

uint32_t fs_clean_dir_recursive(fs_host *fs, const char *path, size_t n) {
  FS_VIEW_PATH_OR_RETURN(host, fs, path, n, true);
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
  FS_VIEW_PATH_OR_RETURN(a, fs, from, from_n, true);
  char b[FS_HOST_PATH_MAX];
  uint32_t rc = path_in(fs_view_root(fs), to, to_n, b, sizeof b);
  if (rc != FS_OK) return rc;
  if (!change_allowed(fs, b)) return FS_PATH_NOT_FOUND;
  note_change(fs, b);
  return rename(a, b) == 0 ? FS_OK : fs_result_of_errno(errno);
}

uint32_t fs_entry_type(fs_host *fs, const char *path, size_t n, uint32_t *type) {
  *type = 0;
  FS_VIEW_PATH_OR_RETURN(host, fs, path, n, false);
  struct stat st;
  if (stat(host, &st) != 0) return FS_PATH_NOT_FOUND;
  *type = S_ISDIR(st.st_mode) ? 0 : 1;
  return FS_OK;
}

namespace {

// Opens a save file of the working tree for writing (state lock held): the
// tree is made when needed and the file gets its private copy. -1 with
// errno set.
int open_in_tree(fs_host *fs, const char *path, size_t n, int *err) {
  *err = ensure_working(fs->state);
  if (*err) return -1;
  char host[FS_HOST_PATH_MAX];
  uint32_t rc = path_in(fs_view_root(fs), path, n, host, sizeof host);
  if (rc != FS_OK) {
    *err = rc == FS_PATH_NOT_FOUND ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  note_change(fs, host);
  if (!make_private(host)) {
    *err = errno;
    return -1;
  }
  int fd = open(host, O_RDWR | O_CLOEXEC);
  if (fd < 0) *err = errno;
  return fd;
}

} // namespace

uint32_t fs_open_file(fs_host *fs, const char *path, size_t n, uint32_t mode, fs_file **out) {
  *out = nullptr;
  char saved[FS_HOST_PATH_MAX];
  uint32_t prc = fs_host_path(fs, path, n, saved, sizeof saved);
  if (prc != FS_OK) return prc;
  FS_VIEW_PATH_OR_RETURN(host, fs, path, n, false);
  const bool write = (mode & 2) != 0;
  struct stat st;
  if (stat(host, &st) != 0) return fs_result_of_errno(errno);
  // A pipe or a device in the save folder would hold the game's thread in
  // its open or its reads: only files and folders are the game's.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    RT_LOG_CAPPED(20, savelog, "%s is not a file the game can open (a pipe, a socket or a device): refused\n", host);
    return FS_OTHER_FAILURE;
  }
  if (write && !change_allowed(fs, host)) return FS_PATH_NOT_FOUND;

  if (!fs->is_save || !write) {
    int fd = open(host, (write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fs_result_of_errno(errno);
    struct stat now;
    if (fstat(fd, &now) != 0 || (!S_ISREG(now.st_mode) && !S_ISDIR(now.st_mode)) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      close(fd);
      return FS_OTHER_FAILURE;
    }
    *out = new_file(fd, saved, "", fs->is_save ? fs : nullptr);
    return FS_OK;
  }
  int err = 0;
  int fd = open_in_tree(fs, path, n, &err);
  if (fd >= 0) {
    fs_file *f = new_file(fd, saved, "", fs);
    f->game_path = strndup(path, n);
    f->generation = fs->state->generation;
    *out = f;
    return FS_OK;
  }
  // This tree lost a change: its commit must not keep the rest of it.
  if (fs->state->working) fs->state->failed = true;
  fs_save_failed(fs, "could not stage", saved, err);
  // The game's writes must never reach the save now: a scratch copy, or
  // failing that the file read-only with writes dropped.
  fd = scratch_copy(host);
  if (fd >= 0) {
    fs_file *f = new_file(fd, saved, " (scratch copy)", fs);
    f->scratch = 1;
    *out = f;
    return FS_OK;
  }
  fs_save_failed(fs, "could not make a scratch copy of", saved, errno);
  fs_file *f = new_file(open(host, O_RDONLY | O_CLOEXEC), saved, " (writes dropped)", fs);
  f->dropped = 1;
  *out = f;
  return FS_OK;
}

uint32_t fs_open_dir(fs_host *fs, const char *path, size_t n, uint32_t mode, fs_dir **out) {
  *out = nullptr;
  FS_VIEW_PATH_OR_RETURN(host, fs, path, n, false);
  DIR *stream = opendir(host);
  if (!stream) return fs_result_of_errno(errno);
  fs_dir *d = static_cast<fs_dir *>(calloc(1, sizeof(fs_dir)));
  d->stream = stream;
  d->path = strdup(host);
  d->mode = mode;
  // The trees of a save committed inside its folder sit at its top.
  const size_t root_n = strlen(fs->root);
  d->hide_own = fs->state && fs->state->inside && strncmp(host, fs->root, root_n) == 0 &&
                (host[root_n] == 0 || strcmp(host + root_n, "/") == 0);
  *out = d;
  return FS_OK;
}

namespace {

// Makes the working tree the committed save (state lock held); 0 or the
// errno. What the tree changed reaches the disk before anything moves; the
// exchange then swaps the two trees in one step, and a flush of the save
// folder makes the swap last before the commit returns.
// A save folder the player arranged (a link to a folder elsewhere, a mount
// point) stays where it is, so the trees' exchange happens one level down:
// the old entries move into an old tree beside the working tree, then the
// new ones into the save, each by one rename. A journal written before each
// of the two steps lets the next mount finish a commit a crash cut short,
// or undo it, so that the save is again exactly the old tree or the new one.
int commit_inside(fs_save_state *st) {
  const std::string &root = st->root, work = st->work, old = root + kInOld;
  int err = flush_changes(st);
  if (err) return err;
  if (exists(old.c_str()) && !plat_remove_tree(old.c_str())) return EIO;
  if (mkdir(old.c_str(), 0755) != 0) return errno;
  std::vector<std::string> aside, placed;
  err = write_journal(root, "aside\n");
  if (!err) err = move_entries(root, old, true, &aside);
  if (!err) err = sync_dir(old);
  if (!err) err = write_journal(root, "in\n");
  if (!err) err = move_entries(work, root, false, &placed);
  if (!err) err = sync_dir(root);
  if (err) {
    for (const std::string &n : placed) rename((root + "/" + n).c_str(), (work + "/" + n).c_str());
    for (const std::string &n : aside) rename((old + "/" + n).c_str(), (root + "/" + n).c_str());
    unlink((root + kInJournal).c_str());
    sync_dir(root);
    rmdir(old.c_str());
    return err;
  }
  unlink((root + kInJournal).c_str());
  err = sync_dir(root);
  if (err) savelog("the commit of %s may not last a power cut: %s\n", root.c_str(), strerror(err));
  // The old tree is the spare from now on, where the working tree was.
  if (rmdir(work.c_str()) != 0) {
    plat_remove_tree(work.c_str());
    plat_remove_tree(old.c_str());
  } else if (rename(old.c_str(), work.c_str()) != 0) {
    plat_remove_tree(old.c_str());
  }
  return 0;
}

// The first mount point in what a commit would move (its path in *found): a
// rename takes a mount along, into the tree that is dropped next, or fails
// on it halfway through the entries. The save is looked over below its top
// when the player arranged it (that top may be their mount; the working tree
// lies inside it), else whole, and the working tree with it.
bool mount_in_trees(const fs_save_state *st, std::string *found) {
  if (!st->inside) return plat_tree_mount(st->root.c_str(), found) || plat_tree_mount(st->work.c_str(), found);
  std::vector<std::string> names;
  if (!names_in(st->root, false, &names)) return false;
  for (const std::string &n : names)
    if (plat_tree_mount((st->root + "/" + n).c_str(), found)) return true;
  return false;
}

int commit_tree(fs_save_state *st) {
  if (st->inside) return commit_inside(st);
  const char *root = st->root.c_str(), *work = st->work.c_str();
  int err = flush_changes(st);
  if (err) return err;
  if (renameat2(AT_FDCWD, work, AT_FDCWD, root, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without exchanges: two moves, which the next mount
    // finishes from "F.old" when a crash cuts them apart.
    const std::string old = st->root + kOld;
    if (exists(old.c_str()) && !plat_remove_tree(old.c_str())) return EIO;
    if (rename(root, old.c_str()) != 0) return errno;
    if (rename(work, root) != 0) {
      err = errno;
      rename(old.c_str(), root);
      return err;
    }
    st->work = old; // removed with the working tree
  }
  const std::string parent = parent_of(st->root);
  int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool flushed = pfd >= 0 && fsync(pfd) == 0;
  err = errno;
  if (pfd >= 0) close(pfd);
  if (!flushed) savelog("the commit of %s may not last a power cut: %s\n", root, strerror(err));
  return 0;
}

} // namespace

uint32_t fs_commit(fs_host *fs) {
  if (!fs || !fs->state) return FS_OK;
  fs_save_state *st = fs->state;
  std::lock_guard<std::mutex> lock(st->lock);
  if (!st->working) return FS_OK;
  rt_hitch("a save commit");
  uint32_t rc = FS_OK;
  bool spare = true;
  if (st->failed) {
    fs_save_failed(fs, "dropped the failed save", fs->root, 0);
    rc = FS_OTHER_FAILURE;
  } else if (st->scratch) {
    fs_save_failed(fs, "could not commit", fs->root, st->scratch_err);
    rc = fs_result_of_errno(st->scratch_err);
  } else if (std::string mount; mount_in_trees(st, &mount)) {
    // Refused before anything moves: the committed save and the mounted
    // folder stay as they are. The working tree holds copies of what the
    // mount showed, so it is no spare for the next tree either.
    save_failed_text(fs, mount + " is a mount point: unmount it, then save again");
    rc = FS_OTHER_FAILURE;
    spare = false;
  } else if (int err = commit_tree(st)) {
    fs_save_failed(fs, "could not commit", fs->root, err);
    rc = fs_result_of_errno(err);
  } else {
    savelog("committed %s\n", fs->root);
  }
  end_working(st, spare);
  return rc;
}

namespace {

// A write-open save file whose tree was committed or dropped since it was
// opened gets its place in the current working tree before it changes
// anything: its descriptor now names a committed (or discarded) file. False
// when the file cannot be staged again; its writes are then dropped.
bool restage(fs_file *f) {
  if (!f->owner || !f->game_path || f->fd < 0) return true;
  fs_save_state *st = f->owner->state;
  std::lock_guard<std::mutex> lock(st->lock);
  if (f->generation == st->generation && st->working) return true;
  int err = 0;
  int fd = open_in_tree(f->owner, f->game_path, strlen(f->game_path) + 1, &err);
  if (fd < 0) {
    if (st->working) st->failed = true;
    fs_save_failed(f->owner, "could not stage", f->name, err);
    close(f->fd);
    f->fd = -1;
    f->dropped = 1;
    return false;
  }
  close(f->fd);
  f->fd = fd;
  f->generation = st->generation;
  return true;
}

} // namespace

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
  if (!restage(f)) return FS_OK;
  size_t n = uint64_t(size) < data_size ? size_t(size) : data_size;
  if (write_all(f->fd, static_cast<const uint8_t *>(data), n, offset)) return FS_OK;
  int err = errno;
  if (f->owner) {
    mark_failed(f, "write", err);
    return FS_OK; // the game carries on; the commit drops this tree and says so
  }
  return fs_result_of_errno(err);
}

uint32_t fs_file_flush(fs_file *f) {
  if (f->fd < 0 || f->dropped) return FS_OK;
  // A file of the working tree reaches the game's save only through the
  // commit, which flushes all of them at once.
  if (f->owner && f->game_path) return FS_OK;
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
  if (!restage(f)) return FS_OK;
  if (size <= uint64_t(INT64_MAX) && ftruncate(f->fd, off_t(size)) == 0) return FS_OK;
  int err = size > uint64_t(INT64_MAX) ? EFBIG : errno;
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
    std::lock_guard<std::mutex> lock(g_mount_lock);
    if (--f->owner->open_files == 0 && f->owner->closed) free_host(f->owner);
  }
  if (f->fd >= 0) close(f->fd);
  free(f->game_path);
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
    if (d->hide_own && reserved_name(e->d_name)) continue;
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
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && !(d->hide_own && reserved_name(e->d_name))) n++;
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
