// What a folder holds, for tests that compare a tree before and after: every
// path below it with its kind and bytes (a link as its text, a folder as
// "dir", anything else as "special"). Links are never followed and only
// regular files are opened, so a pipe planted in the tree never blocks.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

inline void tree_listing(const std::string &dir, const std::string &rel, std::map<std::string, std::string> *out) {
  const std::string p = dir + rel;
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    char t[4096];
    const ssize_t n = readlink(p.c_str(), t, sizeof t);
    (*out)[rel] = "-> " + std::string(t, n > 0 ? size_t(n) : 0);
  } else if (S_ISDIR(st.st_mode)) {
    (*out)[rel] = "dir";
    std::vector<std::string> children;
    if (DIR *d = opendir(p.c_str())) {
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) children.push_back(e->d_name);
      closedir(d);
    }
    for (const std::string &c : children) tree_listing(dir, rel + "/" + c, out);
  } else if (S_ISREG(st.st_mode)) {
    const int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::string bytes;
    char b[4096];
    ssize_t k;
    while (fd >= 0 && (k = read(fd, b, sizeof b)) > 0) bytes.append(b, size_t(k));
    if (fd >= 0) close(fd);
    (*out)[rel] = bytes;
  } else {
    (*out)[rel] = "special";
  }
}

inline std::map<std::string, std::string> tree_of(const std::string &dir) {
  std::map<std::string, std::string> m;
  tree_listing(dir, "", &m);
  return m;
}

}  // namespace testsupport
