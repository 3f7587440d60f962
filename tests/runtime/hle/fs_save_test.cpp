// Save data through the host file systems: path rules, working copies and
// commits, recovery at mount, crash consistency with real processes killed
// by SIGKILL, and write failures forced with a file-size limit.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hle/hle_fs_save.h"
#include "rt_hitch.h"
#include "runtime/hle/fs_test_util.h"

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
  EXPECT_TRUE(fs_test_exists(root_ + "/moved"));
  fs_host_close(fs);
}

TEST_F(FsSave, CommandsMapHostErrors) {
  fs_host *fs = mount();
  EXPECT_EQ(fs_create_file(fs, "f", 2, 100), FS_OK);
  EXPECT_EQ(fs_test_read(root_ + "/f").size(), 100u);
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
  EXPECT_FALSE(fs_test_exists(root_ + "/nothing.pending"));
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
  ASSERT_EQ(symlink(base_.c_str(), (root_ + "/tree/sub/link").c_str()), 0);
  EXPECT_EQ(fs_clean_dir_recursive(fs, "tree", 5), FS_OK);
  EXPECT_TRUE(fs_test_exists(root_ + "/tree"));
  EXPECT_FALSE(fs_test_exists(root_ + "/tree/sub"));
  ASSERT_EQ(symlink(base_.c_str(), (root_ + "/tree/link").c_str()), 0);
  EXPECT_EQ(fs_delete_dir_recursive(fs, "tree", 5), FS_OK);
  EXPECT_FALSE(fs_test_exists(root_ + "/tree"));
  EXPECT_EQ(fs_test_read(base_ + "/precious"), std::vector<uint8_t>{42});
  EXPECT_EQ(fs_delete_dir_recursive(fs, "tree", 5), FS_PATH_NOT_FOUND);
  // Emptying a link empties nothing: the folder it names keeps its entries.
  fs_test_run("mkdir -p '" + base_ + "/elsewhere/inner'");
  fs_test_write(base_ + "/elsewhere/inner/x", {7});
  ASSERT_EQ(symlink((base_ + "/elsewhere").c_str(), (root_ + "/dirlink").c_str()), 0);
  EXPECT_EQ(fs_clean_dir_recursive(fs, "dirlink", 8), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_test_read(base_ + "/elsewhere/inner/x"), std::vector<uint8_t>{7});
  EXPECT_EQ(fs_clean_dir_recursive(fs, "missing", 8), FS_PATH_NOT_FOUND);
  EXPECT_EQ(fs_clean_dir_recursive(fs, "", 1), FS_OK);  // the root itself
  EXPECT_FALSE(fs_test_exists(root_ + "/d"));
  EXPECT_TRUE(fs_test_exists(root_));
  fs_host_close(fs);
}

TEST_F(FsSave, WritesReachTheSaveOnlyAtCommit) {
  const auto old_bytes = fs_test_bytes(5000, 1), new_bytes = fs_test_bytes(70000, 2);
  seed("data.bin", old_bytes);
  const std::string saved = root_ + "/data.bin";
  const std::string old_sum = fs_test_sha256(saved);
  fs_host *fs = mount();
  ASSERT_EQ(write_file(fs, "data.bin", new_bytes), FS_OK);
  EXPECT_EQ(fs_test_sha256(saved), old_sum);
  EXPECT_EQ(fs_test_read(saved + ".pending"), new_bytes);

  // A read open sees the working copy; a second write open shares it.
  fs_file *f = nullptr;
  ASSERT_EQ(fs_open_file(fs, "/data.bin", 10, 1, &f), FS_OK);
  std::vector<uint8_t> back(new_bytes.size() + 10);
  uint64_t done = 0;
  EXPECT_EQ(fs_file_read(f, 0, int64_t(back.size()), back.data(), back.size(), 0, &done), FS_OK);
  back.resize(done);
  EXPECT_EQ(back, new_bytes);
  fs_file_close(f);
  ASSERT_EQ(fs_open_file(fs, "data.bin", 9, 2, &f), FS_OK);
  EXPECT_EQ(f->working, 0);
  fs_file_close(f);
  EXPECT_EQ(fs->staged_count, 1);

  fs_commit(fs);
  EXPECT_EQ(g_hitches.load(), 1);
  EXPECT_EQ(fs->staged_count, 0);
  EXPECT_EQ(fs_test_read(saved), new_bytes);
  EXPECT_FALSE(fs_test_exists(saved + ".pending"));
  fs_commit(fs); // nothing staged: no hitch
  EXPECT_EQ(g_hitches.load(), 1);
  EXPECT_EQ(g_menu_calls.load(), 0);

  // sdcard files are written in place.
  fs_host *sd = mount("sdcard");
  EXPECT_FALSE(sd->is_save);
  ASSERT_EQ(fs_create_file(sd, "log", 4, 0), FS_OK);
  ASSERT_EQ(write_file(sd, "log", {7, 7}), FS_OK);
  EXPECT_EQ(fs_test_read(save_ + "/sdcard/log"), (std::vector<uint8_t>{7, 7}));
  EXPECT_FALSE(fs_test_exists(save_ + "/sdcard/log.pending"));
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
  EXPECT_EQ(fs_test_read(saved), new_bytes);
}

