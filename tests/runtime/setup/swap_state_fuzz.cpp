// What a start finds of a setup's swap: arbitrary trees in the data folder's
// extracted/.staging/old (the old folder itself absent, a folder, a link to
// the player's folder, a file or a pipe; in it the code, the data and the
// image as the old game's sound ones, another game's, damaged ones, files,
// pipes, empty folders or links to the player's), beside a current game of
// any of those parts. The start's recovery runs as every start runs it. Nothing
// outside the data folder changes; the current game stays whole unless what
// was aside is all sound old game files, which then are in place.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "build_test_util.h"
#include "core/data/rt_paths.h"
#include "setup/romfs_layout.h"
#include "support/test_tmp.h"
#include "support/tree_listing.h"

static test_tmp_dir g_tmp("vell-swap-state-fuzz-");

namespace {

namespace fs = std::filesystem;
using tree = std::map<std::string, std::string>;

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
const char *const kNames[] = {"exefs", "romfs", "romfs.bin", "notes"};

// Sound and damaged parts, made once: <base>/parts/<kind>/<name>.
void make_parts() {
  const std::string p = base() + "/parts";
  setup_test::make_game(p + "/old");
  setup_test::put(p + "/old/exefs/old-marker", "old");
  setup_test::put(p + "/old/romfs/old-marker", "old");
  romfs_image_layout layout{};
  char err[256];
  if (!romfs_layout((p + "/old/romfs").c_str(), &layout, err, sizeof err)) abort();
  std::string image(layout.image_size, '\0');
  if (!romfs_layout_read(&layout, 0, image.data(), image.size())) abort();
  romfs_layout_free(&layout);
  setup_test::put(p + "/old/romfs.bin", image);
  // Another game's code, a RomFS without its gfx folder, an image cut short.
  setup_test::make_game(p + "/bad", setup_test::RELEASE_BUILD_ID, 0x0100000000010000ull);
  fs::remove_all(p + "/bad/romfs/gfx");
  setup_test::put(p + "/bad/romfs.bin", image.substr(0, image.size() - 1));
  // Code with a module cut short.
  setup_test::make_game(p + "/cut");
  fs::resize_file(p + "/cut/exefs/main", 0x200);
  setup_test::put(p + "/cut/romfs.bin", std::string(64, 'x'));
  // A RomFS whose gfx folder is a file.
  fs::remove_all(p + "/cut/romfs/gfx");
  setup_test::put(p + "/cut/romfs/gfx", "not a folder");
}

// One entry as the input says; true when it is the old game's sound part.
bool plant(input &in, const std::string &at, const char *name) {
  const std::string parts = base() + "/parts";
  const uint8_t how = in.byte() % 8;
  std::error_code ec;
  switch (how) {
    case 0: return false;
    case 1:
      if (strcmp(name, "notes") == 0) break;
      fs::copy(parts + "/old/" + name, at, fs::copy_options::recursive, ec);
      return !ec;
    case 2: fs::copy(parts + "/bad/" + name, at, fs::copy_options::recursive, ec); return false;
    case 3: fs::copy(parts + "/cut/" + name, at, fs::copy_options::recursive, ec); return false;
    case 4:
      if (mkfifo(at.c_str(), 0644) != 0) abort();
      return false;
    case 5:
      if (mkdir(at.c_str(), 0755) != 0) abort();
      return false;
    case 6: {
      // A link into the player's folder (its own entry of that name, or the folder).
      const std::string to = base() + "/player" + (in.byte() & 1 ? std::string("/") + name : std::string());
      if (symlink(to.c_str(), at.c_str()) != 0) abort();
      return false;
    }
    default: break;
  }
  std::string bytes;
  for (int i = in.byte() % 24; i > 0 && in.n; i--) bytes += char(in.byte());
  setup_test::put(at, bytes);
  return false;
}

tree game_parts(const std::string &x) {
  tree t;
  for (const char *n : kNames) {
    const tree one = testsupport::tree_of(x + "/" + n);
    for (const auto &[k, v] : one) t[std::string(n) + k] = v;
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string s = base();
  if (s.empty()) abort();
  make_parts();
  setup_test::make_game(s + "/player");
  setup_test::put(s + "/player/exefs/players-own", "mine");
  mkdir((s + "/root").c_str(), 0755);
  setenv("CORVHOST_DATA_ROOT", (s + "/root").c_str(), 1);
  rt_paths_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string s = base(), root = s + "/root", x = root + "/extracted";
  const std::string staging = x + "/.staging", old = staging + "/old";
  if (chdir(root.c_str()) != 0) abort();
  std::error_code ec;
  fs::remove_all(x, ec);
  input in{data, size};
  // The current game: any of its three parts.
  if (mkdir(x.c_str(), 0755) != 0) abort();
  const uint8_t current = in.byte();
  std::error_code copy_ec;
  if (current & 1) fs::copy(s + "/player/exefs", x + "/exefs", fs::copy_options::recursive, copy_ec);
  if (current & 2) fs::copy(s + "/player/romfs", x + "/romfs", fs::copy_options::recursive, copy_ec);
  if (current & 4) fs::copy(s + "/parts/old/romfs.bin", x + "/romfs.bin", copy_ec);
  if (mkdir(staging.c_str(), 0755) != 0) abort();
  if (current & 8) setup_test::put(staging + "/replaced", "what a finished swap left");
  // The old folder and what it holds.
  bool sound = false, planted = false, all_sound = true;
  const uint8_t kind = in.byte() % 6;
  if (kind == 1) {
    if (symlink((s + "/player").c_str(), old.c_str()) != 0) abort();
    all_sound = false;
    planted = true;
  } else if (kind == 2) {
    setup_test::put(old, "a file");
    all_sound = false;
    planted = true;
  } else if (kind == 3) {
    if (mkfifo(old.c_str(), 0644) != 0) abort();
    all_sound = false;
    planted = true;
  } else if (kind >= 4) {
    if (mkdir(old.c_str(), 0755) != 0) abort();
    for (const char *n : kNames) {
      const std::string at = old + "/" + n;
      const bool ok = plant(in, at, n);
      struct stat st;
      if (lstat(at.c_str(), &st) != 0) continue;
      planted = true;
      sound = sound || ok;
      all_sound = all_sound && ok;
    }
  }
  const bool put_back = planted && sound && all_sound;
  const tree player = testsupport::tree_of(s + "/player"), parts = testsupport::tree_of(s + "/parts");
  const tree before = game_parts(x), aside = testsupport::tree_of(old);

  g_paths_ready_hook();

  if (testsupport::tree_of(s + "/player") != player) abort();
  if (testsupport::tree_of(s + "/parts") != parts) abort();
  const tree after = game_parts(x);
  if (!put_back) {
    // Nothing moved: the current game and what was aside are as they were.
    if (after != before) abort();
    if (planted && testsupport::tree_of(old) != aside) abort();
    return 0;
  }
  // Each part that was aside is in its place, the other parts are as they were,
  // and nothing of the staging folder is left.
  for (const char *n : kNames) {
    const tree was_aside = testsupport::tree_of(s + "/parts/old/" + n), now = testsupport::tree_of(x + "/" + n);
    const bool had = aside.count("/" + std::string(n)) != 0;
    if (had && now != was_aside) abort();
    if (!had) {
      tree then;
      for (const auto &[k, v] : before)
        if (k.rfind(n, 0) == 0 && (k.size() == strlen(n) || k[strlen(n)] == '/')) then[k.substr(strlen(n))] = v;
      if (now != then) abort();
    }
  }
  struct stat st;
  if (lstat(staging.c_str(), &st) == 0) abort();
  return 0;
}
