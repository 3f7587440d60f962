#include "ui/start/launcher_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <SDL3/SDL.h>

#include "core/loader/game_version.h"
#include "core/loader/gamelib.h"
#include "core/loader/loader.h"
#include "core/data/rt_paths.h"
#include "nvn/shader/shader_prep.h"
#include "platform/plat_files.h"
#include "setup/build_cache.h"
#include "setup/gamebuild.h"
#include "setup/romfs_find.h"
#include "setup/romfs_tree.h"
#include "setup/setup_cli.h"
#include "setup/setup_stage.h"
#include "ui/i18n/i18n.h"
#include "ui/start/launcher_state.h"

const char *const kSetupPathHints[4] = {
    i18n_text("%s is a mount point (another disk or a bind mount), so the build won't write or remove anything in it. "
              "Unmount it, then set up again."),
    i18n_text("%s is a mount point (another disk or a bind mount), so the setup won't copy over it. Unmount it or "
              "choose another data folder, then set up again."),
    i18n_text("%s is a link or on another drive, so the setup won't copy over it. Remove the link or choose another "
              "data folder, then set up again."),
    i18n_text("%s holds files an earlier setup set aside. Move them out of the data folder, then set up again."),
};

namespace {

// A path hint's English text with the path in its place.
std::string path_hint(int kind, const char *path) {
  std::string text = kSetupPathHints[kind];
  text.replace(text.find("%s"), 2, path);
  return text;
}

enum { FOUND_MAX = 2200 };

// Written into the game folder by setups that copied over the old files: a
// copy those cut short left it, and the check then reads the copy as
// incomplete instead of trusting it. Copies now go to a staging folder and
// never leave it.
const char *const COPYING_MARK = ".extract";

// One walk of the check over the game folder's RomFS folder.
struct romfs_check_walk {
  game_romfs_check *check;
  size_t prefix;      // length of "<game folder>/romfs/"
  int refused;        // files the check did not accept
  std::string game;   // the game folder
  int exefs_copies;   // copies of the exefs modules at the RomFS top
};

// Bytes copied in this setup before the current copy phase.
std::atomic<uint64_t> g_phase_base{0};

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

unsigned count_walk(const std::string &folder, int depth, uint64_t *bytes, romfs_check_walk *walk) {
  if (depth > 11) return 0;
  DIR *d = opendir(folder.c_str());
  if (!d) return 0;
  unsigned n = 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat st;
    // Links are not followed: a link is skipped whatever it points at.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      n += count_walk(path, depth + 1, bytes, walk);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const uint64_t size = uint64_t(st.st_size);
    if (walk && depth == 0 && game_romfs_exefs_copy(walk->game.c_str(), e->d_name, size)) {
      walk->exefs_copies++;
      continue;
    }
    n++;
    if (!walk) {
      if (bytes) *bytes += size;
      continue;
    }
    const char *name = path.c_str() + std::min(walk->prefix, path.size());
    if (!game_romfs_check_file(walk->check, name, size, bytes)) {
      if (walk->refused++ <= 19)
        fprintf(stderr, "[launcher] romfs: not one of the game's files: %s (%llu bytes)\n", name,
                (unsigned long long)size);
    }
  }
  closedir(d);
  return n;
}

void publish_failed(const char *title, const std::string &hint) { launcher_publish(title, true, hint.c_str()); }

void finish(int root_lock) {
  setup_unlock_root(root_lock);
  std::lock_guard<std::mutex> hold(g_lock);
  g_busy = false;
}

// Ends the job with its outcome, the two in one critical section: the busy
// panel shows the running step's status, and an outcome ("Game files
// ready.") published while the job still ran would stand there under the
// last step's heading.
void finish_with(int root_lock, const char *title, bool failed, const char *hint) {
  if (failed) fprintf(stderr, "[launcher] job failed: %s%s%s\n", title, *hint ? ": " : "", hint);
  setup_unlock_root(root_lock);
  std::lock_guard<std::mutex> hold(g_lock);
  g_job = title;
  g_job_failed = failed;
  g_job_hint = hint;
  g_busy = false;
}

void setup_progress(uint64_t done, uint64_t) { g_done = g_phase_base + done; }

std::string g_last_build_text;  // the worker's thread only

void build_progress(double fraction, const char *text) {
  g_build_frac = float(fraction);
  // The driver rewrites one buffer for its timed texts, so texts are told
  // apart by their content.
  const std::string t = text ? text : "";
  if (t == g_last_build_text) return;
  g_last_build_text = t;
  launcher_publish(t.c_str(), false, "");
}

bool build_cancelled(void) { return g_cancel_build; }