TEST_F(FsSave, MountRecoversAnInterruptedSession) {
  fs_host *fs = mount();
  fs_host_close(fs);
  struct { const char *name; std::vector<uint8_t> bytes; } files[] = {
      {"a", {1}}, {"a.pending", {2}},                    // uncommitted: dropped
      {"b", {3}}, {"b.flagsx.pending", {4}},             // data moved, sidecar not: finished
      {"c", {5}}, {"c.pending", {6}}, {"c.flagsx.pending", {7}}, // never committed: both dropped
      {".pending", {8}},                                 // too short to be a working copy
  };
  for (auto &f : files) fs_test_write(root_ + "/" + f.name, f.bytes);
  fs = mount();
  struct { const char *name; bool present; std::vector<uint8_t> bytes; } expect[] = {
      {"a", true, {1}},  {"a.pending", false, {}},        {"b", true, {3}},
      {"b.flagsx", true, {4}}, {"b.flagsx.pending", false, {}}, {"c", true, {5}},
      {"c.pending", false, {}}, {"c.flagsx.pending", false, {}}, {".pending", true, {8}},
  };
  for (auto &e : expect) {
    EXPECT_EQ(fs_test_exists(root_ + "/" + e.name), e.present) << e.name;
    if (e.present) EXPECT_EQ(fs_test_read(root_ + "/" + e.name), e.bytes) << e.name;
  }

  // A second mount of a live save leaves the first one's working copies alone.
  fs_test_write(root_ + "/d", {1});
  ASSERT_EQ(write_file(fs, "d", {2, 2}), FS_OK);
  fs_host *again = mount();
  EXPECT_TRUE(fs_test_exists(root_ + "/d.pending"));
  fs_host_close(again);
  fs_commit(fs);
  EXPECT_EQ(fs_test_read(root_ + "/d"), (std::vector<uint8_t>{2, 2}));
  fs_host_close(fs);

  // A folder where the save folder should be ends the mount with its errno.
  fs_test_write(save_ + "/save_8", {0});
  fs_host *bad = nullptr;
  int err = 0;
  EXPECT_FALSE(fs_host_open("save_8", &bad, &err));
  EXPECT_EQ(fs_result_of_errno(err), FS_PATH_NOT_FOUND);
  EXPECT_EQ(bad, nullptr);
}

TEST_F(FsSave, CommitMovesTheFlagsSidecarWithItsFile) {
  fs_host *fs = mount();
  fs_host_close(fs);
  const std::string f = root_ + "/x";
  fs_test_write(f, {1});
  fs_test_write(f + ".pending", {2});
  fs_test_write(f + ".flagsx.pending", {3});
  EXPECT_TRUE(fs_commit_file(f.c_str()));
  EXPECT_EQ(fs_test_read(f), std::vector<uint8_t>{2});
  EXPECT_EQ(fs_test_read(f + ".flagsx"), std::vector<uint8_t>{3});
  EXPECT_FALSE(fs_test_exists(f + ".pending"));
  EXPECT_FALSE(fs_test_exists(f + ".flagsx.pending"));
  EXPECT_FALSE(fs_commit_file(f.c_str())); // nothing left to commit
  EXPECT_EQ(fs_test_read(f), std::vector<uint8_t>{2});
}

