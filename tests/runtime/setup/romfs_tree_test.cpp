// The game-file tree: scan order, what is left out, byte counts, and copies
// (hard links on one file system, byte copies across file systems, failures).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <utility>
#include <vector>

#include "romfs_test_util.h"
#include "setup/romfs_tree.h"

using namespace romfs_test;
using romfs_tree::folder_node;

namespace {

// Names come back in the order the node stores them, so comparing the result with a literal list
// checks the scan's sorting as well as its contents.
std::vector<std::string> file_names(const folder_node *n) {
  std::vector<std::string> v;
  for (int i = 0; i < n->file_count; i++) v.push_back(n->files[i]->name);
  return v;
}
std::vector<std::string> folder_names(const folder_node *n) {
  std::vector<std::string> v;
  for (int i = 0; i < n->subfolder_count; i++) v.push_back(n->subfolders[i]->name);
  return v;
}

// Uses lstat, so a symbolic link reports its own inode and not its target's. A path that can't be
// read gives 0, which lets a test take a nonzero result as proof that the entry exists.
ino_t inode(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A second file system for copies that can't be hard links.
std::string other_fs_base(const std::string &here) {
  // Two folders are on different file systems when their st_dev values differ. If either stat
  // fails or both values match, the result is empty, and the callers skip or leave out the part
  // that needs a second file system.
  struct stat a, b;
  if (stat(here.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return "";
  return "/dev/shm";
}

// The progress callback has no context argument, so its calls are gathered in this global. It is
// shared by the tests in this file: clear it before a copy whose calls are to be checked.
std::vector<std::pair<uint64_t, uint64_t>> g_calls;
void record(uint64_t done, uint64_t total) { g_calls.emplace_back(done, total); }

} // namespace

TEST(RomfsTree, ScanSortsByBytesAndLeavesOutHiddenLinksAndOtherKinds) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  std::string src = t / "src";
  // The numbers are file sizes, and a name ending in a slash makes a folder. The names differ in
  // case and include a two-byte UTF-8 letter, so an order that ignores case or follows a locale
  // would differ from plain byte order.
  make_tree(src, {{"a", 1}, {"B", 2}, {"_", 3}, {"\xc3\xa9", 4}, {".DS_Store", 5}, {".meta/inside", 6},
                  {"sub/x", 7}, {"Sub/", 0}, {"empty/", 0}});
  ASSERT_EQ(symlink("a", (src + "/link_file").c_str()), 0);
  ASSERT_EQ(symlink("sub", (src + "/link_dir").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0600), 0);

  // Capturing ends before the null check on root, because a failed ASSERT returns at once and
  // would otherwise leave stderr captured for later tests.
  testing::internal::CaptureStderr();
  folder_node *root = romfs_tree::scan(src.c_str(), "", nullptr, 0);
  // The second tree is freed right away; this scan is here for the log. Both scans run under one
  // capture, so a skipped entry reported by each of them would show up twice.
  romfs_tree::free_tree(romfs_tree::scan(src.c_str(), "", nullptr, 0));  // scanned again, as the setup does
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(root, nullptr);
  // What is left out is said, each entry once, with its reason.
  for (const std::string &line :
       {"[setup] romfs: skipped " + src + "/link_file: a link (links are never followed)\n",
        "[setup] romfs: skipped " + src + "/link_dir: a link (links are never followed)\n",
        "[setup] romfs: skipped " + src + "/fifo: a FIFO, not a file\n",
        "[setup] romfs: skipped " + src + "/.DS_Store: a hidden name (system metadata, not game data)\n",
        "[setup] romfs: skipped " + src + "/.meta: a hidden name (system metadata, not game data)\n"}) {
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << log;
    // Searching again from one character past the first match finds a repeated line. The guard
    // matters because npos + 1 wraps to 0 and would search from the start.
    if (at != std::string::npos) EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "twice: " << line;
  }
  EXPECT_STREQ(root->name, "");
  EXPECT_EQ(root->host_path, src);
  EXPECT_EQ(root->parent, nullptr);
  // Byte order puts B (0x42) before _ (0x5f), a (0x61) and the UTF-8 letter (0xc3). In the same
  // way Sub (0x53) comes before empty (0x65) and sub (0x73), which is why sub is at index 2 below.
  EXPECT_EQ(file_names(root), (std::vector<std::string>{"B", "_", "a", "\xc3\xa9"}));
  EXPECT_EQ(folder_names(root), (std::vector<std::string>{"Sub", "empty", "sub"}));
  const folder_node *sub = root->subfolders[2];
  EXPECT_EQ(sub->parent, root);
  EXPECT_EQ(std::string(sub->host_path), src + "/sub");
  ASSERT_EQ(sub->file_count, 1);
  EXPECT_EQ(std::string(sub->files[0]->host_path), src + "/sub/x");
  EXPECT_EQ(sub->files[0]->size, 7u);
  EXPECT_EQ(sub->files[0]->parent, sub);
  // The total is 17. The hidden files of 5 and 6 bytes are not in it, and the links and the FIFO
  // add nothing.
  EXPECT_EQ(romfs_tree::tree_bytes(root), 1u + 2 + 3 + 4 + 7);
  romfs_tree::free_tree(root);

  EXPECT_EQ(romfs_dir_bytes(src.c_str()), 1u + 2 + 3 + 4 + 7);
  // A byte count has no separate error result: a missing path and a regular file both give 0, the
  // same as an empty folder would.
  EXPECT_EQ(romfs_dir_bytes((src + "/missing").c_str()), 0u);
  EXPECT_EQ(romfs_dir_bytes((src + "/a").c_str()), 0u);
  EXPECT_EQ(romfs_tree::scan((src + "/a").c_str(), "", nullptr, 0), nullptr);
  // The last argument is the depth at which the scan starts. 32 is the deepest level accepted, so
  // 33 gives no tree even though the folder itself can be read.
  EXPECT_EQ(romfs_tree::scan(src.c_str(), "", nullptr, 33), nullptr);
}

TEST(RomfsTree, FlattenListsFilesOfAFolderTogetherThenItsSubfolders) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  make_tree(t / "r", {{"z", 1}, {"M", 1}, {"b/y", 1}, {"A/q/q1", 1}, {"A/q/q0", 1}, {"A/p/", 0}});
  folder_node *root = romfs_tree::scan((t / "r").c_str(), "", nullptr, 0);
  ASSERT_NE(root, nullptr);
  romfs_tree::tree_lists lists{};
  ASSERT_TRUE(romfs_tree::flatten(root, &lists));
  std::vector<std::string> folders, files;
  for (int i = 0; i < lists.folder_count; i++)
    folders.push_back(std::string(lists.folders[i]->host_path).substr(t.path().size()));
  for (int i = 0; i < lists.file_count; i++)
    files.push_back(std::string(lists.files[i]->host_path).substr(t.path().size()));
  // The folder list leaves out the root and puts A and b together before A's own subfolders. The
  // file list goes depth first: A/q's files come before b/y, although b is nearer the root. A
  // breadth-first walk would give the same folders here but would put b/y ahead of them.
  EXPECT_EQ(folders, (std::vector<std::string>{"/r/A", "/r/b", "/r/A/p", "/r/A/q"}));
  EXPECT_EQ(files, (std::vector<std::string>{"/r/M", "/r/z", "/r/A/q/q0", "/r/A/q/q1", "/r/b/y"}));
  romfs_tree::tree_lists_free(&lists);
  romfs_tree::free_tree(root);
}

TEST(RomfsTree, FoldersDeeperThan32LevelsAreLeftOutOfScanAndCopy) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  std::string path = t / "src";
  std::vector<std::string> levels;
  // Makes 35 nested folders, levels 0 to 34, with one 3-byte file in each. The source folder is
  // level 0, so levels 0 to 32 are 33 folders and 99 bytes; the files at levels 33 and 34 are left
  // out.
  for (int level = 0; level <= 34; level++) {
    write_file(path + "/f", pattern(3, static_cast<uint32_t>(level)));
    levels.push_back(path);
    path += "/d";
  }
  EXPECT_EQ(romfs_dir_bytes((t / "src").c_str()), 33u * 3);
  ASSERT_TRUE(romfs_copy_tree((t / "src").c_str(), (t / "dst").c_str(), nullptr));
  std::string target = t / "dst";
  for (int level = 0; level <= 34; level++, target += "/d")
    EXPECT_EQ(fs::exists(target + "/f"), level <= 32) << "level " << level;
}