void prep_progress(int done, int total) {
  g_prep_count = (uint64_t(uint32_t(done)) << 32) | uint32_t(total);
  g_prep_frac = total > 0 ? float(done) / float(total) : 0.0f;
}

bool build_game_code(void) {
  gamebuild_progress rec = {build_progress, setup_build_jobs(SDL_GetNumLogicalCPUCores(), SDL_GetSystemRAM()),
                            build_cancelled, 0};
  char err[1400] = {};
  {
    // The compile's heading and its first status go up together, so the
    // copy's status never stands under the compile's heading while the
    // driver looks for its tools.
    std::lock_guard<std::mutex> hold(g_lock);
    g_last_build_text = "Checking completed build files...";
    g_job = g_last_build_text;
    g_job_failed = false;
    g_job_hint.clear();
    g_build_frac = 0;
  }
  if (gamebuild_run(g_root.c_str(), &rec, err, sizeof err)) return true;
  fprintf(stderr, "[launcher] game code: %s\n", err);
  if (g_cancel_build) {
    launcher_publish("Build cancelled. The finished parts are kept, so you can resume later.", false, "");
  } else if (const char *mount = build_cache_refused_mount(); *mount && strstr(err, mount)) {
    // Not a matter of free space: the build writes and removes nothing in
    // another disk or a bind mount, and the player must know which one.
    publish_failed("The game code didn't build", path_hint(0, mount).c_str());
  } else {
    set_failure(6, -1, gamebuild_killed() ? err : nullptr);
  }
  return false;
}

// Whether the copy can fit: the bytes to copy against the free space of the
// game folder's file system. The old game files stay until the new copy is
// whole, so they free nothing. Files on the same file system are hard-linked
// and need no room.
bool copy_fits(const char *exefs, const char *romfs) {
  struct stat src, dst;
  if (stat(romfs, &src) != 0 || stat(g_root.c_str(), &dst) != 0) return true;
  if (src.st_dev == dst.st_dev) return true;
  struct statvfs fs;
  if (statvfs(g_root.c_str(), &fs) != 0) return true;
  const uint64_t avail = uint64_t(fs.f_bavail) * fs.f_frsize;
  const uint64_t need = romfs_dir_bytes(exefs) + romfs_dir_bytes(romfs);
  if (need <= avail) return true;
  fprintf(stderr, "[launcher] setup: %llu bytes to copy, %llu free in %s: the game files set up stay\n",
          (unsigned long long)need, (unsigned long long)avail, g_root.c_str());
  return false;
}

// The module of `exefs` that does not read whole, as the loader says; the
// program itself when the loader finds nothing wrong.
std::string damaged_module(const char *exefs) {
  char msg[1400];
  if (!loader_check_exefs(exefs, msg, sizeof msg)) {
    if (const char *cut = strstr(msg, " is damaged: ")) return std::string(msg, size_t(cut - msg));
  }
  return std::string(exefs) + "/main";
}

// A module cut short or damaged: the failure names the file, so the player
// knows it is this copy, not the game's version or another game.
void publish_damaged(const std::string &file) { publish_failed("Your game files are damaged", damaged_hint(file)); }

// The entry a setup refused to copy over, its whole path: the first of the
// old game files that is a link or holds a mount point, else the game
// folder itself (a link into the player's files). `mount` tells which.
std::string refused_entry(bool *mount) {
  *mount = false;
  for (const char *name : {"exefs", "romfs", "romfs.bin"}) {
    const std::string path = game_folder_path() + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return path;
    std::string found;
    if (plat_tree_mount(path.c_str(), &found)) {
      *mount = true;
      return found;
    }
  }
  return game_folder_path();
}

