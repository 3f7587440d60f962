#pragma once
// Small fixtures for the game-file tests: temporary folders on a real file
// system, files with known bytes, and child processes run without a shell.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace romfs_test {

namespace fs = std::filesystem;

// A fresh folder below `base` (the temporary folder by default), removed
// with everything in it when the object goes.
class temp_dir {
 public:
  explicit temp_dir(const std::string &base = "") {
    std::string root = base;
    if (root.empty()) {
      const char *t = getenv("TMPDIR");
      root = t && *t ? t : "/tmp";
    }
    std::string templ = root + "/romfs_test_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~temp_dir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Deterministic bytes for a file, distinct per seed.
inline std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline void write_file(const std::string &path, const std::string &bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Builds a tree from entries: "a/b/" is a folder, "a/b/c" a file of
// `size_of(entry)` pattern bytes.
struct entry {
  std::string path;
  size_t size;
};
inline void make_tree(const std::string &root, const std::vector<entry> &entries) {
  fs::create_directories(root);
  uint32_t seed = 1;
  for (const entry &e : entries) {
    if (!e.path.empty() && e.path.back() == '/') fs::create_directories(root + "/" + e.path);
    else write_file(root + "/" + e.path, pattern(e.size, seed++));
  }
}

// Runs a program (looked up on PATH) with its arguments, no shell; returns
// its exit code (-1 when it could not run or died by a signal) and what it
// wrote on standard output and standard error.
inline int run(const std::vector<std::string> &args, std::string *output = nullptr) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace romfs_test
