// The save folder as the player may have left it, then a game session on
// it: save_N a folder, a file, a link to a folder (its own folder on this
// disk), a link to nothing or to a file; entries inside with odd names
// (blanks, line feeds, the longest name, names of the commit's own trees),
// links to the player's files and folders elsewhere, dangling links, pipes
// and files where folders go; leftovers of earlier sessions beside it.
// Nothing waits or crashes; nothing outside the save folder and the folder
// its link names changes; a link stays a link; after a commit and the next
// mount no tree of the commit's own is left, and every file the game wrote
// and committed reads back.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hle/fs/hle_fs_save.h"
#include "support/test_tmp.h"

#include "support/tree_listing.h"

static test_tmp_dir g_tmp("vell-save-folder-fuzz-");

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

void put(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;  // a name that is taken already, or one the folder can't take
  if (!text.empty() && write(fd, text.data(), text.size()) != ssize_t(text.size())) abort();
  close(fd);
}

std::map<std::string, std::string> tree(const std::string &dir) { return testsupport::tree_of(dir); }

const char *const kNames[] = {"slot.sav", "a b", "line\nfeed", "...", ".vell-working", ".vell-old", ".vell-commit",
                              ".vell-commit.tmp", "progress", "dir", "-", "\xe3\x82\xbb\xe3\x83\xbc\xe3\x83\x96"};
enum { NAME_COUNT = sizeof kNames / sizeof kNames[0] };

std::string name_of(input &in) {
  const uint8_t k = in.byte();
  if (k == 0xFF) return std::string(255, 'n');  // the longest name
  return kNames[k % NAME_COUNT];
}

// An entry the player left in `dir`.
void entry(input &in, const std::string &dir, const std::string &outside, int depth) {
  const std::string at = dir + "/" + name_of(in);
  switch (in.byte() % 9) {
    case 0: case 1: put(at, std::string(in.byte() % 40, 'x')); break;
    case 2:
      if (mkdir(at.c_str(), 0755) == 0 && depth < 3)
        for (int i = in.byte() % 3; i > 0; i--) entry(in, at, outside, depth + 1);
      break;
    case 3: (void)!symlink((outside + "/file.bin").c_str(), at.c_str()); break;
    case 4: (void)!symlink((outside + "/dir").c_str(), at.c_str()); break;
    case 5: (void)!symlink((dir + "/nowhere").c_str(), at.c_str()); break;
    case 6: (void)!mkfifo(at.c_str(), 0644); break;
    case 7: put(at, "aside\n"); break;  // a journal's word
    default: put(at, "in\n");
  }
}

}  // namespace

