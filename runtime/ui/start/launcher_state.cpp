/*
 * Holds the start screen's shared variables and the two functions that carry a job's texts between
 * threads. launcher_publish replaces title, failed flag and hint under g_lock, and
 * launcher_job_copy reads them under the same lock together with source folder and busy flag, so a
 * reader does not pair one job's title with another's hint. Publishing leaves g_busy alone.
 */
#include "ui/start/launcher_state.h"

#include <cstdio>

std::mutex g_lock;
std::string g_root, g_src, g_job, g_job_hint;
bool g_job_failed = false;
bool g_busy = false;

bool g_prep_skip_ask = false;
bool g_confirm_delete = false;
bool g_tip_test = false;
std::atomic<bool> g_auto_update{false};

uint64_t g_bg = 0;
int g_bg_w = 0, g_bg_h = 0;

std::atomic<bool> g_bg_prep{false};
bool g_prep_wait = false;
std::atomic<int> g_prep_skip{0};
std::atomic<bool> g_files_deleted{false};

ImFont *g_font_title = nullptr, *g_font_menu = nullptr, *g_font_small = nullptr;
int g_refocus = 0;
float g_menu_gap = 0.35f;

std::atomic<bool> g_build_cache_changed{true};
bool g_resumable = false, g_has_build_cache = false;
std::atomic<int> g_files_changes{0};
std::atomic<int> g_romfs_count{-1};
std::atomic<uint64_t> g_romfs_bytes{0}, g_romfs_want{0};
std::atomic<int> g_romfs_missing{0};
std::atomic<float> g_build_frac{-1}, g_prep_frac{-1};
std::atomic<uint64_t> g_prep_count{0};
std::atomic<uint64_t> g_done{0}, g_total{0};
std::atomic<bool> g_cancel_build{false}, g_copy_skipped{false};

launcher_job launcher_job_copy(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  launcher_job j;
  j.src = g_src;
  j.title = g_job;
  j.hint = g_job_hint;
  j.failed = g_job_failed;
  j.busy = g_busy;
  return j;
}

// Must not be called with g_lock held, since std::mutex is not recursive. Null texts are stored as
// empty strings.
void launcher_publish(const char *title, bool failed, const char *hint) {
  // What went wrong also goes to the log, which a player sends along.
  if (failed) fprintf(stderr, "[launcher] job failed: %s%s%s\n", title ? title : "", hint && *hint ? ": " : "", hint ? hint : "");
  std::lock_guard<std::mutex> hold(g_lock);
  g_job = title ? title : "";
  g_job_failed = failed;
  g_job_hint = hint ? hint : "";
}
