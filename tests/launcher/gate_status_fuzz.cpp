// Two files the launcher reads on every status poll, any bytes each: the
// game log that game_at_start_screen scans from its end in blocks, and the
// game-folder.txt that resolve_game_dir reads.
//   The log: the first byte picks a block of 1 to 64 bytes, so that the
// lines fall across block boundaries wherever the mutator puts them; the
// answer must be what a scan of the whole text gives within the 16 blocks
// the reader looks at: the newest whole start-screen entry or PLAY line
// (at a line's start) decides.
//   game-folder.txt (first byte's top bit set): a folder the launcher uses
// is a non-empty, trimmed, valid UTF-8 path without a NUL byte; anything
// else leaves the fallback (the work folder's extracted game, when it has
// an exefs), never an empty or cut path.
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "gate_app.h"
#include "gate_folder.h"
#include "gate_status.h"
#include "gate_text.h"
#include "support/test_tmp.h"

static test_tmp_dir g_tmp("vell-gate-status-fuzz-");

namespace {

void put(const std::string &path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// The newest of the two lines in "\n" + text whose line feed lies at file
// offset `from` or later (the virtual one before the first byte is at -1,
// counted when `from` is 0).
bool reference_at_screen(std::string_view text, size_t from) {
  static const std::string entered = "\n[launcher] start screen: ", left = "\n[launcher] PLAY\n";
  const std::string v = "\n" + std::string(text);
  const size_t e = v.rfind(entered), l = v.rfind(left);
  // Positions in v are file offsets + 1.
  auto seen = [&](size_t p) { return p != std::string::npos && (from == 0 || p >= from + 1); };
  if (!seen(e) && !seen(l)) return false;
  return seen(e) && (!seen(l) || e > l);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (data[0] & 0x80) {
    const std::string work = g_tmp.path + "/work";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    const bool extracted = data[0] & 0x40;
    if (extracted) std::filesystem::create_directories(work + "/extracted/exefs");
    put(work + "/game-folder.txt", text);
    const App app(work, Layout{LayoutKind::Packaged, ""}, std::nullopt);
    const std::optional<std::string> dir = resolve_game_dir(app);
    const std::optional<std::string> fallback = extracted ? std::optional<std::string>(work + "/extracted") : std::nullopt;
    if (dir != fallback) {
      if (!dir || dir->empty() || !utf8_valid(*dir) || dir->find('\0') != std::string::npos ||
          trim_unicode(*dir).size() != dir->size() || text.find(*dir) == std::string_view::npos)
        abort();
    }
    return 0;
  }
  const long block = 1 + (data[0] & 63);
  const std::string log = g_tmp.path + "/game.log";
  put(log, text);
  const size_t from = text.size() > size_t(16 * block) ? text.size() - size_t(16 * block) : 0;
  if (game_at_start_screen(log, block) != reference_at_screen(text, from)) abort();
  return 0;
}
