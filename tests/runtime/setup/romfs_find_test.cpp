// Finding the game's pieces below a chosen folder, and checking RomFS image
// files (whole, cut short, wrapped, with damaged tables and entries).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "romfs_test_util.h"
#include "setup/romfs_find.h"
#include "setup/romfs_layout.h"

using namespace romfs_test;

namespace {

// What one search reports, used both for the expected and the actual result. An empty string means
// that piece was not found; flag is the search's package flag, 0 or 1 in the cases below.
struct found {
  std::string exefs, romfs, image;
  int flag;
};

// "@" in an expected path stands for the chosen folder.
std::string expand(const std::string &want, const std::string &root) {
  // An empty path means "not found" and must stay empty rather than become the root. With the root
  // /tmp/t/chosen, "@/exefs" becomes /tmp/t/chosen/exefs and "@" alone the root itself.
  if (want.empty()) return want;
  return want[0] == '@' ? root + want.substr(1) : want;
}

// Runs one of the two searches and gathers its outputs. The buffers start full of 'x', so an
// output the search leaves unwritten comes back as a long run of x and fails the comparison
// instead of passing for an empty result. The final 0 in each buffer keeps the conversion to
// std::string inside it even then.
found find(const std::string &folder, bool with_image) {
  char e[2200], r[2200], i[2200];
  memset(e, 'x', sizeof e);
  memset(r, 'x', sizeof r);
  memset(i, 'x', sizeof i);
  e[sizeof e - 1] = r[sizeof r - 1] = i[sizeof i - 1] = 0;
  unsigned char flag = 0;
  if (with_image) romfs_find_game_image(folder.c_str(), e, sizeof e, r, sizeof r, i, sizeof i, &flag);
  else romfs_find_game(folder.c_str(), e, sizeof e, r, sizeof r, &flag);
  // The plain search has no image output, so i still holds its filling there; an empty string
  // stands in for it.
  return {e, r, with_image ? i : "", flag};
}

} // namespace

