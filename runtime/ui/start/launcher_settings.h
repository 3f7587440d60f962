// The start screen's own settings page (game files, data folder, game font)
// and what it shares with the data-folder dialog and the cloud-sync notice:
// the folder and font picks that dialog callbacks leave under g_lock, the
// data move's progress written by its thread, and the cloud-sync facts.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "setup/rt_folder_check.h"

struct SDL_Window;

extern SDL_Window *g_launcher_win;           // parent of the folder and file dialogs

extern std::string g_df_pick;                // g_lock: folder picked as the new data folder
extern std::vector<std::string> g_font_picks;  // g_lock: font files picked, not yet imported
extern std::string g_font_msg, g_font_err;   // g_lock: last import's outcome, the dialog's error

extern int g_df;                             // main thread: 0 closed, 1 choice, 2 moving, 3 result
extern data_target g_df_t;                   // the folder chosen in the data-folder dialog
extern const char *g_df_cloud;               // its cloud-sync service, or null
extern std::atomic<float> g_df_frac;         // the move's fraction 0..1
extern std::atomic<int> g_df_step;           // 0 copy, 1 check, 2 remove the old copy
extern std::atomic<int> g_df_result;         // 0 running, 1 done, -1 failed
extern char g_df_err[600];                   // the dialog's error text (the move's, read after its result)
extern bool g_df_cancelling;
extern bool g_df_auto_move, g_df_auto_fresh; // test switch: press Move, or Use it / Start fresh
extern std::string g_notice;                 // main thread: the notice popup's text

extern std::atomic<int> g_onedrive;          // -1 not checked, 0 not synced, 1 synced
extern std::atomic<const char *> g_onedrive_name;
extern std::atomic<double> g_od_gb;          // the cloud notice's size estimate, -1 = none yet
extern std::atomic<int> g_od_job;

// The settings' first page ("System").
void prelaunch_tab(float scale);
// The "Storage" section; `disabled` while a setup job runs.
void storage_rows(bool disabled);
// Folder dialog callback: the first folder becomes g_df_pick.
void picked_data(void *userdata, const char *const *files, int filter);
// File dialog callback of the font import: the files wait in g_font_picks.
void picked_fonts(void *userdata, const char *const *files, int filter);
// The data move's thread and its progress callback.
void *df_move_thread(void *);
void df_progress(int step, double fraction);

// The "Show in file manager" address of the game folder `root` (relative to
// `data_root` unless absolute).
std::string launcher_folder_url(const std::string &root, const char *data_root);
// The web page of a release on the release host; the tag (from the network)
// is percent-encoded so it can only name a page below the releases.
std::string launcher_release_url(const std::string &tag);
// Takes the picks and the dialog error under g_lock and imports the picks
// (main thread, outside the lock); the page calls it every frame.
void launcher_font_take(void);

// Asks the background shader preparation to stop and waits for it (before
// the game files or the data folder change under it).
void launcher_stop_prep(void);

// The start screen's folder and file windows (the system's, through SDL),
// one at a time: while one is open the screen takes no input and opens no
// other, it waits for the answer. The answer reaches the window's callback
// (picked, picked_data, picked_fonts) on the window's own thread; an empty
// answer there is a cancel.
enum launcher_window_kind { LAUNCHER_GAME_FOLDER, LAUNCHER_DATA_FOLDER, LAUNCHER_FONT_FILES };
// False (and nothing opens) while another window is open.
bool launcher_window_open(launcher_window_kind kind);
// A window is open and has not answered yet.
bool launcher_window_waiting(void);
// Once per frame on the main thread: opens again a window that refused its
// button names.
void launcher_window_tick(void);
// How the last window ended: 1 something chosen, 0 cancelled, -1 it could
// not open; with its kind. Counts up once per answer, so the screen sees
// each answer once.
struct launcher_window_answer {
  int count = 0;
  launcher_window_kind kind = LAUNCHER_GAME_FOLDER;
  int outcome = 0;
};
launcher_window_answer launcher_window_last(void);
// "No file manager opened ..." when the last "Show in file manager" found
// none, for the notice popup; empty otherwise. Taken once.
std::string launcher_open_failure_take(void);
