#include "plat_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rt_log.h"

RT_LOG_DEFINE(flog, "[plat] ")

namespace {

constexpr size_t kPiece = size_t(1) << 30;
constexpr size_t kTreePathMax = 32767;
constexpr size_t kTreeArgMax = 1039;
constexpr size_t kFinalMax = 1023;

}  // namespace

namespace {

// One positional transfer in pieces of at most kPiece bytes, retried on EINTR.
template <typename Byte, typename Io>
int64_t transfer(Io io, int fd, Byte *p, size_t size, int64_t offset) {
  int64_t done = 0;
  while (size > 0) {
    size_t piece = size < kPiece ? size : kPiece;
    ssize_t n = io(fd, p + done, piece, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
    size -= size_t(n);
  }
  return done;
}

}  // namespace

int64_t plat_pread(int fd, void *buffer, size_t size, int64_t offset) {
  return transfer(::pread, fd, static_cast<char *>(buffer), size, offset);
}

int64_t plat_pwrite(int fd, const void *data, size_t size, int64_t offset) {
  return transfer(::pwrite, fd, static_cast<const char *>(data), size, offset);
}

// ---- tree removal ---------------------------------------------------------

namespace {

// UTF-16 units a UTF-8 text needs (4-byte sequences take two).
size_t utf16_units(const char *s) {
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
    if ((*p & 0xC0) == 0x80) continue;
    n += (*p >= 0xF0) ? 2 : 1;
  }
  return n;
}

struct mount_of {
  dev_t dev;
  uint64_t mnt_id;  // 0 when the kernel does not report it
};

bool mount_at(int dirfd, const char *name, int flags, mount_of *m, struct statx *sx) {
  if (statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, sx) != 0)
    return false;
  m->dev = makedev(sx->stx_dev_major, sx->stx_dev_minor);
  m->mnt_id = (sx->stx_mask & STATX_MNT_ID) ? sx->stx_mnt_id : 0;
  return true;
}

bool same_mount(const mount_of &a, const mount_of &b) {
  if (a.dev != b.dev) return false;
  return a.mnt_id == 0 || b.mnt_id == 0 || a.mnt_id == b.mnt_id;
}

// An entry that is the root of a mount: another file system, or a bind mount
// of any folder (same device, another mount id), the Linux form of a
// junction, or a bind mount of a single file. Whatever it shows may be the
// player's own files. A file is judged by the mount's marks alone, never by
// its device: an overlay file system gives each file the device of the layer
// it comes from.
bool is_mount_root(const struct statx &sx, const mount_of &m, const mount_of &parent) {
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
  if (S_ISDIR(sx.stx_mode)) return !same_mount(m, parent);
  return m.mnt_id != 0 && parent.mnt_id != 0 && m.mnt_id != parent.mnt_id;
}

// The names in the open folder `fd` but "." and "..", read whole first so
// that a deep tree holds one descriptor per level.
bool names_of(int fd, std::vector<std::string> *names) {
  int rfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return false;
  DIR *d = fdopendir(rfd);
  if (!d) {
    close(rfd);
    return false;
  }
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  closedir(d);
  return true;
}

// Opens the folder `name` of `dirfd` that `sx` describes, never through a
// link. O_PATH opens even a folder we may not read; the descriptor is
// checked to be the folder that was looked at, so one swapped for a link
// meanwhile is never entered.
int open_folder(int dirfd, const char *name, const struct statx &sx, dev_t dev) {
  int pfd = openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return -1;
  struct stat st;
  if (fstat(pfd, &st) != 0 || st.st_ino != sx.stx_ino || st.st_dev != dev) {
    close(pfd);
    return -1;
  }
  return pfd;
}

