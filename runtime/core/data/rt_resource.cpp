/*
 * Finds a shipped file by trying its possible places in turn; rt_resource_roots must set the two
 * folders before rt_resource looks.
 */
#include "rt_resource.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string g_exe_dir;
std::string g_start;

bool exists_any(const char *p) {
  struct stat st;
  return lstat(p, &st) == 0;
}

std::string join(const std::string &a, const char *b) {
  std::string s = a;
  // An empty folder adds no slash, so the name stays relative to the working folder.
  if (!s.empty() && s.back() != '/') s += '/';
  return s + b;
}

}  // namespace

void rt_resource_roots(const char *exe_dir, const char *start_dir) {
  g_exe_dir = exe_dir;
  g_start = start_dir;
}

bool rt_resource(const char *installed_name, const char *checkout_path, char *out, size_t size) {
  std::vector<std::string> candidates;
  if (installed_name) {
    candidates.push_back(join(g_exe_dir, installed_name));
    candidates.push_back(join(g_exe_dir, "../Resources/") + installed_name);
  }
  if (checkout_path) {
    candidates.push_back(join(g_start, checkout_path));
    candidates.push_back(join(g_exe_dir, "../") + checkout_path);
  }
  for (const auto &c : candidates) {
    if (!exists_any(c.c_str())) continue;
    // An existing path that does not fit ends the search; a later, shorter one is not tried.
    if (c.size() >= size) return false;
    if (size) snprintf(out, size, "%s", c.c_str());
    return true;
  }
  return false;
}