// Each tree is searched twice, and a row gives the plain search's result first, then the image
// search's. The two differ in the last row alone: the plain search passes over a/romfs.bin and
// goes on to b/romfs, while the image search stops at the image and leaves the RomFS folder empty.
// In the sorting row 'A' (0x41) comes before 'b' (0x62), so A/r wins although it lies one level
// deeper than b.
TEST(RomfsFind, FindsTheFirstCodeAndRomfsFolderInSortedDepthFirstOrder) {
  const std::vector<entry> exefs_and_romfs = {{"exefs/main", 1}, {"exefs/main.npdm", 1}, {"romfs/msg/", 0}, {"romfs/gfx/", 0}};
  struct {
    const char *what;
    std::vector<entry> tree;
    found plain, with_image;
  } cases[] = {
      {"side by side", exefs_and_romfs, {"@/exefs", "@/romfs", "", 0}, {"@/exefs", "@/romfs", "", 0}},
      {"chosen folder is the code folder",
       {{"main", 1}, {"main.npdm", 0}, {"x/romfs/msg/", 0}, {"x/romfs/gfx/", 0}},
       {"@", "@/x/romfs", "", 0}, {"@", "@/x/romfs", "", 0}},
      {"chosen folder is a game RomFS: its content is not searched",
       {{"msg/", 0}, {"gfx/", 0}, {"exefs/main", 1}, {"exefs/main.npdm", 1}, {"c.nsp", 1}},
       {"", "@", "", 0}, {"", "@", "", 0}},
      {"four levels below is reached, five is not",
       {{"1/2/3/4/msg/", 0}, {"1/2/3/4/gfx/", 0}, {"1/2/3/x/5/main", 1}, {"1/2/3/x/5/main.npdm", 1}},
       {"", "@/1/2/3/4", "", 0}, {"", "@/1/2/3/4", "", 0}},
      {"upper case sorts first and wins over a shallower match",
       {{"A/r/msg/", 0}, {"A/r/gfx/", 0}, {"b/msg/", 0}, {"b/gfx/", 0}},
       {"", "@/A/r", "", 0}, {"", "@/A/r", "", 0}},
      {"msg or gfx alone is no game RomFS",
       {{"a/msg/", 0}, {"b/gfx/", 0}, {"c/msg", 1}, {"c/gfx/", 0}},
       {"", "", "", 0}, {"", "", "", 0}},
      {"hidden folders are never searched and hidden files raise no flag",
       {{".hidden/exefs/main", 1}, {".hidden/exefs/main.npdm", 1}, {".hidden/x.nsp", 1}, {".x.nsp", 1}, {".nsp", 1}},
       {"", "", "", 0}, {"", "", "", 0}},
      {"package names in any case raise the flag",
       {{"game/x.XCI", 1}, {"a.ns", 1}, {"xcz", 1}}, {"", "", "", 1}, {"", "", "", 1}},
      {"a folder named like a package counts too", {{"deep/er/d.NcA/", 0}}, {"", "", "", 1}, {"", "", "", 1}},
      {"the search ends once both are found",
       {{"a/exefs/main", 1}, {"a/exefs/main.npdm", 1}, {"a/romfs/msg/", 0}, {"a/romfs/gfx/", 0}, {"b/game.nsp", 1}},
       {"@/a/exefs", "@/a/romfs", "", 0}, {"@/a/exefs", "@/a/romfs", "", 0}},
      {"an image ends the image search as a RomFS folder does",
       {{"a/romfs.bin", 1}, {"a/exefs/main", 1}, {"a/exefs/main.npdm", 1}, {"b/romfs/msg/", 0}, {"b/romfs/gfx/", 0}},
       {"@/a/exefs", "@/b/romfs", "", 0}, {"@/a/exefs", "", "@/a/romfs.bin", 0}},
  };
  for (const auto &c : cases) {
    temp_dir t;
    ASSERT_TRUE(t.ok());
    std::string root = t / "chosen";
    make_tree(root, c.tree);
    // Both searches run over the same tree, so a search that changed anything on disk would upset
    // the second pass.
    for (bool with_image : {false, true}) {
      const found &want = with_image ? c.with_image : c.plain;
      found got = find(root, with_image);
      EXPECT_EQ(got.exefs, expand(want.exefs, root)) << c.what << (with_image ? " (image search)" : "");
      EXPECT_EQ(got.romfs, expand(want.romfs, root)) << c.what << (with_image ? " (image search)" : "");
      EXPECT_EQ(got.image, expand(want.image, root)) << c.what << (with_image ? " (image search)" : "");
      EXPECT_EQ(got.flag, want.flag) << c.what << (with_image ? " (image search)" : "");
    }
  }
}

TEST(RomfsFind, LinksAreNotFollowedAndResultsThatDontFitStayEmpty) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  make_tree(t / "real", {{"exefs/main", 1}, {"exefs/main.npdm", 1}, {"romfs/msg/", 0}, {"romfs/gfx/", 0}});
  fs::create_directories(t / "chosen");
  // The link sits below the chosen folder, so the search meets it as an entry; everything it could
  // find lies behind the link, and empty results show that it did not go in.
  ASSERT_EQ(symlink((t / "real").c_str(), (t / "chosen/link").c_str()), 0);
  found got = find(t / "chosen", true);
  EXPECT_EQ(got.exefs, "");
  EXPECT_EQ(got.romfs, "");
  // The chosen folder itself may be reached through a link.
  got = find(t / "chosen/link", false);
  // The result keeps the path as it was chosen, through the link, and is not resolved to the real
  // folder.
  EXPECT_EQ(got.exefs, t / "chosen/link/exefs");

  // msg and gfx that are links to folders don't make a game RomFS.
  fs::create_directories(t / "linked");
  // msg is a link and gfx a real folder here, so the link alone decides the verdict. The same
  // link's target passes as part of real/romfs below.
  ASSERT_EQ(symlink((t / "real/romfs/msg").c_str(), (t / "linked/msg").c_str()), 0);
  fs::create_directories(t / "linked/gfx");
  EXPECT_FALSE(romfs_is_game((t / "linked").c_str()));
  EXPECT_TRUE(romfs_is_game((t / "real/romfs").c_str()));
  EXPECT_FALSE(romfs_is_game((t / "missing").c_str()));

  // Both buffers start with text, so an empty string afterwards proves that the search wrote it.
  // Eight bytes can't hold the path of the exefs folder; that result must come back empty, not cut
  // short, and must not cost the caller the RomFS path, which does fit.
  char small[8] = "junk", romfs[2200] = "junk";
  unsigned char flag = 0;
  // The flag pointer may be null when the caller doesn't want the flag.
  romfs_find_game((t / "real").c_str(), small, sizeof small, romfs, sizeof romfs, nullptr);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(std::string(romfs), t / "real/romfs");
  // romfs still holds the path found by the call before, so this also checks that a search which
  // finds nothing clears old results.
  romfs_find_game((t / "missing").c_str(), small, sizeof small, romfs, sizeof romfs, &flag);
  EXPECT_STREQ(romfs, "");
  EXPECT_EQ(flag, 0);
}

