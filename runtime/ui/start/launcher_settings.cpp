#include "ui/start/launcher_settings.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <SDL3/SDL.h>

#include "imgui.h"
#include "imgui_internal.h"
#include "core/data/rt_paths.h"
#include "setup/font_import.h"
#include "setup/rt_move.h"
#include "setup/rt_remove.h"
#include "ui/i18n/i18n.h"
#include "ui/start/launcher_busy.h"
#include "ui/start/launcher_setup.h"
#include "ui/start/launcher_state.h"
#include "ui/menu/opt_rows.h"

SDL_Window *g_launcher_win = nullptr;

std::string g_df_pick;
std::vector<std::string> g_font_picks;
std::string g_font_msg, g_font_err;

int g_df = 0;
data_target g_df_t = {};
const char *g_df_cloud = nullptr;
std::atomic<float> g_df_frac{0};
std::atomic<int> g_df_step{0};
std::atomic<int> g_df_result{0};
char g_df_err[600] = "";
bool g_df_cancelling = false;
bool g_df_auto_move = false, g_df_auto_fresh = false;
std::string g_notice;

std::atomic<int> g_onedrive{-1};
std::atomic<const char *> g_onedrive_name{nullptr};
std::atomic<double> g_od_gb{-1.0};
std::atomic<int> g_od_job{0};