// Steps 5 to 10 of a setup with a source: find, check and copy. False when it
// published a failure.
bool find_and_copy(const std::string &source) {
  launcher_publish("Looking for the game files...", false, "");
  char exefs[FOUND_MAX], romfs[FOUND_MAX];
  unsigned char packages = 0;
  romfs_find_game(source.c_str(), exefs, sizeof exefs, romfs, sizeof romfs, &packages);
  if (!*exefs || !*romfs) {
    set_failure(packages ? 2 : 1, -1, nullptr);
    return false;
  }
  char label[32];
  if (!game_release_label(exefs, label, sizeof label)) {
    // A program with no build ID to read is damaged, not another version.
    if (refused_main(exefs).empty()) publish_damaged(damaged_module(exefs));
    else set_version_failure(exefs);
    return false;
  }
  fprintf(stderr, "[launcher] game files: version %s\n", label);
  // A module cut short or damaged is found before anything is deleted.
  if (!setup_modules_ok(exefs)) {
    publish_damaged(damaged_module(exefs));
    return false;
  }
  mkdir(g_root.c_str(), 0755);
  const char *pieces[2] = {exefs, romfs};
  if (setup_inside_game_folder(g_root.c_str(), pieces, 2)) {
    set_failure(1, -1, nullptr);
    return false;
  }
  if (!copy_fits(exefs, romfs)) {
    set_failure(3, -1, nullptr);
    return false;
  }
  // The new files are copied beside the old ones, checked and only then
  // swapped in: a copy that fails, is refused or is cut short leaves the
  // game set up before playable. Refused when the game folder isn't the data
  // folder's own (a link into the player's files) or old game files are a
  // link or a mount point: nothing is then copied over what is there.
  const char *game = g_root.c_str();
  const bool had_files = check_copied_files().empty();
  const bool refused = !setup_stage_begin(game);
  if (refused || !setup_stage_make(game)) {
    setup_stage_drop(game, had_files);
    // What an earlier swap left aside (not the game, or not put back) keeps
    // every setup out until the player moves it: said with its folder, not
    // blamed on free space.
    if (!refused && setup_stage_held_aside(game)) {
      publish_failed("Setup didn't finish", path_hint(3, (game_folder_path() + "/.staging/old").c_str()));
      return false;
    }
    struct stat gs;
    if (!refused && !(lstat(game, &gs) == 0 && S_ISLNK(gs.st_mode))) {
      set_failure(3, -1, nullptr);
      return false;
    }
    // Not a matter of free space: the game folder, or old game files in it,
    // are a link or another disk's folder, and the setup copies over nothing
    // it does not own. The entry that is gets named.
    bool mount = false;
    const std::string entry = refused_entry(&mount);
    publish_failed("Setup didn't finish", path_hint(mount ? 1 : 2, entry.c_str()).c_str());
    return false;
  }
  g_total = romfs_dir_bytes(romfs);
  launcher_publish("Copying the game files...", false, "");
  const bool ok = romfs_copy_tree(exefs, setup_stage_path(game, "exefs").c_str(), nullptr) &&
                  romfs_copy_tree(romfs, setup_stage_path(game, "romfs").c_str(), setup_progress);
  if (!ok) fprintf(stderr, "[launcher] setup: could not copy the game files from %s\n", source.c_str());
  // The copy is whole only once it reached the disk.
  const int dir = ok ? open(game, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dir >= 0) {
    syncfs(dir);
    close(dir);
  }
  if (!ok || !setup_stage_check(game, false) || !setup_stage_swap(game)) {
    setup_stage_drop(game, had_files);
    mark_files_changed();
    set_failure(3, -1, nullptr);
    return false;
  }
  // A marker an older copy cut short left beside the files it replaced.
  unlink((g_root + "/" + COPYING_MARK).c_str());
  mark_files_changed();
  g_phase_base = g_total.load();
  g_done = g_total.load();
  std::lock_guard<std::mutex> hold(g_lock);
  g_src.clear();
  return true;
}

}  // namespace

std::atomic<bool> g_folder_typing{false};

std::string damaged_hint(const std::string &file) {
  char hint[1200];
  snprintf(hint, sizeof hint, "%s is cut short or damaged. Copy the game files again, then choose that folder again.",
           file.c_str());
  return hint;
}

std::string game_folder_path(void) {
  return g_root.rfind('/', 0) == 0 ? g_root : std::string(rt_data_root()) + "/" + g_root;
}

std::string picker_hint(const char *what) {
  const char *err = SDL_GetError();
  fprintf(stderr, "[launcher] %s window: %s\n", what, err);
  // SDL's own text names its hint and its drivers, which tells a player
  // nothing. On a Linux desktop the windows come from zenity or a desktop
  // portal: say which to install and what works without them.
  if (strcmp(what, "folder") == 0)
    return "Install zenity (sudo apt install zenity) to choose folders in a window, or type the folder's path "
           "in the row right under Game files folder and press Enter.";
  return "Install zenity (sudo apt install zenity) to choose files in a window, then try again.";
}

bool typed_folder(const char *text) {
  std::string path = text ? text : "";
  // A pasted path often comes with blanks around it or in quotes.
  while (!path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '\n')) path.pop_back();
  size_t lead = 0;
  while (lead < path.size() && (path[lead] == ' ' || path[lead] == '\t')) lead++;
  path.erase(0, lead);
  if (path.size() >= 2 && (path[0] == '\'' || path[0] == '"') && path.back() == path[0])
    path = path.substr(1, path.size() - 2);
  if (path.rfind("file://", 0) == 0) path.erase(0, 7);
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "[launcher] game files folder typed: no folder at %s\n", path.c_str());
    publish_failed("There is no folder at that path", path);
    return false;
  }
  fprintf(stderr, "[launcher] game files folder typed: %s\n", path.c_str());
  std::lock_guard<std::mutex> hold(g_lock);
  g_src = path;
  if (g_job == "Couldn't open a folder window" || g_job == "There is no folder at that path") {
    g_job.clear();
    g_job_hint.clear();
    g_job_failed = false;
  }
  return true;
}

