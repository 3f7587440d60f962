/*
 * Passes a reboot request between threads through one atomic value, which stays set until
 * rt_reboot_clear. A later request replaces a pending one.
 */
#include "rt_reboot.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/rt_log.h"

RT_LOG_DEFINE(rlog, "[reboot] ")

namespace {
std::atomic<int> g_reboot{0};

const char *kind_word(int kind) { return kind == REBOOT_TITLE ? "start screen" : "boot"; }
}  // namespace

void rt_request_reboot(int kind) {
  rlog("requested (%s)\n", kind_word(kind));
  g_reboot.store(kind, std::memory_order_release);
}

int rt_reboot_requested(void) { return g_reboot.load(std::memory_order_acquire); }

void rt_reboot_clear(void) { g_reboot.store(0, std::memory_order_release); }

// Fires at most one entry per call. With "300:boot,900:title", frame 300 or the first later one
// seen requests a boot and leaves "900:title".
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
  // An entry without a number drops the whole remaining list; one without a word, such as "300",
  // counts as boot.
  if (sscanf(rest.c_str(), "%ld:%127[^,]", &at, word) < 1) {
    rest.clear();
    return;
  }
  if (frame < at) return;
  size_t comma = rest.find(',');
  rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  rt_request_reboot(strcmp(word, "title") == 0 ? REBOOT_TITLE : REBOOT_BOOT);
}
