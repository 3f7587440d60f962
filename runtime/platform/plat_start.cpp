/*
 * Prepares the process at start-up and gathers the host facts for the start-up line. plat_init
 * deals with SIGPIPE and the log first and tests the processor last. plat_system_info fills one
 * record from /proc, /sys, CPUID, uname and sysinfo, where a number stays 0 when its source fails.
 * The two text functions then word that record without probing the machine again. Separate helpers
 * name a code address and pass command-line output to the raw log writer.
 */
#include "plat_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "plat_log.h"
#include "rt_log.h"

RT_LOG_DEFINE(slog, "[plat] ")

namespace {

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The "e" mode opens the file close-on-exec, so a child started meanwhile does not inherit it.
// Reading goes on until fread returns nothing instead of asking for the size first, because /proc
// files report a size of 0.
bool read_text(const char *path, std::string *out) {
  FILE *f = fopen(path, "re");
  if (!f) return false;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  fclose(f);
  return true;
}

// A value of /etc/os-release with its quotes removed; "" when absent.
std::string os_release(const std::string &text, const char *key) {
  // The "=" is part of the match and the match is tied to the line start, so asking for NAME does
  // not stop at PRETTY_NAME=.
  std::string want = std::string(key) + "=";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.compare(0, want.size(), want) != 0) continue;
    std::string v = trim(line.substr(want.size()));
    // Only a matching pair goes: "Debian" in quotes becomes Debian. The length check keeps a lone
    // quote character from counting as both ends.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

// The first non-empty "model name" wins, as the entry repeats for each logical processor. On x86,
// CPUID supplies the name when /proc/cpuinfo gives none.
std::string cpu_name() {
  std::string info;
  if (read_text("/proc/cpuinfo", &info)) {
    size_t pos = 0;
    while (pos < info.size()) {
      size_t end = info.find('\n', pos);
      if (end == std::string::npos) end = info.size();
      std::string line = info.substr(pos, end - pos);
      pos = end + 1;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      if (trim(line.substr(0, colon)) == "model name") {
        std::string v = trim(line.substr(colon + 1));
        if (!v.empty()) return v;
      }
    }
  }
#if defined(__x86_64__) || defined(__i386__)
  unsigned regs[12];
  unsigned max = __get_cpuid_max(0x80000000, nullptr);
  // The brand text spans three leaves of four 4-byte registers, 48 bytes in all, so the highest
  // leaf must exist. The 49th byte ends the text even when the processor fills all 48.
  if (max >= 0x80000004) {
    for (unsigned i = 0; i < 3; ++i)
      __get_cpuid(0x80000002 + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
    char brand[49];
    memcpy(brand, regs, 48);
    brand[48] = 0;
    return trim(brand);
  }
#endif
  return "";
}

int physical_cores() {
  // Threads of one core share the same package and core id, so the set folds them: 8 logical
  // processors on 4 cores leave 4 pairs. The package id is needed because core ids can repeat
  // between sockets.
  std::set<std::pair<long, long>> cores;
  DIR *d = opendir("/sys/devices/system/cpu");
  if (!d) return 0;
  while (struct dirent *e = readdir(d)) {
    const char *n = e->d_name;
    // A digit must follow "cpu", which passes over neighbours such as cpufreq and cpuidle.
    if (strncmp(n, "cpu", 3) != 0 || n[3] < '0' || n[3] > '9') continue;
    std::string base = std::string("/sys/devices/system/cpu/") + n + "/topology/";
    std::string pkg, core;
    if (!read_text((base + "physical_package_id").c_str(), &pkg) || !read_text((base + "core_id").c_str(), &core))
      continue;
    cores.emplace(strtol(pkg.c_str(), nullptr, 10), strtol(core.c_str(), nullptr, 10));
  }
  closedir(d);
  return int(cores.size());
}

}  // namespace

bool plat_cpu_ok(void) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
#else
  return true;
#endif
}

void plat_init(void) {
  // A closed pipe must show up as a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  plat_log_init();
  if (!plat_cpu_ok()) {
    static const char msg[] =
        "Vellmark Zazere needs a CPU with AVX2 (Intel Haswell / 2013 or newer, AMD Excavator / Zen or newer).\n";
    rt_log_raw(msg, sizeof msg - 1);
    exit(1);
  }
}