namespace {

// Writes v at byte `at`, lowest byte first as RomFS stores its numbers: 0x1234 becomes 34 12 and
// six zeros. The string must already reach to at + 8, since operator[] neither grows it nor checks
// the range.
void put64(std::string &s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) s[at + i] = static_cast<char>(v >> (8 * i));
}
// The 32-bit form, with the same rule: the string must already reach to at + 4.
void put32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The root folder's entry at `at`: no sibling, no folders, files from `first_file`.
void put_root(std::string &img, size_t at, uint32_t first_file) {
  // The root is its own parent, at offset 0 of the folder table. 0xFFFFFFFF in a link means none,
  // and the name length of 0 at byte 20 makes the entry exactly 24 bytes long.
  put32(img, at, 0);
  put32(img, at + 4, 0xFFFFFFFFu);
  put32(img, at + 8, 0xFFFFFFFFu);
  put32(img, at + 12, first_file);
  put32(img, at + 16, 0xFFFFFFFFu);
  put32(img, at + 20, 0);
}

// One file for craft(). data_offset counts from the start of the data area at 0x200, not from the
// start of the image. Files may leave gaps or overlap, as nothing here moves them apart.
struct crafted_file {
  uint64_t data_offset, size;
  std::string name;
};

// A plain RomFS image with the tables before the data: header, one-bucket
// directory hash, root entry, one-bucket file hash, file table, then data
// at 0x200; the image ends where its last file ends.
std::string craft(const std::vector<crafted_file> &files) {
  std::string table;
  for (size_t i = 0; i < files.size(); i++) {
    const crafted_file &f = files[i];
    // An entry is 32 fixed bytes and the name, padded with zeros to a multiple of 4: "a" takes 36
    // bytes and "long.name" 32 + 12 = 44. The parent at byte 0 stays 0, which is the root.
    std::string e(32, '\0');
    // In the root folder, each entry's sibling the next one.
    const size_t next = table.size() + 32 + ((f.name.size() + 3) & ~size_t{3});
    // Siblings are linked by table offset, so each entry needs to know where the next will start:
    // the table so far plus its own padded size. After "a" at 0 that is 36. The last entry ends
    // the list.
    put32(e, 4, i + 1 < files.size() ? uint32_t(next) : 0xFFFFFFFFu);
    put32(e, 24, 0xFFFFFFFFu);
    put64(e, 8, f.data_offset);
    put64(e, 16, f.size);
    put32(e, 28, static_cast<uint32_t>(f.name.size()));
    e += f.name;
    e.resize(32 + ((f.name.size() + 3) & ~size_t{3}), '\0');
    table += e;
  }
  // The image ends where the furthest file ends, which need not be the last one listed. For the
  // four files of the header test the ends are 100, 117, 129 and 26, so the image has 0x200 + 129
  // = 641 bytes.
  uint64_t end = 0;
  for (const crafted_file &f : files) end = std::max(end, f.data_offset + f.size);
  std::string img(0x200 + end, '\0');
  // The header's ten 64-bit fields: its own size, then offset and size of the folder hash, folder
  // table, file hash and file table, then the data offset. The pieces follow each other: 0x50 + 4
  // is 0x54, plus 24 is 0x6C, plus 4 is 0x70. The file table has 0x200 - 0x70 = 400 bytes before
  // the data begins; a caller must stay within that, as nothing checks it.
  uint64_t fields[10] = {0x50, 0x50, 4, 0x54, 24, 0x6C, 4, 0x70, table.size(), 0x200};
  for (int i = 0; i < 10; i++) put64(img, 8 * i, fields[i]);
  memcpy(img.data() + 0x70, table.data(), table.size());
  // With files, the first entry lies at offset 0 of the file table; without, the root's list must
  // be empty, or it would point into a table of size 0.
  put_root(img, 0x54, files.empty() ? 0xFFFFFFFFu : 0);
  return img;
}

} // namespace

