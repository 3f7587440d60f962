// Fixtures of the data-folder tests: the probe run as a real child process
// with exactly the environment a test gives, a data folder with known
// content, and what a folder holds, walked without following links.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/rt_paths.h"
#include "setup_test_util.h"
#include "support/child_run.h"

namespace datafolder_test {

using setup_test::bytes;
using setup_test::get;
using setup_test::present;
using setup_test::put;
using setup_test::scratch;

struct probe_result {
  int code = -1;
  std::string out, err;
  std::map<std::string, std::string> kv;
  std::vector<std::pair<int, double>> progress;  // (stage, fraction) in order
};

// Runs the probe in `cwd` with `env` (plus PATH); `io` keeps its output files.
inline probe_result probe(const std::vector<std::string> &args, const std::vector<std::string> &env,
                          const std::string &cwd, const std::string &io) {
  testsupport::child_result c = testsupport::run_child(DATAFOLDER_PROBE, args, env, cwd, io);
  probe_result r;
  r.code = c.code;
  r.out = c.out;
  r.err = c.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    int stage;
    double fraction;
    if (sscanf(line.c_str(), "progress %d %lf", &stage, &fraction) == 2) {
      r.progress.emplace_back(stage, fraction);
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) r.kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

inline void make_dirs(const std::string &path) { paths_make_dirs(path.c_str()); }

// A scratch folder with a home folder (the data root unless data_root.txt
// points elsewhere), a working folder to start the probe in, and one for
// the probe's output files.
class probe_test : public ::testing::Test {
 protected:
  explicit probe_test(const char *what) : s_(what) {}
  void SetUp() override {
    ASSERT_FALSE(s_.path().empty());
    home_ = s_ / "home";
    work_ = s_ / "work";
    io_ = s_ / "io";
    for (const std::string &d : {home_, work_, io_}) make_dirs(d);
  }
  // Runs the probe with CORVHOST_DATA_HOME = `home` (the home folder by default).
  probe_result run(const std::vector<std::string> &args, std::vector<std::string> env = {},
                   const std::string &home = "") const {
    env.push_back("CORVHOST_DATA_HOME=" + (home.empty() ? home_ : home));
    return probe(args, env, work_, io_);
  }

  scratch s_;
  std::string home_, work_, io_;
};

// A data folder with every kind of entry a move meets: nested folders, an
// empty folder and an empty file, a file longer than one copy block, and a
// "._" file of another system's metadata, which a move leaves behind.
inline void make_data(const std::string &root, bool with_fonts = true) {
  make_dirs(root + "/save/user");
  make_dirs(root + "/save/empty");
  make_dirs(root + "/rando");
  make_dirs(root + "/cache/shaders");
  make_dirs(root + "/extracted/exefs");
  make_dirs(root + "/extracted/romfs/a/b");
  put(root + "/save/slot0", "save slot 0");
  put(root + "/save/user/slot1", bytes(3000, 1));
  put(root + "/save/._slot0", "metadata");
  put(root + "/rando/seed.txt", "seed 42");
  put(root + "/corvhost.ini", "# settings\nvolume = 1.00\n");
  put(root + "/gamecontrollerdb.txt", "mappings");
  put(root + "/cache/shaders/pipe.bin", "");
  put(root + "/extracted/exefs/main", bytes((1 << 20) + 17, 2));
  put(root + "/extracted/romfs/a/b/c.bin", bytes(5000, 3));
  if (with_fonts) {
    make_dirs(root + "/fonts");
    put(root + "/fonts/standard.ttf", bytes(700, 4));
  }
}

inline void walk(const std::string &base, const std::string &rel, std::map<std::string, std::string> &out) {
  const std::string p = base + "/" + rel;
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(p.c_str(), target, sizeof target - 1);
    out[rel] = "link " + std::string(target, n > 0 ? size_t(n) : 0);
  } else if (S_ISREG(st.st_mode)) {
    // Size and a digest, so a failing comparison stays readable.
    std::string content = get(p);
    out[rel] = "file " + std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>{}(content));
  } else if (S_ISDIR(st.st_mode)) {
    out[rel] = "folder";
    for (const std::string &name : setup_test::entries(p))
      if (name.rfind("._", 0) != 0) walk(base, rel + "/" + name, out);
  } else {
    out[rel] = "other";
  }
}

// Everything below the data entries of a folder ("._" files aside), by path.
inline std::map<std::string, std::string> data_of(const std::string &folder) {
  std::map<std::string, std::string> out;
  for (const char *e : DATA_ENTRIES) walk(folder, e, out);
  return out;
}

inline bool markers_gone(const std::string &folder) {
  for (const char *m : {".zuvadaziza_move_to", ".zuvadaziza_move_from", ".zuvadaziza_incomplete",
                        ".zuvadaziza_move_to.tmp", ".zuvadaziza_move_from.tmp", ".zuvadaziza_incomplete.tmp"})
    if (present(folder + "/" + m)) return false;
  return true;
}

// The bytes of the regular files below a path, as find(1) counts them:
// links not followed, other file systems not entered.
inline uint64_t find_bytes(const std::string &path) {
  std::string cmd = "find '" + path + "' -xdev -type f -printf '%s\\n' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  uint64_t sum = 0;
  unsigned long long n;
  while (p && fscanf(p, "%llu", &n) == 1) sum += n;
  if (p) pclose(p);
  return sum;
}

inline ino_t inode_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace datafolder_test