TEST(RomfsTree, CopyOnOneFileSystemLinksEveryFileInOrderWithProgress) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  // Distinct powers of two: each progress step names the file just placed.
  std::vector<std::pair<std::string, size_t>> expected_order = {
      {"B", 1}, {"a", 2}, {"b", 4}, {"Z/k", 8}, {"Z/deep/m", 16}, {"a_dir/x", 32}, {"a_dir/y", 64}};
  // The entries are given out of order so that the sequence checked below must come from the
  // sorting. The hidden file has the next power of two: if it were counted, the total would be 255
  // and not 127.
  make_tree(t / "src", {{"a_dir/y", 64}, {"b", 4}, {"Z/deep/m", 16}, {"a", 2}, {"a_dir/x", 32}, {"B", 1},
                        {"Z/k", 8}, {".hidden", 128}, {"Z/empty/", 0}});
  g_calls.clear();
  ASSERT_TRUE(romfs_copy_tree((t / "src").c_str(), (t / "dst").c_str(), record));
  // Must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(g_calls.size(), expected_order.size());
  uint64_t before = 0;
  for (size_t i = 0; i < g_calls.size(); i++) {
    EXPECT_EQ(g_calls[i].second, 127u);
    // Progress is cumulative, so the difference between two calls is the size of the file just
    // placed. The calls should report 1, 3, 7, 15, 31, 63 and 127; the step from 7 to 15 is 8
    // bytes, which is Z/k.
    EXPECT_EQ(g_calls[i].first - before, expected_order[i].second) << "step " << i << " should be " << expected_order[i].first;
    before = g_calls[i].first;
    std::string rel = expected_order[i].first;
    // An equal inode number shows that the target is another name for the source file and not a
    // copy of its bytes.
    EXPECT_EQ(inode(t / ("dst/" + rel)), inode(t / ("src/" + rel))) << rel;
  }
  EXPECT_TRUE(fs::is_directory(t / "dst/Z/empty"));
  EXPECT_FALSE(fs::exists(t / "dst/.hidden"));
}