namespace {

const char *const kFontDesc =
    "Nintendo's fonts aren't included. For the original look, import your own nintendo_udsg-r_std_003 for text, "
    "nintendo_udsg-r_org_zh-cn_003, nintendo_udsg-r_ext_zh-cn_003, nintendo_udjxh-db_zh-tw_003 and "
    "nintendo_udsg-r_ko_003 for Chinese and Korean, and nintendo_ext_003 for button icons. Both .bfttf and .ttf "
    "work.";

double g_gb = -1;
bool g_confirm = false, g_shot_checked = false;

// The game folder's full path: the folder as given when it is absolute,
// else below the data root.
std::string full_game_path(const std::string &root, const char *data_root) {
  if ((!root.empty() && (root[0] == '/' || root[0] == '\\')) || (root.size() > 1 && root[1] == ':')) return root;
  return std::string(data_root ? data_root : "") + "/" + root;
}

const char *tr(const char *text) { return L(text); }

// --- the folder and file windows -------------------------------------------

std::atomic<bool> g_window_waiting{false};
// The window names its buttons as the launcher's does, where it can: zenity
// 3 refuses to open a file window whose buttons are named, so after one
// such refusal the windows open again, and from then on, without the names.
std::atomic<bool> g_window_named{false}, g_names_refused{false};
std::atomic<int> g_window_again{-1};  // a window to open again without names
std::mutex g_window_lock;
launcher_window_answer g_window_answer;  // g_window_lock

const char *window_what(launcher_window_kind kind) {
  return kind == LAUNCHER_GAME_FOLDER ? "folder" : kind == LAUNCHER_DATA_FOLDER ? "data folder" : "file";
}

// Every answer passes here first, on the window's thread (or at once on
// the caller's when the window could not open).
void window_answered(void *userdata, const char *const *files, int filter) {
  const auto kind = launcher_window_kind(reinterpret_cast<intptr_t>(userdata));
  if (!files && g_window_named.load() && strncmp(SDL_GetError(), "Could not run zenity", 20) == 0) {
    fprintf(stderr, "[launcher] %s window: %s; opening it without its button names\n", window_what(kind),
            SDL_GetError());
    g_names_refused = true;
    g_window_again = int(kind);  // still waiting: the screen opens it again
    return;
  }
  int outcome = files ? 0 : -1;
  for (const char *const *f = files; f && *f; f++)
    if (**f) outcome = 1;
  if (outcome == 1) fprintf(stderr, "[launcher] %s window: chosen %s\n", window_what(kind), files[0]);
  else if (outcome == 0) fprintf(stderr, "[launcher] %s window: cancelled\n", window_what(kind));
  if (kind == LAUNCHER_GAME_FOLDER) picked(nullptr, files, filter);
  else if (kind == LAUNCHER_DATA_FOLDER) picked_data(nullptr, files, filter);
  else picked_fonts(nullptr, files, filter);
  {
    std::lock_guard<std::mutex> hold(g_window_lock);
    g_window_answer.count++;
    g_window_answer.kind = kind;
    g_window_answer.outcome = outcome;
  }
  g_window_waiting = false;
}

void window_show(launcher_window_kind kind) {
  // The titles and buttons the player saw in the launcher, so both programs
  // ask the same question the same way.
  const char *title = kind == LAUNCHER_GAME_FOLDER   ? L("Folder with your extracted exefs and romfs")
                      : kind == LAUNCHER_DATA_FOLDER ? L("Data folder")
                                                     : L("Import fonts");
  SDL_PropertiesID props = SDL_CreateProperties();
  SDL_SetPointerProperty(props, SDL_PROP_FILE_DIALOG_WINDOW_POINTER, g_launcher_win);
  SDL_SetStringProperty(props, SDL_PROP_FILE_DIALOG_TITLE_STRING, title);
  // It opens on the folder chosen before, else in the home folder: game
  // files sit among the player's own folders, not among recent files.
  std::string where;
  if (kind == LAUNCHER_GAME_FOLDER) {
    std::lock_guard<std::mutex> hold(g_lock);
    where = g_src;
  }
  if (where.empty()) {
    const char *home = getenv("HOME");
    if (!home || !*home)
      if (const passwd *pw = getpwuid(getuid())) home = pw->pw_dir;
    if (home && *home) where = std::string(home) + "/";
  }
  if (!where.empty()) SDL_SetStringProperty(props, SDL_PROP_FILE_DIALOG_LOCATION_STRING, where.c_str());
  const bool named = !g_names_refused.load();
  g_window_named = named;
  if (named) {
    SDL_SetStringProperty(props, SDL_PROP_FILE_DIALOG_ACCEPT_STRING,
                          kind == LAUNCHER_FONT_FILES ? L("Import") : L("Select"));
    SDL_SetStringProperty(props, SDL_PROP_FILE_DIALOG_CANCEL_STRING, L("Cancel"));
  }
  SDL_FileDialogType type = SDL_FILEDIALOG_OPENFOLDER;
  // The filter's name is looked up again on each opening: the language may have changed.
  static SDL_DialogFileFilter font_f[1] = {{"", "bfttf;ttf"}};
  if (kind == LAUNCHER_FONT_FILES) {
    type = SDL_FILEDIALOG_OPENFILE;
    font_f[0].name = L("Switch fonts");
    SDL_SetPointerProperty(props, SDL_PROP_FILE_DIALOG_FILTERS_POINTER, font_f);
    SDL_SetNumberProperty(props, SDL_PROP_FILE_DIALOG_NFILTERS_NUMBER, 1);
    SDL_SetBooleanProperty(props, SDL_PROP_FILE_DIALOG_MANY_BOOLEAN, true);
  }
  fprintf(stderr, "[launcher] %s window: open\n", window_what(kind));
  SDL_ShowFileDialogWithProperties(type, window_answered, reinterpret_cast<void *>(intptr_t(kind)), props);
  SDL_DestroyProperties(props);
}

// --- "Show in file manager" -----------------------------------------------

std::mutex g_open_lock;
std::string g_open_failed;  // g_open_lock: the folder no file manager opened

void open_failed(const std::string &path, const std::string &why) {
  fprintf(stderr, "[launcher] no file manager opened %s: %s\n", path.c_str(), why.c_str());
  std::lock_guard<std::mutex> hold(g_open_lock);
  g_open_failed = path;
}

// The desktop's opener (xdg-open) in a session of its own, so the file
// manager it starts lives on after the runtime; its answer is waited for on
// a thread: it ends with an error code when nothing could open the folder.
void open_folder(const std::string &url, const std::string &path) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string a0 = "xdg-open", a1 = url;
  char *argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = -1;
  const int e = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    open_failed(path, std::string("xdg-open: ") + strerror(e));
    return;
  }
  try {
    std::thread([pid, path] {
      int st = 0;
      pid_t w;
      while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
      }
      if (w != pid) return;
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return;
      char why[64];
      if (WIFEXITED(st)) snprintf(why, sizeof why, "xdg-open ended with code %d", WEXITSTATUS(st));
      else snprintf(why, sizeof why, "xdg-open ended by signal %d", WTERMSIG(st));
      open_failed(path, why);
    }).detach();
  } catch (...) {
    // No thread: the answer is not waited for, as a plain open would not.
  }
}

