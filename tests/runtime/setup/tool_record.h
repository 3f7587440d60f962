// What the test generator and the recording compiler share: their settings
// from the environment, and the record file they append to, one line with
// one write so that the lines of tools running at once never mix.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tool_record {

inline std::string env(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

inline void append(const std::string &path, const std::string &text) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = text + "\n";
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace tool_record