TEST_F(FsSave, AWorkingCopyThatCannotBeMadeGoesToAScratchCopy) {
  const auto old_bytes = fs_test_bytes(3000, 3);
  seed("s", old_bytes);
  // A folder where the working copy should be: it can't be created.
  ASSERT_EQ(mkdir((root_ + "/s.pending").c_str(), 0755), 0);
  const std::string sum = fs_test_sha256(root_ + "/s");
  fs_host *fs = mount();
  fs_file *f = nullptr;
  ASSERT_EQ(fs_open_file(fs, "s", 2, 3, &f), FS_OK);
  EXPECT_TRUE(f->scratch);
  EXPECT_EQ(std::string(f->name), root_ + "/s (scratch copy)");
  EXPECT_EQ(g_menu_calls.load(), 1);
  EXPECT_EQ(g_menu_root, root_);
  // The scratch copy starts as the saved file and takes writes.
  uint8_t head[4], data[4] = {9, 9, 9, 9};
  uint64_t done = 0;
  EXPECT_EQ(fs_file_read(f, 0, 4, head, 4, 0, &done), FS_OK);
  EXPECT_EQ(0, memcmp(head, old_bytes.data(), 4));
  EXPECT_EQ(fs_file_write(f, 0, 4, data, 4, 0), FS_OK);
  EXPECT_EQ(fs_file_read(f, 0, 4, head, 4, 0, &done), FS_OK);
  EXPECT_EQ(0, memcmp(head, data, 4));
  fs_file_close(f);
  EXPECT_EQ(fs->staged_count, 0);
  fs_commit(fs);
  EXPECT_EQ(fs_test_sha256(root_ + "/s"), sum);

  // Past 16 working copies: scratch copies too, and the notice stays single.
  for (int i = 0; i < FS_MAX_WORKING + 1; i++) {
    std::string name = "n" + std::to_string(i);
    fs_test_write(root_ + "/" + name, {uint8_t(i)});
    ASSERT_EQ(fs_open_file(fs, name.c_str(), name.size() + 1, 2, &f), FS_OK);
    EXPECT_EQ(bool(f->scratch), i == FS_MAX_WORKING) << i;
    fs_file_close(f);
  }
  EXPECT_EQ(g_menu_calls.load(), 1);
  fs_host_close(fs);
}

TEST_F(FsSave, DirectoryReadsFitTheBuffer) {
  fs_host *fs = mount();
  ASSERT_EQ(fs_create_dir(fs, "d", 2), FS_OK);
  ASSERT_EQ(fs_create_dir(fs, "d/sub", 6), FS_OK);
  ASSERT_EQ(fs_create_file(fs, "d/one", 6, 11), FS_OK);
  ASSERT_EQ(fs_create_file(fs, "d/two", 6, 22), FS_OK);
  std::string long_name(800, 'L');
  fs_test_write(root_ + "/d/" + long_name.substr(0, 250), {1});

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
  ASSERT_TRUE(fs_test_exists(saved + ".pending"));
  kill(c.pid, SIGKILL);
  int st = wait_status(c.pid);
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

  fs_host *fs = mount();
  EXPECT_FALSE(fs_test_exists(saved + ".pending"));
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
    EXPECT_FALSE(fs_test_exists(saved + ".pending"));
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
    if (fs_open_file(fs, "limit.sav", 10, 2, &f) != FS_OK || f->working != 0) _exit(4);
    const auto big = fs_test_bytes(100000, 7);
    // The game sees success; the working copy is marked failed.
    if (fs_file_write(f, 0, int64_t(big.size()), big.data(), big.size(), 0) != FS_OK) _exit(5);
    if (!fs->working_failed[0]) _exit(6);
    if (fs_file_write(f, 70000, 10, big.data(), 10, 0) != FS_OK) _exit(7);
    if (fs_file_set_size(f, 200000) != FS_OK) _exit(8);
    fs_file_close(f);
    fs_commit(fs);
    if (fs->staged_count != 0) _exit(9);
    _exit(10 + g_menu_calls.load());
  });
  close(c.ready);
  int st = wait_status(c.pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 11) << "10 + the number of notices";
  EXPECT_EQ(fs_test_sha256(saved), sum);
  EXPECT_FALSE(fs_test_exists(saved + ".pending"));
  std::string text;
  for (uint8_t ch : fs_test_read(log)) text += char(ch);
  EXPECT_NE(text.find("[save] SAVE FAILED: write " + saved + " (File too large)"), std::string::npos) << text;
  EXPECT_NE(text.find("[save] SAVE FAILED: resize " + saved), std::string::npos) << text;
  EXPECT_NE(text.find("[save] SAVE FAILED: dropped the failed save " + saved +
                      " (earlier error) - not saved, the last committed save is kept"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("[save] committed"), std::string::npos) << text;
}

} // namespace

