/*
 * Decides from the end of game.log, the exit status and the run time whether a game run counts as
 * a crash, and keeps the evidence. detect_crash feeds the tail to crash_reason; given a reason, it
 * copies the log under a time-stamped name, prunes older copies and stores the Crash.
 */
#include "gate_crash.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "gate_text.h"

std::string read_log_tail(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  off_t end = lseek(fd, 0, SEEK_END);
  // A log of 70000 bytes is read from offset 4464, so the text may start inside a line or a
  // character.
  off_t from = end > CRASH_TAIL_BYTES ? end - CRASH_TAIL_BYTES : 0;
  std::string bytes;
  if (end < 0 || lseek(fd, from, SEEK_SET) < 0) {
    close(fd);
    return "";
  }
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return "";
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return utf8_clean(bytes);
}

std::optional<std::string> find_crash_line(std::string_view text) {
  for (auto line : text_lines(text)) {
    std::string_view t = trim_unicode(line);
    if (t.substr(0, 6) == "FATAL:" || t.substr(0, 13) == "*** exception") return std::string(t);
  }
  return std::nullopt;
}

namespace {

std::string signal_text(int sig) {
  std::string s = "signal " + std::to_string(sig);
  const char *abbrev = sigabbrev_np(sig);
  if (abbrev) s += std::string(" (SIG") + abbrev + ")";
  return s;
}

}  // namespace

// Evidence is tried in order: a report line in the log, even after exit code 0, then exit code 3,
// then a signal. Failing those, a run of 14 seconds or less counts whatever its exit code; at 15
// seconds there is no crash.
std::optional<std::string> crash_reason(std::string_view tail, ExitStatus status, uint64_t seconds) {
  std::optional<std::string> reason;
  if (auto line = find_crash_line(tail))
    reason = utf8_prefix(*line, 300);
  else if (!status.signaled && status.code == 3)
    reason = "The game aborted without a report (exit code 3).";
  else if (status.signaled)
    reason = "The system ended the game with " + signal_text(status.code) + ".";
  if (reason) {
    if (reason->find("Vulkan") != std::string::npos || reason->find("SDL_CreateWindow") != std::string::npos)
      reason = "Your graphics card or its driver may not support Vulkan 1.3. Update the graphics driver and try "
               "again. (" + *reason + ")";
    return reason;
  }
  if (seconds <= 14)
    return "The game closed " + std::to_string(seconds) + " seconds after it started (exit code " +
           std::to_string(status.code) + "). The game log says why.";
  return std::nullopt;
}

bool is_crash_log_name(std::string_view name) {
  // crash-DDDDDDDD-DDDDDD.log
  if (name.size() != 25 || name.substr(0, 6) != "crash-" || name[14] != '-' || name.substr(21) != ".log")
    return false;
  // Positions 6 to 13 and 15 to 20 must be digits, with the dash at 14 between them; the length
  // test above guarantees that these indexes exist.
  for (size_t i = 6; i < 21; i++)
    if (i != 14 && (name[i] < '0' || name[i] > '9')) return false;
  return true;
}

std::vector<std::string> list_crash_logs(const std::string &work) {
  std::vector<std::string> names;
  DIR *d = opendir(work.c_str());
  if (!d) return names;
  // readdir promises no order, so detect_crash sorts the names itself.
  while (dirent *de = readdir(d))
    if (is_crash_log_name(de->d_name)) names.emplace_back(de->d_name);
  closedir(d);
  return names;
}

std::string crash_log_name(time_t when) {
  struct tm tm;
  localtime_r(&when, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "crash-%Y%m%d-%H%M%S.log", &tm);
  return buf;
}

void detect_crash(App &app, ExitStatus status, uint64_t seconds, time_t now) {
  const std::string game_log = path_join(app.work, "game.log");
  auto reason = crash_reason(read_log_tail(game_log), status, seconds);
  if (!reason) return;

  // Until a copy is written the crash points at game.log itself, so a failed copy still leaves a
  // log to open.
  std::string name = crash_log_name(now), log = "game.log", bytes;
  if (read_file(game_log, bytes) && write_file_atomic(path_join(app.work, name), bytes).empty()) {
    log = name;
    auto names = list_crash_logs(app.work);
    // The names have a fixed width, so plain string order is the order of their time stamps,
    // oldest first.
    std::sort(names.begin(), names.end());
    // With 7 names, i = 0 and 1 are unlinked and the last five stay. Adding to i, rather than
    // subtracting from size(), keeps the unsigned arithmetic from wrapping when there are fewer
    // than five.
    for (size_t i = 0; i + CRASH_LOGS_KEPT < names.size(); i++) unlink(path_join(app.work, names[i]).c_str());
  }
  *app.crash.lock() = Crash{*reason, log};
}
