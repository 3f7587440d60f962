#include "gate_settings.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "gate_text.h"

const char *const LAUNCHER_SETTING_KEYS[3] = {"fullscreen", "resolution", "volume"};

namespace {

// The text before a line's first "=", trimmed; none for a line without "=".
std::optional<std::string_view> key_part(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim_unicode(line.substr(0, eq));
}

std::string settings_path(const App &app) { return path_join(app.work, "corvhost.ini"); }

// A settings file that is no regular file (a folder, a pipe, a device) is
// neither read nor replaced; the first time, the log says so by name.
bool irregular(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    fprintf(stderr, "[vellgate] the settings file %s is not a regular file: the settings shown are the defaults\n",
            path.c_str());
  return true;
}

// A real settings file holds a few dozen short lines; one far larger (a
// damaged disk, a sparse file) is neither read whole into memory nor
// written back whole, and is left as it is.
constexpr long long SETTINGS_MAX_BYTES = 1 << 20;

// The file's size when it is larger than any settings file, else -1; the
// first time, the log says so by name.
long long oversized(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= SETTINGS_MAX_BYTES) return -1;
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    fprintf(stderr, "[vellgate] the settings file %s has %lld bytes, far more than a settings file: not read, left as it is\n",
            path.c_str(), static_cast<long long>(st.st_size));
  return static_cast<long long>(st.st_size);
}

// read_file for a settings file: false as well when it is (or grew while it
// was read) larger than any settings file.
bool read_settings_file(const std::string &path, std::string &out) {
  return read_file_capped(path, out, size_t(SETTINGS_MAX_BYTES));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_settings(std::string_view text,
                                                               const std::vector<std::string> &keys) {
  std::vector<std::pair<std::string, std::string>> out;
  auto lines = text_lines(text);
  for (const auto &key : keys) {
    std::string value;
    for (auto line : lines) {
      auto k = key_part(line);
      if (k && *k == key) value = std::string(trim_unicode(line.substr(line.find('=') + 1)));
    }
    out.emplace_back(key, value);
  }
  return out;
}

std::vector<std::string_view> other_setting_lines(std::string_view text, std::string_view key) {
  std::vector<std::string_view> kept;
  for (auto line : text_lines(text)) {
    auto k = key_part(line);
    if (!k || *k != key) kept.push_back(line);
  }
  return kept;
}

std::string settings_text(const App &app) {
  std::string text;
  const std::string path = settings_path(app);
  if (irregular(path) || oversized(path) >= 0 || !read_settings_file(path, text) || !utf8_valid(text)) return "";
  return text;
}

std::optional<std::string> set_setting(App &app, const std::string &key, const std::string &value) {
  bool known = false;
  for (const char *k : LAUNCHER_SETTING_KEYS)
    if (key == k) known = true;
  if (!known || value.find_first_of("\r\n") != std::string::npos) return std::string("Unknown setting.");

  // The file is rewritten only from a whole, readable UTF-8 text: anything
  // else would replace the player's settings by the one new line.
  const std::string path = settings_path(app);
  std::string text;
  if (irregular(path)) return "The settings file " + utf8_clean(path) + " is not a regular file, so it was left as it is.";
  const std::string too_large =
      "The settings file " + utf8_clean(path) + " is far larger than any settings file, so it was left as it is.";
  if (oversized(path) >= 0) return too_large;
  if (!read_settings_file(path, text)) {
    struct stat st;
    if (errno == EFBIG) return too_large;
    if (lstat(path.c_str(), &st) == 0 || errno != ENOENT)
      return "The settings file " + utf8_clean(path) + " cannot be read, so it was left as it is.";
    text.clear();
  } else if (!utf8_valid(text)) {
    return "The settings file " + utf8_clean(path) + " is not plain text, so it was left as it is.";
  }

  std::string out;
  for (auto line : other_setting_lines(text, key)) {
    out.append(line);
    out += '\n';
  }
  out += key + " = " + value + "\n";

  std::error_code ec;
  std::filesystem::create_directories(app.work, ec);
  if (ec) return ec.message();
  std::string err = write_file_atomic(path, out);
  if (!err.empty()) return err;
  return std::nullopt;
}
