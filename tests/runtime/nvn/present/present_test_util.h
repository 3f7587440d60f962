// Helpers of the presentation tests: standard error caught into a string
// while a scope runs, and switches set for the length of a test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/test_tmp.h"

// Everything the runtime logs (fd 2) while it lives.
class log_capture {
 public:
  log_capture() {
    std::string tmpl = test_tmp_template("log-");
    fd_ = mkstemp(tmpl.data());
    path_ = tmpl;
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~log_capture() { stop(); }
  // Restores standard error and returns what was written.
  const std::string &stop() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
      lseek(fd_, 0, SEEK_SET);
      char buf[4096];
      ssize_t n;
      while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, size_t(n));
      close(fd_);
      unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_, text_;
};

inline int count_of(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Environment switches for one test; the previous values come back after.
class env_scope {
 public:
  env_scope(std::initializer_list<std::pair<const char *, const char *>> vars) {
    for (const auto &v : vars) {
      const char *old = getenv(v.first);
      saved_.push_back({v.first, old ? std::string(old) : std::string(), old != nullptr});
      if (v.second)
        setenv(v.first, v.second, 1);
      else
        unsetenv(v.first);
    }
  }
  ~env_scope() {
    for (const auto &s : saved_) {
      if (s.had)
        setenv(s.name.c_str(), s.value.c_str(), 1);
      else
        unsetenv(s.name.c_str());
    }
  }

 private:
  struct saved {
    std::string name, value;
    bool had;
  };
  std::vector<saved> saved_;
};
