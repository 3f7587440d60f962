// The build cache's records as arbitrary bytes: a game folder gets a cache
// with every kind of record written by the cache itself (owner, identity,
// generation key and record, an object receipt, an install journal), then
// one of them is replaced by the input or edited by it. The first input byte
// picks the record (low three bits) and whether the rest replaces it or is a
// list of byte edits (bit 3: 2-byte offset, then a byte XORed in). Reading
// the cache again must end in an answer or a failure with its message, and
// nothing may appear outside the game folder.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "setup/build_cache.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;

namespace {

test_tmp_dir g_tmp("vell-build-cache-fuzz-");

void put(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
std::string get(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The cache as a finished build leaves it, with a library installation
// interrupted after its journal was written.
bool make_cache(const fs::path &game, const fs::path &source) {
  fs::create_directories(game);
  put(source, "int unit(void) { return 1; }\n");
  char err[256];
  BuildCache *c = build_cache_open(game.c_str(), "identity", nullptr, 0, err, sizeof err);
  if (!c) return false;
  bool ok = build_cache_prepare_generation(c, "abi", nullptr, 0, err, sizeof err);
  const fs::path gen = game / ".gamebuild" / "main";
  fs::create_directories(gen);
  for (const char *n : {"main_000.c", "main_001.c", "main_table.c"}) put(gen / n, n);
  ok = ok && build_cache_save_generation(c, "main", 2, err, sizeof err);
  char digest[65];
  ok = ok && build_cache_object(c, "unit", source.c_str(), digest) == 0;
  put(game / ".gamebuild" / "unit.o.tmp", "object");
  ok = ok && build_cache_save_object(c, "unit", source.c_str(), digest, err, sizeof err);
  build_cache_close(c);
  put(game / "corvgame.so", "old library");
  put(game / ".gamebuild" / "previous-library", "old library");
  put(game / ".gamebuild" / "install-journal", "CORVINSTALL1 corvgame.so 1 0\n");
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  const fs::path top = g_tmp.path, game = top / "game", source = top / "game" / "unit.c";
  fs::remove_all(game);
  if (!make_cache(game, source)) abort();
  if (!size) return 0;
  static const char *const records[] = {"owner", "identity", "generation-identity", "main.generation",
                                        "unit.receipt", "install-journal", "in-progress", "previous-library"};
  const fs::path record = game / ".gamebuild" / records[data[0] & 7];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (data[0] & 8) {
    std::string old = get(record);
    for (size_t i = 1; i + 3 <= size && !old.empty(); i += 3) old[(data[i] | data[i + 1] << 8) % old.size()] ^= char(data[i + 2]);
    text = old;
  }
  put(record, text);

  (void)build_cache_resumable(game.c_str());
  (void)build_cache_present(game.c_str());
  char err[256] = "";
  BuildCache *c = build_cache_open(game.c_str(), "identity", nullptr, 0, err, sizeof err);
  if (!c) {
    if (!err[0]) abort();
  } else {
    int chunks = -1;
    if (build_cache_prepare_generation(c, "abi", nullptr, 0, err, sizeof err) &&
        build_cache_generation(c, "main", &chunks) && chunks != 2)
      abort();  // a record that passes its check names what was generated
    char digest[65];
    const int reuse = build_cache_object(c, "unit", source.c_str(), digest);
    if (reuse < -1 || reuse > 1) abort();
    build_cache_close(c);
  }
  // Only the game folder lies in the target's own folder.
  DIR *d = opendir(top.c_str());
  if (!d) abort();
  while (const dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, "game")) abort();
  closedir(d);
  return 0;
}