// Input: the arrangement of save_7 and what lies beside it, the entries in
// it, then the game's commands.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string base = g_tmp.path;
  if (base.empty()) abort();
  const std::string save = base + "/save", root = save + "/save_7", linked = base + "/linked",
                    outside = base + "/outside";
  static bool once = [&] {
    setenv("CORVHOST_SAVE_DIR", save.c_str(), 1);
    return true;
  }();
  (void)once;
  std::error_code ec;
  for (const std::string &d : {save, linked, outside}) std::filesystem::remove_all(d, ec);
  if (mkdir(save.c_str(), 0755) != 0 || mkdir(linked.c_str(), 0755) != 0 || mkdir(outside.c_str(), 0755) != 0 ||
      mkdir((outside + "/dir").c_str(), 0755) != 0)
    abort();
  put(outside + "/file.bin", "the player's");
  put(outside + "/dir/inner.bin", "the player's too");
  input in{data, size};
  const uint8_t shape = in.byte() % 6;  // 0 none, 1 folder, 2 a file, 3 a link to a folder, 4 to nothing, 5 to a file
  std::string folder = root;
  if (shape == 1) mkdir(root.c_str(), 0755);
  if (shape == 2) put(root, "in the way");
  if (shape == 3) {
    if (symlink(linked.c_str(), root.c_str()) != 0) abort();
    folder = linked;
  }
  if (shape == 4 && symlink((base + "/gone").c_str(), root.c_str()) != 0) abort();
  if (shape == 5 && symlink((outside + "/file.bin").c_str(), root.c_str()) != 0) abort();
  // Leftovers of earlier sessions beside it: a tree, a file, a link.
  const uint8_t beside = in.byte();
  if (beside & 1) mkdir((root + ".working").c_str(), 0755);
  if (beside & 2) put(root + ".old", "x");
  if (beside & 4) (void)!symlink((outside + "/dir").c_str(), (save + "/save_7.working").c_str());
  if (shape == 1 || shape == 3)
    for (int i = in.byte() % 8; i > 0; i--) entry(in, folder, outside, 0);
  const auto outside_before = tree(outside);

  fs_save_reset();
  fs_host *fs = nullptr;
  int err = 0;
  std::map<std::string, std::string> written;  // committed by the game
  if (fs_host_open("save_7", &fs, &err)) {
    if (shape == 2 || shape == 4 || shape == 5) abort();  // something in the way is never opened over
    // What the working tree changed since the last commit: files written,
    // and names whose content the game removed or no longer follows.
    std::map<std::string, std::string> pending;
    std::set<std::string> gone;
    auto forget = [&](const std::string &name) {
      pending.erase(name);
      gone.insert(name);
    };
    for (int steps = 0; in.n && steps < 24; steps++) {
      const uint8_t op = in.byte() % 8;
      const std::string a = "/" + name_of(in);
      const size_t an = a.size() + 1;
      switch (op) {
        case 0: fs_create_file(fs, a.c_str(), an, 0); break;
        case 1: {
          fs_file *f = nullptr;
          const std::string bytes(1 + in.byte() % 16, char('a' + in.byte() % 26));
          if (fs_open_file(fs, a.c_str(), an, 3, &f) == FS_OK) {
            const bool ok = fs_file_set_size(f, 0) == FS_OK &&
                            fs_file_write(f, 0, int64_t(bytes.size()), bytes.data(), bytes.size(), 0) == FS_OK;
            if (ok && !f->scratch && !f->dropped) {
              pending[a] = bytes;
              gone.erase(a);
            }
            fs_file_close(f);
          }
          break;
        }
        case 2: if (fs_delete_file(fs, a.c_str(), an) == FS_OK) forget(a); break;
        case 3: fs_create_dir(fs, a.c_str(), an); break;
        case 4: if (fs_delete_dir_recursive(fs, a.c_str(), an) == FS_OK) forget(a); break;
        case 5: {
          const std::string b = "/" + name_of(in);
          if (fs_rename(fs, a.c_str(), an, b.c_str(), b.size() + 1) == FS_OK) {
            forget(a);
            forget(b);
          }
          break;
        }
        case 6: {
          fs_dir *d = nullptr;
          if (fs_open_dir(fs, "/", 2, 3, &d) == FS_OK) {
            std::vector<uint8_t> out(FS_DIR_ENTRY_SIZE * 16);
            fs_dir_read(d, out.data(), out.size());
            fs_dir_count(d);
            fs_dir_close(d);
          }
          break;
        }
        default:
          if (fs_commit(fs) == FS_OK) {
            for (const std::string &k : gone) written.erase(k);
            for (const auto &[k, v] : pending) written[k] = v;
          } else {
            written.clear();  // a failed commit keeps the last committed save, which this does not follow
          }
          pending.clear();
          gone.clear();
      }
    }
    if (fs_commit(fs) == FS_OK) {
      for (const std::string &k : gone) written.erase(k);
      for (const auto &[k, v] : pending) written[k] = v;
    } else {
      written.clear();
    }
    fs_host_close(fs);
    fs_save_reset();
    if (!fs_host_open("save_7", &fs, &err)) abort();  // recovery runs
    fs_host_close(fs);
    // None of the commit's own trees are left, inside or beside; inside a
    // linked folder only a journal that could not be settled (not one of
    // the commit's) keeps them, and then nothing was committed.
    struct stat st;
    const bool unsettled = shape == 3 && lstat((folder + "/.vell-commit").c_str(), &st) == 0;
    if (unsettled && !written.empty()) abort();
    for (const char *own : {"/.vell-working", "/.vell-old", "/.vell-commit", ".working", ".old"}) {
      const std::string p = own[0] == '/' ? folder + own : root + own;
      if (lstat(p.c_str(), &st) == 0 && ((shape == 3 && !unsettled) || own[0] != '/')) abort();
    }
    const auto now = tree(folder);
    for (const auto &[k, v] : written) {
      const auto it = now.find(k);
      if (it == now.end() || it->second != v) abort();  // a committed file of the game's is gone or changed
    }
  }
  struct stat link;
  if (shape == 3 && (lstat(root.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))) abort();
  if (tree(outside) != outside_before) abort();
  return 0;
}
