// Small path helpers of the data-folder code: a name in a folder, and what a
// path is, asked without following a link unless the name says so.
#pragma once

#include <sys/stat.h>

#include <string>

inline std::string path_in(const std::string &folder, const char *name) {
  std::string s = folder;
  if (!s.empty() && s.back() != '/') s += '/';
  return s + name;
}

// Anything at all, a dangling link included.
inline bool path_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A folder, or a link to one.
inline bool path_is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
