// The RomFS as the file-system service serves it: the index against
// `find`, every file's bytes against sha256sum, image mode against layout
// mode, reads across files, and damaged image tables.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hle/fs/hle_fs_romfs.h"
#include "hle/fs/hle_fs_save.h"
#include "core/fatal/rt_diag.h"
#include "runtime/hle/fs/fs_test_util.h"

// The diagnostics' read hook: the files that reads moved to, in order, as
// the scripted input's anchors receive them.
static std::vector<std::string> g_hooked;
static const bool g_anchor_hook_set = [] {
  g_romfs_anchor_hook = [](const char *path) { g_hooked.push_back(path); };
  return true;
}();

namespace {

struct rom_fixture_file {
  const char *path;
  size_t size;
};

// A game RomFS tree: the "msg" and "gfx" folders, nesting, empty files, files
// across the 64 KiB mark, and more files than the descriptor cache holds.
std::vector<rom_fixture_file> fixture_files() {
  static std::vector<std::string> names;
  std::vector<rom_fixture_file> v = {
      {"msg/en/menu.msbt", 1234},      {"msg/en/empty.msbt", 0},
      {"msg/fr/menu.msbt", 1500},      {"gfx/title.bntx", 70001},
      {"gfx/ui/a/b/c/d/deep.bin", 17}, {"top.bin", 16},
      {"sound/stream.bwav", 200000},   {"gfx/ui/icon.bntx", 4097},
  };
  if (names.empty())
    for (int i = 0; i < 40; i++) names.push_back("data/chunk" + std::to_string(i) + ".pack");
  for (int i = 0; i < 40; i++) v.push_back({names[size_t(i)].c_str(), size_t(100 + i * 37)});
  return v;
}

class FsRomfs : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = fs_test_folder("fs-romfs");
    romfs_ = base_ + "/game/romfs";
    uint32_t seed = 1;
    for (const auto &f : fixture_files()) {
      std::string p = romfs_ + "/" + f.path;
      fs_test_run("mkdir -p '" + p.substr(0, p.rfind('/')) + "'");
      fs_test_write(p, fs_test_bytes(f.size, seed++));
    }
    fs_romfs_reset();
  }
  void TearDown() override {
    fs_romfs_reset();
    fs_test_run("rm -rf '" + base_ + "'");
  }

  // name -> size from the index.
  static std::map<std::string, uint64_t> index() {
    std::map<std::string, uint64_t> m;
    for (int i = 0; i < rom_nfiles; i++) m[rom_files[i].path] = rom_files[i].size;
    return m;
  }
  std::map<std::string, uint64_t> find_reference() {
    std::map<std::string, uint64_t> m;
    std::istringstream in(fs_test_run("cd '" + romfs_ + "' && find . -type f -printf '%P\\t%s\\n'"));
    std::string line;
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      m[line.substr(0, tab)] = std::stoull(line.substr(tab + 1));
    }
    return m;
  }
  // The whole image through the storage interface, in odd-sized reads.
  static std::vector<uint8_t> whole_image() {
    std::vector<uint8_t> img(fs_romfs_size());
    for (size_t off = 0; off < img.size(); off += 7001) {
      size_t n = std::min<size_t>(7001, img.size() - off);
      EXPECT_EQ(fs_romfs_storage_read(off, 7001, img.data() + off, n), FS_OK);
    }
    return img;
  }
  // An image file "<dir>/romfs.bin" whose romfs folder is not a game tree.
  std::string write_image(const std::vector<uint8_t> &img, const char *dir) {
    std::string game = base_ + "/" + dir;
    mkdir(game.c_str(), 0755);
    fs_test_write(game + "/romfs.bin", img);
    return game + "/romfs";
  }
  std::string base_, romfs_;
};

