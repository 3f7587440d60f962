// Deciding whether the game's run ended in a crash, in words the player can
// act on, and keeping time-stamped copies of the game log (the newest five).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gate_app.h"

enum { CRASH_TAIL_BYTES = 65536, CRASH_LOGS_KEPT = 5 };

// The last 64 KiB of a log as text (invalid UTF-8 replaced); "" when the
// file cannot be read.
std::string read_log_tail(const std::string &path);

// The first line (trimmed) of the text that starts with "FATAL:" or
// "*** exception".
std::optional<std::string> find_crash_line(std::string_view text);

// The reason of a crash from the log tail, how the process ended and the
// whole seconds it ran; none when the run was no crash.
std::optional<std::string> crash_reason(std::string_view tail, ExitStatus status, uint64_t seconds);

bool is_crash_log_name(std::string_view name);
std::vector<std::string> list_crash_logs(const std::string &work);

// "crash-YYYYmmdd-HHMMSS.log" for the local time `when`.
std::string crash_log_name(time_t when);

// Decides; when there is a reason, copies game.log, prunes the old copies
// and stores the Crash. Called with the game lock held; takes the crash lock.
void detect_crash(App &app, ExitStatus status, uint64_t seconds, time_t now = time(nullptr));