void font_section(void) {
  opt_section("Game font");
  launcher_font_take();
  for (const font_row &row : FONT_ROWS) {
    const bool have = have_font(row.names, row.count);
    if (have) opt_mark_next();
    opt_action(row.label, font_row_value(row), kFontDesc, true, false);
  }
  std::string msg;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    msg = g_font_msg;
  }
  std::string desc = kFontDesc;
  if (!msg.empty()) desc += "\n\n" + msg;
  const bool import = opt_action("Import fonts", "", desc.c_str(), true, false);
  if (import) launcher_window_open(LAUNCHER_FONT_FILES);
  if (!font_any_imported()) return;
  const bool remove = opt_action("Remove imported fonts", "",
                                 "Deletes the fonts you imported. The game goes back to the substitutes.", true, false);
  if (remove) {
    font_remove_all();
    fprintf(stderr, "[launcher] fonts: imported fonts removed\n");
    std::lock_guard<std::mutex> hold(g_lock);
    g_font_msg = L("Imported fonts removed. You're back on the substitute fonts.");
  }
}

}  // namespace

void launcher_stop_prep(void) {
  if (!g_bg_prep) return;
  g_prep_skip = 1;
  while (g_bg_prep) SDL_Delay(5);
}

std::string launcher_folder_url(const std::string &root, const char *data_root) {
  const std::string path = full_game_path(root, data_root);
  std::string url = "file://";
  if (path.empty() || path[0] != '/') url += '/';
  for (char c : path) {
    if (c == '%') url += "%25";
    else if (c == '#') url += "%23";
    else if (c == ' ') url += "%20";
    else if (c == '\\') url += '/';
    else url += c;
  }
  return url;
}

#ifndef VELL_RELEASE_WEB
#error "VELL_RELEASE_WEB (the release host's web address) is a build setting"
#endif

std::string launcher_release_url(const std::string &tag) {
  std::string url = std::string(VELL_RELEASE_WEB) + "/brackenfold/pompom-vellmark-vodivurozo/releases/tag/";
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : tag) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      url += char(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

bool launcher_window_open(launcher_window_kind kind) {
  bool idle = false;
  if (!g_window_waiting.compare_exchange_strong(idle, true)) {
    fprintf(stderr, "[launcher] %s window: another window is open\n", window_what(kind));
    return false;
  }
  window_show(kind);
  return true;
}

void launcher_window_tick(void) {
  // SDL wants its windows opened on the main thread: a window to open again
  // is opened from here, once per frame.
  const int again = g_window_again.exchange(-1);
  if (again >= 0) window_show(launcher_window_kind(again));
}

bool launcher_window_waiting(void) { return g_window_waiting.load(); }

launcher_window_answer launcher_window_last(void) {
  std::lock_guard<std::mutex> hold(g_window_lock);
  return g_window_answer;
}

std::string launcher_open_failure_take(void) {
  std::string path;
  {
    std::lock_guard<std::mutex> hold(g_open_lock);
    path.swap(g_open_failed);
  }
  if (path.empty()) return path;
  char line[1400];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(line, sizeof line, L("No file manager opened. The game files are in %s"), path.c_str());
#pragma GCC diagnostic pop
  return line;
}

void launcher_font_take(void) {
  std::vector<std::string> picks;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    picks.swap(g_font_picks);
    if (!g_font_err.empty()) {
      g_font_msg = std::string(L("Couldn't open a file window.")) + " " + L_line(g_font_err);
      g_font_err.clear();
    }
  }
  if (picks.empty()) return;
  mkdir("fonts", 0755);
  const std::string msg = font_import_message(font_import(picks), tr);
  fprintf(stderr, "[launcher] fonts: %s\n", msg.c_str());
  std::lock_guard<std::mutex> hold(g_lock);
  g_font_msg = msg;
}

void picked_fonts(void *, const char *const *files, int) {
  std::string hint;
  if (!files) hint = picker_hint("file");
  std::lock_guard<std::mutex> hold(g_lock);
  if (!files) {
    g_font_err = hint;
    return;
  }
  // A cancelled window answers with one empty path: nothing to import.
  for (; *files; files++)
    if (**files) g_font_picks.push_back(*files);
}

void picked_data(void *, const char *const *files, int) {
  if (!files || !files[0] || !files[0][0]) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_df_pick = files[0];
}

void df_progress(int step, double fraction) {
  g_df_step.exchange(step);
  g_df_frac.exchange(float(fraction));
}

void *df_move_thread(void *) {
  const bool ok = rt_data_move(g_df_t.path, df_progress, g_df_err, sizeof g_df_err);
  g_df_result.exchange(ok ? 1 : -1);
  return nullptr;
}

