// The RomFS image layout: exact tables for a known tree, bucket counts,
// limits, the read-serving rule against a fully written image, and a round
// trip through an independent reader (romfs_reader.py) and diff -r.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "romfs_test_util.h"
#include "setup/romfs_find.h"
#include "setup/romfs_layout.h"

using namespace romfs_test;

namespace {

// Copying through memcpy allows reads at an unaligned address. The bytes are taken in host order,
// so the expected numbers hold on a little-endian machine.
uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  memcpy(&v, p, 8);
  return v;
}
uint32_t get32(const uint8_t *p) {
  uint32_t v = 0;
  memcpy(&v, p, 4);
  return v;
}

// Two lower-case digits per byte, high half first, in memory order: a 32-bit 5 stored
// little-endian prints as 05000000.
std::string hex(const uint8_t *p, size_t n) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The whole image written out the plain way: head, tables, then every file's
// bytes at its span.
std::string serialise(const romfs_image_layout &l) {
  // Starting from zeros means the gaps between spans, which nothing below writes, already hold the
  // padding the image should have.
  std::string img(l.image_size, '\0');
  memcpy(img.data(), l.image_head, sizeof l.image_head);
  memcpy(img.data() + l.tables_offset, l.tables_block, l.tables_size);
  for (int i = 0; i < l.span_count; i++) {
    std::string bytes = read_file(l.file_spans[i].host_path);
    // The copy below takes its length from the host file, so the file must still have the size it
    // had when it was scanned.
    EXPECT_EQ(bytes.size(), l.file_spans[i].size);
    memcpy(img.data() + l.file_spans[i].image_offset, bytes.data(), bytes.size());
  }
  return img;
}

// Frees the layout even when a failed ASSERT leaves the test early. It starts as all zeros, a
// state romfs_layout_free accepts, so a holder that was never filled can go too.
struct layout_holder {
  romfs_image_layout l{};
  ~layout_holder() { romfs_layout_free(&l); }
};

// Compares raw bytes, padding included, so it holds only if the whole struct was cleared and not
// just its fields.
bool all_zero(const romfs_image_layout &l) {
  romfs_image_layout zero;
  memset(&zero, 0, sizeof zero);
  return memcmp(&l, &zero, sizeof l) == 0;
}

// The build has to define the macro as the path of the reader script.
std::string reader_script() { return VELL_ROMFS_READER; }

} // namespace

TEST(RomfsLayout, OneFileOfFiveBytesGivesTheKnownImage) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  write_file(t / "r/a", "hello");
  layout_holder h;
  char error[256] = "";
  ASSERT_TRUE(romfs_layout((t / "r").c_str(), &h.l, error, sizeof error)) << error;
  // Ten 64-bit fields: the header size, then offset and size for directory buckets, directory
  // table, file buckets and file table, then the data offset. The five bytes end at 0x205, so the
  // tables start at the next multiple of 4, 0x208. Three buckets take 12 bytes, the root entry
  // with its empty name 24, and the file entry 32 plus a name padded to 4.
  const uint64_t want_header[10] = {0x50, 0x208, 12, 0x214, 24, 0x22C, 12, 0x238, 36, 0x200};
  for (int i = 0; i < 10; i++) EXPECT_EQ(get64(h.l.image_head + 8 * i), want_header[i]) << "field " << i;
  for (size_t i = 80; i < sizeof h.l.image_head; i++) ASSERT_EQ(h.l.image_head[i], 0) << i;
  EXPECT_EQ(h.l.tables_offset, 0x208u);
  EXPECT_EQ(h.l.tables_size, 84u);
  EXPECT_EQ(h.l.image_size, 0x208u + 84);
  // Root hash 123456789 % 3 = 0; the file "a" under parent 0 hashes to bucket 1.
  EXPECT_EQ(hex(h.l.tables_block, h.l.tables_size),
            "00000000ffffffffffffffff"                          // directory buckets
            "00000000ffffffffffffffff00000000ffffffff00000000"  // root
            "ffffffff00000000ffffffff"                          // file buckets
            "00000000ffffffff" "0000000000000000" "0500000000000000" "ffffffff" "01000000" "61000000");
  ASSERT_EQ(h.l.span_count, 1);
  EXPECT_EQ(h.l.file_spans[0].image_offset, 0x200u);
  EXPECT_EQ(h.l.file_spans[0].size, 5u);
  EXPECT_EQ(std::string(h.l.file_spans[0].host_path), t / "r/a");

  std::string img = serialise(h.l);
  EXPECT_EQ(img.substr(0x200, 5), "hello");
  // The three bytes between the end of the data and the tables at 0x208 are zero padding.
  EXPECT_EQ(img.substr(0x205, 3), std::string(3, '\0'));
}

