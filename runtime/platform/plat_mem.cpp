// The guest address range: reservation before main, commit, protection, the
// reset at reboot, and the protocol that starts the program again when the
// range is taken.
#include "plat_mem.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <link.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "rt_log.h"

RT_LOG_DEFINE(plog, "[plat] ")

extern char **environ;

uint64_t g_lo = 0;
uint64_t g_hi = 0;
bool g_write_watch = false;
bool g_guest_reserved = false;
bool g_report_crashes = false;

namespace {

constexpr uint64_t k_page = 4096;

// The write watch: userfaultfd's asynchronous write protection over the
// reserved range marks a page written on its first store after a
// protection, without any handler of ours; one PAGEMAP_SCAN call reads the
// written pages of a range and protects them again. Debian 12's headers
// predate both, so their constants are spelled out here.
constexpr uint64_t k_uffd_user_mode_only = 1;
constexpr uint64_t k_uffd_feature_wp_unpopulated = 1ull << 13;
constexpr uint64_t k_uffd_feature_wp_async = 1ull << 15;
struct pm_page_region {
  uint64_t start, end, categories;
};
struct pm_scan_arg {
  uint64_t size, flags, start, end, walk_end, vec, vec_len, max_pages, category_inverted, category_mask,
      category_anyof_mask, return_mask;
};
constexpr unsigned long k_pagemap_scan = _IOWR('f', 16, pm_scan_arg);
constexpr uint64_t k_pm_scan_wp_matching = 1;
constexpr uint64_t k_pm_scan_check_wpasync = 2;
constexpr uint64_t k_page_is_written = 1ull << 1;

int g_uffd = -1;
int g_pagemap = -1;

// Registers [lo, hi) for asynchronous write protection. Pages start out
// unprotected, so the first query of a range reports all of it.
bool watch_register(uint64_t lo, uint64_t hi) {
  if (g_uffd < 0) {
    int fd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | int(k_uffd_user_mode_only)));
    if (fd < 0) return false;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = k_uffd_feature_wp_async | k_uffd_feature_wp_unpopulated;
    if (ioctl(fd, UFFDIO_API, &api) != 0) {
      close(fd);
      return false;
    }
    int pm = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pm < 0) {
      close(fd);
      return false;
    }
    g_uffd = fd;
    g_pagemap = pm;
  }
  uffdio_register reg{};
  reg.range.start = lo;
  reg.range.len = hi - lo;
  reg.mode = UFFDIO_REGISTER_MODE_WP;
  return ioctl(g_uffd, UFFDIO_REGISTER, &reg) == 0;
}

// One scan of [start, end): written pages into the region list, protected
// again. Returns the region count or -1; *walk_end says where it stopped.
long watch_scan(uint64_t start, uint64_t end, pm_page_region *vec, uint64_t vec_len, uint64_t max_pages,
                uint64_t *walk_end) {
  pm_scan_arg a{};
  a.size = sizeof a;
  a.flags = k_pm_scan_wp_matching | k_pm_scan_check_wpasync;
  a.start = start;
  a.end = end;
  a.vec = reinterpret_cast<uint64_t>(vec);
  a.vec_len = vec_len;
  a.max_pages = max_pages;
  a.category_mask = k_page_is_written;
  a.return_mask = k_page_is_written;
  long r;
  do {
    r = ioctl(g_pagemap, k_pagemap_scan, &a);
  } while (r < 0 && errno == EINTR);
  *walk_end = a.walk_end;
  return r;
}
constexpr int k_max_tries = 20;
constexpr size_t k_why_max = 199;
const char k_forced_why[] = "forced by CORVHOST_REEXEC_FORCE";

// A switch counts as set when it is present and not empty.
bool env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v;
}

// Whether [addr, addr + len) lies inside the reserved range (overflow-safe).
bool in_guest_range(uint64_t addr, uint64_t len) {
  return g_hi > g_lo && addr >= g_lo && addr <= g_hi && len <= g_hi - addr;
}

// --- What occupies a range -------------------------------------------------

struct file_id {
  unsigned dev_major, dev_minor;
  unsigned long inode;
};

struct module_search {
  file_id want;
  bool found;
};

// A mapping counts as part of a module when its file is the file of a loaded
// object (the program itself or a shared library): that is how the dynamic
// loader maps images.
int match_loaded_object(struct dl_phdr_info *info, size_t, void *data) {
  auto *s = static_cast<module_search *>(data);
  const char *path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "/proc/self/exe";
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  if (major(st.st_dev) == s->want.dev_major && minor(st.st_dev) == s->want.dev_minor &&
      st.st_ino == s->want.inode) {
    s->found = true;
    return 1;
  }
  return 0;
}