TEST_F(FsRomfs, LayoutIndexAndBytesMatchTheHostFiles) {
  char err[256] = "";
  ASSERT_TRUE(fs_romfs_open(romfs_.c_str(), err, sizeof err)) << err;
  EXPECT_EQ(g_base_fd, -1);
  EXPECT_EQ(index(), find_reference());
  EXPECT_EQ(rt_romfs_files, int(fixture_files().size()));
  for (int i = 1; i < rom_nfiles; i++) EXPECT_LE(rom_files[i - 1].offset, rom_files[i].offset);

  // Every file read through the storage, checked with sha256sum.
  const std::string out = base_ + "/out";
  for (int i = 0; i < rom_nfiles; i++) {
    const rom_file &f = rom_files[i];
    std::vector<uint8_t> bytes(f.size);
    for (uint64_t done = 0; done < f.size; done += 5000) {
      size_t n = size_t(std::min<uint64_t>(5000, f.size - done));
      ASSERT_EQ(fs_romfs_storage_read(f.offset + done, n, bytes.data() + done, n), FS_OK);
    }
    fs_test_write(out, bytes);
    EXPECT_EQ(fs_test_sha256(out), fs_test_sha256(romfs_ + "/" + f.path)) << f.path;
  }

  // A read that starts in one file and ends in the next reads both; past
  // the last file the image reads as zeros.
  const rom_file *a = nullptr, *b = nullptr;
  for (int i = 0; i + 1 < rom_nfiles && !a; i++)
    if (rom_files[i].size > 100 && rom_files[i + 1].size > 100) a = &rom_files[i], b = &rom_files[i + 1];
  ASSERT_TRUE(a);
  const uint64_t from = a->offset + a->size - 50, to = b->offset + 50;
  std::vector<uint8_t> span(to - from, 0xCC);
  ASSERT_EQ(fs_romfs_storage_read(from, span.size(), span.data(), span.size()), FS_OK);
  auto fa = fs_test_read(romfs_ + "/" + a->path), fb = fs_test_read(romfs_ + "/" + b->path);
  EXPECT_TRUE(std::equal(fa.end() - 50, fa.end(), span.begin()));
  EXPECT_TRUE(std::all_of(span.begin() + 50, span.end() - 50, [](uint8_t c) { return c == 0; }));
  EXPECT_TRUE(std::equal(fb.begin(), fb.begin() + 50, span.end() - 50));

  std::vector<uint8_t> tail(64, 0xCC);
  EXPECT_EQ(fs_romfs_storage_read(fs_romfs_size() + 4096, 64, tail.data(), tail.size()), FS_OK);
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(fs_romfs_storage_read(0, 16, nullptr, 16), FS_INVALID_READ);

  // The size caps the read at the buffer.
  std::vector<uint8_t> small(8, 0xCC);
  small.resize(16, 0xAB);
  EXPECT_EQ(fs_romfs_storage_read(a->offset, 1000, small.data(), 8), FS_OK);
  EXPECT_EQ(small[8], 0xAB);
  EXPECT_TRUE(std::equal(fa.begin(), fa.begin() + 8, small.begin()));
}

