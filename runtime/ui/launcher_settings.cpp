/*
 * Draws the start screen's rows for game files, the data folder and the game font, and holds the
 * state behind them. Dialog callbacks don't act on a choice: they store it under g_lock, and for
 * fonts launcher_font_take picks it up when the tab is next drawn. Moving the data folder runs on
 * its own thread, which reports through atomics. Deleting the game files first waits for
 * background preparation to end.
 */
#include "ui/launcher_settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <SDL3/SDL.h>

#include "imgui.h"
#include "core/data/rt_paths.h"
#include "setup/font_import.h"
#include "setup/rt_move.h"
#include "setup/rt_remove.h"
#include "ui/i18n.h"
#include "ui/launcher_setup.h"
#include "ui/launcher_state.h"
#include "ui/opt_rows.h"

// Parent window of the file and folder dialogs.
SDL_Window *g_launcher_win = nullptr;

std::string g_df_pick;
std::vector<std::string> g_font_picks;
std::string g_font_msg, g_font_err;

int g_df = 0;
// The move thread reads its target path from here, so it has to be filled in before the thread
// starts and left alone until g_df_result is set.
data_target g_df_t = {};
const char *g_df_cloud = nullptr;
std::atomic<float> g_df_frac{0};
std::atomic<int> g_df_step{0};
// 0 until the move ends, then 1 for success or -1 for failure.
std::atomic<int> g_df_result{0};
// Filled by the move before g_df_result is set, so read it only once the result is nonzero.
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

// Size of the game files in units of 1e9 bytes; negative means it has to be measured.
double g_gb = -1;
bool g_confirm = false, g_shot_checked = false;

// The game folder's full path: the folder as given when it is absolute,
// else below the data root.
std::string full_game_path(const std::string &root, const char *data_root) {
  // "/games/a" and "C:/games" come back unchanged, while "game" under the data root "/data"
  // becomes "/data/game". A null data root counts as empty text and gives "/game".
  if ((!root.empty() && (root[0] == '/' || root[0] == '\\')) || (root.size() > 1 && root[1] == ':')) return root;
  return std::string(data_root ? data_root : "") + "/" + root;
}

const char *tr(const char *text) { return L(text); }

void font_section(void) {
  opt_section("Game font");
  launcher_font_take();
  for (const font_row &row : FONT_ROWS) {
    const bool have = have_font(row.names, row.count);
    if (have) opt_mark_next();
    opt_action(row.label, font_row_value(row), kFontDesc, true, false);
  }
  // Copied out so that the lock isn't held while the rows are drawn.
  std::string msg;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    msg = g_font_msg;
  }
  std::string desc = kFontDesc;
  if (!msg.empty()) desc += "\n\n" + msg;
  if (opt_action("Import fonts", "", desc.c_str(), true, false)) {
    // The filter's name is looked up again on each opening: the language may have changed.
    static SDL_DialogFileFilter font_f[1] = {{"", "bfttf;ttf"}};
    font_f[0].name = L("Switch fonts");
    // SDL may still read the filter list after this call returns, until the callback has run, so
    // the list is static. The last argument lets several fonts be chosen at once.
    SDL_ShowOpenFileDialog(picked_fonts, nullptr, g_launcher_win, font_f, 1, nullptr, true);
  }
  if (font_any_imported() &&
      opt_action("Remove imported fonts", "", "Deletes the fonts you imported. The game goes back to the substitutes.",
                 true, false)) {
    font_remove_all();
    fprintf(stderr, "[launcher] fonts: imported fonts removed\n");
    // The row's text was copied earlier in this frame, so the new message shows from the next one.
    std::lock_guard<std::mutex> hold(g_lock);
    g_font_msg = L("Imported fonts removed. You're back on the substitute fonts.");
  }
}

}  // namespace

void launcher_stop_prep(void) {
  // With no preparation running, g_prep_skip stays untouched. Otherwise the calling thread blocks,
  // looking again every 5 ms, until the preparation has stopped.
  if (!g_bg_prep) return;
  g_prep_skip = 1;
  while (g_bg_prep) SDL_Delay(5);
}