// What a killed process cannot show: that the data reach the disk before a
// rename makes them the save, and that the renames reach it before the
// commit returns. The commit of a real process is traced with strace.
TEST_F(FsSave, CommitFlushesTheDataBeforeTheRenamesAndTheRenamesBeforeItReturns) {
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
  // A flush covers a working copy when it is of the whole file system or of
  // that file; it covers the folder when it is of the file system or the folder.
  auto whole = [](const std::string &c) {
    return c.find(" syncfs(") != std::string::npos || c.find(" sync(") != std::string::npos;
  };
  auto flush_of = [](const std::string &c, const std::string &path) {
    return (c.find(" fsync(") != std::string::npos || c.find(" fdatasync(") != std::string::npos) &&
           c.find("<" + path + ">") != std::string::npos;
  };
  int renames = 0;
  size_t last_rename = 0;
  for (size_t i = 0; i < calls.size(); i++) {
    const std::string &c = calls[i];
    if (c.find("rename") == std::string::npos || c.find(".pending\"") == std::string::npos) continue;
    renames++;
    last_rename = i;
    const size_t q = c.find('"');
    const std::string from = c.substr(q + 1, c.find('"', q + 1) - q - 1);
    const std::string abs = from[0] == '/' ? from : base_ + "/" + from;
    bool flushed = false;
    for (size_t k = 0; k < i; k++) flushed = flushed || whole(calls[k]) || flush_of(calls[k], abs);
    EXPECT_TRUE(flushed) << "renamed before its data reached the disk: " << c;
  }
  EXPECT_EQ(renames, 3) << fs_test_run("cat '" + trace + "'");
  bool folder_flushed = false;
  for (size_t k = last_rename + 1; k < calls.size(); k++)
    folder_flushed = folder_flushed || whole(calls[k]) || flush_of(calls[k], root_);
  EXPECT_TRUE(folder_flushed) << "the commit returned before its renames reached the disk";
}

// CreateFile with a size leaves a hole; opening it for writing must not
// write that many zeros into the working copy, and the save still reads
// back as the zeros plus what the game wrote.
TEST_F(FsSave, ANewFileIsStagedWithoutCopyingItsZeros) {
  fs_host *fs = mount();
  const char *path = "big.sav";
  const size_t size = 64 << 20;
  ASSERT_EQ(fs_create_file(fs, path, strlen(path) + 1, size), FS_OK);
  fs_file *f = nullptr;
  ASSERT_EQ(fs_open_file(fs, path, strlen(path) + 1, 3, &f), FS_OK);
  struct stat st;
  ASSERT_EQ(stat((root_ + "/big.sav.pending").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), size);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20) << "the zeros were written out";
  ASSERT_EQ(fs_file_write(f, int64_t(size) - 3, 3, "end", 3, 0), FS_OK);
  fs_file_close(f);
  fs_commit(fs);
  const std::vector<uint8_t> bytes = fs_test_read(root_ + "/big.sav");
  ASSERT_EQ(bytes.size(), size);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end() - 3, 0), ptrdiff_t(size - 3));
  EXPECT_EQ(std::string(bytes.end() - 3, bytes.end()), "end");
  fs_host_close(fs);
}