TEST(RomfsTree, CopyAcrossFileSystemsCopiesBytesInBlocks) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  std::string other = other_fs_base(t.path());
  if (other.empty()) GTEST_SKIP() << "no second file system";
  temp_dir d(other);
  ASSERT_TRUE(d.ok());
  // Two full 1 MiB blocks and a remainder of 12345 bytes, so the copy has to handle a short last
  // block.
  size_t big = 0x100000 * 2 + 12345;
  make_tree(t / "src", {{"big", big}, {"small", 10}, {"z/empty", 0}});
  g_calls.clear();
  ASSERT_TRUE(romfs_copy_tree((t / "src").c_str(), (d / "dst").c_str(), record));
  for (const char *rel : {"big", "small", "z/empty"}) {
    EXPECT_EQ(read_file(d / (std::string("dst/") + rel)), read_file(t / (std::string("src/") + rel))) << rel;
    // An empty file has no contents to compare, so the nonzero inode is what shows that z/empty
    // was made.
    EXPECT_NE(inode(d / (std::string("dst/") + rel)), 0u);
  }
  uint64_t total = big + 10;
  // Here progress is reported per block: big gives calls at 1 MiB, 2 MiB and its full 2109497
  // bytes, then small adds its 10. The empty file copies no block and makes no call.
  std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0x100000, total}, {0x200000, total}, {big, total}, {big + 10, total}};
  EXPECT_EQ(g_calls, want);

  // One file alone, also across file systems.
  ASSERT_TRUE(romfs_copy_file((t / "src/big").c_str(), (d / "one").c_str()));
  EXPECT_EQ(read_file(d / "one"), read_file(t / "src/big"));
}