// Looks for a mount point below the open folder `fd` (whose own path is
// `path`); its path goes to `found`. Links are never followed. A folder that
// cannot be looked into is no finding: the removal fails there by itself.
bool mount_below(int fd, const mount_of &top, const std::string &path, std::string *found) {
  std::vector<std::string> names;
  if (!names_of(fd, &names)) return false;
  for (const std::string &n : names) {
    struct statx sx;
    mount_of m;
    if (!mount_at(fd, n.c_str(), 0, &m, &sx)) continue;
    const std::string child = path + "/" + n;
    if (is_mount_root(sx, m, top)) {
      *found = child;
      return true;
    }
    if (!S_ISDIR(sx.stx_mode)) continue;
    if (utf16_units(child.c_str()) > kTreePathMax) continue;
    int cfd = open_folder(fd, n.c_str(), sx, m.dev);
    if (cfd < 0) continue;
    const bool hit = mount_below(cfd, top, child, found);
    close(cfd);
    if (hit) return true;
  }
  return false;
}

bool remove_entry(int dirfd, const char *name, const mount_of &root, size_t path_len);

// Empties the open folder `fd`; every entry but "." and ".." goes.
bool empty_folder(int fd, const mount_of &root, size_t path_len) {
  std::vector<std::string> names;
  if (!names_of(fd, &names)) return false;
  bool ok = true;
  for (const std::string &n : names) {
    size_t child_len = path_len + 1 + utf16_units(n.c_str());
    if (child_len > kTreePathMax) {
      ok = false;
      continue;
    }
    if (!remove_entry(fd, n.c_str(), root, child_len)) ok = false;
  }
  return ok;
}

bool remove_entry(int dirfd, const char *name, const mount_of &root, size_t path_len) {
  struct statx sx;
  mount_of m;
  if (!mount_at(dirfd, name, 0, &m, &sx)) return false;
  // A mount point that appeared after the walk looked: still never entered.
  if (is_mount_root(sx, m, root)) return false;
  if (!S_ISDIR(sx.stx_mode)) return unlinkat(dirfd, name, 0) == 0;  // links included
  int pfd = open_folder(dirfd, name, sx, m.dev);
  if (pfd < 0) return false;
  struct stat st;
  if (fstat(pfd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    // A folder we cannot list or change is made writable first, as a
    // read-only flag is cleared before deleting.
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", pfd);
    (void)chmod(proc, (st.st_mode & 07777) | S_IRWXU);
  }
  bool ok = empty_folder(pfd, root, path_len);
  close(pfd);
  if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) ok = false;
  return ok;
}

// The parent folder and last name of a removal's path, the dots folded by
// the text: "link/." names the link itself, never its target. False for the
// root or an empty name.
bool split_path(const char *path, std::string *dir, std::string *base) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string b = slash == std::string::npos ? p : p.substr(slash + 1);
  if (b == "." || b == "..") {
    std::string folded;
    if (!plat_absolute_text(p.c_str(), folded)) return false;
    p = folded;
    slash = p.rfind('/');
    b = p.substr(slash + 1);
  }
  if (b.empty() || b == "/" || p == "/") return false;  // never the root
  *base = b;
  *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  return true;
}

// A removal's starting point: the parent folder open, the entry looked at,
// and the mount the parent lies on, which the walk never leaves.
struct tree_start {
  int dfd = -1;
  std::string dir, base;
  struct statx sx;
  mount_of entry, parent;
  ~tree_start() {
    if (dfd >= 0) close(dfd);
  }
  bool open(const char *path) {
    if (!path || !*path || utf16_units(path) > kTreeArgMax || !split_path(path, &dir, &base)) return false;
    dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statx psx;
    return dfd >= 0 && mount_at(dfd, ".", 0, &parent, &psx) && mount_at(dfd, base.c_str(), 0, &entry, &sx);
  }
};

}  // namespace

bool plat_tree_mount(const char *path, std::string *found) {
  found->clear();
  tree_start t;
  if (!t.open(path) || !S_ISDIR(t.sx.stx_mode)) return false;
  const std::string shown = t.dir == "." ? t.base : t.dir == "/" ? "/" + t.base : t.dir + "/" + t.base;
  if (is_mount_root(t.sx, t.entry, t.parent)) {
    *found = shown;
    return true;
  }
  int fd = open_folder(t.dfd, t.base.c_str(), t.sx, t.entry.dev);
  if (fd < 0) return false;
  const bool hit = mount_below(fd, t.entry, shown, found);
  close(fd);
  return hit;
}