// Files of many folders whose names and lengths repeat across the folders,
// read in the image's order and then scattered, with more folders and files
// than the runtime keeps open: each read gets its own file's bytes, and a
// reset leaves no descriptor open.
TEST_F(FsRomfs, ScatteredReadsAcrossLookAlikeFolders) {
  const std::string root = base_ + "/scatter/romfs";
  uint32_t seed = 100;
  for (const char *top : {"msg", "gfx"})
    for (int d = 0; d < 7; d++)
      for (int f = 0; f < 3; f++) {
        const std::string dir = root + "/" + top + "/d" + std::to_string(d);
        fs_test_run("mkdir -p '" + dir + "'");
        fs_test_write(dir + "/f" + std::to_string(f) + ".bin", fs_test_bytes(300 + 10 * f + d, seed++));
      }
  auto open_fds = [] {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
    return n;
  };
  const int fds_before = open_fds();
  char err[256] = "";
  ASSERT_TRUE(fs_romfs_open(root.c_str(), err, sizeof err)) << err;
  ASSERT_EQ(rom_nfiles, 42);
  auto check = [&](int i) {
    const rom_file &f = rom_files[i];
    std::vector<uint8_t> bytes(f.size, 0xCC);
    ASSERT_EQ(fs_romfs_storage_read(f.offset, f.size, bytes.data(), bytes.size()), FS_OK);
    EXPECT_EQ(bytes, fs_test_read(root + "/" + f.path)) << f.path;
  };
  const struct {
    const char *order;
    std::function<int(int)> at;
  } orders[] = {
      {"image order", [](int k) { return k; }},
      {"backwards", [](int k) { return 41 - k; }},
      {"strided", [](int k) { return (k * 17) % 42; }},
      {"pairs of one folder, folders strided", [](int k) { return ((k / 2) * 9 + k % 2) % 42; }},
  };
  for (int round = 0; round < 2; round++)
    for (const auto &o : orders) {
      SCOPED_TRACE(o.order);
      for (int k = 0; k < 42; k++) check(o.at(k));
    }
  fs_romfs_reset();
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(FsRomfs, ImageModeServesTheSameBytes) {
  char err[256] = "";
  ASSERT_TRUE(fs_romfs_open(romfs_.c_str(), err, sizeof err)) << err;
  const auto layout_index = index();
  const auto layout_image = whole_image();
  std::vector<uint64_t> offsets;
  for (int i = 0; i < rom_nfiles; i++) offsets.push_back(rom_files[i].offset);
  fs_romfs_reset();

  std::string folder = write_image(layout_image, "imaged");
  ASSERT_TRUE(fs_romfs_open(folder.c_str(), err, sizeof err)) << err;
  EXPECT_GE(g_base_fd, 0);
  EXPECT_EQ(fs_romfs_size(), layout_image.size());
  EXPECT_EQ(index(), layout_index);
  EXPECT_EQ(index(), find_reference());
  for (int i = 0; i < rom_nfiles; i++) EXPECT_EQ(rom_files[i].offset, offsets[size_t(i)]);
  EXPECT_TRUE(whole_image() == layout_image);
  // Past the end of the image file the game gets zeros, not stale bytes.
  std::vector<uint8_t> tail(64, 0xCC);
  EXPECT_EQ(fs_romfs_storage_read(fs_romfs_size() - 16, 64, tail.data(), tail.size()), FS_OK);
  EXPECT_TRUE(std::equal(layout_image.end() - 16, layout_image.end(), tail.begin()));
  EXPECT_TRUE(std::all_of(tail.begin() + 16, tail.end(), [](uint8_t c) { return c == 0; }));

  // The lookups over the index.
  EXPECT_TRUE(romfs_has_prefix("msg/"));
  EXPECT_TRUE(romfs_has_prefix("gfx/ui/a/b"));
  EXPECT_FALSE(romfs_has_prefix("/msg"));
  EXPECT_FALSE(romfs_has_prefix("nothing"));
  for (int i = 0; i < rom_nfiles; i++) {
    const rom_file &f = rom_files[i];
    if (!f.size) continue;
    EXPECT_STREQ(romfs_file_at(f.offset), f.path);
    EXPECT_STREQ(romfs_file_at(f.offset + f.size - 1), f.path);
  }
  EXPECT_EQ(romfs_file_at(0), nullptr);
  EXPECT_EQ(romfs_file_at(fs_romfs_size() + 1), nullptr);
  EXPECT_EQ(fs_overlay_open_fds(), 0);
}

// Look-ups by path over an image of a few thousand files whose paths nest,
// share long beginnings, differ only in their last byte, are prefixes of one
// another, carry bytes above 0x7F, and once name one file twice: every
// answer is the one a scan of the index gives (for a path named twice, the
// entry that comes first in the index).
TEST_F(FsRomfs, PathLookUpsAgreeWithAScanOfTheIndex) {
  std::vector<std::string> paths;
  for (int d = 0; d < 40; d++)
    for (int f = 0; f < 60; f++)
      paths.push_back((d % 2 ? "gfx/" : "msg/") + std::string("dir") + std::to_string(d) + "/file" +
                      std::to_string(f) + (f % 3 ? ".bntx" : ".msbt"));
  for (const char *p : {"a", "ab", "abcdefg", "abcdefgh", "abcdefghi", "abcdefghijklmnop", "abcdefghijklmnoq",
                        "x/y", "x/yz", "x/y\xc3\xa9", "x/y\x7f", "x/Y", "deep/1/2/3/4/5/6/7/8/leaf.bin"})
    paths.push_back(p);
  paths.push_back("msg/dir0/file1.bntx");  // a second entry of one path, later in the data
  const std::string folder =
      write_image(fs_test_romfs_image(paths, [](size_t i) { return i % 7 * 3; }), "lookups");
  char err[256] = "";
  ASSERT_TRUE(fs_romfs_open(folder.c_str(), err, sizeof err)) << err;
  ASSERT_EQ(size_t(rom_nfiles), paths.size());

  auto scan_find = [](const std::string &p, uint64_t *off, uint64_t *size) {
    for (int i = 0; i < rom_nfiles; i++)
      if (p == rom_files[i].path) return *off = rom_files[i].offset, *size = rom_files[i].size, true;
    return false;
  };
  auto scan_prefix = [](const std::string &t) {
    for (int i = 0; i < rom_nfiles; i++)
      if (strncmp(rom_files[i].path, t.c_str(), t.size()) == 0) return true;
    return false;
  };
  std::vector<std::string> queries = {"", "/", "msg", "msg/", "/msg/dir0/file0.msbt", "msg/dir0/file0.msbt/",
                                      "MSG/dir0/file0.msbt", "msg//dir0/file0.msbt", "x/y\xc3", "x/y\xff", "zzz"};
  for (const std::string &p : paths) {
    queries.push_back(p);
    for (size_t n = 1; n < p.size(); n += 3) queries.push_back(p.substr(0, n));
    std::string up = p, down = p;
    up.back() = char(up.back() + 1);
    down.back() = char(down.back() - 1);
    queries.push_back(up);
    queries.push_back(down);
    queries.push_back(p + "x");
  }
  int found = 0;
  for (const std::string &q : queries) {
    uint64_t off = ~0ull, size = ~0ull, want_off = 0, want_size = 0;
    const bool want = scan_find(q, &want_off, &want_size);
    ASSERT_EQ(romfs_find_file(q.c_str(), &off, &size), want) << q;
    if (want) {
      EXPECT_EQ(off, want_off) << q;
      EXPECT_EQ(size, want_size) << q;
      found++;
    }
    EXPECT_EQ(romfs_has_prefix(q.c_str()), scan_prefix(q)) << q;
  }
  EXPECT_GE(found, int(paths.size()) - 1);

  // The path named twice answers with its first entry in the data.
  uint64_t off = 0, size = 0, first = ~0ull;
  for (int i = 0; i < rom_nfiles; i++)
    if (strcmp(rom_files[i].path, "msg/dir0/file1.bntx") == 0) first = std::min(first, rom_files[i].offset);
  ASSERT_TRUE(romfs_find_file("msg/dir0/file1.bntx", &off, &size));
  EXPECT_EQ(off, first);

  // After a reset nothing is found, and a new image is looked up afresh.
  fs_romfs_reset();
  EXPECT_FALSE(romfs_find_file("msg/dir0/file1.bntx", &off, &size));
  EXPECT_FALSE(romfs_has_prefix(""));
  ASSERT_TRUE(fs_romfs_open(romfs_.c_str(), err, sizeof err)) << err;
  EXPECT_FALSE(romfs_find_file("msg/dir0/file1.bntx", &off, &size));
  ASSERT_TRUE(romfs_find_file("msg/en/menu.msbt", &off, &size));
  EXPECT_EQ(size, 1234u);
}

TEST_F(FsRomfs, DamagedTablesSkipBadEntries) {
  char err[256] = "";
  ASSERT_TRUE(fs_romfs_open(romfs_.c_str(), err, sizeof err)) << err;
  const auto good = whole_image();
  const auto full = index();
  fs_romfs_reset();

  auto u64_at = [](const std::vector<uint8_t> &v, size_t o) {
    uint64_t x;
    memcpy(&x, &v[o], 8);
    return x;
  };
  auto put32 = [](std::vector<uint8_t> &v, uint64_t o, uint32_t x) { memcpy(&v[o], &x, 4); };
  auto put64 = [](std::vector<uint8_t> &v, uint64_t o, uint64_t x) { memcpy(&v[o], &x, 8); };
  const uint64_t file_table = u64_at(good, 0x38), file_table_size = u64_at(good, 0x40);
  // Offsets of the file entries in table order.
  std::vector<uint64_t> entries;
  for (uint64_t at = 0; at < file_table_size;) {
    entries.push_back(at);
    uint32_t len;
    memcpy(&len, &good[file_table + at + 28], 4);
    at += 32 + ((len + 3) & ~3u);
  }
  ASSERT_EQ(entries.size(), full.size());
  const uint64_t first = file_table + entries.front(), last = file_table + entries.back();

  struct damage {
    const char *what;
    void (*apply)(std::vector<uint8_t> &, uint64_t first, uint64_t last);
    size_t files;     // files left in the index
  } cases[] = {
      {"data offset past the image", [](auto &v, uint64_t f, uint64_t) { uint64_t x = 1ull << 40; memcpy(&v[f + 8], &x, 8); }, full.size() - 1},
      {"size past the image", [](auto &v, uint64_t f, uint64_t) { uint64_t x = ~0ull; memcpy(&v[f + 16], &x, 8); }, full.size() - 1},
      {"parent outside the directory table", [](auto &v, uint64_t f, uint64_t) { uint32_t x = 0xFFFFFF00u; memcpy(&v[f], &x, 4); }, full.size() - 1},
      {"name length past the table", [](auto &v, uint64_t, uint64_t l) { uint32_t x = 0xFFFFFFF0u; memcpy(&v[l + 28], &x, 4); }, full.size() - 1},
      {"parent loop", [](auto &v, uint64_t f, uint64_t) { (void)v; (void)f; }, full.size()},
  };
  int image = 0;
  for (const damage &c : cases) {
    auto img = good;
    c.apply(img, first, last);
    if (c.files == full.size()) {
      // Two directories that are each other's parent: paths stop after 16 levels.
      const uint64_t dirs = u64_at(img, 0x18), dirs_size = u64_at(img, 0x20);
      std::vector<uint32_t> at;
      for (uint64_t o = 0; o < dirs_size;) {
        at.push_back(uint32_t(o));
        uint32_t len;
        memcpy(&len, &img[dirs + o + 20], 4);
        o += 24 + ((len + 3) & ~3u);
      }
      ASSERT_GE(at.size(), 3u);
      put32(img, dirs + at[1], at[2]);
      put32(img, dirs + at[2], at[1]);
    }
    std::string folder = write_image(img, ("damaged" + std::to_string(image++)).c_str());
    ASSERT_TRUE(fs_romfs_open(folder.c_str(), err, sizeof err)) << c.what;
    EXPECT_EQ(size_t(rom_nfiles), c.files) << c.what;
    for (int i = 0; i < rom_nfiles; i++) {
      EXPECT_LE(rom_files[i].offset + rom_files[i].size, img.size()) << c.what;
      EXPECT_LE(strlen(rom_files[i].path), 16u * 256u) << c.what;
    }
    fs_romfs_reset();
  }

  // Tables outside the image, and an image cut short: no index, no crash.
  auto img = good;
  put64(img, 0x40, 1ull << 50);
  std::string folder = write_image(img, "tables-outside");
  ASSERT_TRUE(fs_romfs_open(folder.c_str(), err, sizeof err));
  EXPECT_EQ(rom_nfiles, 0);
  fs_romfs_reset();
  folder = write_image(std::vector<uint8_t>(good.begin(), good.begin() + 60), "short");
  ASSERT_TRUE(fs_romfs_open(folder.c_str(), err, sizeof err));
  EXPECT_EQ(rom_nfiles, 0);
  uint8_t buf[16];
  EXPECT_EQ(fs_romfs_storage_read(0, 16, buf, 16), FS_OK);
}

// The same checks at their exact edges: the file table may end at the last
// byte of the storage but not one past it; a name may fill its table to the
// end but not run one byte past it; a file's data may end at the storage's
// end but not one byte past it; and the byte after a file is not in it.
TEST_F(FsRomfs, TablesNamesAndFilesEndExactlyAtTheirLimits) {
  char err[256] = "";
  ASSERT_TRUE(fs_romfs_open(romfs_.c_str(), err, sizeof err)) << err;
  const auto good = whole_image();
  const size_t nfiles = size_t(rom_nfiles);
  for (int i = 0; i < rom_nfiles; i++) {
    const rom_file &f = rom_files[i];
    if (f.size) EXPECT_NE(romfs_file_at(f.offset + f.size), f.path) << f.path;
  }
  fs_romfs_reset();

  auto u64_at = [&](size_t o) {
    uint64_t x;
    memcpy(&x, &good[o], 8);
    return x;
  };
  const uint64_t table = u64_at(0x38), table_size = u64_at(0x40), data = u64_at(0x48);
  ASSERT_EQ(table + table_size, good.size()) << "the image ends with the file table";
  uint64_t last = 0;
  for (uint64_t at = 0; at < table_size;) {
    last = at;
    uint32_t len;
    memcpy(&len, &good[table + at + 28], 4);
    at += 32 + ((len + 3) & ~3u);
  }
  const uint32_t room = uint32_t(table_size - last - 32);  // name bytes the last entry may use
  struct edge {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> apply;
    size_t files;
  } cases[] = {
      {"file table 1 byte past the storage", [&](auto &v) { uint64_t x = table_size + 1; memcpy(&v[0x40], &x, 8); }, 0},
      {"last name filling its table", [&](auto &v) { memcpy(&v[table + last + 28], &room, 4); }, nfiles},
      {"last name 1 byte past its table",
       [&](auto &v) {
         const uint32_t x = room + 1;
         memcpy(&v[table + last + 28], &x, 4);
       },
       nfiles - 1},
      // The table ends inside the last entry's fixed fields: its name length
      // is wholly or partly outside the table.
      {"last entry cut before its name length", [&](auto &v) { uint64_t x = last + 28; memcpy(&v[0x40], &x, 8); }, nfiles - 1},
      {"last entry cut 1 byte short of its fields",
       [&](auto &v) {
         const uint64_t x = last + 31;
         memcpy(&v[0x40], &x, 8);
       },
       nfiles - 1},
      {"first file's data ending at the storage's end",
       [&](auto &v) {
         const uint64_t size = 16, off = v.size() - data - size;
         memcpy(&v[table + 8], &off, 8);
         memcpy(&v[table + 16], &size, 8);
       },
       nfiles},
      {"first file's data ending 1 byte past the storage",
       [&](auto &v) {
         const uint64_t size = 16, off = v.size() - data - size + 1;
         memcpy(&v[table + 8], &off, 8);
         memcpy(&v[table + 16], &size, 8);
       },
       nfiles - 1},
  };
  int n = 0;
  for (const edge &c : cases) {
    auto img = good;
    c.apply(img);
    std::string folder = write_image(img, ("edge" + std::to_string(n++)).c_str());
    ASSERT_TRUE(fs_romfs_open(folder.c_str(), err, sizeof err)) << c.what;
    EXPECT_EQ(size_t(rom_nfiles), c.files) << c.what;
    fs_romfs_reset();
  }
}

TEST_F(FsRomfs, ReadsTellTheHookWhenTheyMoveToAnotherFile) {
  char err[256] = "";
  ASSERT_TRUE(fs_romfs_open(romfs_.c_str(), err, sizeof err)) << err;
  const rom_file *a = nullptr, *b = nullptr;
  for (int i = 0; i < rom_nfiles && !b; i++)
    if (rom_files[i].size >= 32) (a ? b : a) = &rom_files[i];
  ASSERT_TRUE(b);
  uint8_t buf[16];
  g_hooked.clear();
  for (uint64_t off : {a->offset, a->offset + 16, b->offset, a->offset, uint64_t(0), a->offset})
    ASSERT_EQ(fs_romfs_storage_read(off, 16, buf, sizeof buf), FS_OK);
  // The header read lies in no file and does not count as a move.
  EXPECT_EQ(g_hooked, (std::vector<std::string>{a->path, b->path, a->path}));
}

TEST_F(FsRomfs, NoGameDataIsReported) {
  char err[256] = "";
  std::string folder = base_ + "/nothing/romfs";
  EXPECT_FALSE(fs_romfs_open(folder.c_str(), err, sizeof err));
  EXPECT_FALSE(g_base_open);
  // A romfs folder that is not the game's tree is not laid out.
  fs_test_run("rm -rf '" + romfs_ + "/msg'");
  EXPECT_FALSE(fs_romfs_open(romfs_.c_str(), err, sizeof err));
}

TEST_F(FsRomfs, ImageNameThatDoesNotFitIsNotCut) {
  // "<folder>.bin" one byte over the name buffer: cut to fit it would name
  // "<folder>.bi", which exists here and is not the game data.
  std::string folder = base_;
  while (folder.size() + 201 < 2044 - 20) folder += "/" + std::string(200, 'd');
  folder += "/" + std::string(2044 - folder.size() - 1, 'r');
  ASSERT_EQ(folder.size(), 2044u);
  fs_test_run("mkdir -p '" + folder.substr(0, folder.rfind('/')) + "'");
  fs_test_write(folder + ".bi", std::vector<uint8_t>(4096, 0));
  char err[256] = "";
  EXPECT_FALSE(fs_romfs_open(folder.c_str(), err, sizeof err));
  EXPECT_FALSE(g_base_open);
  EXPECT_LT(g_base_fd, 0);
}

// The path table at the file counts where its size doubles: a look-up of
// a path the RomFS does not hold answers "not found" and ends. It runs in a
// child whose alarm ends a look-up that never does (a table without a free
// slot probes forever), reported as a failure; the alarm only bounds a hang.
TEST_F(FsRomfs, AMissEndsAtFileCountsWhereThePathTableDoubles) {
  for (const size_t n : {size_t(16), size_t(1024)}) {
    SCOPED_TRACE(n);
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; i++) paths.push_back("data/file" + std::to_string(i) + ".bin");
    const std::string folder = write_image(fs_test_romfs_image(paths, [](size_t i) { return i % 5; }),
                                           ("count" + std::to_string(n)).c_str());
    char err[256] = "";
    ASSERT_TRUE(fs_romfs_open(folder.c_str(), err, sizeof err)) << err;
    ASSERT_EQ(size_t(rom_nfiles), n);
    uint64_t off = 0, size = 0;
    EXPECT_TRUE(romfs_find_file(paths.back().c_str(), &off, &size));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(120);
      int missing = 0;
      for (const char *p : {"data/file.bin", "data/nothing", "", "data/file16.bin.x", "other/file0.bin"})
        missing += !romfs_find_file(p, &off, &size);
      _exit(missing == 5 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM) << "a look-up of a path not in the RomFS never ended";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a path not in the RomFS was found (status " << st << ")";
    fs_romfs_reset();
  }
}

} // namespace
