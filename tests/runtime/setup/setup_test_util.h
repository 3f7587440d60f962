// Fixtures of the setup and build-cache tests: scratch folders on a real file
// system, files with known bytes, the entries of a folder, and synthetic game
// folders (module headers, program descriptions, RomFS folders and images).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "romfs_test_util.h"

namespace setup_test {

namespace fs = std::filesystem;

// A fresh folder under TMPDIR (or /tmp), removed with its content at the end.
class scratch {
 public:
  explicit scratch(const char *what) {
    const char *t = getenv("TMPDIR");
    std::string templ = std::string(t && *t ? t : "/tmp") + "/vell-" + what + "-XXXXXX";
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Files with known bytes, as the game-file tests make them.
inline constexpr auto &put = romfs_test::write_file;
inline constexpr auto &get = romfs_test::read_file;
inline constexpr auto &bytes = romfs_test::pattern;

inline bool present(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Names directly in a folder (empty when it can't be listed).
inline std::set<std::string> entries(const std::string &folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// The first 96 bytes of a console module: the magic and the build ID at 0x40.
inline std::string module_header(const std::string &build_id_hex, const char *magic = "NSO0") {
  std::string h(0x100, '\0');
  memcpy(&h[0], magic, 4);
  for (size_t i = 0; i + 1 < build_id_hex.size() && i / 2 < 32; i += 2)
    h[0x40 + i / 2] = char(strtoul(build_id_hex.substr(i, 2).c_str(), nullptr, 16));
  return h;
}

// A console module the loader reads whole: the header above, one plain text
// segment of 4 KiB holding the MOD0 record and an empty dynamic section, and
// empty read-only and data segments.
inline std::string loadable_module(const std::string &build_id_hex) {
  std::string m = module_header(build_id_hex);
  auto set32 = [&m](size_t at, uint32_t v) { memcpy(&m[at], &v, 4); };
  set32(0x10, 0x100);   // text: file offset
  set32(0x14, 0);       //       memory offset
  set32(0x18, 0x1000);  //       size
  for (size_t seg : {0x20, 0x30}) {
    set32(seg, 0x1100);     // read-only and data: empty, after the text
    set32(seg + 4, 0x1000);
  }
  std::string text(0x1000, '\0');
  const uint32_t mod0_at = 0x10, magic = 0x30444F4D, dynamic_from_mod0 = 0x20;
  memcpy(&text[4], &mod0_at, 4);
  memcpy(&text[mod0_at], &magic, 4);
  memcpy(&text[mod0_at + 4], &dynamic_from_mod0, 4);  // an all-zero entry ends it at once
  return m + text;
}

// A program description with a META header whose ACI0 block (at 0x80)
// carries the program id.
inline std::string npdm(uint64_t program_id) {
  std::string d(0x80 + 0x40, '\0');
  const uint32_t meta = 0x4154454D, aci = 0x30494341, aci_off = 0x80;
  memcpy(&d[0], &meta, 4);
  memcpy(&d[0x70], &aci_off, 4);
  memcpy(&d[0x80], &aci, 4);
  memcpy(&d[0x80 + 0x10], &program_id, 8);
  return d;
}

}  // namespace setup_test
