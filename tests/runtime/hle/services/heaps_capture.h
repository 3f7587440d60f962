// Test helpers shared by the HLE tests: capturing what the code under test
// logs on standard error, reading whole files and counting matching lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "support/test_tmp.h"

// Sends fd 2 into a temporary file until stop() (or destruction).
class stderr_capture {
 public:
  stderr_capture() {
    std::string name = test_tmp_template("hle_log_");
    fd_ = mkstemp(name.data());
    unlink(name.c_str());
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~stderr_capture() { stop(); }
  std::string stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      lseek(fd_, 0, SEEK_SET);
      char buf[4096];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      close(fd_);
    }
    return text_;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string text_;
};

inline int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

inline std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

inline std::vector<uint8_t> read_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline bool file_exists(const char *path) { return access(path, R_OK) == 0; }

// c++filt's reading of a mangled name (the names are [A-Za-z0-9_] only).
inline std::string demangle(const std::string &name) {
  std::string cmd = "c++filt '" + name + "'";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
