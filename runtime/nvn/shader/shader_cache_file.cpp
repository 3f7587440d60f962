/*
 * Builds the text tag that ties a cache to its translator and device, compares it with a tag file,
 * and replaces cache files whole. Both data and tags go through shader_cache_write, which fills a
 * temporary file and then hands it to plat_replace_file. The temporary name carries the process
 * id, and shader_cache_clean_temps reads that id back out of the name to find what ended processes
 * left.
 */
#include "nvn/shader/shader_cache_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/plat_files.h"
#include "core/data/rt_version.h"

namespace {

constexpr const char kTranslatorRevision[] = "c41e07b2d95a";
constexpr int kCacheFormat = 1;

std::atomic<uint32_t> g_serial{0};

// write may take fewer bytes than asked, so the loop goes on from where it stopped. An interrupted
// call is repeated; a return of 0 counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

int shader_cache_tag(char *buffer, size_t size, const char *device) {
  return snprintf(buffer, size, "%s translator %s cache %d | %s", corvhost_version(), kTranslatorRevision,
                  kCacheFormat, device ? device : "");
}

bool shader_cache_tag_ok(const char *path, const char *tag) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  size_t got = 0;
  while (got < sizeof text) {
    const ssize_t n = read(fd, text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  const size_t len = strlen(tag);
  return got == len && memcmp(text, tag, len) == 0;
}

bool shader_cache_write(const char *path, const void *data, size_t size) {
  mkdir("cache", 0755);
  char tmp[1100];
  int fd = -1;
  // O_EXCL refuses a name that exists, such as a leftover of an earlier process with the same id,
  // and the next serial number is tried, eight times at most.
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    const uint32_t n = g_serial.fetch_add(1, std::memory_order_relaxed);
    if (snprintf(tmp, sizeof tmp, "%s.%d-%u.tmp", path, int(getpid()), n) >= int(sizeof tmp)) return false;
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The bytes reach the disk before the name does, and the folder's new
  // entry after it: a crash or power cut at any point leaves the old file or
  // the new one, never a file of the new name with missing bytes.
  bool ok = write_all(fd, data, size) && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when the write
  // failed.
  ok = close(fd) == 0 && ok;
  if (ok && plat_replace_file(tmp, path)) return true;
  unlink(tmp);
  return false;
}

bool shader_cache_tag_write(const char *path, const char *tag) { return shader_cache_write(path, tag, strlen(tag)); }

int shader_cache_clean_temps(const char *path) {
  std::string dir = ".", base = path;
  const size_t slash = base.rfind('/');
  if (slash != std::string::npos) {
    dir = base.substr(0, slash);
    base = base.substr(slash + 1);
  }
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  const std::string prefix = base + ".";
  while (dirent *e = readdir(d)) {
    const char *name = e->d_name;
    const size_t len = strlen(name);
    if (len <= prefix.size() + 4 || strncmp(name, prefix.c_str(), prefix.size()) != 0 ||
        strcmp(name + len - 4, ".tmp") != 0)
      continue;
    char *end = nullptr;
    const long pid = strtol(name + prefix.size(), &end, 10);
    if (pid <= 0 || !end || *end != '-') continue;
    // Signal 0 only tests whether the process exists. Any error but ESRCH, such as EPERM for
    // another user's live process, keeps the file.
    if (pid == long(getpid()) || kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    if (unlink((dir + "/" + name).c_str()) == 0) removed++;
  }
  closedir(d);
  return removed;
}