void storage_rows(bool disabled) {
  const char *reason = rt_data_root_fixed();
  std::string desc = std::string(L("Where CORV Zazere keeps game files, saves, seeds and settings.")) + "\n\n" +
                     rt_data_root();
  if (reason) desc += std::string("\n\n") + L(reason);
  opt_section("Storage");
  if (reason || disabled) opt_disable_next();
  const bool change = opt_action("Data folder", "Change...", desc.c_str(), true, false);
  if (change) launcher_window_open(LAUNCHER_DATA_FOLDER);
}

void prelaunch_tab(float scale) {
  if (g_gb < 0) g_gb = double(rt_game_files_size(g_root.c_str())) / 1e9;
  char gb[32];
  snprintf(gb, sizeof gb, "%.1f GB", g_gb);
  opt_begin("##gamefiles", scale, false);
  opt_section("Game files");
  const bool show = opt_action("Show in file manager", "", "Opens the folder with CORV Zazere's copy of the game files.",
                               true, false);
  if (show) {
    const std::string url = launcher_folder_url(g_root, rt_data_root());
    fprintf(stderr, "[launcher] opening %s\n", url.c_str());
    open_folder(url, full_game_path(g_root, rt_data_root()));
  }
  // A confirmation lives only while its window shows it: the window closed
  // (or the page left) under it takes it along, so no later visit opens on
  // an answer nobody is looking at.
  static bool confirm_was = false;
  static int drawn = -10;
  const int frame = ImGui::GetFrameCount();
  if (drawn != frame - 1 && g_confirm) {
    g_confirm = confirm_was = false;
    fprintf(stderr, "[launcher] delete confirmation: closed with its window\n");
  }
  drawn = frame;
  if (!g_shot_checked) {
    g_shot_checked = true;
    const char *shot = getenv("CORVHOST_LAUNCHER_SHOT");
    if (shot && strstr(shot, ":askdelete")) g_confirm = true;
  }
  // Opening or closing the confirmation replaces the focused row, and the
  // focus goes to the row that keeps the files: Cancel while it asks (one
  // more press keeps them, deleting takes a move down first), Delete game
  // files again after it.
  const bool swapped = confirm_was != g_confirm;
  confirm_was = g_confirm;
  if (!g_confirm) {
    const bool ask = opt_action("Delete game files", gb,
                                "Frees up the space CORV Zazere's copy of the game files uses. Your saves, seeds and "
                                "settings stay.",
                                true, false);
    if (swapped) opt_focus_item();
    if (ask) {
      g_confirm = true;
      fprintf(stderr, "[launcher] delete confirmation: open\n");
    }
  } else {
    std::string desc = L("Deletes the extracted game files now.");
    if (rt_dev_mode()) {
      char line[700];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      snprintf(line, sizeof line, L("Dev checkout: this is %s"), full_game_path(g_root, rt_data_root()).c_str());
#pragma GCC diagnostic pop
      desc += std::string("\n\n") + line;
    }
    // Cancel first, as every confirmation puts its safe answer first (left
    // in a row of buttons, on top in rows).
    opt_confirm_begin(0, "[launcher] ");
    const bool keep = opt_action("Cancel", "", "Keeps the game files.", true, false);
    if (swapped) opt_focus_item();
    opt_warn_next();
    opt_loses_next();
    const bool yes = opt_action("Yes, delete them", gb, desc.c_str(), true, false);
    // Back closes the confirmation, and only that.
    const bool back = !yes && opt_confirm_back();
    opt_confirm_end();
    if (yes) {
      launcher_stop_prep();
      rt_remove_result why;
      const bool ok = rt_remove_game_files(g_root.c_str(), &why);
      g_romfs_count = -1;
      g_build_cache_changed = true;
      g_files_changes++;
      if (ok) launcher_publish("Game files deleted.", false, "");
      else launcher_publish(delete_refused_text(why).c_str(), true, "");
      fprintf(stderr, "[launcher] delete game files: %s\n", ok ? "ok" : "refused");
      g_files_deleted = true;
      g_gb = -1;
      g_confirm = false;
    } else if (keep || back) {
      g_confirm = false;
      fprintf(stderr, "[launcher] delete confirmation: kept%s\n", back ? " (back)" : "");
    }
  }
  storage_rows(false);
  font_section();
  opt_end();
}