TEST(RomfsTree, CopyReplacesAnExistingTargetWithoutWritingThroughItsLinks) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  make_tree(t / "src", {{"a", 40}});
  write_file(t / "elsewhere", "old bytes");
  fs::create_directories(t / "dst");
  // dst/a and elsewhere are now one file with two names. Opening dst/a for writing would change
  // elsewhere too, so the copy has to remove the old name first.
  ASSERT_EQ(link((t / "elsewhere").c_str(), (t / "dst/a").c_str()), 0);
  ASSERT_TRUE(romfs_copy_tree((t / "src").c_str(), (t / "dst").c_str(), nullptr));
  EXPECT_EQ(read_file(t / "elsewhere"), "old bytes");
  EXPECT_EQ(inode(t / "dst/a"), inode(t / "src/a"));

  std::string other = other_fs_base(t.path());
  // Returns without a skip, since the hard-link half above has already been checked.
  if (other.empty()) return;
  temp_dir d(other);
  ASSERT_TRUE(d.ok());
  write_file(d / "elsewhere", "old bytes");
  ASSERT_EQ(link((d / "elsewhere").c_str(), (d / "a").c_str()), 0);
  ASSERT_TRUE(romfs_copy_file((t / "src/a").c_str(), (d / "a").c_str()));
  EXPECT_EQ(read_file(d / "elsewhere"), "old bytes");
  EXPECT_EQ(read_file(d / "a"), read_file(t / "src/a"));
}

TEST(RomfsTree, EmptySourceMakesTheTargetFolderAndSucceeds) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  fs::create_directories(t / "src");
  // The folder isn't empty on disk, but nothing in it belongs to the tree. The copy must therefore
  // succeed with no files placed and no progress calls.
  write_file(t / "src/.only_hidden", "x");
  g_calls.clear();
  EXPECT_TRUE(romfs_copy_tree((t / "src").c_str(), (t / "dst").c_str(), record));
  EXPECT_TRUE(fs::is_directory(t / "dst"));
  EXPECT_TRUE(fs::is_empty(t / "dst"));
  EXPECT_TRUE(g_calls.empty());
}

TEST(RomfsTree, CopyFailsOnSourcesAndTargetsThatCantBeUsed) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  make_tree(t / "src", {{"a", 5}});
  write_file(t / "plain", "x");
  fs::create_directories(t / "src_dir");
  // The link leads to a file that can be copied, so a refusal below is due to the link itself and
  // not to a missing target.
  ASSERT_EQ(symlink((t / "src/a").c_str(), (t / "src_link").c_str()), 0);

  // A source that can't be listed creates nothing.
  EXPECT_FALSE(romfs_copy_tree((t / "missing").c_str(), (t / "dst1").c_str(), nullptr));
  EXPECT_FALSE(fs::exists(t / "dst1"));
  EXPECT_FALSE(romfs_copy_tree((t / "plain").c_str(), (t / "dst2").c_str(), nullptr));
  EXPECT_FALSE(fs::exists(t / "dst2"));
  // A target below a regular file can't be made.
  EXPECT_FALSE(romfs_copy_tree((t / "src").c_str(), (t / "plain/dst").c_str(), nullptr));

  struct {
    std::string source, target;
  } cases[] = {
      {t / "missing", t / "out1"},   // no source
      {t / "src_dir", t / "out2"},   // a folder has no bytes to copy
      {t / "src_link", t / "out3"},  // links are not followed
      {t / "src/a", t / "plain/x"},  // target below a regular file
      {t / "src/a", t / "src_dir"},  // a folder where the file should go
  };
  for (const auto &c : cases) EXPECT_FALSE(romfs_copy_file(c.source.c_str(), c.target.c_str())) << c.source << " -> " << c.target;
  EXPECT_FALSE(fs::exists(t / "out2"));
  EXPECT_FALSE(fs::exists(t / "out3"));
  // The same source copies well to a usable target, so the failures with src/a above come from
  // their targets.
  EXPECT_TRUE(romfs_copy_file((t / "src/a").c_str(), (t / "out4").c_str()));
  EXPECT_EQ(read_file(t / "out4"), read_file(t / "src/a"));
}