TEST(RomfsImage, ChecksHeaderTablesAndFileEnds) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  write_file(t / "r/a", "hello");
  write_file(t / "r/b/c", pattern(1000, 3));
  romfs_image_layout l{};
  ASSERT_TRUE(romfs_layout((t / "r").c_str(), &l, nullptr, 0));
  // A sound image made by the layout code itself. Most cases below are copies of it with one
  // header field changed or the end cut off, so the layout and the check are also held to each
  // other.
  std::string built(l.image_size, '\0');
  ASSERT_TRUE(romfs_layout_read(&l, 0, built.data(), built.size()));
  romfs_layout_free(&l);
  // The sizes the expected messages quote: the whole built image and the one cut short by a byte.
  const std::string S = std::to_string(built.size()), C = std::to_string(built.size() - 1);

  std::string ivfc = built;
  memcpy(ivfc.data(), "IVFC", 4);
  std::string bad_header = built;
  put64(bad_header, 0, 0x60);
  // Exactly the 80 header bytes. The header is whole, so the complaint has to be about the tables;
  // at 79 bytes the complaint is that there is no header.
  std::string bare = built.substr(0, 80);
  std::string zero_table = built;
  // Offset 0x30 is the size of the file hash, 0x38 the offset of the file table and 0x48 the
  // offset of the data.
  put64(zero_table, 0x30, 0);
  std::string table_past = built;
  // Ten bytes before the end leaves too little room for the file table, whose two entries take 36
  // bytes each.
  put64(table_past, 0x38, built.size() - 10);
  std::string data_past = built;
  put64(data_past, 0x48, built.size() + 1);

  // The file that ends last, "bcd" at 128 + 1, is not the last entry in the table. A check that
  // looked at the last entry alone would see an end of 16 + 10 = 26 and accept the image cut short
  // by one byte.
  std::vector<crafted_file> files = {{0, 100, "a"}, {112, 5, "long.name"}, {128, 1, "bcd"}, {16, 10, "e"}};
  std::string exact = craft(files);
  const std::string E = std::to_string(exact.size());
  std::string short_by_one = exact.substr(0, exact.size() - 1);
  const std::string E1 = std::to_string(exact.size() - 1);
  std::string wraps = exact;
  // data offset + data size of the last entry wraps to 0x10: not small, past the end.
  const size_t last_entry = 0x70 + 36 + 44 + 36;
  // Bytes 8 and 16 of a file entry hold its data offset and size. The sum wraps to a small number
  // that would pass for an end inside the image; the message is to name the largest 64-bit value
  // instead.
  put64(wraps, last_entry + 8, 0xFFFFFFFFFFFFFFF0ull);
  put64(wraps, last_entry + 16, 0x20);

  struct {
    const char *what;
    std::string image;
    const char *error;  // null: usable
  } cases[] = {
      {"built layout", built, nullptr},
      {"built layout cut short by one byte", built.substr(0, built.size() - 1), "its tables point past its end (%c bytes: cut short?)"},
      {"IVFC wrapper", ivfc, "an IVFC image, not a plain RomFS"},
      {"IVFC magic alone is no header", "IVFC", "no RomFS header (4 bytes)"},
      {"empty file", "", "no RomFS header (0 bytes)"},
      {"79 bytes", built.substr(0, 79), "no RomFS header (79 bytes)"},
      {"header size not 0x50", bad_header, "no RomFS header (%s bytes)"},
      {"header alone", bare, "its tables point past its end (80 bytes: cut short?)"},
      {"table size 0", zero_table, "its tables point past its end (%s bytes: cut short?)"},
      {"table reaching past the end", table_past, "its tables point past its end (%s bytes: cut short?)"},
      {"data offset past the end", data_past, "its data starts past its end (%s bytes)"},
      {"last file ends at the end", exact, nullptr},
      {"last file one byte short", short_by_one, "its files end past its end (%1 of %e bytes: cut short?)"},
      {"data end wraps past 2^64", wraps, "its files end past its end (%e of 18446744073709551615 bytes: cut short?)"},
  };
  for (const auto &c : cases) {
    write_file(t / "image", c.image);
    // Text that matches no expected message, so a refusal that gives no reason fails the
    // comparison below.
    char error[256] = "unchanged";
    bool ok = romfs_image_ok((t / "image").c_str(), error, sizeof error);
    EXPECT_EQ(ok, c.error == nullptr) << c.what << ": " << error;
    if (c.error) {
      std::string want = c.error;
      // Fills in the sizes, which are known only at run time: %s is the built image, %c the same
      // less one byte, %e the crafted image and %1 that less one byte. No message holds a key
      // twice, so replacing the first match is enough.
      for (auto [key, value] : {std::pair<std::string, std::string>{"%s", S}, {"%c", C}, {"%1", E1}, {"%e", E}}) {
        size_t at = want.find(key);
        if (at != std::string::npos) want.replace(at, 2, value);
      }
      EXPECT_EQ(std::string(error), want) << c.what;
    }
    // No error buffer: the same verdict, nothing written anywhere.
    EXPECT_EQ(romfs_image_ok((t / "image").c_str(), nullptr, 0), c.error == nullptr) << c.what;
  }
  char error[64] = "";
  EXPECT_FALSE(romfs_image_ok((t / "missing").c_str(), error, sizeof error));
  EXPECT_STREQ(error, "can't open it");
}

