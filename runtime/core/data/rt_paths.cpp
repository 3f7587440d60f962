#include "rt_paths.h"

#include <SDL3/SDL.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/plat_files.h"
#include "platform/rt_log.h"
#include "rt_png.h"
#include "rt_resource.h"

RT_LOG_DEFINE(plog, "[paths] ")

// The game folder, by far the largest, comes last.
const char *const DATA_ENTRIES[7] = {"save",  "rando", "corvhost.ini", "fonts", "gamecontrollerdb.txt",
                                     "cache", "extracted"};

void (*g_paths_ready_hook)(void) = nullptr;

namespace {

char g_start[RT_PATH_MAX];
char g_home[RT_PATH_MAX];
char g_root[RT_PATH_MAX];
unsigned char g_dev;

const char *const kTitle = "Vellmark Zazere";

void copy_text(char *out, size_t size, const char *text) {
  if (size == 0) return;
  snprintf(out, size, "%s", text);
}

bool is_dir(const char *p) {
  struct stat st;
  return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const char *a, const char *b) {
  std::string s = a;
  if (!s.empty() && s.back() != '/') s += '/';
  return s + b;
}

const char *env_set(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

bool paths_absolute(const char *path, char *out, size_t size) {
  std::string norm;
  if (!plat_absolute_text(path, norm) || norm.size() >= size) return false;
  memcpy(out, norm.c_str(), norm.size() + 1);
  return true;
}

void paths_make_dirs(const char *path) {
  std::string p = path;
  for (size_t i = 1; i < p.size(); i++)
    if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
  mkdir(p.c_str(), 0755);
}

namespace {

// The question about a pointed-to data root that is not available.
// 0 try again, 1 use the default folder, 2 quit (or no box could be shown).
// Set for the setup command line: its caller reads the answers, and nobody
// may be there to click a window away.
bool g_answers_only = false;

int ask_unavailable(const char *line) {
  char text[RT_PATH_MAX + 256];
  snprintf(text, sizeof text,
           "Vellmark Zazere's data folder isn't available:\n%s\n\nIf it's on a drive that isn't connected, "
           "connect it and try again.",
           line);
  if (g_answers_only) {
    fprintf(stderr, "%s\n", text);
    return 2;
  }
  const SDL_MessageBoxButtonData buttons[] = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 0, "Try again"},
      {0, 1, "Use the default folder"},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 2, "Quit"},
  };
  SDL_MessageBoxData box = {};
  box.flags = SDL_MESSAGEBOX_WARNING;
  box.title = kTitle;
  box.message = text;
  box.numbuttons = 3;
  box.buttons = buttons;
  int id = -1;
  if (!SDL_ShowMessageBox(&box, &id) || id < 0) {
    fprintf(stderr, "%s\n", text);
    return 2;
  }
  return id;
}

void delete_entry_nofollow(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    plat_remove_tree(path);
  } else {
    unlink(path);  // a file or a link: the link itself, never its target
  }
}

}  // namespace

bool paths_read_first_line(const char *path, char *out, size_t size) {
  if (size) out[0] = 0;
  // The open never waits: a pipe of that name would hold the start for good.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    RT_LOG_CAPPED(20, plog, "%s is not a regular file (a folder, a pipe or a device): it is not read\n", path);
    close(fd);
    return false;
  }
  // One byte more than a line may hold, to see whether the line goes on.
  char buf[RT_PATH_MAX + 1];
  size_t n = 0;
  while (n < sizeof buf - 1) {
    const ssize_t r = read(fd, buf + n, sizeof buf - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += size_t(r);
  }
  close(fd);
  buf[n] = 0;
  size_t len = 0;
  while (len < n && buf[len] != '\r' && buf[len] != '\n') len++;
  // A cut or NUL-broken line would name another folder, and a marker's
  // folder gets data removed from it: such a line counts as no line.
  if (len >= RT_PATH_MAX || len >= size || memchr(buf, 0, len)) return false;
  buf[len] = 0;
  copy_text(out, size, buf);
  return buf[0] != 0;
}

void default_home(char out[RT_PATH_MAX]) {
  out[0] = 0;
  if (const char *h = env_set("CORVHOST_DATA_HOME")) {
    copy_text(out, RT_PATH_MAX, h);
    return;
  }
  char exe[RT_PATH_MAX];
  if (!plat_exe_path(exe, sizeof exe)) return;
  char *slash = strrchr(exe, '/');
  if (slash) *slash = 0;
  copy_text(out, RT_PATH_MAX, exe);
}

bool pointer_root(const char *home, char *out, size_t size) {
  return paths_read_first_line(join(home, "data_root.txt").c_str(), out, size);
}