void plat_system_info(plat_system *out) {
  // Zeroing first makes 0 the "unknown" value for each number that is not filled in below.
  memset(out, 0, sizeof *out);
  out->package = "zip";
  struct utsname u;
  bool have_uname = uname(&u) == 0;
  const char *arch = "?";
  if (have_uname) {
    if (strcmp(u.machine, "x86_64") == 0) arch = "x64";
    else if (strcmp(u.machine, "aarch64") == 0) arch = "arm64";
  }
  std::string rel, name;
  // /usr/lib/os-release is the standard fallback for the file in /etc. The name then falls from
  // PRETTY_NAME to NAME to plain "Linux", so it is never empty.
  if (read_text("/etc/os-release", &rel) || read_text("/usr/lib/os-release", &rel)) {
    name = os_release(rel, "PRETTY_NAME");
    if (name.empty()) name = os_release(rel, "NAME");
  }
  if (name.empty()) name = "Linux";
  if (have_uname)
    snprintf(out->os, sizeof out->os, "%s (%s, %s)", name.c_str(), u.release, arch);
  else
    snprintf(out->os, sizeof out->os, "%s (%s)", name.c_str(), arch);
  snprintf(out->cpu, sizeof out->cpu, "%s", cpu_name().c_str());
  out->cores = physical_cores();
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  out->threads = online > 0 ? int32_t(online) : 0;
  struct sysinfo si;
  // totalram counts units of mem_unit bytes. Widening it before the multiplication keeps the
  // product from overflowing where long has 32 bits.
  if (sysinfo(&si) == 0) out->memory = uint64_t(si.totalram) * (si.mem_unit ? si.mem_unit : 1);
}

void plat_core_text(const plat_system *s, char *out, size_t size) {
  if (size == 0) return;
  if (s->cores > 0) {
    if (s->threads > s->cores)
      snprintf(out, size, " %d cores / %d threads", s->cores, s->threads);
    else
      snprintf(out, size, " %d cores", s->cores);
  } else if (s->threads > 0) {
    snprintf(out, size, " %d threads", s->threads);
  } else {
    out[0] = 0;
  }
}

void plat_memory_text(const plat_system *s, char *out, size_t size) {
  if (size == 0) return;
  if (s->memory == 0) {
    snprintf(out, size, "RAM unknown");
    return;
  }
  // Adding half of 2^30 before the shift rounds to the nearest tenth: 16,700,000,000 bytes give
  // 156, printed as "15.6 GB RAM". A result of 160 drops the zero tenth and prints "16 GB RAM".
  unsigned long long tenths = (s->memory * 10 + (1ULL << 29)) >> 30;
  if (tenths % 10 == 0)
    snprintf(out, size, "%llu GB RAM", tenths / 10);
  else
    snprintf(out, size, "%llu.%llu GB RAM", tenths / 10, tenths % 10);
}

// dladdr sees only dynamic symbols. Without one, the offset counts from the module's load base
// instead of a symbol start. The returned text belongs to the loaded module, so callers must not
// free it.
const char *plat_symbol(const void *address, uint64_t *offset_out) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0) return nullptr;
  if (info.dli_sname && info.dli_saddr) {
    if (offset_out) *offset_out = uint64_t(static_cast<const char *>(address) - static_cast<const char *>(info.dli_saddr));
    return info.dli_sname;
  }
  if (!info.dli_fname) return nullptr;
  if (offset_out) *offset_out = uint64_t(static_cast<const char *>(address) - static_cast<const char *>(info.dli_fbase));
  const char *slash = strrchr(info.dli_fname, '/');
  return slash ? slash + 1 : info.dli_fname;
}

// F_GETFD fails only when descriptor 2 is not open, so a file or pipe counts as usable too.
bool plat_cli_begin(void) { return fcntl(2, F_GETFD) != -1; }

void plat_cli_write(const void *data, size_t size) { rt_log_raw(static_cast<const char *>(data), size); }

bool plat_cli_tty(void) { return isatty(2) == 1; }
