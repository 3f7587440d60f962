// The frame-step hook: how many simulation steps one game frame takes, and
// the default game-state answers (this game supplies none of its own).
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "rt_diag.h"
#include "platform/rt_log.h"
#include "core/frames/rt_vsync.h"

// Decides how many simulation steps a game frame takes from the interval the game asks for and the
// vsyncs counted since the previous call. Settings are read from the environment on the first call
// and kept in fs with the last vsync seen. The other functions give fixed answers, or pass a RomFS
// path on when a hook is set.
RT_LOG_DEFINE(flog, "[framepace] ")

uint64_t g_frame_steps_late = 0;
void (*g_romfs_anchor_hook)(const char *path) = nullptr;

namespace {

struct {
  bool read = false;
  bool on = false;
  bool log = false;
  uint32_t max_steps = 4;
  uint32_t forced = 0;
  bool seen = false;
  uint64_t last_vsync = 0;
  int calls = 0;
} fs;

uint64_t vsync_now() { return g_vsync_count.load(std::memory_order_acquire); }

bool set(const char *v) { return v && *v; }

}  // namespace

extern "C" uint32_t rt_frame_steps(uint32_t interval) {
  if (!fs.read) {
    fs.read = true;
    const char *v = getenv("CORVHOST_FRAMEPACE");
    fs.on = set(v) && atoi(v) != 0;
    v = getenv("CORVHOST_FRAME_STEPS_MAX");
    if (set(v)) {
      int m = atoi(v);
      // Zero, negative or non-numeric text ends up as 1, so the cap never forces zero steps.
      fs.max_steps = m < 2 ? 1 : (uint32_t)m;
    }
    v = getenv("CORVHOST_FORCE_STEPS");
    if (set(v) && atoi(v) > 0) fs.forced = (uint32_t)atoi(v);
    fs.log = set(getenv("CORVHOST_LOG_FRAMEPACE"));
  }
  fs.calls++;
  if (fs.log && (fs.calls - 1) % 120 == 0)
    flog("call %d interval %u vsync %llu\n", fs.calls, interval, (unsigned long long)vsync_now());
  // A forced count bypasses the cap, the late counter and the vsync bookkeeping below.
  if (fs.forced > 0) return fs.forced;

  const uint64_t vs = vsync_now();
  // The first call has no earlier vsync to compare with and counts as one elapsed interval.
  const uint64_t elapsed = fs.seen ? vs - fs.last_vsync : 1;
  fs.seen = true;
  fs.last_vsync = vs;
  if (!fs.on) return interval;
  // The larger value wins, then the cap applies: interval 1 with 3 vsyncs elapsed gives 3 steps,
  // with 9 elapsed and the default cap gives 4.
  uint64_t steps = interval > elapsed ? interval : elapsed;
  if (steps < 1) steps = 1;
  if (steps > fs.max_steps) steps = fs.max_steps;
  if (steps > 1) g_frame_steps_late++;
  return (uint32_t)steps;
}

extern "C" int game_in_play(void) { return 0; }
extern "C" const char *game_level_name(void) { return "-"; }
extern "C" int world_on_screen(void) { return 0; }
extern "C" uint64_t game_camera_zone(void) { return 0; }
extern "C" int game_camera_zone_id(uint64_t *) { return 0; }

extern "C" void romfs_file_read_hook(const char *path) {
  if (g_romfs_anchor_hook && path) g_romfs_anchor_hook(path);
}