// Tables whose entries lie, in every way a damaged image can: each is
// refused with the reason, so that no setup or check calls it good and the
// game never starts on an image it finds no files in.
TEST(RomfsImage, DamagedTableEntriesAreRefused) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  write_file(t / "r/a", "hello");
  write_file(t / "r/b/c", pattern(1000, 3));
  romfs_image_layout l{};
  ASSERT_TRUE(romfs_layout((t / "r").c_str(), &l, nullptr, 0));
  std::string built(l.image_size, '\0');
  ASSERT_TRUE(romfs_layout_read(&l, 0, built.data(), built.size()));
  romfs_layout_free(&l);
  // Reads a 64-bit field of the built image, starting from the highest byte: the reverse of put64.
  auto get = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | uint8_t(built[at + i]);
    return v;
  };
  // The layout's tables: the root at 0 and folder "b" at 24; file "a" at 0
  // (root's first file) and "c" at 36 (b's first file).
  const size_t dirs = get(0x18), files = get(0x38);
  // Each row overwrites one 32-bit word. In a folder entry bytes 0, 4, 8 and 12 hold the parent,
  // the next sibling, the first child folder and the first file; in a file entry bytes 0, 4 and 28
  // hold the parent, the next sibling and the name length. So dirs + 24 + 8 set to 0 makes the
  // root a child of "b", and files + 36 + 4 set to 36 makes "c" follow itself.
  struct {
    const char *what;
    size_t at;       // absolute offset of the u32 changed
    uint32_t value;
    const char *reason;
  } cases[] = {
      {"a file's name length past its table", files + 36 + 28, 0x1000, "a file entry lies outside its table"},
      {"a file's parent no folder", files + 0, 12, "a file entry names another parent"},
      {"a child folder out of range", dirs + 8, 0x10000, "a folder entry lies outside its table"},
      {"a child file out of range", dirs + 12, 0x10000, "a file entry lies outside its table"},
      {"a folder that contains its parent", dirs + 24 + 8, 0, "a folder appears twice in the tree (a loop)"},
      {"a file that is its own sibling", files + 36 + 4, 36, "a file appears twice in a folder's list (a loop)"},
      {"a folder's sibling loop", dirs + 24 + 4, 24, "a folder appears twice in the tree (a loop)"},
      {"an orphan file's parent past the table", files + 36, 0x4000, "a file entry names another parent"},
  };
  // The unchanged image must pass first; otherwise a refusal below would not show that the changed
  // word caused it.
  write_file(t / "image", built);
  char error[256] = "";
  ASSERT_TRUE(romfs_image_ok((t / "image").c_str(), error, sizeof error)) << error;
  for (const auto &c : cases) {
    // Every case starts from a new copy, so that one case's damage does not carry over into the
    // next.
    std::string img = built;
    put32(img, c.at, c.value);
    write_file(t / "image", img);
    EXPECT_FALSE(romfs_image_ok((t / "image").c_str(), error, sizeof error)) << c.what;
    // The reason is looked for inside the message, which says more around it.
    EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(std::string(error).find("damaged"), std::string::npos) << c.what << ": " << error;
  }
}