void mark_files_changed(void) {
  g_romfs_count = -1;
  g_build_cache_changed = true;
  g_files_changes++;
}

int setup_build_jobs(int cores, int ram_mib) {
  const int g = ram_mib / 1024 - 2;
  if (cores < g) return cores;
  return g >= 2 ? g : 1;
}

unsigned count_files(const std::string &folder, int depth, uint64_t *bytes) {
  return count_walk(folder, depth, bytes, nullptr);
}

bool romfs_damaged(void) {
  const uint64_t want = g_romfs_want;
  return g_romfs_missing > 0 || (want != 0 && g_romfs_bytes != want);
}

std::string check_copied_files(void) {
  if (!exists(g_root + "/exefs/main")) return "No game files yet";
  const game_version_row *v = game_version_of(g_root.c_str());
  if (!v) {
    // A program whose build ID cannot be read is a damaged copy, not
    // another version of the game.
    if (refused_main(g_root + "/exefs").empty()) return "Your game files are damaged";
    return "Wrong version of the game";
  }
  char text[96];
  snprintf(text, sizeof text, "Game files incomplete, %d of %d files", 0, 0);
  if (!romfs_is_game((g_root + "/romfs").c_str())) return text;
  // A copy that never finished.
  if (exists(g_root + "/" + COPYING_MARK)) return text;
  if (g_romfs_count >= 0) return "";
  romfs_check_walk walk = {game_romfs_check_begin(v), g_root.size() + 7, 0, g_root, 0};
  uint64_t bytes = 0;
  const int count = int(count_walk(g_root + "/romfs", 0, &bytes, &walk));
  g_romfs_bytes = bytes;
  g_romfs_missing = game_romfs_check_end(walk.check);
  if (walk.exefs_copies)
    fprintf(stderr, "[launcher] romfs: %d %s of the game code at the root, ignored\n", walk.exefs_copies,
            walk.exefs_copies == 1 ? "copy" : "copies");
  if (walk.refused > 20) fprintf(stderr, "[launcher] romfs: %d more files that aren't the game's\n", walk.refused - 20);
  if (g_romfs_missing != 0)
    fprintf(stderr, "[launcher] romfs: %d of the game's files missing or changed\n", g_romfs_missing.load());
  const uint64_t want = game_romfs_bytes(v);
  g_romfs_want = want;
  if (want != 0 && want != bytes)
    fprintf(stderr, "[launcher] romfs: %llu bytes in %d files, this version's are %llu: damaged or changed game files\n",
            (unsigned long long)bytes, count, (unsigned long long)want);
  // Published last: a reader that sees the count sees the facts beside it.
  g_romfs_count = count;
  return "";
}

std::string check_game_files(void) {
  std::string copied = check_copied_files();
  if (!copied.empty()) return copied;
  if (gamelib_present(g_root.c_str())) return "";
  // A library that is there but fits other game files or another build.
  return exists(g_root + "/corvgame.dll") ? "Game code out of date" : "Game not built yet";
}

std::string refused_main(const std::string &exefs_folder) {
  static std::mutex lock;
  static std::set<std::string> *logged = new std::set<std::string>;  // lives for the process
  char id[48] = {};
  const int r = game_main_build_id((exefs_folder + "/main").c_str(), id);
  bool fresh;
  {
    std::lock_guard<std::mutex> hold(lock);
    fresh = logged->insert(exefs_folder + "|" + std::to_string(r) + (r == 0 ? id : "")).second;
  }
  if (fresh && r == 1) fprintf(stderr, "[launcher] game files: no exefs/main, or it can't be read\n");
  if (fresh && r == 2) fprintf(stderr, "[launcher] game files: exefs/main isn't the game's program (no NSO0 header)\n");
  if (fresh && r == 0)
    fprintf(stderr, "[launcher] game files: an unsupported version (main build ID %s; supported: 1.0.0, 1.0.1, 1.1.0)\n",
            id);
  return r == 0 ? std::string(id, 16) : std::string();
}