// Small counts become at least 3 and odd. Larger ones move up past numbers with small factors,
// which isn't a search for the next prime: 1000 passes 1001 (7*11*13) and 1003 (17*59) but stops
// at 1007, which is 19*53.
TEST(RomfsLayout, BucketCounts) {
  struct {
    uint32_t n, buckets;
  } cases[] = {{0, 3},   {1, 3},   {2, 3},   {3, 3},   {4, 5},   {17, 17},   {18, 19},   {19, 19},
               {20, 23}, {23, 23}, {24, 29}, {30, 31}, {37, 37}, {289, 293}, {1000, 1007}};
  for (const auto &c : cases) EXPECT_EQ(romfs_bucket_count(c.n), c.buckets) << c.n;
  // With parent 0 and no name bytes, the hash is just its starting value, which is what the root
  // folder gets.
  EXPECT_EQ(romfs_name_hash(0, "", 0), 123456789u);

  // The header carries them: n files in the root, and n folders (root included).
  temp_dir t;
  ASSERT_TRUE(t.ok());
  for (uint32_t n : {3u, 18u, 19u, 20u, 23u}) {
    std::string files = t / ("files" + std::to_string(n)), dirs = t / ("dirs" + std::to_string(n));
    for (uint32_t i = 0; i < n; i++) {
      write_file(files + "/f" + std::to_string(i), "x");
      // One folder fewer than n, because the root is counted as a folder as well.
      if (i + 1 < n) write_file(dirs + "/d" + std::to_string(i) + "/f", "x");
    }
    layout_holder a, b;
    ASSERT_TRUE(romfs_layout(files.c_str(), &a.l, nullptr, 0));
    ASSERT_TRUE(romfs_layout(dirs.c_str(), &b.l, nullptr, 0));
    // Offset 0x30 holds the size in bytes of the file buckets and 0x10 that of the directory
    // buckets, at 4 bytes a bucket.
    EXPECT_EQ(get64(a.l.image_head + 0x30), 4ull * romfs_bucket_count(n)) << n;
    EXPECT_EQ(get64(b.l.image_head + 0x10), 4ull * romfs_bucket_count(n)) << n;
  }
}

