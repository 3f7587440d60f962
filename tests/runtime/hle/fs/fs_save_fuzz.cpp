// Arbitrary command sequences on a save file system: whatever the paths
// (any length, "..", NUL inside, deep trees) and sizes (up to 2^64 - 1),
// nothing outside the save folder changes, nothing crashes, a commit that
// succeeds leaves no working tree, and the next mount recovers the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hle/fs/hle_fs_save.h"
#include "platform/plat_files.h"
#include "support/test_tmp.h"

// Removed again when the fuzzer exits.
static test_tmp_dir g_tmp("vell-save-fuzz-");

namespace {

struct input {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | byte();
    return v;
  }
  // A path: raw bytes (NUL and ".." included), or a deep tree, or a long name.
  std::string path() {
    const uint8_t kind = byte();
    if (kind == 0xFE) return std::string(size_t(byte()) * 40, 'x');  // past every limit
    if (kind == 0xFD) {
      std::string deep;
      for (int i = byte() % 120; i > 0; i--) deep += "/d";
      return deep;
    }
    const size_t len = kind % 24;
    std::string s;
    for (size_t i = 0; i < len && n; i++) s += char(byte());
    return s;
  }
};

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// Every entry below `dir` (but "/__probe") with its kind and, for a file,
// its inode: a tree of links to the save lists the same.
void listing(const std::string &dir, const std::string &rel, std::string *out) {
  std::vector<std::string> names = entries(dir + rel);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    const std::string r = rel + "/" + n;
    if (r == "/__probe") continue;
    struct stat st;
    if (lstat((dir + r).c_str(), &st) != 0) continue;
    *out += r + (S_ISDIR(st.st_mode) ? " dir\n" : " " + std::to_string(st.st_ino) + "\n");
    if (S_ISDIR(st.st_mode)) listing(dir, r, out);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string base = g_tmp.path;
  if (base.empty()) abort();
  const std::string save = base + "/save", outside = base + "/outside", root = save + "/save_1";
  static bool once = [&] {
    setenv("CORVHOST_SAVE_DIR", save.c_str(), 1);
    int fd = open(outside.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "keep", 4) != 4) abort();
    close(fd);
    return true;
  }();
  (void)once;
  fs_save_reset();
  fs_host *fs = nullptr;
  int err = 0;
  if (!fs_host_open("save_1", &fs, &err)) abort();
  input in{data, size};
  std::vector<fs_file *> files;
  uint8_t buf[256] = {};
  for (int steps = 0; in.n && steps < 64; steps++) {
    const uint8_t op = in.byte() % 16;
    std::string a = in.path();
    // The game's buffer: the path's bytes, with or without a closing NUL.
    const size_t an = a.size() + (in.byte() & 1);
    switch (op) {
    case 0: fs_create_file(fs, a.c_str(), an, in.u64() >> (in.byte() % 64)); break;
    case 1: fs_delete_file(fs, a.c_str(), an); break;
    case 2: fs_create_dir(fs, a.c_str(), an); break;
    case 3: fs_delete_dir(fs, a.c_str(), an); break;
    case 4: fs_delete_dir_recursive(fs, a.c_str(), an); break;
    case 5: fs_clean_dir_recursive(fs, a.c_str(), an); break;
    case 6: {
      std::string b = in.path();
      fs_rename(fs, a.c_str(), an, b.c_str(), b.size() + 1);
      break;
    }
    case 7: {
      uint32_t type;
      fs_entry_type(fs, a.c_str(), an, &type);
      break;
    }
    case 8: {
      fs_file *f = nullptr;
      if (fs_open_file(fs, a.c_str(), an, in.byte() & 3, &f) == FS_OK) files.push_back(f);
      break;
    }
    case 9: {
      fs_dir *d = nullptr;
      if (fs_open_dir(fs, a.c_str(), an, in.byte() & 3, &d) == FS_OK) {
        std::vector<uint8_t> out(FS_DIR_ENTRY_SIZE * 2);
        fs_dir_read(d, out.data(), out.size());
        fs_dir_count(d);
        fs_dir_close(d);
      }
      break;
    }
    case 10:
      if (fs_commit(fs) == FS_OK) {
        if (fs_view_root(fs) != root) abort();  // reads go to the save again
        // The next tree, made from the spare, is the save exactly.
        if (fs_create_dir(fs, "/__probe", 9) != FS_OK) break;
        std::string a, b;
        listing(root, "", &a);
        listing(fs_view_root(fs), "", &b);
        if (a != b) abort();
        fs_delete_dir(fs, "/__probe", 9);
      }
      break;
    default: {
      if (files.empty()) break;
      fs_file *f = files[in.byte() % files.size()];
      const int64_t off = int64_t(in.u64() >> (in.byte() % 64));
      const int64_t len = int64_t(in.byte());
      uint64_t done;
      if (op == 11) fs_file_write(f, off, len, buf, sizeof buf, 0);
      else if (op == 12) fs_file_read(f, off, len, buf, sizeof buf, 0, &done);
      else if (op == 13) fs_file_set_size(f, in.u64() >> (in.byte() % 64));
      else if (op == 14) fs_file_flush(f);
      else fs_file_size(f);
    }
    }
  }
  for (fs_file *f : files) fs_file_close(f);
  fs_host_close(fs);
  // Nothing left the save folder: the base holds only it and the sentinel,
  // and the save folder only the save (and a working tree before recovery).
  for (const std::string &e : entries(base))
    if (e != "save" && e != "outside") abort();
  char keep[8] = {};
  int fd = open(outside.c_str(), O_RDONLY);
  if (fd < 0 || read(fd, keep, sizeof keep) != 4 || memcmp(keep, "keep", 4) != 0) abort();
  close(fd);
  for (const std::string &e : entries(save))
    if (e != "save_1" && e != "save_1.working") abort();
  if (!fs_host_open("save_1", &fs, &err)) abort();
  fs_host_close(fs);
  if (access((save + "/save_1.working").c_str(), F_OK) == 0) abort();
  plat_remove_tree(save.c_str());
  return 0;
}
