// The start screen's shared state: what its frame loop, its screens and the
// workers behind it (setup, shader preparation) say to each other. The job
// texts, the busy flag and the source folder are guarded by g_lock, a worker
// publishing a job does it in one critical section (title, failed flag,
// hint); progress values and stop flags are atomics written by one side and
// read by the other; everything marked "main thread" is never touched by a
// worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct ImFont;

extern std::mutex g_lock;
extern std::string g_root;         // the game folder given to launcher_run (set at entry)
extern std::string g_src;          // g_lock: source folder chosen for setup
extern std::string g_job;          // g_lock: title of the current or last job
extern std::string g_job_hint;     // g_lock: its hint
extern bool g_job_failed;          // g_lock: the job text reports a failure
extern bool g_busy;                // g_lock: a setup or preparation job runs

extern bool g_prep_skip_ask;       // main thread: the wait overlay asks whether to skip
extern bool g_confirm_delete;      // main thread: the setup panel asks to confirm the delete
extern bool g_tip_test;            // main thread: open the first-run popup on the next main-menu frame
extern std::atomic<bool> g_auto_update;  // the running job updates out-of-date game code

extern uint64_t g_bg;              // main thread: title background texture, 0 = none
extern int g_bg_w, g_bg_h;

extern std::atomic<bool> g_bg_prep;       // the background shader preparation runs
extern bool g_prep_wait;                  // main thread: PLAY waits for that preparation
extern std::atomic<int> g_prep_skip;      // stop flag the preparation polls
extern std::atomic<bool> g_files_deleted; // the game files were deleted elsewhere: check again

extern ImFont *g_font_title, *g_font_menu, *g_font_small;  // main thread
extern int g_refocus;              // main thread: 1 focus SETTINGS, 2 SET UP GAME FILES next time
extern float g_menu_gap;           // main thread: gap under a menu entry, in text heights

extern std::atomic<bool> g_build_cache_changed;
extern bool g_resumable, g_has_build_cache;  // main thread: the build-cache facts of the game folder
extern std::atomic<int> g_files_changes;
extern std::atomic<int> g_romfs_count;
extern std::atomic<uint64_t> g_romfs_bytes, g_romfs_want;
extern std::atomic<int> g_romfs_missing;
extern std::atomic<float> g_build_frac, g_prep_frac;  // -1 while none runs
extern std::atomic<uint64_t> g_prep_count;            // done << 32 | total
extern std::atomic<uint64_t> g_done, g_total;         // copy progress in bytes
extern std::atomic<bool> g_cancel_build, g_copy_skipped;

// A job's result as the screen reads it: one copy taken under g_lock.
struct launcher_job {
  std::string src, title, hint;
  bool failed = false, busy = false;
};
launcher_job launcher_job_copy(void);
// Publishes a job's texts as one critical section.
void launcher_publish(const char *title, bool failed, const char *hint);