// A file replaced by a folder of the same name after the scan: the hard link
// is refused, the byte copy opens the folder and its first read fails. That
// must fail the copy, never leave an empty file that passes for the real one.
TEST(RomfsTree, ReadErrorAfterTheScanFailsTheCopy) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  std::string other = other_fs_base(t.path());
  // Held by pointer because the second folder is made only when there is another file system. It
  // has to outlive the loop, which writes into it.
  std::unique_ptr<temp_dir> d;
  if (!other.empty()) d = std::make_unique<temp_dir>(other);
  std::vector<std::string> targets = {t / "dst"};
  if (d && d->ok()) targets.push_back(*d / "dst");

  for (const std::string &target : targets) {
    std::string src = t / "src";
    // The previous round left a folder in place of m, so the source is built afresh for each
    // target.
    fs::remove_all(src);
    make_tree(src, {{"a", 10}, {"m", 20}, {"z", 30}});
    folder_node *root = romfs_tree::scan(src.c_str(), "", nullptr, 0);
    ASSERT_NE(root, nullptr);
    // The tree in root still describes m as a 20-byte file; only the disk changes here.
    fs::remove(src + "/m");
    fs::create_directories(src + "/m");
    uint64_t done = 0;
    // 60 is the total of the three files, 10 + 20 + 30. The files are taken in sorted order, so a
    // is already placed when m fails and z has not been reached.
    EXPECT_FALSE(romfs_tree::copy_dir(root, target.c_str(), &done, 60, nullptr)) << target;
    EXPECT_TRUE(fs::exists(target + "/a")) << target;
    EXPECT_FALSE(fs::exists(target + "/m")) << target;
    EXPECT_FALSE(fs::exists(target + "/z")) << target << ": the copy stops at the first failure";
    romfs_tree::free_tree(root);
  }
}

TEST(RomfsTree, ByteCopyFailsWhenTheFileChangedSizeSinceTheScan) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  std::string other = other_fs_base(t.path());
  // The check needs a real byte copy. On one file system the file would be hard linked, and no
  // bytes would be read to compare with the scanned size.
  if (other.empty()) GTEST_SKIP() << "no second file system";
  temp_dir d(other);
  ASSERT_TRUE(d.ok());
  struct {
    const char *what;
    size_t now;
  } cases[] = {{"grown", 120}, {"shrunk", 50}, {"same", 100}};
  for (const auto &c : cases) {
    std::string src = t / "src";
    fs::remove_all(src);
    make_tree(src, {{"f", 100}});
    folder_node *root = romfs_tree::scan(src.c_str(), "", nullptr, 0);
    ASSERT_NE(root, nullptr);
    // The tree still holds the scanned size of 100. The "same" case is rewritten too, at the same
    // length, and must be accepted: it is the length that counts, so 120 and 50 bytes fail.
    write_file(src + "/f", pattern(c.now, 9));
    uint64_t done = 0;
    std::string target = d / c.what;
    EXPECT_EQ(romfs_tree::copy_dir(root, target.c_str(), &done, 100, nullptr), c.now == 100) << c.what;
    // A failed copy must not leave its partial file under the final name.
    EXPECT_EQ(fs::exists(target + "/f"), c.now == 100) << c.what;
    romfs_tree::free_tree(root);
  }
}
