/*
 * Gives file-system tests scratch folders, whole-file access, shell output and repeatable byte
 * patterns, and builds RomFS images in memory. The image builder grows a directory table, a file
 * table and a data block side by side, linking entries by byte offset, then joins them behind a
 * header. File contents come from the seeded generator, so a test can regenerate what a file
 * should hold. No state is kept between calls.
 */
#include "runtime/hle/fs/fs_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

// An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so it needs a writable,
// NUL-ended copy of the pattern.
std::string fs_test_folder(const char *tag) {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vell-" + tag + "-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) abort();
  return buf.data();
}

void fs_test_write(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that can't be opened reads as empty, just like an empty file.
std::vector<uint8_t> fs_test_read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// lstat looks at the link itself, so a dangling symbolic link still exists here.
bool fs_test_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Collects standard output only and drops the exit status; a failed popen also gives an empty
// string.
std::string fs_test_run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string fs_test_sha256(const std::string &path) {
  std::string out = fs_test_run("sha256sum '" + path + "'");
  // On failure sha256sum reports to standard error, so the output is too short to hold 64 hex
  // digits.
  return out.size() >= 64 ? out.substr(0, 64) : "";
}

std::vector<uint8_t> fs_test_bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  // The + 1 keeps seed 0 off the all-zero state, which xorshift never leaves. Seed 0 starts at x =
  // 1, and its first byte is 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

namespace {

void put32(std::vector<uint8_t> &v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(x >> (8 * i)));
}
void put64(std::vector<uint8_t> &v, uint64_t x) {
  for (int i = 0; i < 8; i++) v.push_back(uint8_t(x >> (8 * i)));
}
void set32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}
// The stored length excludes the padding. "abcde" takes 4 + 5 + 3 bytes, which keeps the next
// entry on a 4-byte boundary.
void put_name(std::vector<uint8_t> &v, const std::string &name) {
  put32(v, uint32_t(name.size()));
  v.insert(v.end(), name.begin(), name.end());
  while (v.size() % 4) v.push_back(0);
}

}  // namespace

std::vector<uint8_t> fs_test_romfs_image(const std::vector<std::string> &paths, size_t (*size_of)(size_t)) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  // The last_ fields hold the tail of each child chain, so appending needs no walk. kNone marks an
  // empty chain because 0 is a valid entry offset.
  struct dir_rec {
    uint32_t parent = 0, at = 0, last_dir = kNone, last_file = kNone;
    std::string name;
  };
  std::vector<dir_rec> dirs(1);  // the root
  std::vector<uint8_t> dir_table, file_table, data;
  std::map<std::string, size_t> dir_of;  // folder path -> dirs index
  put32(dir_table, 0), put32(dir_table, kNone), put32(dir_table, kNone), put32(dir_table, kNone);
  put32(dir_table, kNone), put32(dir_table, 0);
  // Links are patched in as entries are appended: child lists and sibling
  // chains in the order the paths name them.
  auto link = [](std::vector<uint8_t> &table, uint32_t &last, size_t head_field, size_t owner_at,
                 std::vector<uint8_t> &owner_table, uint32_t entry) {
    // The first child goes into the owner's head field (8 for folders, 12 for files); later ones
    // go into the previous sibling's word at 4, which both tables share. For "gfx/a" and "gfx/b",
    // gfx sits at 24 after the root's six words, so word 36 of the directory table gets file
    // offset 0, then word 4 of the file table gets 36.
    if (last == kNone) set32(owner_table, owner_at + head_field, entry);
    else set32(table, last + 4, entry);
    last = entry;
  };
  auto folder = [&](const std::string &path) {
    size_t d = 0;
    std::string sofar;
    for (size_t from = 0; from < path.size();) {
      size_t slash = path.find('/', from);
      // The last component is the file name, so it makes no folder; a path without a slash stays
      // in the root.
      if (slash == std::string::npos) break;
      const std::string part = path.substr(from, slash - from);
      sofar += "/" + part;
      auto it = dir_of.find(sofar);
      if (it == dir_of.end()) {
        const uint32_t at = uint32_t(dir_table.size());
        put32(dir_table, dirs[d].at), put32(dir_table, kNone), put32(dir_table, kNone), put32(dir_table, kNone);
        put32(dir_table, kNone), put_name(dir_table, part);
        link(dir_table, dirs[d].last_dir, 8, dirs[d].at, dir_table, at);
        dir_rec r;
        r.parent = dirs[d].at, r.at = at, r.name = part;
        dirs.push_back(r);
        it = dir_of.emplace(sofar, dirs.size() - 1).first;
      }
      d = it->second;
      from = slash + 1;
    }
    return d;
  };
  for (size_t i = 0; i < paths.size(); i++) {
    const size_t d = folder(paths[i]);
    const size_t slash = paths[i].rfind('/');
    const std::string name = slash == std::string::npos ? paths[i] : paths[i].substr(slash + 1);
    while (data.size() % 16) data.push_back(0);
    const std::vector<uint8_t> bytes = fs_test_bytes(size_of(i), uint32_t(i));
    const uint32_t at = uint32_t(file_table.size());
    // The data offset counts from the start of the data block and is taken after padding, before
    // the bytes are appended.
    put32(file_table, dirs[d].at), put32(file_table, kNone), put64(file_table, data.size());
    put64(file_table, bytes.size()), put32(file_table, kNone), put_name(file_table, name);
    link(file_table, dirs[d].last_file, 12, dirs[d].at, dir_table, at);
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  // Hash tables of one empty bucket each: the runtime indexes the files
  // from the tables themselves.
  std::vector<uint8_t> img(0x50, 0), empty_bucket;
  put32(empty_bucket, kNone);
  // Writes the part's offset at field and its size at field + 8. The first bucket lands at 0x50
  // with 4 bytes, so the directory table starts at 0x60.
  auto place = [&](const std::vector<uint8_t> &part, size_t field) {
    while (img.size() % 16) img.push_back(0);
    const uint64_t at = img.size(), size = part.size();
    for (int i = 0; i < 8; i++) img[field + size_t(i)] = uint8_t(at >> (8 * i)), img[field + 8 + size_t(i)] = uint8_t(size >> (8 * i));
    img.insert(img.end(), part.begin(), part.end());
  };
  img[0] = 0x50;
  place(empty_bucket, 0x08);
  place(dir_table, 0x18);
  place(empty_bucket, 0x28);
  place(file_table, 0x38);
  while (img.size() % 16) img.push_back(0);
  // Only the offset of the data block goes into the header, and its 16-byte alignment carries over
  // to each file's data.
  const uint64_t data_at = img.size();
  for (int i = 0; i < 8; i++) img[0x48 + size_t(i)] = uint8_t(data_at >> (8 * i));
  img.insert(img.end(), data.begin(), data.end());
  return img;
}