std::string version_hint(const std::string &exefs_folder) {
  const std::string id = refused_main(exefs_folder);
  if (id.empty()) return "CORV Zazere needs version 1.0.0, 1.0.1 or 1.1.0 of the game.";
  char text[320];
  snprintf(text, sizeof text, "CORV Zazere needs version 1.0.0, 1.0.1 or 1.1.0 of the game. These game files have build ID %s.",
           id.c_str());
  return text;
}

void set_version_failure(const std::string &exefs_folder) {
  publish_failed("Wrong version of the game", version_hint(exefs_folder));
}

void set_failure(int kind, int count, const char *detail) {
  static const char *const head[7] = {"",
                                      "No game files found in that folder",
                                      "Those are game packages, not game files",
                                      "Setup didn't finish",
                                      "Wrong version of the game",
                                      "Your game files are incomplete",
                                      "The game code didn't build"};
  static const char *const hint[7] = {
      "",
      "Choose the folder that has the game's exefs and romfs folders in it.",
      "CORV Zazere needs the extracted exefs and romfs folders, not .xci, .nsp or .nca files.",
      "Make sure there's about 12 GB free and try again.",
      "CORV Zazere needs version 1.0.0, 1.0.1 or 1.1.0 of the game.",
      ("Some of the game's files are missing, usually from a copy or unzip that stopped partway. Copy them again and "
       "choose the folder again."),
      "Make sure there's about 2 GB free and try again. If it keeps happening, report it on GitHub."};
  if (kind < 1 || kind > 6) return;
  if (kind == 5 && count >= 0) {
    char text[320];
    snprintf(text, sizeof text,
             "The romfs folder only has %d of the game's %d files, usually from a copy or unzip that stopped partway. "
             "Copy them again and choose the folder again.",
             count, 0);
    publish_failed(head[5], text);
    return;
  }
  publish_failed(head[kind], detail ? std::string(detail) + " " + hint[kind] : std::string(hint[kind]));
}

void prepare_shaders(bool quiet) {
  g_prep_skip = 0;
  g_prep_count = 0;
  g_prep_frac = 0.0f;
  if (!quiet) launcher_publish("Preparing shaders", false, "");
  // The flag is an int the preparation polls; the screen stores into it
  // atomically.
  static_assert(sizeof(std::atomic<int>) == sizeof(int));
  shader_prep_run((g_root + "/romfs").c_str(), prep_progress, reinterpret_cast<const int *>(&g_prep_skip));
  g_prep_frac = -1.0f;
}

void picked(void *, const char *const *files, int) {
  if (!files) {
    const std::string hint = picker_hint("folder");
    g_folder_typing = true;
    publish_failed("Couldn't open a folder window", hint);
    return;
  }
  // A cancelled window answers with no path, or (zenity's) with one empty
  // path: either way the folder chosen before stays.
  if (!files[0] || !files[0][0]) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_src = files[0];
  if (g_job == "Couldn't open a folder window") {
    g_job.clear();
    g_job_hint.clear();
    g_job_failed = false;
  }
}

void *extract_thread(void *) {
  if (g_bg_prep) {
    g_prep_skip = 1;
    while (g_bg_prep) SDL_Delay(5);
  }
  std::string source;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    source = g_src;
  }
  g_cancel_build = false;
  g_done = 0;
  g_total = 0;
  g_phase_base = 0;
  g_build_frac = -1.0f;
  g_copy_skipped = false;
  mark_files_changed();
  const int root_lock = setup_lock_root();
  if (root_lock == SETUP_ROOT_BUSY) {
    publish_failed("Another setup is running on this data folder", "Wait for it to finish, then set up again.");
    finish(-1);
    return nullptr;
  }
  // A swap a kill cut short is rolled back before the files are looked at.
  setup_stage_recover(g_root.c_str());
  bool copy = true;
  if (source.empty() && check_copied_files().empty()) {
    g_copy_skipped = true;
    copy = false;
  }
  if (copy && !find_and_copy(source)) {
    finish(root_lock);
    return nullptr;
  }
  if (!build_game_code()) {
    finish(root_lock);
    return nullptr;
  }
  mark_files_changed();
  const std::string msg = check_game_files();
  if (msg.empty()) {
    prepare_shaders(false);
    if (check_copied_files().empty() && romfs_damaged())
      finish_with(root_lock, "Game files damaged or changed", true,
                  "Copy your game files again, then choose that folder and set them up again.");
    else
      finish_with(root_lock, "Game files ready.", false, "");
    return nullptr;
  } else if (msg.find("version") != std::string::npos) {
    set_version_failure(g_root + "/exefs");
  } else {
    set_failure(5, g_romfs_count, nullptr);
  }
  finish(root_lock);
  return nullptr;
}
