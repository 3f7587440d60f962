// The launcher's own reading and rewriting of the runtime's corvhost.ini, on
// arbitrary file bytes (any line ends, blanks, keys several times, invalid
// UTF-8, NUL bytes) and arbitrary setting changes, sometimes with a pipe or a
// folder in the file's place: nothing waits or crashes; a change that is
// accepted leaves the new value as the key's one value, every other key's
// value and every other line as they were; a change that is refused leaves
// the file byte for byte.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gate_settings.h"
#include "gate_text.h"
#include "support/test_tmp.h"

static test_tmp_dir g_tmp("vell-gate-settings-fuzz-");

namespace {

std::string read_all(const std::string &path) {
  std::string text;
  return read_file(path, text) ? text : std::string("\x01(unreadable)");
}

}  // namespace

// Input: one byte choosing the key and what stands in the file's place, the
// value up to the first NUL byte, then the file's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty() || size < 1) return 0;
  static const char *const kKeys[] = {"fullscreen", "resolution", "volume", "Volume", "aspect", ""};
  const std::string key = kKeys[data[0] % 6];
  const int place = (data[0] >> 3) % 8;  // 0 a pipe, 1 a folder, else the file
  const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  const std::string value(rest.substr(0, nul));
  const std::string text(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));

  const std::string work = g_tmp.path + "/work", ini = work + "/corvhost.ini";
  if (system(("rm -rf '" + work + "'").c_str()) != 0) abort();
  if (mkdir(work.c_str(), 0755) != 0) abort();
  if (place == 0 ? mkfifo(ini.c_str(), 0644) != 0 : place == 1 ? mkdir(ini.c_str(), 0755) != 0 : false) abort();
  if (place > 1) {
    FILE *f = fopen(ini.c_str(), "wb");
    if (!f || (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size())) abort();
    fclose(f);
  }
  auto app = std::make_shared<App>(work, Layout{LayoutKind::Packaged, ""}, std::nullopt);

  std::vector<std::string> keys(std::begin(LAUNCHER_SETTING_KEYS), std::end(LAUNCHER_SETTING_KEYS));
  const auto shown = read_settings(settings_text(*app), keys);
  if (shown.size() != keys.size()) abort();
  for (size_t i = 0; i < keys.size(); i++)
    if (shown[i].first != keys[i] || !utf8_valid(shown[i].second)) abort();
  if (place <= 1)
    for (const auto &kv : shown)
      if (!kv.second.empty()) abort();  // nothing is read from a pipe or a folder

  const std::string before = place > 1 ? read_all(ini) : "";
  const auto err = set_setting(*app, key, value);
  struct stat st;
  if (lstat(ini.c_str(), &st) != 0) abort();
  if (place == 0 && !S_ISFIFO(st.st_mode)) abort();
  if (place == 1 && !S_ISDIR(st.st_mode)) abort();
  if (err) {
    if (err->empty() || !utf8_valid(*err)) abort();
    if (place > 1 && read_all(ini) != before) abort();  // refused: the file as it was
    return 0;
  }
  if (place <= 1) abort();  // never written over a pipe or a folder
  const std::string after = read_all(ini);
  if (!utf8_valid(text)) abort();  // a file that is not text is never rewritten
  // The key's one value is the new one, trimmed as every value is read.
  if (!utf8_valid(value)) return 0;
  const auto mine = read_settings(after, {key});
  if (mine.size() != 1 || mine[0].second != std::string(trim_unicode(value))) abort();
  // Every other key reads as it did, and every other line stays in order.
  for (const std::string &k : keys) {
    if (k == key) continue;
    if (read_settings(after, {k})[0].second != read_settings(text, {k})[0].second) abort();
  }
  std::string kept;
  for (auto line : other_setting_lines(text, key)) {
    kept.append(line);
    kept += '\n';
  }
  if (after.compare(0, kept.size(), kept) != 0) abort();
  return 0;
}
