#include "setup/update_check.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat_proc.h"
#include "core/data/rt_paths.h"
#include "core/data/rt_version.h"

#ifndef VELL_RELEASE_API
#error "VELL_RELEASE_API (the release host's REST API base URL) is a build setting"
#endif

std::mutex g_update_lock;
// Never destroyed: the detached thread may still publish while the process
// exits, after static destructors would have run.
std::string &g_update_tag = *new std::string;

namespace {

constexpr const char *RELEASES_PATH = "/repos/brackenfold/pompom-vellmark-vodivurozo/releases?per_page=100";
constexpr size_t LIST_LIMIT = 8388607;  // stop reading once the text holds more
constexpr size_t READ_BLOCK = 8192;

// Reads one decimal number at `s[*at]` the way "%d" does: leading white
// space, an optional sign, at least one digit. A number outside int's range
// is refused instead of wrapping, so "beta_4294967297" can't pass as beta_1.
bool read_int(std::string_view s, size_t *at, long long *out) {
  size_t i = *at;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t first = i;
  long long v = 0;
  bool over = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (!over) v = v * 10 + (s[i] - '0');
    if (v > (long long)INT_MAX + 1) over = true;
  }
  if (i == first) return false;
  if (neg) v = -v;
  if (over || v > INT_MAX || v < INT_MIN) return false;
  *at = i;
  *out = v;
  return true;
}

// Matches `tag` as a whole against `prefix` followed by `count` numbers
// separated by '.'; nothing may follow the last number.
bool match(std::string_view tag, std::string_view prefix, int count, long long *n) {
  if (tag.substr(0, prefix.size()) != prefix) return false;
  size_t at = prefix.size();
  for (int k = 0; k < count; k++) {
    if (k > 0) {
      if (at >= tag.size() || tag[at] != '.') return false;
      at++;
    }
    if (!read_int(tag, &at, &n[k])) return false;
  }
  return at == tag.size();
}

bool in(long long v, long long lo, long long hi) { return v >= lo && v <= hi; }

std::string list_path() { return std::string(rt_data_root()) + "/cache/releases.json"; }

// Runs curl into releases.json and reads it back; false (and no file left)
// when curl can't be started or fails.
bool fetch_list(const char *api_base, std::string *text) {
  std::string cache = std::string(rt_data_root()) + "/cache";
  mkdir(cache.c_str(), 0777);  // an existing folder is fine; a failure shows at the spawn
  std::string path = list_path();
  std::string url = std::string(api_base) + RELEASES_PATH;
  std::string agent = std::string("ZUVADaziza/") + corvhost_version();
  const char *argv[] = {"/usr/bin/curl", "-fsSL", "--max-time", "15", "-H", "Accept: application/vnd.github+json",
                        "-A", agent.c_str(), url.c_str(), nullptr};
  plat_proc *child = plat_spawn(argv, path.c_str(), false);
  if (!child || plat_proc_wait(child, true) != 0) {
    unlink(path.c_str());
    return false;
  }
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char block[READ_BLOCK];
    while (text->size() <= LIST_LIMIT) {
      size_t got = fread(block, 1, sizeof block, f);
      if (got == 0) break;
      text->append(block, got);
    }
    fclose(f);
  }
  unlink(path.c_str());
  return true;
}

}  // namespace

int64_t tag_rank(const std::string &tag) {
  long long n[3];
  if (match(tag, "beta_", 1, n) && in(n[0], 1, 1048575)) return (int64_t)n[0] * 4096;
  if (match(tag, "beta_", 2, n) && in(n[0], 1, 1048575) && in(n[1], 1, 4095)) return (int64_t)n[0] * 4096 + n[1];
  if (match(tag, "v0.", 2, n) && in(n[0], 1, 1048575) && in(n[1], 0, 4095)) return (int64_t)n[0] * 4096 + n[1];
  if (match(tag, "v", 3, n) && in(n[0], 1, 1048575) && in(n[1], 0, 4095) && in(n[2], 0, 4095))
    return ((int64_t)1 << 48) + (int64_t)n[0] * (1 << 24) + (int64_t)n[1] * 4096 + n[2];
  return -1;
}

std::string tag_label(const std::string &tag, bool version_word) {
  long long n[3];
  if (match(tag, "beta_", 1, n)) return "Beta " + std::to_string(n[0]);
  if (match(tag, "beta_", 2, n) && n[1] > 0) return "Beta " + std::to_string(n[0]) + "." + std::to_string(n[1]);
  if (match(tag, "v", 3, n) && n[0] == 0 && n[1] >= 1) {
    std::string label = "Beta " + std::to_string(n[1]);
    if (n[2] >= 1) label += "." + std::to_string(n[2]);
    return label;
  }
  if (tag.size() >= 5 && tag.compare(0, 5, "test-") == 0) return "Test build " + tag.substr(5);
  if (tag == "experimental") return "Experimental build";
  if (tag.size() >= 21 && tag.compare(0, 13, "experimental-") == 0)
    return "Experimental build " + tag.substr(13, 4) + "-" + tag.substr(17, 2) + "-" + tag.substr(19, 2);
  std::string plain = tag.size() > 1 && tag[0] == 'v' ? tag.substr(1) : tag;
  return version_word ? "Version " + plain : plain;
}

std::string update_best_tag(const std::string &text) {
  static const std::string key = "\"tag_name\"";
  std::string best;
  int64_t best_rank = tag_rank(corvhost_version());
  size_t at = 0;
  for (;;) {
    size_t k = text.find(key, at);
    if (k == std::string::npos) break;
    size_t colon = text.find(':', k + key.size());
    if (colon == std::string::npos) break;
    size_t open = text.find('"', colon + 1);
    if (open == std::string::npos) break;
    size_t close = text.find('"', open + 1);
    if (close == std::string::npos) break;
    // Taken as it stands: an escaped quote ends the value early, and such a
    // value never ranks anyway.
    std::string value = text.substr(open + 1, close - open - 1);
    int64_t rank = tag_rank(value);
    if (rank > best_rank) {
      best = value;
      best_rank = rank;
    }
    at = close + 1;
  }
  return best;
}

std::string update_tags_text(const char *items) {
  std::string text;
  if (!*items) return text;
  std::string_view rest(items);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    bool is_name = item.substr(0, 12) == "CORV.Zazere-";
    text += is_name ? "\"name\": \"" : "\"tag_name\": \"";
    text.append(item);
    text += "\"\n";
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return text;
}

void update_check_run(const char *api_base) {
  std::string text;
  if (const char *items = getenv("CORVHOST_UPDATE_TAGS")) {
    text = update_tags_text(items);
  } else if (!fetch_list(api_base, &text)) {
    return;
  }
  std::string best = update_best_tag(text);
  if (!best.empty()) fprintf(stderr, "[launcher] update available: %s (this build %s)\n", best.c_str(),
                             corvhost_version());
  std::lock_guard<std::mutex> hold(g_update_lock);
  g_update_tag = best;
}

void *update_thread(void *) {
  update_check_run(VELL_RELEASE_API);
  return nullptr;
}

bool update_check_start() {
  static std::atomic<bool> update_checked{false};
  if (update_checked.load() || getenv("CORVHOST_NO_UPDATE_CHECK")) return false;
  if (update_checked.exchange(true)) return false;
  try {
    std::thread(update_thread, nullptr).detach();
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}