TEST(RomfsImage, TableSizeLimitIs64MiB) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  std::string base = craft({{0, 10, "a"}});
  struct {
    // The folder table's size as the header gives it: 0x4000000 bytes is 64 MiB, the largest
    // taken, and the second row is one byte more.
    uint64_t size;
    bool ok;
  } cases[] = {{0x4000000, true}, {0x4000001, false}};
  for (const auto &c : cases) {
    // The directory table sits in a sparse tail: its root entry, then
    // zeros that no entry reaches.
    std::string img = base;
    // The new folder table starts at 0x1000, well past the 522 bytes of the base image, so it
    // covers none of its pieces. Header fields 0x18 and 0x20 are the folder table's offset and
    // size; the old root entry at 0x54 is no longer referred to.
    uint64_t at = 0x1000;
    put64(img, 0x18, at);
    put64(img, 0x20, c.size);
    img.resize(at + 24, '\0');
    // The moved root still lists the file at offset 0 of the file table, which stays where craft()
    // put it.
    put_root(img, at, 0);
    write_file(t / "image", img);
    // truncate extends the file with zeros, without 64 MiB having to be written. The length makes
    // room for the larger of the two tables, so the second case fits in the file and can be
    // refused for its size alone, even though the message speaks of the end.
    ASSERT_EQ(truncate((t / "image").c_str(), static_cast<off_t>(at + 0x4000001)), 0);
    char error[256] = "";
    EXPECT_EQ(romfs_image_ok((t / "image").c_str(), error, sizeof error), c.ok) << c.size << ": " << error;
    if (!c.ok)
      EXPECT_EQ(std::string(error), "its tables point past its end (" + std::to_string(at + 0x4000001) + " bytes: cut short?)");
  }
}

namespace {

// A RomFS image's folder and file tables entry by entry: links name entries
// by their place in the list (-1: none), an entry's parent and name length
// can be given as raw values instead. Laid out as header, one-word folder
// hash, folder table, one-word file hash, file table, then the files' bytes.
struct tree_tables {
  // Links are positions in the two lists, and image() turns them into table offsets. A parent of 0
  // is the first folder, which has to be the root because the root's entry lies at offset 0.
  struct folder {
    int parent = 0, sibling = -1, first_folder = -1, first_file = -1;
    std::string name;
    // These replace the derived value when they are 0 or more. They are 64-bit so that -1 can mean
    // "not given" while any 32-bit value can still be written.
    int64_t raw_parent = -1, name_length = -1;
  };
  struct file {
    int parent = 0, sibling = -1;
    // offset counts from the start of the data area, which image() places after the tables.
    uint64_t offset = 0, size = 1;
    std::string name;
    int64_t raw_parent = -1, name_length = -1;
  };
  std::vector<folder> folders;
  std::vector<file> files;