TEST(RomfsLayout, EntriesFollowByteOrderAndZeroSizeFilesTakeNoData) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  make_tree(t / "r", {{"e", 0}, {"f", 5}, {"g", 0}, {"h", 1}, {"a/y", 2}, {"B/x", 3}});
  layout_holder h;
  ASSERT_TRUE(romfs_layout((t / "r").c_str(), &h.l, nullptr, 0));
  const uint8_t *tb = h.l.tables_block;
  // Header offsets count from the start of the image, while tables_block begins at tables_offset,
  // hence the subtraction.
  uint64_t dt = get64(h.l.image_head + 0x18) - h.l.tables_offset;
  uint64_t ft = get64(h.l.image_head + 0x38) - h.l.tables_offset;
  // Folder list: root, B, a (upper case first).
  const uint8_t *root = tb + dt, *dirB = tb + dt + 24, *dirA = tb + dt + 24 + 28;
  // Links are byte offsets into the directory table, not indexes. The root entry takes 24 bytes
  // and B takes 24 + 4, so B sits at 24 and a at 52.
  EXPECT_EQ(get32(root + 8), 24u);          // first subfolder is B
  EXPECT_EQ(get32(dirB + 4), 24u + 28);     // B's next sibling is a
  EXPECT_EQ(get32(dirA + 4), ROMFS_NONE);   // a is the last
  EXPECT_EQ(get32(dirB + 0x14), 1u);        // name length unpadded
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(dirB + 24), 4), std::string("B\0\0\0", 4));
  // File list: e f g h (root), then B/x, then a/y; data offsets 16-aligned.
  struct {
    const char *name;
    uint64_t data_offset, size;
  } want[] = {{"e", 0, 0}, {"f", 0, 5}, {"g", 16, 0}, {"h", 16, 1}, {"x", 32, 3}, {"y", 48, 2}};
  // Data offsets count from 0x200. f ends at 5, so g and h both get 16: g is empty and moves
  // nothing on. h ends at 17, which puts x at 32, and x ends at 35, which puts y at 48.
  uint64_t at = ft;
  for (const auto &w : want) {
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(tb + at + 32), get32(tb + at + 0x1C)), w.name);
    EXPECT_EQ(get64(tb + at + 8), w.data_offset) << w.name;
    EXPECT_EQ(get64(tb + at + 16), w.size) << w.name;
    // Every name here is one letter padded to 4 bytes, so each entry is 32 + 4 long.
    at += 36;
  }
  EXPECT_EQ(get32(tb + ft + 36 * 3 + 4), ROMFS_NONE);  // h is the root's last file
  // The last file, y, ends at 48 + 2 = 50. 0x200 + 50 is 562, rounded up to 564 for the tables.
  EXPECT_EQ(h.l.tables_offset, (0x200u + 50 + 3) & ~3u);
}

TEST(RomfsLayout, RefusesFoldersWithoutFilesAndLeavesTheLayoutZero) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  fs::create_directories(t / "only_dirs/a/b");
  fs::create_directories(t / "only_dirs/c");
  // A file whose name starts with a dot doesn't count, so this folder still ends in the "no files"
  // error.
  write_file(t / "only_dirs/.hidden", "x");
  write_file(t / "plain", "x");
  struct {
    std::string folder, error;
  } cases[] = {
      {t / "missing", "can't read " + (t / "missing")},
      {t / "plain", "can't read " + (t / "plain")},
      {t / "only_dirs", "no files in " + (t / "only_dirs")},
  };
  for (const auto &c : cases) {
    romfs_image_layout l;
    // Filling with junk first shows that a failing call clears the layout itself and doesn't rely
    // on the caller.
    memset(&l, 0x5A, sizeof l);
    char error[256] = "";
    EXPECT_FALSE(romfs_layout(c.folder.c_str(), &l, error, sizeof error));
    EXPECT_EQ(std::string(error), c.error);
    EXPECT_TRUE(all_zero(l));
    // Freeing after a failure must do no harm and leave the layout zero.
    romfs_layout_free(&l);
    EXPECT_TRUE(all_zero(l));
    memset(&l, 0x5A, sizeof l);
    // The same failure without an error buffer: null with size 0 is allowed.
    EXPECT_FALSE(romfs_layout(c.folder.c_str(), &l, nullptr, 0));
    EXPECT_TRUE(all_zero(l));
  }
}

// Entry offsets are 32-bit: tables past the limit must end with an error,
// never wrap into offsets that point at the wrong entries. Sizes near 2^64
// must not wrap the data offsets either.
TEST(RomfsLayout, RefusesTablesAndDataTheFormatCantHold) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  make_tree(t / "r", {{"abcde", 1}, {"f", 1}, {"sub/g", 1}});
  std::string folder = t / "r";
  // Scanning once gives a tree that can be laid out again under several limits and have its sizes
  // edited. The test owns it and frees it at the end.
  romfs_tree::folder_node *root = romfs_tree::scan(folder.c_str(), "", nullptr, 0);
  ASSERT_NE(root, nullptr);
  // File table: 32+8, 32+4, 32+4 = 112 bytes; directory table 24 + 28 = 52.
  struct {
    uint64_t limit;
    bool ok;
  } cases[] = {{112, true}, {111, false}, {52, false}, {0, false}};
  // The limit is inclusive and applies to each table by itself: 112 just fits the file table, 111
  // is one byte short, and 52 holds the directory table but not the file table.
  for (const auto &c : cases) {
    layout_holder h;
    char error[256] = "";
    EXPECT_EQ(romfs_layout_tree(root, folder.c_str(), c.limit, &h.l, error, sizeof error), c.ok) << c.limit;
    if (!c.ok) {
      EXPECT_EQ(std::string(error), "too many entries in " + folder + " for a RomFS image");
      EXPECT_TRUE(all_zero(h.l));
    }
  }
  // The first file would end at 2^64 - 21, which rounds up to 2^64 - 16. Adding 40 would wrap to
  // 24, a small and believable offset. The sizes come from the tree, so the files on disk don't
  // matter.
  root->files[0]->size = UINT64_MAX - 20;
  root->files[1]->size = 40;
  layout_holder h;
  char error[256] = "";
  EXPECT_FALSE(romfs_layout_tree(root, folder.c_str(), 0xFFFFFFFF, &h.l, error, sizeof error));
  EXPECT_EQ(std::string(error), "too much data in " + folder + " for a RomFS image");
  EXPECT_TRUE(all_zero(h.l));
  romfs_tree::free_tree(root);
}