bool writable(const char *folder) {
  // The probe of older releases, if one was left, goes (a link only by
  // itself, so that a link of that name never gets its target truncated).
  unlink(join(folder, ".write_test").c_str());
  // A nameless file answers without leaving anything behind, and two copies
  // of the program starting on one folder never meet at a shared name.
  int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR) return false;
  // A file system without nameless files: a probe named for this process,
  // a leftover of that name going first as above.
  std::string probe = join(folder, (".write_test." + std::to_string(getpid())).c_str());
  unlink(probe.c_str());
  fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

void fail(const char *text) {
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, kTitle, text, nullptr);
  exit(1);
}

bool resolve(const char *path, char out[RT_RESOLVED_MAX]) {
  out[0] = 0;
  char real[PATH_MAX];
  if (realpath(path, real) && strlen(real) < RT_RESOLVED_MAX) {
    copy_text(out, RT_RESOLVED_MAX, real);
    return out[0] != 0;
  }
  return paths_absolute(path, out, RT_RESOLVED_MAX);
}

bool same_dir(const char *a, const char *b) {
  char ra[RT_RESOLVED_MAX], rb[RT_RESOLVED_MAX];
  return resolve(a, ra) && resolve(b, rb) && strcmp(ra, rb) == 0;
}

bool within(const char *path, const char *parent) {
  size_t n = strlen(parent);
  while (n > 1 && parent[n - 1] == '/') n--;
  if (n == 0) return false;
  if (strncmp(path, parent, n) != 0) return false;
  char next = path[n];
  return next == 0 || next == '/' || (n == 1 && parent[0] == '/');
}

bool overlap(const char *a, const char *b) {
  char ra[RT_RESOLVED_MAX], rb[RT_RESOLVED_MAX];
  if (!resolve(a, ra) || !resolve(b, rb)) return true;
  return within(ra, rb) || within(rb, ra);
}

namespace {

// What a marker's write leaves when the process is stopped before its rename:
// never read, so always safe to drop.
void remove_marker_debris(const char *folder, std::initializer_list<const char *> markers) {
  for (const char *m : markers) unlink((join(folder, m) + ".tmp").c_str());
}

}  // namespace

void remove_partial(const char *folder) {
  plog("removing an unfinished copy of the data in %s\n", folder);
  for (const char *e : DATA_ENTRIES) delete_entry_nofollow(join(folder, e).c_str());
  unlink(join(folder, ".zuvadaziza_move_from").c_str());
  unlink(join(folder, ".zuvadaziza_incomplete").c_str());
  remove_marker_debris(folder, {".zuvadaziza_move_from", ".zuvadaziza_incomplete"});
}

namespace {

// Whether the first line of the marker `folder`/`name` names `other`: a move
// writes its markers in pairs, one in each folder, so data is deleted only
// when both folders agree on the move.
bool marker_names(const std::string &folder, const char *name, const char *other) {
  char line[RT_PATH_MAX];
  return paths_read_first_line(join(folder.c_str(), name).c_str(), line, sizeof line) && same_dir(line, other);
}

}  // namespace

