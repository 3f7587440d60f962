// Shared pieces of the platform tests: scratch folders, small file helpers
// and waiting (with a generous limit) for something a child process does.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/plat_files.h"

namespace plat_t {

inline std::string scratch(const char *what) {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/plat-" + what + "-XXXXXX";
  char *d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

inline std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::string &p, const std::string &text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

inline bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Polls `ok` until it holds or 20 s passed (a limit for hangs, not timing).
template <class F>
bool eventually(F ok) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Scratch {
  std::string dir;
  explicit Scratch(const char *what) : dir(scratch(what)) {}
  ~Scratch() { plat_remove_tree(dir.c_str()); }
  std::string operator/(const std::string &name) const { return dir + "/" + name; }
};

}  // namespace plat_t
