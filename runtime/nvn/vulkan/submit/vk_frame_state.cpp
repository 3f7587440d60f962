// The frame state (see vk_frame_state.h).
#include "nvn/vulkan/submit/vk_frame_state.h"

#include <algorithm>
#include <cstring>

std::atomic<uint64_t> g_render_frame{0};
uint8_t g_interp_log = 0;
uint8_t g_interp_replaying = 0;
uint64_t g_interp_salt = 0;
uint64_t g_interp_serial = 0;
bool g_debug_frame = false;
std::atomic<uint64_t> g_vk_frame_waits[4];
std::atomic<uint8_t> g_pace_slow{0};
std::atomic<uint64_t> g_pace_over{0};

namespace {
// Kept per thread, so that an item running on the queue's thread leaves other threads on the
// present count.
thread_local bool t_in_item = false;
bool presenting_between = false;
}  // namespace

void vk_frame_item(bool running) { t_in_item = running; }

uint64_t renderer_exec_frame(void) {
  const uint64_t f =
      t_in_item ? g_render_frame.load(std::memory_order_relaxed) : g_present_count.load(std::memory_order_relaxed);
  return f + interp_replay_salt();
}

bool interp_presenting_between(void) { return presenting_between; }
void interp_set_presenting_between(bool on) { presenting_between = on; }

bool pace_is_slow(void) { return g_pace_slow.load(std::memory_order_relaxed) != 0; }
// The exchange reads and clears in one step, so a frame added meanwhile is kept for the next take.
uint64_t pace_frames_over(void) { return g_pace_over.exchange(0, std::memory_order_relaxed); }

uint64_t pace_end_counter(const void *previous, const void *report, uint64_t ticks) {
  if (!previous || !pace_is_slow()) return ticks;
  if (static_cast<const uint8_t *>(report) - static_cast<const uint8_t *>(previous) != 16) return ticks;
  uint64_t prev_ticks;
  memcpy(&prev_ticks, static_cast<const uint8_t *>(previous) + 8, 8);
  // With a start of 1000 ticks, an end of 5000 becomes 12289000, while an end of 20000000 passes
  // unchanged. At 614.4 MHz the minimum distance is 20 ms.
  return std::max<uint64_t>(ticks, prev_ticks + 12288000u);
}