void finish_moves(const char *root, paths_progress_fn progress) {
  remove_marker_debris(root, {".zuvadaziza_move_to", ".zuvadaziza_move_from", ".zuvadaziza_incomplete"});
  if (g_home[0]) remove_marker_debris(g_home, {"data_root.txt"});
  char line[RT_PATH_MAX];
  std::string to_marker = join(root, ".zuvadaziza_move_to");
  if (paths_read_first_line(to_marker.c_str(), line, sizeof line)) {
    bool unfinished = marker_names(line, ".zuvadaziza_incomplete", root);
    bool superseded = marker_names(line, ".zuvadaziza_move_from", root);
    if ((unfinished || superseded) && !overlap(line, root)) remove_partial(line);
    else if (!overlap(line, root)) remove_marker_debris(line, {".zuvadaziza_incomplete"});
    unlink(to_marker.c_str());
  }

  std::string from_marker = join(root, ".zuvadaziza_move_from");
  char old_root[RT_PATH_MAX];
  if (!paths_read_first_line(from_marker.c_str(), old_root, sizeof old_root)) return;
  // The old folder's own marker goes only after its entries, so a removal
  // that is cut off is taken up again by the next start.
  if (!overlap(old_root, root) && is_dir(old_root) && marker_names(old_root, ".zuvadaziza_move_to", root)) {
    plog("removing the old copy of the data in %s\n", old_root);
    for (int i = 0; i < 7; i++) {
      std::string e = join(old_root, DATA_ENTRIES[i]);
      struct stat st;
      if (lstat(e.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        plat_remove_tree(e.c_str());
      } else {
        unlink(e.c_str());  // files and links; a link is never followed
      }
      if (progress) progress(2, (i + 1) / 7.0);
    }
    unlink(join(old_root, ".zuvadaziza_move_to").c_str());
    char cwd[PATH_MAX], rcwd[RT_RESOLVED_MAX], rold[RT_RESOLVED_MAX];
    if (getcwd(cwd, sizeof cwd) && resolve(cwd, rcwd) && resolve(old_root, rold) && within(rcwd, rold)) {
      if (chdir(root) != 0) plog("can't leave %s\n", old_root);
    }
    char rhome[RT_RESOLVED_MAX];
    bool is_home = resolve(g_home, rhome) && resolve(old_root, rold) && strcmp(rhome, rold) == 0;
    if (!is_home) rmdir(old_root);
  }
  unlink(from_marker.c_str());
}

namespace {

// False (said on standard error) when the data root can't be used; only in
// the answers-only mode, which never shows a window: otherwise the process
// ends after a window said so.
bool init_root(void) {
  if (!getcwd(g_start, sizeof g_start)) g_start[0] = 0;
  char exe[RT_PATH_MAX];
  if (plat_exe_path(exe, sizeof exe)) {
    char *slash = strrchr(exe, '/');
    if (slash) *slash = 0;
  } else {
    exe[0] = 0;
  }
  rt_resource_roots(exe, g_start);
  default_home(g_home);

  char chosen[RT_PATH_MAX];
  bool from_env = false;
  if (const char *r = env_set("CORVHOST_DATA_ROOT")) {
    copy_text(chosen, sizeof chosen, r);
    from_env = true;
  } else if (is_dir("extracted")) {
    copy_text(chosen, sizeof chosen, g_start[0] ? g_start : ".");
    g_dev = 1;
  } else {
    copy_text(chosen, sizeof chosen, g_home);
    char line[RT_PATH_MAX];
    while (pointer_root(g_home, line, sizeof line)) {
      if (is_dir(line) && writable(line)) {
        copy_text(chosen, sizeof chosen, line);
        break;
      }
      int id = ask_unavailable(line);
      if (id == 1) {
        unlink(join(g_home, "data_root.txt").c_str());
      } else if (id != 0) {
        if (g_answers_only) return false;
        exit(1);
      }
    }
  }

  paths_make_dirs(chosen);
  const bool usable = is_dir(chosen) && writable(chosen);
  // A query answers from a folder it can only read: what is set up there
  // can be told without writing.
  if ((!usable && !(g_answers_only && is_dir(chosen))) || chdir(chosen) != 0) {
    char text[RT_PATH_MAX + 512];
    snprintf(text, sizeof text,
             "Vellmark Zazere can't write to its folder:\n%s\n\nIt keeps game files, saves and settings next to "
             "the program. Move the \"Vellmark Zazere\" folder somewhere you can write to (e.g. Documents or "
             "your home folder, not a system folder such as /usr or /opt) and start it again.",
             chosen);
    if (g_answers_only) {
      fprintf(stderr, "%s\n", text);
      return false;
    }
    fail(text);
  }
  if (!usable) plog("%s can't be written: only what is there is read\n", chosen);
  if (!getcwd(g_root, sizeof g_root)) copy_text(g_root, sizeof g_root, chosen);
  plog("data: %s\n", g_root);
  if (!g_dev && !from_env && usable) finish_moves(g_root, nullptr);
  if (g_paths_ready_hook && usable) g_paths_ready_hook();
  return true;
}

}  // namespace

void rt_paths_init(void) { init_root(); }

bool rt_paths_init_answers_only(void) {
  g_answers_only = true;
  return init_root();
}

const char *rt_data_root(void) { return g_root; }
const char *rt_data_home(void) { return g_home; }
const char *rt_start_dir(void) { return g_start; }
unsigned char rt_dev_mode(void) { return g_dev; }

const char *rt_data_root_fixed(void) {
  if (env_set("CORVHOST_DATA_ROOT")) return "Set by CORVHOST_DATA_ROOT.";
  if (g_dev) return "A source checkout uses its own folder.";
  return nullptr;
}

bool rt_data_root_early(char *out, size_t size) {
  if (const char *r = env_set("CORVHOST_DATA_ROOT")) {
    if (strlen(r) >= size) return false;
    copy_text(out, size, r);
    return true;
  }
  if (is_dir("extracted")) return false;
  char home[RT_PATH_MAX], line[RT_PATH_MAX];
  default_home(home);
  const char *pick = pointer_root(home, line, sizeof line) && is_dir(line) ? line : home;
  copy_text(out, size, pick);
  return true;
}

void rt_window_icon(SDL_Window *window) {
  char path[RT_RESOLVED_MAX];
  if (!rt_resource("icon.png", nullptr, path, sizeof path)) return;
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  if (!rt_png_load(path, rgba, w, h)) return;
  SDL_Surface *s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_RGBA32, rgba.data(), w * 4);
  if (!s) return;
  SDL_SetWindowIcon(window, s);
  SDL_DestroySurface(s);
}
