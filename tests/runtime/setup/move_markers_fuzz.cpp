// The pointer file data_root.txt and the data-folder move markers as a start
// finds them: arbitrary first lines (any path, the data root's own, a folder
// around it, relative paths, CR, LF and NUL bytes, lines past every limit)
// and markers that are pipes, folders or links. Nothing waits or crashes;
// the data root keeps its data; a folder keeps its data unless one of its
// own markers names the data root; a folder that no marker lives in (the
// player's) keeps everything. A line written by a move reads back as its
// first line, or not at all when that can't be.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/data/rt_paths.h"
#include "setup/rt_move.h"
#include "support/test_tmp.h"

#include "support/tree_listing.h"

static test_tmp_dir g_tmp("vell-markers-fuzz-");

namespace {

struct input {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
};

std::string base() { return g_tmp.path; }

void put(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f || (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size())) abort();
  fclose(f);
}

std::map<std::string, std::string> tree(const std::string &dir) { return testsupport::tree_of(dir); }

// A data folder's entries, as a move would find them.
void lay_out_data(const std::string &dir, const char *who) {
  if (mkdir(dir.c_str(), 0755) != 0) abort();
  mkdir((dir + "/save").c_str(), 0755);
  put(dir + "/save/slot", who);
  put(dir + "/corvhost.ini", who);
  mkdir((dir + "/extracted").c_str(), 0755);
  put(dir + "/extracted/main", who);
}

// A marker's first line: one of the folders of this case (in several
// spellings), a folder around them, or raw bytes.
std::string line_of(input &in) {
  const std::string s = base();
  const std::string folders[] = {s + "/root", s + "/other", s + "/player", s + "/home", s, "/"};
  const uint8_t k = in.byte();
  std::string line;
  switch (k % 8) {
    case 0: case 1: case 2: line = folders[in.byte() % 6]; break;
    case 3: line = folders[in.byte() % 4] + (in.byte() & 1 ? "/" : "/."); break;
    case 4: line = "../" + std::string(in.byte() & 1 ? "other" : "root"); break;  // relative to the start folder
    case 5: line = folders[in.byte() % 4] + "/extracted"; break;
    case 6: line = std::string(size_t(in.byte()) * 8, 'p'); break;
    default:
      for (int i = in.byte() % 40; i > 0 && in.n; i--) line += char(in.byte());
  }
  switch (k >> 5) {
    case 1: line += "\r\nsecond"; break;
    case 2: line += std::string("\0tail", 5); break;
    case 3: line = "\n" + line; break;
    default: line += "\n";
  }
  return line;
}

// Writes a marker (or the pointer) as the input says: absent, a file with a
// line, a pipe, a folder, or a link to a file holding the line.
void marker(input &in, const std::string &path, const std::string &link_store) {
  const uint8_t how = in.byte() % 8;
  if (how == 0) return;
  if (how == 5) {
    if (mkfifo(path.c_str(), 0644) != 0) abort();
  } else if (how == 6) {
    if (mkdir(path.c_str(), 0755) != 0) abort();
  } else if (how == 7) {
    put(link_store, line_of(in));
    if (symlink(link_store.c_str(), path.c_str()) != 0) abort();
  } else {
    put(path, line_of(in));
  }
}

// The first line of a marker (through a link), when it names `folder`.
bool names(const std::string &marker_path, const std::string &folder) {
  char line[RT_PATH_MAX];
  return paths_read_first_line(marker_path.c_str(), line, sizeof line) && same_dir(line, folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The start's own choice, once: the home folder is the case's, the data
  // root the environment's, so no pointer is asked about and no move runs.
  const std::string s = base();
  if (s.empty()) abort();
  mkdir((s + "/home").c_str(), 0755);
  mkdir((s + "/start").c_str(), 0755);
  setenv("CORVHOST_DATA_HOME", (s + "/home").c_str(), 1);
  setenv("CORVHOST_DATA_ROOT", (s + "/start").c_str(), 1);
  rt_paths_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string s = base();
  if (chdir((s + "/start").c_str()) != 0) abort();
  std::error_code ec;
  for (const char *d : {"/root", "/other", "/player", "/links", "/home"}) std::filesystem::remove_all(s + d, ec);
  if (mkdir((s + "/home").c_str(), 0755) != 0) abort();
  input in{data, size};
  const std::string root = s + "/root", other = s + "/other", player = s + "/player", home = s + "/home";
  lay_out_data(root, "root");
  lay_out_data(other, "other");
  lay_out_data(player, "player");
  if (mkdir((s + "/links").c_str(), 0755) != 0) abort();
  static const char *const kMarkers[] = {".zuvadaziza_move_to", ".zuvadaziza_move_from", ".zuvadaziza_incomplete"};
  int stored = 0;
  auto store = [&] { return s + "/links/" + std::to_string(stored++); };
  marker(in, home + "/data_root.txt", store());
  for (const char *m : kMarkers) marker(in, root + "/" + m, store());
  for (const char *m : kMarkers) marker(in, other + "/" + m, store());
  // Debris of a write a kill cut short.
  if (in.byte() & 1) put(root + "/.zuvadaziza_move_to.tmp", "half");

  // The pointer reads as one whole line of a regular file, or not at all.
  char line[RT_PATH_MAX];
  if (pointer_root(home.c_str(), line, sizeof line)) {
    const std::string l = line;
    if (l.empty() || l.find_first_of("\r\n") != std::string::npos) abort();
  }

  bool other_names_root = false;
  for (const char *m : kMarkers) other_names_root = other_names_root || names(other + "/" + m, root);
  const auto root_before = tree(root), other_before = tree(other), player_before = tree(player);

  finish_moves(root.c_str(), nullptr);

  // The data root's own entries never go.
  auto root_after = tree(root);
  for (const auto &[path, what] : root_before) {
    if (path.find("/.zuvadaziza") == 0 || path.empty()) continue;
    if (root_after.count(path) == 0 || root_after[path] != what) abort();
  }
  if (!other_names_root && tree(other) != other_before) abort();
  if (tree(player) != player_before) abort();

  // A line a move writes reads back as written, or not at all.
  std::string text;
  for (int i = in.byte() % 64; i > 0 && in.n; i--) text += char(in.byte());
  text = text.substr(0, text.find('\0'));  // a C string: what a move can write
  const std::string path = home + "/written";
  if (write_line(path.c_str(), text.c_str())) {
    // Its first line, up to a CR or LF (a path never holds one).
    const std::string first = text.substr(0, text.find_first_of("\r\n"));
    char back[RT_PATH_MAX];
    const bool read = paths_read_first_line(path.c_str(), back, sizeof back);
    if (read != (!first.empty() && first.size() < RT_PATH_MAX)) abort();
    if (read && first != back) abort();
    struct stat st;
    if (lstat((path + ".tmp").c_str(), &st) == 0) abort();  // no temporary file is left
  }
  return 0;
}