  // The room a name takes in a table: its length rounded up to a multiple of 4, so 0 stays 0, 1
  // becomes 4, 4 stays 4 and 5 becomes 8.
  static size_t padded(const std::string &name) { return (name.size() + 3) & ~size_t{3}; }
  // Works in two passes: the first gives each entry its offset and reserves its bytes, the second
  // fills the entries in. One pass would not do, because a link may point to an entry further on,
  // as the root's link to its first folder does.
  std::string image() const {
    std::vector<uint32_t> folder_at, file_at;
    std::string dt, ft;
    for (const folder &d : folders) {
      // An entry's offset is the size of the table before it is added. In sound_tree() the folders
      // lie at 0 and 24 and their table has 52 bytes; the files lie at 0 and 36 and theirs has 72.
      folder_at.push_back(uint32_t(dt.size()));
      dt.resize(dt.size() + 24 + padded(d.name), '\0');
    }
    for (const file &f : files) {
      file_at.push_back(uint32_t(ft.size()));
      ft.resize(ft.size() + 32 + padded(f.name), '\0');
    }
    // -1 becomes 0xFFFFFFFF, the mark for no entry. Any other position must exist in the list, as
    // the lookup is unchecked.
    const auto link = [](const std::vector<uint32_t> &at, int i) { return i < 0 ? 0xFFFFFFFFu : at[size_t(i)]; };
    for (size_t i = 0; i < folders.size(); i++) {
      const folder &d = folders[i];
      const size_t e = folder_at[i];
      // raw_parent is written as it is, so it can name an offset where no folder starts.
      put32(dt, e, d.raw_parent >= 0 ? uint32_t(d.raw_parent) : folder_at[size_t(d.parent)]);
      put32(dt, e + 4, link(folder_at, d.sibling));
      put32(dt, e + 8, link(folder_at, d.first_folder));
      put32(dt, e + 12, link(file_at, d.first_file));
      put32(dt, e + 16, 0xFFFFFFFFu);
      // A given name_length changes this word alone; the entry keeps the room of its real name.
      // That is how a name can claim to run past its table.
      put32(dt, e + 20, uint32_t(d.name_length >= 0 ? d.name_length : int64_t(d.name.size())));
      memcpy(&dt[e + 24], d.name.data(), d.name.size());
    }
    uint64_t end = 0;
    for (size_t i = 0; i < files.size(); i++) {
      const file &f = files[i];
      const size_t e = file_at[i];
      put32(ft, e, f.raw_parent >= 0 ? uint32_t(f.raw_parent) : folder_at[size_t(f.parent)]);
      put32(ft, e + 4, link(file_at, f.sibling));
      put64(ft, e + 8, f.offset);
      put64(ft, e + 16, f.size);
      put32(ft, e + 24, 0xFFFFFFFFu);
      put32(ft, e + 28, uint32_t(f.name_length >= 0 ? f.name_length : int64_t(f.name.size())));
      memcpy(&ft[e + 32], f.name.data(), f.name.size());
      end = std::max(end, f.offset + f.size);
    }
    // The pieces follow each other without gaps, except that the data starts at a multiple of 16.
    // For sound_tree() the folder table is at 84, the file hash at 136 and the file table at 140;
    // that ends at 212, so the data starts at 224.
    const uint64_t dir_hash = 0x50, dirs = dir_hash + 4, file_hash = dirs + dt.size(), table = file_hash + 4;
    const uint64_t data = (table + ft.size() + 15) & ~uint64_t{15};
    std::string img(data + end, '\0');
    const uint64_t fields[10] = {0x50, dir_hash, 4, dirs, dt.size(), file_hash, 4, table, ft.size(), data};
    for (int i = 0; i < 10; i++) put64(img, 8 * i, fields[i]);
    put32(img, dir_hash, 0);
    put32(img, file_hash, 0);
    memcpy(&img[dirs], dt.data(), dt.size());
    memcpy(&img[table], ft.data(), ft.size());
    for (size_t i = 0; i < end; i++) img[data + i] = char('A' + i % 26);
    return img;
  }
};

// The root holds folder "dddd" and file "a"; "dddd" holds file "bbbb". The
// last entry of each table is the one whose name ends its table.
tree_tables sound_tree() {
  // The values are parent, sibling, first folder, first file and name for a folder, and parent,
  // sibling, data offset, size and name for a file. Both last names are four bytes long and so
  // need no padding: a name length of 5 crosses the table's end at once, where padding would have
  // hidden the extra byte.
  tree_tables t;
  t.folders.push_back({0, -1, 1, 0, ""});
  t.folders.push_back({0, -1, -1, 1, "dddd"});
  t.files.push_back({0, -1, 0, 1, "a"});
  t.files.push_back({1, -1, 1, 1, "bbbb"});
  return t;
}

}  // namespace

