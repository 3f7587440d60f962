/*
 * Gives a program without a usable stderr a log file of its own beside the executable and keeps
 * game.log showing the newest run. plat_log_init creates that file, or joins the one named by an
 * environment variable a parent process set, and puts it in place of stdout and stderr. Creating,
 * publishing and pruning logs happen under a cross-process file lock. Separately, a run holds a
 * shared lock on one byte of its log for as long as it lives, which keeps pruning from deleting
 * it. publish_log, run at exit or by plat_terminate, completes game.log where it could not be a
 * hard link.
 */
#include "plat_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "plat_files.h"
#include "rt_log.h"

RT_LOG_DEFINE(llog, "[plat] ")

namespace {

// A lock range may lie past the end of a file, so this byte never meets the text.
constexpr off_t kMarker = 0x7FFFFFFFFFFFFFFFLL;  // the "alive" byte
constexpr size_t kLatestMax = 259;
constexpr size_t kKeep = 5;
// The tag must fit whole to be recognised: 275 less 10 for "[session] " and 1 for the newline
// leaves 264, enough for the 255 bytes Linux allows in a file name.
constexpr size_t kLegacyHead = 275;
constexpr int kLockWaitMs = 5000;

std::string g_log_path;    // this run's log; empty without ownership
std::string g_log_latest;  // game.log
std::string g_log_tag;
std::string g_folder;      // the program's folder, with a trailing '/'
std::string g_lock_path;   // stands for the installation's named mutex
int g_log_fd = -1;

// Never waits. The lock belongs to the open file description, not the process, so closing another
// descriptor of the same log does not drop it. F_RDLCK needs a descriptor open for reading and
// F_WRLCK one open for writing; F_OFD_SETLK also requires l_pid to be 0, which the memset
// provides.
bool marker_lock(int fd, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarker;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The cross-process log lock; -1 when it cannot be had within 5 s.
int lock_logs() {
  if (g_lock_path.empty()) return -1;
  int fd = open(g_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  // Tries every 10 ms without blocking: 501 attempts with 500 sleeps between them before giving
  // up.
  for (int waited = 0;; waited += 10) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (waited >= kLockWaitMs) break;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  close(fd);
  return -1;
}

void unlock_logs(int fd) {
  if (fd < 0) return;
  // The lock file itself stays: were it deleted, two processes could each lock a different file
  // under the same name.
  flock(fd, LOCK_UN);
  close(fd);
}

bool stderr_unusable() {
  struct stat st;
  if (fstat(2, &st) != 0) return true;  // closed
  struct stat nul;
  // Compares the device number, so a null device reached through another node counts too.
  if (S_ISCHR(st.st_mode) && stat("/dev/null", &nul) == 0 && st.st_rdev == nul.st_rdev) return true;
  return false;
}

uint64_t file_time_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return plat_file_time(ts.tv_sec, ts.tv_nsec);
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Up to `max` bytes from the start of a regular file (never a link, folder
// or FIFO); false when it cannot be read.
bool read_head(const std::string &path, size_t max, std::string *out) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; the type is then checked on the
  // opened file, not on the name.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  out->assign(max, '\0');
  int64_t n = plat_pread(fd, out->data(), max, 0);
  close(fd);
  if (n < 0) return false;
  out->resize(size_t(n));
  return true;
}

bool regular_entry(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> folder_names() {
  std::vector<std::string> names;
  DIR *d = opendir(g_folder.c_str());
  if (!d) return names;
  while (struct dirent *e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

bool starts_ends(const std::string &s, const char *prefix, const char *suffix) {
  size_t p = strlen(prefix), q = strlen(suffix);
  return s.size() >= p + q && s.compare(0, p, prefix) == 0 && s.compare(s.size() - q, q, suffix) == 0;
}

// A game.log that no kept run wrote is kept as a backup named by its own
// creation time and process id 0.
void keep_legacy_log() {
  if (!regular_entry(g_log_latest)) return;
  std::string head;
  if (!read_head(g_log_latest, kLegacyHead, &head)) return;
  uint64_t latest_time = plat_file_time_of(g_log_latest.c_str());
  for (const std::string &name : folder_names()) {
    if (!starts_ends(name, "game-backup-", ".log")) continue;
    // This run's own log is brand new; file times are coarse enough that
    // it could share game.log's creation time by chance.
    if (g_folder + name == g_log_path) continue;
    // Either sign shows that a backup already holds this text: its tag opens game.log, or both
    // have the same creation time, as hard links to one file do. Time 0 means unreadable and must
    // not count as a match.
    std::string tag = "[session] " + name + "\n";
    if (head.compare(0, tag.size(), tag) == 0) return;
    if (latest_time != 0 && plat_file_time_of((g_folder + name).c_str()) == latest_time) return;
  }
  char name[64];
  snprintf(name, sizeof name, "game-backup-%016llx-0.log", (unsigned long long)latest_time);
  if (plat_copy_file(g_log_latest.c_str(), (g_folder + name).c_str(), false))
    llog("kept an older game.log as %s\n", name);
}

void prune_logs() {
  struct entry {
    uint64_t time;
    std::string name;
  };
  std::vector<entry> logs;
  for (const std::string &name : folder_names()) {
    if (!plat_log_backup_name(name.c_str())) continue;
    std::string path = g_folder + name;
    if (!regular_entry(path)) continue;
    logs.push_back({plat_file_time_of(path.c_str()), name});
  }
  // Newest first, with the name settling equal times.
  std::sort(logs.begin(), logs.end(), [](const entry &a, const entry &b) {
    if (a.time != b.time) return a.time > b.time;
    return a.name > b.name;
  });
  // With 7 logs, indices 0 to 4 stay and 5 and 6 are tried; more than five remain when older runs
  // are still alive.
  for (size_t i = kKeep; i < logs.size(); ++i) {
    std::string path = g_folder + logs[i].name;
    // Opened for writing because the exclusive lock needs it. This separate open also conflicts
    // with the process's own shared lock, so its own log is spared as well.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Granted only when no live run holds its shared lock on the byte.
    if (marker_lock(fd, F_WRLCK)) unlink(path.c_str());
    close(fd);
  }
}

// Makes game.log show the new log: a hard link moved over it, or, where no
// link can be made, a file holding the tag line (publish_log completes it).
void show_new_log(uint64_t start_time) {
  char tmpname[80];
  snprintf(tmpname, sizeof tmpname, "zuvadaziza-current-%016llx-%lu.tmp", (unsigned long long)start_time,
           (unsigned long)getpid());
  std::string tmp = g_folder + tmpname;
  unlink(tmp.c_str());
  if (link(g_log_path.c_str(), tmp.c_str()) == 0) {
    plat_replace_file(tmp.c_str(), g_log_latest.c_str());
  } else {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // The tag reaches the disk before the move, so game.log is not replaced by a partial line.
      bool whole = write_all(fd, g_log_tag.data(), g_log_tag.size()) && fsync(fd) == 0;
      close(fd);
      if (whole) plat_replace_file(tmp.c_str(), g_log_latest.c_str());
    }
  }
  unlink(tmp.c_str());
}

}  // namespace

uint64_t plat_fnv1a64(const char *text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    h ^= *p;
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool plat_log_backup_name(const char *name) {
  static const char prefix[] = "game-backup-";
  size_t n = strlen(name), p = sizeof prefix - 1;
  // At least one character must stand between prefix and suffix: 12 + 1 + 4 = 17, so
  // "game-backup-.log" with 16 is refused.
  if (n < p + 1 + 4 || strncmp(name, prefix, p) != 0 || strcmp(name + n - 4, ".log") != 0) return false;
  for (size_t i = p; i < n - 4; ++i) {
    char c = name[i];
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const char *plat_log_path(void) { return g_log_path.c_str(); }
const char *plat_log_latest(void) { return g_log_latest.c_str(); }
const char *plat_log_tag(void) { return g_log_tag.c_str(); }

// On an early return g_log_path stays empty, which makes publish_log do nothing. The setenv below
// must not run while other threads read the environment.
void plat_log_init(void) {
  const char *inherited = getenv("ZUVADAZIZA_LOG_FILE");
  bool fresh = !(inherited && *inherited);
  if (fresh && !stderr_unusable()) return;
  // Closed standard descriptors would be handed out by the next open and
  // then overwritten when the log takes their place: fill them first.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0) {
      // open gives the lowest free number, normally fd itself, which then simply stays open.
      int nul = open("/dev/null", O_RDWR);
      if (nul >= 0 && nul != fd) {
        dup2(nul, fd);
        close(nul);
      }
    }

  char exe[4096];
  if (!plat_exe_path(exe, sizeof exe)) return;
  char *slash = strrchr(exe, '/');
  if (!slash) return;
  slash[1] = 0;
  std::string folder = exe;
  std::string latest = folder + "game.log";
  if (latest.size() > kLatestMax) return;
  g_folder = folder;
  g_log_latest = latest;
  char lockname[64];
  // Hashing the path of game.log gives processes of one installation the same lock name.
  snprintf(lockname, sizeof lockname, "ZUVADaziza.logs.%016llx.lock",
           (unsigned long long)plat_fnv1a64(latest.c_str()));
  g_lock_path = folder + lockname;

  int lock = lock_logs();
  if (lock < 0) return;

  uint64_t start_time = file_time_now();
  std::string path, name;
  int fd;
  if (fresh) {
    char buf[64];
    snprintf(buf, sizeof buf, "game-backup-%016llx-%lu.log", (unsigned long long)start_time,
             (unsigned long)getpid());
    name = buf;
    path = folder + name;
    // O_APPEND lets processes that share the log add to its end instead of overwriting one
    // another.
    fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } else {
    path = inherited;
    const char *base = strrchr(inherited, '/');
    name = base ? base + 1 : inherited;
    fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) {
    unlock_logs(lock);
    return;
  }
  if (fd < 0 || !marker_lock(fd, F_RDLCK)) {
    if (fd >= 0) close(fd);
    if (fresh) unlink(path.c_str());
    unlock_logs(lock);
    return;
  }
  g_log_tag = "[session] " + name + "\n";
  // Text buffered so far goes to the old destination before the descriptors change.
  fflush(stdout);
  fflush(stderr);
  dup2(fd, 1);
  dup2(fd, 2);
  setvbuf(stderr, nullptr, _IONBF, 0);
  setenv("ZUVADAZIZA_LOG_FILE", path.c_str(), 1);
  g_log_fd = fd;  // kept open for the life of the process: it holds the lock
  g_log_path = path;

  if (fresh) {
    // The order matters: the tag must be the first line because publish_log looks for it there, an
    // older game.log is saved before show_new_log replaces it, and pruning comes last so that the
    // saved copy is counted.
    write_all(fd, g_log_tag.data(), g_log_tag.size());
    keep_legacy_log();
    show_new_log(start_time);
    prune_logs();
  }
  atexit(publish_log);
  unlock_logs(lock);
}

void publish_log(void) {
  if (g_log_path.empty()) return;
  int lock = lock_logs();
  if (lock < 0) return;
  fflush(stdout);
  fflush(stderr);
  std::string head;
  // A different tag means another run has taken game.log over, so it is left alone. With the same
  // tag, a hard link already shows the whole log; only a separate file is replaced by a full copy.
  if (read_head(g_log_latest, g_log_tag.size(), &head) && head == g_log_tag) {
    struct stat a, b;
    bool same = stat(g_log_latest.c_str(), &a) == 0 && fstat(g_log_fd, &b) == 0 && a.st_dev == b.st_dev &&
                a.st_ino == b.st_ino;
    if (!same) plat_copy_file(g_log_path.c_str(), g_log_latest.c_str(), true);
  }
  unlock_logs(lock);
}

// _exit skips atexit handlers and stdio flushing, so both are done here; the flushes are repeated
// because publish_log can return before reaching its own.
void plat_terminate(int status) {
  publish_log();
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}
