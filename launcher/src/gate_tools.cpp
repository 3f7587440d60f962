/*
 * Answers two questions about the machine: which programs and files a build lacks, and how much
 * room the disk has. missing_tools chooses its list by layout and looks programs up through
 * find_on_path. The space functions go through app_free_space, so that a query set on the App
 * takes the place of statvfs.
 */
#include "gate_tools.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gate_text.h"

namespace {

bool is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string unescape_mount(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Three characters must follow the backslash, and all must be octal digits; otherwise it is
    // copied as it is. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
    bool octal = s[i] == '\\' && i + 3 < s.size();
    for (size_t k = 1; octal && k <= 3; k++) octal = s[i + k] >= '0' && s[i + k] <= '7';
    if (octal) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path must end or have a "/" where the mount's name ends, so "/mnt/ab" is not under "/mnt/a".
// The root needs its own case, as its name already ends in that "/".
bool under(const std::string &path, const std::string &mount) {
  if (mount == "/") return true;
  return path.compare(0, mount.size(), mount) == 0 && (path.size() == mount.size() || path[mount.size()] == '/');
}

}  // namespace

std::string find_on_path(const std::string &name) {
  const char *path = getenv("PATH");
  if (!path) return "";
  std::string p = path;
  size_t at = 0;
  // `<=` lets a colon at the end of PATH yield one last empty entry. An empty entry stands for the
  // current folder.
  while (at <= p.size()) {
    size_t colon = p.find(':', at);
    std::string dir = p.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_file(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return "";
}

std::vector<std::string> missing_tools(const App &app) {
  std::vector<std::string> missing;
  if (app.packaged()) {
    if (!is_file(runtime_exe_path(app))) missing.push_back("the game runtime (vellrun)");
    if (!is_file(path_join(app.work, "corvgen/corvgen"))) missing.push_back("the game code generator (corvgen)");
    if (find_on_path("clang").empty()) missing.push_back("the compiler (clang)");
    if (!is_file(path_join(app.work, "gamelib-src/cpu.h")))
      missing.push_back("the game code headers (gamelib-src)");
  } else {
    // What the checkout's own build drives: CMake with Ninja, and clang for
    // the runtime and the game code.
    if (find_on_path("cmake").empty()) missing.push_back("cmake");
    if (find_on_path("ninja").empty()) missing.push_back("ninja");
    if (find_on_path("clang").empty()) missing.push_back("clang");
  }
  return missing;
}

bool free_space(const std::string &path, uint64_t &bytes) {
  struct statvfs sv;
  if (statvfs(path.c_str(), &sv) != 0) return false;
  // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize. Both are
  // widened first so that the product cannot overflow 32 bits.
  bytes = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  return true;
}

std::string mount_point_of(const std::string &path) {
  char resolved[PATH_MAX];
  // Mount points are compared with the path free of links. A path that does not exist cannot be
  // resolved and is returned unchanged.
  if (!realpath(path.c_str(), resolved)) return path;
  std::string target = resolved;
  FILE *f = fopen("/proc/self/mountinfo", "re");
  std::string best;
  if (f) {
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
      // id parent major:minor root mount-point ...
      char root[4096], mount[4096];
      if (sscanf(line, "%*s %*s %*s %4095s %4095s", root, mount) != 2) continue;
      std::string m = unescape_mount(mount);
      // The longest matching mount point wins. With `>=` the later of two mounts on the same point
      // is taken.
      if (under(target, m) && m.size() >= best.size()) best = m;
    }
    free(line);
    fclose(f);
  }
  if (!best.empty()) return best;
  // No mount table: walk up while the device stays the same.
  struct stat st;
  if (stat(target.c_str(), &st) != 0) return path;
  std::string cur = target;
  while (cur != "/") {
    size_t slash = cur.rfind('/');
    std::string parent = slash == 0 ? "/" : cur.substr(0, slash);
    struct stat ps;
    if (stat(parent.c_str(), &ps) != 0 || ps.st_dev != st.st_dev) break;
    cur = parent;
  }
  return cur;
}

bool app_free_space(const App &app, const std::string &path, uint64_t &bytes) {
  return app.space_query ? app.space_query(path, bytes) : free_space(path, bytes);
}

std::optional<std::string> disk_full_text(const App &app) {
  uint64_t free_bytes;
  // A query that fails is not taken for a full disk: the result is then empty.
  if (app_free_space(app, app.work, free_bytes) && free_bytes < SPACE_DISK_FULL)
    return std::string("The disk is full. Free some space and build again.");
  return std::nullopt;
}