TEST(RomfsLayout, ReadsThroughTheLayoutEqualTheWrittenImage) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  std::vector<entry> entries;
  // Sizes on both sides of the 16-byte alignment and of 512, empty files, and a few large ones.
  size_t sizes[] = {0, 1, 15, 16, 17, 31, 0, 511, 512, 513, 4096, 70000, 300001, 3};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++)
    entries.push_back({(i % 3 ? "d" + std::to_string(i % 4) + "/" : std::string()) + "f" + std::to_string(i), sizes[i]});
  make_tree(t / "r", entries);
  layout_holder h;
  ASSERT_TRUE(romfs_layout((t / "r").c_str(), &h.l, nullptr, 0));
  std::string img = serialise(h.l);
  ASSERT_EQ(img.size(), h.l.image_size);

  // The buffer starts as 0x77 so that a byte the read leaves unwritten shows up. Past the end of
  // the image a read still succeeds and gives zeros.
  auto check = [&](uint64_t offset, size_t size) {
    std::string got(size, '\x77');
    ASSERT_TRUE(romfs_layout_read(&h.l, offset, got.data(), size)) << offset << "+" << size;
    std::string want(size, '\0');
    if (offset < img.size()) {
      size_t n = std::min<uint64_t>(size, img.size() - offset);
      memcpy(want.data(), img.data() + offset, n);
    }
    ASSERT_EQ(got, want) << "window " << offset << "+" << size;
  };
  check(0, img.size());
  check(0, img.size() + 1000);
  check(img.size() - 1, 1);
  check(img.size(), 10);
  // Offset plus size wraps to 3 here, so a careless range check would serve bytes from the head.
  check(UINT64_MAX - 4, 8);
  check(123, 0);
  for (int i = 0; i < h.l.span_count; i++) {
    uint64_t o = h.l.file_spans[i].image_offset;
    // Two bytes across the start of the span: the last one before it and its first.
    check(o ? o - 1 : 0, 2);
    // The last byte of the span and two after it. For an empty file the added 1 cancels the - 1,
    // so the window starts at the span itself.
    check(o + h.l.file_spans[i].size - 1 + (h.l.file_spans[i].size == 0), 3);
  }
  check(h.l.tables_offset - 3, 6);
  // Crosses from the head into the file data at 512.
  check(510, 4);
  // A fixed seed makes a failing window come back on every run.
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 3000; i++) {
    uint64_t offset = rng() % (img.size() + 64);
    // Every tenth window can be up to 199999 bytes long, enough to take in many files at once.
    size_t size = static_cast<size_t>(rng() % (i % 10 == 0 ? 200000 : 600));
    check(offset, size);
  }
}