bool is_loaded_object(const file_id &id) {
  module_search s{id, false};
  dl_iterate_phdr(match_loaded_object, &s);
  return s.found;
}

// Fills `out` with "<state> <kind> at <start>-<end>[ <file>]" for the first
// mapping that overlaps [lo, hi); leaves it alone when none does or the map
// cannot be read.
void describe_range(uint64_t lo, uint64_t hi, char *out, size_t out_size) {
  FILE *f = fopen("/proc/self/maps", "re");
  if (!f) return;
  char line[4096 + 256];
  while (fgets(line, sizeof line, f)) {
    unsigned long long start, end, offset;
    char perms[8] = {0};
    unsigned dmaj, dmin;
    unsigned long inode;
    int path_at = 0;
    if (sscanf(line, "%llx-%llx %7s %llx %x:%x %lu %n", &start, &end, perms, &offset, &dmaj, &dmin,
               &inode, &path_at) < 7)
      continue;
    if (end <= lo || start >= hi) continue;
    char *path = line + path_at;
    path[strcspn(path, "\n")] = 0;

    // PROT_NONE holds the addresses without backing them: the counterpart of
    // reserved-but-not-committed memory.
    bool reserved = perms[0] == '-' && perms[1] == '-' && perms[2] == '-';
    const char *kind = "private memory";
    const char *name = "";
    if (inode != 0 && path[0] == '/') {
      if (is_loaded_object(file_id{dmaj, dmin, inode})) {
        kind = "module";
        const char *slash = strrchr(path, '/');
        name = slash ? slash + 1 : path;
      } else {
        kind = "mapped file";
      }
    }
    snprintf(out, out_size, "%s %s at %llx-%llx%s%s", reserved ? "reserved" : "committed", kind, start,
             end, *name ? " " : "", name);
    break;
  }
  fclose(f);
}

// --- Starting the program again --------------------------------------------

