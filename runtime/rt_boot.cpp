/*
 * Keeps the pending reboot request and the romfs path for other code to read. The request is a
 * single atomic value, so a later request replaces an earlier one, and reboot_test_frame raises
 * requests through the same function as other callers.
 */
#include "rt_boot.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "placeholders.h"
#include "rt_log.h"

RT_LOG_DEFINE(rlog, "[reboot] ")
RT_LOG_DEFINE(blog, "[boot] ")

namespace {
std::atomic<int> g_reboot{0};
std::string g_romfs_dir;

const char *kind_word(int kind) { return kind == REBOOT_TITLE ? "start screen" : "boot"; }
}  // namespace

void rt_request_reboot(int kind) {
  rlog("requested (%s)\n", kind_word(kind));
  g_reboot.store(kind, std::memory_order_release);
}

int rt_reboot_requested(void) { return g_reboot.load(std::memory_order_acquire); }

void reboot_test_frame(long frame) {
  // The list is read once; entries are consumed in order as frames pass.
  static std::mutex lock;
  static bool read = false;
  static std::string rest;
  std::lock_guard<std::mutex> hold(lock);
  if (!read) {
    read = true;
    const char *v = getenv("CORVHOST_REBOOT_AT");
    if (v) rest = v;
  }
  if (rest.empty()) return;
  long at = 0;
  char word[128] = "";
  // With "300:boot,900:title", frame 300 requests a boot and leaves "900:title". A number without
  // a word still counts as an entry and means boot; text without a leading number drops the whole
  // list.
  if (sscanf(rest.c_str(), "%ld:%127[^,]", &at, word) < 1) {
    rest.clear();
    return;
  }
  // An entry not yet due stays in the list and is parsed again on the next call.
  if (frame < at) return;
  size_t comma = rest.find(',');
  rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  rt_request_reboot(strcmp(word, "title") == 0 ? REBOOT_TITLE : REBOOT_BOOT);
}

const char *rt_romfs_dir(void) { return g_romfs_dir.c_str(); }

void menu_sfx_play(int) {}
void menu_sfx_play_gain(int, float) {}
void menu_sfx_play_ex(int, float, float) {}
void menu_sfx_set_game_dir(const char *) {}
void menu_sfx_idle_check(void) {}
void menu_sfx_load_now(void) {}

void reboot_idle(void) {}

int rt_boot_loop(const char *game_folder, bool start_screen_first, bool) {
  if (start_screen_first) launcher_run(game_folder);
  // Only an empty path is filled, so the first folder stays.
  if (g_romfs_dir.empty()) g_romfs_dir = std::string(game_folder) + "/romfs";
  blog("no game boots in this build yet\n");
  return 0;
}