TEST(RomfsLayout, ReadServesOnlyWhatTheHostFilesHold) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  make_tree(t / "r", {{"a", 100}, {"b", 100}});
  layout_holder h;
  ASSERT_TRUE(romfs_layout((t / "r").c_str(), &h.l, nullptr, 0));
  std::string img = serialise(h.l);
  // a grows past its span: the image keeps the scanned size.
  write_file(t / "r/a", read_file(t / "r/a") + std::string(50, 'Z'));
  std::string got(h.l.image_size, '\0');
  ASSERT_TRUE(romfs_layout_read(&h.l, 0, got.data(), got.size()));
  EXPECT_EQ(got, img);
  // b shrinks: the rest of its span reads as zeros.
  write_file(t / "r/b", read_file(t / "r/b").substr(0, 10));
  // got still holds the start of the image from the read above, so the zeros expected below have
  // to be written by this call.
  ASSERT_TRUE(romfs_layout_read(&h.l, h.l.file_spans[1].image_offset, got.data(), 100));
  EXPECT_EQ(got.substr(0, 10), img.substr(h.l.file_spans[1].image_offset, 10));
  EXPECT_EQ(got.substr(10, 90), std::string(90, '\0'));
  // b is gone: reads that touch it fail, reads elsewhere still work.
  fs::remove(t / "r/b");
  EXPECT_FALSE(romfs_layout_read(&h.l, h.l.file_spans[1].image_offset + 5, got.data(), 10));
  // This read ends with the last byte of a, at 0x200 + 100. b starts at the next multiple of 16,
  // 0x200 + 112, so its missing file isn't needed.
  EXPECT_TRUE(romfs_layout_read(&h.l, 0, got.data(), 0x200 + 100));
}

TEST(RomfsLayout, IndependentReaderExtractsTheSameTree) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  std::string src = t / "src";
  std::vector<entry> entries = {
      {"a", 5},         {"B", 17},           {"abcd", 0},           {"\xe6\x97\xa5\xe6\x9c\xac.msbt", 333},
      {"msg/A/x", 64},  {"msg/a/x", 65},     {"msg/empty/", 0},     {"gfx/tex/one.bntx", 70001},
      {"gfx/tex/two", 16}, {"gfx/Z/z/z/z/deep", 9}, {"sound/s", 1},  {"sound/zero", 0},
  };
  // Numbers without leading zeros make byte order differ from creation order: file10 comes before
  // file2.
  for (int i = 0; i < 40; i++) entries.push_back({"many/file" + std::to_string(i), static_cast<size_t>(i * 7)});
  make_tree(src, entries);
  layout_holder h;
  char error[256] = "";
  ASSERT_TRUE(romfs_layout(src.c_str(), &h.l, error, sizeof error)) << error;
  std::string img = serialise(h.l);
  write_file(t / "image.bin", img);

  // The image is also one that the image check accepts.
  EXPECT_TRUE(romfs_image_ok((t / "image.bin").c_str(), error, sizeof error)) << error;

  std::string out;
  ASSERT_EQ(run({"python3", reader_script(), t / "image.bin", t / "out"}, &out), 0) << out;
  // diff exits with 0 only if both trees match, and with -r it also reports a folder found on one
  // side only, such as msg/empty.
  ASSERT_EQ(run({"diff", "-r", src, t / "out"}, &out), 0) << out;
  EXPECT_EQ(out, "");

  // The reader is not a formality: a hash bucket that loses its chain, or a
  // sibling link that skips a file, is caught.
  uint64_t fh = get64(h.l.image_head + 0x28), fh_size = get64(h.l.image_head + 0x30);
  std::string broken = img;
  // All ones is the "none" value, so every bucket becomes empty and no file can be found by its
  // hash.
  for (uint64_t i = 0; i < fh_size; i++) broken[fh + i] = '\xff';
  write_file(t / "broken1.bin", broken);
  // Exactly 1 is expected, so a python3 that can't be started (127) or dies by a signal (-1)
  // doesn't pass as a caught error.
  EXPECT_EQ(run({"python3", reader_script(), t / "broken1.bin", t / "out1"}, &out), 1) << out;
  uint64_t ft = get64(h.l.image_head + 0x38);
  broken = img;
  // Bytes 4 to 7 of a file entry link to the next file in the folder. The first entry is B, so
  // cutting its link drops a and abcd from the root's list.
  for (int i = 0; i < 4; i++) broken[ft + 4 + i] = '\xff';
  write_file(t / "broken2.bin", broken);
  EXPECT_EQ(run({"python3", reader_script(), t / "broken2.bin", t / "out2"}, &out), 1) << out;
}
