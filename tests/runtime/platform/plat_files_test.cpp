// Careful file operations on a real file system: removing trees full of
// links that point outside, mounts inside a tree refused before anything
// goes, positional transfers, resolved paths and the cloud-sync test.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/plat_files.h"
#include "plat_test_util.h"
#include "support/test_mount.h"

using namespace plat_t;

namespace {

void make_dir(const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }
void make_link(const std::string &target, const std::string &p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p; }

// outside/ with a file and a folder that links inside the tree point at.
struct Outside {
  Scratch s{"outside"};
  Outside() {
    spit(s / "file.txt", "keep me\n");
    mkdir((s / "dir").c_str(), 0755);
    spit(s / "dir/inner.txt", "keep me too\n");
  }
  void expect_intact() const {
    EXPECT_EQ(slurp(s / "file.txt"), "keep me\n");
    EXPECT_EQ(slurp(s / "dir/inner.txt"), "keep me too\n");
  }
};

}  // namespace

TEST(PlatRemoveTree, LinksToOutsideAreRemovedNeverFollowed) {
  Outside out;
  Scratch s("tree");
  std::string t = s / "tree";
  make_dir(t);
  spit(t + "/a.txt", "a");
  make_dir(t + "/sub");
  make_dir(t + "/sub/deep");
  spit(t + "/sub/deep/c.txt", "c");
  make_link(out.s / "file.txt", t + "/link_file");
  make_link(out.s / "dir", t + "/link_dir");
  make_link("../../../" + out.s.dir.substr(out.s.dir.rfind('/') + 1), t + "/sub/deep/link_up");
  make_link(out.s.dir, t + "/sub/link_outside");
  make_link(t + "/nowhere", t + "/dangling");
  ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0);
  make_dir(t + "/locked");
  spit(t + "/locked/x.txt", "x");
  chmod((t + "/locked").c_str(), 0);  // as a read-only folder: cleared first
  // The outside file is reachable through a hard link too; removing the
  // link must not change its contents.
  ASSERT_EQ(link((out.s / "file.txt").c_str(), (t + "/hard").c_str()), 0);

  EXPECT_TRUE(plat_remove_tree((t + "/").c_str()));
  EXPECT_FALSE(exists(t));
  out.expect_intact();
}

TEST(PlatRemoveTree, SingleEntriesAndFailures) {
  Outside out;
  Scratch s("single");
  make_link(out.s / "dir", s / "dirlink");
  EXPECT_TRUE(plat_remove_tree((s / "dirlink").c_str()));  // the link itself goes
  EXPECT_FALSE(exists(s / "dirlink"));
  spit(s / "f", "x");
  EXPECT_TRUE(plat_remove_tree((s / "f").c_str()));
  EXPECT_FALSE(exists(s / "f"));
  out.expect_intact();

  spit(s / "file", "x");
  std::string long_path = s.dir + "/" + std::string(1100, 'n');
  const std::string bad[] = {"", s / "missing", s / "file/under", long_path};
  for (const std::string &p : bad) EXPECT_FALSE(plat_remove_tree(p.c_str())) << p;
  EXPECT_TRUE(exists(s / "file"));
}

TEST(PlatRemoveTree, DotsAfterALinkNameTheLinkNotItsTarget) {
  Outside out;
  Scratch s("dots");
  make_dir(s / "real");
  make_dir(s / "real/sub");
  spit(s / "real/sub/x.txt", "x");
  // "link/." and "link/sub/.." name the link by their text; through the
  // link they would name the outside folder.
  const char *const forms[] = {"/dirlink/.", "/dirlink/sub/..", "/dirlink/./"};
  for (const char *form : forms) {
    SCOPED_TRACE(form);
    make_link(out.s / "dir", s / "dirlink");
    EXPECT_TRUE(plat_remove_tree((s.dir + form).c_str()));
    EXPECT_FALSE(exists(s / "dirlink"));
    out.expect_intact();
  }
  // Dots after a real folder still name that folder.
  EXPECT_TRUE(plat_remove_tree((s / "real/sub/..").c_str()));
  EXPECT_FALSE(exists(s / "real"));
  EXPECT_FALSE(plat_remove_tree("/."));
  EXPECT_FALSE(plat_remove_tree("/.."));
}

