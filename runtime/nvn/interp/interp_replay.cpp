// Frame replay and the object-free lock (see interp_replay.h).
#include "nvn/interp/interp_replay.h"

#include <atomic>
#include <mutex>

#include "nvn/api/nvn_interp.h"
#include "nvn/interp/interp_frame.h"
#include "platform/plat_clock.h"

// Times replays of a recorded frame and keeps the game's object frees out of them. Begin and end
// bracket one replay and feed the CPU counters, while a free and interp_replay_lock compete for
// one mutex. Each free bumps a generation number, so the lock can refuse a frame recorded before
// that free. The counters have their own mutex, taken second wherever both are held.
extern thread_local uint64_t g_blocked_ns;

namespace {

uint64_t rp_t0 = 0;
std::mutex free_lock;
std::atomic<uint64_t> free_gen{0};
std::atomic<uint32_t> free_kinds{0};

// Counters shared with the game threads' frees.
std::mutex stats_lock;
interp_replay_stats stats{};
double img_cpu_ms = -1;

}  // namespace

void interp_replay_begin(void) {
  g_interp_replaying = 1;
  interp_hooks_rewind();
  // Steps of 2^40 keep the back end's frame numbers of one replay apart from those of the next.
  g_interp_salt += 1ull << 40;
  const uint64_t now = plat_now_ns();
  rp_t0 = now;
  interp_replay_time_start(now);
}

void interp_replay_end(void) {
  if (!g_interp_replaying) return;
  g_interp_replaying = 0;
  const uint64_t dt = plat_now_ns() - rp_t0;
  interp_replay_time_stop(dt);
  const double ms = double(dt) / 1e6;
  std::lock_guard<std::mutex> hold(stats_lock);
  stats.replays++;
  stats.cpu_ms_sum += ms;
  if (ms > stats.cpu_ms_max) stats.cpu_ms_max = ms;
  // The first replay sets the average, later ones move it by a tenth of the difference: 10 ms,
  // then 12 ms, gives 10.2.
  img_cpu_ms = img_cpu_ms < 0 ? ms : img_cpu_ms + 0.1 * (ms - img_cpu_ms);
}


void interp_free_begin(int kind, uint64_t bytes) {
  // The clock is read only when the lock is contended. The function returns holding the lock, so
  // interp_free_end must follow on the same thread.
  if (!free_lock.try_lock()) {
    const uint64_t t0 = plat_now_ns();
    free_lock.lock();
    g_blocked_ns += plat_now_ns() - t0;
  }
  free_gen.fetch_add(1);
  if (kind >= 0 && kind < 3) {
    free_kinds.fetch_or(1u << kind);
    std::lock_guard<std::mutex> hold(stats_lock);
    stats.frees[kind]++;
    if (kind == 0) stats.pool_bytes += bytes;
  }
}

void interp_free_end(void) { free_lock.unlock(); }

namespace {
// The NVN objects' frees take the object-free lock through these.
struct free_hooks {
  free_hooks() {
    g_nvn_free_begin_hook = interp_free_begin;
    g_nvn_free_end_hook = interp_free_end;
  }
} g_free_hooks;
}  // namespace

uint64_t interp_free_generation(void) { return free_gen.load(); }
void interp_free_kinds_clear(void) { free_kinds.store(0); }

bool interp_replay_lock(void) {
  free_lock.lock();
  // Compared under the lock, so no free can slip in between this check and the replays.
  if (free_gen.load() == interp_cur()->free_gen) return true;
  const uint32_t kinds = free_kinds.load();
  {
    std::lock_guard<std::mutex> hold(stats_lock);
    for (int k = 0; k < 3; k++)
      if (kinds >> k & 1) stats.refused[k]++;
  }
  free_lock.unlock();
  return false;
}

void interp_replay_unlock(void) { free_lock.unlock(); }

interp_replay_stats interp_replay_stats_take(void) {
  std::lock_guard<std::mutex> hold(stats_lock);
  const interp_replay_stats s = stats;
  stats = interp_replay_stats{};
  return s;
}

double interp_img_cpu_ms(void) {
  std::lock_guard<std::mutex> hold(stats_lock);
  return img_cpu_ms;
}

void interp_replay_reset_for_test(void) {
  std::lock_guard<std::mutex> hold(stats_lock);
  stats = interp_replay_stats{};
  img_cpu_ms = -1;
}
