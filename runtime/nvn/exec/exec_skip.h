// The skip statistics: how many draws and dispatches were skipped for each
// reason, and which programs were skipped most, kept while
// CORVHOST_LOG_SKIPS is on and taken by the statistics line.
//
// Command-list thread only (the statistics line runs there too).
#pragma once

#include <cstdint>

#include "nvn/vulkan/shaders/vk_pipe_key.h"

struct vk_skip_report;

// The skip statistics: one counter per reason and the 32 programs skipped
// most since the statistics line last took them.
struct skip_entry {
  int32_t reason;
  uint64_t code;     // first-stage code address (vertex or compute)
  uint64_t fs_code;  // 0 for compute
  uint64_t hash;     // first-stage hash
  uint64_t fs_hash;  // 0 for compute
  uint64_t count;
  uint64_t first_ns;  // monotonic time of the first skip
};
enum { SKIP_TOP = 32 };
extern uint64_t skip_n[SKIP_REASONS];
extern skip_entry skip_top[SKIP_TOP];
extern int skip_ntop;

// CORVHOST_LOG_SKIPS (a number other than 0), read once.
bool skip_stats_on(void);
// Adds one skip of a draw (compute 0) or dispatch (compute 1) of the bound
// program to the statistics; nothing while they are off.
void skip_note(int reason, int compute);
// A skipped draw: the counters, and the statistics when they are on.
void draw_skip(int reason);
// For the statistics line: the reason counters and the four programs
// skipped most; both are cleared. False when skip statistics are off.
bool skip_stats_take(vk_skip_report *out);