namespace {

// Every path below a folder with its kind and bytes, links as their text,
// without following any.
std::string snapshot(const std::string &dir) {
  std::string out;
  std::vector<std::string> rows;
  std::function<void(const std::string &, const std::string &)> walk = [&](const std::string &p, const std::string &rel) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      char t[4096];
      ssize_t n = readlink(p.c_str(), t, sizeof t);
      rows.push_back(rel + " -> " + std::string(t, n > 0 ? size_t(n) : 0));
    } else if (S_ISDIR(st.st_mode)) {
      rows.push_back(rel + "/");
      if (DIR *d = opendir(p.c_str())) {
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
          if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
        for (const std::string &n : names) walk(p + "/" + n, rel + "/" + n);
      }
    } else {
      rows.push_back(rel + " = " + slurp(p));
    }
  };
  walk(dir, "");
  std::sort(rows.begin(), rows.end());
  for (const std::string &r : rows) out += r + "\n";
  return out;
}

}  // namespace

// A mount point anywhere in a tree, the top included, whether a bind mount of
// a folder on the same disk or another file system: the removal is refused
// with its path before anything goes, and the tree and the mounted files stay
// byte for byte.
TEST(PlatRemoveTree, AMountInsideRefusesTheWholeRemovalByName) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root (CI runs as root)";
  struct Case {
    const char *what;
    const char *at;  // where the mount goes, below the tree
    bool tmpfs;      // else a bind mount of the outside folder
    bool file = false;  // a bind mount of the outside file onto a file
  };
  const Case cases[] = {
      {"a bind mount deep inside", "/sub/deep/mnt", false},
      {"another file system inside", "/sub/mnt", true},
      {"a bind mount on the top itself", "", false},
      {"another file system on the top itself", "", true},
      {"one file bind-mounted deep inside", "/sub/deep/mounted.txt", false, true},
      {"one file bind-mounted at the top", "/mounted.txt", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Outside out;
    Scratch s("mount");
    const std::string t = s / "tree";
    make_dir(t);
    make_dir(t + "/sub");
    make_dir(t + "/sub/deep");
    spit(t + "/a.txt", "a");
    spit(t + "/sub/b.txt", "b");
    make_link(out.s / "dir", t + "/sub/link");
    const std::string at = t + c.at;
    if (c.file)
      spit(at, "under the mount");
    else if (*c.at)
      make_dir(at);
    const std::string source = c.file ? out.s / "file.txt" : out.s.dir;
    const int r = c.tmpfs ? mount("vell-test", at.c_str(), "tmpfs", 0, "size=1m")
                          : mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
    ASSERT_EQ(r, 0) << strerror(errno);
    test_unmount unmount_at_end{at};
    if (c.tmpfs) spit(at + "/on-the-other-disk.txt", "kept");
    const std::string before = snapshot(t), outside = snapshot(out.s.dir);

    std::string found;
    EXPECT_TRUE(plat_tree_mount(t.c_str(), &found));
    EXPECT_EQ(found, at);
    testing::internal::CaptureStderr();
    const bool ok = plat_remove_tree(t.c_str());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("[plat] refusing to remove " + t + ": " + at + " is a mount point"), std::string::npos) << log;
    EXPECT_EQ(snapshot(t), before) << "something was removed";
    EXPECT_EQ(snapshot(out.s.dir), outside);
    out.expect_intact();
  }
}

TEST(PlatRemoveTree, NoMountFoundInPlainTreesFilesAndLinks) {
  Outside out;
  Scratch s("nomount");
  make_dir(s / "tree");
  make_dir(s / "tree/sub");
  spit(s / "tree/sub/x", "x");
  make_link(out.s / "dir", s / "tree/sub/link");  // a link to a folder is never looked into
  make_link(out.s / "dir", s / "dirlink");
  spit(s / "file", "f");
  std::string found = "stale";
  for (const std::string &p : {s / "tree", s / "dirlink", s / "file", s / "missing"}) {
    EXPECT_FALSE(plat_tree_mount(p.c_str(), &found)) << p;
    EXPECT_EQ(found, "") << p;
  }
}