bool plat_mount_point(const char *path) {
  tree_start t;
  return t.open(path) && !S_ISLNK(t.sx.stx_mode) && is_mount_root(t.sx, t.entry, t.parent);
}

bool plat_absolute_text(const char *path, std::string &out) {
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    full = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  out.clear();
  for (const std::string &part : parts) out += "/" + part;
  if (out.empty()) out = "/";
  return true;
}

bool plat_remove_tree(const char *path) {
  // Looked over whole before anything goes: a removal that would stop at a
  // mount point halfway has already deleted the rest, so one is refused by
  // name first and nothing is removed.
  std::string mount;
  if (plat_tree_mount(path, &mount)) {
    RT_LOG_CAPPED(20, flog, "refusing to remove %s: %s is a mount point (another disk or a bind mount), nothing was removed\n",
                  path, mount.c_str());
    return false;
  }
  tree_start t;
  if (!t.open(path)) return false;
  size_t len = utf16_units(path);
  char cwd[PATH_MAX];
  if (path[0] != '/' && getcwd(cwd, sizeof cwd)) len += utf16_units(cwd) + 1;
  const bool ok = remove_entry(t.dfd, t.base.c_str(), t.entry, len);
  if (!ok) RT_LOG_CAPPED(20, flog, "could not remove all of %s\n", path);
  return ok;
}

// ---- paths ------------------------------------------------------------------

bool final_path(const char *path, char *out, size_t size) {
  if (!path || !*path || size == 0) return false;
  std::string r;
  char real[PATH_MAX];
  if (realpath(path, real)) {
    r = real;
  } else {
    if (path[0] == '/') {
      r = path;
    } else {
      char cwd[PATH_MAX];
      if (!getcwd(cwd, sizeof cwd)) return false;
      r = std::string(cwd) + "/" + path;
    }
  }
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.size() > kFinalMax || r.size() + 1 > size) return false;
  memcpy(out, r.c_str(), r.size() + 1);
  return true;
}

namespace {

// A small configuration file's text; empty when it is missing or large.
std::string read_small(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rbe");
  if (!f) return "";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
  fclose(f);
  return text;
}

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// "~" and "~/..." stand for the home folder in the clients' files.
std::string expand_home(std::string path, const std::string &home) {
  if (path == "~" || path.rfind("~/", 0) == 0) path = home + path.substr(1);
  return path;
}

// The OneDrive client's sync_dir = "..." line (~/OneDrive when it has none).
std::string onedrive_sync_dir(const std::string &config_home, const std::string &home) {
  std::string dir = "~/OneDrive";
  const std::string text = read_small(config_home + "/onedrive/config");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(at, end - at));
    at = end + 1;
    if (line.rfind("sync_dir", 0) != 0) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos || trim(line.substr(8, eq - 8)) != "") continue;
    std::string v = trim(line.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (!v.empty()) dir = v;
  }
  return expand_home(dir, home);
}

// Every "path" value of Dropbox's info.json (personal and business).
void dropbox_paths(const std::string &home, std::vector<std::string> *out) {
  const std::string text = read_small(home + "/.dropbox/info.json");
  for (size_t at = text.find("\"path\""); at != std::string::npos; at = text.find("\"path\"", at)) {
    at += 6;
    size_t q = text.find_first_not_of(" \t\r\n:", at);
    if (q == std::string::npos || text[q] != '"' || text.find(':', at) > q) continue;
    std::string v;
    size_t i = q + 1;
    for (; i < text.size() && text[i] != '"'; i++) {
      if (text[i] == '\\' && i + 1 < text.size()) i++;
      v += text[i];
    }
    if (i < text.size() && !v.empty()) out->push_back(v);
    at = i;
  }
}