// Every table field a damaged image can get wrong, one changed at a time, at
// its limit (taken) and one past it (refused with the reason).
TEST(RomfsImage, EachTableFieldAtAndOnePastItsLimit) {
  temp_dir t;
  ASSERT_TRUE(t.ok());
  using edit = std::function<void(tree_tables &)>;
  // The edits below capture these by reference, so they have to outlive the loop that runs the
  // edits.
  const std::string s768(768, 'n'), s769(769, 'n');
  // Each row changes the sound tree before it is laid out, so offsets and sizes that depend on the
  // change, such as those after a 768-byte name, are worked out anew and the named field stays the
  // one thing out of order.
  struct {
    const char *what;
    edit change;
    const char *reason;  // null: taken
  } cases[] = {
      {"the sound tree", [](tree_tables &) {}, nullptr},
      // A name that ends its table exactly, and one byte longer than the table.
      {"the last file's name ends at its table's end", [](tree_tables &t) { t.files[1].name_length = 4; }, nullptr},
      {"the last file's name one byte past its table", [](tree_tables &t) { t.files[1].name_length = 5; },
       "a file entry lies outside its table"},
      {"the last folder's name ends at its table's end", [](tree_tables &t) { t.folders[1].name_length = 4; },
       nullptr},
      {"the last folder's name one byte past its table", [](tree_tables &t) { t.folders[1].name_length = 5; },
       "a folder entry lies outside its table"},
      // Names of 768 bytes are the longest.
      {"a folder name of 768 bytes", [&](tree_tables &t) { t.folders[1].name = s768; }, nullptr},
      {"a folder name of 769 bytes", [&](tree_tables &t) { t.folders[1].name = s769; },
       "a folder entry has a name the game can't be given"},
      {"a file name of 768 bytes", [&](tree_tables &t) { t.files[1].name = s768; }, nullptr},
      {"a file name of 769 bytes", [&](tree_tables &t) { t.files[1].name = s769; },
       "a file entry has a name the game can't be given"},
      {"an empty file name", [](tree_tables &t) { t.files[1].name = ""; },
       "a file entry has a name the game can't be given"},
      // Names that would reach another folder, or end early.
      {"a folder named ...", [](tree_tables &t) { t.folders[1].name = "..."; }, nullptr},
      {"a folder named ..", [](tree_tables &t) { t.folders[1].name = ".."; },
       "a folder entry has a name the game can't be given"},
      {"a folder named .", [](tree_tables &t) { t.folders[1].name = "."; },
       "a folder entry has a name the game can't be given"},
      {"a file named .x", [](tree_tables &t) { t.files[1].name = ".x"; }, nullptr},
      {"a file named ..", [](tree_tables &t) { t.files[1].name = ".."; },
       "a file entry has a name the game can't be given"},
      {"a file name holding a NUL byte", [](tree_tables &t) { t.files[1].name = std::string("b\0bb", 4); },
       "a file entry has a name the game can't be given"},
      {"a folder name holding a NUL byte", [](tree_tables &t) { t.folders[1].name = std::string("d\0dd", 4); },
       "a folder entry has a name the game can't be given"},
      {"a file name holding a slash", [](tree_tables &t) { t.files[1].name = "b/bb"; },
       "a file entry has a name the game can't be given"},
      // Parents: a folder's must be the folder that lists it; a file's, a
      // folder the tree reaches, also for a file no folder lists.
      {"a folder naming itself its parent", [](tree_tables &t) { t.folders[1].raw_parent = 24; },
       "a folder entry names another parent than the folder it is in"},
      {"a listed file naming another folder its parent", [](tree_tables &t) { t.files[1].parent = 0; },
       "a file entry names another parent than the folder it is in"},
      {"an unlisted file in a folder of the tree",
       [](tree_tables &t) { t.files.push_back({1, -1, 2, 1, "c"}); }, nullptr},
      {"an unlisted file in a folder the tree does not reach",
       [](tree_tables &t) {
         // This folder names the root as its parent, but no folder links to it: the root's first
         // folder is "dddd", which has no sibling. A walk from the root does not reach it, so it
         // can't be the parent of a file.
         t.folders.push_back({0, -1, -1, -1, "e"});
         t.files.push_back({2, -1, 2, 1, "c"});
       },
       "a file entry's parent is no folder of the tree"},
      {"an unlisted file whose parent lies inside a folder entry",
       [](tree_tables &t) { t.files.push_back({0, -1, 2, 1, "c", 4}); },
       "a file entry's parent is no folder of the tree"},
  };
  for (const auto &c : cases) {
    // Adds the case's name to every failure in this pass of the loop, so the checks below need not
    // repeat it.
    SCOPED_TRACE(c.what);
    tree_tables tables = sound_tree();
    c.change(tables);
    write_file(t / "image", tables.image());
    char error[256] = "";
    const bool ok = romfs_image_ok((t / "image").c_str(), error, sizeof error);
    // error is printed here because it tells why an image that should be taken was refused.
    EXPECT_EQ(ok, c.reason == nullptr) << error;
    if (c.reason) {
      EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
      EXPECT_NE(std::string(error).find("damaged"), std::string::npos) << error;
    }
  }
}