TEST(PlatFiles, PositionalReadAndWrite) {
  Scratch s("pio");
  std::string p = s / "f";
  int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat_pwrite(fd, "0123456789", 10, 5), 10);
  char buf[32] = {};
  EXPECT_EQ(plat_pread(fd, buf, 4, 7), 4);
  EXPECT_EQ(std::string(buf, 4), "2345");
  EXPECT_EQ(plat_pread(fd, buf, sizeof buf, 12), 3);  // stops at the end
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(plat_pread(fd, buf, sizeof buf, 15), 0);  // at the end
  EXPECT_EQ(plat_pread(fd, buf, 0, 0), 0);
  EXPECT_EQ(slurp(p), std::string(5, '\0') + "0123456789");
  close(fd);
  EXPECT_EQ(plat_pread(fd, buf, 4, 0), -1);
  EXPECT_EQ(plat_pwrite(fd, "x", 1, 0), -1);
  int ro = open(p.c_str(), O_RDONLY);
  EXPECT_EQ(plat_pwrite(ro, "x", 1, 0), -1);
  close(ro);
}

TEST(PlatFiles, FinalPathAndCloudSync) {
  Scratch s("final");
  char real[1024];
  ASSERT_TRUE(final_path(s.dir.c_str(), real, sizeof real));
  std::string root = real;  // the scratch folder with links resolved
  make_dir(s / "sync");
  make_dir(s / "sync/games");
  make_dir(s / "syncX");
  make_link(s / "sync/games", s / "via_link");

  char out[1024];
  ASSERT_TRUE(final_path((s / "via_link/").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), root + "/sync/games");
  ASSERT_TRUE(final_path((s / "not-there").c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), s / "not-there");
  EXPECT_FALSE(final_path(s.dir.c_str(), out, 4));

  unsetenv("OneDriveConsumer");
  unsetenv("OneDriveCommercial");
  unsetenv("OneDrive");
  EXPECT_EQ(plat_cloud_synced((s / "sync/games").c_str()), nullptr);
  setenv("OneDriveCommercial", (s / "sync").c_str(), 1);
  struct Case {
    std::string path;
    bool synced;
  } cases[] = {
      {s / "sync", true},
      {s / "sync/games", true},
      {s / "via_link", true},  // resolved first
      {s / "syncX", false},    // a prefix, not a folder boundary
      {s.dir, false},
  };
  for (const Case &c : cases) {
    const char *r = plat_cloud_synced(c.path.c_str());
    if (c.synced)
      EXPECT_STREQ(r, "OneDrive") << c.path;
    else
      EXPECT_EQ(r, nullptr) << c.path;
  }
  unsetenv("OneDriveCommercial");
}

TEST(PlatFiles, LinkOrCopyAndReplace) {
  Scratch s("link");
  spit(s / "a", "content");
  ASSERT_TRUE(plat_link_or_copy((s / "a").c_str(), (s / "b").c_str()));
  struct stat x, y;
  stat((s / "a").c_str(), &x);
  stat((s / "b").c_str(), &y);
  EXPECT_EQ(x.st_ino, y.st_ino);
  EXPECT_FALSE(plat_link_or_copy((s / "a").c_str(), (s / "b").c_str()));  // exists

  spit(s / "c", "old");
  EXPECT_FALSE(plat_copy_file((s / "a").c_str(), (s / "c").c_str(), false));
  EXPECT_EQ(slurp(s / "c"), "old");
  EXPECT_TRUE(plat_copy_file((s / "a").c_str(), (s / "c").c_str(), true));
  EXPECT_EQ(slurp(s / "c"), "content");
  EXPECT_FALSE(exists(s / "c.copying"));
  // A destination that cannot be written loses nothing of the source.
  EXPECT_FALSE(plat_copy_file((s / "a").c_str(), (s / "a/x").c_str(), true));
  EXPECT_EQ(slurp(s / "a"), "content");
  // A copy that fails once the new file exists (a folder opens, but does not
  // read) leaves no partial file, and a replaced file keeps its old bytes.
  mkdir((s / "dir").c_str(), 0755);
  EXPECT_FALSE(plat_copy_file((s / "dir").c_str(), (s / "d").c_str(), false));
  EXPECT_FALSE(exists(s / "d"));
  EXPECT_FALSE(plat_copy_file((s / "dir").c_str(), (s / "c").c_str(), true));
  EXPECT_EQ(slurp(s / "c"), "content");
  EXPECT_FALSE(exists(s / "c.copying"));

  EXPECT_TRUE(plat_replace_file((s / "c").c_str(), (s / "b").c_str()));
  EXPECT_EQ(slurp(s / "b"), "content");
  EXPECT_FALSE(exists(s / "c"));
  EXPECT_EQ(slurp(s / "a"), "content");
}