std::string launcher_folder_url(const std::string &root, const char *data_root) {
  const std::string path = full_game_path(root, data_root);
  std::string url = "file://";
  if (path.empty() || path[0] != '/') url += '/';
  for (char c : path) {
    // Each source character is looked at once, so the percent signs added here are not escaped
    // again.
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
  // The bytes are taken as unsigned because the top four bits index the hex table; a negative char
  // would index before it. A "+" becomes "%2B", and the byte 0xC3 becomes "%C3".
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

void launcher_font_take(void) {
  std::vector<std::string> picks;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Swapping empties the shared list in one step, so each pick is imported once, and the import
    // below runs without the lock and can't hold up a dialog callback.
    picks.swap(g_font_picks);
    if (!g_font_err.empty()) {
      g_font_msg = std::string(L("Couldn't open a file window.")) + " " + L_line(g_font_err);
      g_font_err.clear();
    }
  }
  if (picks.empty()) return;
  // The result is ignored because the folder usually exists already.
  mkdir("fonts", 0755);
  const std::string msg = font_import_message(font_import(picks), tr);
  fprintf(stderr, "[launcher] fonts: %s\n", msg.c_str());
  std::lock_guard<std::mutex> hold(g_lock);
  g_font_msg = msg;
}

void picked_fonts(void *, const char *const *files, int) {
  std::string hint;
  // Fetched before the lock is taken, so the logging in picker_hint doesn't happen under it.
  if (!files) hint = picker_hint("file");
  std::lock_guard<std::mutex> hold(g_lock);
  if (!files) {
    g_font_err = hint;
    return;
  }
  // Picks are added to those still waiting, so a second dialog can't drop the first one's files. A
  // cancelled dialog gives an empty list and adds nothing.
  for (; *files; files++) g_font_picks.push_back(*files);
}

void picked_data(void *, const char *const *files, int) {
  // A failed or cancelled dialog leaves any earlier pick in place.
  if (!files || !files[0]) return;
  std::lock_guard<std::mutex> hold(g_lock);
  g_df_pick = files[0];
}

void df_progress(int step, double fraction) {
  // Called from the move's thread; step and fraction are stored separately, so a reader may
  // briefly see a new step with the old fraction.
  g_df_step.exchange(step);
  g_df_frac.exchange(float(fraction));
}

void *df_move_thread(void *) {
  const bool ok = rt_data_move(g_df_t.path, df_progress, g_df_err, sizeof g_df_err);
  g_df_result.exchange(ok ? 1 : -1);
  return nullptr;
}

void storage_rows(bool disabled) {
  // A non-null reason means the data folder can't be changed; it disables the row and is added to
  // its description.
  const char *reason = rt_data_root_fixed();
  std::string desc = std::string(L("Where CORV Zazere keeps game files, saves, seeds and settings.")) + "\n\n" +
                     rt_data_root();
  if (reason) desc += std::string("\n\n") + L(reason);
  opt_section("Storage");
  if (reason || disabled) opt_disable_next();
  if (opt_action("Data folder", "Change...", desc.c_str(), true, false))
    SDL_ShowOpenFolderDialog(picked_data, nullptr, g_launcher_win, nullptr, false);
}

void prelaunch_tab(float scale) {
  // Measured once and kept, since the tab is drawn every frame. 12340000000 bytes show as "12.3
  // GB".
  if (g_gb < 0) g_gb = double(rt_game_files_size(g_root.c_str())) / 1e9;
  char gb[32];
  snprintf(gb, sizeof gb, "%.1f GB", g_gb);
  opt_begin("##gamefiles", scale, false);
  opt_section("Game files");
  if (opt_action("Show in file manager", "", "Opens the folder with CORV Zazere's copy of the game files.", true, false)) {
    const std::string url = launcher_folder_url(g_root, rt_data_root());
    fprintf(stderr, "[launcher] opening %s\n", url.c_str());
    SDL_OpenURL(url.c_str());
  }
  if (!g_shot_checked) {
    g_shot_checked = true;
    const char *shot = getenv("CORVHOST_LAUNCHER_SHOT");
    if (shot && strstr(shot, ":askdelete")) g_confirm = true;
  }
  // Opening or closing the confirmation replaces the focused row: the row
  // that takes its place takes the focus, so the pad's A answers at once.
  static bool confirm_was = false;
  // True for the one frame after g_confirm changed, because the rows below change it only after
  // this comparison.
  const bool swapped = confirm_was != g_confirm;
  confirm_was = g_confirm;
  if (!g_confirm) {
    if (opt_action("Delete game files", gb,
                   "Frees up the space CORV Zazere's copy of the game files uses. Your saves, seeds and settings stay.",
                   true, false))
      g_confirm = true;
    if (swapped) opt_focus_item();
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
    opt_warn_next();
    const bool yes = opt_action("Yes, delete them", gb, desc.c_str(), true, false);
    if (swapped) opt_focus_item();
    if (yes) {
      // Must come before the delete, so that no preparation is still running while the files go.
      launcher_stop_prep();
      const bool ok = rt_remove_game_files(g_root.c_str());
      g_romfs_count = -1;
      g_build_cache_changed = true;
      g_files_changes++;
      if (ok) launcher_publish("Game files deleted.", false, "");
      else launcher_publish("Couldn't delete the game files. They aren't in CORV Zazere's data folder.", true, "");
      fprintf(stderr, "[launcher] delete game files: %s\n", ok ? "ok" : "refused");
      g_files_deleted = true;
      // Makes the next frame measure the folder again.
      g_gb = -1;
      g_confirm = false;
    }
    if (opt_action("Cancel", "", "Keeps the game files.", true, false)) g_confirm = false;
  }
  storage_rows(false);
  font_section();
  opt_end();
}
