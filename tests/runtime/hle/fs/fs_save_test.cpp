// Save data through the host file systems: path rules, working trees and
// commits, recovery at mount, crash consistency with real processes killed
// by SIGKILL, failures forced with a file-size limit and with small, full or
// read-only tmpfs mounts, and save folders the player arranged (links,
// mounts, files in the way, links and pipes inside).

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hle/fs/hle_fs_save.h"
#include "core/frames/rt_hitch.h"
#include "runtime/hle/fs/fs_test_util.h"
#include "support/test_mount.h"

// The overlay menu and the frame pacer as the save code sees them, hooked as
// they hook themselves.
static std::atomic<int> g_menu_calls{0};
static std::string g_menu_root;
static std::atomic<int> g_hitches{0};
static const bool g_hooks_set = [] {
  g_fs_save_failed_hook = [](const char *root) {
    g_menu_calls++;
    g_menu_root = root;
  };
  g_hitch_hook = [](const char *) { g_hitches++; };
  return true;
}();

namespace {

// A folder's whole tree: relative path -> "dir", "link", "special", or the
// file's bytes (a short file) or its size and digest.
using tree_map = std::map<std::string, std::string>;
std::string file_digest(const std::vector<uint8_t> &bytes) {
  uint64_t h = 1469598103934665603ull; // FNV-1a
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  char text[64];
  snprintf(text, sizeof text, "%zu bytes, digest %016llx", bytes.size(), (unsigned long long)h);
  return text;
}
void tree_walk(const std::string &root, const std::string &rel, tree_map &out) {
  DIR *d = opendir((root + rel).c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string r = rel + "/" + e->d_name;
    struct stat st;
    if (lstat((root + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[r] = "dir";
      tree_walk(root, r, out);
    } else if (S_ISLNK(st.st_mode)) {
      out[r] = "link";
    } else if (!S_ISREG(st.st_mode)) {
      out[r] = "special";  // a pipe is never opened
    } else {
      auto bytes = fs_test_read(root + r);
      out[r] = bytes.size() <= 16 ? std::string(bytes.begin(), bytes.end()) : file_digest(bytes);
    }
  }
  closedir(d);
}
tree_map tree_of(const std::string &root) {
  tree_map m;
  tree_walk(root, "", m);
  return m;
}

class FsSave : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = fs_test_folder("fs-save");
    save_ = base_ + "/save";
    setenv("CORVHOST_SAVE_DIR", save_.c_str(), 1);
    fs_save_reset_for_test();
    root_ = save_ + "/save_7";
    // The hooks count this case's calls only.
    g_menu_calls = 0;
    g_menu_root.clear();
    g_hitches = 0;
  }
  void TearDown() override {
    fs_save_reset();
    unsetenv("CORVHOST_SAVE_DIR");
    fs_test_run("rm -rf '" + base_ + "'");
  }
  fs_host *mount(const char *name = "save_7") {
    fs_host *fs = nullptr;
    int err = 0;
    EXPECT_TRUE(fs_host_open(name, &fs, &err)) << strerror(err);
    return fs;
  }
  // A committed save file with known bytes.
  void seed(const char *name, const std::vector<uint8_t> &bytes) {
    fs_host *fs = mount();
    fs_host_close(fs);
    fs_test_write(root_ + "/" + name, bytes);
  }
  static uint32_t write_file(fs_host *fs, const char *path, const std::vector<uint8_t> &bytes) {
    fs_file *f = nullptr;
    uint32_t rc = fs_open_file(fs, path, strlen(path) + 1, 3, &f);
    if (rc) return rc;
    rc = fs_file_set_size(f, bytes.size());
    if (!rc) rc = fs_file_write(f, 0, int64_t(bytes.size()), bytes.data(), bytes.size(), 0x7240000000);
    fs_file_close(f);
    return rc;
  }
  // Where the file system's reads and changes go now (the working tree
  // while there is one).
  static std::string view(const fs_host *fs) { return fs_view_root(fs); }
  std::string base_, save_, root_;
};

TEST_F(FsSave, HostPathsStayInsideTheRoot) {
  fs_host *fs = mount();
  struct row {
    const char *path;
    size_t size; // 0: the text and its NUL
    uint32_t rc;
    const char *host; // relative to the root
  } rows[] = {
      {"abc", 0, FS_OK, "/abc"},
      {"/dir/abc", 0, FS_OK, "/dir/abc"},
      {"", 0, FS_OK, "/"},
      {"..", 0, FS_PATH_NOT_FOUND, nullptr},
      {"/..", 0, FS_PATH_NOT_FOUND, nullptr},
      {"a/../b", 0, FS_PATH_NOT_FOUND, nullptr},
      {"a/..", 0, FS_PATH_NOT_FOUND, nullptr},
      {"..a/b..", 0, FS_OK, "/..a/b.."},
      {"a/.../b", 0, FS_OK, "/a/.../b"},
      {"abcdef", 3, FS_OK, "/abc"},        // no NUL inside the buffer
      {"ab\0/../x", 9, FS_OK, "/ab"},      // the path ends at its NUL
      {"ok/..", 3, FS_OK, "/ok/"},         // the ".." lies past the buffer
  };
  for (const row &r : rows) {
    char out[FS_HOST_PATH_MAX];
    size_t n = r.size ? r.size : strlen(r.path) + 1;
    EXPECT_EQ(fs_host_path(fs, r.path, n, out, sizeof out), r.rc) << r.path;
    if (r.host) EXPECT_EQ(std::string(out), root_ + r.host) << r.path;
  }
  std::string huge(FS_HOST_PATH_MAX, 'x');
  char out[FS_HOST_PATH_MAX];
  EXPECT_EQ(fs_host_path(fs, huge.c_str(), huge.size() + 1, out, sizeof out), FS_OTHER_FAILURE);
  EXPECT_EQ(out[0], 0);

  // Both paths of a rename are checked, and a refused rename moves nothing.
  fs_test_write(root_ + "/keep", {1, 2, 3});
  fs_test_write(base_ + "/outside", {9});
  EXPECT_EQ(fs_rename(fs, "keep", 5, "../../outside", 14), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_rename(fs, "../../outside", 14, "stolen", 7), FS_PATH_NOT_FOUND);
  EXPECT_TRUE(fs_test_exists(root_ + "/keep"));
  EXPECT_EQ(fs_test_read(base_ + "/outside"), std::vector<uint8_t>{9});
  EXPECT_EQ(fs_rename(fs, "keep", 5, "moved", 6), FS_OK);
  EXPECT_EQ(fs_commit(fs), FS_OK);
  EXPECT_TRUE(fs_test_exists(root_ + "/moved"));
  EXPECT_FALSE(fs_test_exists(root_ + "/keep"));
  fs_host_close(fs);
}

TEST_F(FsSave, CommandsMapHostErrors) {
  fs_host *fs = mount();
  EXPECT_EQ(fs_create_file(fs, "f", 2, 100), FS_OK);
  EXPECT_EQ(fs_test_read(view(fs) + "/f").size(), 100u);
  EXPECT_EQ(fs_create_file(fs, "f", 2, 1), FS_PATH_EXISTS);
  EXPECT_EQ(fs_create_file(fs, "nodir/f", 8, 1), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_create_dir(fs, "d", 2), FS_OK);
  EXPECT_EQ(fs_create_dir(fs, "d", 2), FS_PATH_EXISTS);
  EXPECT_EQ(fs_create_file(fs, "d/inner", 8, 0), FS_OK);
  EXPECT_EQ(fs_delete_dir(fs, "d", 2), FS_DIR_NOT_EMPTY);
  EXPECT_EQ(fs_delete_file(fs, "missing", 8), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_delete_file(fs, "f/under", 8), FS_PATH_NOT_FOUND); // ENOTDIR

  struct { const char *path; uint32_t rc, type; } types[] = {
      {"d", FS_OK, 0}, {"f", FS_OK, 1}, {"d/inner", FS_OK, 1}, {"nothing", FS_PATH_NOT_FOUND, 0}};
  for (auto &t : types) {
    uint32_t type = 99;
    EXPECT_EQ(fs_entry_type(fs, t.path, strlen(t.path) + 1, &type), t.rc) << t.path;
    if (t.rc == FS_OK) EXPECT_EQ(type, t.type) << t.path;
  }

  fs_file *f = nullptr;
  EXPECT_EQ(fs_open_file(fs, "nothing", 8, 1, &f), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_open_file(fs, "nothing", 8, 3, &f), FS_PATH_NOT_FOUND); // never created by OpenFile
  EXPECT_FALSE(fs_test_exists(view(fs) + "/nothing"));
  ASSERT_EQ(fs_open_file(fs, "f", 2, 1, &f), FS_OK);
  uint8_t buf[8];
  uint64_t done = 1;
  EXPECT_EQ(fs_file_read(f, -1, 8, buf, 8, 0, &done), FS_INVALID_READ);
  EXPECT_EQ(fs_file_read(f, 0, -1, buf, 8, 0, &done), FS_INVALID_READ);
  EXPECT_EQ(fs_file_read(f, 0, 8, nullptr, 8, 0, &done), FS_INVALID_READ);
  EXPECT_EQ(fs_file_read(f, 96, 8, buf, 8, 0, &done), FS_OK);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(fs_file_size(f), 100u);
  fs_file_close(f);

  // Recursive removal never follows a link out of the save folder.
  fs_test_write(base_ + "/precious", {42});
  ASSERT_EQ(fs_create_dir(fs, "tree", 5), FS_OK);
  ASSERT_EQ(fs_create_dir(fs, "tree/sub", 9), FS_OK);
  ASSERT_EQ(symlink(base_.c_str(), (view(fs) + "/tree/sub/link").c_str()), 0);
  EXPECT_EQ(fs_clean_dir_recursive(fs, "tree", 5), FS_OK);
  EXPECT_TRUE(fs_test_exists(view(fs) + "/tree"));
  EXPECT_FALSE(fs_test_exists(view(fs) + "/tree/sub"));
  ASSERT_EQ(symlink(base_.c_str(), (view(fs) + "/tree/link").c_str()), 0);
  EXPECT_EQ(fs_delete_dir_recursive(fs, "tree", 5), FS_OK);
  EXPECT_FALSE(fs_test_exists(view(fs) + "/tree"));
  EXPECT_EQ(fs_test_read(base_ + "/precious"), std::vector<uint8_t>{42});
  EXPECT_EQ(fs_delete_dir_recursive(fs, "tree", 5), FS_PATH_NOT_FOUND);
  // Emptying a link empties nothing: the folder it names keeps its entries.
  fs_test_run("mkdir -p '" + base_ + "/elsewhere/inner'");
  fs_test_write(base_ + "/elsewhere/inner/x", {7});
  ASSERT_EQ(symlink((base_ + "/elsewhere").c_str(), (view(fs) + "/dirlink").c_str()), 0);
  EXPECT_EQ(fs_clean_dir_recursive(fs, "dirlink", 8), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_test_read(base_ + "/elsewhere/inner/x"), std::vector<uint8_t>{7});
  EXPECT_EQ(fs_clean_dir_recursive(fs, "missing", 8), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_clean_dir_recursive(fs, "", 1), FS_OK);  // the root itself
  EXPECT_FALSE(fs_test_exists(view(fs) + "/d"));
  EXPECT_TRUE(fs_test_exists(root_));
  // The root itself is never removed.
  EXPECT_NE(fs_delete_dir(fs, "/", 2), FS_OK);
  EXPECT_NE(fs_delete_dir_recursive(fs, "", 1), FS_OK);
  EXPECT_TRUE(fs_test_exists(view(fs)));
  fs_host_close(fs);
}

TEST_F(FsSave, WritesReachTheSaveOnlyAtCommit) {
  const auto old_bytes = fs_test_bytes(5000, 1), new_bytes = fs_test_bytes(70000, 2);
  seed("data.bin", old_bytes);
  fs_test_write(root_ + "/other.bin", {4, 5, 6});
  const std::string saved = root_ + "/data.bin";
  const std::string old_sum = fs_test_sha256(saved);
  fs_host *fs = mount();
  EXPECT_EQ(view(fs), root_); // nothing changed yet
  ASSERT_EQ(write_file(fs, "data.bin", new_bytes), FS_OK);
  EXPECT_EQ(fs_test_sha256(saved), old_sum);
  EXPECT_EQ(view(fs), root_ + ".working");
  EXPECT_EQ(fs_test_read(view(fs) + "/data.bin"), new_bytes);

  // A read open sees the working tree; a file the game did not open for
  // writing still shares its data with the committed one.
  fs_file *f = nullptr;
  ASSERT_EQ(fs_open_file(fs, "/data.bin", 10, 1, &f), FS_OK);
  std::vector<uint8_t> back(new_bytes.size() + 10);
  uint64_t done = 0;
  EXPECT_EQ(fs_file_read(f, 0, int64_t(back.size()), back.data(), back.size(), 0, &done), FS_OK);
  back.resize(done);
  EXPECT_EQ(back, new_bytes);
  fs_file_close(f);
  struct stat a, b;
  ASSERT_EQ(stat((root_ + "/other.bin").c_str(), &a), 0);
  ASSERT_EQ(stat((view(fs) + "/other.bin").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  const uint32_t gen = fs_save_generation(fs);
  const int hitches = g_hitches.load();
  EXPECT_EQ(fs_commit(fs), FS_OK);
  EXPECT_EQ(g_hitches.load(), hitches + 1);
  EXPECT_EQ(fs_save_generation(fs), gen + 1);
  EXPECT_EQ(fs_test_read(saved), new_bytes);
  EXPECT_EQ(fs_test_read(root_ + "/other.bin"), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(view(fs), root_) << "reads go to the save again";
  EXPECT_EQ(fs_commit(fs), FS_OK); // nothing changed: no hitch
  EXPECT_EQ(g_hitches.load(), hitches + 1);
  EXPECT_EQ(g_menu_calls.load(), 0);

  // A file kept open for writing across a commit changes the next tree, not
  // the save it was committed into.
  ASSERT_EQ(fs_open_file(fs, "data.bin", 9, 2, &f), FS_OK);
  ASSERT_EQ(fs_file_write(f, 0, 3, "one", 3, 0), FS_OK);
  EXPECT_EQ(fs_commit(fs), FS_OK);
  const auto first = fs_test_read(saved);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 3), "one");
  ASSERT_EQ(fs_file_write(f, 0, 3, "two", 3, 0), FS_OK);
  EXPECT_EQ(fs_test_read(saved), first);
  fs_file_close(f);
  EXPECT_EQ(fs_commit(fs), FS_OK);
  const auto second = fs_test_read(saved);
  EXPECT_EQ(std::string(second.begin(), second.begin() + 3), "two");

  // sdcard files are written in place.
  fs_host *sd = mount("sdcard");
  EXPECT_FALSE(sd->is_save);
  ASSERT_EQ(fs_create_file(sd, "log", 4, 0), FS_OK);
  ASSERT_EQ(write_file(sd, "log", {7, 7}), FS_OK);
  EXPECT_EQ(fs_test_read(save_ + "/sdcard/log"), (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(view(sd), save_ + "/sdcard");
  EXPECT_EQ(fs_commit(sd), FS_OK);
  fs_host_close(sd);

  // A file may outlive its file system: a failure after the unmount still
  // reaches a live record (checked under AddressSanitizer).
  fs_file *late = nullptr;
  ASSERT_EQ(fs_open_file(fs, "data.bin", 9, 2, &late), FS_OK);
  fs_host_close(fs);
  EXPECT_EQ(fs_file_set_size(late, ~0ull), FS_OK); // fails on the host
  EXPECT_EQ(g_menu_calls.load(), 1);
  EXPECT_EQ(g_menu_root, root_);
  fs_file_close(late);
  EXPECT_EQ(fs_test_read(saved), second);
  EXPECT_FALSE(fs_test_exists(root_ + ".working")) << "the spare tree outlived the file system";
}

TEST_F(FsSave, MountRecoversAnInterruptedSession) {
  fs_host *fs = mount();
  fs_host_close(fs);
  fs_test_write(root_ + "/a", {1});
  fs_test_write(root_ + "/a.pending", {2}); // a game file like any other
  // The working tree of a session that ended without a commit.
  fs_test_run("mkdir -p '" + root_ + ".working/sub'");
  fs_test_write(root_ + ".working/a", {9});
  fs = mount();
  EXPECT_FALSE(fs_test_exists(root_ + ".working"));
  EXPECT_EQ(tree_of(root_), (tree_map{{"/a", "\x01"}, {"/a.pending", "\x02"}}));
  fs_host_close(fs);

  // A commit cut between the two moves of the fallback: the old tree is
  // put back (the new one never became the save).
  ASSERT_EQ(rename(root_.c_str(), (root_ + ".old").c_str()), 0);
  fs_test_run("mkdir -p '" + root_ + ".working'");
  fs = mount();
  EXPECT_EQ(tree_of(root_), (tree_map{{"/a", "\x01"}, {"/a.pending", "\x02"}}));
  EXPECT_FALSE(fs_test_exists(root_ + ".old"));
  EXPECT_FALSE(fs_test_exists(root_ + ".working"));

  // A second mount of a live save shares its working tree and leaves it alone.
  ASSERT_EQ(write_file(fs, "a", {2, 2}), FS_OK);
  fs_host *again = mount();
  EXPECT_TRUE(fs_test_exists(root_ + ".working"));
  EXPECT_EQ(view(again), view(fs));
  fs_host_close(again);
  EXPECT_EQ(fs_commit(fs), FS_OK);
  EXPECT_EQ(fs_test_read(root_ + "/a"), (std::vector<uint8_t>{2, 2}));
  fs_host_close(fs);

  // A folder where the save folder should be ends the mount with its errno.
  fs_test_write(save_ + "/save_8", {0});
  fs_host *bad = nullptr;
  int err = 0;
  EXPECT_FALSE(fs_host_open("save_8", &bad, &err));
  EXPECT_EQ(fs_result_of_errno(err), FS_PATH_NOT_FOUND);
  EXPECT_EQ(bad, nullptr);
}

TEST_F(FsSave, DirectoryReadsFitTheBuffer) {
  fs_host *fs = mount();
  ASSERT_EQ(fs_create_dir(fs, "d", 2), FS_OK);
  ASSERT_EQ(fs_create_dir(fs, "d/sub", 6), FS_OK);
  ASSERT_EQ(fs_create_file(fs, "d/one", 6, 11), FS_OK);
  ASSERT_EQ(fs_create_file(fs, "d/two", 6, 22), FS_OK);
  std::string long_name(800, 'L');
  fs_test_write(view(fs) + "/d/" + long_name.substr(0, 250), {1});

  struct { uint32_t mode; int expected; } modes[] = {{1, 1}, {2, 3}, {3, 4}, {0, 0}};
  for (auto &m : modes) {
    fs_dir *d = nullptr;
    ASSERT_EQ(fs_open_dir(fs, "d", 2, m.mode, &d), FS_OK);
    EXPECT_EQ(fs_dir_count(d), 4u);
    std::vector<uint8_t> buf(1000, 0xEE); // room for one entry
    int seen = 0, dirs = 0;
    uint64_t total_size = 0;
    for (;;) {
      uint64_t n = fs_dir_read(d, buf.data(), buf.size());
      ASSERT_LE(n, 1u);
      if (n == 0) break;
      seen++;
      const char *name = reinterpret_cast<const char *>(buf.data());
      uint8_t type = buf[772];
      uint64_t size;
      memcpy(&size, &buf[776], 8);
      EXPECT_EQ(buf[784], 0xEE); // nothing past the one entry
      EXPECT_EQ(buf[773], 0);
      if (type == 0) {
        dirs++;
        EXPECT_STREQ(name, "sub");
      }
      total_size += size;
    }
    EXPECT_EQ(seen, m.expected) << m.mode;
    EXPECT_EQ(dirs, int(m.mode & 1)) << m.mode;
    EXPECT_EQ(total_size, (m.mode & 2) ? 34u : 0u) << m.mode;
    EXPECT_EQ(fs_dir_count(d), 4u);
    EXPECT_EQ(fs_dir_read(d, buf.data(), 783), 0u);
    fs_dir_close(d);
  }
  fs_dir *d = nullptr;
  EXPECT_EQ(fs_open_dir(fs, "nothere", 8, 3, &d), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_open_dir(fs, "d/..", 5, 3, &d), FS_PATH_NOT_FOUND);
  fs_host_close(fs);
}

// --- Real processes -------------------------------------------------------

// Runs `body` in a child process; the parent gets its pid and a pipe end
// that the child writes one byte to when `body` says so.
struct child {
  pid_t pid;
  int ready;
};

template <class F> child start_child(F body) {
  int p[2];
  if (pipe(p) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    body(p[1]);
    _exit(0);
  }
  close(p[1]);
  return {pid, p[0]};
}

int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

TEST_F(FsSave, KilledBeforeCommitKeepsTheCommittedSave) {
  const auto old_bytes = fs_test_bytes(200000, 4);
  seed("game.sav", old_bytes);
  const std::string saved = root_ + "/game.sav";
  const std::string sum = fs_test_sha256(saved);
  child c = start_child([&](int ready) {
    fs_host *fs = nullptr;
    int err;
    if (!fs_host_open("save_7", &fs, &err)) _exit(2);
    if (write_file(fs, "game.sav", fs_test_bytes(300000, 5)) != FS_OK) _exit(3);
    (void)!write(ready, "w", 1);
    pause(); // killed here, before any commit
  });
  char b;
  ASSERT_EQ(read(c.ready, &b, 1), 1);
  close(c.ready);
  const bool staged = fs_test_exists(root_ + ".working");
  kill(c.pid, SIGKILL);
  int st = wait_status(c.pid);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

  fs_host *fs = mount();
  EXPECT_FALSE(fs_test_exists(root_ + ".working"));
  EXPECT_EQ(fs_test_sha256(saved), sum);
  fs_host_close(fs);
}

TEST_F(FsSave, KilledDuringCommitLeavesTheOldOrTheNewSave) {
  const size_t size = 1 << 20;
  const auto a = fs_test_bytes(size, 10), b = fs_test_bytes(size, 11);
  seed("big.sav", a);
  const std::string saved = root_ + "/big.sav";
  const std::string sum_a = fs_test_sha256(saved);
  fs_test_write(base_ + "/b", b);
  const std::string sum_b = fs_test_sha256(base_ + "/b");
  int old_seen = 0, new_seen = 0;
  for (int round = 0; round < 12; round++) {
    child c = start_child([&](int ready) {
      fs_host *fs = nullptr;
      int err;
      if (!fs_host_open("save_7", &fs, &err)) _exit(2);
      // Alternate between the two contents, committing as fast as we can.
      for (int i = 0;; i++) {
        if (write_file(fs, "big.sav", (i & 1) ? a : b) != FS_OK) _exit(3);
        if (i == 0) (void)!write(ready, "c", 1);
        fs_commit(fs);
      }
    });
    char ch;
    ASSERT_EQ(read(c.ready, &ch, 1), 1);
    close(c.ready);
    // Kill at different points of the commit loop each round.
    usleep(useconds_t(round * 1500));
    kill(c.pid, SIGKILL);
    int st = wait_status(c.pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "child ended with " << st;
    fs_host *fs = mount();
    EXPECT_FALSE(fs_test_exists(root_ + ".working"));
    std::string sum = fs_test_sha256(saved);
    EXPECT_TRUE(sum == sum_a || sum == sum_b) << "round " << round << ": a mixed save";
    old_seen += sum == sum_a;
    new_seen += sum == sum_b;
    fs_host_close(fs);
  }
  EXPECT_EQ(old_seen + new_seen, 12);
}

TEST_F(FsSave, AFailedWriteIsDroppedAndNoticedOnce) {
  const auto old_bytes = fs_test_bytes(4096, 6);
  seed("limit.sav", old_bytes);
  const std::string saved = root_ + "/limit.sav";
  const std::string sum = fs_test_sha256(saved);
  const std::string log = base_ + "/child.log";
  child c = start_child([&](int) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {65536, 65536};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
    fs_host *fs = nullptr;
    int err;
    if (!fs_host_open("save_7", &fs, &err)) _exit(3);
    fs_file *f = nullptr;
    if (fs_open_file(fs, "limit.sav", 10, 2, &f) != FS_OK || !f->game_path) _exit(4);
    const auto big = fs_test_bytes(100000, 7);
    // The game sees success; the working tree is marked failed.
    if (fs_file_write(f, 0, int64_t(big.size()), big.data(), big.size(), 0) != FS_OK) _exit(5);
    if (fs_file_write(f, 70000, 10, big.data(), 10, 0) != FS_OK) _exit(7);
    if (fs_file_set_size(f, 200000) != FS_OK) _exit(8);
    fs_file_close(f);
    if (fs_commit(fs) != FS_OTHER_FAILURE) _exit(9);
    if (std::string(fs_view_root(fs)) != root_) _exit(6);
    _exit(10 + g_menu_calls.load());
  });
  close(c.ready);
  int st = wait_status(c.pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 11) << "10 + the number of notices";
  EXPECT_EQ(fs_test_sha256(saved), sum);
  std::string text;
  for (uint8_t ch : fs_test_read(log)) text += char(ch);
  EXPECT_NE(text.find("[save] SAVE FAILED: write " + saved + " (File too large)"), std::string::npos) << text;
  EXPECT_NE(text.find("[save] SAVE FAILED: resize " + saved), std::string::npos) << text;
  EXPECT_NE(text.find("[save] SAVE FAILED: dropped the failed save " + root_ +
                      " (earlier error) - not saved, the last committed save is kept"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("[save] committed"), std::string::npos) << text;
}


// A file created at a size the host cannot give (past the process's file-size
// limit, past what any file system takes) fails, and no file of that name is
// left, in the working tree or in the save after the commit: the game can
// create it again at a size that fits.
TEST_F(FsSave, ACreateAtASizeTheHostCannotGiveLeavesNoFile) {
  seed("kept.sav", {'k'});
  const tree_map before = tree_of(root_);
  const struct {
    const char *what;
    uint64_t size;
    rlim_t limit;  // RLIM_INFINITY: the process's own
  } cases[] = {
      {"past the process's file-size limit", 1 << 20, 65536},
      {"past what a file system takes", ~0ull, RLIM_INFINITY},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    child ch = start_child([&](int) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = {c.limit, c.limit};
      if (c.limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(2);
      fs_host *fs = nullptr;
      int err;
      if (!fs_host_open("save_7", &fs, &err)) _exit(3);
      if (fs_create_file(fs, "big.sav", 8, c.size) == FS_OK) _exit(4);
      if (fs_test_exists(view(fs) + "/big.sav")) _exit(5);
      if (fs_commit(fs) != FS_OK) _exit(6);
      _exit(0);
    });
    close(ch.ready);
    const int st = wait_status(ch.pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child ended with " << st;
    fs_host *fs = mount();
    EXPECT_EQ(tree_of(root_), before) << "the save holds a file of that name";
    EXPECT_EQ(fs_create_file(fs, "big.sav", 8, 10), FS_OK);
    fs_host_close(fs);  // not committed: the save stays as it was for the next case
  }
}

// A rename reaches the save under its new name, also through the next tree,
// which the commit makes from the tree it left behind by fixing only the
// paths that changed: a file, a file into a folder, a folder with what it
// holds, and a file over another.
TEST_F(FsSave, ARenamedEntryIsInTheSaveUnderItsNewNameOnly) {
  const auto bytes = fs_test_bytes(5000, 60);
  const struct {
    const char *from, *to;
  } cases[] = {{"a.sav", "b.sav"}, {"a.sav", "sub/a.sav"}, {"sub", "moved"}, {"a.sav", "c.sav"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    fs_test_run("rm -rf '" + save_ + "'");
    fs_save_reset_for_test();
    seed("a.sav", bytes);
    fs_test_run("mkdir -p '" + root_ + "/sub'");
    fs_test_write(root_ + "/sub/inner", {1});
    fs_test_write(root_ + "/c.sav", {'c'});
    // What the save should hold: every path under `from` under `to` instead,
    // and nothing of what `to` named before.
    tree_map want;
    const std::string from = std::string("/") + c.from, to = std::string("/") + c.to;
    auto under = [](const std::string &path, const std::string &top) {
      return path == top || path.compare(0, top.size() + 1, top + "/") == 0;
    };
    const tree_map before = tree_of(root_);
    for (const auto &[path, what] : before)
      if (!under(path, from) && !under(path, to)) want[path] = what;
    for (const auto &[path, what] : before)
      if (under(path, from)) want[to + path.substr(from.size())] = what;
    want["/other.sav"] = std::string(3, '\0');
    fs_host *fs = mount();
    ASSERT_EQ(fs_rename(fs, c.from, strlen(c.from) + 1, c.to, strlen(c.to) + 1), FS_OK);
    ASSERT_EQ(fs_commit(fs), FS_OK);
    ASSERT_EQ(fs_create_file(fs, "other.sav", 10, 3), FS_OK);  // the next tree, made from the spare
    ASSERT_EQ(fs_commit(fs), FS_OK);
    fs_host_close(fs);
    fs = mount();
    fs_host_close(fs);
    EXPECT_EQ(tree_of(root_), want);
  }
}

} // namespace

// What a killed process cannot show: that the new tree reaches the disk
// before the exchange makes it the save, and that the exchange reaches it
// before the commit returns. The commit of a real process is traced with strace.
TEST_F(FsSave, CommitFlushesTheTreeBeforeTheExchangeAndTheExchangeBeforeItReturns) {
  const std::string trace = base_ + "/trace";
  const std::string cmd = "cd '" + base_ + "' && strace -f -y -qq -o '" + trace +
                          "' -e trace=faccessat,faccessat2,fsync,fdatasync,syncfs,sync,rename,renameat,renameat2 '" +
                          FS_COMMIT_PROBE + "' '" + save_ + "' save_7 a.sav b.sav c.sav 2>&1";
  const std::string out = fs_test_run(cmd);
  ASSERT_EQ(fs_test_read(root_ + "/b.sav"), std::vector<uint8_t>({'s', 'a', 'v', 'e', 'd'})) << out;
  std::vector<std::string> calls;  // between the two markers
  bool in = false;
  const std::string text = fs_test_run("cat '" + trace + "'");
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    if (line.find("\"commit-begin\"") != std::string::npos) in = true;
    else if (line.find("\"commit-end\"") != std::string::npos) in = false;
    else if (in) calls.push_back(line);
  }
  auto whole = [](const std::string &c) {
    return c.find(" syncfs(") != std::string::npos || c.find(" sync(") != std::string::npos;
  };
  auto flush_of = [](const std::string &c, const std::string &path) {
    return (c.find(" fsync(") != std::string::npos || c.find(" fdatasync(") != std::string::npos) &&
           c.find("<" + path + ">") != std::string::npos;
  };
  int moves = 0;
  size_t move_at = 0;
  for (size_t i = 0; i < calls.size(); i++) {
    const std::string &c = calls[i];
    if (c.find("rename") == std::string::npos) continue;
    moves++;
    move_at = i;
    EXPECT_NE(c.find(".working\""), std::string::npos) << c;
    // Each new file and the tree's folder, or the whole file system.
    for (const std::string &path : {root_ + ".working/a.sav", root_ + ".working/b.sav", root_ + ".working/c.sav",
                                    root_ + ".working"}) {
      bool flushed = false;
      for (size_t k = 0; k < i; k++) flushed = flushed || whole(calls[k]) || flush_of(calls[k], path);
      EXPECT_TRUE(flushed) << path << " was not on disk when the tree became the save: " << c;
    }
  }
  EXPECT_EQ(moves, 1) << "one exchange, not a move per file: " << text;
  bool folder_flushed = false;
  for (size_t k = move_at + 1; k < calls.size(); k++)
    folder_flushed = folder_flushed || whole(calls[k]) || flush_of(calls[k], save_);
  EXPECT_TRUE(folder_flushed) << "the commit returned before its exchange reached the disk";
}

// CreateFile with a size leaves a hole; opening the committed file for
// writing must not write that many zeros into its private copy, and the
// save still reads back as the zeros plus what the game wrote.
TEST_F(FsSave, AHoleIsStagedWithoutCopyingItsZeros) {
  fs_host *fs = mount();
  const char *path = "big.sav";
  const size_t size = 64 << 20;
  ASSERT_EQ(fs_create_file(fs, path, strlen(path) + 1, size), FS_OK);
  ASSERT_EQ(fs_commit(fs), FS_OK);
  fs_file *f = nullptr;
  ASSERT_EQ(fs_open_file(fs, path, strlen(path) + 1, 3, &f), FS_OK);
  struct stat st, committed;
  ASSERT_EQ(stat((view(fs) + "/big.sav").c_str(), &st), 0);
  ASSERT_EQ(stat((root_ + "/big.sav").c_str(), &committed), 0);
  EXPECT_NE(st.st_ino, committed.st_ino) << "writes would reach the committed file";
  EXPECT_EQ(uint64_t(st.st_size), size);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20) << "the zeros were written out";
  ASSERT_EQ(fs_file_write(f, int64_t(size) - 3, 3, "end", 3, 0), FS_OK);
  fs_file_close(f);
  ASSERT_EQ(fs_commit(fs), FS_OK);
  const std::vector<uint8_t> bytes = fs_test_read(root_ + "/big.sav");
  ASSERT_EQ(bytes.size(), size);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end() - 3, 0), ptrdiff_t(size - 3));
  EXPECT_EQ(std::string(bytes.end() - 3, bytes.end()), "end");
  fs_host_close(fs);
}

namespace {

// The save folder of a test on a tmpfs of its own (as root; CI runs tests as
// root), unmounted again at the end.
struct small_fs {
  std::string at;
  bool mounted = false;
  small_fs(const std::string &path, const char *options) : at(path) {
    mkdir(at.c_str(), 0755);
    mounted = mount("vell-test", at.c_str(), "tmpfs", 0, options) == 0;
  }
  bool remount_read_only() {
    return mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~small_fs() {
    if (mounted) umount2(at.c_str(), MNT_DETACH);
  }
};

#define NEED_ROOT_FOR_MOUNTS()                                                               \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs (CI runs as root)"

} // namespace

// A save that the game changes step by step (delete, create, write, rename,
// folders) and then commits, killed after each step in turn: the save folder
// holds exactly the committed save before the commit and exactly the new
// save after it, never a mix.
TEST_F(FsSave, KilledAtEveryStepOfASaveLeavesTheOldOrTheNewSave) {
  const std::string tmpl = base_ + "/template";
  fs_test_run("mkdir -p '" + tmpl + "/keep' '" + tmpl + "/gone/deep'");
  fs_test_write(tmpl + "/progress.bin", fs_test_bytes(150000, 20));
  fs_test_write(tmpl + "/old.bin", {1, 2, 3});
  fs_test_write(tmpl + "/keep/a", {4});
  fs_test_write(tmpl + "/gone/deep/x", {5});
  const tree_map before = tree_of(tmpl);
  const auto progress = fs_test_bytes(90000, 21);
  auto script = [&](int ready, int go) {
    fs_host *fs = nullptr;
    int err;
    if (!fs_host_open("save_7", &fs, &err)) _exit(2);
    auto step = [&](int i, uint32_t rc) {
      if (rc != FS_OK) _exit(10 + i);
      char b = char(i);
      (void)!write(ready, &b, 1);
      if (read(go, &b, 1) != 1) _exit(0);
    };
    step(0, fs_delete_file(fs, "old.bin", 8));
    step(1, fs_create_file(fs, "new.bin", 8, 10));
    step(2, write_file(fs, "new.bin", {'f', 'r', 'e', 's', 'h'}));
    step(3, write_file(fs, "progress.bin", progress));
    step(4, fs_rename(fs, "keep/a", 7, "keep/b", 7));
    step(5, fs_create_dir(fs, "made", 5));
    step(6, fs_delete_dir_recursive(fs, "gone", 5));
    step(7, fs_commit(fs));
  };
  constexpr int kSteps = 8;
  // The whole script once, to the end: the new save.
  auto run = [&](int kill_after) {
    fs_test_run("rm -rf '" + root_ + "' '" + root_ + ".working' && mkdir -p '" + save_ + "' && cp -a '" + tmpl +
                "' '" + root_ + "'");
    int r[2], g[2];
    if (pipe(r) != 0 || pipe(g) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
      close(r[0]);
      close(g[1]);
      script(r[1], g[0]);
      _exit(0);
    }
    close(r[1]);
    close(g[0]);
    for (int i = 0; i < kSteps; i++) {
      char b;
      if (read(r[0], &b, 1) != 1 || b != i) ADD_FAILURE() << "the script stopped before step " << i;
      if (i == kill_after) {
        kill(pid, SIGKILL);
        break;
      }
      (void)!write(g[1], "g", 1);
    }
    close(r[0]);
    close(g[1]);
    int st = wait_status(pid);
    if (kill_after < kSteps) EXPECT_TRUE(WIFSIGNALED(st)) << kill_after;
    else EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    fs_host *fs = mount(); // recovery runs here
    fs_host_close(fs);
    return tree_of(root_);
  };
  const tree_map after = run(kSteps);
  tree_map expected = before;
  expected.erase("/old.bin");
  expected.erase("/keep/a");
  expected.erase("/gone");
  expected.erase("/gone/deep");
  expected.erase("/gone/deep/x");
  expected["/keep/b"] = "\x04";
  expected["/made"] = "dir";
  expected["/new.bin"] = "fresh";
  expected["/progress.bin"] = file_digest(progress);
  ASSERT_EQ(after, expected);
  for (int k = 0; k < kSteps; k++) {
    const tree_map got = run(k);
    // Killed after the commit's own step the save is the new one; before, the old.
    EXPECT_TRUE(got == (k == kSteps - 1 ? after : before)) << "killed after step " << k << ": a mixed save";
    EXPECT_FALSE(fs_test_exists(root_ + ".working")) << k;
  }
}

// A file system that fills up while the game saves: the commit gives the
// game a failure result and every file of the committed save stays as it
// was, also the one the game deleted before the failure.
TEST_F(FsSave, AFullFileSystemFailsTheCommitAndKeepsEveryFile) {
  NEED_ROOT_FOR_MOUNTS();
  struct row {
    const char *what;
    size_t filler;   // bytes taken beside the save before the game starts
    size_t write;    // bytes the game writes into progress.bin
  } rows[] = {
      {"the game's write does not fit", 0, 3 << 20},
      {"the private copy of the file does not fit", (1 << 20) + (512 << 10), 1000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    small_fs disk(save_, "size=2m");
    ASSERT_TRUE(disk.mounted) << strerror(errno);
    fs_host *fs = mount();
    fs_host_close(fs);
    fs_test_write(root_ + "/progress.bin", fs_test_bytes(300000, 30));
    fs_test_write(root_ + "/old.bin", {1, 2, 3});
    if (r.filler) fs_test_write(save_ + "/filler", fs_test_bytes(r.filler, 31));
    const tree_map before = tree_of(root_);
    testing::internal::CaptureStderr();
    fs = mount();
    EXPECT_EQ(fs_delete_file(fs, "old.bin", 8), FS_OK);
    EXPECT_EQ(write_file(fs, "progress.bin", fs_test_bytes(r.write, 32)), FS_OK); // the game carries on
    EXPECT_NE(fs_commit(fs), FS_OK) << "the game was told that the save succeeded";
    fs_host_close(fs);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("SAVE FAILED"), std::string::npos) << log;
    EXPECT_EQ(log.find("[save] committed"), std::string::npos) << log;
    EXPECT_TRUE(tree_of(root_) == before) << "the committed save changed";
    EXPECT_FALSE(fs_test_exists(root_ + ".working"));
  }
}

// A save folder that cannot be written: the player hears once which folder
// and why, the game plays on (its changes go to a tree that is never kept),
// every commit fails and the old save stays.
TEST_F(FsSave, AReadOnlySaveFolderIsNamedOnceAndKeepsTheSave) {
  NEED_ROOT_FOR_MOUNTS();
  small_fs disk(save_, "size=1m");
  ASSERT_TRUE(disk.mounted) << strerror(errno);
  fs_host *fs = mount();
  fs_host_close(fs);
  fs_test_write(root_ + "/progress.bin", fs_test_bytes(5000, 40));
  const tree_map before = tree_of(root_);
  ASSERT_TRUE(disk.remount_read_only()) << strerror(errno);
  testing::internal::CaptureStderr();
  fs = mount();
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(fs_create_file(fs, "new.bin", 8, 4), FS_OK);
    EXPECT_EQ(write_file(fs, "progress.bin", {9, 9}), FS_OK);
    fs_file *f = nullptr;
    ASSERT_EQ(fs_open_file(fs, "progress.bin", 13, 1, &f), FS_OK); // the game reads back what it wrote
    EXPECT_EQ(fs_file_size(f), 2u);
    fs_file_close(f);
    EXPECT_NE(fs_commit(fs), FS_OK);
  }
  fs_host_close(fs);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string told = "[save] the save folder " + root_ + " cannot be written (Read-only file system)";
  const size_t at = log.find(told);
  EXPECT_NE(at, std::string::npos) << log;
  if (at != std::string::npos) EXPECT_EQ(log.find(told, at + 1), std::string::npos) << "told twice: " << log;
  EXPECT_TRUE(tree_of(root_) == before);
}

// ---- save folders the player arranged ----

namespace {

// How the player arranged save_7: a link to a folder (on this disk or on a
// tmpfs of its own), or a mount point (a tmpfs, a bind mount).
enum arranged { LINK_HERE, LINK_OTHER_DISK, TMPFS_MOUNT, BIND_MOUNT };

struct arrangement {
  const char *what;
  arranged how;
};
const arrangement kArrangements[] = {{"a link to a folder on the same disk", LINK_HERE},
                                     {"a link to a folder on another disk", LINK_OTHER_DISK},
                                     {"a tmpfs mounted there", TMPFS_MOUNT},
                                     {"a folder bind-mounted there", BIND_MOUNT}};

// Makes save_7 as `how` says, with the files of `files` in it; the folder
// that holds them in `*target`. False when the mount is not possible here.
struct arranged_save {
  std::string target, mounted_at;
  std::unique_ptr<small_fs> disk;
  ~arranged_save() {
    if (!mounted_at.empty()) umount2(mounted_at.c_str(), MNT_DETACH);
  }
  bool make(arranged how, const std::string &base, const std::string &save, const std::string &root) {
    fs_test_run("mkdir -p '" + save + "'");
    if (how == LINK_HERE || how == BIND_MOUNT) {
      target = base + "/players-folder";
      fs_test_run("mkdir -p '" + target + "'");
    } else {
      disk = std::make_unique<small_fs>(base + "/other-disk", "size=4m");
      if (!disk->mounted) return false;
      target = how == LINK_OTHER_DISK ? base + "/other-disk/VellSave" : base + "/other-disk";
      fs_test_run("mkdir -p '" + target + "'");
    }
    if (how == LINK_HERE || how == LINK_OTHER_DISK) return symlink(target.c_str(), root.c_str()) == 0;
    fs_test_run("mkdir -p '" + root + "'");
    if (how == TMPFS_MOUNT) {
      // The tmpfs itself is the save folder.
      disk.reset();
      if (mount("vell-test", root.c_str(), "tmpfs", 0, "size=4m") != 0) return false;
      target = root;
    } else if (mount(target.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
    mounted_at = root;
    return true;
  }
  // The save folder is still what the player made.
  bool intact(arranged how, const std::string &root) const {
    struct stat st;
    if (how == LINK_HERE || how == LINK_OTHER_DISK) {
      char t[4096];
      const ssize_t n = readlink(root.c_str(), t, sizeof t);
      return lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && n > 0 && std::string(t, size_t(n)) == target;
    }
    struct statx sx;
    return statx(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 &&
           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  }
};

std::vector<std::string> listed_names(fs_host *fs, const char *path) {
  fs_dir *d = nullptr;
  std::vector<std::string> names;
  if (fs_open_dir(fs, path, strlen(path) + 1, 3, &d) != FS_OK) return {"(cannot list)"};
  std::vector<uint8_t> buf(FS_DIR_ENTRY_SIZE * 32);
  const uint64_t n = fs_dir_read(d, buf.data(), buf.size());
  for (uint64_t i = 0; i < n; i++) names.push_back(reinterpret_cast<const char *>(&buf[i * FS_DIR_ENTRY_SIZE]));
  if (fs_dir_count(d) != n) names.push_back("(count differs)");
  fs_dir_close(d);
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

// A save folder that is a link to a folder elsewhere or a mount point keeps
// its shape: the link stays a link and the mount a mount, and every commit
// lands inside, where the player's folder gets the newer save; the game never
// sees the trees the commit keeps there.
TEST_F(FsSave, ASaveFolderThePlayerArrangedKeepsItsShapeAndGetsEveryCommit) {
  for (const arrangement &a : kArrangements) {
    SCOPED_TRACE(a.what);
    if (a.how != LINK_HERE && geteuid() != 0) {
      ADD_FAILURE() << "needs root to mount (CI runs as root)";
      continue;
    }
    fs_test_run("rm -rf '" + save_ + "' '" + base_ + "/players-folder'");
    fs_save_reset_for_test();
    arranged_save arr;
    ASSERT_TRUE(arr.make(a.how, base_, save_, root_)) << strerror(errno);
    fs_test_write(arr.target + "/progress.bin", fs_test_bytes(70000, 50));
    fs_test_write(arr.target + "/gone.bin", {1, 2, 3});
    fs_test_run("mkdir -p '" + arr.target + "/keep'");
    fs_test_write(arr.target + "/keep/a", {4});
    testing::internal::CaptureStderr();
    fs_host *fs = mount();
    ASSERT_NE(fs, nullptr);
    const auto progress = fs_test_bytes(90000, 51);
    EXPECT_EQ(fs_delete_file(fs, "gone.bin", 9), FS_OK);
    EXPECT_EQ(write_file(fs, "progress.bin", progress), FS_OK);
    EXPECT_EQ(fs_create_dir(fs, "made", 5), FS_OK);
    EXPECT_EQ(fs_commit(fs), FS_OK);
    // The tree the commit kept for the next one is not the game's.
    EXPECT_EQ(listed_names(fs, "/"), (std::vector<std::string>{"keep", "made", "progress.bin"}));
    EXPECT_EQ(fs_create_file(fs, "keep/b", 7, 0), FS_OK);
    EXPECT_EQ(write_file(fs, "keep/b", {5, 6}), FS_OK);
    EXPECT_EQ(fs_commit(fs), FS_OK);
    fs_host_close(fs);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(arr.intact(a.how, root_)) << "the save folder is not what the player made";
    const tree_map want = {{"/keep", "dir"},
                           {"/keep/a", "\x04"},
                           {"/keep/b", "\x05\x06"},
                           {"/made", "dir"},
                           {"/progress.bin", file_digest(progress)}};
    EXPECT_EQ(tree_of(arr.target), want) << log;
    EXPECT_EQ(fs_test_run("ls -A '" + save_ + "'"), "save_7\n") << "nothing beside the save folder";
    const std::string said = a.how == LINK_HERE || a.how == LINK_OTHER_DISK
                                 ? "[save] " + root_ + " is a link to " + arr.target +
                                       ": the save is committed inside it and the link stays"
                                 : "[save] " + root_ + " is a mount point: the save is committed inside it";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find("SAVE FAILED"), std::string::npos) << log;
  }
}

// A commit inside a save folder the player arranged, killed right after each
// of its renames in a process of its own: the next mount leaves exactly the
// old save or the new one there, and none of the commit's own trees.
TEST_F(FsSave, ACommitInsideAnArrangedFolderKilledAtEachRenameLeavesTheOldOrTheNewSave) {
  for (const arrangement &a : kArrangements) {
    SCOPED_TRACE(a.what);
    if (a.how != LINK_HERE && geteuid() != 0) continue;  // the case above says it
    std::set<std::string> outcomes;
    int kills = 0;
    for (int k = 1; k < 40; k++) {
      fs_test_run("rm -rf '" + save_ + "' '" + base_ + "/players-folder'");
      fs_save_reset_for_test();
      arranged_save arr;
      ASSERT_TRUE(arr.make(a.how, base_, save_, root_)) << strerror(errno);
      fs_test_write(arr.target + "/a.sav", {'o', 'l', 'd'});
      fs_test_write(arr.target + "/gone.sav", {'o', 'l', 'd'});
      fs_test_run("mkdir -p '" + arr.target + "/keep'");
      fs_test_write(arr.target + "/keep/k", {'k'});
      const tree_map before = tree_of(arr.target);
      tree_map after = before;
      after.erase("/gone.sav");
      after["/a.sav"] = after["/b.sav"] = "saved";
      const std::string out =
          fs_test_run("cd '" + base_ + "' && LD_PRELOAD='" RENAME_KILL_SHIM "' VELL_KILL_RENAME_AT=" +
                      std::to_string(k) + " VELL_KILL_RENAME_MATCH='" + root_ + "' '" FS_COMMIT_PROBE "' '" + save_ +
                      "' save_7 a.sav b.sav -gone.sav 2>&1; echo \"exit $?\"");
      const bool killed = out.find("exit 137") != std::string::npos;
      if (!killed) {
        EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
        EXPECT_EQ(tree_of(arr.target), after);
        break;
      }
      kills++;
      fs_host *fs = mount();  // recovery runs here
      fs_host_close(fs);
      const tree_map got = tree_of(arr.target);
      std::string shown;
      for (const auto &[path, what] : got) shown += path + " " + what + "\n";
      EXPECT_TRUE(got == before || got == after) << "killed after rename " << k << ": a mixed save\n" << shown << out;
      outcomes.insert(got == after ? "new" : "old");
      EXPECT_TRUE(arr.intact(a.how, root_)) << k;
    }
    EXPECT_GE(kills, 4) << "the commit's renames were not reached";
    EXPECT_EQ(outcomes, (std::set<std::string>{"new", "old"}));
  }
}

// Something in the way of the save folder: a file where it or the save
// folder above it should be, a link to nothing or to a file. The open fails
// and the log names the thing in the way; nothing of it changes.
TEST_F(FsSave, WhatIsInTheWayOfTheSaveFolderIsNamed) {
  const struct {
    const char *what;
    std::function<void(const std::string &save, const std::string &root)> make;
    std::string in_way;  // relative to the save folder's parent
    std::string said, then;
    int err;
  } cases[] = {
      {"save_7 is a file", [](const std::string &, const std::string &r) { fs_test_write(r, {'x'}); }, "save/save_7",
       " is a file, not a folder: the save can't be opened there; move the file away", "", ENOTDIR},
      {"the save folder is a file",
       [](const std::string &s, const std::string &) {
         fs_test_run("rmdir '" + s + "'");
         fs_test_write(s, {'x'});
       },
       "save", " is a file, not a folder: the save folder ", "", ENOTDIR},
      {"save_7 is a link to nothing",
       [](const std::string &s, const std::string &r) { ASSERT_EQ(symlink((s + "/elsewhere").c_str(), r.c_str()), 0); },
       "save/save_7", " is a link to ", "/save/elsewhere, which is missing: the save can't be opened", ENOENT},
      {"save_7 is a link to a file",
       [](const std::string &s, const std::string &r) {
         fs_test_write(s + "/a-file", {'x'});
         ASSERT_EQ(symlink((s + "/a-file").c_str(), r.c_str()), 0);
       },
       "save/save_7", " is a link to ", "/save/a-file, which is not a folder", ENOTDIR},
      {"save_7 is a loop of links",
       [](const std::string &s, const std::string &r) {
         ASSERT_EQ(symlink((s + "/loop").c_str(), r.c_str()), 0);
         ASSERT_EQ(symlink(r.c_str(), (s + "/loop").c_str()), 0);
       },
       "save/save_7", " is a link to ",
       "/save/loop, which is a loop of links (it leads back to itself): the save can't be opened", ELOOP},
      {"the save folder is a loop of links",
       [](const std::string &s, const std::string &) {
         fs_test_run("rmdir '" + s + "'");
         ASSERT_EQ(symlink(s.c_str(), s.c_str()), 0);
       },
       "save", " is a loop of links (it leads back to itself): the save folder ", "", ELOOP},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs_test_run("rm -rf '" + save_ + "' && mkdir -p '" + save_ + "'");
    c.make(save_, root_);
    const std::string before = fs_test_run("ls -lR --time-style=+ '" + base_ + "'");
    testing::internal::CaptureStderr();
    fs_host *fs = nullptr;
    int err = 0;
    EXPECT_FALSE(fs_host_open("save_7", &fs, &err));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.err);
    EXPECT_NE(log.find("[save] " + base_ + "/" + c.in_way + c.said + (c.then.empty() ? "" : base_ + c.then)),
              std::string::npos)
        << log;
    EXPECT_EQ(fs_test_run("ls -lR --time-style=+ '" + base_ + "'"), before);
  }
}

// Links and pipes the player left inside the save: a linked file's new save
// becomes a file of the save's own, its target untouched; a change through a
// linked folder is refused and named, and what it points to stays; reads go
// through both; a pipe is refused at its open instead of holding the game.
TEST_F(FsSave, LinksAndPipesInsideTheSaveNeverLetAChangeOut) {
  const std::string outside = base_ + "/outside";
  fs_test_run("mkdir -p '" + outside + "/dir'");
  fs_test_write(outside + "/file.bin", {'o', 'u', 't'});
  fs_test_write(outside + "/dir/inner.bin", {'i', 'n'});
  fs_host *fs = mount();
  fs_host_close(fs);
  ASSERT_EQ(symlink((outside + "/file.bin").c_str(), (root_ + "/linked.bin").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/dir").c_str(), (root_ + "/linked-dir").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  const tree_map outside_before = tree_of(outside);
  testing::internal::CaptureStderr();
  fs = mount();
  fs_file *f = nullptr;
  ASSERT_EQ(fs_open_file(fs, "linked-dir/inner.bin", 21, 1, &f), FS_OK);  // a read goes through
  uint64_t got = 0;
  char buf[8] = {};
  EXPECT_EQ(fs_file_read(f, 0, 2, buf, sizeof buf, 0, &got), FS_OK);
  EXPECT_EQ(std::string(buf, got), "in");
  fs_file_close(f);
  EXPECT_EQ(fs_open_file(fs, "pipe", 5, 1, &f), FS_OTHER_FAILURE);
  EXPECT_EQ(write_file(fs, "linked.bin", {'n', 'e', 'w'}), FS_OK);
  EXPECT_EQ(fs_delete_file(fs, "linked-dir/inner.bin", 21), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_create_file(fs, "linked-dir/made.bin", 20, 3), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_rename(fs, "linked.bin", 11, "linked-dir/moved.bin", 21), FS_PATH_NOT_FOUND);
  EXPECT_EQ(write_file(fs, "linked-dir/inner.bin", {'x'}), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_clean_dir_recursive(fs, "linked-dir", 11), FS_PATH_NOT_FOUND);  // a link is no folder to empty
  EXPECT_EQ(fs_commit(fs), FS_OK);
  fs_host_close(fs);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tree_of(outside), outside_before) << log;
  EXPECT_EQ(tree_of(root_)["/linked.bin"], "new");
  EXPECT_EQ(tree_of(root_)["/linked-dir"], "link");
  EXPECT_NE(log.find("[save] refused a change of " + root_ + ".working/linked-dir/inner.bin: " + root_ +
                     ".working/linked-dir on its way is a link"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("/pipe is not a file the game can open"), std::string::npos) << log;
}

// A commit journal in a linked save folder that no commit of ours left: alone
// it is dropped and saving goes on; beside an old tree whose names the save
// holds too, which side is right can't be told, so both stay byte for byte,
// the journal is named, and nothing is committed there.
TEST_F(FsSave, AJournalThatIsNotOursIsNamedAndNothingIsLost) {
  const struct {
    const char *what;
    bool collides;
  } cases[] = {{"a journal alone", false}, {"a journal with an old tree that collides", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs_test_run("rm -rf '" + save_ + "' '" + base_ + "/players-folder'");
    fs_save_reset_for_test();
    arranged_save arr;
    ASSERT_TRUE(arr.make(LINK_HERE, base_, save_, root_));
    fs_test_write(arr.target + "/slot.sav", {'m', 'i', 'n', 'e'});
    fs_test_write(arr.target + "/.vell-commit", {'a', 's', 'i', 'd', 'e', '\n'});
    if (c.collides) {
      fs_test_run("mkdir -p '" + arr.target + "/.vell-old'");
      fs_test_write(arr.target + "/.vell-old/slot.sav", {'o', 'l', 'd'});
    }
    const tree_map before = tree_of(arr.target);
    testing::internal::CaptureStderr();
    fs_host *fs = mount();
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(write_file(fs, "slot.sav", {'n', 'e', 'w'}), FS_OK);
    const uint32_t rc = fs_commit(fs);
    fs_host_close(fs);
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.collides) {
      EXPECT_NE(rc, FS_OK);
      EXPECT_TRUE(tree_of(arr.target) == before) << "a file of the player's changed";
      EXPECT_NE(log.find("[save] could not settle the interrupted commit of " + root_ + " (File exists): its files "
                         "stay as they are and nothing is committed there; move " + root_ + "/.vell-commit away"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(rc, FS_OK) << log;
      EXPECT_EQ(tree_of(arr.target), (tree_map{{"/slot.sav", "new"}})) << log;
    }
  }
}

// A folder inside the save that the player mounted a disk on: a commit would
// take the mount along into the tree it drops, or fail on it halfway through
// its moves, so every commit fails before its first step with a line that
// names the mount and what to do. The committed save and the mounted disk
// keep every byte; once the player unmounts it the next commit goes through,
// and nothing of what the mount held ends up in the save.
TEST_F(FsSave, AMountInsideTheSaveFolderIsNamedAndNeverMoved) {
  NEED_ROOT_FOR_MOUNTS();
  const struct {
    const char *what;
    bool plain;    // else arranged as `how` says
    arranged how;
    const char *at;  // the mounted folder in the save
  } cases[] = {
      {"a plain save folder, the mount at its top", true, LINK_HERE, "mnt"},
      {"a plain save folder, the mount deeper down", true, LINK_HERE, "deep/er/mnt"},
      {"a linked save folder", false, LINK_HERE, "mnt"},
      {"a save folder that is a mount of its own", false, TMPFS_MOUNT, "deep/mnt"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs_test_run("rm -rf '" + save_ + "' '" + base_ + "/players-folder'");
    fs_save_reset_for_test();
    g_menu_calls = 0;
    arranged_save arr;
    if (c.plain) {
      fs_test_run("mkdir -p '" + root_ + "'");
      arr.target = root_;
    } else {
      ASSERT_TRUE(arr.make(c.how, base_, save_, root_)) << strerror(errno);
    }
    const std::string at = arr.target + "/" + c.at;
    fs_test_write(arr.target + "/a.sav", {'o', 'l', 'd'});
    fs_test_run("mkdir -p '" + at + "'");
    fs_test_write(at + "/beneath", {'b'});  // what the mount covers
    tree_map unmounted = tree_of(arr.target);
    small_fs disk(at, "size=1m");
    ASSERT_TRUE(disk.mounted) << strerror(errno);
    fs_test_run("mkdir -p '" + at + "/photos'");
    fs_test_write(at + "/photos/one.png", fs_test_bytes(40000, 61));
    fs_test_write(at + "/notes.txt", {'m', 'i', 'n', 'e'});
    const tree_map disk_before = tree_of(at), save_before = tree_of(arr.target);

    testing::internal::CaptureStderr();
    fs_host *fs = mount();
    ASSERT_NE(fs, nullptr);
    for (int round = 0; round < 2; round++) {
      EXPECT_EQ(write_file(fs, "a.sav", {'n', 'e', 'w'}), FS_OK);
      EXPECT_NE(fs_commit(fs), FS_OK) << "round " << round;
    }
    std::string log = testing::internal::GetCapturedStderr();
    const std::string said =
        "[save] SAVE FAILED: " + root_ + "/" + c.at + " is a mount point: unmount it, then save again\n";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_NE(log.find(said, log.find(said) + 1), std::string::npos) << "every commit says it: " << log;
    EXPECT_EQ(g_menu_calls.load(), 1);
    struct statx sx;
    EXPECT_TRUE(statx(AT_FDCWD, at.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 &&
                (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        << "the mount moved";
    EXPECT_EQ(tree_of(at), disk_before);
    EXPECT_EQ(tree_of(arr.target), save_before);

    ASSERT_EQ(umount2(at.c_str(), 0), 0) << strerror(errno);
    disk.mounted = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_file(fs, "a.sav", {'n', 'e', 'w'}), FS_OK);
    EXPECT_EQ(fs_commit(fs), FS_OK);
    fs_host_close(fs);
    fs = mount();
    fs_host_close(fs);
    log = testing::internal::GetCapturedStderr();
    unmounted["/a.sav"] = "new";
    EXPECT_EQ(tree_of(arr.target), unmounted) << log;
    EXPECT_EQ(log.find("SAVE FAILED"), std::string::npos) << log;
    EXPECT_EQ(log.find("refusing to remove"), std::string::npos) << log;
    EXPECT_EQ(fs_test_run("ls -A '" + save_ + "'"), "save_7\n") << "nothing beside the save folder";
  }
}

// One file of the save bind-mounted from elsewhere (the player's own file
// shown inside the save): a commit names it and moves or removes nothing,
// and the player's file keeps its bytes.
TEST_F(FsSave, AFileBindMountedInTheSaveIsNamedAndNeverMoved) {
  NEED_ROOT_FOR_MOUNTS();
  fs_save_reset_for_test();
  g_menu_calls = 0;
  fs_test_run("mkdir -p '" + root_ + "/deep' '" + base_ + "/players-folder'");
  fs_test_write(root_ + "/a.sav", {'o', 'l', 'd'});
  const std::string at = root_ + "/deep/shown.txt", own = base_ + "/players-folder/own.txt";
  fs_test_write(at, {'u', 'n', 'd', 'e', 'r'});
  fs_test_write(own, {'m', 'i', 'n', 'e'});
  ASSERT_EQ(::mount(own.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  test_unmount unmount_at_end{at};
  const tree_map save_before = tree_of(root_);

  testing::internal::CaptureStderr();
  fs_host *fs = mount();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(write_file(fs, "a.sav", {'n', 'e', 'w'}), FS_OK);
  EXPECT_NE(fs_commit(fs), FS_OK);
  fs_host_close(fs);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[save] SAVE FAILED: " + at + " is a mount point: unmount it, then save again\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(tree_of(root_), save_before);
  struct statx sx;
  EXPECT_TRUE(statx(AT_FDCWD, at.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 &&
              (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
      << "the mount moved";
  EXPECT_EQ(fs_test_read(own), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
}

// A commit inside a save folder the player arranged, killed before each of
// the moves that put its entries aside and its new ones in place (a kill
// that strace injects at each renameat2 in turn): once the journal says the
// new entries are going in, the next mount finishes the commit, so the save
// holds every new file, the old tree is gone, and a file the commit did not
// change is there once.
TEST_F(FsSave, ACommitInsideAnArrangedFolderKilledAtEachMoveIsFinished) {
  for (const arrangement &a : kArrangements) {
    SCOPED_TRACE(a.what);
    if (a.how != LINK_HERE && geteuid() != 0) continue;  // the case above says it
    bool partly_in = false;
    int kills = 0;
    for (int n = 1; n < 40; n++) {
      fs_test_run("rm -rf '" + save_ + "' '" + base_ + "/players-folder'");
      fs_save_reset_for_test();
      arranged_save arr;
      ASSERT_TRUE(arr.make(a.how, base_, save_, root_)) << strerror(errno);
      fs_test_write(arr.target + "/kept.sav", {'o', 'l', 'd'});
      fs_test_run("mkdir -p '" + arr.target + "/keep'");
      fs_test_write(arr.target + "/keep/k", {'k'});
      const tree_map before = tree_of(arr.target);
      tree_map after = before;
      after["/n1.sav"] = after["/n2.sav"] = after["/n3.sav"] = "saved";
      const std::string out =
          fs_test_run("cd '" + base_ + "' && strace -f -qq -o /dev/null -e trace=renameat2 " +
                      "-e inject=renameat2:signal=KILL:when=" + std::to_string(n) + " '" FS_COMMIT_PROBE "' '" +
                      save_ + "' save_7 n1.sav n2.sav n3.sav 2>&1; echo \"exit $?\"");
      if (out.find("exit 0") != std::string::npos) {
        EXPECT_EQ(tree_of(arr.target), after);
        break;
      }
      ASSERT_NE(out.find("exit 137"), std::string::npos) << out;
      kills++;
      std::string journal;
      for (uint8_t ch : fs_test_read(arr.target + "/.vell-commit")) journal += char(ch);
      // Some of the new files in place, the others still in the working tree.
      const bool partly = journal == "in\n" && fs_test_exists(arr.target + "/n1.sav") &&
                          fs_test_exists(arr.target + "/.vell-working/n2.sav");
      partly_in = partly_in || partly;
      fs_host *fs = mount();  // recovery runs here
      fs_host_close(fs);
      const tree_map got = tree_of(arr.target);
      std::string shown;
      for (const auto &[path, what] : got) shown += path + " " + what + "\n";
      if (journal == "in\n") EXPECT_EQ(got, after) << "killed before move " << n << "\n" << shown << out;
      else EXPECT_TRUE(got == before || got == after) << "killed before move " << n << "\n" << shown << out;
      EXPECT_TRUE(arr.intact(a.how, root_)) << n;
    }
    EXPECT_GE(kills, 4) << "the commit's moves were not reached";
    EXPECT_TRUE(partly_in) << "no kill fell between the moves of the new files";
  }
}