// Every ...\localPath= value of the Nextcloud client's settings.
void nextcloud_paths(const std::string &config_home, const std::string &home, std::vector<std::string> *out) {
  const std::string text = read_small(config_home + "/Nextcloud/nextcloud.cfg");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(at, end - at));
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string tail = "\\localPath";
    if (key.size() <= tail.size() || key.compare(key.size() - tail.size(), tail.size(), tail) != 0) continue;
    const std::string v = trim(line.substr(eq + 1));
    if (!v.empty()) out->push_back(expand_home(v, home));
  }
}

// Whether the resolved path lies inside (on a folder boundary) the folder.
bool inside_folder(const char *resolved, const std::string &folder_path) {
  if (folder_path.empty() || folder_path.size() >= 1024) return false;
  char folder[kFinalMax + 1];
  if (!final_path(folder_path.c_str(), folder, sizeof folder)) return false;
  const size_t flen = strlen(folder), rlen = strlen(resolved);
  if (flen == 1 && folder[0] == '/') return true;  // the root holds everything
  return rlen >= flen && memcmp(resolved, folder, flen) == 0 && (resolved[flen] == 0 || resolved[flen] == '/');
}

}  // namespace

const char *plat_cloud_synced(const char *path) {
  char resolved[kFinalMax + 1];
  if (!final_path(path, resolved, sizeof resolved)) return nullptr;
  static const char *const vars[] = {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"};
  for (const char *v : vars) {
    const char *val = getenv(v);
    if (val && *val && inside_folder(resolved, val)) return "OneDrive";
  }
  const char *h = getenv("HOME");
  if (!h || h[0] != '/') return nullptr;
  const std::string home = h;
  const char *x = getenv("XDG_CONFIG_HOME");
  const std::string config_home = x && x[0] == '/' ? std::string(x) : home + "/.config";
  if (inside_folder(resolved, onedrive_sync_dir(config_home, home))) return "OneDrive";
  std::vector<std::string> dirs;
  dropbox_paths(home, &dirs);
  for (const std::string &d : dirs)
    if (inside_folder(resolved, d)) return "Dropbox";
  dirs.clear();
  nextcloud_paths(config_home, home, &dirs);
  for (const std::string &d : dirs)
    if (inside_folder(resolved, d)) return "Nextcloud";
  return nullptr;
}

// ---- replacing, copying, linking ---------------------------------------------

namespace {

std::string folder_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, size_t(slash - path));
}

bool sync_folder(const char *path) {
  int fd = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return ok;
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Copies into a file created with O_EXCL; the new file is removed on failure.
bool copy_to_new(const char *from, const char *to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buf, size_t(n))) {
      ok = false;
      break;
    }
  }
  if (ok && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  close(in);
  if (!ok) unlink(to);
  return ok;
}

}  // namespace

bool plat_replace_file(const char *from, const char *to) {
  if (rename(from, to) != 0) return false;
  sync_folder(to);
  return true;
}

bool plat_copy_file(const char *from, const char *to, bool replace) {
  if (!replace) return copy_to_new(from, to);
  std::string tmp = std::string(to) + ".copying";
  unlink(tmp.c_str());
  if (!copy_to_new(from, tmp.c_str())) return false;
  if (!plat_replace_file(tmp.c_str(), to)) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool plat_link_or_copy(const char *from, const char *to) {
  if (linkat(AT_FDCWD, from, AT_FDCWD, to, 0) == 0) return true;
  if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == ENOTSUP || errno == EOPNOTSUPP)
    return copy_to_new(from, to);
  return false;
}

uint64_t plat_file_time(int64_t sec, int64_t nsec) {
  // 1601-01-01 to 1970-01-01 is 11644473600 s.
  int64_t t = (sec + 11644473600LL) * 10000000LL + nsec / 100;
  return t < 0 ? 0 : uint64_t(t);
}

uint64_t plat_file_time_of(const char *path) {
  struct statx sx;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return 0;
  if (sx.stx_mask & STATX_BTIME) return plat_file_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return plat_file_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
}

bool plat_exe_path(char *buffer, size_t size) {
  if (!buffer || size == 0) return false;
  ssize_t n = readlink("/proc/self/exe", buffer, size);
  if (n <= 0 || size_t(n) >= size) return false;
  buffer[n] = 0;
  return true;
}
