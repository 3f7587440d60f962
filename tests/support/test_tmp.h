// Temporary folders of tests live under $TMPDIR (scripts/test gives every run
// a fresh one and fails when anything is left in it), else under /tmp.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

// A mkdtemp template "<TMPDIR>/<tag>XXXXXX".
inline std::string test_tmp_template(const char *tag) {
  const char *t = getenv("TMPDIR");
  return std::string(t && *t ? t : "/tmp") + "/" + tag + "XXXXXX";
}

// A fresh folder, made at once; empty when it could not be made.
inline std::string test_tmp_make(const char *tag) {
  std::string t = test_tmp_template(tag);
  return mkdtemp(t.data()) ? t : std::string();
}

// A fresh folder removed with everything in it when the object goes (also
// at exit() for a static one).
struct test_tmp_dir {
  std::string path;
  explicit test_tmp_dir(const char *tag) : path(test_tmp_make(tag)) {}
  ~test_tmp_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  test_tmp_dir(const test_tmp_dir &) = delete;
  test_tmp_dir &operator=(const test_tmp_dir &) = delete;
};