// Runs /proc/self/exe with the unchanged command line in a child that inherits
// descriptors, environment and working folder, waits for it and ends this
// process with its status. Returns only when the child cannot be started, with
// errno set.
void reexec_and_wait(char **argv) {
  fflush(stdout);
  fflush(stderr);

  // The child reports a failed execve through a pipe that closes on success.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    errno = e;
    return;
  }
  if (pid == 0) {
    close(fds[0]);
    // The retry dies with the run that waits for it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    static char fallback_arg0[] = "vellrun";
    static char *fallback_argv[] = {fallback_arg0, nullptr};
    execve("/proc/self/exe", argv ? argv : fallback_argv, environ);
    int e = errno;
    ssize_t w = write(fds[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  close(fds[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);

  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);

  if (n == (ssize_t)sizeof child_errno) {
    errno = child_errno;
    return;
  }
  if (r == pid && WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (r == pid && WIFSIGNALED(status)) {
    // A death by signal stays one, so whoever waits for this run sees the
    // crash and not a clean exit.
    int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
  _exit(1);
}

// glibc passes the program's arguments to the functions of .init_array.
// Priority 101 puts the reservation before every other static initialiser of
// the program.
__attribute__((constructor(101))) void reserve_guest_space(int, char **argv, char **) {
  bool forced = false;
  const char *force = getenv("CORVHOST_REEXEC_FORCE");
  if (force && *force && strcmp(force, "0") != 0 && !env_set("CORVHOST_REEXEC")) {
    setenv("CORVHOST_REEXEC_WHY", k_forced_why, 1);
    forced = true;
  }
  if (!forced) {
    if (plat_reserve_guest(GUEST_LO, GUEST_HI)) {
      g_guest_reserved = true;
      return;
    }
    if (!getenv("CORVHOST_REEXEC_WHY")) setenv("CORVHOST_REEXEC_WHY", "", 1);
  }

  const char *tries_text = getenv("CORVHOST_REEXEC");
  long long tries = tries_text ? strtoll(tries_text, nullptr, 10) : 0;
  if (tries < 0) tries = 0;
  if (tries >= k_max_tries) {
    fprintf(stderr, "FATAL: guest address range %llx-%llx is not free\n", (unsigned long long)GUEST_LO,
            (unsigned long long)GUEST_HI);
    fflush(stderr);
    _exit(1);
  }
  char next[24];
  snprintf(next, sizeof next, "%lld", tries + 1);
  setenv("CORVHOST_REEXEC", next, 1);
  reexec_and_wait(argv);
  perror("re-exec");
  _exit(1);
}

int prot_of(int mode) {
  if (mode == 0) return PROT_NONE;
  if (mode == 1) return PROT_READ;
  return PROT_READ | PROT_WRITE;
}

}  // namespace

bool plat_reserve_guest(uint64_t lo, uint64_t hi) {
  char why[k_why_max + 1];
  int err = 0;
  if (hi > lo) {
    void *want = reinterpret_cast<void *>(lo);
    void *got = mmap(want, hi - lo, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) {
      g_lo = lo;
      g_hi = hi;
      g_write_watch = watch_register(lo, hi);
      return true;
    }
    if (got == MAP_FAILED) {
      err = errno;
    } else {
      // A kernel that does not know MAP_FIXED_NOREPLACE takes the address
      // as a hint only and may place the mapping elsewhere.
      munmap(got, hi - lo);
      err = EEXIST;
    }
  } else {
    err = EINVAL;
  }
  snprintf(why, sizeof why, "mmap error %d, nothing found in the range", err);
  if (hi > lo) describe_range(lo, hi, why, sizeof why);
  setenv("CORVHOST_REEXEC_WHY", why, 1);
  return false;
}

void plat_commit(uint64_t addr, uint64_t len) {
  if (len == 0) return;
  if (!in_guest_range(addr, len)) {
    RT_LOG_CAPPED(20, plog, "commit %llx+%llx refused: outside the guest range\n", (unsigned long long)addr,
                  (unsigned long long)len);
    return;
  }
  uint64_t start = addr & ~(k_page - 1);
  uint64_t end = (addr + len + k_page - 1) & ~(k_page - 1);
  if (end > g_hi) end = g_hi;
  if (mprotect(reinterpret_cast<void *>(start), end - start, PROT_READ | PROT_WRITE) != 0)
    plog("commit %llx+%llx failed (%d)\n", (unsigned long long)addr, (unsigned long long)len, errno);
}

int plat_protect(uint64_t addr, uint64_t size, int mode) {
  uint64_t start = addr & ~(k_page - 1);
  uint64_t last;
  if (__builtin_add_overflow(addr, size, &last) || __builtin_add_overflow(last, k_page - 1, &last)) return -1;
  uint64_t end = size ? last & ~(k_page - 1) : start;
  // The pages of the guest range are always backed, so there is nothing to
  // commit before the change.
  if (mprotect(reinterpret_cast<void *>(start), end - start, prot_of(mode)) != 0) return -1;
  return 0;
}

int64_t plat_written_pages(uint64_t base, uint64_t size, uint64_t *addrs, int64_t capacity,
                           uint64_t *granularity_out) {
  if (!g_write_watch || capacity <= 0 || !addrs || base < g_lo) return -1;
  uint64_t end;
  if (__builtin_add_overflow(base, size, &end) || end > g_hi) return -1;
  if (granularity_out) *granularity_out = k_page;
  const uint64_t start = base & ~(k_page - 1);
  end = (end + k_page - 1) & ~(k_page - 1);
  int64_t n = 0;
  uint64_t at = start;
  pm_page_region vec[256];
  while (at < end && n < capacity) {
    uint64_t walk_end = at;
    const long r = watch_scan(at, end, vec, 256, uint64_t(capacity - n), &walk_end);
    if (r < 0) return -1;
    for (long i = 0; i < r; i++)
      for (uint64_t p = vec[i].start; p < vec[i].end && n < capacity; p += k_page) addrs[n++] = p;
    if (walk_end <= at) break;
    at = walk_end;
  }
  if (n == capacity && at < end) {
    // The list may be incomplete: the rest of the range is protected again
    // too, so that the caller's whole-range answer covers it.
    uffdio_writeprotect wp{};
    wp.range.start = at;
    wp.range.len = end - at;
    wp.mode = UFFDIO_WRITEPROTECT_MODE_WP;
    if (ioctl(g_uffd, UFFDIO_WRITEPROTECT, &wp) != 0) return -1;
  }
  return n;
}

bool plat_reset_guest(uint64_t lo, uint64_t hi) {
  if (hi <= lo || !in_guest_range(lo, hi - lo) || (lo & (k_page - 1)) || (hi & (k_page - 1))) {
    plog("reset %llx-%llx refused: not page-aligned inside the guest range\n", (unsigned long long)lo,
         (unsigned long long)hi);
    return false;
  }
  // Mapping over the span replaces it in one step: old pages are dropped,
  // protections return to read-write, and nothing else can slip in between.
  void *want = reinterpret_cast<void *>(lo);
  void *got = mmap(want, hi - lo, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                   -1, 0);
  if (got != want) {
    plog("reset %llx-%llx failed (%d)\n", (unsigned long long)lo, (unsigned long long)hi, errno);
    return false;
  }
  // The new mapping is not registered with the write watch: register it
  // again, or the watch is off from here on.
  if (g_write_watch && !watch_register(lo, hi)) {
    plog("write watch lost after the reset of %llx-%llx (%d)\n", (unsigned long long)lo, (unsigned long long)hi,
         errno);
    g_write_watch = false;
  }
  return true;
}
